// The cluster client: a slot map learnt from CLUSTER SLOTS (seeded from the configured
// addresses, refreshed on MOVED and on connection failures), one bounded pool per node,
// keys routed by their slot, MOVED and ASK redirects followed a bounded number of times
// (TRYAGAIN and CLUSTERDOWN answers are tried again a little later, within the same bound).
// Multi-key DEL and EXISTS are split by slot and their counts summed; pipelines are sent per
// node; a transaction whose keys span several slots fails without sending anything, and one
// that meets ASK is sent whole to the importing node.
#pragma once

#include <memory>
#include <string>

#include "service/init/redisdb/base_client.h"
#include "service/init/redisdb/options.h"

namespace service::init::redisdb {

class RedisClusterClient : public BaseClient {
 public:
  // Connects lazily; the first command (usually Ping) loads the slot map.
  explicit RedisClusterClient(const Options& opts);

  // Loads the slot map, then pings every master; the first failure is the result's error.
  StatusCmd Ping(const contextx::Context& ctx) override;
  // Reloads the slot map now.
  util::Error ReloadSlots(const contextx::Context& ctx);
  // The node address the client currently routes `key` to (empty when unknown).
  std::string NodeFor(const std::string& key) const;
};

}  // namespace service::init::redisdb
