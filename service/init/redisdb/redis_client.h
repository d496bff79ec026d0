// The single-server client: one bounded connection pool to the first address.
#pragma once

#include <memory>

#include "service/init/redisdb/base_client.h"
#include "service/init/redisdb/options.h"

namespace service::init::redisdb {

class Pool;

class RedisClient : public BaseClient {
 public:
  // Connects lazily: the first command (usually Ping) dials. An address that cannot be
  // parsed fails every command with a clear error.
  explicit RedisClient(const Options& opts);

  // Connections open now (idle or in use).
  int PoolOpen() const;
  // Callers waiting for a free connection now (for tests that need one to be waiting).
  int PoolWaiting() const;
};

}  // namespace service::init::redisdb
