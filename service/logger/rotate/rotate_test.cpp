#include "service/logger/rotate/rotate.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <utility>
#include <vector>

#include "test/support/scoped_env.h"

namespace service::logger::rotate {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;
using namespace std::chrono_literals;

system_clock::time_point At(int y, int mo, int d, int h, int mi, int s = 0) {
  struct tm t {};
  t.tm_year = y - 1900, t.tm_mon = mo - 1, t.tm_mday = d, t.tm_hour = h, t.tm_min = mi;
  t.tm_sec = s;
  return system_clock::from_time_t(timegm(&t));
}

std::string Read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class RotateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zone_.Set("TZ", "UTC");
    saved_umask_ = umask(022);
    char tmpl[] = "/tmp/rotate_test_XXXXXX";
    dir_ = mkdtemp(tmpl);
    now_ = At(2024, 3, 5, 14, 5);
  }
  void TearDown() override {
    fs::remove_all(dir_);
    umask(saved_umask_);
  }

  std::shared_ptr<Writer> Make(Options o) {
    o.clock = [this] { return now_; };
    auto w = Writer::New(std::move(o));
    EXPECT_TRUE(w.ok()) << w.error().Message();
    return w.ok() ? *w : nullptr;
  }
  Options Logs() {
    Options o;
    o.pattern = (dir_ / "logs/quorv.log.%Y%m%d%H%M").string();
    o.link_name = (dir_ / "logs/quorv.log").string();
    o.rotation_time_minutes = 60;
    return o;
  }
  std::set<std::string> Files(const fs::path& d) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(d)) names.insert(e.path().filename().string());
    return names;
  }
  void Touch(const fs::path& p, system_clock::time_point mtime) {
    std::ofstream(p) << "old\n";
    struct timespec ts[2];
    ts[0].tv_sec = ts[1].tv_sec = system_clock::to_time_t(mtime);
    ts[0].tv_nsec = ts[1].tv_nsec = 0;
    utimensat(AT_FDCWD, p.c_str(), ts, 0);
  }

  fs::path dir_;
  system_clock::time_point now_;
  test_support::ScopedEnv zone_;
  mode_t saved_umask_ = 022;
};

TEST_F(RotateTest, SizeRotationWithinSlotAndNewSlot) {
  Options o = Logs();
  o.rotation_size = 100;
  auto w = Make(o);
  const std::string line(59, 'x');
  for (int i = 0; i < 5; ++i) ASSERT_FALSE(w->Write(line + "\n"));
  // 14:05 falls into the 14:00 slot; every second line fills a file to its limit.
  EXPECT_EQ(w->CurrentFileName(), (dir_ / "logs/quorv.log.202403051400.2").string());
  now_ = At(2024, 3, 5, 15, 0, 1);
  ASSERT_FALSE(w->Write("next hour\n"));
  ASSERT_FALSE(w->Flush());
  w->WaitCleanup();

  fs::path logs = dir_ / "logs";
  EXPECT_EQ(Files(logs), (std::set<std::string>{
                             "quorv.log", "quorv.log.202403051400", "quorv.log.202403051400.1",
                             "quorv.log.202403051400.2", "quorv.log.202403051500"}));
  EXPECT_EQ(Read(logs / "quorv.log.202403051400"), line + "\n" + line + "\n");
  EXPECT_EQ(Read(logs / "quorv.log.202403051400.2"), line + "\n");
  EXPECT_EQ(Read(logs / "quorv.log.202403051500"), "next hour\n");
  // The link follows the newest file, by a name relative to its own directory.
  EXPECT_EQ(fs::read_symlink(logs / "quorv.log"), "quorv.log.202403051500");
  EXPECT_EQ(Read(logs / "quorv.log"), "next hour\n");
  EXPECT_EQ(fs::status(logs).permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_EQ(fs::status(logs / "quorv.log.202403051500").permissions() & fs::perms::all,
            fs::perms(0644));
}

TEST_F(RotateTest, SlotNames) {
  struct Case {
    const char* tz;
    int64_t minutes;
    system_clock::time_point t;
    const char* want;
  };
  const Case cases[] = {
      {"UTC", 60, At(2024, 3, 5, 14, 59, 59), "202403051400"},
      {"UTC", 30, At(2024, 3, 5, 14, 45), "202403051430"},
      {"UTC", 1440, At(2024, 3, 5, 23, 59), "202403050000"},
      {"UTC", 0, At(2024, 3, 5, 14, 31, 40), "202403051431"},
      {"UTC", -5, At(2024, 3, 5, 14, 31, 40), "202403051431"},  // negative counts as 0
      // Slots count from the start of year 1, not from 1970.
      {"UTC", 7, At(2024, 3, 5, 14, 36), "202403051430"},
      // Local wall-clock time: 22:30 in a zone eight hours ahead.
      {"CST-8", 60, At(2024, 3, 5, 14, 30), "202403052200"},
      {"CST-8", 1440, At(2024, 3, 5, 17, 0), "202403060000"},
  };
  int i = 0;
  for (const auto& c : cases) {
    zone_.Set("TZ", c.tz);
    Options o;
    o.pattern = (dir_ / fmt::format("c{}.%Y%m%d%H%M", i++)).string();
    o.rotation_time_minutes = c.minutes;
    now_ = c.t;
    auto w = Make(o);
    ASSERT_FALSE(w->Write("x\n"));
    EXPECT_EQ(fs::path(w->CurrentFileName()).extension().string(), std::string(".") + c.want)
        << c.tz << " " << c.minutes;
  }
}

TEST_F(RotateTest, KeepCountOrdersFilesAsCreated) {
  Options o = Logs();
  o.rotation_size = 1;  // every line its own file
  o.rotation_count = 3;
  fs::create_directories(dir_ / "logs");
  std::ofstream(dir_ / "logs/quorv.log.old") << "not ours\n";
  fs::create_symlink("quorv.log.old", dir_ / "logs/quorv.log.alias");
  auto w = Make(o);
  // Twelve files in one slot: .10 and .11 sort before .2 as text, but not as created.
  for (int i = 0; i < 12; ++i) ASSERT_FALSE(w->Write(fmt::format("line {}\n", i)));
  ASSERT_FALSE(w->Flush());
  w->WaitCleanup();
  EXPECT_EQ(Files(dir_ / "logs"),
            (std::set<std::string>{"quorv.log", "quorv.log.alias", "quorv.log.202403051400.9",
                                   "quorv.log.202403051400.10", "quorv.log.202403051400.11"}));
  EXPECT_EQ(Read(dir_ / "logs/quorv.log"), "line 11\n");
  ASSERT_FALSE(w->Write("still here\n"));
  EXPECT_EQ(fs::read_symlink(dir_ / "logs/quorv.log"), "quorv.log.202403051400.12");

  // Across slots: the older slot goes first.
  now_ = At(2024, 3, 5, 16, 0);
  ASSERT_FALSE(w->Write("later\n"));
  w->WaitCleanup();
  auto files = Files(dir_ / "logs");
  EXPECT_EQ(files.count("quorv.log.202403051600"), 1u);
  EXPECT_EQ(files.count("quorv.log.202403051400.9"), 0u);
  EXPECT_EQ(files.count("quorv.log.202403051400.12"), 1u);
}

// A restarted service opens the slot again while earlier runs' files are still there. Every
// run's lines must land after everything written before them, so that the files kept, read in
// the order they were made, are an unbroken tail of all lines written.
TEST_F(RotateTest, RestartsContinueAfterTheNewestFileOfTheSlot) {
  struct Case {
    size_t line_size;
    std::vector<int> kept;  // numbers of the files left after four runs; 0 is the bare name
  };
  const Case cases[] = {
      // Eleven lines fill a file: each restart appends to the last run's half-empty file.
      {400, {2, 3, 4}},
      // Four lines fill a file exactly: each restart finds its newest file full and opens the
      // next one. Numbers grow past 9, where text order and creation order part.
      {1024, {9, 10, 11}},
  };
  const std::string slot = "quorv.log.202403051400";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line_size);
    fs::remove_all(dir_ / "logs");
    Options o = Logs();
    o.rotation_size = 4096;
    o.rotation_count = 3;
    std::string written;  // every line of every run, in order
    std::string last_run;
    for (int run = 0; run < 4; ++run) {
      SCOPED_TRACE(run);
      auto w = Make(o);
      last_run.clear();
      for (int i = 0; i < 12; ++i) {
        std::string line = fmt::format("run {} line {:02} ", run, i);
        line.resize(c.line_size - 1, '.');
        line += '\n';
        ASSERT_FALSE(w->Write(line));
        last_run += line;
      }
      written += last_run;
      ASSERT_FALSE(w->Flush());
      w->WaitCleanup();

      std::vector<std::pair<uint64_t, std::string>> files;  // the slot's files by number
      for (const auto& name : Files(dir_ / "logs")) {
        if (name == "quorv.log") continue;
        ASSERT_TRUE(name.starts_with(slot)) << name;
        files.emplace_back(name == slot ? 0 : std::stoull(name.substr(slot.size() + 1)), name);
      }
      std::sort(files.begin(), files.end());
      ASSERT_FALSE(files.empty());
      EXPECT_LE(files.size(), 3u);
      EXPECT_EQ(w->CurrentFileName(), (dir_ / "logs" / files.back().second).string());
      std::string kept;
      for (const auto& f : files) kept += Read(dir_ / "logs" / f.second);
      EXPECT_TRUE(written.ends_with(kept)) << "kept files are not the newest, in order";
      EXPECT_TRUE(kept.ends_with(last_run)) << "lines of this run are missing";
    }
    std::set<std::string> want = {"quorv.log"};
    for (int n : c.kept) want.insert(n == 0 ? slot : fmt::format("{}.{}", slot, n));
    EXPECT_EQ(Files(dir_ / "logs"), want);
    EXPECT_EQ(fs::read_symlink(dir_ / "logs/quorv.log"), fmt::format("{}.{}", slot, c.kept.back()));
  }
}

// Without a size limit every run appends to the slot's own name, even when numbered files of
// an earlier configuration are there; the file in use counts towards the files kept.
// Numbered files left by a run that had a size limit: the newest lines go after theirs, so
// the clean-up, which goes by number, never takes them for the oldest.
TEST_F(RotateTest, RestartsWithoutSizeLimitAppendToTheNewestFile) {
  fs::create_directories(dir_ / "logs");
  for (int n = 1; n <= 3; ++n) {
    std::ofstream(dir_ / fmt::format("logs/quorv.log.202403051400.{}", n)) << "old\n";
  }
  Options o = Logs();
  o.rotation_count = 3;
  std::string written;
  for (int run = 0; run < 3; ++run) {
    auto w = Make(o);
    for (int i = 0; i < 3; ++i) {
      std::string line = fmt::format("run {} line {}\n", run, i);
      ASSERT_FALSE(w->Write(line));
      written += line;
    }
    ASSERT_FALSE(w->Flush());
    w->WaitCleanup();
    EXPECT_EQ(w->CurrentFileName(), (dir_ / "logs/quorv.log.202403051400.3").string());
  }
  EXPECT_EQ(Read(dir_ / "logs/quorv.log.202403051400.3"), "old\n" + written);
  EXPECT_EQ(Files(dir_ / "logs"),
            (std::set<std::string>{"quorv.log", "quorv.log.202403051400.1",
                                   "quorv.log.202403051400.2", "quorv.log.202403051400.3"}));
}

TEST_F(RotateTest, MaxAgeDeletesOldFilesOnly) {
  struct Case {
    int64_t max_age;
    std::chrono::minutes old_age, young_age;
  };
  // With neither age nor count, files older than seven days go.
  const Case cases[] = {{60, 120min, 30min}, {0, 8 * 24h, 6 * 24h}};
  for (const auto& c : cases) {
    fs::remove_all(dir_ / "logs");
    fs::create_directories(dir_ / "logs");
    Touch(dir_ / "logs/quorv.log.202403011400", now_ - c.old_age);
    Touch(dir_ / "logs/quorv.log.202403011400.3", now_ - c.old_age);
    Touch(dir_ / "logs/quorv.log.202403041400", now_ - c.young_age);
    Touch(dir_ / "logs/other.txt", now_ - c.old_age);
    Options o = Logs();
    o.max_age_minutes = c.max_age;
    auto w = Make(o);
    ASSERT_FALSE(w->Write("x\n"));
    w->WaitCleanup();
    EXPECT_EQ(Files(dir_ / "logs"), (std::set<std::string>{"quorv.log", "quorv.log.202403041400",
                                                           "quorv.log.202403051400", "other.txt"}))
        << c.max_age;
  }
}

TEST_F(RotateTest, RefusedSettings) {
  struct Case {
    Options o;
    const char* want;
  };
  auto with = [&](auto f) {
    Options o = Logs();
    f(o);
    return o;
  };
  const Case cases[] = {
      {with([](Options& o) { o.max_age_minutes = 60, o.rotation_count = 5; }),
       "options MaxAge and RotationCount cannot be both set"},
      {with([](Options& o) { o.pattern += "%Q"; }), "unknown conversion %Q"},
      {with([](Options& o) { o.pattern += "%"; }), "stray '%'"},
      {with([](Options& o) { o.pattern = "/tmp/%Y/x.log"; }), "belong in the file name"},
  };
  for (const auto& c : cases) {
    auto w = Writer::New(c.o);
    ASSERT_FALSE(w.ok()) << c.want;
    EXPECT_NE(w.error().Message().find(c.want), std::string::npos) << w.error().Message();
  }
  // Negative values count as 0: no size limit, and the seven-day default age.
  Options o = Logs();
  o.rotation_size = -1;
  o.max_age_minutes = -10;
  auto w = Make(o);
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(w->Write("line\n"));
  ASSERT_FALSE(w->Flush());
  EXPECT_EQ(Read(w->CurrentFileName()), "line\nline\nline\n");
}

TEST_F(RotateTest, UnwritableDirectoryFailsWritesUntilItRecovers) {
  std::ofstream(dir_ / "blocked") << "a file where a directory should be\n";
  Options o;
  o.pattern = (dir_ / "blocked/app.log.%Y%m%d%H%M").string();
  o.rotation_time_minutes = 60;
  auto w = Make(o);
  auto err = w->Write("lost\n");
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("blocked"), std::string::npos) << err.Message();
  // The line no file took is handed over once, for the logger to show elsewhere.
  EXPECT_EQ(w->TakeUnwritten(), "lost\n");
  EXPECT_EQ(w->TakeUnwritten(), "");
  fs::remove(dir_ / "blocked");
  ASSERT_FALSE(w->Write("kept\n"));
  ASSERT_FALSE(w->Flush());
  EXPECT_EQ(Read(dir_ / "blocked/app.log.202403051400"), "kept\n");
}

// Standard error into a file while alive.
class StderrToFile {
 public:
  explicit StderrToFile(fs::path p) : path_(std::move(p)), saved_(dup(2)) {
    int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 2);
    close(fd);
  }
  ~StderrToFile() { Text(); }
  std::string Text() {
    if (saved_ >= 0) {
      dup2(saved_, 2);
      close(saved_);
      saved_ = -1;
    }
    return Read(path_);
  }

 private:
  fs::path path_;
  int saved_;
};

TEST_F(RotateTest, SwitchFailuresAreReportedAndWritingGoesOn) {
  fs::create_directories(dir_ / "logs");
  std::ofstream(dir_ / "logs/quorv.log.202403051400_lock") << "";  // another switch is under way
  StderrToFile err(dir_ / "stderr");
  auto w = Make(Logs());
  ASSERT_FALSE(w->Write("x\n"));
  ASSERT_FALSE(w->Flush());
  std::string text = err.Text();
  EXPECT_EQ(Read(dir_ / "logs/quorv.log.202403051400"), "x\n");
  EXPECT_EQ(text.find("failed to rotate: lock file"), 0u) << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "logs/quorv.log")));
}

// The link replaces whatever a rename can replace at its path, at the first switch and at
// every later one; a directory there stays, and each switch says so on standard error.
TEST_F(RotateTest, LinkReplacesWhatStandsAtItsPath) {
  const fs::path logs = dir_ / "logs";
  const fs::path link = logs / "quorv.log";
  const std::string in_the_way =
      "failed to rotate: link " + link.string() + ": a directory is in the way\n";
  const struct {
    std::string name;
    std::function<void()> make;  // what stands at the link path before the first write
    std::string err;             // standard error over two switches, byte for byte
  } cases[] = {
      {"nothing", [] {}, ""},
      {"a regular file", [&] { std::ofstream(link) << "an old log\n"; }, ""},
      {"an empty regular file", [&] { std::ofstream{link}; }, ""},
      {"a link to an older file",
       [&] {
         std::ofstream(logs / "quorv.log.202403051300") << "older\n";
         fs::create_symlink("quorv.log.202403051300", link);
       },
       ""},
      {"a dangling link", [&] { fs::create_symlink("gone", link); }, ""},
      {"a link to a directory",
       [&] {
         fs::create_directories(dir_ / "elsewhere");
         fs::create_directory_symlink(dir_ / "elsewhere", link);
       },
       ""},
      {"a named pipe", [&] { ASSERT_EQ(mkfifo(link.c_str(), 0644), 0); }, ""},
      {"an empty directory", [&] { fs::create_directories(link); }, in_the_way + in_the_way},
      {"a directory with files",
       [&] {
         fs::create_directories(link);
         std::ofstream(link / "keep.txt") << "kept\n";
       },
       in_the_way + in_the_way},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(logs);
    fs::remove_all(dir_ / "elsewhere");
    fs::create_directories(logs);
    c.make();
    now_ = At(2024, 3, 5, 14, 5);
    StderrToFile err(dir_ / "stderr");
    auto w = Make(Logs());
    ASSERT_FALSE(w->Write("first\n"));
    ASSERT_FALSE(w->Flush());
    const bool directory = fs::is_directory(fs::symlink_status(link));
    if (!directory) {
      ASSERT_TRUE(fs::is_symlink(link));
      EXPECT_EQ(fs::read_symlink(link), "quorv.log.202403051400");
      EXPECT_EQ(Read(link), "first\n");
    }
    now_ = At(2024, 3, 5, 15, 0);
    ASSERT_FALSE(w->Write("second\n"));
    ASSERT_FALSE(w->Flush());
    w->WaitCleanup();
    EXPECT_EQ(err.Text(), c.err);
    EXPECT_EQ(Read(logs / "quorv.log.202403051400"), "first\n");
    EXPECT_EQ(Read(logs / "quorv.log.202403051500"), "second\n");
    if (directory) {
      EXPECT_TRUE(fs::is_directory(fs::symlink_status(link)));
    } else {
      ASSERT_TRUE(fs::is_symlink(link));
      EXPECT_EQ(fs::read_symlink(link), "quorv.log.202403051500");
    }
    if (c.name == "a directory with files") {
      EXPECT_EQ(Read(link / "keep.txt"), "kept\n");
    }
    if (c.name == "a link to a directory") {
      EXPECT_TRUE(fs::is_directory(dir_ / "elsewhere")) << "what the link pointed at stays";
    }
    for (const auto& n : Files(logs)) {
      EXPECT_FALSE(n.ends_with("_symlink") || n.ends_with("_lock")) << n;
    }
  }
}

// A pattern without conversions that names the link path itself: the file being written is
// not replaced by a link to itself.
TEST_F(RotateTest, LinkNeverReplacesTheFileBeingWritten) {
  Options o;
  o.pattern = (dir_ / "app.log").string();
  o.link_name = (dir_ / "app.log").string();
  StderrToFile err(dir_ / "stderr");
  auto w = Make(o);
  ASSERT_FALSE(w->Write("x\n"));
  ASSERT_FALSE(w->Flush());
  w->WaitCleanup();
  EXPECT_EQ(err.Text(), "failed to rotate: link " + (dir_ / "app.log").string() +
                            ": it is the file being written\n");
  EXPECT_FALSE(fs::is_symlink(dir_ / "app.log"));
  EXPECT_EQ(Read(dir_ / "app.log"), "x\n");
}

// Clean-ups run on their own thread, after the switch: WaitCleanup returns once the clean-up
// of every switch so far is done, however many switches came before it was called and
// however far the cleaner lagged behind; the file in use is never deleted.
TEST_F(RotateTest, WaitCleanupCoversEverySwitchSoFar) {
  const struct {
    uint32_t count;
    int lines;  // one file each
  } cases[] = {{1, 1}, {1, 50}, {2, 50}, {5, 200}};
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("count {} lines {}", c.count, c.lines));
    fs::remove_all(dir_ / "logs");
    Options o = Logs();
    o.rotation_size = 1;
    o.rotation_count = c.count;
    auto w = Make(o);
    for (int i = 0; i < c.lines; ++i) ASSERT_FALSE(w->Write(fmt::format("line {}\n", i)));
    ASSERT_FALSE(w->Flush());
    w->WaitCleanup();
    std::set<std::string> want = {"quorv.log"};
    for (int i = std::max(0, c.lines - static_cast<int>(c.count)); i < c.lines; ++i) {
      want.insert(i == 0 ? "quorv.log.202403051400" : fmt::format("quorv.log.202403051400.{}", i));
    }
    EXPECT_EQ(Files(dir_ / "logs"), want);
    EXPECT_EQ(Read(w->CurrentFileName()), fmt::format("line {}\n", c.lines - 1));
  }
}

TEST_F(RotateTest, LinkInOtherDirectoryIsAbsolute) {
  Options o = Logs();
  o.link_name = (dir_ / "current.log").string();
  auto w = Make(o);
  ASSERT_FALSE(w->Write("x\n"));
  EXPECT_EQ(fs::read_symlink(dir_ / "current.log"), dir_ / "logs/quorv.log.202403051400");
}

// Lines wait in memory until a flush; a switch writes them into the file they were chosen
// for before the next file is opened.
TEST_F(RotateTest, BufferedLinesLandInTheFileChosenForThem) {
  Options o = Logs();
  o.rotation_size = 30;
  auto w = Make(o);
  fs::path logs = dir_ / "logs";
  ASSERT_FALSE(w->Write("first line, 20 bytes\n"));
  ASSERT_FALSE(w->Write("second, 12\n"));  // 32 bytes in the file: the next line switches
  EXPECT_EQ(Read(logs / "quorv.log.202403051400"), "") << "nothing written before a flush";
  ASSERT_FALSE(w->Write("third\n"));
  EXPECT_EQ(Read(logs / "quorv.log.202403051400"), "first line, 20 bytes\nsecond, 12\n");
  now_ = At(2024, 3, 5, 15, 0);
  ASSERT_FALSE(w->Write("fourth\n"));
  EXPECT_EQ(Read(logs / "quorv.log.202403051400.1"), "third\n");
  EXPECT_EQ(Read(logs / "quorv.log.202403051500"), "");
  ASSERT_FALSE(w->Flush());
  EXPECT_EQ(Read(logs / "quorv.log.202403051500"), "fourth\n");
  EXPECT_EQ(fs::read_symlink(logs / "quorv.log"), "quorv.log.202403051500");
}

TEST_F(RotateTest, FullBufferIsWrittenAndClosingWritesTheRest) {
  auto w = Make(Logs());
  const std::string line(999, 'x');
  size_t n = kFlushSize / 1000 + 1;
  for (size_t i = 0; i < n; ++i) ASSERT_FALSE(w->Write(line + "\n"));
  std::string name = w->CurrentFileName();
  EXPECT_GE(fs::file_size(name), kFlushSize);
  ASSERT_FALSE(w->Write("last\n"));
  w.reset();
  std::string text = Read(name);
  EXPECT_EQ(text.size(), n * 1000 + 5);
  EXPECT_TRUE(text.ends_with("x\nlast\n"));
}

}  // namespace
}  // namespace service::logger::rotate
