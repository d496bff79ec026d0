// The pace a request body must keep. Three limits bound the time a client may take to send
// a body: no wait for the next bytes lasts longer than `idle`; after a grace, the bytes that
// came must keep up with a minimum rate over the time spent waiting for them (time the
// handler spends elsewhere does not count against the client); and the whole body must
// have come within `total` of its head. A client that falls behind the rate or the total
// is cut off; one that is merely idle too long gets the idle error.
#pragma once

#include <chrono>
#include <cstdint>

namespace service::init::httpserver {

struct BodyLimits {
  std::chrono::milliseconds idle{60000};    // zero: no limit
  uint64_t min_rate = 240;                  // bytes per second; zero: no minimum
  std::chrono::milliseconds grace{5000};    // waiting time before the rate counts
  std::chrono::milliseconds total{600000};  // from the head to the last byte; zero: no limit
};

class BodyPace {
 public:
  using Clock = std::chrono::steady_clock;
  BodyPace() = default;
  BodyPace(const BodyLimits& limits, Clock::time_point begun) : limits_(limits), begun_(begun) {}

  // The next wait for the peer, starting at `now`: how long it may last (zero: no limit),
  // and whether running out means the body is too slow rather than the peer idle.
  struct Wait {
    std::chrono::milliseconds timeout{0};
    bool too_slow = false;
  };
  Wait Next(Clock::time_point now) const;
  // A wait that began at `from` ended at `to`, with `bytes` more of the body.
  void Waited(Clock::time_point from, Clock::time_point to, uint64_t bytes) {
    waited_ += to - from;
    got_ += bytes;
  }

 private:
  BodyLimits limits_;
  Clock::time_point begun_;
  Clock::duration waited_{0};
  uint64_t got_ = 0;
};

}  // namespace service::init::httpserver
