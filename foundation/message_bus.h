#pragma once
// The in-process message bus of the client core.
//
// Calls: a number has at most one handler (the first registration wins); `call`
// runs it on the caller's thread under `handler_mutex`, so handlers run one at
// a time. A number without a handler of exactly the called result and
// parameter types raises boost::bad_any_cast.
//
// Events: a number has any number of listeners, each under a subscriber name
// and the exact list of its parameter types. `post_message` queues a delivery
// on the bus's workers and returns; `send_message` delivers on the caller's
// thread. A delivery holds `listener_mutex` and calls every listener of the
// number and parameter list in ascending byte order of subscriber name, each
// with its own copy of the arguments. Posted events are delivered in posting
// order.
//
// Lock order: `handler_mutex` may be held while `listener_mutex` is taken (a
// handler may send), never the reverse: a listener must not make a call.
//
// The rule for handlers and listeners: they run under the bus's locks, so
// every other call and delivery waits for them. One that would wait on the
// network or the disk hands the work to its component's own thread (a
// Trel::worker or Trel::repeating_timer the component owns) and answers from
// the component's state wherever the reply allows; the component posts an
// event when the work is done.
//
// Components use the typed functions of Trel::bus (end of this file), which
// check every number's signature at compile time against the message table
// (foundation/ravo_message.h):
//
//   Trel::bus::register_handler<kGetApp>([this](unsigned long long id, bool force) { ... });
//   std::string reply = Trel::bus::call<kGetApp>(app_id, false);
//   Trel::bus::subscribe<kAppQuit>([this](unsigned long long id) { ... }, "AAA");
//   Trel::bus::post<kAppQuit>(app_id);
//   Trel::bus::send<kSetSpeedLimit>(up_kbps, down_kbps);
//
// Each takes an optional bus as its first argument (tests use their own);
// without it the process's bus, message_bus<RavoMessage>::instance(), is used.

#include "foundation/log.h"
#include "foundation/ravo_message.h"
#include "foundation/thread_pool.h"

#include <boost/any.hpp>

#include <algorithm>
#include <atomic>
#include <concepts>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <type_traits>
#include <typeindex>
#include <typeinfo>
#include <utility>

namespace Trel {

namespace detail {
// Deliveries running on this thread. A post made inside one never waits for
// room in the queue: this thread holds the listener lock, so the workers that
// would make room may be waiting for it.
inline thread_local int delivery_depth = 0;
}  // namespace detail

template <class Message>
class message_bus {
 public:
  // The process's bus, created on first use; lives until the process exits.
  static message_bus& instance() {
    static message_bus bus;
    return bus;
  }

  // One worker per hardware thread unless told otherwise (at least one).
  explicit message_bus(unsigned workers = default_worker_count()) : pool_(workers) {}

  // Stops the workers before the tables go: a worker inside a listener
  // finishes it, queued deliveries are discarded.
  ~message_bus() { pool_.stop(); }

  message_bus(const message_bus&) = delete;
  message_bus& operator=(const message_bus&) = delete;

  static unsigned default_worker_count() { return std::max(1u, std::thread::hardware_concurrency()); }

  // Makes `handler` the number's handler unless it already has one; a later
  // registration is dropped silently.
  template <class R, class... Args>
  void register_handler(Message number, std::function<R(Args...)> handler) {
    const auto key = static_cast<std::int32_t>(number);
    // A component created on first use inside a handler registers its own
    // handlers from there; this thread already holds handler_mutex_, and the
    // running handler stays where it is when the table grows.
    if (handler_thread_.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
      handlers_.try_emplace(key, std::move(handler));
      return;
    }
    std::lock_guard lock(handler_mutex_);
    handlers_.try_emplace(key, std::move(handler));
  }

  // Runs the number's handler on this thread and returns its result. Raises
  // boost::bad_any_cast when the number has no handler of exactly R(Args...);
  // a handler's own exception passes through. Either way the lock is free again.
  template <class R, class... Args>
  R call(Message number, Args... args) {
    refuse_nested_call("call");
    std::lock_guard lock(handler_mutex_);
    auto* handler = find_handler<R, Args...>(number);
    if (handler == nullptr) throw boost::bad_any_cast();
    handler_guard running(handler_thread_);
    return (*handler)(std::move(args)...);
  }

  // As call, but gives nothing instead of raising when the number has no
  // handler of exactly R(Args...). A handler's own exception still passes.
  template <class R, class... Args>
  std::optional<R> try_call(Message number, Args... args) {
    refuse_nested_call("try_call");
    std::lock_guard lock(handler_mutex_);
    auto* handler = find_handler<R, Args...>(number);
    if (handler == nullptr) return std::nullopt;
    handler_guard running(handler_thread_);
    return std::optional<R>((*handler)(std::move(args)...));
  }

  // Adds the listener under the number, its parameter list and the subscriber
  // name, replacing a listener of that name under the same number and list.
  template <class... Args>
  void subscribe(Message number, std::function<void(Args...)> listener, std::string subscriber) {
    std::lock_guard lock(listener_mutex_);
    listeners_[make_key<Args...>(number)].insert_or_assign(std::move(subscriber), std::move(listener));
  }

  // Queues a delivery of copies of the arguments to the listeners of the
  // number whose parameter list is exactly Args. May wait while the queue is
  // full (never inside a delivery); dropped once the bus is stopping.
  template <class... Args>
  void post_message(Message number, Args... args) {
    const auto key = make_key<Args...>(number);
    auto full = detail::delivery_depth > 0 ? thread_pool::when_full::overflow : thread_pool::when_full::wait;
    pool_.add_task(
        [this, key, payload = std::make_tuple(std::move(args)...)]() mutable { deliver<Args...>(key, payload); },
        full);
  }

  // Delivers to the same listeners as post_message, on this thread, before returning.
  template <class... Args>
  void send_message(Message number, Args... args) {
    std::tuple<Args...> payload(std::move(args)...);
    deliver<Args...>(make_key<Args...>(number), payload);
  }

  const thread_pool& pool() const { return pool_; }
  // Stops the workers now (they stop anyway when the bus goes); later posts are dropped.
  void stop() { pool_.stop(); }

 private:
  // A listener key: the number and the listener's parameter list. Two keys are
  // equal exactly when the numbers and the parameter types are.
  struct listener_key {
    std::int32_t number;
    std::type_index parameters;
    bool operator<(const listener_key& o) const {
      return number != o.number ? number < o.number : parameters < o.parameters;
    }
  };

  // Marks this thread as running a handler for the life of the guard.
  struct handler_guard {
    std::atomic<std::thread::id>& owner;
    explicit handler_guard(std::atomic<std::thread::id>& o) : owner(o) {
      owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
    }
    ~handler_guard() { owner.store(std::thread::id(), std::memory_order_relaxed); }
  };

  struct delivery_guard {
    delivery_guard() { ++detail::delivery_depth; }
    ~delivery_guard() { --detail::delivery_depth; }
  };

  template <class... Args>
  static listener_key make_key(Message number) {
    return {static_cast<std::int32_t>(number), std::type_index(typeid(void(Args...)))};
  }

  template <class R, class... Args>
  std::function<R(Args...)>* find_handler(Message number) {
    auto it = handlers_.find(static_cast<std::int32_t>(number));
    return it == handlers_.end() ? nullptr : boost::any_cast<std::function<R(Args...)>>(&it->second);
  }

  // handler_mutex_ is not recursive: a call from inside a handler on the same
  // thread would wait for itself forever, and one from inside a delivery takes
  // the locks in the wrong order (a handler sending at the same time deadlocks
  // with it). Both are programming errors; refuse them at once.
  void refuse_nested_call(const char* what) const {
    if (handler_thread_.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
      throw std::logic_error(std::string("message bus: ") + what + " from inside a handler");
    }
    if (detail::delivery_depth > 0) {
      throw std::logic_error(std::string("message bus: ") + what + " from inside a listener");
    }
  }

  template <class... Args>
  void deliver(const listener_key& key, std::tuple<Args...>& payload) {
    std::lock_guard lock(listener_mutex_);
    auto found = listeners_.find(key);
    if (found == listeners_.end()) return;
    delivery_guard inside;
    for (auto& [subscriber, stored] : found->second) {
      auto* listener = boost::any_cast<std::function<void(Args...)>>(&stored);
      if (listener == nullptr) continue;  // the key fixes the type; cannot happen
      // A copy: the listener may replace itself by subscribing again.
      auto run = *listener;
      try {
        std::apply(run, payload);  // each listener gets its own copy of the arguments
      } catch (const std::exception& e) {
        report_failed_listener(key, subscriber, e.what());
      } catch (...) {
        report_failed_listener(key, subscriber, "unknown exception");
      }
    }
  }

  // A listener that throws must not cost the later listeners their event, nor
  // end a worker thread; it is reported and the delivery goes on.
  static void report_failed_listener(const listener_key& key, const std::string& subscriber, const char* what) {
    std::string_view name;
    if constexpr (requires { message_name(Message{}); }) name = message_name(static_cast<Message>(key.number));
    log::error("message_bus", "listener \"{}\" of message {} {} failed: {}", subscriber, key.number, name, what);
  }

  std::recursive_mutex listener_mutex_;  // guards listeners_; taken after handler_mutex_, never before
  std::mutex handler_mutex_;             // guards handlers_, held while a handler runs
  std::map<listener_key, std::map<std::string, boost::any>> listeners_;
  std::map<std::int32_t, boost::any> handlers_;
  std::atomic<std::thread::id> handler_thread_{};  // the thread running a handler, if any
  thread_pool pool_;  // last: stopped before anything above is destroyed
};

// Typed access to the message bus: every number's result and parameter types
// come from the message table, so a registration, call, post, send or
// subscription with types that do not fit is a compile error instead of a
// boost::bad_any_cast or a post that reaches nobody.
//
// Arguments convert to the table's types only implicitly and where no value
// can change: std::uint64_t or unsigned int for unsigned long long, a literal
// for std::string, int for long long. A signed id for an unsigned one, an int
// for a bool or for SyncSaveFlag, or a std::string_view for a std::string
// does not compile. The runtime bus then always sees exactly the
// table's types.
namespace bus {

using ravo_bus = message_bus<RavoMessage>;

template <RavoMessage k>
using signature_t = typename message_traits<k>::signature;

namespace detail {

template <class... T>
struct type_list {};

template <class Sig>
struct split_signature;
template <class R, class... P>
struct split_signature<R(P...)> {
  using result = R;
  using parameters = type_list<P...>;
};

template <class To>
void copy_list_initialise(To);

// `From` converts to `To` implicitly and without narrowing (copy-list-
// initialisation): no explicit constructor, no int for an enum.
template <class From, class To>
concept passes_as = requires(From&& v) { detail::copy_list_initialise<To>({static_cast<From&&>(v)}); };

template <class Params, class... A>
struct arguments_fit : std::false_type {};
template <class... P, class... A>
  requires(sizeof...(P) == sizeof...(A))
struct arguments_fit<type_list<P...>, A...> : std::bool_constant<(passes_as<A, P> && ...)> {};

// The declared parameter and result types of a callable with one, non-template
// call operator (or of a function pointer); `known` is false for generic lambdas.
template <class F>
struct callable_signature {
  static constexpr bool known = false;
};
template <class R, class... P>
struct callable_signature<R (*)(P...)> {
  static constexpr bool known = true;
  using result = R;
  using parameters = type_list<P...>;
};
template <class R, class... P>
struct callable_signature<R (*)(P...) noexcept> : callable_signature<R (*)(P...)> {};
template <class C, class R, class... P>
struct callable_signature<R (C::*)(P...)> : callable_signature<R (*)(P...)> {};
template <class C, class R, class... P>
struct callable_signature<R (C::*)(P...) const> : callable_signature<R (*)(P...)> {};
template <class C, class R, class... P>
struct callable_signature<R (C::*)(P...) noexcept> : callable_signature<R (*)(P...)> {};
template <class C, class R, class... P>
struct callable_signature<R (C::*)(P...) const noexcept> : callable_signature<R (*)(P...)> {};
template <class F>
  requires requires { &F::operator(); }
struct callable_signature<F> : callable_signature<decltype(&F::operator())> {};

// Each declared parameter takes the table's type without narrowing.
template <class Table, class Declared>
struct parameters_take : std::false_type {};
template <class... P, class... D>
  requires(sizeof...(P) == sizeof...(D))
struct parameters_take<type_list<P...>, type_list<D...>>
    : std::bool_constant<(passes_as<P, std::remove_cvref_t<D>> && ...)> {};

template <class F, class Table>
constexpr bool declared_parameters_fit() {
  using S = callable_signature<std::decay_t<F>>;
  if constexpr (S::known) {
    return parameters_take<Table, typename S::parameters>::value;
  } else {
    return true;  // a generic lambda takes the table's types as they are
  }
}

template <class F, class Sig>
struct handler_fits : std::false_type {};
template <class F, class R, class... P>
  requires std::is_invocable_v<F&, P...>
struct handler_fits<F, R(P...)>
    : std::bool_constant<passes_as<std::invoke_result_t<F&, P...>, R> &&
                         declared_parameters_fit<F, type_list<P...>>()> {};

template <class F, class Sig>
struct listener_fits : std::false_type {};
template <class F, class... P>
  requires std::is_invocable_v<F&, P...>
struct listener_fits<F, void(P...)> : std::bool_constant<declared_parameters_fit<F, type_list<P...>>()> {};

template <class R, class... P, class F>
void register_as(ravo_bus& b, RavoMessage k, F&& handler, std::type_identity<R(P...)>) {
  b.template register_handler<R, P...>(k, std::function<R(P...)>(std::forward<F>(handler)));
}
template <class R, class... P, class... A>
R call_as(ravo_bus& b, RavoMessage k, std::type_identity<R(P...)>, A&&... args) {
  return b.template call<R, P...>(k, P{std::forward<A>(args)}...);
}
template <class R, class... P, class... A>
std::optional<R> try_call_as(ravo_bus& b, RavoMessage k, std::type_identity<R(P...)>, A&&... args) {
  return b.template try_call<R, P...>(k, P{std::forward<A>(args)}...);
}
template <class... P, class F>
void subscribe_as(ravo_bus& b, RavoMessage k, F&& listener, std::string subscriber, std::type_identity<void(P...)>) {
  b.template subscribe<P...>(k, std::function<void(P...)>(std::forward<F>(listener)), std::move(subscriber));
}
template <class... P, class... A>
void post_as(ravo_bus& b, RavoMessage k, std::type_identity<void(P...)>, A&&... args) {
  b.template post_message<P...>(k, P{std::forward<A>(args)}...);
}
template <class... P, class... A>
void send_as(ravo_bus& b, RavoMessage k, std::type_identity<void(P...)>, A&&... args) {
  b.template send_message<P...>(k, P{std::forward<A>(args)}...);
}

}  // namespace detail

template <RavoMessage k>
using result_t = typename detail::split_signature<signature_t<k>>::result;

template <RavoMessage k>
concept call_message = message_traits<k>::kind == message_kind::call;
template <RavoMessage k>
concept posted_message = message_traits<k>::kind == message_kind::post;
template <RavoMessage k>
concept sent_message = message_traits<k>::kind == message_kind::send;
template <RavoMessage k>
concept event_message = posted_message<k> || sent_message<k>;

// What the typed functions below accept, usable in static_assert and requires.
template <RavoMessage k, class... A>
concept callable_with =
    call_message<k> && detail::arguments_fit<typename detail::split_signature<signature_t<k>>::parameters, A...>::value;
template <RavoMessage k, class... A>
concept postable_with =
    posted_message<k> && detail::arguments_fit<typename detail::split_signature<signature_t<k>>::parameters, A...>::value;
template <RavoMessage k, class... A>
concept sendable_with =
    sent_message<k> && detail::arguments_fit<typename detail::split_signature<signature_t<k>>::parameters, A...>::value;
template <RavoMessage k, class F>
concept handler_for = call_message<k> && detail::handler_fits<std::decay_t<F>, signature_t<k>>::value;
template <RavoMessage k, class F>
concept listener_for = event_message<k> && detail::listener_fits<std::decay_t<F>, signature_t<k>>::value;

template <RavoMessage k, class F>
  requires handler_for<k, F>
void register_handler(ravo_bus& b, F&& handler) {
  detail::register_as(b, k, std::forward<F>(handler), std::type_identity<signature_t<k>>{});
}
template <RavoMessage k, class F>
  requires handler_for<k, F>
void register_handler(F&& handler) {
  register_handler<k>(ravo_bus::instance(), std::forward<F>(handler));
}

// Raises boost::bad_any_cast when the number has no handler yet.
template <RavoMessage k, class... A>
  requires callable_with<k, A...>
result_t<k> call(ravo_bus& b, A&&... args) {
  return detail::call_as(b, k, std::type_identity<signature_t<k>>{}, std::forward<A>(args)...);
}
template <RavoMessage k, class... A>
  requires callable_with<k, A...>
result_t<k> call(A&&... args) {
  return call<k>(ravo_bus::instance(), std::forward<A>(args)...);
}

// Nothing when the number has no handler yet.
template <RavoMessage k, class... A>
  requires callable_with<k, A...>
std::optional<result_t<k>> try_call(ravo_bus& b, A&&... args) {
  return detail::try_call_as(b, k, std::type_identity<signature_t<k>>{}, std::forward<A>(args)...);
}
template <RavoMessage k, class... A>
  requires callable_with<k, A...>
std::optional<result_t<k>> try_call(A&&... args) {
  return try_call<k>(ravo_bus::instance(), std::forward<A>(args)...);
}

template <RavoMessage k, class F>
  requires listener_for<k, F>
void subscribe(ravo_bus& b, F&& listener, std::string subscriber) {
  detail::subscribe_as(b, k, std::forward<F>(listener), std::move(subscriber), std::type_identity<signature_t<k>>{});
}
template <RavoMessage k, class F>
  requires listener_for<k, F>
void subscribe(F&& listener, std::string subscriber) {
  subscribe<k>(ravo_bus::instance(), std::forward<F>(listener), std::move(subscriber));
}

template <RavoMessage k, class... A>
  requires postable_with<k, A...>
void post(ravo_bus& b, A&&... args) {
  detail::post_as(b, k, std::type_identity<signature_t<k>>{}, std::forward<A>(args)...);
}
template <RavoMessage k, class... A>
  requires postable_with<k, A...>
void post(A&&... args) {
  post<k>(ravo_bus::instance(), std::forward<A>(args)...);
}

template <RavoMessage k, class... A>
  requires sendable_with<k, A...>
void send(ravo_bus& b, A&&... args) {
  detail::send_as(b, k, std::type_identity<signature_t<k>>{}, std::forward<A>(args)...);
}
template <RavoMessage k, class... A>
  requires sendable_with<k, A...>
void send(A&&... args) {
  send<k>(ravo_bus::instance(), std::forward<A>(args)...);
}

}  // namespace bus
}  // namespace Trel
