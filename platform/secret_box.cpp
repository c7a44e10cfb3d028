/*
 * Seals and opens byte strings with AES-256-GCM through OpenSSL, under a key of 32 random bytes
 * kept in a file that read_key accepts only when the effective user owns it and it is exactly that
 * long. seal creates the key on first need; open only reads it, so opening never makes a key and
 * fails if none exists. Each box carries its own random nonce in front and the 16-byte tag at the
 * end.
 */
#include "platform/secret_box.h"

#include "platform/known_folders.h"
#include "platform/unique_fd.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <memory>

namespace platform {

namespace {
constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kNonceBytes = 12;
constexpr int kTagBytes = 16;

std::optional<std::string> read_key(const std::filesystem::path& file) {
  // O_NOFOLLOW makes the open fail when the key path is a symbolic link.
  unique_fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || st.st_uid != ::geteuid()) return std::nullopt;
  if ((st.st_mode & 077) != 0) ::fchmod(fd.get(), 0600);  // someone widened it: close it again
  std::string key;
  // Anything other than exactly kKeyBytes bytes, an empty file included, is refused rather than
  // used as a key.
  if (!read_all(fd.get(), key, kKeyBytes + 1) || key.size() != kKeyBytes) return std::nullopt;
  return key;
}

bool fill_random(std::string& bytes) {
  return RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(bytes.size())) == 1;
}

unsigned char* bytes_of(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }
const unsigned char* bytes_of(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

using cipher_context = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// AES-256-GCM with a 12-byte nonce (GCM's own size) under the 32-byte key.
cipher_context gcm_context(bool encrypt, const std::string& key, std::string_view nonce) {
  cipher_context ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  // GCM's default nonce length is 12 bytes, so the nonce goes straight to the init call without
  // setting a length; any failure returns an empty context.
  if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes_of(key), bytes_of(nonce), encrypt) != 1)
    return {nullptr, EVP_CIPHER_CTX_free};
  return ctx;
}
}  // namespace

secret_box secret_box::for_user() { return secret_box(config_home() / "Ravo" / "secret.key"); }

std::optional<std::string> secret_box::key(bool create) const {
  // An existing readable key always wins; creation runs only when none can be read.
  if (auto k = read_key(key_file_)) return k;
  if (!create) return std::nullopt;
  std::error_code ec;
  std::filesystem::create_directories(key_file_.parent_path(), ec);
  // Written to a private temporary file and linked into place: two processes
  // making the key at once end up sharing the first one's.
  auto temp = key_file_;
  temp += ".tmp" + std::to_string(::getpid());
  // The pid in the name and O_EXCL keep two processes from writing the same temporary file.
  unique_fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return std::nullopt;
  std::string fresh(kKeyBytes, '\0');
  bool written = fill_random(fresh) && ::write(fd.get(), fresh.data(), fresh.size()) == static_cast<ssize_t>(fresh.size()) &&
                 ::fsync(fd.get()) == 0;
  fd.reset();
  // link fails when the key file already exists, so a racing process keeps the first key; either
  // way the temporary name is removed and the key is read back from its final path.
  if (written) [[maybe_unused]] int rc = ::link(temp.c_str(), key_file_.c_str());
  ::unlink(temp.c_str());
  return read_key(key_file_);
}

// The box: nonce, cipher text (as long as the plain text), tag.
std::optional<std::string> secret_box::seal(std::string_view plain) const {
  // Limits the plain text so the whole box length still fits in an int for the OpenSSL calls.
  if (plain.size() > INT_MAX - kNonceBytes - kTagBytes) return std::nullopt;
  auto k = key(true);
  if (!k) return std::nullopt;
  // Example: a 5-byte plain text gives a 33-byte box, nonce at 0-11, cipher text at 12-16, tag at
  // 17-32; GCM adds no padding, so EncryptFinal writes nothing past the cipher text.
  std::string out(kNonceBytes + plain.size() + kTagBytes, '\0');
  std::string nonce(kNonceBytes, '\0');
  if (!fill_random(nonce)) return std::nullopt;
  out.replace(0, kNonceBytes, nonce);
  auto ctx = gcm_context(true, *k, nonce);
  int n = 0, last = 0;
  if (!ctx || EVP_EncryptUpdate(ctx.get(), bytes_of(out) + kNonceBytes, &n, bytes_of(plain), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), bytes_of(out) + kNonceBytes + n, &last) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes, bytes_of(out) + kNonceBytes + plain.size()) != 1)
    return std::nullopt;
  return out;
}

std::optional<std::string> secret_box::open(std::string_view sealed) const {
  // 28 bytes, nonce and tag alone, is the shortest box and opens to an empty string.
  if (sealed.size() < kNonceBytes + kTagBytes || sealed.size() > INT_MAX) return std::nullopt;
  auto k = key(false);
  if (!k) return std::nullopt;
  const std::string_view cipher = sealed.substr(kNonceBytes, sealed.size() - kNonceBytes - kTagBytes);
  std::string tag(sealed.substr(sealed.size() - kTagBytes));
  std::string plain(cipher.size(), '\0');
  auto ctx = gcm_context(false, *k, sealed.substr(0, kNonceBytes));
  int n = 0, last = 0;
  if (!ctx || EVP_DecryptUpdate(ctx.get(), bytes_of(plain), &n, bytes_of(cipher), static_cast<int>(cipher.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), bytes_of(plain) + n, &last) != 1)
    return std::nullopt;  // damaged, forged or sealed under another key
  return plain;
}

}  // namespace platform
