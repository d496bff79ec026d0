// A bounded pool of connections to one server, safe for concurrent use. The pools alive
// report their connections in use and idle as quorv_redis_pool_connections. At most `size`
// connections exist at once (idle, in use, or being dialled); a caller finding none free
// waits, up to the read time-out (or its context's deadline), for one to come back. Broken
// connections are dropped when returned and idle ones the server closed are dropped when
// taken, so new ones are dialled on demand and the pool recovers after a server restart.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

#include "service/contextx/context.h"
#include "service/init/redisdb/conn.h"
#include "service/init/redisdb/options.h"

namespace service::init::redisdb {

extern const util::Error ErrClosed;  // "redis: client is closed"

class Pool {
 public:
  Pool(Addr addr, Options opts);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  util::Result<std::unique_ptr<Conn>> Get(const contextx::Context& ctx);
  // Gives a connection back; a broken one is closed and its place freed.
  void Put(std::unique_ptr<Conn> conn);
  // Closes the idle connections and fails later Gets; connections in use are closed when
  // they come back. Reports ErrClosed when already closed.
  util::Error Close();

  const Addr& addr() const { return addr_; }
  int size() const { return size_; }
  int Open() const;     // connections that exist now
  int Waiting() const;  // callers waiting in Get for a connection now
  int Idle() const;     // open connections nobody holds now

 private:
  Addr addr_;
  Options opts_;
  int size_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::unique_ptr<Conn>> idle_;
  int open_ = 0;
  int waiting_ = 0;
  bool closed_ = false;
};

// Borrows a connection for one scope and gives it back.
class PooledConn {
 public:
  PooledConn(Pool* pool, std::unique_ptr<Conn> conn) : pool_(pool), conn_(std::move(conn)) {}
  ~PooledConn() {
    if (conn_) pool_->Put(std::move(conn_));
  }
  PooledConn(PooledConn&&) = default;
  Conn* operator->() { return conn_.get(); }

 private:
  Pool* pool_;
  std::unique_ptr<Conn> conn_;
};

}  // namespace service::init::redisdb
