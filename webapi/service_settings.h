#pragma once
// Service addresses and process-wide values of the web service client.
//
// Addresses come from the deployment (Trel::keys::ApiBaseUrl, ApiRelayBaseUrl,
// InfoServiceUrl, AccountServiceUrl, PackageDownloadUrl, FallbackApiBaseUrl, MemberServiceUrl, StatisticsServiceUrl); their defaults point
// at the fake platform on this machine, so that nothing run from a build tree
// sends traffic elsewhere.

#include <cstdint>
#include <string>

namespace ClientRequest {

// Platform API base address, ending in "/". Start-up or the account code may
// replace it (fallback API base); every later request then goes there. An
// empty text goes back to the deployment's address.
std::string ApiBaseUrl();
void SetApiBaseUrl(std::string url);

std::string ApiRelayBaseUrl();     // no trailing "/"
std::string InfoServiceUrl();      // no trailing "/"
std::string AccountServiceUrl();   // no trailing "/"
// "StatisticsServiceUrl": the statistics endpoint, its path ("/gather.ashx") included.
std::string StatisticsServiceUrl();
std::string PackageDownloadUrl();  // scheme and host, no trailing "/"
// The second API base a log-in fails over to, ending in "/".
std::string FallbackApiBaseUrl();
// The member service (membership state of the signed-in user); no trailing "/".
std::string MemberServiceUrl();

// The client's region number (0 unknown, 1 HK, 2 CN, 3 TW, 4 JP, 5 KR), set
// once by start-up.
int CurrentRegion();
void SetCurrentRegion(int region);

}  // namespace ClientRequest
