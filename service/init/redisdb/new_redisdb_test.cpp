// NewRedisDB: mode selection, the start-up ping and the clean-up.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "service/init/redisdb/client.h"
#include "service/init/redisdb/redis_client.h"
#include "service/init/redisdb/redis_cluster.h"
#include "test/support/log_capture.h"
#include "test/support/ports.h"
#include "test/support/support.h"

namespace service::init::redisdb {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// An address on a reserved port where the tests expect connections to be refused.
std::string Dead() { return "127.0.0.1:" + std::to_string(test_support::ReservePort()); }

// The server runs without cluster support, so the error of the start-up ping reveals that cluster
// mode was chosen. The match ignores case but is otherwise exact: "CLUSTER " with its trailing
// space and "CLUSTERS" both select the single client.
TEST(NewRedisDB, TypeSelectsTheMode) {
  test_support::RedisServer server;  // a single server: cluster mode cannot start on it
  struct Case {
    std::string type;
    bool cluster;
  } cases[] = {{"", false},       {"single", false}, {"CLUSTER ", false}, {"CLUSTERS", false},
               {"CLUSTER", true}, {"cluster", true}, {"Cluster", true}};
  for (const auto& c : cases) {
    auto [cli, cleanup, err] = NewRedisDB(Config{c.type, {server.addr()}, "", 2});
    ASSERT_TRUE(cleanup) << c.type;
    if (c.cluster) {
      EXPECT_THAT(err.Message(), StartsWith("Redis客户端Ping错误: ")) << c.type;
      EXPECT_THAT(err.Message(), HasSubstr("cluster support disabled")) << c.type;
      EXPECT_EQ(cli, nullptr);
    } else {
      ASSERT_FALSE(err) << c.type << ": " << err.Message();
      // Checks the concrete class, since a successful ping alone would not show which client was
      // built.
      EXPECT_NE(dynamic_cast<RedisClient*>(cli.get()), nullptr) << c.type;
      EXPECT_EQ(cli->Set({}, "k", "v", Duration::zero()).Val(), "OK");
    }
    // Runs in both branches, because the clean-up is also returned when the ping fails.
    cleanup();
  }
}

// The extra entries are cut off before anything parses or dials them, so even "not an address"
// does no harm.
TEST(NewRedisDB, SingleModeUsesOnlyTheFirstAddress) {
  test_support::RedisServer server;
  auto [cli, cleanup, err] = NewRedisDB(Config{"", {server.addr(), Dead(), "not an address"}});
  EXPECT_FALSE(err) << err.Message();
  cleanup();
  // With the order reversed the live server comes second and is not tried: there is no failover.
  auto [cli2, cleanup2, err2] = NewRedisDB(Config{"", {Dead(), server.addr()}});
  EXPECT_THAT(err2.Message(), StartsWith("Redis客户端Ping错误: "));
  cleanup2();
}

// Each cause has to survive inside the wrapped message, whether it comes from the dial, from the
// server or from a missing address.
TEST(NewRedisDB, PingFailuresAtStart) {
  test_support::RedisServer guarded("pw-XYZ");
  struct Case {
    Config cfg;
    std::string cause;
  } cases[] = {
      {{"", {Dead()}, "", 0}, "Connection refused"},
      {{"", {guarded.addr()}, "not-the-pw", 0}, "WRONGPASS"},
      {{"", {guarded.addr()}, "", 0}, "NOAUTH"},
      {{"", {}, "", 0}, "no server address"},
      {{"cluster", {}, "", 0}, "no cluster address"},
  };
  for (const auto& c : cases) {
    auto [cli, cleanup, err] = NewRedisDB(c.cfg);
    EXPECT_EQ(cli, nullptr);
    EXPECT_THAT(err.Message(), StartsWith("Redis客户端Ping错误: "));
    EXPECT_THAT(err.Message(), HasSubstr(c.cause));
    // The error of a refused AUTH is the server's own text, which does not echo the password.
    EXPECT_THAT(err.Message(), Not(HasSubstr("not-the-pw")));
    cleanup();  // valid on failure too
  }
  // The counterpart: the right password gets through on the same server, so the failures above are
  // not caused by the server itself.
  auto [cli, cleanup, err] = NewRedisDB(Config{"", {guarded.addr()}, "pw-XYZ", 0});
  EXPECT_FALSE(err) << err.Message();
  cleanup();
}

// Covers both guards: the flag in the clean-up stops a second close, and the client itself reports
// a repeated Close.
TEST(NewRedisDB, CleanupClosesOnceAndLogsACloseFailure) {
  test_support::RedisServer server;
  test_support::LogCapture log;
  auto [cli, cleanup, err] = NewRedisDB(Config{"", {server.addr()}});
  ASSERT_FALSE(err);

  cleanup();
  cleanup();  // a second run does nothing
  EXPECT_EQ(log.text(), "");
  // The caller's shared_ptr keeps the client object alive after the clean-up; it just refuses
  // commands.
  EXPECT_EQ(cli->Get({}, "k").Err().Message(), "redis: client is closed");

  // Closed behind the clean-up's back: its own close now fails, which it logs and swallows.
  auto [cli2, cleanup2, err2] = NewRedisDB(Config{"", {server.addr()}});
  ASSERT_FALSE(err2);
  // The first Close succeeds and returns an empty error.
  EXPECT_FALSE(cli2->Close());
  cleanup2();
  EXPECT_THAT(log.text(), HasSubstr("redis close error: redis: client is closed"));
  EXPECT_THAT(log.text(), HasSubstr("level=error"));
}

}  // namespace
}  // namespace service::init::redisdb
