#include "foundation/http_server.h"

#include "foundation/worker.h"

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/http.h>
#include <event2/http_struct.h>
#include <event2/keyvalq_struct.h>
#include <event2/thread.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <re2/re2.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <mutex>

#include "foundation/http_connections.h"
#include "foundation/http_guard.h"
#include "foundation/log.h"

namespace Trel {

struct http_server::route {
  std::string pattern;
  std::string label;  // what the log calls the route
  bool literal = false;
  // A plain path that an expression registered earlier also matches: that
  // expression's route answers it (the index), else kNone.
  std::size_t shadowed_by = kNone;
  std::unique_ptr<re2::RE2> expression;  // none for a plain path
  std::unordered_map<int, http_handler> handlers;

  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
};

namespace {

constexpr const char* kLog = "http";
constexpr const char* kContentType = "application/json; charset=utf-8";
constexpr std::size_t kKeptBodyCapacity = 64u << 10;

bool is_literal(const std::string& pattern) {
  return pattern.find_first_of("\\^$.|?*+()[]{}") == std::string::npos;
}

int method_number(evhttp_cmd_type command) {
  switch (command) {
    case EVHTTP_REQ_GET: return http_get;
    case EVHTTP_REQ_POST: return http_post;
    case EVHTTP_REQ_HEAD: return http_head;
    case EVHTTP_REQ_PUT: return http_put;
    case EVHTTP_REQ_DELETE: return http_delete;
    case EVHTTP_REQ_OPTIONS: return http_options;
    case EVHTTP_REQ_TRACE: return http_trace;
    case EVHTTP_REQ_CONNECT: return http_connect;
    case EVHTTP_REQ_PATCH: return http_patch;
    default: return http_other;
  }
}

std::string lower(const char* text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Paths are bytes, not necessarily UTF-8; "." matches any byte but a line feed.
re2::RE2::Options pattern_options() {
  re2::RE2::Options options;
  options.set_encoding(re2::RE2::Options::EncodingLatin1);
  options.set_log_errors(false);
  return options;
}

bool full_match(const re2::RE2& expression, std::string_view text, std::vector<std::string>* captures) {
  const re2::StringPiece input(text.data(), text.size());
  // Most tries fail: asked without sub-matches, RE2 decides without
  // tracking groups; they are taken only once the path is known to match.
  if (!expression.Match(input, 0, input.size(), re2::RE2::ANCHOR_BOTH, nullptr, 0)) return false;
  if (captures != nullptr) {
    const int groups = expression.NumberOfCapturingGroups();
    std::vector<re2::StringPiece> parts(static_cast<std::size_t>(groups) + 1);
    expression.Match(input, 0, input.size(), re2::RE2::ANCHOR_BOTH, parts.data(), groups + 1);
    captures->clear();
    for (const auto& part : parts) captures->emplace_back(part.data() == nullptr ? std::string() : std::string(part));
  }
  return true;
}

// The headers the guards read, each at its first occurrence as
// evhttp_find_header finds it, taken in one walk over the request's headers.
struct guard_headers {
  const char* host = nullptr;
  const char* origin = nullptr;
  const char* fetch_site = nullptr;
};

// `name` equals `lower_name` but for the letter case of ASCII letters.
bool named(const char* name, std::string_view lower_name) {
  for (char wanted : lower_name) {
    char c = *name++;
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != wanted) return false;
  }
  return true;
}

guard_headers read_guard_headers(const evkeyvalq* headers) {
  guard_headers found;
  for (const evkeyval* header = headers->tqh_first; header != nullptr; header = header->next.tqe_next) {
    const std::size_t size = std::strlen(header->key);
    if (size == 4 && found.host == nullptr && named(header->key, "host")) {
      found.host = header->value;
    } else if (size == 6 && found.origin == nullptr && named(header->key, "origin")) {
      found.origin = header->value;
    } else if (size == 14 && found.fetch_site == nullptr && named(header->key, "sec-fetch-site")) {
      found.fetch_site = header->value;
    }
  }
  return found;
}

// A browser marks the requests a page of another site makes; Origin is
// missing on the simple ones (an <img>, a link).
bool marked_cross_site(const char* fetch_site) {
  if (fetch_site == nullptr) return false;
  const std::string site = lower(fetch_site);
  return site == "cross-site" || site == "same-site";
}

void use_threads_once() {
  static std::once_flag once;
  std::call_once(once, [] { evthread_use_pthreads(); });
}

}  // namespace

// What the loop keeps from one request to the next: requests are answered one
// at a time, and each reuses the record and the buffer of the one before.
struct http_loop_kit {
  http_request request;
  evbuffer* reply = evbuffer_new();  // the reply body; sending takes its bytes over
  // libevent stamps every HTTP/1.1 reply with the time, formatting the
  // clock anew each time; the text only changes once a second.
  std::time_t date_second = -1;
  char date[50] = {};

  ~http_loop_kit() {
    if (reply != nullptr) evbuffer_free(reply);
  }

  const char* date_now() {
    const std::time_t now = std::time(nullptr);
    if (now != date_second) {
      std::tm utc{};
      gmtime_r(&now, &utc);
      evutil_date_rfc1123(date, sizeof date, &utc);
      date_second = now;
    }
    return date;
  }
};

namespace {

// One reply: the body up to its first NUL byte and one line feed. The replies
// are JSON or plain text, never a page: naming the type keeps a browser from
// rendering reflected request text as HTML on the loopback origin.
void send(evhttp_request* request, http_loop_kit& kit, int status, const std::string& body,
          const char* reason) {
  evbuffer* out = kit.reply;
  evbuffer_drain(out, evbuffer_get_length(out));  // left over when a connection went away unanswered
  const void* nul = std::memchr(body.data(), '\0', body.size());
  const std::size_t length = nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - body.data()) : body.size();
  evbuffer_add(out, body.data(), length);
  evbuffer_add(out, "\n", 1);
  evkeyvalq* headers = evhttp_request_get_output_headers(request);
  evhttp_add_header(headers, "Content-Type", kContentType);
  evhttp_add_header(headers, "X-Content-Type-Options", "nosniff");
  // On HTTP/1.1, the time stamp and the length where and as libevent would
  // add them: the stamp from the text kept for this second, the length
  // without a formatted print. (On HTTP/1.0 libevent may put a Connection
  // header between them; it adds its own there.)
  if (request->major == 1 && request->minor >= 1) {
    evhttp_add_header(headers, "Date", kit.date_now());
    const bool has_body = status != 204 && status != 304 && (status < 100 || status >= 200) &&
                          evhttp_request_get_command(request) != EVHTTP_REQ_HEAD;
    if (has_body) {
      char text[24];
      *std::to_chars(text, text + sizeof text - 1, evbuffer_get_length(out)).ptr = '\0';
      evhttp_add_header(headers, "Content-Length", text);
    }
  }
  evhttp_send_reply(request, status, reason, out);
}

// A loopback listening socket, close-on-exec, so that a started game never
// holds the port. The system's largest backlog: a burst of connections waits
// in the kernel for the connection cap to make room rather than being lost.
int listen_loopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

}  // namespace

struct http_server::loop {
  event_base* base = nullptr;
  evhttp* http = nullptr;
  // Activated by stop(); unlike a bare loopbreak, an activation made before
  // the thread has entered the loop is not lost.
  event* stop_event = nullptr;
  http_loop_kit kit;
  std::unique_ptr<http_connections> connections;
  worker thread{"http-server"};  // joined by stop() before the loop is freed

  ~loop() {
    if (stop_event != nullptr) event_free(stop_event);
    if (http != nullptr) evhttp_free(http);  // closes the listener and open connections
    if (connections) connections->detach();  // after evhttp let go of them
    if (base != nullptr) event_base_free(base);
  }
};

http_server::http_server(int port, http_server_options options) : port_(port), options_(std::move(options)) {}

http_server::~http_server() { stop(); }

void http_server::add_route(int method, const std::string& pattern, http_handler handler, std::string label) {
  auto found = by_text_.find(pattern);
  if (found != by_text_.end()) {
    routes_[found->second]->handlers[method] = std::move(handler);
    return;
  }
  auto entry = std::make_unique<route>();
  entry->pattern = pattern;
  entry->label = label.empty() ? pattern : std::move(label);
  entry->literal = is_literal(pattern);
  // A plain path is found by hashing and matches only itself: compiling it
  // would only cost the start (a hundred routes, a few milliseconds).
  if (!entry->literal) entry->expression = std::make_unique<re2::RE2>(pattern, pattern_options());
  if (entry->expression && !entry->expression->ok()) {
    log::error(kLog, "route pattern \"{}\" is not a regular expression ({}); route left out", entry->label,
               entry->expression->error());
    return;
  }
  entry->handlers[method] = std::move(handler);
  std::size_t index = routes_.size();
  if (entry->literal) {
    // Whether an earlier expression takes this very path is known now, once:
    // a request for it is then answered by one hash lookup.
    for (std::size_t earlier : expressions_) {
      if (full_match(*routes_[earlier]->expression, pattern, nullptr)) {
        entry->shadowed_by = earlier;
        break;
      }
    }
  }
  routes_.push_back(std::move(entry));
  by_text_.emplace(pattern, index);
  if (routes_[index]->literal) {
    literal_.emplace(pattern, index);
  } else {
    expressions_.push_back(index);
  }
}

const http_server::route* http_server::find_route(const std::string& path, std::vector<std::string>& captures) const {
  // The first route in registration order that matches the whole path wins.
  // A plain path is found by hashing, together with the earlier expression
  // (if any) that matches it too; any other path tries the expressions.
  if (auto literal = literal_.find(path); literal != literal_.end()) {
    const route& plain = *routes_[literal->second];
    if (plain.shadowed_by == route::kNone) {
      captures.assign(1, path);
      return &plain;
    }
    const route& earlier = *routes_[plain.shadowed_by];
    full_match(*earlier.expression, path, &captures);
    return &earlier;
  }
  for (std::size_t index : expressions_) {
    if (full_match(*routes_[index]->expression, path, &captures)) return routes_[index].get();
  }
  return nullptr;
}

http_response http_server::dispatch(http_request& request) const {
  http_response response;
  // No route serves a path this long; it is not matched at all.
  const route* found =
      request.path.size() > options_.max_path_length ? nullptr : find_route(request.path, request.captures);
  if (found == nullptr) {
    response.status = 404;
    response.reason = http_status_reason(404);
    return response;
  }
  auto handler = found->handlers.find(request.method);
  if (handler == found->handlers.end()) {
    response.status = 405;
    response.reason = http_status_reason(405);
    return response;
  }
  try {
    handler->second(request, response);
  } catch (const std::exception& e) {
    log::error(kLog, "route {} failed: {}", found->label, e.what());
    response = http_response{500, "", ""};
  } catch (...) {
    log::error(kLog, "route {} failed with an unknown exception", found->label);
    response = http_response{500, "", ""};
  }
  response.reason = http_status_reason(response.status);
  return response;
}

std::vector<std::pair<std::string, std::string>> http_server::overlapping_routes() const {
  std::vector<std::pair<std::string, std::string>> overlaps;
  for (const auto& plain : routes_) {
    if (!plain->literal) continue;
    for (const auto& other : routes_) {
      // Two plain paths never match each other: only expressions can take one.
      if (!other->literal && full_match(*other->expression, plain->pattern, nullptr)) {
        overlaps.emplace_back(plain->label, other->label);
      }
    }
  }
  return overlaps;
}

int http_server::port() const { return port_; }

std::size_t http_server::open_connections() const { return connections_ ? connections_->open() : 0; }

bool http_server::start() {
  if (loop_) return true;
  use_threads_once();
  auto made = std::make_unique<loop>();
  made->base = event_base_new();
  if (made->base == nullptr) {
    log::error(kLog, "create event_base failed!");
    return false;
  }
  made->http = evhttp_new(made->base);
  if (made->http == nullptr || made->kit.reply == nullptr) {
    log::error(kLog, "create evhttp failed!");
    return false;
  }
  int fd = listen_loopback(port_);
  if (fd < 0) {
    log::error(kLog, "bind socket failed! port:{} ({})", port_, std::strerror(errno));
    return false;
  }
  evhttp_bound_socket* bound_socket = evhttp_accept_socket_with_handle(made->http, fd);
  if (bound_socket == nullptr) {
    ::close(fd);
    log::error(kLog, "bind socket failed! port:{}", port_);
    return false;
  }
  made->connections =
      std::make_unique<http_connections>(options_.max_connections, options_.idle_timeout, options_.admit_peer);
  if (!made->connections->attach(made->base, made->http, evhttp_bound_socket_get_listener(bound_socket))) {
    log::error(kLog, "create event_base failed!");
    return false;
  }
  sockaddr_in bound{};
  socklen_t size = sizeof bound;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &size) == 0) port_ = ntohs(bound.sin_port);

  evhttp_set_max_body_size(made->http, static_cast<ev_ssize_t>(options_.max_body_size));
  evhttp_set_max_headers_size(made->http, static_cast<ev_ssize_t>(options_.max_headers_size));
  evhttp_set_gencb(
      made->http,
      [](evhttp_request* request, void* self) { static_cast<http_server*>(self)->on_request(request); }, this);

  made->stop_event = event_new(
      made->base, -1, 0, [](evutil_socket_t, short, void* base) { event_base_loopbreak(static_cast<event_base*>(base)); },
      made->base);
  if (made->stop_event == nullptr) {
    log::error(kLog, "create event_base failed!");
    return false;
  }

  event_base* base = made->base;
  connections_ = made->connections.get();
  kit_ = &made->kit;
  // The worker logs what escapes the loop; nothing reaches libevent.
  made->thread.start([base](std::stop_token) {
    // libevent writes replies with plain writev: to a caller that has gone,
    // or to a connection closed here while its reply was still being sent,
    // that raises SIGPIPE, which would end the whole process. Held back on
    // this thread, the write just fails with EPIPE and evhttp drops the
    // connection. Processes are started with a clean signal mask, so
    // nothing started from a route inherits this.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    event_base_dispatch(base);
  });
  loop_ = std::move(made);
  log::info(kLog, "listening on 127.0.0.1:{}", port_);
  return true;
}

void http_server::stop() {
  if (!loop_) return;
  event_active(loop_->stop_event, 0, 0);
  loop_->thread.stop();
  loop_thread_.detach();  // a later start serves on a new thread
  connections_ = nullptr;
  kit_ = nullptr;
  loop_.reset();
}

void http_server::on_request(evhttp_request* native) {
  TREL_CHECK_THREAD(loop_thread_);
  evhttp_connection* connection = evhttp_request_get_connection(native);
  bufferevent* channel = connection ? evhttp_connection_get_bufferevent(connection) : nullptr;
  http_connections& connections = *connections_;
  try {
    // Only programs of this user on this machine, and no web page, may reach the routes.
    const bool same_user = channel != nullptr && connections.admit(channel);
    evkeyvalq* in_headers = evhttp_request_get_input_headers(native);
    const sockaddr* peer = connection ? evhttp_connection_get_addr(connection) : nullptr;
    const auto [host, origin, fetch_site] = read_guard_headers(in_headers);
    const bool origin_allowed = origin != nullptr && http_origin_allowed(origin, options_.allowed_origins);
    const bool cross_site = marked_cross_site(fetch_site);
    if (!same_user) {
      log::warning(kLog, "refused a request from a program of another user");
      send(native, *kit_, 403, "", http_status_reason(403));
    } else if (!http_is_loopback_peer(peer) || (host != nullptr && !http_is_loopback_host(host)) ||
               (origin != nullptr && !origin_allowed) || (cross_site && !origin_allowed)) {
      log::warning(kLog, "refused a request: host \"{}\", origin \"{}\"{}", host ? host : "", origin ? origin : "",
                   cross_site ? ", from another site" : "");
      send(native, *kit_, 403, "", http_status_reason(403));
    } else {
      serve(native, in_headers);
    }
  } catch (...) {
    // Only an allocation can fail out here; the request must still be answered.
    evhttp_send_error(native, 500, nullptr);
  }
  if (channel != nullptr) connections.finished(channel);
}

void http_server::serve(evhttp_request* native, evkeyvalq* in_headers) {
  // libevent has split the target already, leniently; the parts must also
  // pass the strict rule, which is what its strict parser would decide.
  const evhttp_uri* uri = evhttp_request_get_evhttp_uri(native);
  if (uri == nullptr || !http_uri_parts_conform(evhttp_uri_get_path(uri), evhttp_uri_get_query(uri),
                                                evhttp_uri_get_fragment(uri))) {
    evhttp_send_error(native, 400, nullptr);
    return;
  }
  http_request& request = kit_->request;
  request.method = method_number(evhttp_request_get_command(native));
  const char* target = evhttp_request_get_uri(native);
  request.url.assign(target != nullptr ? target : "");
  const char* path = evhttp_uri_get_path(uri);
  request.path.assign(path != nullptr ? path : "");
  request.version.assign("1.1");
  request.raw_query.clear();
  request.query.clear();
  if (const char* query = evhttp_uri_get_query(uri)) {
    request.raw_query.assign(query);
    if (char* decoded = evhttp_decode_uri(query)) {
      request.query.assign(decoded);
      std::free(decoded);
    }
  }
  request.headers.clear();
  for (evkeyval* header = in_headers->tqh_first; header != nullptr; header = header->next.tqe_next) {
    request.headers.insert_or_assign(lower(header->key), header->value);
  }
  request.body.clear();
  evbuffer* in = evhttp_request_get_input_buffer(native);
  if (std::size_t length = evbuffer_get_length(in); length > 0) {
    request.body.assign(reinterpret_cast<const char*>(evbuffer_pullup(in, -1)), length);
  }
  request.captures.clear();

  http_response response = dispatch(request);
  send(native, *kit_, response.status, response.body, response.reason.c_str());
  // A large body is not held until the next request.
  if (request.body.capacity() > kKeptBodyCapacity) std::string().swap(request.body);
}

}  // namespace Trel
