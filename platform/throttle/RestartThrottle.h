// Pacing of restarts for programs that keep dying before they are ready.
//
// A supervisor restarts a program that ended; when the program dies during
// its start-up again and again, starting it at once would spin (and fill the
// logs). TRestartThrottle answers how long to wait before the next start:
// the first delay after the first failed start, doubled with each failed
// start in a row, never more than the limit (1 s doubling up to 60 s by
// default). A good run (the program became ready) clears the count, so the
// next failure waits the first delay again. What "failed start" and "good
// run" mean is the caller's: the service monitor counts a program that died
// before it reported "running", the daemon supervisor a daemon that died
// before it answered.
//
// Not thread-safe: each supervisor keeps its own throttle on its own thread.
#pragma once

#include <chrono>

namespace platform {

class TRestartThrottle {
 public:
  using TDelay = std::chrono::milliseconds;

  explicit TRestartThrottle(TDelay first = std::chrono::seconds(1),
                            TDelay limit = std::chrono::seconds(60)) noexcept;

  // Records a failed start; answers the delay before the next start: the
  // first delay, then twice the previous one, at most the limit.
  TDelay Failed() noexcept;
  // Records a good run: the next failed start waits the first delay again.
  void Reset() noexcept;

  // Failed starts in a row since the last good run (0 after Reset).
  int Failures() const noexcept { return FFailures; }
  // The delay the last Failed answered; zero when there was none since Reset.
  TDelay Delay() const noexcept { return FDelay; }

 private:
  TDelay FFirst;
  TDelay FLimit;
  TDelay FDelay{0};
  int FFailures = 0;
};

}  // namespace platform
