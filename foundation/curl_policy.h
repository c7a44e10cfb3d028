#pragma once
// The one libcurl policy of every HTTP client of the system (the foundation's
// POST and download helpers, the web API transport, and the HTTP seeds,
// package downloads and Updater that build on them):
//
// - only http and https (the package downloads also ftp and ftps), also for
//   any redirect a caller lets libcurl follow;
// - sockets opened close-on-exec, so a game started meanwhile never inherits
//   a connection;
// - TLS certificates and host names verified, trusting the deployment's
//   "CaBundle" (a PEM file; empty = the system's store);
// - no signals (the transfers run on many threads);
// - time-outs given as named constants and run under the time scale.

#include <chrono>
#include <string>
#include <string_view>
#include <thread>

typedef void CURL;

namespace Trel::curl_policy {

struct limits {
  std::chrono::milliseconds connect;         // to set up the connection (TLS included)
  std::chrono::milliseconds whole{0};        // the whole transfer; 0 for no bound
  std::chrono::seconds name_cache{60};       // how long a resolved name is reused
};

// libcurl's process-wide set-up, once; apply() makes sure of it, a program may
// call it early in main before its threads start. libcurl itself is loaded
// when the first transfer needs it (platform/curl_library.h); a library that
// cannot be loaded is logged then, and the transfers fail.
void global_init();

// Loads libcurl ahead of the first transfer, on a thread that the returned
// object joins when destroyed; for a program whose first transfer comes
// soon after its start (platform::curl_library::load_ahead).
std::jthread load_ahead();

// The schemes a handle may reach; a caller may narrow them afterwards.
enum class schemes { web, web_and_ftp };

// Sets the policy and the scaled limits on a fresh handle.
void apply(CURL* handle, const limits& l, schemes allowed = schemes::web);

// An address as a log line may show it: without user information, query or
// fragment, which carry passwords, tokens and signatures.
std::string loggable_address(std::string_view url);

}  // namespace Trel::curl_policy
