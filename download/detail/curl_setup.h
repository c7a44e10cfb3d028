#pragma once
// The one place the download engine sets up libcurl for a file transfer: the
// system's libcurl policy (foundation/curl_policy.h) with FTP allowed besides
// the web, redirects, and a stall limit.

#include <curl/curl.h>

namespace bt::detail {

// Applies the download policy to a fresh easy handle.
void ConfigureDownload(CURL* curl);

}  // namespace bt::detail
