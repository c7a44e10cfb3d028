#include "tests/fake_ui/fake_ui.h"

#include <stdexcept>

namespace testing_fakes {

fake_ui::fake_ui() {
  server_.add_route(Trel::http_post, "/palmus", [this](const Trel::http_request&, Trel::http_response& out) {
    std::lock_guard lock(mutex_);
    ++keepalives_;
    out.body = R"({"result":"succeed"})";
  });
  // Every other target: "//appQuit" (an address ending in "/") parses as an
  // authority with an empty path, so the route is taken from the raw target.
  server_.add_route(Trel::http_post, "^.*$", [this](const Trel::http_request& request, Trel::http_response&) {
    auto type = request.headers.find("content-type");
    std::lock_guard lock(mutex_);
    pushes_.push_back({request.url, request.body, type == request.headers.end() ? "" : type->second,
                       pushes_.size()});
    arrived_.notify_all();
  });
  if (!server_.start()) throw std::runtime_error("fake_ui: cannot listen on 127.0.0.1");
}

fake_ui::~fake_ui() { server_.stop(); }

std::string fake_ui::address() const { return "http://127.0.0.1:" + std::to_string(port()); }

std::vector<ui_push> fake_ui::pushes() const {
  std::lock_guard lock(mutex_);
  return pushes_;
}

std::size_t fake_ui::keepalives() const {
  std::lock_guard lock(mutex_);
  return keepalives_;
}

bool fake_ui::wait_for(std::size_t count, std::chrono::milliseconds bound) const {
  std::unique_lock lock(mutex_);
  return arrived_.wait_for(lock, bound, [&] { return pushes_.size() >= count; });
}

}  // namespace testing_fakes
