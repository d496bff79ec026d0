// A bounded set of threads running jobs in the order they were posted. Handler chains block
// (platform calls, Redis, files), so they run here and never on the I/O threads.
//
// Waking a thread costs a system call and a task switch, more than a short job itself. So
// only about as many workers as there are cores are kept awake to take jobs; the others sleep
// and are woken when the awake ones look blocked: all of them busy with one job for longer
// than kStuck. A watchdog checks that while jobs wait, so a queued job never waits for long
// behind blocked workers while a sleeping one could take it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace service::httpserver {

class WorkerPool {
 public:
  static constexpr std::chrono::microseconds kStuck{1000};

  // `threads` workers at most; `awake` of them (the core count when 0) take jobs without
  // being woken first.
  explicit WorkerPool(int threads, int awake = 0);
  ~WorkerPool();  // Stop()
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `job`.
  void Post(std::function<void()> job);
  // Runs the jobs already queued, then ends the threads. Jobs posted afterwards still run,
  // on the posting thread.
  void Stop();

 private:
  using Clock = std::chrono::steady_clock;
  void Loop(size_t index);
  void Watch();
  // Under mu_: wakes one sleeping worker when the awake ones are too few or all look blocked.
  bool ShouldWake(Clock::time_point now) const;

  std::mutex mu_;
  std::condition_variable work_cv_, watch_cv_;
  std::deque<std::function<void()>> jobs_;
  std::vector<Clock::time_point> busy_since_;  // per worker; max() when not running a job
  int threads_count_ = 0;
  int awake_target_ = 1;
  int sleeping_ = 0;
  int waking_ = 0;  // notified, not yet running
  bool watcher_parked_ = false;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace service::httpserver
