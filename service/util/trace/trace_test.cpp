/*
 * Tests the layout of trace ids and the counter behind them. Layout cases call FormatTraceID with
 * fixed values in a fixed time zone, while the counter cases parse the number at the end of real
 * ids. The counter is shared by the whole process, so those cases compare numbers with one
 * another, and the one check of an absolute value runs in a child process.
 */
#include "service/util/trace/trace.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <thread>

#include "test/support/scoped_env.h"

namespace service::util::trace {
namespace {

using std::chrono::system_clock;
using namespace std::chrono_literals;

// 2024-03-05 14:30:07 UTC.
const system_clock::time_point kTime = system_clock::from_time_t(1709649007);

class TraceTest : public ::testing::Test {
 protected:
  void SetUp() override { zone_.Set("TZ", "UTC"); }
  // Removes a test's fake clock, which would otherwise stay set for later tests in the process.
  void TearDown() override { SetClock(nullptr); }
  test_support::ScopedEnv zone_;
};

// The first id of a fresh process, whatever ran before in this one: the "threadsafe" death
// test style runs the statement in a newly started copy of this binary, where no id was
// made yet.
TEST_F(TraceTest, FirstIdOfTheProcessEndsInOne) {
  // The flag is global, so the old style is kept and put back after the check.
  const std::string style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::string id = NewTraceID();
        std::fprintf(stderr, "first id %s\n", id.c_str());
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "first id trace-id-[0-9]+-[0-9.]+-1\n");
  GTEST_FLAG_SET(death_test_style, style);
}

TEST_F(TraceTest, Format) {
  struct Case {
    system_clock::duration after;
    uint64_t n;
    const char* want;
  };
  const Case cases[] = {
      {120ms, 1, "trace-id-4242-2024.03.05.14.30.07.12-1"},
      {0ms, 1, "trace-id-4242-2024.03.05.14.30.07-1"},  // no fraction at all
      {5ms, 7, "trace-id-4242-2024.03.05.14.30.07.005-7"},
      {100ms, 1000, "trace-id-4242-2024.03.05.14.30.07.1-1000"},
      {999999us, 2, "trace-id-4242-2024.03.05.14.30.07.999-2"},  // truncated, not rounded
      {400us, 3, "trace-id-4242-2024.03.05.14.30.07-3"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatTraceID(4242, kTime + c.after, c.n), c.want);
  // POSIX zone strings count hours west of UTC, so CST-8 is eight hours ahead and 14:30 reads
  // 22:30.
  zone_.Set("TZ", "CST-8");
  EXPECT_EQ(FormatTraceID(1, kTime, 1), "trace-id-1-2024.03.05.22.30.07-1");
}

TEST_F(TraceTest, SameMillisecondDiffersInNumber) {
  SetClock([] { return kTime + 120ms; });
  std::string prefix = "trace-id-" + std::to_string(getpid()) + "-2024.03.05.14.30.07.12-";
  std::string a = NewTraceID(), b = NewTraceID();
  // rfind with position 0 only tests whether the id starts with the prefix.
  ASSERT_EQ(a.rfind(prefix, 0), 0u) << a;
  ASSERT_EQ(b.rfind(prefix, 0), 0u) << b;
  EXPECT_EQ(std::stoull(b.substr(prefix.size())), std::stoull(a.substr(prefix.size())) + 1);
}

TEST_F(TraceTest, ThreadsNeverShareANumber) {
  constexpr int kThreads = 8, kEach = 2000;
  std::vector<std::vector<uint64_t>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::string id = NewTraceID();
        // Each thread appends only to its own slot, and the outer vector never grows, so no lock
        // is needed.
        got[t].push_back(std::stoull(id.substr(id.rfind('-') + 1)));
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<uint64_t> all;
  for (const auto& g : got) all.insert(g.begin(), g.end());
  ASSERT_EQ(all.size(), size_t{kThreads * kEach});
  // With 16000 distinct numbers, a span of 15999 means that none was skipped.
  EXPECT_EQ(*all.rbegin() - *all.begin(), uint64_t{kThreads * kEach - 1});
}

}  // namespace
}  // namespace service::util::trace
