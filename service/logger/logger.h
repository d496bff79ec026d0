// The process logger: one logger for the whole process, levels 0 (panic) to 6 (trace),
// text or JSON lines, one entry written whole under one lock. Before NewLogger configures
// it, it writes text lines at level info to standard error.
//
// Lines are buffered: they reach the destination when the buffer fills, at once for an
// entry of level error or more severe, within kFlushInterval by a background flusher, when
// the output is replaced, on Flush and Close, and when the process exits through exit().
// A process that ends with _Exit calls Flush (or Close) first.
//
// Log an error's text as a value, never as the format pattern:
//   logger::Errorf("{}", err.Message());
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "service/contextx/context.h"
#include "service/util/error.h"

namespace service::logger {

enum class Level : int {
  kPanic = 0,
  kFatal = 1,
  kError = 2,
  kWarn = 3,
  kInfo = 4,
  kDebug = 5,
  kTrace = 6,
};

// A field's value. An Error-valued field is written as the error's text (the "stack" field
// that WithContext adds holds the verbose text as a string).
using FieldValue = std::variant<std::string, int64_t, uint64_t, double, bool, util::Error>;
using Fields = std::map<std::string, FieldValue>;

// Where formatted lines go. Write gets one whole line (with its newline) at a time, already
// serialised by the logger's lock; so does Flush.
class Output {
 public:
  virtual ~Output() = default;
  // Takes one line. A buffering output may keep it until Flush; a kept line counts as
  // written.
  virtual util::Error Write(std::string_view line) = 0;
  // Writes out the lines Write kept. Lines that cannot be written are set aside for
  // TakeUnwritten (the error says why) and the next call starts afresh.
  virtual util::Error Flush() { return {}; }
  // The lines a failed Write or Flush could not write, oldest first, handed over once; the
  // logger puts them on standard error so that no line is lost.
  virtual std::string TakeUnwritten() { return {}; }
};

// The longest a buffered line waits before the background flusher writes it out: short
// enough that a reader (tail -f, a test) sees lines at once, long enough that a busy
// process makes only a few write calls per second.
inline constexpr std::chrono::milliseconds kFlushInterval{50};
// Outputs that buffer write out once this many bytes are waiting.
inline constexpr size_t kFlushSize = 64 * 1024;

enum class Format { kText, kJSON };

void SetLevel(Level level);
Level GetLevel();
bool Enabled(Level level);
void SetFormatter(Format format);
// Replaces the destination; lines the old one buffered are written out first. The new one
// is buffered (see Close).
void SetOutput(std::shared_ptr<Output> out);
// The standard streams as outputs (buffered).
std::shared_ptr<Output> StdoutOutput();
std::shared_ptr<Output> StderrOutput();
// An open file descriptor as a buffered output; the descriptor stays the caller's to close.
std::shared_ptr<Output> NewFdOutput(int fd);

// Writes out the buffered lines now.
void Flush();
// Flushes, and from then on (until the next SetOutput) writes every line at once: for the
// end of the process, when the last lines must not wait for a flusher that may never run.
void Close();

// The clock that stamps entries; a null clock restores the system clock. For tests.
using Clock = std::function<std::chrono::system_clock::time_point()>;
void SetClock(Clock clock);

// The key under which an entry reports a field it refused (a field without a key).
inline constexpr std::string_view kRefusedFieldKey = "field_error";

// A log entry under construction: a set of fields bound to the process logger.
class Entry {
 public:
  Entry() = default;
  explicit Entry(Fields fields) : fields_(std::move(fields)) {}

  Entry WithField(const std::string& key, FieldValue value) const;
  Entry WithFields(const Fields& fields) const;
  const Fields& fields() const { return fields_; }
  // Why a field was refused; empty when none was.
  const std::string& refused() const { return refused_; }

  // Writes one line at `level` with message `msg` when the level is enabled.
  void Log(Level level, std::string_view msg) const;

  template <typename... A>
  void Tracef(fmt::format_string<A...> f, A&&... a) const {
    Logf(Level::kTrace, f, std::forward<A>(a)...);
  }
  template <typename... A>
  void Debugf(fmt::format_string<A...> f, A&&... a) const {
    Logf(Level::kDebug, f, std::forward<A>(a)...);
  }
  template <typename... A>
  void Infof(fmt::format_string<A...> f, A&&... a) const {
    Logf(Level::kInfo, f, std::forward<A>(a)...);
  }
  template <typename... A>
  void Printf(fmt::format_string<A...> f, A&&... a) const {
    Logf(Level::kInfo, f, std::forward<A>(a)...);
  }
  template <typename... A>
  void Warnf(fmt::format_string<A...> f, A&&... a) const {
    Logf(Level::kWarn, f, std::forward<A>(a)...);
  }
  template <typename... A>
  void Errorf(fmt::format_string<A...> f, A&&... a) const {
    Logf(Level::kError, f, std::forward<A>(a)...);
  }

 private:
  template <typename... A>
  void Logf(Level level, fmt::format_string<A...> f, A&&... a) const {
    if (!Enabled(level)) return;
    LogV(level, f, fmt::make_format_args(a...));
  }
  // Formats the message into a per-thread buffer, then logs it like Log.
  void LogV(Level level, fmt::string_view f, fmt::format_args args) const;
  Fields fields_;
  std::string refused_;
};

// Package-level shortcuts on an entry without fields.
template <typename... A>
void Debugf(fmt::format_string<A...> f, A&&... a) {
  Entry().Debugf(f, std::forward<A>(a)...);
}
template <typename... A>
void Infof(fmt::format_string<A...> f, A&&... a) {
  Entry().Infof(f, std::forward<A>(a)...);
}
template <typename... A>
void Warnf(fmt::format_string<A...> f, A&&... a) {
  Entry().Warnf(f, std::forward<A>(a)...);
}
template <typename... A>
void Errorf(fmt::format_string<A...> f, A&&... a) {
  Entry().Errorf(f, std::forward<A>(a)...);
}

// ---- Context logging -------------------------------------------------------------------

// The version every WithContext entry carries.
void SetVersion(std::string version);

contextx::Context NewTraceIDContext(const contextx::Context& ctx, std::string trace_id);
// Stores a user id; nothing in this service does, but components built on the library may.
contextx::Context NewUserIDContext(const contextx::Context& ctx, std::string user_id);
contextx::Context NewTagContext(const contextx::Context& ctx, std::string tag);
contextx::Context NewStackContext(const contextx::Context& ctx, util::Error stack);
std::string FromTraceIDContext(const contextx::Context& ctx);
std::string FromUserIDContext(const contextx::Context& ctx);
std::string FromTagContext(const contextx::Context& ctx);
util::Error FromStackContext(const contextx::Context& ctx);

// An entry carrying "version" and, when present in ctx, "trace_id", "user_id", "tag" and
// "stack" (the error's verbose text).
Entry WithContext(const contextx::Context& ctx);

// ---- Failures that end the process -----------------------------------------------------

// Writes "<yyyy/mm/dd hh:mm:ss> <text>" (local time) and a newline straight to standard
// error: the form of lines written before the logger is set up.
void PlainStderrLine(std::string_view text);

// For a failure that ends the process: logs `text` at error level with ctx's fields and
// flushes, and, when that line cannot have reached standard error (the level leaves error
// lines out, or the output is elsewhere), also writes it there as a plain line. An operator
// finds the reason on standard error whatever the log's level, format and output.
void ErrorAndStderr(const contextx::Context& ctx, std::string_view text);

}  // namespace service::logger
