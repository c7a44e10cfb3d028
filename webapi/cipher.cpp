#include "webapi/cipher.h"

#include "foundation/deployment.h"
#include "webapi/detail/text.h"

#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <cryptopp/des.h>
#include <cryptopp/filters.h>
#include <cryptopp/hex.h>
#include <cryptopp/md5.h>
#include <cryptopp/modes.h>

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

std::string to_hex(const std::string& bytes) {
  std::string out;
  CryptoPP::StringSource(bytes, true, new CryptoPP::HexEncoder(new CryptoPP::StringSink(out), true));
  return out;
}

// Throws on a key or IV of the wrong length; callers catch.
std::string des_encrypt(std::string_view key, std::string_view bytes) {
  const std::string iv = Trel::cipher::RequestCipherIv();
  if (key.size() < kDesBlock || iv.size() < kDesBlock) throw std::invalid_argument("DES key and IV need 8 bytes");
  CryptoPP::CBC_Mode<CryptoPP::DES>::Encryption enc(reinterpret_cast<const CryptoPP::byte*>(key.data()), kDesBlock,
                                                    reinterpret_cast<const CryptoPP::byte*>(iv.data()));
  std::string out;
  CryptoPP::StringSource(reinterpret_cast<const CryptoPP::byte*>(bytes.data()), bytes.size(), true,
                         new CryptoPP::StreamTransformationFilter(
                             enc, new CryptoPP::HexEncoder(new CryptoPP::StringSink(out), true),
                             CryptoPP::StreamTransformationFilter::PKCS_PADDING));
  return out;
}

template <class Digest>
std::string digest_hex(Digest& d) {
  std::string raw(Digest::DIGESTSIZE, '\0');
  d.Final(reinterpret_cast<CryptoPP::byte*>(raw.data()));
  return to_hex(raw);
}

}  // namespace

std::string DesEncryptToHex(std::string_view text) {
  try {
    return des_encrypt(Trel::cipher::RequestCipherKey(), webapi::detail::up_to_nul(text));
  } catch (const std::exception&) {
    return {};
  }
}

std::string DesEncryptToHexWithKey(std::string_view key, std::string_view bytes) {
  try {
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

std::string DesDecryptFromHex(std::string_view hex) { return TryDesDecryptFromHex(hex).value_or(std::string()); }

std::string Md5Hex(const char* text) { return Md5Hex(std::string_view(text ? text : "")); }

std::string Md5Hex(std::string_view text) { return Md5HexOfString(webapi::detail::up_to_nul(text)); }

std::string Md5HexOfString(std::string_view bytes) {
  CryptoPP::Weak::MD5 md5;
  md5.Update(reinterpret_cast<const CryptoPP::byte*>(bytes.data()), bytes.size());
  return digest_hex(md5);
}

std::string Md5HexOfFile(const std::string& path) {
  // Installed games are verified through this: read in large blocks.
  constexpr std::size_t kBlock = 1 << 20;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::unique_ptr<int, void (*)(int*)> guard(&fd, [](int* f) { ::close(*f); });
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  std::vector<CryptoPP::byte> buffer(kBlock);
  CryptoPP::Weak::MD5 md5;
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return {};
    }
    if (n == 0) break;
    md5.Update(buffer.data(), static_cast<std::size_t>(n));
  }
  return digest_hex(md5);
}
