#include "service/workers/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "test/support/wait.h"

namespace service::workers {
namespace {

using namespace std::chrono_literals;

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
  ASSERT_TRUE(test_support::WaitUntil([&] { return gate.blocked() == 64; })) << gate.blocked();
  // A job behind them still runs.
  std::promise<void> ran;
  pool.Post([&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_GE(pool.Threads(), 65);
  gate.Release();
  // Idle for longer than `idle`: back to the minimum.
  EXPECT_TRUE(test_support::WaitUntil([&] { return pool.Threads() == 2; })) << pool.Threads();
  // And it grows again when needed.
  Gate again;
  for (int i = 0; i < 8; ++i) pool.Post(again.Job());
  EXPECT_TRUE(test_support::WaitUntil([&] { return again.blocked() == 8; })) << again.blocked();
  again.Release();
}

TEST(WorkerPoolTest, NeverMoreThanTheMaximum) {
  WorkerPool pool({.min_threads = 1, .max_threads = 3, .idle = 50ms});
  Gate gate;
  for (int i = 0; i < 10; ++i) pool.Post(gate.Job());
  ASSERT_TRUE(test_support::WaitUntil([&] { return gate.blocked() == 3; }));
  // The others wait for a worker.
  EXPECT_FALSE(test_support::WaitUntil([&] { return gate.blocked() > 3; }, 100ms));
  EXPECT_EQ(pool.Threads(), 3);
  gate.Release();
  EXPECT_TRUE(test_support::WaitUntil([&] { return gate.blocked() == 10; }));
}

// Work posted after the watchdog parked is still served, and when it needs another worker
// the watchdog, woken by the Post, provides one: first by starting a thread, then by waking
// the one that sleeps.
TEST(WorkerPoolTest, APostWakesTheParkedWatchdog) {
  WorkerPool pool({.min_threads = 1, .max_threads = 4, .awake = 1, .idle = 1h});
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(test_support::WaitUntil([&] { return pool.WatchdogParked(); }));
    // Posted back to back: when the second arrives, the only worker is still on its way to
    // the first, so the Post itself sees no reason to wake another. Once the first job has
    // blocked for kStuck, only the watchdog can hand the second to someone.
    Gate gate;
    std::promise<void> ran;
    pool.Post(gate.Job());
    pool.Post([&] { ran.set_value(); });
    EXPECT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_EQ(gate.blocked(), 1);
    gate.Release();
    EXPECT_EQ(pool.Threads(), 2);  // grown once, then the sleeper is reused
  }
}

// The jobs start in the order they were posted: with one worker they run one after another
// in that order, also when they queue up behind a blocked job and come from several threads
// at once (each thread's jobs in its order). With more workers only the hand-out order is
// promised; the jobs then overlap.
TEST(WorkerPoolTest, JobsRunInTheOrderPosted) {
  struct Case {
    int posters;
    int jobs_each;
  };
  for (const Case c : {Case{1, 2000}, Case{4, 500}}) {
    SCOPED_TRACE(c.posters);
    WorkerPool pool({.min_threads = 1, .max_threads = 1});
    Gate gate;
    pool.Post(gate.Job());
    ASSERT_TRUE(test_support::WaitUntil([&] { return gate.blocked() == 1; }));
    std::vector<std::pair<int, int>> ran;  // (poster, sequence); touched by the worker only
    std::vector<std::thread> posters;
    for (int p = 0; p < c.posters; ++p) {
      posters.emplace_back([&, p] {
        for (int i = 0; i < c.jobs_each; ++i) pool.Post([&ran, p, i] { ran.emplace_back(p, i); });
      });
    }
    // Jobs queue behind the blocked one; with several posters, the later ones post while
    // the worker runs them.
    for (int p = 0; p < c.posters; ++p) {
      posters[p].join();
      if (p == (c.posters - 1) / 2) gate.Release();
    }
    std::promise<void> done;
    pool.Post([&] { done.set_value(); });
    ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
    ASSERT_EQ(ran.size(), static_cast<size_t>(c.posters * c.jobs_each));
    std::vector<int> next(c.posters, 0);
    for (const auto& [p, i] : ran) {
      ASSERT_EQ(i, next[p]) << "poster " << p;
      ++next[p];
    }
  }
}

// A quick job posted while every worker is inside a slow one runs at once on a worker of its
// own, as long as the maximum allows another. At the maximum it waits in the queue (Post
// never blocks, and never runs the job on the posting thread) until a slow job ends.
TEST(WorkerPoolTest, AQuickJobBehindBlockedWorkers) {
  struct Case {
    const char* name;
    WorkerPool::Options options;
    int slow;
    bool runs_while_blocked;
  };
  const Case cases[] = {
      {"one awake worker grows", {.min_threads = 1, .max_threads = 4, .awake = 1}, 3, true},
      {"every awake worker blocked", {.min_threads = 2, .max_threads = 8, .awake = 2}, 2, true},
      {"a blocked minimum above awake", {.min_threads = 3, .max_threads = 4, .awake = 1}, 3, true},
      {"at the maximum", {.min_threads = 1, .max_threads = 3, .awake = 1}, 3, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WorkerPool pool(c.options);
    Gate gate;
    for (int i = 0; i < c.slow; ++i) pool.Post(gate.Job());
    ASSERT_TRUE(test_support::WaitUntil([&] { return gate.blocked() == c.slow; }))
        << gate.blocked();
    std::promise<std::thread::id> ran;
    auto on = ran.get_future();
    pool.Post([&] { ran.set_value(std::this_thread::get_id()); });
    if (c.runs_while_blocked) {
      EXPECT_EQ(on.wait_for(10s), std::future_status::ready);
    } else {
      EXPECT_EQ(on.wait_for(100ms), std::future_status::timeout);
      EXPECT_EQ(pool.Threads(), c.options.max_threads);
    }
    gate.Release();
    ASSERT_EQ(on.wait_for(10s), std::future_status::ready);
    EXPECT_NE(on.get(), std::this_thread::get_id());
    EXPECT_LE(pool.Threads(), c.options.max_threads);
  }
}

TEST(WorkerPoolTest, JobsPostedAfterStopStillRun) {
  WorkerPool pool({.min_threads = 1});
  pool.Stop();
  bool ran = false;
  pool.Post([&] { ran = true; });
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace service::workers
