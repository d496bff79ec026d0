/*
 * Hands out a limited number of turns and parks further requests in arrival order, with the
 * counter and the queue guarded by one mutex. A turn is freed only when nobody waits; otherwise
 * Leave hands it to the front of the queue.
 */
#include "service/init/httpserver/gate.h"

#include <algorithm>
#include <utility>

namespace service::init::httpserver {

Gate::Gate(Options options) : opt_(options) {}

Gate::Entry Gate::Enter(std::function<void()> resume, uint64_t* ticket) {
  std::lock_guard<std::mutex> lock(mu_);
  if (running_ < opt_.running && queue_.empty()) {
    ++running_;
    return Entry::kRun;
  }
  // With waiting at 0 this refuses as soon as the turns are taken; *ticket stays unwritten.
  if (static_cast<int>(queue_.size()) >= opt_.waiting) return Entry::kRefused;
  *ticket = next_ticket_++;
  queue_.push_back({*ticket, std::move(resume)});
  return Entry::kWait;
}

bool Gate::Withdraw(uint64_t ticket) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = std::find_if(queue_.begin(), queue_.end(),
                         [ticket](const Waiter& w) { return w.ticket == ticket; });
  // Leave has already removed this waiter, so the turn is the caller's and must still be given
  // back through Leave.
  if (it == queue_.end()) return false;
  queue_.erase(it);
  return true;
}

void Gate::Leave() {
  std::function<void()> next;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (queue_.empty()) {
      --running_;
      return;
    }
    // The turn passes straight to the next waiter; `running_` stays as it is.
    next = std::move(queue_.front().resume);
    queue_.pop_front();
  }
  // Runs after the lock is released: a resume that calls back into the gate would otherwise
  // deadlock on mu_.
  next();
}

bool Gate::Full() const {
  std::lock_guard<std::mutex> lock(mu_);
  return running_ >= opt_.running && static_cast<int>(queue_.size()) >= opt_.waiting;
}

int Gate::Running() const {
  std::lock_guard<std::mutex> lock(mu_);
  return running_;
}

int Gate::Waiting() const {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<int>(queue_.size());
}

}  // namespace service::init::httpserver
