// The service's Redis connection behind one small interface, the same for a single server
// and for a cluster. Every operation returns a result object that carries the reply and an
// error; read both. A missing key or field is never an empty string without error: its
// result's Err() is Nil ("redis: nil").
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "service/contextx/context.h"
#include "service/util/error.h"

namespace service::init::redisdb {

// The nil reply: the key or field does not exist. Compare with err.Is(Nil).
extern const util::Error Nil;

// Expiration of Set and SetNX: 0 stores without expiry, KeepTTL keeps the key's existing
// time to live, a whole number of seconds goes as EX, anything else as PX in milliseconds
// (rounded down, at least 1).
using Duration = std::chrono::nanoseconds;
inline constexpr Duration KeepTTL{-1};

// A decoded protocol reply.
struct Reply {
  enum class Type { kNil, kStatus, kString, kInteger, kArray, kError };
  Type type = Type::kNil;
  std::string str;  // status, string and error text
  int64_t integer = 0;
  std::vector<Reply> elements;
};

// One command: its arguments, and after it ran, its error. Typed subclasses decode the reply.
class Cmd {
 public:
  explicit Cmd(std::vector<std::string> args) : args_(std::move(args)) {}
  virtual ~Cmd() = default;

  const std::vector<std::string>& Args() const { return args_; }
  // The command name in lower case ("hget").
  std::string Name() const;
  const util::Error& Err() const { return err_; }

  // Called by the client with the outcome. An error reply becomes Err() with the server's
  // text; a reply of an unexpected shape becomes a clear error too.
  void SetErr(util::Error err) { err_ = std::move(err); }
  void SetReply(const Reply& reply);

 protected:
  // Decodes a non-error reply; returns the error for an unexpected shape.
  virtual util::Error Decode(const Reply& reply) = 0;

 private:
  std::vector<std::string> args_;
  util::Error err_;
};

// Any reply, undecoded (Do).
class GenericCmd : public Cmd {
 public:
  using Cmd::Cmd;
  const Reply& Val() const { return val_; }

 protected:
  util::Error Decode(const Reply& reply) override;

 private:
  Reply val_;
};

// A status reply such as "OK".
class StatusCmd : public Cmd {
 public:
  using Cmd::Cmd;
  const std::string& Val() const { return val_; }

 protected:
  util::Error Decode(const Reply& reply) override;

 private:
  std::string val_;
};

// A string reply; a nil reply sets Err() to Nil.
class StringCmd : public Cmd {
 public:
  using Cmd::Cmd;
  const std::string& Val() const { return val_; }

 protected:
  util::Error Decode(const Reply& reply) override;

 private:
  std::string val_;
};

class IntCmd : public Cmd {
 public:
  using Cmd::Cmd;
  int64_t Val() const { return val_; }

 protected:
  util::Error Decode(const Reply& reply) override;

 private:
  int64_t val_ = 0;
};

// True for an integer reply of 1 or a status "OK"; false for 0 or nil (not set).
class BoolCmd : public Cmd {
 public:
  using Cmd::Cmd;
  bool Val() const { return val_; }

 protected:
  util::Error Decode(const Reply& reply) override;

 private:
  bool val_ = false;
};

// One value per requested field; nullopt where the field does not exist.
class SliceCmd : public Cmd {
 public:
  using Cmd::Cmd;
  const std::vector<std::optional<std::string>>& Val() const { return val_; }

 protected:
  util::Error Decode(const Reply& reply) override;

 private:
  std::vector<std::optional<std::string>> val_;
};

// Field to value; empty for a missing key.
class StringStringMapCmd : public Cmd {
 public:
  using Cmd::Cmd;
  const std::map<std::string, std::string>& Val() const { return val_; }

 protected:
  util::Error Decode(const Reply& reply) override;

 private:
  std::map<std::string, std::string> val_;
};

using FieldValues = std::vector<std::pair<std::string, std::string>>;

// Sends a batch of commands and fills in their replies; implemented by each client.
class PipelineExecutor {
 public:
  virtual ~PipelineExecutor() = default;
  // Runs `cmds` together (as one MULTI/EXEC transaction when `tx`), setting each command's
  // reply or error. Returns the first command error, or the batch's own failure.
  virtual util::Error ExecPipeline(const contextx::Context& ctx,
                                   const std::vector<std::shared_ptr<Cmd>>& cmds, bool tx) = 0;
};

// A queue of commands sent together by Exec. The queueing calls send nothing; the returned
// command objects get their replies when Exec runs. Not safe for concurrent use.
class Pipeliner {
 public:
  Pipeliner(std::shared_ptr<PipelineExecutor> exec, bool tx) : exec_(std::move(exec)), tx_(tx) {}

  std::shared_ptr<IntCmd> Del(const contextx::Context& ctx, const std::vector<std::string>& keys);
  std::shared_ptr<IntCmd> Exists(const contextx::Context& ctx,
                                 const std::vector<std::string>& keys);
  std::shared_ptr<StringCmd> Get(const contextx::Context& ctx, const std::string& key);
  std::shared_ptr<IntCmd> HDel(const contextx::Context& ctx, const std::string& key,
                               const std::vector<std::string>& fields);
  std::shared_ptr<StringCmd> HGet(const contextx::Context& ctx, const std::string& key,
                                  const std::string& field);
  std::shared_ptr<StringStringMapCmd> HGetAll(const contextx::Context& ctx, const std::string& key);
  std::shared_ptr<SliceCmd> HMGet(const contextx::Context& ctx, const std::string& key,
                                  const std::vector<std::string>& fields);
  std::shared_ptr<BoolCmd> HMSet(const contextx::Context& ctx, const std::string& key,
                                 const FieldValues& values);
  std::shared_ptr<IntCmd> HSet(const contextx::Context& ctx, const std::string& key,
                               const FieldValues& values);
  std::shared_ptr<BoolCmd> HSetNX(const contextx::Context& ctx, const std::string& key,
                                  const std::string& field, const std::string& value);
  std::shared_ptr<StatusCmd> Set(const contextx::Context& ctx, const std::string& key,
                                 const std::string& value, Duration expiration);
  std::shared_ptr<BoolCmd> SetNX(const contextx::Context& ctx, const std::string& key,
                                 const std::string& value, Duration expiration);
  // Any command, e.g. {"TTL", "k"}.
  std::shared_ptr<GenericCmd> Do(const contextx::Context& ctx, std::vector<std::string> args);

  size_t Len() const { return cmds_.size(); }
  // Drops the queued commands without sending them.
  void Discard() { cmds_.clear(); }

  struct ExecResult {
    std::vector<std::shared_ptr<Cmd>> cmds;  // in queue order, replies filled in
    util::Error err;                         // the first failure, empty when all succeeded
  };
  // Sends the queued commands and empties the queue. With nothing queued, sends nothing.
  ExecResult Exec(const contextx::Context& ctx);

 private:
  template <typename C>
  std::shared_ptr<C> Queue(std::vector<std::string> args) {
    auto c = std::make_shared<C>(std::move(args));
    cmds_.push_back(c);
    return c;
  }

  std::shared_ptr<PipelineExecutor> exec_;
  bool tx_;
  std::vector<std::shared_ptr<Cmd>> cmds_;
};

// The Redis interface of the service. Implementations are safe for concurrent use.
class Client {
 public:
  virtual ~Client() = default;

  // PING (every node's in a cluster).
  virtual StatusCmd Ping(const contextx::Context& ctx) = 0;
  virtual IntCmd Del(const contextx::Context& ctx, const std::vector<std::string>& keys) = 0;
  virtual IntCmd Exists(const contextx::Context& ctx, const std::vector<std::string>& keys) = 0;
  virtual StringCmd Get(const contextx::Context& ctx, const std::string& key) = 0;
  virtual IntCmd HDel(const contextx::Context& ctx, const std::string& key,
                      const std::vector<std::string>& fields) = 0;
  virtual StringCmd HGet(const contextx::Context& ctx, const std::string& key,
                         const std::string& field) = 0;
  virtual StringStringMapCmd HGetAll(const contextx::Context& ctx, const std::string& key) = 0;
  virtual SliceCmd HMGet(const contextx::Context& ctx, const std::string& key,
                         const std::vector<std::string>& fields) = 0;
  virtual BoolCmd HMSet(const contextx::Context& ctx, const std::string& key,
                        const FieldValues& values) = 0;
  virtual IntCmd HSet(const contextx::Context& ctx, const std::string& key,
                      const FieldValues& values) = 0;
  virtual BoolCmd HSetNX(const contextx::Context& ctx, const std::string& key,
                         const std::string& field, const std::string& value) = 0;
  // Commands queued here are sent together by Exec.
  virtual Pipeliner Pipeline() = 0;
  virtual StatusCmd Set(const contextx::Context& ctx, const std::string& key,
                        const std::string& value, Duration expiration) = 0;
  virtual BoolCmd SetNX(const contextx::Context& ctx, const std::string& key,
                        const std::string& value, Duration expiration) = 0;
  // Commands queued here run as one MULTI/EXEC transaction. In a cluster all their keys
  // must hash to one slot.
  virtual Pipeliner TxPipeline() = 0;

  // Closes every connection. Later commands fail; a second Close reports an error.
  virtual util::Error Close() = 0;
};

// The Redis section of the configuration.
struct Config {
  std::string Type;                // "CLUSTER" in any letter case selects a cluster
  std::vector<std::string> Addrs;  // host:port; a single server uses the first only
  std::string Password;            // AUTH on every new connection; empty: none
  int PoolSize = 0;                // connections per node; 0: DefaultPoolSize()
};

// Ten connections per CPU, the pool size used when the configuration says 0.
int DefaultPoolSize();

// Connects (10-second connect, read and write time-outs) and sends one PING. Gives the
// client, the clean-up that closes it once (logging "redis close error: %s" on failure),
// and the error "Redis客户端Ping错误: <text>" when the ping fails. The clean-up is valid
// on failure too.
std::tuple<std::shared_ptr<Client>, std::function<void()>, util::Error> NewRedisDB(
    const Config& cfg);

}  // namespace service::init::redisdb
