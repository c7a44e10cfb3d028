/*
 * Sends one POST and returns its reply body, retrying failed transfers. A process-wide mutex
 * serializes the queries, one easy handle is set up per call and reused across attempts, and a
 * non-https address is refused before the lock is taken or any request is made.
 */
#include "updater/info_query.h"

#include "foundation/curl_policy.h"
#include "foundation/log.h"
#include "webapi/net_visit.h"
#include "webapi/service_settings.h"

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <mutex>

namespace updater {

namespace {

constexpr std::chrono::milliseconds kConnectTimeout{2000};
constexpr std::chrono::seconds kTotalTimeout{10};
constexpr std::chrono::seconds kDnsCache{60};
constexpr int kAttempts = 3;

std::mutex& query_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

std::string VersionQueryUrl() { return ClientRequest::InfoServiceUrl() + "/data.ashx"; }

std::string PostQuery(const std::string& url, std::string_view body) {
  if (url.rfind("https://", 0) != 0) {
    Trel::log::error("updater", "the version query needs an https address, not {}", url);
    return {};
  }
  // Held across every attempt, so a second caller waits until the first has finished or given up.
  std::lock_guard lock(query_mutex());
  std::unique_ptr<CURL, void (*)(CURL*)> c(curl_easy_init(), curl_easy_cleanup);
  if (!c) return {};
  std::string reply;
  const std::string payload(body);
  char error[CURL_ERROR_SIZE * 8] = {};
  Trel::curl_policy::apply(c.get(), {kConnectTimeout, kTotalTimeout, kDnsCache});
  // The version query goes over TLS only.
  curl_easy_setopt(c.get(), CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c.get(), CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(c.get(), CURLOPT_ERRORBUFFER, error);
  // libcurl keeps only this pointer, so payload must outlive curl_easy_perform; the explicit size
  // lets a body containing zero bytes through whole.
  curl_easy_setopt(c.get(), CURLOPT_POSTFIELDS, payload.c_str());
  curl_easy_setopt(c.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(payload.size()));
  curl_easy_setopt(c.get(), CURLOPT_USERAGENT, "libcurl-agent/1.0");
  curl_easy_setopt(c.get(), CURLOPT_WRITEFUNCTION, NetVisit::write_callback);
  curl_easy_setopt(c.get(), CURLOPT_WRITEDATA, &reply);
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    // Drops whatever a failed attempt wrote before it broke off, so the returned body comes from
    // one transfer only.
    reply.clear();
    const CURLcode rc = curl_easy_perform(c.get());
    if (rc == CURLE_OK) return reply;
    // The error buffer holds libcurl's detailed message when it wrote one; otherwise the code's
    // generic text is logged.
    Trel::log::warning("updater", "version query attempt {} failed: {}", attempt, error[0] ? error : curl_easy_strerror(rc));
  }
  return {};
}

}  // namespace updater
