#include "service/util/trace/trace.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <set>
#include <thread>

namespace service::util::trace {
namespace {

using std::chrono::system_clock;
using namespace std::chrono_literals;

// 2024-03-05 14:30:07 UTC.
const system_clock::time_point kTime = system_clock::from_time_t(1709649007);

class TraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void TearDown() override { SetClock(nullptr); }
};

// Declared first: it must be the process's first id.
TEST_F(TraceTest, FirstIdOfTheProcessEndsInOne) {
  std::string id = NewTraceID();
  EXPECT_EQ(id.substr(id.size() - 2), "-1") << id;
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
  setenv("TZ", "CST-8", 1);
  tzset();
  EXPECT_EQ(FormatTraceID(1, kTime, 1), "trace-id-1-2024.03.05.22.30.07-1");
}

TEST_F(TraceTest, SameMillisecondDiffersInNumber) {
  SetClock([] { return kTime + 120ms; });
  std::string prefix = "trace-id-" + std::to_string(getpid()) + "-2024.03.05.14.30.07.12-";
  std::string a = NewTraceID(), b = NewTraceID();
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
        got[t].push_back(std::stoull(id.substr(id.rfind('-') + 1)));
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<uint64_t> all;
  for (const auto& g : got) all.insert(g.begin(), g.end());
  ASSERT_EQ(all.size(), size_t{kThreads * kEach});
  EXPECT_EQ(*all.rbegin() - *all.begin(), uint64_t{kThreads * kEach - 1});
}

}  // namespace
}  // namespace service::util::trace
