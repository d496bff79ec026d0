/*
 * Runs queued jobs first in, first out on a fixed set of threads, some of them kept asleep. Post
 * queues a job and asks ShouldWake whether a sleeper is needed; Loop takes jobs until the queue is
 * empty, then sleeps; Watch asks again while jobs wait. The queue and the counters are shared
 * under mu_, which is released while a job runs.
 */
#include "service/init/httpserver/worker_pool.h"

#include <algorithm>

namespace service::httpserver {

namespace {
// The watchdog parks after this many checks found nothing queued.
constexpr int kIdleChecksBeforePark = 200;
}  // namespace

WorkerPool::WorkerPool(int threads, int awake) {
  threads_count_ = std::max(1, threads);
  if (awake <= 0) awake = static_cast<int>(std::thread::hardware_concurrency());
  // hardware_concurrency() may return 0, which becomes 1 here; 8 cores with 3 threads give 3.
  awake_target_ = std::clamp(awake, 1, threads_count_);
  busy_since_.assign(static_cast<size_t>(threads_count_), Clock::time_point::max());
  for (int i = 0; i < threads_count_; ++i) {
    threads_.emplace_back([this, i] { Loop(static_cast<size_t>(i)); });
  }
  threads_.emplace_back([this] { Watch(); });
}

WorkerPool::~WorkerPool() { Stop(); }

bool WorkerPool::ShouldWake(Clock::time_point now) const {
  if (sleeping_ - waking_ <= 0) return false;  // nobody left to wake
  // Notified workers count as awake: 8 threads with 5 sleeping and 1 waking give 4.
  const int awake = threads_count_ - sleeping_ + waking_;
  if (awake < awake_target_) return true;
  if (waking_ > 0) return false;  // one is on its way
  int blocked = 0;
  for (auto since : busy_since_) {
    if (since != Clock::time_point::max() && now - since >= kStuck) ++blocked;
  }
  return blocked >= awake;
}

void WorkerPool::Post(std::function<void()> job) {
  std::unique_lock<std::mutex> lock(mu_);
  // Stop() empties threads_ as it sets stopping_, so no worker is left to rely on; the job runs
  // unlocked and may itself post.
  if (stopping_ && threads_.empty()) {
    lock.unlock();
    job();
    return;
  }
  jobs_.push_back(std::move(job));
  bool wake = ShouldWake(Clock::now());
  // Counted before unlocking, so the next Post() sees this worker as on its way.
  if (wake) ++waking_;
  const bool wake_watcher = watcher_parked_;
  watcher_parked_ = false;
  lock.unlock();
  if (wake) work_cv_.notify_one();
  if (wake_watcher) watch_cv_.notify_one();
}

void WorkerPool::Stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    threads.swap(threads_);
  }
  work_cv_.notify_all();
  watch_cv_.notify_all();
  // Joined without mu_, which the workers need to finish; a second Stop() finds no threads to
  // join.
  for (auto& t : threads) t.join();
  // Jobs posted while the threads were ending.
  std::deque<std::function<void()>> rest;
  {
    std::lock_guard<std::mutex> lock(mu_);
    rest.swap(jobs_);
  }
  for (auto& job : rest) job();
}

void WorkerPool::Loop(size_t index) {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    // Checked before stopping_, so the queue is drained before a worker ends.
    if (!jobs_.empty()) {
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      busy_since_[index] = Clock::now();
      lock.unlock();
      job();
      job = nullptr;  // captured state released outside the lock
      lock.lock();
      busy_since_[index] = Clock::time_point::max();
      continue;
    }
    if (stopping_) return;
    ++sleeping_;
    work_cv_.wait(lock);
    --sleeping_;
    // Stop() and spurious wake-ups rouse workers nobody counted, so the count must not drop below
    // zero.
    if (waking_ > 0) --waking_;
  }
}

void WorkerPool::Watch() {
  std::unique_lock<std::mutex> lock(mu_);
  int idle_checks = 0;
  while (!stopping_) {
    if (idle_checks >= kIdleChecksBeforePark) {
      watcher_parked_ = true;
      watch_cv_.wait(lock, [this] { return !watcher_parked_ || stopping_; });
      idle_checks = 0;
      continue;
    }
    // With kStuck at 1000 microseconds, 200 empty checks park the watchdog after about 0.2
    // seconds.
    watch_cv_.wait_for(lock, kStuck);
    if (jobs_.empty()) {
      ++idle_checks;
      continue;
    }
    idle_checks = 0;
    if (ShouldWake(Clock::now())) {
      ++waking_;
      work_cv_.notify_one();
    }
  }
}

}  // namespace service::httpserver
