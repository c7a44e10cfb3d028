#pragma once
// The request and reply records that the HTTP server core hands to route
// handlers, and the numbers and reason texts they use.

#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

namespace Trel {

// Method numbers of request records and route keys.
enum http_method : int {
  http_other = 0,
  http_get = 1,
  http_post = 2,
  http_head = 3,
  http_put = 4,
  http_delete = 5,
  http_options = 6,
  http_trace = 7,
  http_connect = 8,
  http_patch = 9,
};

struct http_request {
  int method = http_other;
  std::string url;            // the request target exactly as received
  std::string path;           // as received, not percent-decoded
  std::string version = "1.1";
  std::string body;           // raw bytes
  // The query as handlers have always read it: percent-decoded as a whole, so
  // an encoded "&" or "=" inside a value turns into a separator. Readers that
  // must get such values right split raw_query first and decode each part
  // (Trel::url_query::from_encoded).
  std::string query;
  std::string raw_query;      // the query exactly as received, without "?"
  // Request headers by lower-case name; a repeated header keeps its last value.
  std::unordered_map<std::string, std::string> headers;
  // The route pattern's match: element 0 the whole path, then each group.
  std::vector<std::string> captures;
};

struct http_response {
  int status = 200;
  std::string body;
  std::string reason;  // set from http_status_reason after the handler returns
};

using http_handler = std::function<void(const http_request&, http_response&)>;

// "OK", "Not Found", ...; empty for a status the table does not hold.
const char* http_status_reason(int status);

}  // namespace Trel
