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

// Whether the path, query and fragment of a request target (query and
// fragment null when absent), split as libevent's lenient parser splits them,
// hold only what RFC 3986 allows there: letters, digits, "-._~", "!$&'()*+,;=",
// ":", "@", "/", "%" followed by two hexadecimal digits, and "?" outside the
// path. Exactly the targets that libevent's strict parser accepts.
bool http_uri_parts_conform(const char* path, const char* query, const char* fragment);

// True for an IPv4 address in 127.0.0.0/8 or the IPv6 ::1 (also as ::ffff:127.x).
bool http_is_loopback_peer(const sockaddr* address);

}  // namespace Trel
