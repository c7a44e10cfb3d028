#pragma once
// The small embedded HTTP/1.1 server the client core's local API is built on.
//
// One libevent loop on a thread the server owns, one generic request callback,
// and a route table: each route is a regular expression (RE2 syntax, matched
// in linear time without recursion) that must match the whole request path,
// plus a method number. A handler reads an http_request and fills an
// http_response; the server appends one line feed to every body.
//
// The server only ever listens on 127.0.0.1, and before a request reaches the
// route table it must pass the guards of http_server_options: a loopback peer
// the admit_peer check accepts, a loopback Host name, no foreign browser Origin
// and no cross-site request marked by the browser. It bounds what a caller can
// make it hold: path length, body, header size, open connections and the time
// a connection may stay without completing a request. A handler that throws
// is answered with 500 instead of taking the process down.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "foundation/http_message.h"
#include "foundation/thread_checker.h"

struct evhttp_request;
struct evkeyvalq;

namespace Trel {

class http_connections;
struct http_loop_kit;

struct http_server_options {
  // Largest request body accepted; a larger one is answered 413 by libevent.
  std::size_t max_body_size = 4u << 20;
  // Largest request line plus headers; a larger request is refused by libevent.
  std::size_t max_headers_size = 64u << 10;
  // Browser origins (scheme://host[:port]) allowed to reach the routes. A
  // request without an Origin header is let through unless the browser marks
  // it cross-site or same-site (Sec-Fetch-Site): browsers send an Origin on
  // every cross-site POST, but not on a GET an <img> or a link makes. Local
  // programs send neither header.
  std::vector<std::string> allowed_origins;
  // Longest request path looked up in the route table; a longer one is
  // answered 404 without being matched.
  std::size_t max_path_length = 8u << 10;
  // Connections held open at once; at the cap a new connection closes the
  // one that has waited longest. 0: half the process's descriptor limit
  // (at most 1024), so the rest of the process always has descriptors left.
  std::size_t max_connections = 0;
  // A connection that completes no request within this time after it opened
  // or after its last reply is closed: idle keep-alive connections and
  // requests that trickle in byte by byte alike.
  std::chrono::milliseconds idle_timeout{30000};
  // Asked once per connection with its connected socket: false answers every
  // request of that connection 403. Empty: every loopback peer is served.
  std::function<bool(int socket)> admit_peer;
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
  // is left out. Routes are added before start() and never afterwards. The
  // label names the route in the log (the pattern when empty): a pattern that
  // holds a secret gets a label without it.
  void add_route(int method, const std::string& pattern, http_handler handler, std::string label = {});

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

  // Connections open now (served on the server thread; for tests).
  std::size_t open_connections() const;

  // Pairs of (pattern, pattern) where the first, a plain path, is also matched
  // by the second: such routes would make dispatch depend on their order.
  std::vector<std::pair<std::string, std::string>> overlapping_routes() const;

 private:
  struct route;
  struct loop;

  const route* find_route(const std::string& path, std::vector<std::string>& captures) const;
  void on_request(evhttp_request* native);
  // A request that passed the guards: the record filled, dispatched, answered.
  void serve(evhttp_request* native, evkeyvalq* in_headers);

  int port_;
  http_server_options options_;
  std::vector<std::unique_ptr<route>> routes_;         // in registration order
  std::unordered_map<std::string, std::size_t> by_text_;  // pattern -> index
  std::unordered_map<std::string, std::size_t> literal_;  // plain path -> index
  std::vector<std::size_t> expressions_;               // indexes of regex routes
  std::unique_ptr<loop> loop_;
  http_connections* connections_ = nullptr;  // the loop's, once started
  http_loop_kit* kit_ = nullptr;             // the loop's, once started
  // Requests, the connection book and the reply kit belong to the loop's thread.
  thread_checker loop_thread_;
};

}  // namespace Trel
