// Work items: the units of work that the worker-thread pool runs.
//
// Items are shared by reference counting through std::shared_ptr: whoever
// creates an item hands a TWorkItemRef to the pool, the queue and the running
// worker each hold one reference, and the item is freed when the last one is
// dropped (a cancelled item is freed when it leaves the queue).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <typeinfo>

class IWorkItem;
using TWorkItemRef = std::shared_ptr<IWorkItem>;

// An item's done handler; runs on the host's thread after DoWork returned
// normally. `sender` is the item that finished.
using TWorkDoneEvent = std::function<void(IWorkItem& sender)>;

// What the pool needs from a work item.
class IWorkItem {
 public:
  virtual ~IWorkItem() = default;
  // The done handler; an empty function when there is none.
  virtual TWorkDoneEvent GetOnWorkDone() = 0;
  // The item's tag (0 unless a descendant sets one); used to cancel items.
  virtual int32_t GetTag() = 0;
  // Runs the item on a worker thread. An exception ends the worker thread
  // (the item still counts as done; the pool replaces the worker).
  virtual void DoWork() = 0;
  // Asks the item to stop; a running item returns at its next check.
  virtual void Terminate() = 0;
  // Pauses or resumes the item at its next check.
  virtual void SetPaused(bool paused) = 0;
  // The item's most derived class; used to cancel items of one class.
  virtual const std::type_info& GetClassType() = 0;
};

// Base class of the system's work items: a tag, a done handler, and the
// terminated and paused flags that DoWork checks through IsTerminated.
// Set Tag and OnWorkDone before the item is queued; they are not changed later.
class TBasicWorkItem : public IWorkItem {
 public:
  TBasicWorkItem() = default;
  ~TBasicWorkItem() override = default;

  TWorkDoneEvent OnWorkDone;
  int32_t Tag = 0;

  TWorkDoneEvent GetOnWorkDone() override { return OnWorkDone; }
  int32_t GetTag() override { return Tag; }
  void DoWork() override = 0;
  void Terminate() override { FTerminated.store(true); }
  void SetPaused(bool paused) override { FPaused.store(paused); }
  const std::type_info& GetClassType() override { return typeid(*this); }

  // Waits in 100 ms steps while the item is paused and not terminated, then
  // answers whether it was told to terminate. DoWork calls it between steps
  // and returns early when it answers true.
  bool IsTerminated();

 private:
  std::atomic<bool> FPaused{false};
  std::atomic<bool> FTerminated{false};
};
