// Tests of the thread and processor facts against the running system.
#include "Threading.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

// Idle must stay within Total, and both counters only grow between two reads.
TEST(ThreadingTest, CpuTimesGrowAndIdleStaysWithinTotal) {
  platform::TCpuTimes first, second;
  ASSERT_TRUE(platform::ReadCpuTimes(first));
  EXPECT_GT(first.Total, 0u);
  EXPECT_LE(first.Idle, first.Total);
  // Keep one processor busy long enough for the tick counters to move.
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
  // volatile keeps the busy loop from being optimised away, so the processor really spends ticks.
  volatile unsigned spin = 0;
  while (std::chrono::steady_clock::now() < until) spin = spin + 1;
  ASSERT_TRUE(platform::ReadCpuTimes(second));
  EXPECT_GT(second.Total, first.Total);
  // Idle may stay equal while one processor is busy, so only "not smaller" is checked.
  EXPECT_GE(second.Idle, first.Idle);
}

TEST(ThreadingTest, LoweringAThreadsPriorityAffectsOnlyThatThread) {
  const int64_t mine = platform::GetCurrentOsThreadId();
  const int before = platform::GetOsThreadNice(mine);
  std::atomic<int64_t> otherId{0};
  std::atomic<bool> release{false};
  std::thread other([&] {
    otherId = platform::GetCurrentOsThreadId();
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  while (otherId == 0) std::this_thread::yield();
  EXPECT_NE(otherId.load(), mine);
  // Raising the nice value lowers the priority, which needs no privilege; at 19 the same value is
  // set again.
  const int target = before < 19 ? before + 1 : 19;
  EXPECT_TRUE(platform::SetOsThreadNice(otherId, target));
  EXPECT_EQ(platform::GetOsThreadNice(otherId), target);
  // The calling thread keeps its nice value: setpriority with a kernel thread id changes only that
  // thread.
  EXPECT_EQ(platform::GetOsThreadNice(mine), before);
  release = true;
  other.join();
}

TEST(ThreadingTest, UnknownThreadIsRefused) {
  // The function refuses ids of 0 or less before calling setpriority, where 0 would mean the
  // calling process.
  EXPECT_FALSE(platform::SetOsThreadNice(0, 5));
  EXPECT_GE(platform::GetNumberOfProcessors(), 1u);
}

}  // namespace
