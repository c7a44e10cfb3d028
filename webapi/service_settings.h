#pragma once
// Service addresses and process-wide values of the web service client.
//
// Addresses come from the deployment ("ApiBaseUrl", "ApiRelayBaseUrl",
// "InfoServiceUrl", "AccountServiceUrl", "PackageDownloadUrl",
// "FallbackApiBaseUrl", "MemberServiceUrl"); their
// defaults point at the fake platform on this machine, so that nothing run
// from a build tree sends traffic elsewhere.

#include <cstdint>
#include <string>

namespace ClientRequest {

// Default ports of the bundled fake platform (tests/fake_platform).
inline constexpr int kDefaultFakeHttpsPort = 18443;
inline constexpr int kDefaultFakeHttpPort = 18080;

// Platform API base address, ending in "/". Start-up or the account code may
// replace it (fallback API base); every later request then goes there. An
// empty text goes back to the deployment's address.
std::string ApiBaseUrl();
void SetApiBaseUrl(std::string url);

std::string ApiRelayBaseUrl();     // no trailing "/"
std::string InfoServiceUrl();      // no trailing "/"
std::string AccountServiceUrl();   // no trailing "/"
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
