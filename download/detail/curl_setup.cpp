#include "download/detail/curl_setup.h"

#include "foundation/deployment.h"
#include "platform/unique_fd.h"

#include <chrono>
#include <mutex>

namespace bt::detail {

namespace {

constexpr std::chrono::seconds kConnectTimeout{15};
constexpr std::chrono::seconds kStallTime{60};  // below kStallBytes a second for this long: give up
constexpr long kStallBytes = 1;
constexpr long kMaxRedirects = 5;

curl_socket_t OpenSocket(void*, curlsocktype, curl_sockaddr* address) {
  return platform::open_socket(address->family, address->socktype, address->protocol);
}

}  // namespace

void EnsureCurlStarted() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

void ConfigureDownload(CURL* c) {
  const auto& settings = Trel::deployment::instance();
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, &OpenSocket);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https,ftp,ftps");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https,ftp,ftps");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (auto ca = settings.get_string("CaBundle", ""); !ca.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, ca.c_str());
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(Trel::scaled(kConnectTimeout).count()));
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, kStallBytes);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME,
                   static_cast<long>(std::max<std::int64_t>(1, Trel::scaled(kStallTime).count() / 1000)));
  curl_easy_setopt(c, CURLOPT_USERAGENT, "libcurl-agent/1.0");
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 512L * 1024);
}

}  // namespace bt::detail
