/*
 * Keeps values, cancellation flags and deadlines in a chain of nodes linked from child to parent.
 * Deriving a context adds a node and leaves the parent's chain as it was, so lookups walk from the
 * newest node to the root. Bind makes a context current for its thread and puts the outer one back
 * when destroyed, so nested binds must end in reverse order.
 */
#include "service/contextx/context.h"

namespace service::contextx {

struct Context::Node {
  std::shared_ptr<const Node> parent;
  const void* key = nullptr;  // null for cancellation nodes
  std::any value;
  std::shared_ptr<std::atomic<bool>> cancelled;  // set on cancellation nodes only
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

Context Context::WithValue(const void* key, std::any value) const {
  auto n = std::make_shared<Node>();
  n->parent = node_;
  n->key = key;
  n->value = std::move(value);
  return Context(std::move(n));
}

const std::any* Context::Value(const void* key) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
    // The nearest node wins, so a child can shadow a key. Null is refused because cancellation
    // nodes carry a null key.
    if (n->key == key && key != nullptr) return &n->value;
  }
  return nullptr;
}

Context Context::WithCancel() const {
  auto n = std::make_shared<Node>();
  n->parent = node_;
  n->cancelled = std::make_shared<std::atomic<bool>>(false);
  return Context(std::move(n));
}

Context Context::WithDeadline(std::chrono::steady_clock::time_point deadline) const {
  auto n = std::make_shared<Node>();
  n->parent = node_;
  n->cancelled = std::make_shared<std::atomic<bool>>(false);
  n->deadline = deadline;
  return Context(std::move(n));
}

// Sets the nearest flag at or above this node, which may be an ancestor's; without one, nothing
// happens.
void Context::Cancel() const {
  for (const Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
    if (n->cancelled) {
      n->cancelled->store(true);
      return;
    }
  }
}

bool Context::Done() const {
  auto now = std::chrono::steady_clock::now();
  for (const Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
    if (n->cancelled && n->cancelled->load()) return true;
    if (n->deadline && now >= *n->deadline) return true;
  }
  return false;
}

std::optional<std::chrono::steady_clock::time_point> Context::Deadline() const {
  std::optional<std::chrono::steady_clock::time_point> best;
  for (const Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
    // The earliest deadline wins: 10 s under a parent's 5 s stays 5 s.
    if (n->deadline && (!best || *n->deadline < *best)) best = n->deadline;
  }
  return best;
}

namespace {
const Context kBackground;
thread_local const Context* current = nullptr;
}  // namespace

const Context& Current() { return current != nullptr ? *current : kBackground; }

Bind::Bind(Context ctx) : ctx_(std::move(ctx)), outer_(current) { current = &ctx_; }

Bind::~Bind() { current = outer_; }

}  // namespace service::contextx
