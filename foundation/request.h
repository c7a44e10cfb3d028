#pragma once
// The foundation's small HTTP client: a JSON body by POST (the pushes to the
// user interface's listener, the keep-alive), and one-file downloads.
//
// The transfers follow the system's libcurl policy (foundation/curl_policy.h):
// only http and https, TLS certificates and host names verified against the
// deployment's "CaBundle", time-outs as named constants times the time scale.
// Redirects are not followed. One POST runs at a time in the whole process.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace Trel::request {

inline constexpr std::chrono::milliseconds kConnectTimeout{6000};
inline constexpr std::chrono::seconds kTransferTimeout{10};
inline constexpr std::chrono::seconds kNameCacheTimeout{60};
inline constexpr int kMaxAttempts = 3;

struct reply {
  std::string body;     // what came back; "" when nothing did
  long status = 0;      // HTTP status; 0 when no answer came
  int attempts = 0;     // transfers made
  bool reached = false; // the request went out to the peer
};

// Posts the body with "Content-Type: application/json". A transfer is
// repeated (up to kMaxAttempts in all) only while the request never left
// this machine (no connection): a request the peer may have received is not
// sent twice. Each attempt starts with an empty reply.
reply post_for_reply(std::string_view url, std::string_view body);

// The reply body, "" when nothing came back.
std::string post(std::string_view url, std::string_view body);

}  // namespace Trel::request

namespace Trel {

// One-file downloads fetch small files that a caller waits for: torrents,
// fetched while the local API holds its one request, so every other caller
// of the API waits as long as the fetch. A server that accepts and then
// says nothing, or trickles, must cost seconds, not minutes: a download
// ends when it moves fewer than kDownloadStallBytesPerSecond bytes a second
// for kDownloadStallTime, and whatever the server does (a reply, or its
// head, trickled just fast enough) when it has taken kDownloadTimeout in
// all, connecting included (each times the time scale). A torrent holds a
// few hundred kilobytes to a few megabytes: 15 s fetch 3 MB at 2 Mbit/s.
inline constexpr std::chrono::seconds kDownloadStallTime{10};
inline constexpr long kDownloadStallBytesPerSecond = 1024;
inline constexpr std::chrono::seconds kDownloadTimeout{15};
// The longest file taken; a longer one is refused and nothing of it is kept.
// Torrents are the files fetched: a 100 GB game in 4 MiB pieces has 0.5 MB
// of piece hashes, tens of thousands of file names add a few MB more; the
// download engine loads none larger than this.
inline constexpr std::uint64_t kMaxDownloadBytes = 64u << 20;

// Downloads the address into the folder under the address's last path
// segment, unless that file is already there. Returns the file name; "" when
// the download failed (nothing is left behind) or the name is not a plain
// file name.
std::string download_file(std::string_view url, std::string_view folder);

}  // namespace Trel
