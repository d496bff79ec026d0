#include "service/logger/logger.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "service/logger/layout.h"

namespace service::logger {
namespace {

// Writes whole lines to a file descriptor, going on after partial writes and signals.
class FdOutput : public Output {
 public:
  explicit FdOutput(int fd) : fd_(fd) {}
  util::Error Write(std::string_view line) override {
    while (!line.empty()) {
      ssize_t n = ::write(fd_, line.data(), line.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return util::Error::New(fmt::format("write {}: {}", Name(), std::strerror(errno)));
      }
      line.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

 private:
  std::string Name() const {
    if (fd_ == STDOUT_FILENO) return "/dev/stdout";
    if (fd_ == STDERR_FILENO) return "/dev/stderr";
    return fmt::format("fd {}", fd_);
  }
  int fd_;
};

struct State {
  std::atomic<int> level{static_cast<int>(Level::kInfo)};
  std::atomic<int> format{static_cast<int>(Format::kText)};
  std::mutex mu;  // guards out and clock, and serialises writes
  std::shared_ptr<Output> out = StderrOutput();
  Clock clock;
  std::atomic<bool> has_clock{false};  // lets the usual case skip the lock
};

// Never destroyed: threads may log while the process exits.
State& S() {
  static State* s = new State();
  return *s;
}

std::chrono::system_clock::time_point Now() {
  State& s = S();
  if (s.has_clock.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.clock) return s.clock();
  }
  return std::chrono::system_clock::now();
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
  std::lock_guard<std::mutex> lock(s.mu);
  s.out = std::move(out);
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
  thread_local fmt::memory_buffer msg;
  msg.clear();
  fmt::vformat_to(std::back_inserter(msg), f, args);
  Log(level, std::string_view(msg.data(), msg.size()));
}

void Entry::Log(Level level, std::string_view msg) const {
  if (!Enabled(level)) return;
  Record r{Now(), level, msg, &fields_, refused_};
  thread_local std::string line;
  line.clear();
  if (static_cast<Format>(S().format.load(std::memory_order_relaxed)) == Format::kJSON) {
    AppendJSON(line, r);
  } else {
    AppendText(line, r);
  }
  util::Error err;
  {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    err = s.out->Write(line);
  }
  if (err) {
    std::string report = fmt::format("Failed to write to log, {}\n", err.Message());
    (void)StderrOutput()->Write(report);
  }
}

}  // namespace service::logger
