// The base work item's pause-aware termination check.
#include "ZemWorkItems.h"

#include <chrono>
#include <thread>

bool TBasicWorkItem::IsTerminated() {
  while (FPaused.load() && !FTerminated.load()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return FTerminated.load();
}
