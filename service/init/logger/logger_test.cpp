#include "service/init/logger/logger.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "service/logger/logger.h"
#include "test/support/scoped_env.h"

namespace service::init::logger {
namespace {

namespace fs = std::filesystem;
namespace log = ::service::logger;

std::string Read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Sends file descriptor `fd` into a file while alive.
class FdCapture {
 public:
  FdCapture(int fd, fs::path path) : fd_(fd), path_(std::move(path)) {
    saved_ = dup(fd);
    int f = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(f, fd);
    close(f);
  }
  ~FdCapture() { Restore(); }
  std::string Text() {
    Restore();
    return Read(path_);
  }

 private:
  void Restore() {
    if (saved_ < 0) return;
    dup2(saved_, fd_);
    close(saved_);
    saved_ = -1;
  }
  int fd_;
  fs::path path_;
  int saved_ = -1;
};

class NewLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/init_logger_test_XXXXXX";
    dir_ = mkdtemp(tmpl);
    fs::create_directories(dir_ / "work");
    old_cwd_ = fs::current_path();
    fs::current_path(dir_ / "work");
  }
  void TearDown() override {
    // The file writer goes first, while the relative paths of its clean-up still resolve.
    log::SetOutput(log::StderrOutput());
    log::SetLevel(log::Level::kInfo);
    log::SetFormatter(log::Format::kText);
    log::SetClock(nullptr);
    log::SetVersion("");
    fs::current_path(old_cwd_);
    fs::remove_all(dir_);
  }
  fs::path dir_, old_cwd_;
};

TEST_F(NewLoggerTest, OutputNamesAreExact) {
  struct Case {
    std::string output, file;
    bool to_stdout;
  };
  const Case cases[] = {
      {"FILE", "app.log", false}, {"Stdout", "", false}, {"", "", false},
      {"file", "", false},  // no file name: the destination stays
      {"stdout", "", true},       {"stderr", "", false},
  };
  for (const auto& c : cases) {
    log::SetOutput(log::StderrOutput());
    Options o;
    o.Output = c.output;
    o.OutputFile = c.file;
    auto cleanup = NewLogger(o);
    ASSERT_TRUE(cleanup.ok()) << c.output;
    FdCapture out(1, dir_ / "out"), err(2, dir_ / "err");
    log::Infof("where am I");
    log::Flush();
    std::string o1 = out.Text(), e1 = err.Text();
    EXPECT_EQ(o1.find("where am I") != std::string::npos, c.to_stdout) << c.output;
    EXPECT_EQ(e1.find("where am I") != std::string::npos, !c.to_stdout) << c.output;
    EXPECT_TRUE(fs::is_empty(dir_ / "work")) << c.output << ": no file is created";
    (*cleanup)();
  }
}

TEST_F(NewLoggerTest, FileOutputWithJSONAndLevel) {
  Options o;
  o.Level = 5;
  o.Format = "json";
  o.Output = "file";
  o.OutputFile = "logs/quorv.log";
  o.RotationTime = 60;
  auto cleanup = NewLogger(o);
  ASSERT_TRUE(cleanup.ok()) << cleanup.error().Message();
  EXPECT_EQ(log::GetLevel(), log::Level::kDebug);
  log::Debugf("written at {}", 5);
  log::Entry().Tracef("not written");
  log::Flush();
  ASSERT_TRUE(fs::is_symlink("logs/quorv.log"));
  std::string text = Read("logs/quorv.log");
  EXPECT_NE(text.find("\"level\":\"debug\",\"msg\":\"written at 5\""), std::string::npos) << text;
  EXPECT_EQ(text.find("not written"), std::string::npos);
  EXPECT_EQ(fs::read_symlink("logs/quorv.log").string().rfind("quorv.log.", 0), 0u);
}

TEST_F(NewLoggerTest, LevelAndFormatValues) {
  const std::pair<int, log::Level> levels[] = {{0, log::Level::kPanic},
                                               {4, log::Level::kInfo},
                                               {6, log::Level::kTrace},
                                               {9, log::Level::kTrace},
                                               {-1, log::Level::kTrace}};
  for (auto [in, want] : levels) {
    Options o;
    o.Level = in;
    ASSERT_TRUE(NewLogger(o).ok());
    EXPECT_EQ(log::GetLevel(), want) << in;
  }
  // Only "json" exactly selects JSON lines.
  for (const char* format : {"JSON", "text", ""}) {
    Options o;
    o.Format = format;
    ASSERT_TRUE(NewLogger(o).ok());
    FdCapture err(2, dir_ / "err");
    log::Infof("x");
    log::Flush();
    EXPECT_EQ(err.Text().rfind("time=", 0), 0u) << format;
  }
}

// Level and layout are applied before the file writer is made: its refusal is
// logged with the configured settings, at the destination lines went to before, and no file
// is made. Where the level leaves error lines out, the entry's report (ErrorAndStderr) still
// writes the refusal on standard error, as a plain stamped line.
TEST_F(NewLoggerTest, RefusedRotationSettingsAreLoggedWithTheConfiguredLevelAndLayout) {
  const std::string why = "options MaxAge and RotationCount cannot be both set";
  const struct {
    int level;
    std::string format;
    log::Level want_level;
    std::string line;  // on standard error; empty: the plain stamped line
  } cases[] = {
      {2, "json", log::Level::kError,
       "{\"level\":\"error\",\"msg\":\"" + why +
           "\",\"time\":\"2024-03-05T14:30:00Z\",\"version\":\"v-test\"}\n"},
      {4, "", log::Level::kInfo,
       "time=\"2024-03-05T14:30:00Z\" level=error msg=\"" + why + "\" version=v-test\n"},
      {6, "JSON", log::Level::kTrace,  // only "json" exactly selects JSON lines
       "time=\"2024-03-05T14:30:00Z\" level=error msg=\"" + why + "\" version=v-test\n"},
      {0, "json", log::Level::kPanic, ""},
      {1, "", log::Level::kFatal, ""},
  };
  test_support::ScopedEnv zone{{"TZ", "UTC"}};
  log::SetClock([] { return std::chrono::system_clock::from_time_t(1709649000); });
  log::SetVersion("v-test");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    log::SetLevel(log::Level::kInfo);
    log::SetFormatter(c.format == "json" ? log::Format::kText : log::Format::kJSON);
    log::SetOutput(log::StderrOutput());
    Options o;
    o.Level = c.level;
    o.Format = c.format;
    o.Output = "file";
    o.OutputFile = "logs/app.log";
    o.MaxAge = 60;
    o.RotationCount = 5;
    FdCapture err(2, dir_ / "err");
    auto r = NewLogger(o);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), why);
    EXPECT_EQ(log::GetLevel(), c.want_level);
    log::ErrorAndStderr(contextx::Context(), r.error().Message());
    std::string text = err.Text();
    if (c.line.empty()) {
      EXPECT_THAT(text, ::testing::MatchesRegex(
                            "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} " + why + "\n"));
    } else {
      EXPECT_EQ(text, c.line);
    }
    EXPECT_TRUE(fs::is_empty(dir_ / "work")) << "no file, no directory";
  }
}

// A log file that cannot be written stops the start, named with the reason, and --check
// finds the same without creating anything; one that can is there before the first line.
TEST_F(NewLoggerTest, LogFilesThatCannotBeWrittenAreRefused) {
  { std::ofstream("afile") << "x"; }
  fs::create_directories("adir");
  const struct {
    std::string path, why;  // why: empty when the file can be written
  } cases[] = {
      {"afile/logs/app.log", "afile is not a directory"},
      {"logs/", "names a directory"},
      {"adir", "names a directory"},
      // A name no system takes: refused, where looking at it used to end the process.
      {std::string(5000, 'x') + "/app.log", "File name too long"},
      {"logs/app.log", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Options o;
    o.Output = "file";
    o.OutputFile = c.path;
    auto checked = CheckOptions(o);
    EXPECT_EQ(checked ? checked.Message() : "",
              c.why.empty() ? "" : "log file \"" + c.path + "\": " + c.why);
    EXPECT_FALSE(fs::exists("logs")) << "the check creates nothing";

    auto r = NewLogger(o);
    EXPECT_EQ(r.ok(), c.why.empty());
    if (!r.ok()) {
      EXPECT_THAT(r.error().Message(), ::testing::StartsWith("log file \"" + c.path + "\": "));
    } else {
      EXPECT_TRUE(fs::exists(c.path)) << "opened before any line";
      (*r)();
    }
    log::SetOutput(log::StderrOutput());
  }
}

TEST_F(NewLoggerTest, PercentInPathIsLiteral) {
  Options o;
  o.Output = "file";
  o.OutputFile = "100%.log";
  auto r = NewLogger(o);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  log::Infof("x");
  ASSERT_TRUE(fs::is_symlink("100%.log"));
  EXPECT_EQ(fs::read_symlink("100%.log").string().rfind("100%.log.", 0), 0u);
}

}  // namespace
}  // namespace service::init::logger
