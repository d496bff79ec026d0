// The binary started as a user starts it: command line, start-up line, signals, exit status.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "test/support/ports.h"
#include "test/support/support.h"
#include "test/support/wait.h"

namespace {

using namespace std::chrono_literals;
using test_support::Process;

std::string Quorv() { return (test_support::BinaryDir() / "quorv").string(); }

// Steps one character past each match, so overlapping matches count too: "aa" in "aaa" gives 2. A
// needle that is not there gives 0.
int CountOf(const std::string& hay, const std::string& needle) {
  int n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

// One run of the binary: its arguments after the program path, the exit status it must end with,
// and text each stream must contain. An empty out_has or err_has is found at position 0 of
// whatever was printed, so it checks nothing.
struct CommandLineCase {
  std::vector<std::string> args;
  int status;
  std::string out_has;  // on standard output
  std::string err_has;  // on standard error
};

TEST(CommandLine, HelpVersionAndErrors) {
  const std::vector<CommandLineCase> cases = {
      {{}, 1, "--conf value, -c value", "Required flag \\\"conf\\\" not set"},
      {{"--version"}, 0, "v3.0.1", ""},
      {{"-v"}, 0, "v3.0.1", ""},
      {{"--help"}, 0, "PelvorQuorv服务", ""},
      {{"-h"}, 0, "配置文件(.json,.yaml,.toml)", ""},
      {{"--bogus"}, 1, "Incorrect Usage.", "level=error"},
      {{"-c"}, 1, "Incorrect Usage.", "level=error"},
      // Words beside the options are ignored; a mistyped option is named with the nearest one.
      {{"--version", "extra", "words"}, 0, "v3.0.1", ""},
      {{"--config", "c.yaml"}, 1, "not expected: --config (did you mean --conf?)", "level=error"},
      {{"-c", "c.yaml", "--chek"}, 1, "(did you mean --check?)", "level=error"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {Quorv()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Process p({args});
    auto status = p.Wait(10s);
    std::string label = c.args.empty() ? "(none)" : c.args[0];
    // The status is empty when the process has not ended in time. The assertion must come before
    // the dereference below, and its failure ends the whole test, leaving the later cases unrun.
    ASSERT_TRUE(status.has_value()) << label;
    EXPECT_EQ(*status, c.status) << label << "\n" << p.Stdout() << p.Stderr();
    EXPECT_NE(p.Stdout().find(c.out_has), std::string::npos) << label << "\n" << p.Stdout();
    EXPECT_NE(p.Stderr().find(c.err_has), std::string::npos) << label << "\n" << p.Stderr();
    // A failing start must report its error exactly once; a second level=error line fails the case
    // just as a missing one does.
    if (c.status != 0) {
      EXPECT_EQ(CountOf(p.Stderr(), "level=error"), 1) << label << p.Stderr();
    }
  }
}

// --version gives the release and, when the build came from a git checkout, its commit.
TEST(CommandLine, VersionNamesTheCommit) {
  const std::string cache = test_support::ReadFile(test_support::BinaryDir() / "CMakeCache.txt");
  // The leading newline ties the match to the start of a line, so a longer variable name ending in
  // QUORV_COMMIT is not taken for this one.
  const std::string key = "\nQUORV_COMMIT:INTERNAL=";
  const size_t at = cache.find(key);
  ASSERT_NE(at, std::string::npos) << "no QUORV_COMMIT in CMakeCache.txt";
  // The value runs from the end of the key to the next newline. The key has 23 characters, so with
  // at = 100 and the newline at 130 the length is 130 - 100 - 23 = 7.
  const std::string commit =
      cache.substr(at + key.size(), cache.find('\n', at + key.size()) - at - key.size());
  // Only a checkout has to yield a commit. Elsewhere it may be empty, and the version line then
  // has no parenthesis.
  if (std::filesystem::exists(test_support::SourceDir() / ".git")) {
    EXPECT_THAT(commit, ::testing::MatchesRegex("[0-9a-f]{7,40}"));
  }
  Process p({{Quorv(), "--version"}});
  ASSERT_EQ(p.Wait(10s), 0) << p.Stderr();
  EXPECT_EQ(p.Stdout(), commit.empty() ? "quorv version v3.0.1\n"
                                       : "quorv version v3.0.1 (commit " + commit + ")\n");
}

// Each test gets its own directory, Redis server, port and configuration. The tests start the
// binary themselves, because some change its environment or stop Redis first.
class Lifecycle : public ::testing::Test {
 protected:
  void SetUp() override {
    // The port is chosen before the file is written, so the tests know where to connect without
    // reading it from the log.
    port_ = test_support::ReservePort();
    config_ = dir_.Write("conf/config.yaml", fmt::format(R"(RunMode: release
HTTP:
  Host: 127.0.0.1
  Port: {}
  ShutdownTimeout: 5
Log:
  Level: 5
Redis:
  Addrs: ["{}"]
API:
  Host: 127.0.0.1:1
ExcelHeader: [a]
)",
                                                         port_, redis_.addr()));
  }
  test_support::TempDir dir_;
  test_support::RedisServer redis_;
  int port_ = 0;
  std::filesystem::path config_;
};

TEST_F(Lifecycle, HangupKeepsServingTerminateStopsCleanly) {
  Process p({{Quorv(), "-c", config_.string()}});
  ASSERT_TRUE(test_support::WaitForPort(port_, 20s)) << p.Stderr();
  EXPECT_TRUE(p.WaitForOutput(
      "服务启动，运行模式：release，版本号：v3.0.1，进程号：" + std::to_string(p.pid()), 5s))
      << p.Stderr();

  // A hang-up is logged and the signal loop waits for the next signal: a second hang-up is
  // logged too, which a loop that had gone on to stop would leave pending.
  const std::string hangup = "接收到信号[hangup]";
  // Counts afresh over both streams at each call, so it can be polled while the process is still
  // writing.
  auto hangups = [&] {
    const std::string out = p.Stderr() + p.Stdout();
    int n = 0;
    for (size_t at = 0; (at = out.find(hangup, at)) != std::string::npos; at += hangup.size()) ++n;
    return n;
  };
  p.Signal(SIGHUP);
  // The first hang-up must be logged before the second is sent: pending signals of the same number
  // merge into one, and the count could then stay at 1.
  ASSERT_TRUE(test_support::WaitUntil([&] { return hangups() == 1; })) << p.Stderr();
  p.Signal(SIGHUP);
  ASSERT_TRUE(test_support::WaitUntil([&] { return hangups() == 2; })) << p.Stderr();
  EXPECT_TRUE(p.Running());
  EXPECT_EQ(p.Stderr().find("服务退出"), std::string::npos) << p.Stderr();
  // A 404 for an unknown path is enough to show that the HTTP server still answers after the
  // hang-ups.
  EXPECT_EQ(test_support::Http("GET", fmt::format("http://127.0.0.1:{}/other", port_)).status, 404);

  // Taken before the signal, so the measured time covers the whole shutdown.
  auto start = std::chrono::steady_clock::now();
  p.Signal(SIGTERM);
  ASSERT_TRUE(p.WaitForOutput("服务退出", 10s)) << p.Stderr();
  // Sent only once the farewell line is out, so it lands in the pause that follows. If it killed
  // the process, the zero status or the 900ms minimum below would fail.
  p.Signal(SIGINT);  // a second signal during shutdown does not cut it short
  auto status = p.Wait(10s);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << p.Stderr();
  EXPECT_GE(took, 900ms);  // the one-second pause after the farewell line
  EXPECT_NE(p.Stderr().find("接收到信号[terminated]"), std::string::npos);
  EXPECT_NE(p.Stderr().find("tag=__main__"), std::string::npos) << p.Stderr();
  EXPECT_FALSE(test_support::WaitForPort(port_, 100ms));
}

TEST_F(Lifecycle, QuitAndInterruptAlsoStop) {
  // Both runs share one port and configuration, so the first process must have exited before the
  // second can listen.
  for (int sig : {SIGQUIT, SIGINT}) {
    Process p({{Quorv(), "--conf=" + config_.string()}});
    ASSERT_TRUE(test_support::WaitForPort(port_, 20s)) << p.Stderr();
    p.Signal(sig);
    auto status = p.Wait(15s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0) << p.Stderr();
    EXPECT_NE(p.Stderr().find("服务退出"), std::string::npos);
  }
}

// A service manager that cannot be told costs a warning at start and at shutdown, nothing more.
TEST_F(Lifecycle, AnUnreachableServiceManagerOnlyWarns) {
  // Nothing creates this socket, so sending to it fails with the "No such file or directory"
  // expected below.
  const std::string address = (dir_.path() / "nobody.sock").string();
  Process p({{Quorv(), "-c", config_.string()}, {{"NOTIFY_SOCKET", address}}});
  ASSERT_TRUE(test_support::WaitForPort(port_, 20s)) << p.Stderr();
  // The open port does not prove that the warning has been written yet, so wait for it before
  // searching the log for its reason.
  ASSERT_TRUE(p.WaitForOutput("service manager notification READY=1", 5s)) << p.Stderr();
  // The log quotes the message's own quotes.
  EXPECT_NE(p.Stderr().find("nobody.sock\\\": send: No such file or directory"), std::string::npos)
      << p.Stderr();
  EXPECT_EQ(test_support::Http("GET", fmt::format("http://127.0.0.1:{}/other", port_)).status, 404);
  p.Signal(SIGTERM);
  auto status = p.Wait(15s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << p.Stderr();
  // Searched after the exit, when the output is complete.
  EXPECT_NE(p.Stderr().find("service manager notification STOPPING=1"), std::string::npos)
      << p.Stderr();
}

TEST_F(Lifecycle, StartupFailureExitsNonZeroWithoutListening) {
  // SetUp has already written the server's address into the configuration, so the binary is
  // pointed at a Redis that no longer answers.
  redis_.Stop();
  Process p({{Quorv(), "-c", config_.string()}});
  auto status = p.Wait(30s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1) << p.Stderr();
  EXPECT_NE(p.Stderr().find("Redis客户端Ping错误"), std::string::npos) << p.Stderr();
  EXPECT_FALSE(test_support::WaitForPort(port_, 100ms));
}

}  // namespace
