// Calls handed from worker threads to the host's thread.
#include "Synchronizer.h"

// The thread that constructs the synchroniser becomes the host.
TSynchronizer::TSynchronizer() : FHost(std::this_thread::get_id()) {}

TSynchronizer::~TSynchronizer() { Shutdown(); }

bool TSynchronizer::Synchronize(std::function<void()> call) {
  // The host runs the call directly, because queueing it would make the host wait on itself
  // forever.
  if (IsHostThread()) {
    {
      std::lock_guard lock(FLock);
      if (FShutdown) return false;
    }
    call();
    return true;
  }
  // Shared so the entry outlives whichever of RunPending or Shutdown completes it, while the
  // worker waits on the entry's own lock.
  auto entry = std::make_shared<TCall>();
  entry->Function = std::move(call);
  {
    std::lock_guard lock(FLock);
    if (FShutdown) return false;
    FCalls.push_back(entry);
  }
  FQueued.notify_all();
  std::unique_lock wait(entry->Lock);
  entry->Done.wait(wait, [&] { return entry->Finished; });
  if (entry->Error) std::rethrow_exception(entry->Error);
  return entry->Ran;
}

void TSynchronizer::Complete(TCall& call, bool ran, std::exception_ptr error) {
  {
    std::lock_guard lock(call.Lock);
    call.Finished = true;
    call.Ran = ran;
    call.Error = std::move(error);
  }
  call.Done.notify_all();
}

int TSynchronizer::RunPending(std::chrono::milliseconds wait) {
  int ran = 0;
  for (;;) {
    std::shared_ptr<TCall> next;
    {
      std::unique_lock lock(FLock);
      // Waits only before the first call. After that it returns as soon as the queue is empty.
      if (ran == 0 && wait.count() > 0)
        FQueued.wait_for(lock, wait, [&] { return !FCalls.empty() || FShutdown; });
      if (FCalls.empty()) return ran;
      next = std::move(FCalls.front());
      FCalls.pop_front();
    }
    std::exception_ptr error;
    try {
      // Runs outside FLock, so workers can queue more calls meanwhile.
      next->Function();
    } catch (...) {
      error = std::current_exception();
    }
    // The function may hold references that belong to the caller's thread;
    // drop them before the caller goes on.
    next->Function = nullptr;
    Complete(*next, true, std::move(error));
    ++ran;
  }
}

size_t TSynchronizer::PendingCount() {
  std::lock_guard lock(FLock);
  return FCalls.size();
}

void TSynchronizer::Shutdown() {
  std::deque<std::shared_ptr<TCall>> dropped;
  {
    std::lock_guard lock(FLock);
    FShutdown = true;
    dropped.swap(FCalls);
  }
  FQueued.notify_all();
  // Completes the calls with Ran false, outside FLock, which wakes every waiting worker.
  for (auto& call : dropped) Complete(*call, false, nullptr);
}
