#pragma once
// Per-run tickets of the cloud-save transfer program. The client core gives
// every Stovra run it starts a fresh random ticket on the run's standard
// input (never on its command line); the run's report to the local API
// carries it back. A report without a live ticket for its app is refused, so
// another local program or a web page cannot make the client core publish a
// forged cloud record.
//
// A ticket is good for one report and lives at most as long as its run.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

namespace ClientRequest {

// Whether two secrets are equal, in a time that says nothing of where they differ.
bool SameSecret(const std::string& a, const std::string& b);

class StorageRunTickets {
 public:
  // Tickets held at once; past this the oldest is forgotten (its run can no
  // longer report, nothing else is lost).
  static constexpr std::size_t kMaxOpen = 64;

  static StorageRunTickets& instance();

  // A new ticket for a run of the app: 32 lower-case hex digits from the
  // system's random source; "" when that source failed (the run must then
  // not be started).
  std::string Issue(std::uint64_t appId);
  // True once for a live ticket of that app; the ticket is then used up.
  bool Redeem(std::uint64_t appId, const std::string& ticket);
  // Forgets the ticket (its run ended).
  void Revoke(std::uint64_t appId, const std::string& ticket);

 private:
  struct open_ticket {
    std::uint64_t appId;
    std::string ticket;
  };
  std::mutex mutex_;
  std::deque<open_ticket> open_;  // guarded by mutex_; oldest first
};

}  // namespace ClientRequest
