#pragma once
// A fake of the user-interface program's event listener for tests: an HTTP
// server on 127.0.0.1 (a free port) that records every push with its route,
// body and arrival order, and answers the keep-alive POST "/palmus" as the
// program does, with a text containing "succeed".
//
//   fake_ui ui;                                   // listening once constructed
//   station.add_listener(ui.address());           // "http://127.0.0.1:<port>"
//   ...raise events...
//   ASSERT_TRUE(ui.wait_for(2));                  // bounded wait, no sleeps
//   EXPECT_EQ(ui.pushes()[0].route, "/appQuit");

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/http_server.h"

namespace testing_fakes {

struct ui_push {
  std::string route;   // the request target as received ("/appQuit", "//appQuit")
  std::string body;    // raw request body
  std::string content_type;
  std::size_t order;   // 0, 1, 2... in arrival order
};

class fake_ui {
 public:
  fake_ui();
  ~fake_ui();

  int port() const { return server_.port(); }
  // "http://127.0.0.1:<port>", the form "/listener" builds from url and port.
  std::string address() const;

  std::vector<ui_push> pushes() const;    // every push so far, "/palmus" excluded
  std::size_t keepalives() const;         // "/palmus" requests answered
  // Waits (at most `bound`) until `count` pushes have arrived.
  bool wait_for(std::size_t count, std::chrono::milliseconds bound = std::chrono::seconds(10)) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::vector<ui_push> pushes_;
  std::size_t keepalives_ = 0;
  Trel::http_server server_{0};
};

}  // namespace testing_fakes
