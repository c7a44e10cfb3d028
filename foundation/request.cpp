#include "foundation/request.h"

#include "foundation/deployment.h"
#include "foundation/folders.h"
#include "foundation/log.h"
#include "platform/unique_fd.h"

#include <curl/curl.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>

namespace Trel::request {

namespace {

// Held for a whole POST: one transfer at a time in the process.
std::mutex& post_mutex() {
  static std::mutex m;
  return m;
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Our sockets are close-on-exec like every other descriptor, so a game we
// start never inherits a connection.
curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* address) {
  return platform::open_socket(address->family, address->socktype, address->protocol);
}

size_t append_to_string(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

struct easy_deleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct list_deleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using easy_ptr = std::unique_ptr<CURL, easy_deleter>;

void set_common(CURL* c, std::string_view url) {
  curl_easy_setopt(c, CURLOPT_URL, std::string(url).c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, open_socket);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(scaled(kConnectTimeout).count()));
  curl_easy_setopt(c, CURLOPT_DNS_CACHE_TIMEOUT,
                   static_cast<long>(std::max<std::int64_t>(1, scaled(kNameCacheTimeout).count() / 1000)));
}

}  // namespace

reply post_for_reply(std::string_view url, std::string_view body) {
  std::lock_guard lock(post_mutex());
  global_init();
  reply r;
  easy_ptr c(curl_easy_init());
  if (!c) return r;
  std::unique_ptr<curl_slist, list_deleter> headers(curl_slist_append(nullptr, "Content-Type: application/json"));
  std::string payload(body);
  set_common(c.get(), url);
  curl_easy_setopt(c.get(), CURLOPT_POST, 1L);
  curl_easy_setopt(c.get(), CURLOPT_POSTFIELDS, payload.c_str());
  curl_easy_setopt(c.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(payload.size()));
  curl_easy_setopt(c.get(), CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c.get(), CURLOPT_USERAGENT, "libcurl-agent/1.0");
  curl_easy_setopt(c.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(scaled(kTransferTimeout).count()));
  curl_easy_setopt(c.get(), CURLOPT_WRITEFUNCTION, append_to_string);
  curl_easy_setopt(c.get(), CURLOPT_WRITEDATA, &r.body);

  CURLcode rc = CURLE_OK;
  while (r.attempts < kMaxAttempts) {
    ++r.attempts;
    r.body.clear();
    rc = curl_easy_perform(c.get());
    long sent = 0;
    curl_easy_getinfo(c.get(), CURLINFO_REQUEST_SIZE, &sent);
    r.reached = sent > 0;
    if (rc == CURLE_OK || r.reached) break;
  }
  curl_easy_getinfo(c.get(), CURLINFO_RESPONSE_CODE, &r.status);
  if (rc != CURLE_OK)
    log::debug("request", "POST {} failed after {} attempt(s): {}", url, r.attempts, curl_easy_strerror(rc));
  return r;
}

std::string post(std::string_view url, std::string_view body) { return post_for_reply(url, body).body; }

}  // namespace Trel::request

namespace Trel {

namespace {
// A download that moves fewer bytes than this per second for kStallTime ends.
constexpr long kStallBytesPerSecond = 1;
constexpr std::chrono::seconds kStallTime{60};

size_t write_to_file(char* data, size_t size, size_t count, void* file) {
  return std::fwrite(data, size, count, static_cast<std::FILE*>(file)) * size;
}
}  // namespace

std::string download_file(std::string_view url, std::string_view folder) {
  namespace fs = std::filesystem;
  std::string_view path = url.substr(0, url.find_first_of("?#"));
  std::string name = get_file_name(path);
  auto target = safe_join(folder, name);
  if (name.empty() || name == "." || !target) {
    log::warning("request", "no file name in {}", url);
    return {};
  }
  std::error_code ec;
  if (fs::exists(fs::path(*target), ec)) return name;

  std::string partial = *target + ".part";
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> out(std::fopen(partial.c_str(), "wbe"), &std::fclose);
  if (!out) {
    log::warning("request", "cannot write {}", partial);
    return {};
  }
  request::global_init();
  request::easy_ptr c(curl_easy_init());
  if (!c) return {};
  request::set_common(c.get(), url);
  curl_easy_setopt(c.get(), CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(c.get(), CURLOPT_LOW_SPEED_LIMIT, kStallBytesPerSecond);
  curl_easy_setopt(c.get(), CURLOPT_LOW_SPEED_TIME,
                   static_cast<long>(std::max<std::int64_t>(1, scaled(kStallTime).count() / 1000)));
  curl_easy_setopt(c.get(), CURLOPT_WRITEFUNCTION, write_to_file);
  curl_easy_setopt(c.get(), CURLOPT_WRITEDATA, out.get());
  CURLcode rc = curl_easy_perform(c.get());
  bool closed = std::fclose(out.release()) == 0;
  if (rc != CURLE_OK || !closed) {
    log::warning("request", "download of {} failed: {}", url, curl_easy_strerror(rc));
    fs::remove(fs::path(partial), ec);
    return {};
  }
  fs::rename(fs::path(partial), fs::path(*target), ec);
  if (ec) {
    fs::remove(fs::path(partial), ec);
    return {};
  }
  return name;
}

}  // namespace Trel
