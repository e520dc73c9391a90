// Thread and processor facts from the operating system, for the work-item pool.
//
// The pool needs the machine's processor times (to hold back new workers while
// the machine is busy), the number of processors, the kernel's id of a thread
// and a way to give one thread a lower or higher scheduling priority. On Linux
// these come from /proc/stat, sysconf, gettid and setpriority.
#pragma once

#include <cstdint>

namespace platform {

// Cumulative processor times of all processors together, in clock ticks since
// boot: Idle is idle plus I/O wait, Total the sum of every state.
struct TCpuTimes {
  uint64_t Idle = 0;
  uint64_t Total = 0;
};

// Reads the aggregate "cpu" line of /proc/stat. True on success; false (and
// `times` untouched) when the file cannot be read or has no such line.
bool ReadCpuTimes(TCpuTimes& times) noexcept;

// The number of processors online; 1 when the system cannot tell.
unsigned GetNumberOfProcessors() noexcept;

// The kernel's id of the calling thread (what setpriority and /proc use).
int64_t GetCurrentOsThreadId() noexcept;

// Gives the thread `osThreadId` the nice value `nice` (-20 highest .. 19
// lowest). True on success; false when the thread is gone or raising the
// priority needs a privilege the process lacks (the priority stays as it was).
bool SetOsThreadNice(int64_t osThreadId, int nice) noexcept;

// The nice value of thread `osThreadId`; 0 when it cannot be read.
int GetOsThreadNice(int64_t osThreadId) noexcept;

}  // namespace platform
