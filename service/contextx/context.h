// The request (or start-up phase) context: an immutable chain of values plus a
// cancellation flag. Storing a value returns a new context; the given one is unchanged,
// so a context can be copied and shared between threads freely.
#pragma once

#include <any>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

namespace service::contextx {

class Context {
 public:
  // The empty background context: no values, never cancelled.
  Context() = default;

  // A context holding `value` under `key`. Keys are addresses of private objects, so
  // only the module that owns a key can read or overwrite its value.
  Context WithValue(const void* key, std::any value) const;
  // The nearest value stored under `key`, or nullptr.
  const std::any* Value(const void* key) const;
  // The nearest value of type T under `key`; nullptr when absent or of another type.
  template <typename T>
  const T* Get(const void* key) const {
    const std::any* v = Value(key);
    return v ? std::any_cast<T>(v) : nullptr;
  }

  // A child context that is cancelled when Cancel() is called on it or when the parent
  // is cancelled.
  Context WithCancel() const;
  // A child context that also counts as cancelled once `deadline` has passed.
  Context WithDeadline(std::chrono::steady_clock::time_point deadline) const;
  // Cancels this context (and every context derived from it). No effect on the background.
  void Cancel() const;
  bool Done() const;
  std::optional<std::chrono::steady_clock::time_point> Deadline() const;

 private:
  struct Node;
  explicit Context(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

// The context the calling thread works for, as bound by the innermost live Bind on it; the
// background context when none is. Code deep below a request (the platform client's
// transfers) reads it to stop when the request is cancelled, without every signature in
// between carrying the context.
const Context& Current();

// Makes `ctx` the calling thread's current context for the scope's life. Scopes nest; each
// must end on the thread that made it, innermost first.
class Bind {
 public:
  explicit Bind(Context ctx);
  ~Bind();
  Bind(const Bind&) = delete;
  Bind& operator=(const Bind&) = delete;

 private:
  Context ctx_;
  const Context* outer_;
};

}  // namespace service::contextx
