#pragma once
// The checks a local HTTP request passes before any route sees it. The local
// API trusts programs of this machine, not web pages: a browser can be made to
// send requests to 127.0.0.1, but it always names the page's site in Origin
// and, after a DNS rebinding, a foreign name in Host.

#include <string>
#include <string_view>
#include <vector>

struct sockaddr;

namespace Trel {

// "127.0.0.1", "localhost" or "[::1]", each with an optional ":port"; letter
// case of "localhost" is ignored, as in host names.
bool http_is_loopback_host(std::string_view host);

// True when origin is one of the allowed ones, compared as a whole and without
// letter case. An empty origin text (no header) is not decided here.
bool http_origin_allowed(std::string_view origin, const std::vector<std::string>& allowed);

// True for an IPv4 address in 127.0.0.0/8 or the IPv6 ::1 (also as ::ffff:127.x).
bool http_is_loopback_peer(const sockaddr* address);

}  // namespace Trel
