// Tests of the restart throttle: the delay sequence, its limit and the reset after a good run.
#include "RestartThrottle.h"

#include <gtest/gtest.h>

#include <vector>

using platform::TRestartThrottle;
using namespace std::chrono_literals;

namespace {

std::vector<long long> Delays(TRestartThrottle& throttle, int count) {
  std::vector<long long> out;
  for (int i = 0; i < count; ++i) out.push_back(throttle.Failed().count());
  return out;
}

TEST(RestartThrottle, DoublesFromOneSecondUpToAMinuteAndStaysThere) {
  TRestartThrottle throttle;
  EXPECT_EQ(throttle.Delay(), 0ms);
  EXPECT_EQ(Delays(throttle, 9),
            (std::vector<long long>{1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000, 60000}));
  EXPECT_EQ(throttle.Failures(), 9);
  // Many more failures neither overflow nor pass the limit.
  for (int i = 0; i < 1000; ++i) throttle.Failed();
  EXPECT_EQ(throttle.Delay(), 60s);
}

TEST(RestartThrottle, AGoodRunStartsTheSequenceAgain) {
  TRestartThrottle throttle(250ms, 1s);
  EXPECT_EQ(Delays(throttle, 4), (std::vector<long long>{250, 500, 1000, 1000}));
  throttle.Reset();
  EXPECT_EQ(throttle.Failures(), 0);
  EXPECT_EQ(throttle.Delay(), 0ms);
  EXPECT_EQ(Delays(throttle, 2), (std::vector<long long>{250, 500}));
}

TEST(RestartThrottle, ALimitBelowTheFirstDelayKeepsTheFirstDelay) {
  TRestartThrottle throttle(5s, 1s);
  EXPECT_EQ(Delays(throttle, 3), (std::vector<long long>{5000, 5000, 5000}));
}

}  // namespace
