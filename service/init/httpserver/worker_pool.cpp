#include "service/init/httpserver/worker_pool.h"

namespace service::httpserver {

WorkerPool::WorkerPool(int threads) {
  for (int i = 0; i < std::max(1, threads); ++i) threads_.emplace_back([this] { Loop(); });
}

WorkerPool::~WorkerPool() { Stop(); }

void WorkerPool::Post(std::function<void()> job) {
  std::unique_lock<std::mutex> lock(mu_);
  if (stopping_ && threads_.empty()) {
    lock.unlock();
    job();
    return;
  }
  jobs_.push_back(std::move(job));
  // A wake-up is a system call and a task switch: only for a worker that sleeps.
  const bool wake = sleeping_ > 0;
  lock.unlock();
  if (wake) cv_.notify_one();
}

void WorkerPool::Stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    threads.swap(threads_);
  }
  cv_.notify_all();
  for (auto& t : threads) t.join();
  // Jobs posted while the threads were ending.
  std::deque<std::function<void()>> rest;
  {
    std::lock_guard<std::mutex> lock(mu_);
    rest.swap(jobs_);
  }
  for (auto& job : rest) job();
}

void WorkerPool::Loop() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (!jobs_.empty()) {
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      job = nullptr;  // captured state released outside the lock
      lock.lock();
      continue;
    }
    if (stopping_) return;
    ++sleeping_;
    cv_.wait(lock);
    --sleeping_;
  }
}

}  // namespace service::httpserver
