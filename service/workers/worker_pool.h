// Threads running jobs in the order they were posted: the listener's handler chains, which
// block (platform calls, Redis, files, a request body arriving slowly) and so never run on
// its I/O threads, and the searches an export sends side by side. A job that blocks must
// never hold up the jobs behind it.
//
// The pool is elastic. Waking a thread costs a system call and a task switch, more than a
// short job itself, so only about as many workers as there are cores take jobs without being
// woken. A worker inside one job for longer than kStuck counts as blocked, not busy: a
// watchdog counts those while any job runs or waits, and for each one another worker is
// woken or, when none sleeps, started, up to the maximum. Sleepers are woken last in, first
// out, so under light load the same few workers do the work; one that has slept for the idle
// time ends, down to the minimum.
//
// Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace service::workers {

class WorkerPool {
 public:
  static constexpr std::chrono::microseconds kStuck{1000};

  struct Options {
    int min_threads = 0;  // kept however idle; the core count when 0
    int max_threads = 1024;
    int awake = 0;  // take jobs without being woken first; the core count when 0
    std::chrono::milliseconds idle{10000};  // a sleeper above the minimum ends after this
  };

  explicit WorkerPool(Options options);
  ~WorkerPool();  // Stop()
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `job`.
  void Post(std::function<void()> job);
  // Queues `job` unless every worker the pool may have is inside a job and `max_waiting`
  // jobs already wait; false (and `job` dropped) then.
  bool TryPost(std::function<void()> job, size_t max_waiting);
  // Runs the jobs already queued, then ends the threads. Jobs posted afterwards run at once,
  // on the posting thread.
  void Stop();
  // Workers alive now, running or asleep.
  int Threads() const;
  // Whether every worker the pool may have is inside a job.
  bool Full() const;
  // Whether the watchdog sleeps until the next Post, as it does after a while with nothing
  // queued and nobody in a job it has not yet counted as blocked.
  bool WatchdogParked() const;

 private:
  using Clock = std::chrono::steady_clock;
  struct Worker;
  void Loop(Worker* self);
  void Watch();
  // Under mu_: whether one more worker should take the queued jobs.
  bool ShouldWake(Clock::time_point now) const;
  // Under mu_: the sleeper to notify (after unlocking), or nullptr when one was started.
  Worker* WakeOne();
  void JoinExited();  // under mu_

  const Options opt_;
  mutable std::mutex mu_;
  std::condition_variable watch_cv_;
  std::deque<std::function<void()>> jobs_;
  std::list<Worker> workers_;      // stable addresses; exited ones are joined lazily
  std::vector<Worker*> sleeping_;  // the most recent sleeper last
  int live_ = 0;                   // started and not ended
  int busy_ = 0;                   // inside a job
  int stuck_ = 0;                  // inside one job for longer than kStuck
  int waking_ = 0;                 // woken or started, not yet looking for jobs
  Clock::time_point last_start_;   // when the latest job began
  bool watcher_parked_ = false;
  bool stopping_ = false;
  std::thread watcher_;
};

}  // namespace service::workers
