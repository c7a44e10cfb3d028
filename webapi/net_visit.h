#pragma once
// NetVisit: the client core's HTTP and HTTPS transport for the platform web
// API. One call sends one request over libcurl, waits for the whole reply and
// returns its body as text (up to the first NUL byte); an empty text means no
// reply. HTTP status codes are not examined and redirects are not followed.
//
// The transfers follow the system's libcurl policy (foundation/curl_policy.h):
// http and https only, close-on-exec sockets, the deployment's "CaBundle",
// time-outs under the time scale.

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

class NetVisit {
 public:
  // Intervals of one attempt, before the deployment's time scale.
  static constexpr std::chrono::milliseconds kConnectTimeout{6000};
  static constexpr std::chrono::milliseconds kTransferTimeout{10000};
  static constexpr std::chrono::seconds kDnsCacheTimeout{60};
  static constexpr int kMaxAttempts = 3;
  // The longest reply taken into memory. The platform's JSON replies are far
  // shorter (a library of thousands of games is a few hundred KiB); a longer
  // one is refused unread past this point and the call returns the empty text.
  static constexpr std::size_t kMaxReplyBytes = 8u << 20;

  NetVisit() = default;
  ~NetVisit() = default;
  NetVisit(const NetVisit&) = delete;
  NetVisit& operator=(const NetVisit&) = delete;

  std::string get(const std::string& url, std::string_view query);
  std::string post(const std::string& url, std::string_view body);
  std::string put(const std::string& url, std::string_view body);
  std::string delete_method(const std::string& url, std::string_view query);

  // libcurl write callback: appends the bytes to the std::string `reply`;
  // refuses (returns 0) a block that would take it past kMaxReplyBytes.
  static std::size_t write_callback(char* data, std::size_t size, std::size_t count, void* reply);

  // libcurl's process-wide set-up, done once; every call makes sure of it,
  // programs may call it early in main before their threads start.
  static void global_init();

 private:
  enum class method { get, post, put, del };
  std::string perform(method m, std::string url, std::string_view body);

  std::mutex mutex_;  // held for a whole call: one request at a time per object
};
