/*
 * Tests the lock-guarded counter and flag, and the class name that error classes carry.
 */
#include "common/locked.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/error.h"

TEST(LockedIntTest, OperationsReturnNewValue) {
  LockedInt n(5);
  EXPECT_EQ(n.increment(), 6);
  EXPECT_EQ(n.decrement(), 5);
  n.set(-3);
  EXPECT_EQ(n.get(), -3);
}

TEST(LockedIntTest, IncrementWrapTakesResetPastMax) {
  LockedInt n(2099999999);
  // 2099999999 + 1 equals max and is not past it, so it stays; the next step passes max and
  // becomes reset, 1.
  EXPECT_EQ(n.increment_wrap(2100000000, 1), 2100000000);
  EXPECT_EQ(n.increment_wrap(2100000000, 1), 1);
  LockedInt top(INT32_MAX);
  // Plain increment has no max: INT32_MAX wraps to INT32_MIN.
  EXPECT_EQ(top.increment(), INT32_MIN);
}

TEST(LockedIntTest, ConcurrentIncrementsAreNotLost) {
  LockedInt n;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) n.increment();
    });
  for (auto& t : threads) t.join();
  // 8 threads times 10000 increments; any update lost to a race would leave fewer than 80000.
  EXPECT_EQ(n.get(), 80000);
}

TEST(LockedBoolTest, SetAndGet) {
  LockedBool b;
  EXPECT_FALSE(b.get());
  b.set(true);
  EXPECT_TRUE(b.get());
}

VEXO_ERROR_CLASS(ETestError, Exception);

TEST(ErrorTest, TypeNameIsCarried) {
  try {
    throw ETestError("boom");
  } catch (const std::exception& e) {
    EXPECT_EQ(error_type_name(e), "ETestError");
    EXPECT_STREQ(e.what(), "boom");
  }
  // A standard exception carries no name, so it gets the default.
  EXPECT_EQ(error_type_name(std::runtime_error("x")), "Exception");
}
