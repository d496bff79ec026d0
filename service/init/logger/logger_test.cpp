#include "service/init/logger/logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "service/logger/logger.h"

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
    fs::current_path(old_cwd_);
    fs::remove_all(dir_);
    log::SetLevel(log::Level::kInfo);
    log::SetFormatter(log::Format::kText);
    log::SetOutput(log::StderrOutput());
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

TEST_F(NewLoggerTest, RefusedRotationSettingsChangeNothing) {
  Options o;
  o.Level = 0;
  o.Format = "json";
  o.Output = "file";
  o.OutputFile = "app.log";
  o.MaxAge = 60;
  o.RotationCount = 5;
  auto r = NewLogger(o);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "options MaxAge and RotationCount cannot be both set");
  EXPECT_TRUE(fs::is_empty(dir_ / "work"));
  // The refusal can still be logged where and how lines went before.
  FdCapture err(2, dir_ / "err");
  log::Errorf("{}", r.error().Message());
  EXPECT_NE(err.Text().find("level=error msg=\"options MaxAge"), std::string::npos);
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
