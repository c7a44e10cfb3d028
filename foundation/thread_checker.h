#pragma once
// Says, in debug and sanitizer builds, that an object is used on the thread it
// belongs to.
//
// A component whose state belongs to one thread (its timer's, its worker's)
// keeps a thread_checker and writes TREL_CHECK_THREAD(checker_) where it
// touches that state. A checker binds to the first thread that checks it,
// or to the constructing thread with bind_to_current(); detach() lets it bind
// anew (an object built on one thread and handed to its worker). A check on
// another thread logs the place and aborts. Release builds compile the
// checks out; TREL_THREAD_CHECKS=1 turns them on anywhere.

#include <atomic>
#include <thread>

#ifndef TREL_THREAD_CHECKS
#if !defined(NDEBUG) || defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TREL_THREAD_CHECKS 1
#else
#define TREL_THREAD_CHECKS 0
#endif
#endif

namespace Trel {

class thread_checker {
 public:
  // True on the bound thread; an unbound checker binds to the caller and answers true.
  bool on_bound_thread() const {
    std::thread::id unbound{};
    const std::thread::id self = std::this_thread::get_id();
    return owner_.compare_exchange_strong(unbound, self, std::memory_order_acq_rel) || unbound == self;
  }
  void bind_to_current() { owner_.store(std::this_thread::get_id(), std::memory_order_release); }
  void detach() { owner_.store(std::thread::id(), std::memory_order_release); }

 private:
  mutable std::atomic<std::thread::id> owner_{};
};

namespace detail {
// Logs the place and aborts: using an object on a foreign thread is a race.
[[noreturn]] void wrong_thread(const char* file, int line);
}  // namespace detail

}  // namespace Trel

#if TREL_THREAD_CHECKS
#define TREL_CHECK_THREAD(checker) \
  ((checker).on_bound_thread() ? (void)0 : ::Trel::detail::wrong_thread(__FILE__, __LINE__))
#else
#define TREL_CHECK_THREAD(checker) ((void)0)
#endif
