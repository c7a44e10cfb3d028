#pragma once
// The fake platform: a scriptable HTTP or HTTPS server on loopback.
//
//   fake::FakePlatform api({.https = true, .folder = tmp});
//   api.on("GET", "/Game/app", fake::Reply::json(R"({"resultCode":1,"result":{}})"));
//   ... point "ApiBaseUrl" at api.base_url() + "/" and "CaBundle" at api.ca_file() ...
//   auto seen = api.requests();          // method, path, raw query, headers, body
//   EXPECT_TRUE(fake::check_user_query(seen[0].query, api.keys(), 0, ""));
//
// Replies are scripted per method and path: a fixed reply, a sequence (the
// last one repeats) or a handler. A GET of a path nobody scripted is served
// from the folder (package files, torrents; ranges honoured); anything else
// gets 404. HTTPS uses a test CA made at start in the folder, with a server
// certificate for "localhost" and 127.0.0.1 (or the names given).

#include "tests/fake_platform/signature_check.h"
#include "tests/fake_platform/test_ca.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace fake {

struct Request {
  std::string method;
  std::string target;  // the request line's target, raw ("/path?query")
  std::string path;
  std::string query;  // raw, as it arrived (no decoding)
  std::multimap<std::string, std::string> headers;  // names lower-cased
  std::string body;

  // The header's value, "" when absent; has_header tells them apart.
  std::string header(const std::string& name) const;
  bool has_header(const std::string& name) const;
  // A decoded query or form parameter ("" when absent).
  std::string param(const std::string& name) const;
  std::string form(const std::string& name) const;
};

struct Reply {
  enum class kind {
    normal,
    stall,  // answer only after `delay` or when released: past the client's time-out
    cut,    // announce the whole body, send half of it, close the connection
  };
  kind how = kind::normal;
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::map<std::string, std::string> headers;
  std::chrono::milliseconds delay{0};

  static Reply json(std::string body, int status = 200);
  static Reply text(std::string body, int status = 200, std::string content_type = "text/plain");
  static Reply stall(std::chrono::milliseconds at_most = std::chrono::seconds(30));
  static Reply cut(std::string body);
};

using Handler = std::function<Reply(const Request&)>;

struct Options {
  bool https = true;
  int port = 0;  // 0: a free port
  std::string host = "127.0.0.1";
  std::filesystem::path folder;  // certificates go here; GETs are served from <folder>/files
  std::vector<std::string> dns_names = {"localhost"};
  std::vector<std::string> ip_addresses = {"127.0.0.1"};
  SigningKeys keys;
};

class FakePlatform {
 public:
  explicit FakePlatform(Options options);
  ~FakePlatform();  // stops the server, wakes stalled handlers, joins
  FakePlatform(const FakePlatform&) = delete;
  FakePlatform& operator=(const FakePlatform&) = delete;

  int port() const { return port_; }
  // "https://localhost:<port>" (or http://...); no trailing "/".
  std::string base_url() const;
  std::filesystem::path ca_file() const;
  std::filesystem::path files_folder() const { return options_.folder / "files"; }
  const SigningKeys& keys() const { return options_.keys; }

  void on(const std::string& method, const std::string& path, Reply reply);
  void on(const std::string& method, const std::string& path, std::vector<Reply> in_order);
  void on(const std::string& method, const std::string& path, Handler handler);

  std::vector<Request> requests() const;
  std::size_t request_count() const;
  // Waits (bounded) until at least n requests arrived.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds at_most = std::chrono::seconds(10)) const;
  void clear_requests();
  // Lets stalled replies go now, and every later one at once.
  void release_stalled();

 private:
  struct route {
    std::deque<Reply> replies;
    Handler handler;
  };
  void serve(const Request& request, void* response);
  Reply reply_for(const Request& request);

  Options options_;
  std::unique_ptr<TestCa> ca_;
  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  std::thread thread_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::map<std::string, route> routes_;  // "METHOD path"; guarded by mutex_
  std::vector<Request> requests_;        // guarded by mutex_
  bool released_ = false;                // guarded by mutex_
};

// A loopback port where connections are refused: the socket is bound (so no
// one else gets the port) but never listens.
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace fake
