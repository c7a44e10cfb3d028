#pragma once
// Trel::scope_guard: runs a function when the guard leaves its scope, unless
// dismissed; frees handles and buffers on every exit path.
//
//   int fd = ::open(...);
//   Trel::scope_guard close_fd([&] { ::close(fd); });
//   ...
//   close_fd.dismiss();  // ownership passed on

#include "foundation/log.h"

#include <exception>
#include <type_traits>
#include <utility>

namespace Trel {

template <class F>
class scope_guard {
 public:
  explicit scope_guard(F f) noexcept(std::is_nothrow_move_constructible_v<F>) : f_(std::move(f)) {}

  scope_guard(scope_guard&& other) noexcept(std::is_nothrow_move_constructible_v<F>)
      : f_(std::move(other.f_)), dismissed_(std::exchange(other.dismissed_, true)) {}

  scope_guard(const scope_guard&) = delete;
  scope_guard& operator=(const scope_guard&) = delete;
  scope_guard& operator=(scope_guard&&) = delete;

  // A clean-up that throws cannot report to anyone from a destructor, and
  // letting it escape would end the process: it is logged instead.
  ~scope_guard() {
    if (dismissed_) return;
    try {
      f_();
    } catch (const std::exception& e) {
      log::error("scope_guard", "clean-up failed: {}", e.what());
    } catch (...) {
      log::error("scope_guard", "clean-up failed");
    }
  }

  void dismiss() noexcept { dismissed_ = true; }
  bool dismissed() const noexcept { return dismissed_; }

 private:
  F f_;
  bool dismissed_ = false;
};

template <class F>
scope_guard(F) -> scope_guard<F>;

}  // namespace Trel
