// The Redis start-up step: the client and its clean-up from C.Redis, the clean-up given on
// failure too, and the assembly stopping on that failure without extra output.
#include "internal/app/redis.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/app/config/config.h"
#include "internal/app/injector.h"
#include "test/support/log_capture.h"
#include "test/support/ports.h"
#include "test/support/support.h"

namespace app {
namespace {

using ::testing::StartsWith;

// Sets C.Redis and captures the log for one test; restores both.
class InitRedisDBTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = config::C.Redis; }
  void TearDown() override { config::C.Redis = saved_; }

  service::config::Redis saved_;
  test_support::LogCapture log_;
};

TEST_F(InitRedisDBTest, FailureGivesTheErrorAndAUsableCleanup) {
  test_support::RedisServer guarded("pw-Init-1");
  const std::string dead = "127.0.0.1:" + std::to_string(test_support::ReservePort());
  struct Case {
    std::string name;
    service::config::Redis redis;
    std::string err;  // exact, or the start when `prefix`
    bool prefix;
  };
  const Case cases[] = {
      {"unreachable",
       {"", std::vector<std::string>{dead}, "", 0},
       "Redis客户端Ping错误: redis: dial " + dead + ": Connection refused",
       false},
      {"no address",
       {"", std::nullopt, "", 0},
       "Redis客户端Ping错误: redis: no server address configured",
       false},
      {"wrong password",
       {"", std::vector<std::string>{guarded.addr()}, "not-it", 0},
       "Redis客户端Ping错误: WRONGPASS",
       true},
  };
  for (const auto& c : cases) {
    config::C.Redis = c.redis;
    auto [cli, cleanup, err] = InitRedisDB();
    EXPECT_EQ(cli, nullptr) << c.name;
    if (c.prefix) {
      EXPECT_THAT(err.Message(), StartsWith(c.err)) << c.name;
    } else {
      EXPECT_EQ(err.Message(), c.err) << c.name;
    }
    ASSERT_TRUE(cleanup) << c.name;
    cleanup();
    cleanup();  // once only: the second run does nothing

    // The assembly stops with the same error and closes the attempt without a word.
    auto built = BuildInjector();
    ASSERT_FALSE(built.ok()) << c.name;
    EXPECT_EQ(built.error().Message(), err.Message()) << c.name;
    EXPECT_EQ(log_.text(), "") << c.name;
  }
}

TEST_F(InitRedisDBTest, SuccessGivesTheClientAndTheCleanupClosesIt) {
  test_support::RedisServer guarded("pw-Init-2");
  config::C.Redis = {"", std::vector<std::string>{guarded.addr()}, "pw-Init-2", 2};
  auto [cli, cleanup, err] = InitRedisDB();
  ASSERT_FALSE(err) << err.Message();
  ASSERT_NE(cli, nullptr);
  EXPECT_EQ(cli->Set({}, "k", "v", service::init::redisdb::Duration::zero()).Val(), "OK");
  cleanup();
  EXPECT_EQ(cli->Get({}, "k").Err().Message(), "redis: client is closed");
  EXPECT_EQ(log_.text(), "");
}

}  // namespace
}  // namespace app
