// The object pool: hands reusable, expensive objects to threads for exclusive use.
//
// A descendant of TObjectPool says how to build one object
// (CreateNewObjectInstance); AcquireObject hands out a free object, locked
// for the caller, and builds a new one while the pool holds fewer than
// MaxObjects; when all are in use it polls every 200 ms until one is
// unlocked or the time-out passed. ReleaseObject unlocks the object and
// trims the pool to IdleKept free objects.
//
// Pooled objects are shared through std::shared_ptr: the pool's list holds
// one reference, every caller of AcquireObject gets its own.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

// What the pool needs from a pooled object. All three are called from any thread.
class IPooledObject {
 public:
  virtual ~IPooledObject() = default;
  // Marks the object as in use; true when that succeeded.
  virtual bool TryLock() = 0;
  // Marks the object as free. Takes no pool lock.
  virtual void Unlock() = 0;
  virtual bool IsLocked() = 0;
};

using TPooledObjectRef = std::shared_ptr<IPooledObject>;

// Raised when a handed-out object cannot be locked.
class ETObjectPoolException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TObjectPool {
 public:
  TObjectPool();
  virtual ~TObjectPool();
  TObjectPool(const TObjectPool&) = delete;
  TObjectPool& operator=(const TObjectPool&) = delete;

  // Lock every object handed out.
  bool LockOnAcquire = true;
  // Free objects kept when the pool is trimmed.
  int IdleKept = 1;
  // Upper bound of the number of objects.
  int MaxObjects = 10;

  // A free object (the one nearest the end of the list), or a new one while
  // the pool holds fewer than MaxObjects; locked when LockOnAcquire. When all
  // are in use, looks again every 200 ms and gives up once `timeoutMs` have
  // passed: answers an empty reference then. A second caller waits for the
  // first; its time-out counts from when its turn came. Raises
  // ETObjectPoolException when the object cannot be locked, and whatever
  // CreateNewObjectInstance raises.
  virtual TPooledObjectRef AcquireObject(uint32_t timeoutMs);
  // Unlocks `object`, then removes free objects beyond IdleKept (those
  // nearest the start of the list go first).
  virtual void ReleaseObject(const TPooledObjectRef& object);

  // Number of objects in the pool, in use or free.
  int Count();
  // The object at list position `index` (0 = first); empty when out of range.
  TPooledObjectRef Item(int index);

 protected:
  // Builds a new pooled object; raise on failure.
  virtual TPooledObjectRef CreateNewObjectInstance() = 0;
  // Empties the list: the pool drops its reference to every object. Objects
  // in use live on with their users; the next AcquireObject builds a new one.
  // Waits for an acquisition in progress to finish.
  void ClearObjects();

 private:
  void Trim();

  std::mutex FPoolLock;  // serialises acquiring and trimming
  std::mutex FListLock;  // guards FObjects
  std::vector<TPooledObjectRef> FObjects;
};
