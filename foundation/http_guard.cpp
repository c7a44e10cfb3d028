/*
 * Checks on a local HTTP request: whether the Host text names a loopback host with an optional
 * port, whether Origin is on an allowed list, whether the parts of a request target hold only the
 * characters allowed in them, and whether the peer address is loopback. Small helpers underneath
 * handle case-blind comparison, port text, hex digits, and a constant table of characters a path
 * may hold as they stand.
 */
#include "foundation/http_guard.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>

namespace Trel {
namespace {

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// At most five digits, so the sum fits in an int before the range check; "0" and "99999" fail, and
// "00080" passes as 80.
bool is_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return false;
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  int value = 0;
  for (char c : text) value = value * 10 + (c - '0');
  return value > 0 && value < 65536;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The characters a path segment may hold as they stand (pchar without "%").
constexpr auto kPathCharacters = [] {
  std::array<bool, 256> table{};
  for (int c = '0'; c <= '9'; ++c) table[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) table[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) table[c] = true;
  for (char c : std::string_view("-._~!$&'()*+,;=:@/")) table[static_cast<unsigned char>(c)] = true;
  return table;
}();

// A null part is absent and conforms. The "%" check reads c[1] before c[2], so "a%2" stops at the
// NUL ('\0' is not hex) and fails without reading past the end.
bool part_conforms(const char* text, bool question_mark) {
  if (text == nullptr) return true;
  for (const char* c = text; *c != '\0'; ++c) {
    if (kPathCharacters[static_cast<unsigned char>(*c)] || (question_mark && *c == '?')) continue;
    if (*c == '%' && is_hex(c[1]) && is_hex(c[2])) {
      c += 2;
      continue;
    }
    return false;
  }
  return true;
}

}  // namespace

bool http_uri_parts_conform(const char* path, const char* query, const char* fragment) {
  return part_conforms(path, false) && part_conforms(query, true) && part_conforms(fragment, true);
}

bool http_is_loopback_host(std::string_view host) {
  std::string_view name = host;
  // A bracketed name is compared as written, so only "[::1]" passes and other spellings of that
  // address are refused; "[::1]:8080" has rest ":8080", which passes.
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    name = host.substr(0, close + 1);
    auto rest = host.substr(close + 1);
    if (!rest.empty() && (rest.front() != ':' || !is_port(rest.substr(1)))) return false;
    return name == "[::1]";
  }
  auto colon = host.find(':');
  if (colon != std::string_view::npos) {
    if (!is_port(host.substr(colon + 1))) return false;
    name = host.substr(0, colon);
  }
  return name == "127.0.0.1" || equal_ignoring_case(name, "localhost");
}

bool http_origin_allowed(std::string_view origin, const std::vector<std::string>& allowed) {
  return std::any_of(allowed.begin(), allowed.end(),
                     [&](const std::string& one) { return !one.empty() && equal_ignoring_case(origin, one); });
}

bool http_is_loopback_peer(const sockaddr* address) {
  if (address == nullptr) return false;
  if (address->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    return (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
  }
  if (address->sa_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    if (IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr)) return true;
    // In a v4-mapped address, byte 12 is the first byte of the IPv4 part.
    return IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr) && v6->sin6_addr.s6_addr[12] == 127;
  }
  return false;
}

}  // namespace Trel
