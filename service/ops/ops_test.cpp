/*
 * Drives the endpoints through an engine in the same process: each test builds Endpoints,
 * registers the routes and compares the responses, while the prefix rules are tested as a plain
 * function. The readiness checks are lambdas that the tests steer through an atomic flag or a
 * promise, because they run on a thread other than the test's.
 */
#include "service/ops/ops.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "service/metrics/metrics.h"

namespace service::ops {
namespace {

using ::testing::HasSubstr;
namespace engine = service::web::engine;

engine::Response Get(const engine::Engine& e, const std::string& path) {
  engine::Request req;
  req.method = "GET";
  req.target = path;
  return e.Serve(std::move(req));
}

// An empty `error` means the prefix must be accepted and equal `want`; otherwise `error` has to be
// a part of the message.
TEST(OpsTest, CleanPrefix) {
  struct Case {
    std::string in, want, error;
  } cases[] = {
      {"", "/-/", ""},
      {"/-/", "/-/", ""},
      {"ops", "/ops/", ""},
      {"/ops", "/ops/", ""},
      {"/a/b/", "/a/b/", ""},
      {"/", "/", ""},
      {"//ops/", "", "empty path segment"},
      {"/a/../b", "", "\".\" or \"..\" segment"},
      {"/ops?x=1", "", "not a plain path prefix"},
      {"/o ps", "", "not a plain path prefix"},
      {"/:id/", "", "not a plain path prefix"},
      {"/%2e%2e/", "", "not a plain path prefix"},
  };
  for (const auto& c : cases) {
    auto got = CleanPrefix(c.in);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << c.in << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.in;
    } else {
      ASSERT_FALSE(got.ok()) << c.in;
      EXPECT_THAT(got.error().Message(), HasSubstr(c.error)) << c.in;
    }
  }
}

TEST(OpsTest, HealthReadinessAndMetrics) {
  // Atomic because the test changes it while the check reads it on its own thread. The check holds
  // it by reference, so it is declared before the endpoints.
  std::atomic<bool> redis_up{true};
  Endpoints ops({"/-/", [&](const contextx::Context& ctx) {
                   EXPECT_TRUE(ctx.Deadline().has_value());
                   return redis_up ? util::Error{} : util::Error::New("redis: connection refused");
                 }});
  engine::Engine e;
  ops.Register(e);
  // The default registry is shared by the whole process, so the counter has a name of its own to
  // be sure of the value 1 below.
  metrics::Default().Counters("quorv_ops_test_total", "A counter of this test.").Get().Inc();

  auto health = Get(e, "/-/healthz");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, R"({"status":"ok"})");
  EXPECT_EQ(health.headers.Get("Content-Type"), "application/json; charset=utf-8");

  EXPECT_EQ(Get(e, "/-/readyz").body, R"({"status":"ready"})");
  // No check is in flight between these probes, so each starts a new one and the change shows at
  // the very next probe.
  redis_up = false;
  auto down = Get(e, "/-/readyz");
  EXPECT_EQ(down.status, 503);
  EXPECT_EQ(down.body, R"({"status":"not ready","reason":"redis: connection refused"})");
  redis_up = true;
  EXPECT_EQ(Get(e, "/-/readyz").status, 200);

  auto m = Get(e, "/-/metrics");
  EXPECT_EQ(m.status, 200);
  EXPECT_EQ(m.headers.Get("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_THAT(m.body, HasSubstr("\nquorv_ops_test_total 1\n"));
  EXPECT_THAT(m.body, HasSubstr("\nprocess_open_fds "));

  // The check would pass at this point, so the 503 below comes from the shutdown flag alone.
  // Health stays 200, as the process still serves.
  ops.BeginShutdown();
  auto closing = Get(e, "/-/readyz");
  EXPECT_EQ(closing.status, 503);
  EXPECT_EQ(closing.body, R"({"status":"not ready","reason":"shutting down"})");
  EXPECT_EQ(Get(e, "/-/healthz").status, 200);
  EXPECT_EQ(Get(e, "/-/other").status, 404);
}

// A check that hangs answers each probe at its deadline, and probes that come meanwhile
// share the one check in flight instead of starting more.
TEST(OpsTest, AHungCheckCostsOneThreadAndAnswersAtTheDeadline) {
  std::promise<void> release;
  // Shared, because more than one check waits on it; once the promise is set, later checks pass
  // the wait at once.
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> started{0};
  Options opt{"/x/", [&](const contextx::Context&) {
                ++started;
                released.wait();
                return util::Error{};
              }};
  // Short, so that the three probes that time out take about 300 ms together.
  opt.ready_timeout = std::chrono::milliseconds(100);
  Endpoints ops(opt);
  engine::Engine e;
  ops.Register(e);
  // The first probe starts the check; the other two find it still running and wait for it, each up
  // to its own deadline. Hence three answers but one start.
  for (int i = 0; i < 3; ++i) {
    auto r = Get(e, "/x/readyz");
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, R"({"status":"not ready","reason":"readiness check timed out"})");
  }
  EXPECT_EQ(started, 1);
  release.set_value();
  // Probes pass once the hung check has finished; the one after that runs a fresh check.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int status = 0;
  // The first probes after the release may still join the old check or already start a new one,
  // and both end without an error. The ten seconds only bound the wait on a slow machine.
  while (std::chrono::steady_clock::now() < deadline && status != 200) {
    status = Get(e, "/x/readyz").status;
  }
  EXPECT_EQ(status, 200);
  // A 200 means the check has finished and `running` is false again. With no other probe about,
  // the next one must start exactly one check.
  const int before = started;
  EXPECT_EQ(Get(e, "/x/readyz").status, 200);
  EXPECT_EQ(started, before + 1);
}

}  // namespace
}  // namespace service::ops
