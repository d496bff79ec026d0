// Errors are values: an Error is either empty (success) or carries a message, an optional
// cause, an optional call stack captured where it was made, and an optional typed payload
// (for instance the HTTP answer an error should become). Neither an Error nor a Result
// may be dropped unread: the compiler warns where one is.
#pragma once

#include <fmt/format.h>

#include <any>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace service::util {

class [[nodiscard]] Error {
 public:
  // The empty error: no failure.
  Error() = default;

  // A plain error whose text is `message`.
  static Error New(std::string message);
  // Like New, and records the call stack of the caller; shown by Verbose().
  static Error WithStack(std::string message);
  // An error whose text is fmt::format(pattern, args...).
  template <typename... Args>
  static Error Format(fmt::format_string<Args...> pattern, Args&&... args) {
    return New(fmt::format(pattern, std::forward<Args>(args)...));
  }
  // A new error whose text is `message` and which remembers `cause` (found by Is and As).
  static Error Wrap(const Error& cause, std::string message);
  // An error carrying a typed payload; its text is `message`.
  template <typename T>
  static Error WithPayload(std::string message, T payload) {
    return MakePayload(std::move(message), std::make_any<T>(std::move(payload)));
  }

  explicit operator bool() const { return impl_ != nullptr; }
  bool ok() const { return impl_ == nullptr; }

  // The error's text; empty for the empty error.
  const std::string& Message() const;
  // The text followed, when a stack was recorded, by that stack (one frame per
  // "function\n\tfile:line" pair), as the verbose "%+v" form shows it.
  std::string Verbose() const;
  // The recorded stack as text, empty when none was recorded. Symbols are resolved here,
  // not when the error is made, so recording a stack stays cheap.
  std::string Stack() const;
  // The direct cause given to Wrap, or the empty error.
  Error Cause() const;

  // True when `target` is this error or one of its causes (identity, not text).
  bool Is(const Error& target) const;
  // The first payload of type T along the cause chain, or nullptr.
  template <typename T>
  const T* As() const {
    for (const Impl* p = impl_.get(); p != nullptr; p = p->cause.get()) {
      if (const T* v = std::any_cast<T>(&p->payload)) return v;
    }
    return nullptr;
  }

  friend bool operator==(const Error& a, const Error& b) { return a.impl_ == b.impl_; }

 private:
  struct RawStack;
  struct Impl {
    std::string message;
    std::shared_ptr<const RawStack> stack;
    std::shared_ptr<const Impl> cause;
    std::any payload;
  };
  static Error MakePayload(std::string message, std::any payload);
  static Error WithStackText(std::string message, std::string stack_text);
  friend Error ErrorWithStackText(std::string message, std::string stack_text);
  explicit Error(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}

  std::shared_ptr<const Impl> impl_;
};

// One resolved call-stack frame. Unknown parts stay empty (line 0).
struct StackFrame {
  uintptr_t pc = 0;
  std::string function;
  std::string file;
  size_t line = 0;
};

// Resolves return addresses to functions and source lines, one addr2line run per module.
// Addresses are taken relative to their module's load address, so position-independent
// executables and shared libraries resolve too.
std::vector<StackFrame> ResolveAddresses(const std::vector<uintptr_t>& pcs);

// Captures the current call stack as text, one frame per "function\n\tfile:line" pair,
// skipping `skip` innermost frames (beyond this function itself).
std::string CaptureStack(int skip = 0);

// An error whose recorded stack is `stack_text` (already resolved, e.g. captured where an
// exception was thrown).
Error ErrorWithStackText(std::string message, std::string stack_text);

// A value or an error. Exactly one of the two is present: a Result made of an empty Error
// (no value, no error) holds the error "a result made of no error" instead of reporting
// ok() with no value to read.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error)                            // NOLINT: implicit by design
      : error_(error ? std::move(error) : Error::New("a result made of no error")) {}

  // The one test of a Result (it has no operator bool: an Error's means failure).
  bool ok() const { return !error_; }
  const Error& error() const { return error_; }
  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }

 private:
  std::optional<T> value_;
  Error error_;
};

}  // namespace service::util
