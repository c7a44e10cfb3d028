/*
 * Tests scope_guard: its callable runs once when the guard leaves scope, by normal exit or by
 * exception, unless dismiss was called first. A moved guard runs it only once, and a callable that
 * throws in the destructor does not end the program.
 */
#include "foundation/scope_guard.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

namespace {

TEST(ScopeGuard, RunsOnEveryExitUnlessDismissed) {
  int runs = 0;
  { Trel::scope_guard g([&] { ++runs; }); }
  EXPECT_EQ(runs, 1);
  {
    Trel::scope_guard g([&] { ++runs; });
    g.dismiss();
    EXPECT_TRUE(g.dismissed());
  }
  EXPECT_EQ(runs, 1);
  try {
    Trel::scope_guard g([&] { ++runs; });
    throw std::runtime_error("leave early");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(runs, 2);
}

TEST(ScopeGuard, MovedGuardRunsOnce) {
  int runs = 0;
  {
    Trel::scope_guard a(std::function<void()>([&] { ++runs; }));
    auto b = std::move(a);
  }
  EXPECT_EQ(runs, 1);
}

TEST(ScopeGuard, ThrowingCleanUpDoesNotEndTheProgram) {
  bool reached = false;
  {
    Trel::scope_guard g([] { throw std::runtime_error("close failed"); });
  }
  reached = true;
  EXPECT_TRUE(reached);
}

}  // namespace
