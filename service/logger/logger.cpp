#include "service/logger/logger.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "service/logger/layout.h"
#include "service/metrics/metrics.h"

namespace service::logger {
namespace {

// Keeps lines in memory and writes them to a file descriptor in one call per flush, going
// on after partial writes and signals.
class FdOutput : public Output {
 public:
  explicit FdOutput(int fd) : fd_(fd) {}
  ~FdOutput() override { (void)FdOutput::Flush(); }

  util::Error Write(std::string_view line) override {
    if (buf_.capacity() == 0) buf_.reserve(kFlushSize + 1024);
    buf_.append(line);
    if (buf_.size() >= kFlushSize) return Flush();
    return {};
  }

  util::Error Flush() override {
    std::string_view rest = buf_;
    util::Error err;
    while (!rest.empty()) {
      ssize_t n = ::write(fd_, rest.data(), rest.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        err = util::Error::New(fmt::format("write {}: {}", Name(), std::strerror(errno)));
        // Standard error itself failing has nowhere else to go.
        if (fd_ != STDERR_FILENO) unwritten_.append(rest.substr(0, kFlushSize * 4));
        break;
      }
      rest.remove_prefix(static_cast<size_t>(n));
    }
    buf_.clear();
    return err;
  }

  std::string TakeUnwritten() override { return std::exchange(unwritten_, std::string()); }

 private:
  std::string Name() const {
    if (fd_ == STDOUT_FILENO) return "/dev/stdout";
    if (fd_ == STDERR_FILENO) return "/dev/stderr";
    return fmt::format("fd {}", fd_);
  }
  int fd_;
  std::string buf_;
  std::string unwritten_;  // taken by the logger right after the failure
};

// A failed write to the output.
struct Failure {
  util::Error err;
  std::string unwritten;  // the lines the output handed back
  explicit operator bool() const { return static_cast<bool>(err); }
};

// Straight to file descriptor 2, never through a buffer: the report of a failed write must
// not wait, nor wait for the lock of the logger that failed. The reason is told once (the
// first 64 distinct reasons; a failing disk would repeat it for every line), then the lines
// the output could not write follow, so that none is lost.
void Report(const Failure& f) {
  const util::Error& err = f.err;
  static auto& failures =
      metrics::Default()
          .Counters("quorv_log_write_failures_total", "Log writes that failed (lines lost).")
          .Get();
  failures.Inc();
  static std::mutex mu;
  static std::vector<std::string> told;
  bool first = false;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (std::find(told.begin(), told.end(), err.Message()) == told.end() && told.size() < 64) {
      told.push_back(err.Message());
      first = true;
    }
  }
  std::string text = first ? fmt::format("Failed to write to log, {}\n", err.Message()) : "";
  text.append(f.unwritten);
  std::string_view rest = text;
  while (!rest.empty()) {
    ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

struct State {
  std::atomic<int> level{static_cast<int>(Level::kInfo)};
  std::atomic<int> format{static_cast<int>(Format::kText)};
  std::mutex mu;  // guards everything below, and serialises writes and flushes
  std::shared_ptr<Output> out = StderrOutput();
  Clock clock;
  std::atomic<bool> has_clock{false};  // lets the usual case skip the lock
  bool dirty = false;                  // out may hold lines not yet written
  bool write_through = false;          // after Close: every line is flushed at once
  bool flusher = false;                // the flusher thread runs
  std::condition_variable wake;        // tells the flusher that lines are waiting
};

void FlusherLoop();

// Never destroyed: threads may log while the process exits.
State& S() {
  static State* s = [] {
    auto* st = new State();
    // exit() and a return from main write out what is left; _Exit callers use Flush.
    std::atexit([] { Flush(); });
    return st;
  }();
  return *s;
}

// Under s.mu: writes out what the output holds.
util::Error FlushLocked(State& s) {
  s.dirty = false;
  return s.out->Flush();
}

// `err` of a write to the current output, with the lines it could not write; under s.mu.
Failure Failed(State& s, util::Error err) {
  if (!err) return {};
  return {std::move(err), s.out->TakeUnwritten()};
}

// Waits until lines are waiting, lets more gather for one interval, then writes them out.
// Error lines, full buffers and SetOutput flush on their own in between.
void FlusherLoop() {
  State& s = S();
  std::unique_lock<std::mutex> lock(s.mu);
  for (;;) {
    s.wake.wait(lock, [&] { return s.dirty; });
    lock.unlock();
    std::this_thread::sleep_for(kFlushInterval);
    lock.lock();
    if (!s.dirty) continue;
    if (Failure f = Failed(s, FlushLocked(s))) {
      lock.unlock();
      Report(f);
      lock.lock();
    }
  }
}

std::chrono::system_clock::time_point Now() {
  State& s = S();
  if (s.has_clock.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.clock) return s.clock();
  }
  // Lines show whole seconds: the coarse clock (a few milliseconds behind at most) is enough
  // and costs a fraction of a precise read.
  struct timespec ts;
  if (clock_gettime(CLOCK_REALTIME_COARSE, &ts) != 0) return std::chrono::system_clock::now();
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
}

// The message itself when the pattern is a lone "{}" with a string, or has no
// replacement fields at all: most lines skip the formatter.
bool DirectMessage(fmt::string_view f, fmt::format_args args, std::string_view& msg) {
  std::string_view pattern(f.data(), f.size());
  if (pattern == "{}") {
    bool ok = false;
    fmt::visit_format_arg(
        [&](auto v) {
          using T = decltype(v);
          if constexpr (std::is_same_v<T, fmt::string_view>) {
            msg = std::string_view(v.data(), v.size());
            ok = true;
          } else if constexpr (std::is_same_v<T, const char*>) {
            if (v != nullptr) {
              msg = v;
              ok = true;
            }
          }
        },
        args.get(0));
    return ok;
  }
  if (pattern.find_first_of("{}") == std::string_view::npos) {
    msg = pattern;
    return true;
  }
  return false;
}

}  // namespace

std::shared_ptr<Output> NewFdOutput(int fd) { return std::make_shared<FdOutput>(fd); }

std::shared_ptr<Output> StdoutOutput() {
  static const auto out = std::make_shared<FdOutput>(STDOUT_FILENO);
  return out;
}

std::shared_ptr<Output> StderrOutput() {
  static const auto out = std::make_shared<FdOutput>(STDERR_FILENO);
  return out;
}

void SetLevel(Level level) { S().level.store(static_cast<int>(level), std::memory_order_relaxed); }
Level GetLevel() { return static_cast<Level>(S().level.load(std::memory_order_relaxed)); }
bool Enabled(Level level) {
  return static_cast<int>(level) <= S().level.load(std::memory_order_relaxed);
}
void SetFormatter(Format format) {
  S().format.store(static_cast<int>(format), std::memory_order_relaxed);
}

void SetOutput(std::shared_ptr<Output> out) {
  if (!out) return;
  State& s = S();
  Failure f;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    f = Failed(s, FlushLocked(s));
    s.out = std::move(out);
    s.write_through = false;
  }
  if (f) Report(f);
}

void Flush() {
  State& s = S();
  Failure f;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    f = Failed(s, FlushLocked(s));
  }
  if (f) Report(f);
}

void Close() {
  State& s = S();
  Failure f;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    s.write_through = true;
    f = Failed(s, FlushLocked(s));
  }
  if (f) Report(f);
}

void SetClock(Clock clock) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mu);
  s.clock = std::move(clock);
  s.has_clock.store(static_cast<bool>(s.clock), std::memory_order_release);
}

Entry Entry::WithField(const std::string& key, FieldValue value) const {
  Entry e = *this;
  if (key.empty()) {
    e.refused_ = "can not add field with an empty key";
  } else {
    e.fields_.insert_or_assign(key, std::move(value));
  }
  return e;
}

Entry Entry::WithFields(const Fields& fields) const {
  Entry e = *this;
  for (const auto& [k, v] : fields) {
    if (k.empty()) {
      e.refused_ = "can not add field with an empty key";
    } else {
      e.fields_.insert_or_assign(k, v);
    }
  }
  return e;
}

void Entry::LogV(Level level, fmt::string_view f, fmt::format_args args) const {
  std::string_view direct;
  if (DirectMessage(f, args, direct)) {
    Log(level, direct);
    return;
  }
  thread_local fmt::memory_buffer msg;
  msg.clear();
  fmt::vformat_to(std::back_inserter(msg), f, args);
  Log(level, std::string_view(msg.data(), msg.size()));
}

namespace {
// Adds a written line to quorv_log_lines_total.
void CountLine(Level level) {
  static metrics::Counter* const* by_level = [] {
    auto& f = metrics::Default().Counters("quorv_log_lines_total", "Log lines written, by level.",
                                          {"level"});
    static metrics::Counter* c[7];
    const char* names[7] = {"panic", "fatal", "error", "warning", "info", "debug", "trace"};
    for (int i = 0; i < 7; ++i) c[i] = &f.With({names[i]});
    return c;
  }();
  const int i = static_cast<int>(level);
  if (i >= 0 && i < 7) by_level[i]->Inc();
}
}  // namespace

void Entry::Log(Level level, std::string_view msg) const {
  if (!Enabled(level)) return;
  CountLine(level);
  Record r{Now(), level, msg, &fields_, refused_};
  std::string_view line =
      FormatLine(static_cast<Format>(S().format.load(std::memory_order_relaxed)), r);
  State& s = S();
  util::Error err;
  Failure f;
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    err = s.out->Write(line);
    // Failures must be on disk before whatever follows them.
    if (level <= Level::kError || s.write_through) {
      if (util::Error ferr = FlushLocked(s); ferr && !err) err = std::move(ferr);
    } else if (!s.dirty) {
      s.dirty = wake = true;
      if (!s.flusher) {
        s.flusher = true;
        std::thread(FlusherLoop).detach();
      }
    }
    f = Failed(s, std::move(err));
  }
  if (wake) s.wake.notify_one();
  if (f) Report(f);
}

void PlainStderrLine(std::string_view text) {
  time_t now = ::time(nullptr);
  tm local{};
  ::localtime_r(&now, &local);
  char stamp[32];
  size_t n = ::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line(stamp, n);
  line.append(text);
  line += '\n';
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t w = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    rest.remove_prefix(static_cast<size_t>(w));
  }
}

void ErrorAndStderr(const contextx::Context& ctx, std::string_view text) {
  WithContext(ctx).Log(Level::kError, text);
  Flush();
  bool on_stderr = false;
  if (Enabled(Level::kError)) {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    on_stderr = s.out == StderrOutput();
  }
  if (!on_stderr) PlainStderrLine(text);
}

}  // namespace service::logger
