/*
 * Runs a scriptable HTTP or HTTPS server on loopback using httplib. One lambda takes every GET,
 * POST, PUT and DELETE and turns it into a Request with the path and query split and header names
 * lowercased. serve passes that Request to reply_for, which records it and picks a reply: a
 * route's handler first, then its scripted replies, then a file from files_folder for GET, else
 * 404. serve then writes the reply normally, after a stall, or cut short. mutex_ guards the
 * recorded requests, the routes and released_. changed_ wakes both request waiters and stalled
 * replies.
 */
#include "tests/fake_platform/fake_platform.h"

#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fake {
namespace {

// The cast to unsigned char keeps tolower defined for bytes above 127.
std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string key(const std::string& method, const std::string& path) { return method + " " + path; }

// Parsing the query text with httplib percent-decodes values. A missing name gives "".
std::string decoded_param(const std::string& text, const std::string& name) {
  httplib::Params params;
  httplib::detail::parse_query_text(text, params);
  auto it = params.find(name);
  return it == params.end() ? std::string() : it->second;
}

}  // namespace

// Lookups are case-insensitive because the handler stores every name lowercased.
std::string Request::header(const std::string& name) const {
  auto it = headers.find(lower(name));
  return it == headers.end() ? std::string() : it->second;
}

bool Request::has_header(const std::string& name) const { return headers.count(lower(name)) > 0; }

std::string Request::param(const std::string& name) const { return decoded_param(query, name); }

std::string Request::form(const std::string& name) const { return decoded_param(body, name); }

Reply Reply::json(std::string body, int status) {
  Reply r;
  r.body = std::move(body);
  r.status = status;
  return r;
}

Reply Reply::text(std::string body, int status, std::string content_type) {
  Reply r = json(std::move(body), status);
  r.content_type = std::move(content_type);
  return r;
}

Reply Reply::stall(std::chrono::milliseconds at_most) {
  Reply r = json(R"({"resultCode":1,"result":"late"})");
  r.how = kind::stall;
  r.delay = at_most;
  return r;
}

// The server announces the full length but sends only half the body before closing. For a 1 MiB
// body, the client gets 512 KiB.
Reply Reply::cut(std::string body) {
  Reply r = json(std::move(body));
  r.how = kind::cut;
  return r;
}

FakePlatform::FakePlatform(Options options) : options_(std::move(options)) {
  // The folder holds the served files and, for HTTPS, the test CA's certificate and key files.
  if (options_.folder.empty()) throw std::invalid_argument("fake platform needs a folder");
  std::filesystem::create_directories(files_folder());
  if (options_.https) {
    ca_ = std::make_unique<TestCa>(options_.folder, "fake");
    auto cert = ca_->issue("fake-server", options_.dns_names, options_.ip_addresses);
    server_ = std::make_unique<httplib::SSLServer>(cert.cert_file.c_str(), cert.key_file.c_str());
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  if (!server_->is_valid()) throw std::runtime_error("fake platform: server could not be set up");

  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    Request r;
    r.method = req.method;
    r.target = req.target;
    // "/a?b=1" gives path "/a" and query "b=1". Without a '?', substr(0, npos) keeps the whole
    // target as the path.
    auto q = req.target.find('?');
    if (q != std::string::npos) r.query = req.target.substr(q + 1);
    r.path = req.target.substr(0, q);
    for (const auto& [name, value] : req.headers) r.headers.emplace(lower(name), value);
    r.body = req.body;
    serve(r, &res);
  };
  server_->set_tcp_nodelay(true);  // replies go out as headers and body: no Nagle delay between them
  // The pattern ".*" matches every path, so all routing happens in reply_for.
  server_->Get(".*", handler);
  server_->Post(".*", handler);
  server_->Put(".*", handler);
  server_->Delete(".*", handler);

  // Port 0 lets the system choose a port, and a failed bind leaves port_ at -1 or below. A fixed
  // port that cannot be bound gives -1, and the throw below catches both cases.
  if (options_.port == 0) {
    port_ = server_->bind_to_any_port(options_.host);
  } else {
    port_ = server_->bind_to_port(options_.host, options_.port) ? options_.port : -1;
  }
  if (port_ <= 0) throw std::runtime_error("fake platform: cannot bind " + options_.host);
  // The socket already listens: connections made before the thread runs wait in its backlog.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() only ends a server that already runs its loop: a fake torn down
  // right after it was made must not leave the loop running for ever.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!server_->is_running() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
}

FakePlatform::~FakePlatform() {
  // Stalled replies are woken before stopping, so their handler threads return at once instead of
  // waiting out their delay during shutdown.
  release_stalled();
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string FakePlatform::base_url() const {
  // With HTTPS, the first DNS name is used as the host, presumably so the issued certificate
  // matches the host name.
  std::string host = options_.https && !options_.dns_names.empty() ? options_.dns_names[0] : options_.host;
  return (options_.https ? "https://" : "http://") + host + ":" + std::to_string(port_);
}

std::filesystem::path FakePlatform::ca_file() const { return ca_ ? ca_->ca_file() : std::filesystem::path(); }

void FakePlatform::on(const std::string& method, const std::string& path, Reply reply) {
  on(method, path, std::vector<Reply>{std::move(reply)});
}

// Replaces any handler on the route. The replies are used in order, and the last one repeats for
// every later request.
void FakePlatform::on(const std::string& method, const std::string& path, std::vector<Reply> in_order) {
  std::lock_guard lock(mutex_);
  route& r = routes_[key(method, path)];
  r.handler = nullptr;
  r.replies.assign(in_order.begin(), in_order.end());
}

void FakePlatform::on(const std::string& method, const std::string& path, Handler handler) {
  std::lock_guard lock(mutex_);
  route& r = routes_[key(method, path)];
  r.replies.clear();
  r.handler = std::move(handler);
}

std::vector<Request> FakePlatform::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t FakePlatform::request_count() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

bool FakePlatform::wait_for_requests(std::size_t n, std::chrono::milliseconds at_most) const {
  std::unique_lock lock(mutex_);
  // reply_for notifies after recording each request, so this returns as soon as the count is
  // reached, or false after at_most.
  return changed_.wait_for(lock, at_most, [&] { return requests_.size() >= n; });
}

void FakePlatform::clear_requests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

void FakePlatform::release_stalled() {
  {
    std::lock_guard lock(mutex_);
    // Nothing in this file resets released_, so every later stall also returns at once.
    released_ = true;
  }
  changed_.notify_all();
}

Reply FakePlatform::reply_for(const Request& request) {
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    // Each request is recorded before its reply is chosen, even when it ends in a 404.
    requests_.push_back(request);
    auto it = routes_.find(key(request.method, request.path));
    if (it != routes_.end()) {
      route& r = it->second;
      if (r.handler) {
        handler = r.handler;
      } else if (!r.replies.empty()) {
        Reply next = r.replies.front();
        // Given [A, B], the first request gets A, and the second and all later requests get B.
        if (r.replies.size() > 1) r.replies.pop_front();
        // This return skips the notify further down, so waiters are woken here.
        changed_.notify_all();
        return next;
      }
    }
  }
  changed_.notify_all();
  // The handler runs outside the lock, so it may take its time or call back into this platform
  // without deadlocking.
  if (handler) return handler(request);

  if (request.method == "GET") {
    // Package files and torrents: only inside the served folder.
    auto relative = std::filesystem::path(request.path).relative_path().lexically_normal();
    bool inside = !relative.empty() && relative.begin()->string() != "..";
    auto file = files_folder() / relative;
    std::error_code ec;
    if (inside && std::filesystem::is_regular_file(file, ec)) {
      std::ifstream in(file, std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      return Reply::text(ss.str(), 200, "application/octet-stream");
    }
  }
  return Reply::text("not scripted", 404);
}

void FakePlatform::serve(const Request& request, void* response) {
  auto& res = *static_cast<httplib::Response*>(response);
  Reply reply = reply_for(request);
  if (reply.how == Reply::kind::stall) {
    std::unique_lock lock(mutex_);
    // The stalled reply waits until its delay passes or release_stalled is called, then goes out
    // like any other reply.
    changed_.wait_for(lock, reply.delay, [&] { return released_; });
  }
  // A plain 200 is left to the server, which answers a range request with 206.
  if (reply.status != 200 || reply.how != Reply::kind::normal) res.status = reply.status;
  for (const auto& [name, value] : reply.headers) res.set_header(name, value);
  if (reply.how == Reply::kind::cut) {
    // Shared ownership keeps the bytes alive for the provider, which runs after serve has
    // returned.
    auto body = std::make_shared<std::string>(reply.body);
    res.set_content_provider(body->size(), reply.content_type,
                             [body](std::size_t, std::size_t, httplib::DataSink& sink) {
                               sink.write(body->data(), body->size() / 2);
                               return false;  // the connection ends here
                             });
    return;
  }
  res.set_content(reply.body, reply.content_type);
}

RefusingPort::RefusingPort() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The address is zeroed, so the system picks a free loopback port, and getsockname reads it
  // back. The socket is bound but never listens, so connections to that port are refused.
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("refusing port: cannot bind");
  port_ = ntohs(addr.sin_port);
}

RefusingPort::~RefusingPort() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace fake
