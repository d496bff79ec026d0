// The configuration as the built binary meets it: the file named by -c, the environment,
// the failure line and exit status, and the print-out.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>

#include "test/support/support.h"

namespace {

using namespace std::chrono_literals;
using test_support::Process;
using test_support::TempDir;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

std::string Quorv() { return (test_support::BinaryDir() / "quorv").string(); }

constexpr const char* kStamp = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";

TEST(Config, BadFilesStopStartUpWithOneLineAndStatusOne) {
  TempDir tmp;
  tmp.Write("word.yaml", "HTTP:\n  Port: eighty\n");
  tmp.Write("broken.json", "{\"HTTP\": {\"Port\": 8080\n");
  tmp.Write("app.yaml", "HTTP:\n  Port: 8080\n");
  const struct {
    std::string conf;
    std::string line;  // regular expression after the time stamp
  } cases[] = {
      {"./word.yaml",
       "unable to decode into struct: HTTP\\.Port: cannot parse \"eighty\" as an integer"},
      {"app.yaml", "Fatal error config file: Config File \"app\" Not Found in \\[\\]"},
      {"./broken.json", "Fatal error config file: While parsing config .*/broken\\.json: json: .*"},
      {"./app.conf", "Fatal error config file: Unsupported Config Type \"conf\""},
      {"./app", "Fatal error config file: config file name \"app\" has no extension.*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.conf);
    Process p({{Quorv(), "-c", c.conf}, {}, {}, tmp.path()});
    auto status = p.Wait(30s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 1);
    EXPECT_THAT(p.Stderr(), MatchesRegex(std::string(kStamp) + c.line + "\n"));
  }
}

// A complete start: the environment moves the listener, the print-out masks the password the
// service really uses to reach Redis.
TEST(Config, EnvironmentOverrideAndPrintOutInARunningService) {
  const std::string password = "pw-e2e-7781";
  test_support::RedisServer redis(password);
  int port = test_support::FreePort();
  TempDir tmp;
  tmp.Write("quorv.yaml", fmt::format(R"(RunMode: release
PrintConfig: true
HTTP:
  Host: 127.0.0.1
  Port: 1
  ShutdownTimeout: 5
Log:
  Level: 4
Redis:
  Addrs: {}
  Password: {}
API:
  Host: 127.0.0.1:1
)",
                                      redis.addr(), password));
  Process p(
      {{Quorv(), "--conf=./quorv.yaml"}, {{"HTTP.PORT", std::to_string(port)}}, {}, tmp.path()});
  ASSERT_TRUE(test_support::WaitForPort(port, 30s)) << p.Stdout() << p.Stderr();
  EXPECT_THAT(p.Stdout(), HasSubstr(fmt::format("\n  \"Port\": {},\n", port)));
  EXPECT_THAT(p.Stdout(), HasSubstr("\"Password\": \"******\""));
  EXPECT_THAT(p.Stdout() + p.Stderr(), Not(HasSubstr(password)));
  EXPECT_TRUE(p.WaitForOutput("运行模式：release", 5s)) << p.Stderr();
  p.Signal(SIGTERM);
  auto status = p.Wait(30s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
}

}  // namespace
