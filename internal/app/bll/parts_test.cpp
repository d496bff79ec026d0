// Parts of a long search run side by side on the service's pool, each once, never more than
// kSearchesAtOnce at a time; a busy pool or a cancelled export never leaves the caller
// waiting, and a helper the pool starts late touches nothing of a finished run.
#include "internal/app/bll/parts.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <vector>

#include "service/contextx/context.h"
#include "test/support/wait.h"

namespace app::bll {
namespace {

using namespace std::chrono_literals;
using service::workers::WorkerPool;

TEST(RunPartsTest, EachPartOnceAndSideBySideOnThePool) {
  WorkerPool pool(WorkerPool::Options{.min_threads = 1, .max_threads = 8});
  constexpr std::size_t kParts = 40;
  std::vector<std::atomic<int>> ran(kParts);
  std::atomic<int> inside{0}, most{0};
  RunParts(&pool, kParts, [&](std::size_t i) {
    const int now = ++inside;
    for (int m = most; now > m && !most.compare_exchange_weak(m, now);) {
    }
    // The first two parts meet: only a helper on the pool can bring the second one in.
    if (i < 2) {
      EXPECT_TRUE(test_support::WaitUntil([&] { return most >= 2; }));
    }
    ++ran[i];
    --inside;
  });
  for (std::size_t i = 0; i < kParts; ++i) EXPECT_EQ(ran[i], 1) << "part " << i;
  EXPECT_GE(most, 2);
  EXPECT_LE(most, static_cast<int>(kSearchesAtOnce));
}

TEST(RunPartsTest, ABusyPoolLeavesThePartsToTheCaller) {
  // The pool's only thread is held until the run is over; its helpers start only then.
  WorkerPool pool(WorkerPool::Options{.min_threads = 1, .max_threads = 1});
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  pool.Post([released] { released.wait(); });
  std::vector<int> order;
  RunParts(&pool, 5, [&](std::size_t i) { order.push_back(static_cast<int>(i)); });
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  release.set_value();
  pool.Stop();  // the late helpers run now, and find the run closed
}

TEST(RunPartsTest, NoPartStartsOnceTheContextIsCancelled) {
  for (WorkerPool* pool : {static_cast<WorkerPool*>(nullptr), new WorkerPool({})}) {
    SCOPED_TRACE(pool ? "on a pool" : "without a pool");
    auto ctx = service::contextx::Context().WithCancel();
    service::contextx::Bind bind(ctx);
    std::atomic<int> ran{0};
    RunParts(pool, 100, [&](std::size_t) {
      ++ran;
      ctx.Cancel();
    });
    EXPECT_GE(ran, 1);
    EXPECT_LE(ran, static_cast<int>(kSearchesAtOnce));
    delete pool;
  }
}

}  // namespace
}  // namespace app::bll
