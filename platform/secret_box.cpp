#include "platform/secret_box.h"

#include "platform/known_folders.h"
#include "platform/unique_fd.h"

#include <cryptopp/aes.h>
#include <cryptopp/filters.h>
#include <cryptopp/gcm.h>
#include <cryptopp/osrng.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {
constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kNonceBytes = 12;
constexpr int kTagBytes = 16;

std::optional<std::string> read_key(const std::filesystem::path& file) {
  unique_fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || st.st_uid != ::geteuid()) return std::nullopt;
  if ((st.st_mode & 077) != 0) ::fchmod(fd.get(), 0600);  // someone widened it: close it again
  std::string key;
  if (!read_all(fd.get(), key, kKeyBytes + 1) || key.size() != kKeyBytes) return std::nullopt;
  return key;
}
}  // namespace

secret_box secret_box::for_user() { return secret_box(config_home() / "Ravo" / "secret.key"); }

std::optional<std::string> secret_box::key(bool create) const {
  if (auto k = read_key(key_file_)) return k;
  if (!create) return std::nullopt;
  std::error_code ec;
  std::filesystem::create_directories(key_file_.parent_path(), ec);
  // Written to a private temporary file and linked into place: two processes
  // making the key at once end up sharing the first one's.
  auto temp = key_file_;
  temp += ".tmp" + std::to_string(::getpid());
  unique_fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return std::nullopt;
  std::string fresh(kKeyBytes, '\0');
  CryptoPP::AutoSeededRandomPool rng;
  rng.GenerateBlock(reinterpret_cast<CryptoPP::byte*>(fresh.data()), fresh.size());
  bool written = ::write(fd.get(), fresh.data(), fresh.size()) == static_cast<ssize_t>(fresh.size()) &&
                 ::fsync(fd.get()) == 0;
  fd.reset();
  if (written) [[maybe_unused]] int rc = ::link(temp.c_str(), key_file_.c_str());
  ::unlink(temp.c_str());
  return read_key(key_file_);
}

std::optional<std::string> secret_box::seal(std::string_view plain) const {
  auto k = key(true);
  if (!k) return std::nullopt;
  try {
    std::string nonce(kNonceBytes, '\0');
    CryptoPP::AutoSeededRandomPool rng;
    rng.GenerateBlock(reinterpret_cast<CryptoPP::byte*>(nonce.data()), nonce.size());
    CryptoPP::GCM<CryptoPP::AES>::Encryption enc;
    enc.SetKeyWithIV(reinterpret_cast<const CryptoPP::byte*>(k->data()), k->size(),
                     reinterpret_cast<const CryptoPP::byte*>(nonce.data()), nonce.size());
    std::string out = nonce;
    CryptoPP::StringSource(std::string(plain), true,
                           new CryptoPP::AuthenticatedEncryptionFilter(enc, new CryptoPP::StringSink(out), false,
                                                                       kTagBytes));
    return out;
  } catch (const CryptoPP::Exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> secret_box::open(std::string_view sealed) const {
  if (sealed.size() < kNonceBytes + kTagBytes) return std::nullopt;
  auto k = key(false);
  if (!k) return std::nullopt;
  try {
    CryptoPP::GCM<CryptoPP::AES>::Decryption dec;
    dec.SetKeyWithIV(reinterpret_cast<const CryptoPP::byte*>(k->data()), k->size(),
                     reinterpret_cast<const CryptoPP::byte*>(sealed.data()), kNonceBytes);
    std::string plain;
    CryptoPP::AuthenticatedDecryptionFilter filter(
        dec, new CryptoPP::StringSink(plain),
        CryptoPP::AuthenticatedDecryptionFilter::THROW_EXCEPTION, kTagBytes);
    CryptoPP::StringSource(std::string(sealed.substr(kNonceBytes)), true, new CryptoPP::Redirector(filter));
    if (!filter.GetLastResult()) return std::nullopt;
    return plain;
  } catch (const CryptoPP::Exception&) {
    return std::nullopt;
  }
}

}  // namespace platform
