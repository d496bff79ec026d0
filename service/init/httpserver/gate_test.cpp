#include "service/init/httpserver/gate.h"

#include <gtest/gtest.h>

#include <vector>

namespace service::init::httpserver {
namespace {

using namespace std::chrono_literals;

// Two turns, two places in the queue: the fifth request is refused; turns pass to the
// waiters in arrival order, a withdrawn waiter is skipped, and the gate is full exactly while
// every turn and place is taken.
TEST(Gate, TurnsQueueAndRefusals) {
  Gate g({.running = 2, .waiting = 2, .wait = 1s});
  std::vector<int> resumed;
  uint64_t t3 = 0, t4 = 0, unused = 0;
  EXPECT_EQ(g.Enter([] {}, &unused), Gate::Entry::kRun);
  EXPECT_EQ(g.Enter([] {}, &unused), Gate::Entry::kRun);
  EXPECT_FALSE(g.Full());
  EXPECT_EQ(g.Enter([&] { resumed.push_back(3); }, &t3), Gate::Entry::kWait);
  EXPECT_EQ(g.Enter([&] { resumed.push_back(4); }, &t4), Gate::Entry::kWait);
  EXPECT_TRUE(g.Full());
  EXPECT_EQ(g.Enter([] { ADD_FAILURE() << "a refused request was resumed"; }, &unused),
            Gate::Entry::kRefused);
  EXPECT_EQ(g.Waiting(), 2);

  g.Leave();  // 3's turn
  EXPECT_EQ(resumed, std::vector<int>{3});
  EXPECT_FALSE(g.Withdraw(t3)) << "a resumed request cannot withdraw";
  EXPECT_FALSE(g.Full());
  EXPECT_TRUE(g.Withdraw(t4));
  EXPECT_EQ(g.Waiting(), 0);
  EXPECT_EQ(g.Running(), 2);

  g.Leave();
  g.Leave();
  EXPECT_EQ(resumed, std::vector<int>{3});
  EXPECT_EQ(g.Running(), 0);
  EXPECT_EQ(g.Enter([] {}, &unused), Gate::Entry::kRun);
}

// No queue: past the turns every request is refused at once.
TEST(Gate, WithoutAQueueRefusesAtOnce) {
  Gate g({.running = 1, .waiting = 0});
  uint64_t t = 0;
  EXPECT_EQ(g.Enter([] {}, &t), Gate::Entry::kRun);
  EXPECT_TRUE(g.Full());
  EXPECT_EQ(g.Enter([] {}, &t), Gate::Entry::kRefused);
}

}  // namespace
}  // namespace service::init::httpserver
