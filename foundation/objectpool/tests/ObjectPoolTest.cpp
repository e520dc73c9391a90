// Tests of the object pool with real threads.
#include "ObjectPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;

// Counts every IsLocked call in Polls, so tests can count the pool's looks; RefuseLock makes
// TryLock fail whatever the state.
class TTestObject : public IPooledObject {
 public:
  explicit TTestObject(int id) : Id(id) {}
  const int Id;
  std::atomic<bool> RefuseLock{false};
  std::atomic<int> Polls{0};
  bool TryLock() override {
    if (RefuseLock) return false;
    bool expected = false;
    // compare_exchange lets only one TryLock win on a free object.
    return FLocked.compare_exchange_strong(expected, true);
  }
  void Unlock() override { FLocked = false; }
  bool IsLocked() override {
    ++Polls;
    return FLocked;
  }

 private:
  std::atomic<bool> FLocked{false};
};

class TTestPool : public TObjectPool {
 public:
  using TObjectPool::ClearObjects;
  std::atomic<int> Created{0};
  std::atomic<bool> RefuseNextLock{false};

 protected:
  TPooledObjectRef CreateNewObjectInstance() override {
    auto object = std::make_shared<TTestObject>(++Created);
    // exchange resets the flag, so only the next object created refuses its lock.
    object->RefuseLock = RefuseNextLock.exchange(false);
    return object;
  }
};

// Unchecked cast: valid only for objects built by TTestPool.
int IdOf(const TPooledObjectRef& object) { return static_cast<TTestObject&>(*object).Id; }

TEST(ObjectPoolTest, ReusesFreeObjectsAndCreatesOnlyWhenNoneIsFree) {
  TTestPool pool;
  auto a = pool.AcquireObject(0);
  auto b = pool.AcquireObject(0);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a, b);
  EXPECT_TRUE(a->IsLocked() && b->IsLocked());
  pool.ReleaseObject(a);
  auto again = pool.AcquireObject(0);
  // With IdleKept 1 the released object stays in the list and is handed out again, so no third
  // object is built.
  EXPECT_EQ(again, a);
  EXPECT_EQ(pool.Created.load(), 2);
}

TEST(ObjectPoolTest, TimesOutAfterAboutTheTimeoutPollingEvery200ms) {
  TTestPool pool;
  pool.MaxObjects = 1;
  auto held = pool.AcquireObject(0);
  ASSERT_TRUE(held);
  auto& object = static_cast<TTestObject&>(*held);
  // Reset so that only the looks made during the timed acquisition are counted.
  object.Polls = 0;
  const auto start = steady_clock::now();
  EXPECT_EQ(pool.AcquireObject(1000), nullptr);
  const auto waited = steady_clock::now() - start;
  EXPECT_GE(waited, 1000ms);
  // The upper bound leaves room for scheduler delays beyond the last 200 ms sleep.
  EXPECT_LT(waited, 2500ms);
  // One look at once and one after each of the five or six sleeps.
  EXPECT_GE(object.Polls.load(), 6);
  EXPECT_LE(object.Polls.load(), 7);
  EXPECT_EQ(pool.Created.load(), 1);
}

TEST(ObjectPoolTest, ReleaseByAnotherThreadIsSeenAtTheNextPoll) {
  TTestPool pool;
  pool.MaxObjects = 1;
  auto held = pool.AcquireObject(0);
  std::thread releaser([&] {
    std::this_thread::sleep_for(300ms);
    held->Unlock();  // takes no pool lock, like a user finishing with it
  });
  const auto start = steady_clock::now();
  auto got = pool.AcquireObject(5000);
  const auto waited = steady_clock::now() - start;
  releaser.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(got, held);
  EXPECT_TRUE(got->IsLocked());
  EXPECT_GE(waited, 300ms);
  // Looks come at about 0, 200 and 400 ms; the unlock at 300 ms is seen at the 400 ms look.
  EXPECT_LT(waited, 2000ms) << "seen at the next poll, not at the time-out";
}

TEST(ObjectPoolTest, SecondAcquirerWaitsForTheFirst) {
  TTestPool pool;
  pool.MaxObjects = 1;
  auto held = pool.AcquireObject(0);
  std::atomic<bool> firstDone{false};
  TPooledObjectRef firstGot;
  std::thread first([&] {
    firstGot = pool.AcquireObject(600);
    firstDone = true;
  });
  // Gives the first thread time to take the pool locks before this call.
  std::this_thread::sleep_for(50ms);
  // Its own time-out counts only from when the first acquirer gave up.
  const auto start = steady_clock::now();
  auto secondGot = pool.AcquireObject(200);
  const auto waited = steady_clock::now() - start;
  first.join();
  EXPECT_EQ(firstGot, nullptr);
  EXPECT_EQ(secondGot, nullptr);
  // Trace: the first acquirer gives up near 600 ms, about 550 ms after this call began; this one
  // then waits its own 200 ms, about 750 ms in all.
  EXPECT_GE(waited, 700ms);
}

TEST(ObjectPoolTest, HandsOutTheFreeObjectWithTheHighestIndex) {
  TTestPool pool;
  auto a = pool.AcquireObject(0), b = pool.AcquireObject(0), c = pool.AcquireObject(0);
  // With the default of 1, releasing b would trim a away and leave nothing to compare.
  pool.IdleKept = 3;  // keep them all while releasing
  pool.ReleaseObject(a);
  pool.ReleaseObject(b);
  auto got = pool.AcquireObject(0);
  // a and b are free at indices 0 and 1 and c is locked at 2, so index 1, id 2, is chosen.
  EXPECT_EQ(IdOf(got), 2);
  pool.ReleaseObject(c);
  EXPECT_EQ(IdOf(pool.AcquireObject(0)), 3);
}

TEST(ObjectPoolTest, TrimmingKeepsTheFreeObjectNearestTheEnd) {
  TTestPool pool;
  auto a = pool.AcquireObject(0), b = pool.AcquireObject(0), c = pool.AcquireObject(0);
  auto busy = pool.AcquireObject(0);
  ASSERT_EQ(pool.Count(), 4);
  pool.ReleaseObject(a);
  pool.ReleaseObject(b);
  pool.ReleaseObject(c);
  // Trace: releasing a leaves it as the one free object; releasing b keeps b and drops a;
  // releasing c keeps c and drops b, leaving c and busy.
  ASSERT_EQ(pool.Count(), 2);
  EXPECT_EQ(IdOf(pool.Item(0)), 3) << "free object nearest the end stays";
  EXPECT_EQ(pool.Item(1), busy);
  EXPECT_TRUE(busy->IsLocked());
}

TEST(ObjectPoolTest, FailedLocksRaiseWithTheirTexts) {
  {
    TTestPool pool;
    pool.RefuseNextLock = true;
    try {
      pool.AcquireObject(0);
      ADD_FAILURE() << "no exception";
    } catch (const ETObjectPoolException& e) {
      EXPECT_STREQ(e.what(), "Failed to lock new created object.");
    }
  }
  {
    TTestPool pool;
    auto a = pool.AcquireObject(0), b = pool.AcquireObject(0);
    // IdleKept 2 keeps b at index 1 after its release, so the failed lock names that index.
    pool.IdleKept = 2;
    pool.ReleaseObject(b);
    static_cast<TTestObject&>(*b).RefuseLock = true;
    try {
      pool.AcquireObject(0);
      ADD_FAILURE() << "no exception";
    } catch (const ETObjectPoolException& e) {
      EXPECT_STREQ(e.what(), "Failed to lock object: Item: 1");
    }
  }
}

TEST(ObjectPoolTest, WithoutLockOnAcquireTheSameObjectIsSharedOut) {
  TTestPool pool;
  pool.LockOnAcquire = false;
  auto a = pool.AcquireObject(0), b = pool.AcquireObject(0);
  // Nothing is ever locked, so the second call finds the first object free and returns it again.
  EXPECT_EQ(a, b);
  EXPECT_FALSE(a->IsLocked());
}

TEST(ObjectPoolTest, ClearingDropsEveryObjectButUsersKeepTheirs) {
  TTestPool pool;
  auto inUse = pool.AcquireObject(0);
  auto other = pool.AcquireObject(0);
  pool.ReleaseObject(other);
  ASSERT_EQ(pool.Count(), 2);
  std::weak_ptr<IPooledObject> released = other;
  // Dropping the test's reference leaves the pool's list as the only owner, so clearing must
  // destroy the object.
  other.reset();
  pool.ClearObjects();
  EXPECT_EQ(pool.Count(), 0);
  EXPECT_TRUE(released.expired());
  EXPECT_TRUE(inUse->IsLocked());
  auto fresh = pool.AcquireObject(0);
  EXPECT_NE(fresh, inUse);
  // The list is empty after clearing, so a third object is built; inUse is not put back.
  EXPECT_EQ(pool.Created.load(), 3);
}

}  // namespace
