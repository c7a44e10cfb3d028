/*
 * Puts or gets one stored object by streaming a local file through libcurl. transfer checks the
 * address built by ObjectUrl and the bucket and key, then opens the source file (put) or
 * "<path>.part" (get). It signs the request with oss_sign over oss_string_to_sign and installs
 * four callbacks that share one transfer_state: read_body feeds the upload from the descriptor,
 * write_body writes a 2xx body to it or keeps a capped error body, read_header keeps the final
 * ETag, and on_progress relays to the caller. Afterwards the descriptor is synced (get) and
 * closed, the outcome is classified, and a get's part file is renamed over the path only on
 * success and removed otherwise.
 */
#include "webapi/object_store.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>

#include "foundation/curl_policy.h"
#include "foundation/deployment.h"
#include "foundation/scope_guard.h"
#include "webapi/detail/write_all.h"

namespace Trel {
namespace {

using namespace std::chrono_literals;

// A stalled storage must not hold a save transfer forever: below one byte a
// second for this long, the transfer ends.
constexpr auto kConnectTimeout = 30s;
// Passed through scaled(), cut to whole seconds and never below one, as the low-speed time paired
// with a limit of one byte a second.
constexpr auto kStallTime = 60s;
// Signed as the put's content type; the header at the transfer sets the same text literally, so
// both must stay equal or every put fails its signature check.
constexpr const char* kContentType = "application/octet-stream";
// Error bodies are small XML documents; more than this is not an error body.
constexpr std::size_t kMaxErrorBody = 16 * 1024;

// The HTTP date in UTC from gmtime_r; one string is made per request and used both in the Date
// header and in the signed text, so the two always agree.
std::string http_date() {
  const std::time_t now = std::time(nullptr);
  struct tm utc{};
  gmtime_r(&now, &utc);
  char text[64];
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
  return text;
}

// Returns the text between the first "<name>" and the next "</name>", with no handling of
// attributes, nesting or entities; empty when either tag is missing. Example:
// "<Error><Code>NoSuchKey</Code></Error>" with "Code" gives "NoSuchKey".
std::string xml_member(const std::string& body, const std::string& name) {
  const std::string open = "<" + name + ">", close = "</" + name + ">";
  const auto start = body.find(open);
  if (start == std::string::npos) return {};
  const auto from = start + open.size();
  const auto end = body.find(close, from);
  return end == std::string::npos ? std::string{} : body.substr(from, end - from);
}

// A leading '[' counts as an IPv6 literal; otherwise only the part before the first ':' is
// checked, and it counts as numeric when it is made of digits and dots alone, so a port never
// affects the answer.
bool is_numeric_host(const std::string& host_port) {
  if (!host_port.empty() && host_port.front() == '[') return true;  // IPv6 literal
  const std::string host = host_port.substr(0, host_port.find(':'));
  return !host.empty() && std::all_of(host.begin(), host.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

// Shared by all four callbacks through their user pointer. fd is the put's source or the get's
// part file; status caches the response code on the first body block; curl is kept only for that
// query; write_failed marks a local disk failure apart from a network one.
struct transfer_state {
  int fd = -1;
  const ObjectStoreProgress* progress = nullptr;
  std::string error_body;
  bool write_failed = false;
  long status = 0;
  CURL* curl = nullptr;
  std::string etag;
};

// Keeps the ETag of the final answer (a new status line starts afresh).
std::size_t read_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* s = static_cast<transfer_state*>(user);
  const std::size_t bytes = size * count;
  std::string line(data, bytes);
  // A new status line starts another answer, so an ETag from an earlier one is dropped and only
  // the last answer's ETag is kept.
  if (line.rfind("HTTP/", 0) == 0) s->etag.clear();
  constexpr std::string_view kName = "etag:";
  // Header names may come in any case, so each byte of the line is lowered before comparing with
  // "etag:"; the line must be longer than the name to carry a value.
  if (line.size() > kName.size() &&
      std::equal(kName.begin(), kName.end(), line.begin(), [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); })) {
    std::string value = line.substr(kName.size());
    const auto keep = [](char c) { return c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '"'; };
    // Drops spaces, tabs, CR, LF and quotes anywhere in the value, so `ETag: "abc"` followed by
    // CRLF leaves abc, cut to 128 characters below.
    value.erase(std::remove_if(value.begin(), value.end(), [&](char c) { return !keep(c); }), value.end());
    s->etag = value.substr(0, 128);
  }
  return bytes;
}

// Fills libcurl's buffer straight from the file; a read interrupted by a signal is retried, zero
// at end of file ends the upload, and a read error aborts the transfer.
std::size_t read_body(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* s = static_cast<transfer_state*>(user);
  for (;;) {
    const ssize_t n = ::read(s->fd, buffer, size * count);
    if (n < 0 && errno == EINTR) continue;
    return n < 0 ? CURL_READFUNC_ABORT : static_cast<std::size_t>(n);
  }
}

std::size_t write_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* s = static_cast<transfer_state*>(user);
  const std::size_t bytes = size * count;
  // The response code is fetched once, on the first body block, and cached for the later blocks of
  // the same answer.
  if (s->status == 0) curl_easy_getinfo(s->curl, CURLINFO_RESPONSE_CODE, &s->status);
  // A non-2xx body is not the object: up to kMaxErrorBody bytes are kept for its XML and the rest
  // is acknowledged and dropped, so the transfer completes while the part file receives object
  // bytes only.
  if (s->fd < 0 || s->status < 200 || s->status >= 300) {
    // Not the object: keep the start of it to read the storage's error.
    if (s->error_body.size() < kMaxErrorBody) s->error_body.append(data, std::min(bytes, kMaxErrorBody - s->error_body.size()));
    return bytes;
  }
  // A short disk write returns 0 so libcurl ends with a write error; write_failed lets transfer
  // report FileError instead of TransferError.
  if (!webapi::detail::write_all(s->fd, data, bytes)) {
    s->write_failed = true;
    return 0;
  }
  return bytes;
}

int on_progress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow) {
  auto* s = static_cast<transfer_state*>(user);
  // No callback, or an empty std::function, lets the transfer go on untouched.
  if (s->progress == nullptr || !*s->progress) return 0;
  const bool upload = ultotal > 0 || ulnow > 0;
  const auto total = static_cast<std::uint64_t>(upload ? ultotal : dltotal);
  // Done is clamped to a known total: 120 sent of 100 reports 100; with total 0 (unknown) nothing
  // is clamped.
  const auto now = std::min(static_cast<std::uint64_t>(upload ? ulnow : dlnow), total ? total : UINT64_MAX);
  // A false answer returns 1, which makes libcurl abort the transfer; transfer then reports
  // TransferError.
  return (*s->progress)(now, total) ? 0 : 1;
}

}  // namespace

std::string oss_sign(const std::string& secret, const std::string& text) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // HMAC takes the key length as an int, so a longer secret yields the empty signature.
  if (secret.size() > INT_MAX ||
      HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()), reinterpret_cast<const unsigned char*>(text.data()),
           text.size(), mac, &length) == nullptr)
    return {};
  // Base64 on one line, padded.
  std::string out(4 * ((length + 2) / 3), '\0');
  // Twenty digest bytes give 4 * ((20 + 2) / 3) = 28 characters, the last padded with one '='; the
  // string is cut to the count EVP_EncodeBlock returns.
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), mac, static_cast<int>(length));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Content-MD5 is always left empty and the security token is the only "x-oss-" header sent, so no
// sorting is needed. Example: a GET with token T gives
// "GET\n\n\n<date>\nx-oss-security-token:T\n/<bucket>/<key>".
std::string oss_string_to_sign(const std::string& verb, const std::string& content_type, const std::string& date,
                               const std::string& security_token, const std::string& bucket, const std::string& key) {
  std::string text = verb + "\n\n" + content_type + "\n" + date + "\n";
  if (!security_token.empty()) text += "x-oss-security-token:" + security_token + "\n";
  text += "/" + bucket + "/" + key;
  return text;
}

ObjectStore::ObjectStore(AliOSSConfig config, bool allow_http) : config_(std::move(config)), allow_http_(allow_http) {}

std::string ObjectStore::ObjectUrl(const std::string& key) const {
  std::string endpoint = config_.ossEndpoint;
  std::string scheme = "https";
  if (const auto at = endpoint.find("://"); at != std::string::npos) {
    scheme = endpoint.substr(0, at);
    endpoint = endpoint.substr(at + 3);
  }
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
  if (is_numeric_host(endpoint)) return scheme + "://" + endpoint + "/" + config_.bucketName + "/" + key;
  return scheme + "://" + config_.bucketName + "." + endpoint + "/" + key;
}

ObjectStoreResult ObjectStore::PutObject(const std::string& key, const std::string& file_path,
                                         const ObjectStoreProgress& progress) const {
  return transfer(true, key, file_path, progress);
}

ObjectStoreResult ObjectStore::GetObject(const std::string& key, const std::string& file_path,
                                         const ObjectStoreProgress& progress) const {
  return transfer(false, key, file_path, progress);
}

ObjectStoreResult ObjectStore::transfer(bool put, const std::string& key, const std::string& file_path,
                                        const ObjectStoreProgress& progress) const {
  ObjectStoreResult result;
  const std::string url = ObjectUrl(key);
  // Checked on the built address, so the endpoint's own scheme decides; anything else is refused
  // before any file is opened or created.
  if (url.rfind("https://", 0) != 0 && !(allow_http_ && url.rfind("http://", 0) == 0)) {
    result.code = "InvalidEndpoint";
    result.message = "the storage endpoint must be an https address";
    return result;
  }
  // Keys come from our own numbers, but a bucket or key that could change
  // the address must never reach the request line.
  const auto bad_char = [](char c) { return c <= ' ' || c == '?' || c == '#' || c == '\\' || c == 0x7f; };
  // The bucket may hold no '/', which would move the path; the key may, since it names the
  // object's path inside the bucket.
  if (config_.bucketName.empty() || std::any_of(config_.bucketName.begin(), config_.bucketName.end(), bad_char) ||
      config_.bucketName.find('/') != std::string::npos || std::any_of(key.begin(), key.end(), bad_char)) {
    result.code = "InvalidObjectName";
    return result;
  }

  transfer_state state;
  state.progress = &progress;
  const std::string part_path = file_path + ".part";
  std::uint64_t put_size = 0;
  // The size is taken separately and passed as the upload size, so libcurl can announce the length
  // of the body; failing to open or to measure the file both give FileError.
  if (put) {
    state.fd = ::open(file_path.c_str(), O_RDONLY | O_CLOEXEC);
    std::error_code ec;
    put_size = std::filesystem::file_size(file_path, ec);
    if (state.fd < 0 || ec) {
      if (state.fd >= 0) ::close(state.fd);
      result.code = "FileError";
      result.message = "cannot read " + file_path;
      return result;
    }
  } else {
    // Any earlier part file is truncated; the result stays private to the owner until it replaces
    // the target.
    state.fd = ::open(part_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (state.fd < 0) {
      result.code = "FileError";
      result.message = "cannot write " + part_path;
      return result;
    }
  }
  bool fd_closed = false;
  // Closes the descriptor on every early return; after the transfer, fd_closed hands the close to
  // the explicit call so it happens once and its result is seen.
  auto cleanup = scope_guard([&] {
    if (!fd_closed) ::close(state.fd);
  });

  CURL* curl = curl_easy_init();
  if (curl == nullptr) {
    result.code = "ClientError";
    return result;
  }
  state.curl = curl;
  auto free_curl = scope_guard([&] { curl_easy_cleanup(curl); });
  curl_policy::apply(curl, {kConnectTimeout});
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  // Example: if scaled() leaves 60 s, the stall time is 60000 / 1000 = 60 seconds.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, std::max(1L, static_cast<long>(scaled(kStallTime).count() / 1000)));
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());

  const std::string verb = put ? "PUT" : "GET";
  const std::string date = http_date();
  // A GET signs an empty content type, matched by the "Content-Type:" line below, which with
  // nothing after the colon removes that header from the request.
  const std::string content_type = put ? kContentType : "";
  const std::string signature =
      oss_sign(config_.accessKeySecret,
               oss_string_to_sign(verb, content_type, date, config_.securityToken, config_.bucketName, key));
  curl_slist* headers = nullptr;
  auto free_headers = scope_guard([&] { curl_slist_free_all(headers); });
  headers = curl_slist_append(headers, ("Date: " + date).c_str());
  headers = curl_slist_append(headers, ("Authorization: OSS " + config_.accessKeyId + ":" + signature).c_str());
  if (!config_.securityToken.empty()) {
    headers = curl_slist_append(headers, ("x-oss-security-token: " + config_.securityToken).c_str());
  }
  headers = curl_slist_append(headers, put ? "Content-Type: application/octet-stream" : "Content-Type:");
  // An empty "Expect:" keeps libcurl from waiting for a 100-continue answer before sending the
  // upload.
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);

  if (put) {
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, read_body);
    curl_easy_setopt(curl, CURLOPT_READDATA, &state);
    curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(put_size));
  }
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, read_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &state);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &state);
  // Progress reports must be switched on, or on_progress is never called and the caller cannot
  // stop the transfer.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &state);

  const CURLcode rc = curl_easy_perform(curl);
  // Left at 0 when no answer came, which the header promises for http_status.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.http_status);
  result.etag = state.etag;
  fd_closed = true;
  // The archive must be on disk before it replaces anything.
  if (!put && rc == CURLE_OK) ::fsync(state.fd);
  // A delayed write error on the part file may show only at close, so its result counts as a file
  // failure.
  const bool closed_ok = ::close(state.fd) == 0;
  std::error_code ec;
  if (rc != CURLE_OK || state.write_failed || !closed_ok) {
    result.code = state.write_failed || !closed_ok ? "FileError" : "TransferError";
    result.message = curl_easy_strerror(rc);
  } else if (result.http_status < 200 || result.http_status >= 300) {
    // For example a 403 whose body holds no "<Code>" gets the code "HttpError403".
    result.code = xml_member(state.error_body, "Code");
    result.message = xml_member(state.error_body, "Message");
    result.request_id = xml_member(state.error_body, "RequestId");
    if (result.code.empty()) result.code = "HttpError" + std::to_string(result.http_status);
  } else if (!put) {
    // The finished part file replaces the target in one step; a failed rename gives FileError with
    // the system's message.
    std::filesystem::rename(part_path, file_path, ec);
    if (ec) {
      result.code = "FileError";
      result.message = ec.message();
    } else {
      result.ok = true;
    }
  } else {
    result.ok = true;
  }
  // Every failed get removes its part file; an error while removing it is ignored.
  if (!put && !result.ok) std::filesystem::remove(part_path, ec);
  return result;
}

}  // namespace Trel
