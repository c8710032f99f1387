/*
 * Tests the name-keyed locks: a second locker of the same name waits for the holder, other names
 * and other letter case do not block, unlocking an unheld name does nothing, and an entry
 * disappears once nobody holds or awaits it.
 */
#include "common/named_lock.h"

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

// Polls `pred` until it holds or 10 s pass.
template <typename Pred>
bool eventually(Pred pred) {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::yield();
  }
  // One last check after the loop lets a condition that became true at the deadline still pass.
  return pred();
}

TEST(NamedLockTest, SameNameWaitsForHolderAndEntryIsRemovedAfter) {
  lockname("/tmp/a.txt");
  std::mutex order_mu;
  std::string order;
  auto waiter = std::async(std::launch::async, [&] {
    lockname("/tmp/a.txt");
    { std::lock_guard<std::mutex> l(order_mu); order += "W"; }
    unlockname("/tmp/a.txt");
  });
  // Users reaching 2 means the waiter has joined the entry and is blocked, so "H" is written while
  // it waits and the order must be HW.
  ASSERT_TRUE(eventually([] { return TEST_named_lock_users("/tmp/a.txt") == 2; }));
  { std::lock_guard<std::mutex> l(order_mu); order += "H"; }
  unlockname("/tmp/a.txt");
  ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(order, "HW");
  // The holder's unlock drops users to 1; the waiter's unlock drops it to 0, which erases the
  // entry.
  EXPECT_EQ(TEST_named_lock_users("/tmp/a.txt"), 0);
}

TEST(NamedLockTest, OtherNamesAreNotBlockedAndCaseMatters) {
  NamedLockGuard held("/tmp/b.txt");
  auto other = std::async(std::launch::async, [] {
    NamedLockGuard g1("/tmp/c.txt");
    // Names compare byte for byte, so this is a different lock from the held lowercase name.
    NamedLockGuard g2("/tmp/B.txt");
  });
  EXPECT_EQ(other.wait_for(10s), std::future_status::ready);
}

TEST(NamedLockTest, UnlockOfUnheldNameIsIgnored) {
  unlockname("never-locked");
  EXPECT_EQ(TEST_named_lock_users("never-locked"), 0);
  NamedLockGuard g("never-locked");  // still lockable afterwards
  EXPECT_EQ(TEST_named_lock_users("never-locked"), 1);
}

TEST(NamedLockTest, HoldersNeverOverlap) {
  int inside = 0;  // guarded only by the named lock
  int overlaps = 0;
  int total = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        NamedLockGuard g("shared");
        // Under the lock inside is exactly 1 here; any other value counts an overlap.
        if (++inside != 1) ++overlaps;
        ++total;
        --inside;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(overlaps, 0);
  // 8 threads times 2000 rounds each.
  EXPECT_EQ(total, 16000);
  EXPECT_EQ(TEST_named_lock_users("shared"), 0);
}

}  // namespace
