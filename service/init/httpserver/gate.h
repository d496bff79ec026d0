// Admission for one kind of costly request (the ledger exports): at most `running` run at
// once and at most `waiting` more wait for a turn, each for at most `wait`; any further one
// is refused at once. A waiting request is only a parked connection: it holds no worker and
// no more memory than its head.
//
// Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

namespace service::init::httpserver {

class Gate {
 public:
  struct Options {
    int running = 1;
    int waiting = 0;
    std::chrono::milliseconds wait{0};
  };
  explicit Gate(Options options);
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  enum class Entry { kRun, kWait, kRefused };
  // kRun: the request may run now, and calls Leave when it ends. kWait: it is queued under
  // `*ticket`; `resume` is called once a turn is its own (from the thread calling Leave),
  // after which it runs and calls Leave, unless it withdraws first. kRefused: the queue is
  // full.
  Entry Enter(std::function<void()> resume, uint64_t* ticket);
  // A waiting request gives up (its wait ran out, or its client left). True when it was
  // still waiting, and so will not be resumed; false when its turn came already.
  bool Withdraw(uint64_t ticket);
  // A request that ran has ended: the longest waiting one gets its turn.
  void Leave();

  // Every turn taken and the queue full: a further request would be refused.
  bool Full() const;
  int Running() const;
  int Waiting() const;
  const Options& options() const { return opt_; }

 private:
  struct Waiter {
    uint64_t ticket;
    std::function<void()> resume;
  };
  const Options opt_;
  mutable std::mutex mu_;
  int running_ = 0;
  uint64_t next_ticket_ = 1;
  std::deque<Waiter> queue_;
};

}  // namespace service::init::httpserver
