// One protocol connection to one Redis server: connect with a time-out, AUTH, then
// request/reply round trips. Not safe for concurrent use; the pool hands each connection to
// one caller at a time. After an I/O or protocol failure the connection is Broken() and
// must be dropped.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "service/init/redisdb/client.h"
#include "service/init/redisdb/options.h"
#include "service/util/error.h"

struct redisContext;

namespace service::init::redisdb {

struct Addr {
  std::string host;
  int port = 0;
  std::string String() const;
};

// Parses "host:port" or "[v6]:port".
util::Result<Addr> ParseAddr(const std::string& s);

using Clock = std::chrono::steady_clock;

class Conn {
 public:
  // Connects within opts.DialTimeout and authenticates when opts.Password is set.
  static util::Result<std::unique_ptr<Conn>> Dial(const Addr& addr, const Options& opts);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Sends every command in one write and reads one reply per command. `deadline`, when
  // given, shortens the read and write time-outs. Server error replies are replies, not
  // failures; the returned error means the connection failed (and is now broken).
  util::Error RoundTrip(const std::vector<const std::vector<std::string>*>& cmds,
                        std::vector<Reply>* replies,
                        std::optional<Clock::time_point> deadline = std::nullopt);
  util::Error Do(const std::vector<std::string>& args, Reply* reply,
                 std::optional<Clock::time_point> deadline = std::nullopt);

  bool Broken() const { return broken_; }
  // False when an idle connection has been closed by the server (or has unexpected
  // pending data): checked before the pool hands it out again.
  bool Healthy() const;
  const Addr& addr() const { return addr_; }

 private:
  Conn(redisContext* ctx, Addr addr, const Options& opts);
  util::Error SetTimeouts(std::chrono::microseconds read, std::chrono::microseconds write);
  util::Error IOError();

  redisContext* ctx_;
  Addr addr_;
  std::chrono::microseconds read_timeout_, write_timeout_;
  std::chrono::microseconds cur_read_{-1}, cur_write_{-1};
  bool broken_ = false;
};

}  // namespace service::init::redisdb
