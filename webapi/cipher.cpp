/*
 * Implements the DES-CBC and MD5 helpers. DES runs through Crypto++ pipelines with PKCS#7 padding
 * and hex coding. MD5 runs through an OpenSSL EVP digest context: new_md5 creates it and md5_final
 * turns it into upper-case hex. The key and IV are read from the deployment settings on each DES
 * call. Each public DES function catches the exceptions of its path and returns an empty or absent
 * result instead.
 */
#include "webapi/cipher.h"

#include "foundation/deployment.h"
#include "webapi/detail/text.h"

// Single DES is only in OpenSSL 3's legacy provider, a module loaded apart
// that installations may leave out: DES stays with Crypto++. MD5 is in
// OpenSSL's default provider.
#include <cryptopp/des.h>
#include <cryptopp/filters.h>
#include <cryptopp/hex.h>
#include <cryptopp/modes.h>
#include <openssl/evp.h>

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <memory>
#include <vector>

namespace Trel::cipher {
// Defaults are those of the bundled fake platform; a deployment sets the real ones.
std::string RequestCipherKey() { return deployment::instance().get(keys::RequestCipherKey); }
std::string RequestCipherIv() { return deployment::instance().get(keys::RequestCipherIv); }
}  // namespace Trel::cipher

namespace {

constexpr std::size_t kDesBlock = CryptoPP::DES::BLOCKSIZE;

std::string to_hex(const unsigned char* bytes, std::size_t size) {
  // Each byte yields its high nibble first, so 0x3A gives "3A".
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(2 * size);
  for (std::size_t i = 0; i < size; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 0xF];
  }
  return out;
}

using md5_context = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

md5_context new_md5() {
  md5_context ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // A context whose initialisation failed is released, so callers see null for either kind of
  // failure.
  if (ctx && EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) ctx.reset();
  return ctx;
}

// The digest as hexadecimal digits; empty when it cannot be made.
std::string md5_final(EVP_MD_CTX* ctx) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(ctx, digest, &size) != 1) return {};
  return to_hex(digest, size);
}

// Throws on a key or IV of the wrong length; callers catch.
std::string des_encrypt(std::string_view key, std::string_view bytes) {
  const std::string iv = Trel::cipher::RequestCipherIv();
  // Only the first 8 bytes of the key and IV are used. Longer ones are cut by the cipher's
  // construction, and shorter ones throw here.
  if (key.size() < kDesBlock || iv.size() < kDesBlock) throw std::invalid_argument("DES key and IV need 8 bytes");
  CryptoPP::CBC_Mode<CryptoPP::DES>::Encryption enc(reinterpret_cast<const CryptoPP::byte*>(key.data()), kDesBlock,
                                                    reinterpret_cast<const CryptoPP::byte*>(iv.data()));
  std::string out;
  // Encrypts, pads and hex-encodes in one pass, and the StringSource owns and deletes the chained
  // filters. For example, 5 input bytes pad to one 8-byte block, giving 16 hex digits.
  CryptoPP::StringSource(reinterpret_cast<const CryptoPP::byte*>(bytes.data()), bytes.size(), true,
                         new CryptoPP::StreamTransformationFilter(
                             enc, new CryptoPP::HexEncoder(new CryptoPP::StringSink(out), true),
                             CryptoPP::StreamTransformationFilter::PKCS_PADDING));
  return out;
}

}  // namespace

std::string DesEncryptToHex(std::string_view text) {
  try {
    // The text is cut at its first NUL before encryption. Any error, including a key or IV setting
    // that is too short, yields an empty string.
    return des_encrypt(Trel::cipher::RequestCipherKey(), webapi::detail::up_to_nul(text));
  } catch (const std::exception&) {
    return {};
  }
}

std::string DesEncryptToHexWithKey(std::string_view key, std::string_view bytes) {
  try {
    // A key longer than 8 bytes is cut here. A shorter key reaches des_encrypt and throws, and the
    // message goes to standard error.
    return des_encrypt(key.substr(0, std::min(key.size(), kDesBlock)), bytes);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return {};
  }
}

std::optional<std::string> TryDesDecryptFromHex(std::string_view hex) {
  try {
    std::string cipher_bytes;
    CryptoPP::StringSource(reinterpret_cast<const CryptoPP::byte*>(hex.data()), hex.size(), true,
                           new CryptoPP::HexDecoder(new CryptoPP::StringSink(cipher_bytes)));
    const std::string key = Trel::cipher::RequestCipherKey();
    const std::string iv = Trel::cipher::RequestCipherIv();
    if (key.size() < kDesBlock || iv.size() < kDesBlock) return std::nullopt;
    // Checking the block multiple before decrypting turns empty or truncated input into nullopt
    // rather than an exception. Bad padding still throws and is caught below.
    if (cipher_bytes.empty() || cipher_bytes.size() % kDesBlock != 0) return std::nullopt;
    CryptoPP::CBC_Mode<CryptoPP::DES>::Decryption dec(reinterpret_cast<const CryptoPP::byte*>(key.data()),
                                                      kDesBlock, reinterpret_cast<const CryptoPP::byte*>(iv.data()));
    std::string plain;
    CryptoPP::StringSource(cipher_bytes, true,
                           new CryptoPP::StreamTransformationFilter(
                               dec, new CryptoPP::StringSink(plain),
                               CryptoPP::StreamTransformationFilter::PKCS_PADDING));
    return plain;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// An error and a real empty plaintext both give an empty string here; callers that must tell them
// apart use TryDesDecryptFromHex.
std::string DesDecryptFromHex(std::string_view hex) { return TryDesDecryptFromHex(hex).value_or(std::string()); }

// A null pointer is hashed as empty text instead of being dereferenced.
std::string Md5Hex(const char* text) { return Md5Hex(std::string_view(text ? text : "")); }

std::string Md5Hex(std::string_view text) { return Md5HexOfString(webapi::detail::up_to_nul(text)); }

std::string Md5HexOfString(std::string_view bytes) {
  auto md5 = new_md5();
  if (!md5 || EVP_DigestUpdate(md5.get(), bytes.data(), bytes.size()) != 1) return {};
  return md5_final(md5.get());
}

std::string Md5HexOfFile(const std::string& path) {
  // Installed games are verified through this: read in large blocks.
  constexpr std::size_t kBlock = 1 << 20;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  // The guard closes the descriptor on every return below.
  std::unique_ptr<int, void (*)(int*)> guard(&fd, [](int* f) { ::close(*f); });
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  std::vector<unsigned char> buffer(kBlock);
  auto md5 = new_md5();
  if (!md5) return {};
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      // A read interrupted by a signal is retried; any other read error gives an empty digest.
      if (errno == EINTR) continue;
      return {};
    }
    if (n == 0) break;
    if (EVP_DigestUpdate(md5.get(), buffer.data(), static_cast<std::size_t>(n)) != 1) return {};
  }
  return md5_final(md5.get());
}
