// Waiting on a condition instead of sleeping and hoping: a test that needs another thread or
// process to reach some state polls that state itself, up to a deadline that only a fault
// (a hang, a state never reached) runs out.
#pragma once

#include <chrono>
#include <thread>

namespace test_support {

// Polls `done` until it returns true or `timeout` passes; the last answer of `done`.
template <class Pred>
bool WaitUntil(Pred&& done, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace test_support
