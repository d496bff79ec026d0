// The binary with its Redis section: start-up refuses to listen when Redis cannot be reached
// or refuses the password, and starts in single-server and cluster mode when it can.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>

#include "test/support/redis_cluster.h"
#include "test/support/ports.h"
#include "test/support/support.h"

namespace {

using namespace std::chrono_literals;
using test_support::Process;

std::string Quorv() { return (test_support::BinaryDir() / "quorv").string(); }

class RedisStartup : public ::testing::Test {
 protected:
  // A configuration whose Redis section is `redis` (YAML, indented by two).
  std::string Config(const std::string& redis) {
    // The fragment is pasted in verbatim, so it must bring its own two-space indent: without it
    // "Addrs" would become a top-level key instead of part of Redis.
    return dir_
        .Write("config.yaml", fmt::format(R"(RunMode: release
HTTP:
  Host: 127.0.0.1
  Port: {}
  ShutdownTimeout: 5
Log:
  Level: 5
Redis:
{}
API:
  Host: 127.0.0.1:1
ExcelHeader: [a]
)",
                                          port_, redis))
        .string();
  }

  test_support::TempDir dir_;
  // The configuration and the port checks share this one number, so a test probes the address its
  // own process was told to use.
  int port_ = test_support::ReservePort();
};

TEST_F(RedisStartup, FailuresExitWithStatusOneAndNeverListen) {
  test_support::RedisServer guarded("Secret-Pass-42");
  // A reserved port has no listener, so connecting to it is refused at once and the case need not
  // wait for a timeout.
  const std::string dead = "127.0.0.1:" + std::to_string(test_support::ReservePort());
  // `redis` is the YAML fragment under test and `cause` the text that must turn up on standard
  // error; `name` only labels a failure.
  struct Case {
    std::string name, redis, cause;
  } cases[] = {
      {"wrong password",
       fmt::format("  Addrs: [\"{}\"]\n  Password: wrong-Secret-Pass", guarded.addr()),
       "WRONGPASS"},
      {"no password", fmt::format("  Addrs: [\"{}\"]", guarded.addr()), "NOAUTH"},
      {"unreachable", fmt::format("  Addrs: [\"{}\"]", dead), "Connection refused"},
      {"unreachable cluster", fmt::format("  Type: cluster\n  Addrs: [\"{}\"]", dead),
       "Connection refused"},
      {"no address", "  Addrs: []", "no server address"},
  };
  // Each process is waited for before the next one starts, so the cases can share one port.
  for (const auto& c : cases) {
    Process p({{Quorv(), "-c", Config(c.redis)}});
    auto status = p.Wait(30s);
    // Fatal, because the next line dereferences the status, which is empty when the process
    // outlives the 30 s.
    ASSERT_TRUE(status.has_value()) << c.name;
    EXPECT_EQ(*status, 1) << c.name << "\n" << p.Stderr();
    std::string err = p.Stderr();
    EXPECT_NE(err.find("Redis客户端Ping错误: "), std::string::npos) << c.name << "\n" << err;
    EXPECT_NE(err.find(c.cause), std::string::npos) << c.name << "\n" << err;
    // The rejected password, "wrong-Secret-Pass", contains this text too, so one search covers
    // both the server's password and the one in the configuration.
    EXPECT_EQ(err.find("Secret-Pass"), std::string::npos) << c.name << "\n" << err;
    EXPECT_EQ(p.Stdout().find("Secret-Pass"), std::string::npos) << c.name;
    EXPECT_FALSE(test_support::WaitForPort(port_, 50ms)) << c.name;
  }
}

TEST_F(RedisStartup, StartsWithTheRightPasswordAndClosesRedisOnShutdown) {
  test_support::RedisServer guarded("Secret-Pass-42");
  // Only the first address counts in single-server mode; the second is never contacted.
  Process p({{Quorv(), "-c",
              Config(fmt::format("  Addrs: [\"{}\", \"127.0.0.1:1\"]\n  Password: "
                                 "Secret-Pass-42\n  PoolSize: 3",
                                 guarded.addr()))}});
  // The signal waits until the port answers, so it tests the shutdown of a running service and not
  // an interrupted start.
  ASSERT_TRUE(test_support::WaitForPort(port_, 20s)) << p.Stderr();
  p.Signal(SIGTERM);
  auto status = p.Wait(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << p.Stderr();
  EXPECT_EQ(p.Stderr().find("redis close error"), std::string::npos) << p.Stderr();
  EXPECT_EQ(p.Stderr().find("Secret-Pass"), std::string::npos) << p.Stderr();
}

TEST_F(RedisStartup, StartsInClusterMode) {
  test_support::RedisCluster cluster;
  auto addrs = cluster.Addrs();
  // "Cluster" is capitalised here and lower case in the failure test, so both spellings are
  // exercised. Two of the nodes are listed, and addrs[2] needs a cluster of at least three.
  Process p(
      {{Quorv(), "-c",
        Config(fmt::format("  Type: Cluster\n  Addrs: [\"{}\", \"{}\"]", addrs[0], addrs[2]))}});
  ASSERT_TRUE(test_support::WaitForPort(port_, 20s)) << p.Stderr();
  // SIGINT here and SIGTERM in the single-server test: both must end in status 0.
  p.Signal(SIGINT);
  auto status = p.Wait(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << p.Stderr();
}

}  // namespace
