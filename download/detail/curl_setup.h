#pragma once
// The one place the download engine sets up libcurl for a file transfer:
// close-on-exec sockets, verified TLS (the deployment's "CaBundle" when set),
// the protocols a download may use (also after a redirect), time-outs and a
// stall limit.

#include <curl/curl.h>

namespace bt::detail {

// Once per process, before the first transfer (thread-safe).
void EnsureCurlStarted();

// Applies the download policy to a fresh easy handle.
void ConfigureDownload(CURL* curl);

}  // namespace bt::detail
