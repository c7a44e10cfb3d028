/*
 * Sets one security and time-out policy on each libcurl handle and shows addresses without
 * credentials. global_init() runs libcurl's set-up once per process, and load_ahead() and apply()
 * call it themselves, so callers need not order them. apply() then sets the schemes, the socket
 * hook, certificate checks and scaled time-outs.
 */
#include "foundation/curl_policy.h"

#include "foundation/deployment.h"
#include "foundation/log.h"
#include "platform/curl_library.h"
#include "platform/unique_fd.h"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>
#include <string>

namespace Trel::curl_policy {
namespace {

constexpr char kWeb[] = "http,https";
constexpr char kWebAndFtp[] = "http,https,ftp,ftps";

// libcurl's socket-opening hook: each socket of a handle is opened by platform::open_socket with
// the address's family, type and protocol.
curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* address) {
  return platform::open_socket(address->family, address->socktype, address->protocol);
}

// A short time scale speeds up a test's clocks; a network wait cut below a
// second would only measure how loaded the machine is, so the scale takes a
// time-out no lower than that (or than its own unscaled length).
constexpr std::chrono::milliseconds kShortestScaledWait{1000};
long wait_ms(std::chrono::milliseconds wait) {
  // For example, a 30-second wait that the scale makes 300 ms is raised to 1000 ms; a 500 ms wait
  // keeps 500 ms.
  return static_cast<long>(std::max(scaled(wait), std::min(wait, kShortestScaledWait)).count());
}

long whole_seconds(std::chrono::milliseconds ms) {
  // Rounds down to at least 1: 2500 ms gives 2, 900 ms gives 1.
  return static_cast<long>(std::max<std::int64_t>(1, ms.count() / 1000));
}

void report_load_failure(const std::string& reason) { Trel::log::error("curl", "{}", reason); }

}  // namespace

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The failure handler is registered before any other libcurl call, so a library that cannot be
    // loaded is logged.
    platform::curl_library::on_load_failure(&report_load_failure);
    curl_global_init(CURL_GLOBAL_DEFAULT);
  });
}

std::jthread load_ahead() {
  global_init();
  return platform::curl_library::load_ahead();
}

void apply(CURL* handle, const limits& l, schemes allowed) {
  global_init();
  const char* protocols = allowed == schemes::web_and_ftp ? kWebAndFtp : kWeb;
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_OPENSOCKETFUNCTION, &open_socket);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  // libcurl copies option strings, so the temporary is enough.
  if (const std::string ca = deployment::instance().get(keys::CaBundle); !ca.empty())
    curl_easy_setopt(handle, CURLOPT_CAINFO, ca.c_str());
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, wait_ms(l.connect));
  if (l.whole.count() > 0) curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, wait_ms(l.whole));
  curl_easy_setopt(handle, CURLOPT_DNS_CACHE_TIMEOUT, whole_seconds(scaled(l.name_cache)));
}

std::string loggable_address(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  const std::size_t scheme = url.find("://");
  const std::size_t authority = scheme == std::string_view::npos ? 0 : scheme + 3;
  const std::size_t path = std::min(url.find('/', authority), url.size());
  const std::size_t at = url.substr(0, path).rfind('@');
  if (at == std::string_view::npos || at < authority) return std::string(url);
  return std::string(url.substr(0, authority)).append(url.substr(at + 1));
}

}  // namespace Trel::curl_policy
