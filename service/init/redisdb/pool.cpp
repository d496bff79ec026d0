/*
 * Hands out at most size_ connections and takes them back, with idle_, open_ and closed_ guarded
 * by mu_. Get reuses an idle connection, dials when there is room, or waits on cv_ until Put or a
 * failed dial makes one available. Dialling and health checks run outside the lock, so a slow
 * server does not block other callers.
 */
#include "service/init/redisdb/pool.h"

#include <algorithm>
#include <set>

#include "service/metrics/metrics.h"

namespace service::init::redisdb {

const util::Error ErrClosed = util::Error::New("redis: client is closed");

namespace {

// The pools alive, summed up for the metrics on each write-out.
struct LivePools {
  std::mutex mu;
  std::set<const Pool*> pools;

  LivePools() {
    metrics::Default().Collected(
        "quorv_redis_pool_connections", "Redis connections of the pools, by state.", "gauge",
        {"state"}, [this] {
          // Lock order: the registry's mutex first, then each pool's own inside Idle and Open.
          double in_use = 0, idle = 0;
          std::lock_guard lock(mu);
          for (const Pool* p : pools) {
            const int i = p->Idle();
            idle += i;
            in_use += p->Open() - i;
          }
          return std::vector<metrics::Sample>{{{"idle"}, idle}, {{"in_use"}, in_use}};
        });
  }
};

LivePools& Live() {
  static LivePools* live = new LivePools;  // read by the metrics at any time
  return *live;
}

}  // namespace

Pool::Pool(Addr addr, Options opts)
    : addr_(std::move(addr)),
      opts_(std::move(opts)),
      size_(opts_.PoolSize > 0 ? opts_.PoolSize : DefaultPoolSize()) {
  LivePools& live = Live();
  std::lock_guard lock(live.mu);
  live.pools.insert(this);
}

Pool::~Pool() {
  {
    // Unregister first, so the metrics callback cannot reach a pool that is being destroyed.
    LivePools& live = Live();
    std::lock_guard lock(live.mu);
    live.pools.erase(this);
  }
  static_cast<void>(Close());  // nobody to tell
}

util::Result<std::unique_ptr<Conn>> Pool::Get(const contextx::Context& ctx) {
  // An absolute time, so repeated wake-ups do not extend the wait.
  auto deadline = Clock::now() + opts_.ReadTimeout;
  if (auto d = ctx.Deadline()) deadline = std::min(deadline, *d);
  std::unique_lock lock(mu_);
  while (true) {
    if (closed_) return ErrClosed;
    if (ctx.Done()) return util::Error::New("context canceled");
    if (!idle_.empty()) {
      std::unique_ptr<Conn> c = std::move(idle_.back());
      idle_.pop_back();
      lock.unlock();
      if (c->Healthy()) return c;
      // Closed before its place is freed, so the replacement dial stays within size_.
      c.reset();
      lock.lock();
      --open_;
      continue;
    }
    if (open_ < size_) {
      // Reserves the place before unlocking; otherwise several callers could dial past the limit.
      ++open_;
      lock.unlock();
      auto c = Conn::Dial(addr_, opts_);
      if (!c.ok()) {
        lock.lock();
        --open_;
        cv_.notify_one();
        return c.error();
      }
      return std::move(c).value();
    }
    ++waiting_;
    const std::cv_status woke = cv_.wait_until(lock, deadline);
    --waiting_;
    // If a connection or place turned up just as time ran out, loop and take it.
    if (woke == std::cv_status::timeout && idle_.empty() && open_ >= size_) {
      if (ctx.Deadline() && Clock::now() >= *ctx.Deadline()) {
        return util::Error::New("context deadline exceeded");
      }
      return util::Error::New("redis: connection pool timeout");
    }
  }
}

void Pool::Put(std::unique_ptr<Conn> conn) {
  std::unique_lock lock(mu_);
  if (closed_ || conn->Broken()) {
    --open_;
    lock.unlock();
    conn.reset();
    cv_.notify_one();
    return;
  }
  idle_.push_back(std::move(conn));
  lock.unlock();
  cv_.notify_one();
}

util::Error Pool::Close() {
  std::deque<std::unique_ptr<Conn>> idle;
  {
    std::lock_guard lock(mu_);
    if (closed_) return ErrClosed;
    closed_ = true;
    open_ -= static_cast<int>(idle_.size());
    // Swapped out so the connections close after the lock is released.
    idle.swap(idle_);
  }
  cv_.notify_all();
  return {};
}

int Pool::Open() const {
  std::lock_guard lock(mu_);
  return open_;
}

int Pool::Idle() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(idle_.size());
}

int Pool::Waiting() const {
  std::lock_guard lock(mu_);
  return waiting_;
}

}  // namespace service::init::redisdb
