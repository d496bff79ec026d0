#include "service/init/httpserver/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <set>

namespace service::httpserver {
namespace {

using namespace std::chrono_literals;

// Waits until `cond` holds or `timeout` passes; the last value of `cond`.
template <class Cond>
bool WaitFor(Cond cond, std::chrono::milliseconds timeout = 10s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return cond();
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(WorkerPoolTest, RunsEveryJobOnItsThreads) {
  std::atomic<int> done{0};
  std::mutex mu;
  std::set<std::thread::id> ids;
  {
    WorkerPool pool({.min_threads = 3, .max_threads = 3});
    // Posted from several threads at once, some while workers sleep.
    std::vector<std::thread> posters;
    for (int p = 0; p < 4; ++p) {
      posters.emplace_back([&] {
        for (int i = 0; i < 5000; ++i) {
          pool.Post([&] {
            std::lock_guard<std::mutex> lock(mu);
            ids.insert(std::this_thread::get_id());
            ++done;
          });
          if (i % 1000 == 0) std::this_thread::sleep_for(1ms);
        }
      });
    }
    for (auto& t : posters) t.join();
  }  // the destructor runs what is still queued
  EXPECT_EQ(done, 20000);
  EXPECT_LE(ids.size(), 3u);
  EXPECT_EQ(ids.count(std::this_thread::get_id()), 0u);
}

// Jobs that block until released.
class Gate {
 public:
  std::function<void()> Job() {
    return [this, gate = gate_] {
      ++blocked_;
      gate.wait();
    };
  }
  void Release() { release_.set_value(); }
  int blocked() const { return blocked_; }

 private:
  std::promise<void> release_;
  std::shared_future<void> gate_ = release_.get_future().share();
  std::atomic<int> blocked_{0};
};

TEST(WorkerPoolTest, GrowsWhileWorkersAreBlockedAndRetiresIdleOnes) {
  WorkerPool pool({.min_threads = 2, .max_threads = 200, .awake = 1, .idle = 100ms});
  EXPECT_EQ(pool.Threads(), 2);
  // Far more blocked jobs than the minimum: each gets a worker of its own.
  Gate gate;
  for (int i = 0; i < 64; ++i) pool.Post(gate.Job());
  ASSERT_TRUE(WaitFor([&] { return gate.blocked() == 64; })) << gate.blocked();
  // A job behind them still runs.
  std::promise<void> ran;
  pool.Post([&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_GE(pool.Threads(), 65);
  gate.Release();
  // Idle for longer than `idle`: back to the minimum.
  EXPECT_TRUE(WaitFor([&] { return pool.Threads() == 2; })) << pool.Threads();
  // And it grows again when needed.
  Gate again;
  for (int i = 0; i < 8; ++i) pool.Post(again.Job());
  EXPECT_TRUE(WaitFor([&] { return again.blocked() == 8; })) << again.blocked();
  again.Release();
}

TEST(WorkerPoolTest, NeverMoreThanTheMaximum) {
  WorkerPool pool({.min_threads = 1, .max_threads = 3, .idle = 50ms});
  Gate gate;
  for (int i = 0; i < 10; ++i) pool.Post(gate.Job());
  ASSERT_TRUE(WaitFor([&] { return gate.blocked() == 3; }));
  // The others wait for a worker.
  EXPECT_FALSE(WaitFor([&] { return gate.blocked() > 3; }, 100ms));
  EXPECT_EQ(pool.Threads(), 3);
  gate.Release();
  EXPECT_TRUE(WaitFor([&] { return gate.blocked() == 10; }));
}

TEST(WorkerPoolTest, JobsPostedAfterStopStillRun) {
  WorkerPool pool({.min_threads = 1});
  pool.Stop();
  bool ran = false;
  pool.Post([&] { ran = true; });
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace service::httpserver
