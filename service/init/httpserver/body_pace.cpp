#include "service/init/httpserver/body_pace.h"

#include <algorithm>

namespace service::init::httpserver {

BodyPace::Wait BodyPace::Next(Clock::time_point now) const {
  using std::chrono::milliseconds;
  Wait w;
  auto tighten = [&](Clock::duration left, bool too_slow) {
    // A limit already reached still ends the wait, at once rather than never.
    const milliseconds ms = std::max(milliseconds(1), std::chrono::ceil<milliseconds>(left));
    if (w.timeout.count() == 0 || ms < w.timeout) w = {ms, too_slow};
  };
  if (limits_.idle.count() > 0) tighten(limits_.idle, false);
  if (limits_.min_rate > 0) {
    // Waiting may go on until the bytes that came fall behind the rate, or the grace ends.
    const auto earned = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
        static_cast<double>(got_) / static_cast<double>(limits_.min_rate)));
    tighten(std::max<Clock::duration>(limits_.grace, earned) - waited_, true);
  }
  if (limits_.total.count() > 0) tighten(begun_ + limits_.total - now, true);
  return w;
}

}  // namespace service::init::httpserver
