/*
 * Issues, checks and withdraws one-use random tickets, held in one process-wide StorageRunTickets.
 * Issue draws 16 bytes from getrandom, writes them as hex, and appends the ticket with its app id
 * to a deque capped at kMaxOpen. Redeem removes the first entry that matches both the app and the
 * ticket, and Revoke removes every matching entry. All three deque operations hold mutex_.
 */
#include "webapi/storage_tickets.h"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>

namespace ClientRequest {

bool SameSecret(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // Differences are OR-ed over every byte instead of returning at the first mismatch. Only a
  // length mismatch returns early.
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

StorageRunTickets& StorageRunTickets::instance() {
  static StorageRunTickets tickets;
  return tickets;
}

std::string StorageRunTickets::Issue(std::uint64_t appId) {
  std::array<unsigned char, 16> bytes{};
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    // A call interrupted by a signal is retried. Any other error, or a zero return, gives an empty
    // ticket.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {};
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string ticket;
  for (unsigned char b : bytes) {
    ticket += kHex[b >> 4];
    ticket += kHex[b & 15];
  }
  std::lock_guard lock(mutex_);
  open_.push_back({appId, ticket});
  while (open_.size() > kMaxOpen) open_.pop_front();
  return ticket;
}

bool StorageRunTickets::Redeem(std::uint64_t appId, const std::string& ticket) {
  if (ticket.empty()) return false;
  std::lock_guard lock(mutex_);
  bool found = false;
  auto it = open_.begin();
  // Every open ticket is compared, so the answer's time says nothing of which matched.
  for (auto i = open_.begin(); i != open_.end(); ++i) {
    // The !found test keeps the first match while the loop still visits every entry.
    if (SameSecret(i->ticket, ticket) && i->appId == appId && !found) {
      found = true;
      it = i;
    }
  }
  if (found) open_.erase(it);
  return found;
}

void StorageRunTickets::Revoke(std::uint64_t appId, const std::string& ticket) {
  std::lock_guard lock(mutex_);
  open_.erase(std::remove_if(open_.begin(), open_.end(),
                             [&](const open_ticket& t) { return t.appId == appId && t.ticket == ticket; }),
              open_.end());
}

}  // namespace ClientRequest
