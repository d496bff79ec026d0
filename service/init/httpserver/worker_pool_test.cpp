#include "service/init/httpserver/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <set>

namespace service::httpserver {
namespace {

using namespace std::chrono_literals;

TEST(WorkerPoolTest, RunsEveryJobOnItsThreads) {
  std::atomic<int> done{0};
  std::mutex mu;
  std::set<std::thread::id> ids;
  {
    WorkerPool pool(3);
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

TEST(WorkerPoolTest, BlockedWorkersDoNotHoldBackOthers) {
  // One worker awake at a time; the sleeping ones are woken as the awake ones block.
  WorkerPool pool(4, 1);
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> blocked{0};
  for (int i = 0; i < 3; ++i) {
    pool.Post([gate, &blocked] {
      ++blocked;
      gate.wait();
    });
  }
  std::promise<void> ran;
  pool.Post([&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(blocked, 3);
  release.set_value();
}

TEST(WorkerPoolTest, JobsPostedAfterStopStillRun) {
  WorkerPool pool(1);
  pool.Stop();
  bool ran = false;
  pool.Post([&] { ran = true; });
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace service::httpserver
