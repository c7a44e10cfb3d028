// The message table and the typed bus functions generated from it.
#include "foundation/message_bus.h"
#include "foundation/ravo_message.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <set>
#include <string>
#include <utility>

namespace {

namespace bus = Trel::bus;
using ull = unsigned long long;

// ---- what does not compile ----

// Calls: the table's parameter types, or types that carry every value over.
static_assert(bus::callable_with<kGetApp, ull, bool>);
// Unsigned arguments no wider than the id's type convert without loss, so std::uint64_t and a
// const std::uint32_t reference are accepted. Signed ids, int for bool, wrong counts and strings
// are rejected.
static_assert(bus::callable_with<kGetApp, std::uint64_t, bool>);
static_assert(bus::callable_with<kGetApp, const std::uint32_t&, bool>);
static_assert(!bus::callable_with<kGetApp, int, bool>);        // a signed id
static_assert(!bus::callable_with<kGetApp, long long, bool>);  // a signed id
static_assert(!bus::callable_with<kGetApp, ull, int>);         // int for bool
static_assert(!bus::callable_with<kGetApp, ull>);              // too few
static_assert(!bus::callable_with<kGetApp, ull, bool, bool>);  // too many
static_assert(!bus::callable_with<kGetApp, std::string, bool>);
// For kLogin's string parameters a char pointer, a std::string and a const std::string& all pass.
// std::string_view is rejected because its conversion to std::string is explicit.
static_assert(bus::callable_with<kLogin, const char*, std::string, const std::string&, bool, bool>);
static_assert(!bus::callable_with<kLogin, std::string_view, std::string, std::string, bool, bool>);  // explicit
static_assert(bus::callable_with<kRunApp, ull, SyncSaveFlag>);
static_assert(!bus::callable_with<kRunApp, ull, int>);  // the flag is its own type
// kAppQuit is an event and kShowApp a command, so neither can be called as if it returned a
// result.
static_assert(!bus::callable_with<kAppQuit, ull>);      // an event has no handler
static_assert(!bus::callable_with<kShowApp>);           // a command only
static_assert(std::is_same_v<bus::result_t<kDeleteFriend>, bool>);
static_assert(std::is_same_v<bus::result_t<kAddAppLib>, int>);
static_assert(std::is_same_v<bus::result_t<kGetApp>, std::string>);

// Posts and sends: each event only the way it is delivered.
static_assert(bus::postable_with<kAppStart, ull, long long>);
// int widens to long long without loss. unsigned long long for long long could lose values and is
// refused.
static_assert(bus::postable_with<kAppStart, ull, int>);
static_assert(!bus::postable_with<kAppStart, ull, ull>);  // unsigned for long long
// Unlike the runtime bus, where a const char* matched no std::string listener, the typed layer
// accepts a string literal for kOpenUri.
static_assert(bus::postable_with<kOpenUri, const char (&)[9]>);
static_assert(!bus::postable_with<kOpenUri, int>);
// kSetSpeedLimit is allowed only as a send, because it must be applied before the caller goes on.
// kAppQuit is allowed only as a post.
static_assert(!bus::postable_with<kSetSpeedLimit, int, int>);  // applied before a reply: sent only
static_assert(bus::sendable_with<kSetSpeedLimit, int, int>);
static_assert(!bus::sendable_with<kAppQuit, ull>);
static_assert(!bus::postable_with<kGetApp, ull, bool>);  // a call is not an event
// Payloads must be the table's exact shared_ptr types. A raw pointer or a pointer to another
// message type is rejected.
static_assert(bus::postable_with<kRecheckAppResult, std::shared_ptr<DownloadTaskInfo>>);
static_assert(!bus::postable_with<kRecheckAppResult, DownloadTaskInfo*>);
static_assert(bus::postable_with<kChatMessage, std::shared_ptr<chat::UserChatMessage>,
                                 std::shared_ptr<chat::PersonaInformation>>);
static_assert(!bus::postable_with<kChatMessage, std::shared_ptr<chat::UserFeedMessage>,
                                  std::shared_ptr<chat::PersonaInformation>>);

// Handlers: declared parameters take the table's types without loss, the
// result converts to the table's result without loss.
struct get_app { std::string operator()(ull, bool) const; };
struct get_app_u64 { const char* operator()(std::uint64_t, bool) const; };
struct get_app_by_ref { std::string operator()(const ull&, bool) const; };
struct get_app_signed { std::string operator()(long long, bool) const; };
struct get_app_int_result { int operator()(ull, bool) const; };
struct get_app_one_arg { std::string operator()(ull) const; };
// A generic functor passes because its call operator can be instantiated with the table's
// parameter types.
struct get_app_generic { template <class A, class B> std::string operator()(A, B) const; };
struct delete_friend_int { int operator()(ull) const; };
struct delete_friend { bool operator()(ull) const; };
static_assert(bus::handler_for<kGetApp, get_app>);
static_assert(bus::handler_for<kGetApp, get_app_u64>);
static_assert(bus::handler_for<kGetApp, get_app_by_ref>);
static_assert(bus::handler_for<kGetApp, get_app_generic>);
static_assert(bus::handler_for<kGetApp, std::string (*)(ull, bool)>);
// A signed parameter, an int result for a string result, or a missing parameter makes the handler
// unfit for kGetApp.
static_assert(!bus::handler_for<kGetApp, get_app_signed>);
static_assert(!bus::handler_for<kGetApp, get_app_int_result>);
static_assert(!bus::handler_for<kGetApp, get_app_one_arg>);
static_assert(!bus::handler_for<kDeleteFriend, delete_friend_int>);  // int for bool
static_assert(bus::handler_for<kDeleteFriend, delete_friend>);
static_assert(!bus::handler_for<kAppQuit, delete_friend>);  // events have listeners

// Listeners.
struct on_quit { void operator()(ull) const; };
struct on_quit_by_ref { void operator()(const ull&) const; };
struct on_quit_int { void operator()(int) const; };
struct on_quit_text { void operator()(std::string) const; };
struct on_quit_two { void operator()(ull, std::string) const; };
struct on_limits { void operator()(int, int) const; };
static_assert(bus::listener_for<kAppQuit, on_quit>);
// A listener may take the parameter by const reference, but int, std::string or an extra parameter
// is rejected.
static_assert(bus::listener_for<kAppQuit, on_quit_by_ref>);
static_assert(!bus::listener_for<kAppQuit, on_quit_int>);
static_assert(!bus::listener_for<kAppQuit, on_quit_text>);
static_assert(!bus::listener_for<kAppQuit, on_quit_two>);
static_assert(!bus::listener_for<kGetApp, on_quit>);
static_assert(bus::listener_for<kSetSpeedLimit, on_limits>);

// The functions themselves carry these constraints.
template <class... A>
constexpr bool can_call_get_app = requires(A... a) { bus::call<kGetApp>(a...); };
template <class... A>
constexpr bool can_post_app_quit = requires(A... a) { bus::post<kAppQuit>(a...); };
template <class F>
constexpr bool can_subscribe_app_quit = requires(F f) { bus::subscribe<kAppQuit>(f, "core"); };
template <class F>
constexpr bool can_register_get_app = requires(F f) { bus::register_handler<kGetApp>(f); };
static_assert(can_call_get_app<ull, bool> && can_call_get_app<bus::ravo_bus&, ull, bool>);
static_assert(!can_call_get_app<int, bool> && !can_call_get_app<bus::ravo_bus&, int, bool>);
static_assert(can_post_app_quit<ull> && !can_post_app_quit<int> && !can_post_app_quit<ull, ull>);
static_assert(can_subscribe_app_quit<on_quit> && !can_subscribe_app_quit<on_quit_int>);
static_assert(can_register_get_app<get_app> && !can_register_get_app<get_app_signed>);

// ---- the table ----

TEST(RavoMessage, NumbersAndNamesAreTheFixedOnes) {
  struct row {
    RavoMessage number;
    int value;
    std::string_view name;
  };
  // Each number must keep its fixed value and its table name. 79 for kAppQuit is also the number
  // that appears in the bus's failure reports.
  const row rows[] = {
      {kNoCommand, 0, "kNoCommand"},
      {kGetCurrentUserToken, 1, "kGetCurrentUserToken"},
      {kGetApp, 13, "kGetApp"},
      {kShowApp, 20, "kShowApp"},
      {kRunApp, 21, "kRunApp"},
      {kUninstallApp, 22, "kUninstallApp"},
      {kSetSpeedLimit, 38, "kSetSpeedLimit"},
      {kAppStart, 75, "kAppStart"},
      {kAppQuit, 79, "kAppQuit"},
      {kCommandLine, 101, "kCommandLine"},
      {kQuit, 127, "kQuit"},
      {kSwitchUser, 128, "kSwitchUser"},
      {kRemoteStorageProgress, 133, "kRemoteStorageProgress"},
      {kCreateUpdateTask, 140, "kCreateUpdateTask"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(static_cast<int>(r.number), r.value) << r.name;
    EXPECT_EQ(message_name(r.number), r.name);
  }
  // A reserved number and a negative one are outside the table, so message_name gives them no
  // name.
  EXPECT_EQ(message_name(static_cast<RavoMessage>(113)), "");  // reserved, unnamed
  EXPECT_EQ(message_name(static_cast<RavoMessage>(-1)), "");
}

// Every number of the table, registered or subscribed and then called, posted
// or sent through the typed functions with its own signature, reaches its
// handler or listener: the typed layer builds the same key on both sides for
// every signature in use.
class whole_table {
 public:
  explicit whole_table(bus::ravo_bus& b) : bus_(b) {}

  // register_all must run before fire_all, because a call to a number with no handler raises
  // bad_any_cast.
  void register_all() { each([this]<RavoMessage k>() { attach<k>(); }); }
  void fire_all() { each([this]<RavoMessage k>() { fire<k>(); }); }
  std::size_t expected() const { return expected_; }

  bool wait_for(std::size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return reached_.size() >= n; });
  }
  // reached_ is a set, so a number delivered twice is counted once when compared with expected().
  std::set<int> reached() {
    std::lock_guard lock(mutex_);
    return reached_;
  }

 private:
  template <class F, std::size_t... I>
  static void each_of(F&& f, std::index_sequence<I...>) {
    (f.template operator()<Trel::all_messages[I]>(), ...);
  }
  template <class F>
  static void each(F&& f) {
    each_of(f, std::make_index_sequence<std::size(Trel::all_messages)>());
  }

  // Its payload is a protobuf message by value, not defined in this library.
  template <RavoMessage k>
  static constexpr bool testable = k != kAchievementUnlocked;

  void reach(RavoMessage k) {
    std::lock_guard lock(mutex_);
    reached_.insert(k);
    changed_.notify_all();
  }

  template <RavoMessage k>
  void attach() {
    if constexpr (!testable<k>) {
      return;
    } else if constexpr (bus::call_message<k>) {
      ++expected_;
      // The generic handler accepts any argument list and returns a value-initialized result of
      // the table's result type.
      bus::register_handler<k>(bus_, [this](auto&&...) {
        reach(k);
        return bus::result_t<k>{};
      });
    } else if constexpr (bus::event_message<k>) {
      ++expected_;
      bus::subscribe<k>(bus_, [this](auto&&...) { reach(k); }, "test");
    }
  }

  template <RavoMessage k>
  void fire() {
    // Wrapping the signature in type_identity lets fire_with deduce the result R and the parameter
    // pack P without building a value.
    if constexpr (testable<k>) fire_with<k>(std::type_identity<bus::signature_t<k>>());
  }
  template <RavoMessage k, class R, class... P>
  void fire_with(std::type_identity<R(P...)>) {
    if constexpr (bus::call_message<k>) {
      // The arguments are value-initialized objects of exactly the table's types. Calls and sends
      // complete before they return, while posts finish later on a worker, hence the wait in the
      // test.
      bus::call<k>(bus_, P{}...);
    } else if constexpr (bus::posted_message<k>) {
      bus::post<k>(bus_, P{}...);
    } else if constexpr (bus::sent_message<k>) {
      bus::send<k>(bus_, P{}...);
    }
  }

  bus::ravo_bus& bus_;
  std::size_t expected_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::set<int> reached_;
};

TEST(RavoMessage, EveryCallAndEventMeetsItsHandlerOrListener) {
  bus::ravo_bus b(2);
  whole_table table(b);
  table.register_all();
  table.fire_all();
  ASSERT_TRUE(table.wait_for(table.expected()));
  EXPECT_EQ(table.reached().size(), table.expected());
  // More than 100 numbers must be counted, which guards against the expansion in each covering
  // nothing.
  EXPECT_GT(table.expected(), 100u);
}

TEST(RavoMessage, TypedCallsConvertArgumentsToTheTablesTypes) {
  bus::ravo_bus b(1);
  bus::register_handler<kGetApp>(b, [](ull id, bool force) { return std::to_string(id) + (force ? "!" : ""); });
  const std::uint32_t small_id = 7;
  // The uint32_t 7 becomes ull 7, and force true appends "!", giving "7!". 1ull << 40, which is
  // 1099511627776, keeps its full value.
  EXPECT_EQ(bus::call<kGetApp>(b, small_id, true), "7!");
  const std::uint64_t big_id = 1ull << 40;
  EXPECT_EQ(bus::call<kGetApp>(b, big_id, false), std::to_string(big_id));

  // The runtime bus sees exactly the table's types.
  EXPECT_EQ((b.call<std::string, ull, bool>(kGetApp, 3ull, false)), "3");

  // kGetApps has no handler on this bus, so try_call is empty and call raises bad_any_cast.
  EXPECT_FALSE(bus::try_call<kGetApps>(b).has_value());
  EXPECT_THROW(bus::call<kGetApps>(b), boost::bad_any_cast);
}

}  // namespace
