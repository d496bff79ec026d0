#include "service/init/httpserver/body_pace.h"

#include <gtest/gtest.h>

namespace service::init::httpserver {
namespace {

using namespace std::chrono_literals;
using Clock = BodyPace::Clock;

// The next wait ends at the nearest limit, and only the rate and the total make it "too slow".
TEST(BodyPace, NextWaitEndsAtTheNearestLimit) {
  const Clock::time_point t0{};
  struct Case {
    const char* name;
    BodyLimits limits;
    std::chrono::milliseconds waited;  // time spent waiting so far (one wait from t0)
    uint64_t got;                      // bytes that came in it
    std::chrono::milliseconds now;     // when the next wait starts, after t0
    BodyPace::Wait want;
  };
  const Case cases[] = {
      {"the grace first", {60s, 240, 5s, 600s}, 0ms, 0, 0ms, {5s, true}},
      {"bytes earn waiting time", {60s, 240, 5s, 600s}, 5s, 2400, 5s, {5s, true}},
      {"idle is nearer than the rate", {1s, 240, 5s, 600s}, 0ms, 0, 0ms, {1s, false}},
      {"time the handler spends elsewhere is not counted",
       {60s, 240, 5s, 600s},
       1s,
       0,
       300s,
       {4s, true}},
      {"the total is nearest", {60s, 240, 5s, 600s}, 1s, 1000000, 599s, {1s, true}},
      {"behind already: at once", {60s, 240, 5s, 600s}, 6s, 240, 6s, {1ms, true}},
      {"no limits at all", {0ms, 0, 5s, 0ms}, 10s, 0, 10s, {0ms, false}},
      {"no rate, no total", {60s, 0, 5s, 0ms}, 10s, 0, 10s, {60s, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BodyPace pace(c.limits, t0);
    pace.Waited(t0, t0 + c.waited, c.got);
    const BodyPace::Wait w = pace.Next(t0 + c.now);
    EXPECT_EQ(w.timeout, c.want.timeout);
    EXPECT_EQ(w.too_slow, c.want.too_slow);
  }
}

}  // namespace
}  // namespace service::init::httpserver
