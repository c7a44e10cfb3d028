#pragma once
// The small embedded HTTP/1.1 server the client core's local API is built on.
//
// One libevent loop on a thread the server owns, one generic request callback,
// and a route table: each route is a regular expression that must match the
// whole request path, plus a method number. A handler reads an http_request and
// fills an http_response; the server appends one line feed to every body.
//
// The server only ever listens on 127.0.0.1, and before a request reaches the
// route table it must pass the guards of http_server_options: a loopback peer,
// a loopback Host name and no foreign browser Origin. A handler that throws is
// answered with 500 instead of taking the process down.

#include <cstddef>
#include <memory>
#include <regex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "foundation/http_message.h"

struct evhttp_request;

namespace Trel {

struct http_server_options {
  // Largest request body accepted; a larger one is answered 413 by libevent.
  std::size_t max_body_size = 4u << 20;
  // Largest request line plus headers; a larger request is refused by libevent.
  std::size_t max_headers_size = 64u << 10;
  // Browser origins (scheme://host[:port]) allowed to reach the routes. A
  // request without an Origin header is always let through: browsers send one
  // on every cross-site request, local programs normally send none.
  std::vector<std::string> allowed_origins;
};

class http_server {
 public:
  // port 0 asks the system for a free port (tests); port() tells which one.
  explicit http_server(int port, http_server_options options = {});
  ~http_server();
  http_server(const http_server&) = delete;
  http_server& operator=(const http_server&) = delete;

  // Stores the handler under (pattern, method), replacing an earlier one. The
  // pattern is compiled here, once; an invalid pattern is logged and the route
  // is left out. Routes are added before start() and never afterwards.
  void add_route(int method, const std::string& pattern, http_handler handler);

  // Binds 127.0.0.1:port on the calling thread, so a taken port is known at
  // once, then serves on a thread of the server's own. Returns false (and logs
  // why) when the loop cannot be made or the port cannot be bound.
  bool start();
  // Ends the loop and joins the server thread; safe to call more than once.
  void stop();

  // The bound port once start() succeeded, else the port asked for.
  int port() const;

  // Route lookup and handler call for one request record; fills captures.
  // Never throws: a handler's exception becomes 500.
  http_response dispatch(http_request& request) const;

  // Pairs of (pattern, pattern) where the first, a plain path, is also matched
  // by the second: such routes would make dispatch depend on their order.
  std::vector<std::pair<std::string, std::string>> overlapping_routes() const;

 private:
  struct route {
    std::string pattern;
    bool literal = false;
    std::regex expression;
    std::unordered_map<int, http_handler> handlers;
  };
  struct loop;

  const route* find_route(const std::string& path, std::smatch& match) const;
  void on_request(evhttp_request* native);

  int port_;
  http_server_options options_;
  std::vector<route> routes_;                          // in registration order
  std::unordered_map<std::string, std::size_t> by_text_;  // pattern -> index
  std::unordered_map<std::string, std::size_t> literal_;  // plain path -> index
  std::vector<std::size_t> expressions_;               // indexes of regex routes
  std::unique_ptr<loop> loop_;
};

}  // namespace Trel
