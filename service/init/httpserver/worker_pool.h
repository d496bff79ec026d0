// A fixed set of threads running jobs in the order they were posted. Handler chains block
// (platform calls, Redis, files), so they run here and never on the I/O threads.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace service::httpserver {

class WorkerPool {
 public:
  explicit WorkerPool(int threads);
  ~WorkerPool();  // Stop()
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `job`; a sleeping worker is woken only when there is one.
  void Post(std::function<void()> job);
  // Runs the jobs already queued, then ends the threads. Jobs posted afterwards still run,
  // on the posting thread.
  void Stop();

 private:
  void Loop();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  int sleeping_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace service::httpserver
