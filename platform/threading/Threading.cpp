// Linux implementation of the thread and processor facts.
#include "Threading.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace platform {

bool ReadCpuTimes(TCpuTimes& times) noexcept {
  std::FILE* file = std::fopen("/proc/stat", "re");
  if (!file) return false;
  char line[512];
  bool found = false;
  while (std::fgets(line, sizeof line, file)) {
    if (std::strncmp(line, "cpu ", 4) != 0) continue;
    // user nice system idle iowait irq softirq steal (guest time is already
    // part of user and nice, so it is left out).
    unsigned long long v[8] = {};
    int n = std::sscanf(line + 4, "%llu %llu %llu %llu %llu %llu %llu %llu", &v[0], &v[1], &v[2], &v[3], &v[4],
                        &v[5], &v[6], &v[7]);
    if (n >= 4) {
      TCpuTimes t;
      t.Idle = v[3] + v[4];
      for (int i = 0; i < n; ++i) t.Total += v[i];
      times = t;
      found = true;
    }
    break;
  }
  std::fclose(file);
  return found;
}

unsigned GetNumberOfProcessors() noexcept {
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<unsigned>(n) : 1u;
}

int64_t GetCurrentOsThreadId() noexcept { return static_cast<int64_t>(::syscall(SYS_gettid)); }

bool SetOsThreadNice(int64_t osThreadId, int nice) noexcept {
  if (osThreadId <= 0) return false;
  return ::setpriority(PRIO_PROCESS, static_cast<id_t>(osThreadId), nice) == 0;
}

int GetOsThreadNice(int64_t osThreadId) noexcept {
  if (osThreadId <= 0) return 0;
  errno = 0;
  int value = ::getpriority(PRIO_PROCESS, static_cast<id_t>(osThreadId));
  return errno == 0 ? value : 0;
}

}  // namespace platform
