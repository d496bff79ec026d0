/*
 * Checks the logger's line layouts, level filter, context fields, buffering and failure handling.
 * Most tests log through the process-wide logger into an in-memory output or a temporary file and
 * compare what arrives. The layout tests call AppendText and AppendJSON directly, without the
 * logger. What depends on a fresh process or on its end runs in a child: a test starts this binary
 * again with an environment variable set, main sees it and runs the child's part, and the parent
 * reads the exit status and files. Since logger settings are shared by the whole process, the
 * logger fixture puts them back after each test.
 */
#include "service/logger/logger.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "service/logger/layout.h"
#include "service/util/gofmt/gofmt.h"
#include "service/util/gofmt/utf8.h"
#include "service/util/json/json.h"
#include "test/support/scoped_env.h"

// POSIX leaves the declaration of environ to the program. RunChild copies the environment from it.
extern char** environ;

namespace service::logger {
namespace {

using std::chrono::system_clock;

// 2024-03-05 14:30:07 UTC.
const system_clock::time_point kTime = system_clock::from_time_t(1709649007);

// An output without a buffer: a line is visible in `lines` as soon as Write returns, so tests read
// it without a Flush. Setting `fail` makes the following writes fail until it is reset to an empty
// error.
class Capture : public Output {
 public:
  util::Error Write(std::string_view line) override {
    // The line is recorded even when the write then fails, so a test can compare standard error
    // with the exact text the logger produced.
    lines.emplace_back(line);
    if (fail) unwritten.append(line);
    return fail;
  }
  // The exchange empties `unwritten` while handing it over, which keeps the rule that a line is
  // handed over once. A plain copy would give the first lost line out again with the second.
  std::string TakeUnwritten() override { return std::exchange(unwritten, std::string()); }
  std::vector<std::string> lines;
  std::string unwritten;
  util::Error fail;
};

// Redirects file descriptor 2 into a file while alive.
class StderrCapture {
 public:
  // Works on the descriptor, not on a stream, so it catches whatever is written to descriptor 2.
  // The file name holds only the process id, so one capture may be alive at a time: a second would
  // truncate the first one's file.
  StderrCapture() {
    path_ = "/tmp/logger_test_stderr_" + std::to_string(getpid());
    // The real standard error must be duplicated before dup2 replaces it, or there would be
    // nothing to go back to.
    saved_ = dup(2);
    int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 2);
    close(fd);
  }
  ~StderrCapture() {
    Restore();
    unlink(path_.c_str());
  }
  // Ends the capture before reading: what is written to standard error after this call goes to the
  // real one and is not in the result. A buffered logger line must be flushed before the call to
  // be included.
  std::string Text() {
    Restore();
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  // May run twice, from Text and again from the destructor. saved_ becomes -1 after the first run,
  // so the second neither redirects again nor closes a descriptor number that may by then belong
  // to another file.
  void Restore() {
    if (saved_ >= 0) {
      dup2(saved_, 2);
      close(saved_);
      saved_ = -1;
    }
  }
  std::string path_;
  int saved_ = -1;
};

// A file that cannot be opened reads as an empty string, so a caller sees a missing file as
// missing text.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// ---- Child processes ---------------------------------------------------------------------
// What only a fresh process shows (the defaults, what survives the end of the process) is
// checked in a child: this binary started again with LOGGER_TEST_CHILD naming what to do,
// which main() below runs instead of the tests.

// The child's part, run from main() before any test; its exit status reports to the parent.
int RunChildMode(std::string_view mode) {
  // Exit status 0 means the child did its part. The other values tell the failures apart: 3 for a
  // wrong starting level, 4 for a missing file variable, 5 for an unknown mode.
  if (mode == "defaults") {
    // Nothing has been set up: info level, text lines, standard error.
    if (GetLevel() != Level::kInfo) {
      std::fprintf(stderr, "level %d at start, want info\n", static_cast<int>(GetLevel()));
      return 3;
    }
    Debugf("hidden {}", 1);
    Infof("shown {}", 2);
    Flush();
    return 0;
  }
  if (mode == "exit" || mode == "close-then-_Exit") {
    const char* path = std::getenv("LOGGER_TEST_CHILD_FILE");
    if (path == nullptr) return 4;
    // There is no O_CREAT: the parent has already made the file, and the child only appends to it.
    int fd = open(path, O_WRONLY | O_APPEND | O_CLOEXEC);
    SetOutput(NewFdOutput(fd));
    for (int i = 0; i < 3; ++i) Infof("child line {}", i);
    // Neither Flush nor Close comes before this. The parent looks for the three lines, so they
    // have to be written while exit() runs or by the background flusher before it.
    if (mode == "exit") std::exit(0);
    Close();
    // _Exit runs no exit handlers and no static destructors. This line reaches the file only
    // because Close has switched the logger to writing every line at once.
    Infof("farewell");
    std::_Exit(0);
  }
  // The precision argument bounds the print, because a string_view need not end in a null byte.
  std::fprintf(stderr, "unknown LOGGER_TEST_CHILD %.*s\n", static_cast<int>(mode.size()),
               mode.data());
  return 5;
}

// Starts this binary as child `mode`, its standard error going to `err_path`, and waits for
// it; the wait status, or -1 when it could not be started.
int RunChild(const std::string& mode, const std::string& file, const std::string& err_path) {
  // Entries that start with LOGGER_TEST_CHILD are dropped, which covers both variables. The two
  // added below are then the only ones of their name in the child.
  std::vector<std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with("LOGGER_TEST_CHILD")) vars.emplace_back(*e);
  }
  vars.push_back("LOGGER_TEST_CHILD=" + mode);
  vars.push_back("LOGGER_TEST_CHILD_FILE=" + file);
  // The pointers refer to the strings inside `vars`, so this runs after the last push_back. A
  // later one could move the strings and leave the pointers dangling.
  std::vector<char*> env;
  for (auto& v : vars) env.push_back(v.data());
  env.push_back(nullptr);
  // The link names the running binary whatever the working directory or argv[0] is. The child gets
  // no other argument, so test flags given to the parent are not passed on.
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  char* argv[] = {self.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The redirection takes place in the child only, so the parent's standard error stays as it is.
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, env.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns an error number and not -1. The -1 returned here cannot pass for success:
  // on Linux WIFEXITED(-1) is false, so the callers' checks fail.
  if (rc != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return status;
}

// Fixture for tests that go through the process logger. The capture output is created for each
// test, but it is installed only when the test calls Use or SetOutput.
class LoggerTest : public ::testing::Test {
 protected:
  // Expected lines spell their times in UTC, so the zone is set before anything is logged.
  void SetUp() override {
    zone_.Set("TZ", "UTC");
    out_ = std::make_shared<Capture>();
  }
  // The logger outlives each test, so level, format, output, clock and version go back to their
  // starting values here. A setting a test changes must be added to this list, or it leaks into
  // the tests that run later in the process.
  void TearDown() override {
    SetLevel(Level::kInfo);
    SetFormatter(Format::kText);
    SetOutput(StderrOutput());
    SetClock(nullptr);
    SetVersion("");
  }
  // Fixes everything that varies in a line: with the clock standing at kTime, a test can compare
  // whole lines. The level is left alone, so it is info unless the test sets it.
  void Use(Format f) {
    SetOutput(out_);
    SetFormatter(f);
    SetClock([] { return kTime; });
  }
  std::shared_ptr<Capture> out_;
  test_support::ScopedEnv zone_;
};

// In a fresh process, whatever the tests before changed in this one: info level, text lines,
// standard error.
TEST_F(LoggerTest, DefaultsAreInfoTextOnStderr) {
  const std::string err = "/tmp/logger_test_defaults_" + std::to_string(getpid());
  // The file argument is empty because the "defaults" mode does not read it.
  int status = RunChild("defaults", "", err);
  std::string text = ReadAll(err);
  unlink(err.c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << text;
  EXPECT_EQ(text.find("hidden"), std::string::npos);
  EXPECT_NE(text.find("level=info msg=\"shown 2\"\n"), std::string::npos) << text;
  // rfind with position 0 can match only at the start, so this tests a prefix: nothing comes
  // before the first log line.
  EXPECT_EQ(text.rfind("time=\"", 0), 0u) << text;
}

struct TextCase {
  const char* name;
  std::string msg;
  Fields fields;
  std::string want;  // the line after the time and level pairs
};

// Fields are ordered by the key as written, prefix included. In the "fixed keys" case \"g\" comes
// last because the four others are written as \"fields.…\"; ordered by their own names, \"g\"
// would stand before \"level\". Byte order also puts \"B\" before \"a\".
TEST_F(LoggerTest, TextLayout) {
  const std::vector<TextCase> cases = {
      {"plain", "hello", {{"a", std::string("x")}}, " msg=hello a=x"},
      {"empty message left out", "", {{"a", std::string("x")}}, " a=x"},
      {"empty value written as nothing", "m", {{"a", std::string()}}, " msg=m a="},
      {"characters without quotes", "A-z.0/@^_+", {}, " msg=A-z.0/@^_+"},
      {"blank needs quotes", "hello world", {}, " msg=\"hello world\""},
      {"colon and equals need quotes",
       "a:b",
       {{"k", std::string("x=y")}},
       " msg=\"a:b\" k=\"x=y\""},
      {"quote and backslash escaped", "say \"hi\" \\ ok", {}, " msg=\"say \\\"hi\\\" \\\\ ok\""},
      {"line breaks never split a line", "a\nb\r\tc", {}, " msg=\"a\\nb\\r\\tc\""},
      {"control bytes", std::string("x\x01\x7f", 3), {}, " msg=\"x\\x01\\x7f\""},
      {"invalid UTF-8 as bytes", "bad\xff\xc3", {}, " msg=\"bad\\xff\\xc3\""},
      {"printable UTF-8 kept", "服务退出", {}, " msg=\"服务退出\""},
      {"line separator escaped", "a\u2028b", {}, " msg=\"a\\u2028b\""},
      {"fields in byte order",
       "m",
       {{"z", std::string("1")}, {"a", std::string("2")}, {"B", std::string("3")}},
       " msg=m B=3 a=2 z=1"},
      {"value types",
       "m",
       {{"i", int64_t{-5}},
        {"u", uint64_t{18446744073709551615ull}},
        {"f", 0.5},
        {"g", 1e6},
        {"h", 123456.0},
        {"s", 1e-5},
        {"b", true},
        {"e", util::Error::New("boom x")}},
       " msg=m b=true e=\"boom x\" f=0.5 g=1e+06 h=123456 i=-5 s=1e-05 u=18446744073709551615"},
      {"fixed keys get a prefix",
       "m",
       {{"msg", std::string("a")},
        {"time", std::string("b")},
        {"level", std::string("c")},
        {std::string(kRefusedFieldKey), std::string("d")},
        {"g", std::string("e")}},
       " msg=m fields.field_error=d fields.level=c fields.msg=a fields.time=b g=e"},
      {"odd keys quoted", "m", {{"a b", std::string("1")}}, " msg=m \"a b\"=1"},
  };
  for (const auto& c : cases) {
    std::string line;
    AppendText(line, Record{kTime, Level::kInfo, c.msg, &c.fields, {}});
    EXPECT_EQ(line, "time=\"2024-03-05T14:30:07Z\" level=info" + c.want + "\n") << c.name;
  }
}

TEST_F(LoggerTest, LevelNamesAndRefusedField) {
  Use(Format::kText);
  SetLevel(Level::kTrace);
  // The empty key is refused but the entry stays usable: the reason travels with it through the
  // second WithField, and each line then carries it under kRefusedFieldKey, sorted before \"k\".
  Entry e = Entry().WithField("", std::string("x")).WithField("k", std::string("v"));
  const std::pair<Level, const char*> levels[] = {
      {Level::kPanic, "panic"},  {Level::kFatal, "fatal"}, {Level::kError, "error"},
      {Level::kWarn, "warning"}, {Level::kInfo, "info"},   {Level::kDebug, "debug"},
      {Level::kTrace, "trace"}};
  // Panic and fatal only name a level here. Log writes the line and returns, so the loop goes on
  // through all seven. Trace has to be enabled first, or the last lines would be filtered out.
  for (auto [level, name] : levels) e.Log(level, "m");
  ASSERT_EQ(out_->lines.size(), 7u);
  for (size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(out_->lines[i], fmt::format("time=\"2024-03-05T14:30:07Z\" level={} msg=m "
                                          "field_error=\"can not add field with an empty key\" "
                                          "k=v\n",
                                          levels[i].second));
  }
}

TEST_F(LoggerTest, TimeCarriesLocalOffset) {
  // POSIX TZ strings count hours west of Greenwich, so the signs are reversed: \"CST-8\" is +08:00
  // and turns 14:30 into 22:30, while \"XYZ+5:30\" is -05:30 and gives 09:00.
  const std::pair<const char*, const char*> zones[] = {
      {"CST-8", "2024-03-05T22:30:07+08:00"},
      {"XYZ+5:30", "2024-03-05T09:00:07-05:30"},
      {"UTC", "2024-03-05T14:30:07Z"},
  };
  int step = 0;
  for (auto [tz, want] : zones) {
    zone_.Set("TZ", tz);
    std::string out;
    // A different second per zone, so the per-second cache is not what is tested.
    AppendTime(out, kTime + std::chrono::hours(24 * ++step));
    std::string expect = want;
    // Index 9 is the last digit of the day in \"2024-03-05\". Step 1 makes it 06, step 2 makes it
    // 07 and step 3 makes it 08. There is no carry, so the table has room for four zones at most.
    expect[9] = static_cast<char>(expect[9] + step);
    EXPECT_EQ(out, expect) << tz;
  }
}

TEST_F(LoggerTest, JSONLayout) {
  Use(Format::kJSON);
  Entry()
      .WithFields({{"url", std::string("/a?x=<b>&c")},
                   {"msg", std::string("clash")},
                   {"n", int64_t{3}},
                   {"ok", false},
                   {"err", util::Error::New("bad \"thing\"")}})
      .Infof("hi {}", "there");
  ASSERT_EQ(out_->lines.size(), 1u);
  // The fixed keys are sorted in with the fields, unlike in the text layout, where they come
  // first. The field \"msg\" moves to \"fields.msg\" so that the object has no duplicate key.
  EXPECT_EQ(out_->lines[0],
            "{\"err\":\"bad \\\"thing\\\"\",\"fields.msg\":\"clash\",\"level\":\"info\","
            "\"msg\":\"hi there\",\"n\":3,\"ok\":false,\"time\":\"2024-03-05T14:30:07Z\","
            "\"url\":\"/a?x=\\u003cb\\u003e\\u0026c\"}\n");
}

TEST_F(LoggerTest, JSONLinesStayValidForHostileValues) {
  Use(Format::kJSON);
  // JSON has no number form for NaN or infinity, so these are expected as strings. For the \"bin\"
  // bytes, which are not valid UTF-8, the test asks only that the line still parses.
  Fields fields = {{"nl", std::string("a\nb\"c\\")},
                   {"bin", std::string("\xff\xfe\x01", 3)},
                   {"nan", std::nan("")},
                   {"inf", -HUGE_VAL},
                   {"", std::string("refused")}};
  Entry().WithFields(fields).Log(Level::kError, "x\r\ny");
  ASSERT_EQ(out_->lines.size(), 1u);
  const std::string& line = out_->lines[0];
  // The first newline is also the last byte, so the message's own line break was escaped and the
  // entry takes one line.
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  boost::json::error_code ec;
  auto v = boost::json::parse(line, ec);
  ASSERT_FALSE(ec) << line;
  const auto& o = v.as_object();
  EXPECT_EQ(o.at("msg").as_string(), "x\r\ny");
  EXPECT_EQ(o.at("nl").as_string(), "a\nb\"c\\");
  EXPECT_EQ(o.at("nan").as_string(), "NaN");
  EXPECT_EQ(o.at("inf").as_string(), "-Inf");
  EXPECT_EQ(o.at(kRefusedFieldKey).as_string(), "can not add field with an empty key");
  EXPECT_EQ(o.at("level").as_string(), "error");
}

// The number in each message is the level in force when it is logged. A line passes when its own
// level is not above that number: info (4) passes at 4, debug (5) does not. Three of the six calls
// pass.
TEST_F(LoggerTest, LevelFilter) {
  Use(Format::kText);
  SetLevel(Level::kInfo);
  Debugf("debug at 4");
  Infof("info at 4");
  SetLevel(Level::kDebug);
  Debugf("debug at 5");
  Entry().Tracef("trace at 5");
  SetLevel(Level::kError);
  Warnf("warn at 2");
  Errorf("error at 2");
  ASSERT_EQ(out_->lines.size(), 3u);
  EXPECT_NE(out_->lines[0].find("msg=\"info at 4\""), std::string::npos);
  EXPECT_NE(out_->lines[1].find("level=debug msg=\"debug at 5\""), std::string::npos);
  EXPECT_NE(out_->lines[2].find("level=error msg=\"error at 2\""), std::string::npos);
}

// A failed write keeps its line on standard error, after the reason, which is told once
// for each distinct reason, not for every line.
TEST_F(LoggerTest, FailedWritesKeepTheirLinesOnStandardError) {
  Use(Format::kText);
  StderrCapture cap;
  out_->fail = util::Error::New("disk full (lines kept)");
  Infof("lost one");
  Infof("lost two");
  out_->fail = util::Error::New("disk gone (lines kept)");
  Infof("lost three");
  out_->fail = {};
  Infof("kept");
  // The second failure has the same reason as the first, so only its line is added. The third has
  // a new reason, which is printed before its line. \"kept\" was written normally and must not
  // appear here.
  EXPECT_EQ(cap.Text(), "Failed to write to log, disk full (lines kept)\n" + out_->lines[0] +
                            out_->lines[1] + "Failed to write to log, disk gone (lines kept)\n" +
                            out_->lines[2]);
  ASSERT_EQ(out_->lines.size(), 4u);
}

// A failure that ends the process reaches standard error once, whatever the log settings,
// and the log gets its line where the level lets it.
TEST_F(LoggerTest, ErrorAndStderrAlwaysReachesStandardError) {
  const struct {
    const char* name;
    Level level;
    bool to_capture;  // the log goes elsewhere; else to standard error
    int log_lines;    // lines the capture output gets
    bool plain;       // a plain stamped line on standard error
  } cases[] = {
      {"stderr, error lines written", Level::kInfo, false, 0, false},
      {"stderr, panics only", Level::kPanic, false, 0, true},
      {"file, error lines written", Level::kError, true, 1, true},
      {"file, panics only", Level::kPanic, true, 0, true},
  };
  // A plain line is due when the level drops error lines (panic is 0, error is 2) or when the log
  // goes to the capture. In the first row the log line itself reaches standard error, so a plain
  // one would be a duplicate.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    out_->lines.clear();
    StderrCapture cap;
    SetOutput(c.to_capture ? std::shared_ptr<Output>(out_) : StderrOutput());
    SetLevel(c.level);
    ErrorAndStderr(contextx::Context(), "listen tcp :1: bind: permission denied");
    // The log line is already in the file at this point because ErrorAndStderr flushes. Without
    // that, a buffered line could come out after descriptor 2 is restored.
    std::string err = cap.Text();
    SetOutput(StderrOutput());
    EXPECT_EQ(out_->lines.size(), static_cast<size_t>(c.log_lines));
    const std::string text = "listen tcp :1: bind: permission denied";
    // Exactly one line in every row: the reason is neither missing nor told twice.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    if (c.plain) {
      // MatchesRegex must match the whole text. The message goes into the pattern unescaped, which
      // works because it holds no regex metacharacters; keep that in mind when changing it.
      EXPECT_THAT(err, ::testing::MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:"
                                               "[0-9]{2} " +
                                               text + "\n"));
    } else {
      // The clock is not fixed in this test, so only the part after the time is compared.
      EXPECT_THAT(err, ::testing::HasSubstr("level=error msg=\"" + text + "\""));
    }
  }
}

TEST_F(LoggerTest, LinesFromManyThreadsStayWhole) {
  // A real pipe-free destination: a file written through the standard output writer.
  char path[] = "/tmp/logger_test_lines_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // Until descriptor 1 is restored below, whatever this process prints to standard output lands in
  // the file. No assertion may stand in between, since its failure text would be mixed with the
  // log lines.
  int saved = dup(1);
  dup2(fd, 1);
  close(fd);
  SetOutput(StdoutOutput());
  SetFormatter(Format::kJSON);
  std::vector<std::thread> threads;
  // Four threads with 500 lines each give the 2000 counted below. With over 200 bytes a line that
  // is more than 400,000 bytes, several times kFlushSize, so the buffer also fills while the
  // threads are logging.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 500; ++i) {
        Entry().WithField("t", int64_t{t}).Infof("{}", std::string(200, 'a' + t));
      }
    });
  }
  for (auto& th : threads) th.join();
  // Must come before descriptor 1 is restored, or the lines still buffered would go to the real
  // standard output.
  Flush();
  dup2(saved, 1);
  close(saved);
  std::ifstream in(path);
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    boost::json::error_code ec;
    auto v = boost::json::parse(line, ec);
    ASSERT_FALSE(ec) << line;
    // Each message repeats one letter 200 times. A line torn by another thread would fail to parse
    // or have another length, and a lost one would show in the count.
    EXPECT_EQ(v.at("msg").as_string().size(), 200u);
    ++n;
  }
  EXPECT_EQ(n, 2000);
  unlink(path);
}

TEST_F(LoggerTest, WithContextFields) {
  Use(Format::kText);
  SetVersion("v3.0.1");
  contextx::Context bg;
  WithContext(bg).Infof("a");
  // An empty trace id counts as absent: the expected line has no trace_id pair at all.
  WithContext(NewTraceIDContext(bg, "")).Infof("b");
  auto ctx = NewTagContext(NewTraceIDContext(bg, "t-1"), "__main__");
  ctx = NewUserIDContext(ctx, "u7");
  WithContext(ctx).Warnf("c");
  ASSERT_EQ(out_->lines.size(), 3u);
  const std::string head = "time=\"2024-03-05T14:30:07Z\" ";
  EXPECT_EQ(out_->lines[0], head + "level=info msg=a version=v3.0.1\n");
  EXPECT_EQ(out_->lines[1], head + "level=info msg=b version=v3.0.1\n");
  EXPECT_EQ(out_->lines[2],
            head + "level=warning msg=c tag=__main__ trace_id=t-1 user_id=u7 version=v3.0.1\n");
  // Store operations leave the given context unchanged.
  EXPECT_EQ(FromTraceIDContext(bg), "");
  EXPECT_EQ(FromTagContext(ctx), "__main__");
  EXPECT_EQ(FromUserIDContext(ctx), "u7");
  // A context without a stack gives an empty error, which tests as false.
  EXPECT_FALSE(FromStackContext(ctx));
}

TEST_F(LoggerTest, WithContextStackIsVerbose) {
  Use(Format::kJSON);
  SetVersion("");
  auto plain = util::Error::New("plain failure");
  auto traced = util::Error::WithStack("traced failure");
  WithContext(NewStackContext({}, plain)).Errorf("x");
  WithContext(NewStackContext({}, traced)).Errorf("y");
  ASSERT_EQ(out_->lines.size(), 2u);
  auto a = boost::json::parse(out_->lines[0]).as_object();
  auto b = boost::json::parse(out_->lines[1]).as_object();
  EXPECT_EQ(a.at("stack").as_string(), "plain failure");
  EXPECT_EQ(a.at("version").as_string(), "");  // present even when empty
  EXPECT_EQ(b.at("stack").as_string(), traced.Verbose());
  // Shows that the verbose text goes on after the message, so the comparison above would fail if
  // only the short text were logged.
  EXPECT_NE(traced.Verbose().find("traced failure\n"), std::string::npos);
}

// ---- The layouts' fast paths against the shared quoting and escaping rules -------------

// The text layout's rule: a value stands bare when every byte is one of these.
bool BareByRule(std::string_view s) {
  // The bytes are read as unsigned, so those from 0x80 up fall outside every range and are not
  // bare. A value with any non-ASCII character is therefore quoted, as in the TextLayout cases.
  for (unsigned char c : s) {
    bool bare = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
    if (!bare) return false;
  }
  return true;
}

// Cuts the written message out of a line that has no fields. The message must not be empty, since
// the text layout then leaves the msg pair out. A line of unexpected shape comes back whole behind
// a marker, so the caller's comparison fails and shows it.
std::string TextMsg(std::string_view msg) {
  std::string line;
  AppendText(line, Record{kTime, Level::kInfo, msg, nullptr, {}});
  const std::string head = "time=\"2024-03-05T14:30:07Z\" level=info msg=";
  if (line.rfind(head, 0) != 0 || line.back() != '\n') return "(bad line) " + line;
  return line.substr(head.size(), line.size() - head.size() - 1);
}

// Without fields the keys are level, msg and time in that order, so the text on both sides of the
// message is fixed and can be cut off by length.
std::string JSONMsg(std::string_view msg) {
  std::string line;
  AppendJSON(line, Record{kTime, Level::kInfo, msg, nullptr, {}});
  const std::string head = "{\"level\":\"info\",\"msg\":";
  const std::string tail = ",\"time\":\"2024-03-05T14:30:07Z\"}\n";
  if (line.rfind(head, 0) != 0 || !line.ends_with(tail)) return "(bad line) " + line;
  return line.substr(head.size(), line.size() - head.size() - tail.size());
}

// Compares both layouts with a slower reference: BareByRule with gofmt::Quote for text,
// json::Marshal for JSON. For example \"ab\" must stay ab in text, while \"a b\" must gain quotes.
// A change to the shared rules changes what the layouts must produce.
void ExpectSameAsRules(const std::string& s) {
  std::string text_want = BareByRule(s) ? s : util::gofmt::Quote(s);
  if (s.empty()) text_want.clear();
  EXPECT_EQ(TextMsg(s), text_want) << util::gofmt::Quote(s);
  EXPECT_EQ(JSONMsg(s), *util::json::Marshal(s)) << util::gofmt::Quote(s);
}

// The layouts print their times in UTC here, whatever zone the process runs in.
class LayoutFastPath : public ::testing::Test {
 protected:
  void SetUp() override { zone_.Set("TZ", "UTC"); }
  test_support::ScopedEnv zone_;
};

// Every special byte or character at every offset of values of lengths around the 4, 8 and
// 16-byte steps of the scans, so each branch of the scans meets it.
TEST_F(LayoutFastPath, SpecialBytesAtEveryOffset) {
  // Whole characters stand next to cut-off ones: \"\\xe4\\xb8\" is the start of
  // \"\\xe4\\xb8\\xad\", so a scan that trusts the first byte alone would be caught.
  const std::vector<std::string> specials = {" ",
                                             "\"",
                                             "\\",
                                             "\n",
                                             "\t",
                                             std::string(1, '\0'),
                                             "\x1f",
                                             "\x7f",
                                             "=",
                                             "<",
                                             ">",
                                             "&",
                                             ":",
                                             "%",
                                             "\xff",
                                             "\xc3",
                                             "\xc3\xa9",
                                             "\xe4\xb8",
                                             "\xe4\xb8\xad",
                                             "\xe2\x80\xa8",
                                             "\xe2\x80\x8b",
                                             "\xef\xbc\x8c",
                                             "\xef\xbb\xbf",
                                             "\xef\xbf\xbd",
                                             "\xf0\x9f\x98\x80",
                                             "\xed\xa0\x80",
                                             "\xc0\xaf",
                                             "\xee\x80\x80",
                                             "\xd8\x9c"};
  for (const std::string& base : {std::string("a"), std::string(" "), std::string("日")}) {
    for (size_t len : {1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 32, 33, 47}) {
      std::string plain;
      while (plain.size() < len) plain += base;
      ExpectSameAsRules(plain);
      for (const std::string& sp : specials) {
        // Stepping by the size of the base puts the special between characters, never inside one.
        // The bound is inclusive, so it is also tried at the very end.
        for (size_t at = 0; at <= plain.size(); at += base.size()) {
          std::string s = plain;
          s.insert(at, sp);
          ExpectSameAsRules(s);
        }
      }
    }
  }
}

// Each code point (and each lone byte) inside a value: the fast paths copy only what the
// shared rules would copy unchanged.
TEST_F(LayoutFastPath, EveryCharacter) {
  auto utf8 = [](char32_t r) {
    std::string out;
    // Builds the bytes by hand: 0xD800 gives ED, then 0x80 | 0x20 = A0, then 80.
    if (r >= 0xD800 && r <= 0xDFFF) {  // kept as the three bytes a surrogate would take
      out += '\xED';
      out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (r & 0x3F));
    } else {
      util::gofmt::AppendRune(out, r);
    }
    return out;
  };
  for (int b = 0; b < 256; ++b) ExpectSameAsRules("ab" + std::string(1, static_cast<char>(b)));
  // Every code point below 0x10000 is tried, and above that every 61st, which is 17190 of about a
  // million and keeps the test short.
  for (char32_t r = 0x80; r <= 0x10FFFF; r += (r < 0x10000 ? 1 : 61)) {
    // The blank puts the text value in quotes, and the doubled character makes the scan meet two
    // in a row.
    ExpectSameAsRules("x " + utf8(r) + utf8(r) + "y");
    // One failure is enough; going on could print a report for each of the remaining characters.
    if (::testing::Test::HasFailure()) break;
  }
}

TEST_F(LayoutFastPath, LongValuesAndKeys) {
  std::string long_bare(1000, 'b');
  std::string long_cjk;
  // Each round adds five characters of three bytes, so the value is 3000 bytes long.
  for (int i = 0; i < 200; ++i) long_cjk += "请求日志，";
  for (const std::string& s : {long_bare, long_cjk, long_bare + "\n", long_cjk + "\xe4",
                               "\x01" + long_bare, long_bare + " " + long_cjk}) {
    ExpectSameAsRules(s);
  }
  // Keys with bytes that could split a pair are quoted; odd keys escaped in JSON.
  Fields fields = {{"k=v", std::string("1")},
                   {"a\"b", std::string("2")},
                   {"x\ny", std::string("3")},
                   {"tab\tkey<", std::string("4")}};
  std::string text, json;
  // A bare key k=v would read as key k with value v=1, so the text layout quotes it.
  AppendText(text, Record{kTime, Level::kInfo, "m", &fields, {}});
  AppendJSON(json, Record{kTime, Level::kInfo, "m", &fields, {}});
  EXPECT_EQ(text,
            "time=\"2024-03-05T14:30:07Z\" level=info msg=m \"a\\\"b\"=2 \"k=v\"=1 "
            "\"tab\\tkey<\"=4 \"x\\ny\"=3\n");
  EXPECT_EQ(json,
            "{\"a\\\"b\":\"2\",\"k=v\":\"1\",\"level\":\"info\",\"msg\":\"m\","
            "\"tab\\tkey\\u003c\":\"4\",\"time\":\"2024-03-05T14:30:07Z\",\"x\\ny\":\"3\"}\n");
}

// ---- Buffered output -------------------------------------------------------------------

// A log file written through a buffered descriptor output.
class BufferedTest : public LoggerTest {
 protected:
  void SetUp() override {
    LoggerTest::SetUp();
    char tmpl[] = "/tmp/logger_test_buf_XXXXXX";
    fd_ = mkstemp(tmpl);
    ASSERT_GE(fd_, 0);
    path_ = tmpl;
    SetOutput(NewFdOutput(fd_));
  }
  // The logger must let go of the descriptor before it is closed. In the other order the held
  // lines would go to a closed descriptor, or to another file that had been given the same number.
  void TearDown() override {
    LoggerTest::TearDown();  // replaces the output, writing out what it holds
    close(fd_);
    unlink(path_.c_str());
  }
  int fd_ = -1;
  std::string path_;
};

TEST_F(BufferedTest, FlusherWritesALineWithoutFurtherLogging) {
  Infof("quiet line");
  // No more logging and no Flush: the background flusher must write it out on its own.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (ReadAll(path_).find("quiet line") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    // Polls every 10 ms, a fifth of the 50 ms interval. The ten-second limit only matters on
    // failure: it leaves room for a slow machine, and the check after the loop decides the result.
    std::this_thread::sleep_for(kFlushInterval / 5);
  }
  EXPECT_NE(ReadAll(path_).find("level=info msg=\"quiet line\"\n"), std::string::npos);
}

TEST_F(BufferedTest, ErrorLinesAreWrittenAtOnceWithWhatCameBefore) {
  SetLevel(Level::kDebug);
  Infof("first");
  Debugf("second");
  Warnf("third");
  Errorf("failure");
  // Read without a Flush: the error line must have taken the three earlier ones with it.
  std::string text = ReadAll(path_);
  size_t a = text.find("msg=first"), b = text.find("msg=second"), c = text.find("msg=third"),
         d = text.find("level=error msg=failure\n");
  ASSERT_NE(d, std::string::npos) << text;
  // Only d needs its own check. npos is the largest size_t, so if an earlier line were missing,
  // its position would break the chain of comparisons.
  EXPECT_TRUE(a < b && b < c && c < d) << text;
  Entry().Log(Level::kFatal, "fatal");
  EXPECT_NE(ReadAll(path_).find("level=fatal msg=fatal\n"), std::string::npos);
}

TEST_F(BufferedTest, FullBufferIsWrittenWithoutWaiting) {
  std::string big(1000, 'x');
  // 65536 / 1000 + 2 is 67 lines, each over 1000 bytes with its time and level, so the total
  // passes kFlushSize before the loop ends.
  size_t lines = kFlushSize / 1000 + 2;
  for (size_t i = 0; i < lines; ++i) Infof("{}", big);
  EXPECT_GE(ReadAll(path_).size(), kFlushSize);
}

TEST_F(BufferedTest, ReplacingOrClosingTheOutputLosesNothing) {
  for (int i = 0; i < 100; ++i) Infof("line {}", i);
  SetOutput(StderrOutput());  // the old output is written out first
  std::string text = ReadAll(path_);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 100);
  EXPECT_NE(text.find("msg=\"line 99\"\n"), std::string::npos);

  // The descriptor is still open, because replacing an output does not close what the caller owns.
  // The new output goes on in the same file after the first hundred lines.
  SetOutput(NewFdOutput(fd_));
  Infof("before close");
  Close();
  EXPECT_NE(ReadAll(path_).find("msg=\"before close\""), std::string::npos);
  // After Close every line goes out at once: a process ending with _Exit keeps them.
  Infof("after close");
  EXPECT_NE(ReadAll(path_).find("msg=\"after close\""), std::string::npos);
}

TEST_F(BufferedTest, FailedFlushIsReportedKeptAndRetried) {
  // Every Linux system has /dev/full; without it this check would prove nothing.
  int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0) << "cannot open /dev/full: " << std::strerror(errno);
  // Must exist before the first write fails, since both the report and the lost lines go to
  // descriptor 2.
  StderrCapture cap;
  SetOutput(NewFdOutput(full));
  Infof("lost one");
  Infof("lost two");
  Flush();
  Errorf("lost three");  // written at once, so reported at once
  std::string err = cap.Text();
  std::string report =
      fmt::format("Failed to write to log, write fd {}: No space left on device\n", full);
  // The reason once, and every line that could not be written.
  EXPECT_TRUE(err.starts_with(report)) << err;
  // The report was found at position 0, so a search from position 1 finds only a repetition. Flush
  // and the later error line fail for the same reason, which is told once.
  EXPECT_EQ(err.find(report, 1), std::string::npos) << err;
  for (const char* lost : {"lost one", "lost two", "lost three"}) {
    EXPECT_NE(err.find(lost), std::string::npos) << lost << "\n" << err;
  }
  // The output is replaced before `full` is closed, so the logger holds no closed descriptor.
  SetOutput(NewFdOutput(fd_));
  close(full);
  Infof("kept");
  Flush();
  // The lines that failed were handed to standard error and must not be carried over to the next
  // output.
  EXPECT_EQ(ReadAll(path_).find("lost"), std::string::npos);
  EXPECT_NE(ReadAll(path_).find("msg=kept"), std::string::npos);
}

// A child that logs and ends: exit() writes out what is buffered; _Exit after Close loses
// nothing either.
TEST(LoggerExit, NothingIsLostAtExit) {
  for (const char* how : {"exit", "close-then-_Exit"}) {
    char tmpl[] = "/tmp/logger_test_exit_XXXXXX";
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    // Only the name is needed: the child opens the file itself by path.
    close(fd);
    const std::string err = std::string(tmpl) + ".err";
    int status = RunChild(how, tmpl, err);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << how << " " << status << "\n"
                                                               << ReadAll(err);
    unlink(err.c_str());
    std::string text = ReadAll(tmpl);
    for (int i = 0; i < 3; ++i) {
      EXPECT_NE(text.find(fmt::format("msg=\"child line {}\"\n", i)), std::string::npos)
          << how << "\n"
          << text;
    }
    // Only the Close mode logs \"farewell\"; the other has already left through exit().
    if (std::string_view(how) != "exit") {
      EXPECT_NE(text.find("msg=farewell\n"), std::string::npos) << text;
    }
    unlink(tmpl);
  }
}

}  // namespace
}  // namespace service::logger

// The tests, or, in a child this binary started (LOGGER_TEST_CHILD), that child's part alone.
int main(int argc, char** argv) {
  // Checked before the test framework starts, so a child runs no tests and cannot start children
  // of its own. The value returned becomes the exit status that RunChild hands to the parent.
  if (const char* mode = std::getenv("LOGGER_TEST_CHILD")) {
    return service::logger::RunChildMode(mode);
  }
  ::testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
