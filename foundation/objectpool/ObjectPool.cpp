// The object pool: acquiring with polling, releasing with trimming.
#include "ObjectPool.h"

#include <chrono>
#include <thread>

namespace {
constexpr std::chrono::milliseconds kPollInterval{200};
}

TObjectPool::TObjectPool() = default;

TObjectPool::~TObjectPool() = default;

TPooledObjectRef TObjectPool::AcquireObject(uint32_t timeoutMs) {
  // Both locks are held for the whole search, sleeps included, so a second acquirer waits until
  // this one returns; Trim and ClearObjects take the two locks in this same order.
  std::lock_guard poolGuard(FPoolLock);
  std::lock_guard listGuard(FListLock);
  // The deadline is set only once the locks are held, so a waiting caller's time-out counts from
  // its turn; with 0, one look is made and there is no sleep.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  int freeIndex = -1;
  for (;;) {
    // Searching from the end hands out the free object with the highest index first.
    for (int i = static_cast<int>(FObjects.size()) - 1; i >= 0; --i) {
      if (!FObjects[i]->IsLocked()) {
        freeIndex = i;
        break;
      }
    }
    if (freeIndex >= 0 || static_cast<int>(FObjects.size()) < MaxObjects) break;
    if (std::chrono::steady_clock::now() >= deadline) return {};
    std::this_thread::sleep_for(kPollInterval);
  }

  TPooledObjectRef object;
  const bool created = freeIndex < 0;
  if (created) {
    object = CreateNewObjectInstance();
    if (!object) throw ETObjectPoolException("Failed to create a new pooled object.");
    FObjects.push_back(object);
  } else {
    object = FObjects[freeIndex];
  }
  if (LockOnAcquire && !object->TryLock()) {
    if (created) throw ETObjectPoolException("Failed to lock new created object.");
    throw ETObjectPoolException("Failed to lock object: Item: " + std::to_string(freeIndex));
  }
  return object;
}

void TObjectPool::ReleaseObject(const TPooledObjectRef& object) {
  if (object) object->Unlock();
  Trim();
}

void TObjectPool::Trim() {
  // Trimmed objects move here and lose their last pool reference when this vector goes out of
  // scope, after both locks are released.
  std::vector<TPooledObjectRef> removed;
  {
    std::lock_guard poolGuard(FPoolLock);
    std::lock_guard listGuard(FListLock);
    int freeSeen = 0;
    for (int i = static_cast<int>(FObjects.size()) - 1; i >= 0; --i) {
      if (FObjects[i]->IsLocked()) continue;
      // The first IdleKept free objects met from the end stay: with IdleKept 1 and free objects at
      // 0, 2 and 3, index 3 stays, and 2 and 0 go. Walking backwards keeps the indices still to
      // visit valid after erase.
      if (freeSeen++ < IdleKept) continue;
      removed.push_back(std::move(FObjects[i]));
      FObjects.erase(FObjects.begin() + i);
    }
  }
  // Released outside the locks: freeing an object may take long.
}

void TObjectPool::ClearObjects() {
  std::vector<TPooledObjectRef> removed;
  {
    std::lock_guard poolGuard(FPoolLock);
    std::lock_guard listGuard(FListLock);
    removed.swap(FObjects);
  }
  // Released outside the locks, like trimmed objects.
}

int TObjectPool::Count() {
  std::lock_guard listGuard(FListLock);
  return static_cast<int>(FObjects.size());
}

TPooledObjectRef TObjectPool::Item(int index) {
  std::lock_guard listGuard(FListLock);
  if (index < 0 || index >= static_cast<int>(FObjects.size())) return {};
  return FObjects[index];
}
