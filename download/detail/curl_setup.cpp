#include "download/detail/curl_setup.h"

#include "foundation/curl_policy.h"
#include "foundation/deployment.h"

#include <algorithm>
#include <chrono>

namespace bt::detail {

namespace {

constexpr std::chrono::seconds kConnectTimeout{15};
constexpr std::chrono::seconds kStallTime{60};  // below kStallBytes a second for this long: give up
constexpr long kStallBytes = 1;
constexpr long kMaxRedirects = 5;

}  // namespace

void ConfigureDownload(CURL* c) {
  // The system's policy (close-on-exec sockets, verified TLS with the
  // deployment's CA bundle, scaled connect time-out), with FTP besides the web.
  Trel::curl_policy::apply(c, {kConnectTimeout}, Trel::curl_policy::schemes::web_and_ftp);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, kStallBytes);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME,
                   static_cast<long>(std::max<std::int64_t>(1, Trel::scaled(kStallTime).count() / 1000)));
  curl_easy_setopt(c, CURLOPT_USERAGENT, "libcurl-agent/1.0");
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 512L * 1024);
}

}  // namespace bt::detail
