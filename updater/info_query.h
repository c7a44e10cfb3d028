#pragma once
// The Updater's own POST routine for the version query: one libcurl request
// at a time, the body sent as it is (libcurl's form type), user agent
// "libcurl-agent/1.0", connect time-out 2 s and total 10 s (times the time
// scale), DNS cache 60 s, up to three attempts. Only HTTPS is spoken, with
// certificate and host-name checks (the deployment's "CaBundle" when set):
// the reply names the package and the digest it is checked against.

#include <string>
#include <string_view>

namespace updater {

// The reply body; "" when every attempt failed or the address is not https.
std::string PostQuery(const std::string& url, std::string_view body);

// <InfoServiceUrl>/data.ashx, the deployment's info service.
std::string VersionQueryUrl();

}  // namespace updater
