/*
 * Waits for a descriptor with poll, measuring against one fixed deadline so that interrupted calls
 * do not extend the wait.
 */
#include "service/init/httpserver/blocking_socket.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace service::init::httpserver {

bool WaitReady(int fd, short events, std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  const bool bounded = timeout.count() > 0;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    int wait = -1;
    if (bounded) {
      // Rounded up: 0.4 ms left must wait 1 ms, since a wait of 0 could report the timeout early.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      wait = static_cast<int>(std::clamp<int64_t>(left.count(), 0, INT32_MAX));
    }
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, wait);
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return true;  // let the operation itself report the error
  }
}

}  // namespace service::init::httpserver
