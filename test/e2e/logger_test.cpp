// The binary's logging as an operator sees it: the start-up line on standard error, the rest
// in the configured log files, and a log file that cannot be written, which stops the start.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>

#include "test/support/ports.h"
#include "test/support/support.h"

namespace {

using namespace std::chrono_literals;
using test_support::Process;
namespace fs = std::filesystem;

std::string Quorv() { return (test_support::BinaryDir() / "quorv").string(); }

class LogFiles : public ::testing::Test {
 protected:
  fs::path Config(const std::string& log_section) {
    port_ = test_support::ReservePort();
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

// The level and the layout are set before the file writer is made, so its refusal comes in
// the configured layout; at a level that leaves error lines out it still comes, as a plain
// stamped line. Either way it is the one line after the start-up line, and no file is made.
TEST_F(LogFiles, RefusedRotationSettingsStopStartup) {
  const std::string why = "options MaxAge and RotationCount cannot be both set";
  const struct {
    std::string name, settings;
    std::string line;  // TIME: the entry's time; STAMP: the plain line's date and time
  } cases[] = {
      {"JSON at error level", "  Level: 2\n  Format: json\n",
       "{\"level\":\"error\",\"msg\":\"" + why +
           "\",\"tag\":\"__main__\",\"time\":\"TIME\",\"version\":\"v3.0.1\"}\n"},
      {"text at info level", "  Level: 4\n",
       "time=\"TIME\" level=error msg=\"" + why + "\" tag=__main__ version=v3.0.1\n"},
      {"JSON at panics only", "  Level: 0\n  Format: json\n", "STAMP " + why + "\n"},
      {"no level: panics only", "", "STAMP " + why + "\n"},
  };
  const std::regex entry_time(
      "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}"
      "(Z|[+-][0-9]{2}:[0-9]{2})");
  const std::regex stamp("^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config =
        Config(fmt::format("{}  Output: file\n  OutputFile: {}\n  MaxAge: 60\n"
                           "  RotationCount: 5",
                           c.settings, (dir_.path() / "logs" / "quorv.log").string()));
    Process p({{Quorv(), "-c", config.string()}});
    auto status = p.Wait(30s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 1) << p.Stderr();
    std::string err = p.Stderr();
    size_t startup_end = err.find('\n');
    ASSERT_NE(startup_end, std::string::npos) << err;
    EXPECT_NE(err.substr(0, startup_end).find("msg=\"服务启动"), std::string::npos) << err;
    std::string rest = err.substr(startup_end + 1);
    rest = std::regex_replace(rest, stamp, "STAMP", std::regex_constants::format_first_only);
    rest = std::regex_replace(rest, entry_time, "TIME", std::regex_constants::format_first_only);
    EXPECT_EQ(rest, c.line);
    EXPECT_FALSE(test_support::WaitForPort(port_, 100ms));
    EXPECT_FALSE(fs::exists(dir_.path() / "logs"));
  }
}

// Whatever the level and the output, a failure that ends start-up says why on standard
// error; a log file that can take the line gets it too, after "running" for a bind failure.
TEST_F(LogFiles, StartupFailuresAlwaysSayWhyOnStandardError) {
  const fs::path log = dir_.path() / "logs" / "quorv.log";
  const std::string to_file = fmt::format("  Output: file\n  OutputFile: {}\n", log.string());
  const struct {
    std::string name, log_section;
    bool redis_down, port_taken;
    std::string reason;
    bool in_file;
  } cases[] = {
      {"panics only, Redis down", "  Level: 0", true, false, "Redis客户端Ping错误", false},
      {"file output, Redis down", to_file + "  Level: 4", true, false, "Redis客户端Ping错误", true},
      {"file output, port taken", to_file + "  Level: 4", false, true,
       "listen tcp 127.0.0.1:", true},
      {"file output at panics only, port taken", to_file + "  Level: 0", false, true,
       "listen tcp 127.0.0.1:", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_.path() / "logs");
    auto config = Config(c.log_section);
    if (c.redis_down) redis_.Stop();
    int holder = -1;  // something else already listens on the port
    if (c.port_taken) {
      holder = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port_));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
      ASSERT_EQ(::listen(holder, 1), 0);
    }
    Process p({{Quorv(), "-c", config.string()}});
    auto status = p.Wait(30s);
    if (c.redis_down) redis_.Start();
    if (holder >= 0) ::close(holder);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 1);
    std::string err = p.Stderr();
    EXPECT_NE(err.find(c.reason), std::string::npos) << err;
    std::string file = fs::exists(log) ? test_support::ReadFile(log) : "";
    EXPECT_EQ(file.find(c.reason) != std::string::npos, c.in_file) << file;
    if (c.in_file && c.port_taken) {
      EXPECT_LT(file.find("HTTP server is running at"), file.find(c.reason)) << file;
    }
  }
}

// A log file that cannot be written stops the start (and --check) with its path and the
// reason, where every line used to be lost while the service ran on.
TEST_F(LogFiles, UnwritableLogFileStopsTheStart) {
  dir_.Write("blocked", "a file where the log directory should be\n");
  const std::string path = (dir_.path() / "blocked" / "quorv.log").string();
  auto config = Config(fmt::format(R"(  Level: 4
  Output: file
  OutputFile: {})",
                                   path));
  for (bool check : {true, false}) {
    SCOPED_TRACE(check ? "--check" : "start");
    std::vector<std::string> args = {Quorv(), "-c", config.string()};
    if (check) args.push_back("--check");
    Process p({args});
    auto status = p.Wait(30s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 1) << p.Stderr();
    EXPECT_THAT(p.Stderr(), ::testing::HasSubstr("log file \\\"" + path + "\\\": "));
    EXPECT_FALSE(test_support::WaitForPort(port_, 10ms));
  }
}

}  // namespace
