// The binary's logging as an operator sees it: the start-up line on standard error, the rest
// in the configured log files, and a broken log destination that does not stop the service.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>

#include "test/support/support.h"

namespace {

using namespace std::chrono_literals;
using test_support::Process;
namespace fs = std::filesystem;

std::string Quorv() { return (test_support::BinaryDir() / "quorv").string(); }

class LogFiles : public ::testing::Test {
 protected:
  fs::path Config(const std::string& log_section) {
    port_ = test_support::FreePort();
    return dir_.Write("config.yaml", fmt::format(R"(RunMode: release
HTTP:
  Host: 127.0.0.1
  Port: {}
  ShutdownTimeout: 5
Log:
{}
Redis:
  Addrs: ["{}"]
API:
  Host: 127.0.0.1:1
ExcelHeader: [a]
)",
                                                 port_, log_section, redis_.addr()));
  }

  test_support::TempDir dir_;
  test_support::RedisServer redis_;
  int port_ = 0;
};

TEST_F(LogFiles, StartupLineOnStderrShutdownLineInJSONFile) {
  fs::path log = dir_.path() / "logs" / "quorv.log";
  auto config = Config(fmt::format(R"(  Level: 4
  Format: json
  Output: file
  OutputFile: {}
  RotationTime: 60
  RotationCount: 3)",
                                   log.string()));
  Process p({{Quorv(), "-c", config.string()}});
  ASSERT_TRUE(test_support::WaitForPort(port_, 20s)) << p.Stderr();

  // Written before the logger was configured: text layout on standard error.
  std::string err = p.Stderr();
  std::string startup = fmt::format(
      "level=info msg=\"服务启动，运行模式：release，版本号：v3.0.1，进程号：{}\" tag=__main__ "
      "version=v3.0.1\n",
      p.pid());
  EXPECT_NE(err.find(startup), std::string::npos) << err;
  EXPECT_EQ(err.rfind("time=\"", 0), 0u) << err;

  p.Signal(SIGTERM);
  auto status = p.Wait(15s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << p.Stderr();
  EXPECT_EQ(p.Stderr().find("服务退出"), std::string::npos) << "the file gets it, not stderr";

  ASSERT_TRUE(fs::is_symlink(log));
  EXPECT_EQ(fs::read_symlink(log).parent_path(), fs::path()) << "relative link target";
  std::istringstream lines(test_support::ReadFile(log));
  std::string line;
  bool signal_seen = false, farewell_seen = false;
  while (std::getline(lines, line)) {
    boost::system::error_code ec;
    auto v = boost::json::parse(line, ec);
    ASSERT_FALSE(ec) << line;
    const auto& o = v.as_object();
    std::string msg(o.at("msg").as_string());
    if (msg == "接收到信号[terminated]") signal_seen = true;
    if (msg != "服务退出") continue;
    farewell_seen = true;
    EXPECT_EQ(o.at("tag").as_string(), "__main__");
    EXPECT_EQ(o.at("version").as_string(), "v3.0.1");
    EXPECT_EQ(o.at("level").as_string(), "info");
  }
  EXPECT_TRUE(signal_seen);
  EXPECT_TRUE(farewell_seen) << test_support::ReadFile(log);
}

TEST_F(LogFiles, RefusedRotationSettingsStopStartup) {
  auto config = Config(fmt::format(R"(  Output: file
  OutputFile: {}
  MaxAge: 60
  RotationCount: 5)",
                                   (dir_.path() / "logs" / "quorv.log").string()));
  Process p({{Quorv(), "-c", config.string()}});
  auto status = p.Wait(30s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1) << p.Stderr();
  EXPECT_NE(p.Stderr().find("level=error msg=\"options MaxAge and RotationCount cannot be both "
                            "set\""),
            std::string::npos)
      << p.Stderr();
  EXPECT_FALSE(test_support::WaitForPort(port_, 100ms));
  EXPECT_FALSE(fs::exists(dir_.path() / "logs"));
}

TEST_F(LogFiles, UnwritableLogDirectoryDoesNotStopTheService) {
  dir_.Write("blocked", "a file where the log directory should be\n");
  auto config = Config(fmt::format(R"(  Level: 4
  Output: file
  OutputFile: {})",
                                   (dir_.path() / "blocked" / "quorv.log").string()));
  Process p({{Quorv(), "-c", config.string()}});
  ASSERT_TRUE(test_support::WaitForPort(port_, 20s)) << p.Stderr();
  EXPECT_EQ(test_support::Http("GET", fmt::format("http://127.0.0.1:{}/other", port_)).status, 404);
  p.Signal(SIGTERM);
  auto status = p.Wait(15s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << p.Stderr();
  // Each lost line is reported, and every write tries the directory again.
  std::string err = p.Stderr();
  std::string report = "Failed to write to log, failed to create directory " +
                       (dir_.path() / "blocked").string() + ": not a directory\n";
  size_t first = err.find(report);
  ASSERT_NE(first, std::string::npos) << err;
  EXPECT_NE(err.find(report, first + 1), std::string::npos) << "one report per lost line\n" << err;
  EXPECT_EQ(err.find("服务退出"), std::string::npos) << err;
}

}  // namespace
