#include "service/workers/worker_pool.h"

#include <algorithm>
#include <cstdint>
#include <system_error>

namespace service::workers {

namespace {
// The watchdog parks after this many checks found nothing queued.
constexpr int kIdleChecksBeforePark = 200;

int CoresOr(int n) {
  return n > 0 ? n : std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}
}  // namespace

struct WorkerPool::Worker {
  std::condition_variable cv;
  bool woken = false;
  bool exited = false;
  Clock::time_point busy_since = Clock::time_point::max();  // max() when not in a job
  bool stuck = false;                                       // counted in stuck_
  std::thread thread;
};

WorkerPool::WorkerPool(Options options)
    : opt_([&] {
        options.max_threads = std::max(1, options.max_threads);
        options.min_threads = std::clamp(CoresOr(options.min_threads), 1, options.max_threads);
        options.awake = std::clamp(CoresOr(options.awake), 1, options.max_threads);
        return options;
      }()) {
  std::lock_guard<std::mutex> lock(mu_);
  for (int i = 0; i < opt_.min_threads; ++i) WakeOne();
  watcher_ = std::thread([this] { Watch(); });
}

WorkerPool::~WorkerPool() { Stop(); }

bool WorkerPool::Full() const {
  std::lock_guard<std::mutex> lock(mu_);
  return busy_ >= opt_.max_threads;
}

int WorkerPool::Threads() const {
  std::lock_guard<std::mutex> lock(mu_);
  return live_;
}

bool WorkerPool::WatchdogParked() const {
  std::lock_guard<std::mutex> lock(mu_);
  return watcher_parked_;
}

bool WorkerPool::ShouldWake(Clock::time_point now) const {
  if (stopping_) return false;
  if (sleeping_.empty() && live_ >= opt_.max_threads) return false;
  // Awake and not known to be blocked: these take the jobs.
  const int running = live_ - static_cast<int>(sleeping_.size()) - stuck_;
  if (running < opt_.awake) return true;
  if (waking_ > 0) return false;  // one is on its way
  // Every running worker is inside a job that began at least kStuck ago (the latest start
  // bounds them all), though the watchdog has not counted them yet.
  return busy_ - stuck_ >= running && now - last_start_ >= kStuck;
}

WorkerPool::Worker* WorkerPool::WakeOne() {
  ++waking_;
  if (!sleeping_.empty()) {
    Worker* w = sleeping_.back();
    sleeping_.pop_back();
    w->woken = true;
    return w;
  }
  JoinExited();
  Worker& w = workers_.emplace_back();
  ++live_;
  try {
    w.thread = std::thread([this, &w] { Loop(&w); });
  } catch (const std::system_error&) {
    // Out of threads: the jobs wait for the workers there are.
    workers_.pop_back();
    --live_;
    --waking_;
  }
  return nullptr;
}

void WorkerPool::JoinExited() {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (!it->exited) {
      ++it;
      continue;
    }
    it->thread.join();  // it has let go of mu_ and is returning
    it = workers_.erase(it);
  }
}

void WorkerPool::Post(std::function<void()> job) { TryPost(std::move(job), SIZE_MAX); }

bool WorkerPool::TryPost(std::function<void()> job, size_t max_waiting) {
  std::unique_lock<std::mutex> lock(mu_);
  if (!stopping_ && busy_ >= opt_.max_threads && jobs_.size() >= max_waiting) return false;
  if (stopping_) {
    lock.unlock();
    job();
    return true;
  }
  jobs_.push_back(std::move(job));
  Worker* wake = nullptr;
  if (ShouldWake(Clock::now())) wake = WakeOne();
  const bool wake_watcher = watcher_parked_;
  watcher_parked_ = false;
  lock.unlock();
  if (wake != nullptr) wake->cv.notify_one();
  if (wake_watcher) watch_cv_.notify_one();
  return true;
}

void WorkerPool::Stop() {
  std::unique_lock<std::mutex> lock(mu_);
  if (stopping_) return;
  stopping_ = true;
  for (Worker* w : sleeping_) w->cv.notify_one();
  lock.unlock();
  watch_cv_.notify_all();
  watcher_.join();
  lock.lock();
  // No worker starts once stopping_ is set; the ones alive drain the queue and end.
  for (Worker& w : workers_) {
    lock.unlock();
    w.thread.join();
    lock.lock();
  }
  workers_.clear();
  std::deque<std::function<void()>> rest;
  rest.swap(jobs_);
  lock.unlock();
  for (auto& job : rest) job();
}

void WorkerPool::Loop(Worker* self) {
  std::unique_lock<std::mutex> lock(mu_);
  --waking_;
  for (;;) {
    if (!jobs_.empty()) {
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      ++busy_;
      last_start_ = self->busy_since = Clock::now();
      lock.unlock();
      job();
      job = nullptr;  // captured state released outside the lock
      lock.lock();
      --busy_;
      self->busy_since = Clock::time_point::max();
      if (self->stuck) {
        self->stuck = false;
        --stuck_;
      }
      continue;
    }
    if (stopping_) break;
    self->woken = false;
    sleeping_.push_back(self);
    self->cv.wait_for(lock, opt_.idle, [&] { return self->woken || stopping_; });
    if (self->woken) {
      --waking_;  // taken off sleeping_ by whoever woke it
      continue;
    }
    sleeping_.erase(std::find(sleeping_.begin(), sleeping_.end(), self));
    if (!stopping_ && live_ > opt_.min_threads) break;  // idle for long enough: retire
  }
  --live_;
  self->exited = true;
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
    watch_cv_.wait_for(lock, kStuck);
    const auto now = Clock::now();
    for (Worker& w : workers_) {
      if (!w.stuck && w.busy_since != Clock::time_point::max() && now - w.busy_since >= kStuck) {
        w.stuck = true;
        ++stuck_;
      }
    }
    // Nothing queued, and nobody in a job who might yet turn out blocked.
    if (jobs_.empty() && busy_ == stuck_) {
      ++idle_checks;
      continue;
    }
    idle_checks = 0;
    if (!jobs_.empty() && ShouldWake(now)) {
      if (Worker* w = WakeOne()) w->cv.notify_one();
    }
  }
}

}  // namespace service::workers
