// The operations of Client over a backend that runs single commands and batches; the
// single-server and the cluster client differ only in their backend.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "service/init/redisdb/client.h"

namespace service::init::redisdb {

class Backend : public PipelineExecutor {
 public:
  // Runs one command and sets its reply or error.
  virtual void Process(const contextx::Context& ctx, Cmd& cmd) = 0;
  virtual util::Error Close() = 0;
};

class BaseClient : public Client {
 public:
  IntCmd Del(const contextx::Context& ctx, const std::vector<std::string>& keys) override;
  IntCmd Exists(const contextx::Context& ctx, const std::vector<std::string>& keys) override;
  StringCmd Get(const contextx::Context& ctx, const std::string& key) override;
  IntCmd HDel(const contextx::Context& ctx, const std::string& key,
              const std::vector<std::string>& fields) override;
  StringCmd HGet(const contextx::Context& ctx, const std::string& key,
                 const std::string& field) override;
  StringStringMapCmd HGetAll(const contextx::Context& ctx, const std::string& key) override;
  SliceCmd HMGet(const contextx::Context& ctx, const std::string& key,
                 const std::vector<std::string>& fields) override;
  BoolCmd HMSet(const contextx::Context& ctx, const std::string& key,
                const FieldValues& values) override;
  IntCmd HSet(const contextx::Context& ctx, const std::string& key,
              const FieldValues& values) override;
  BoolCmd HSetNX(const contextx::Context& ctx, const std::string& key, const std::string& field,
                 const std::string& value) override;
  Pipeliner Pipeline() override;
  StatusCmd Set(const contextx::Context& ctx, const std::string& key, const std::string& value,
                Duration expiration) override;
  BoolCmd SetNX(const contextx::Context& ctx, const std::string& key, const std::string& value,
                Duration expiration) override;
  Pipeliner TxPipeline() override;
  util::Error Close() override;

  StatusCmd Ping(const contextx::Context& ctx) override;
  // Any command, e.g. {"TTL", "k"}; in a cluster routed by its first argument after the name.
  GenericCmd Do(const contextx::Context& ctx, std::vector<std::string> args);

  // Adds a finished command to quorv_redis_commands_total (single commands and batches).
  static void Count(const Cmd& c);

 protected:
  explicit BaseClient(std::shared_ptr<Backend> backend) : backend_(std::move(backend)) {}

  template <typename C>
  C Run(const contextx::Context& ctx, std::vector<std::string> args) {
    C c(std::move(args));
    backend_->Process(ctx, c);
    Count(c);
    return c;
  }

  std::shared_ptr<Backend> backend_;
};

}  // namespace service::init::redisdb
