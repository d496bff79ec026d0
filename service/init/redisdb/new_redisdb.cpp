/*
 * Builds the client for the configured mode, pings it once so that a bad configuration shows at
 * start-up, and returns it with a clean-up function.
 */
#include <algorithm>
#include <atomic>
#include <cctype>

#include "service/init/redisdb/client.h"
#include "service/init/redisdb/redis_client.h"
#include "service/init/redisdb/redis_cluster.h"
#include "service/logger/logger.h"
#include "service/util/strings/strings.h"

namespace service::init::redisdb {

std::tuple<std::shared_ptr<Client>, std::function<void()>, util::Error> NewRedisDB(
    const Config& cfg) {
  const std::string type = util::strings::ToUpper(cfg.Type);
  Options opts;
  opts.Addrs = cfg.Addrs;
  opts.Password = cfg.Password;
  opts.PoolSize = cfg.PoolSize;

  std::shared_ptr<BaseClient> cli;
  if (type == "CLUSTER") {
    cli = std::make_shared<RedisClusterClient>(opts);
  } else {
    // Single mode uses one server; further addresses are dropped unparsed.
    if (opts.Addrs.size() > 1) opts.Addrs.resize(1);
    cli = std::make_shared<RedisClient>(opts);
  }

  // Shared by all copies of the std::function, so that only the first run of any copy closes the
  // client.
  auto closed = std::make_shared<std::atomic<bool>>(false);
  std::function<void()> cleanup = [cli, closed] {
    if (closed->exchange(true)) return;
    if (util::Error err = cli->Close()) logger::Errorf("redis close error: {}", err.Message());
  };

  StatusCmd ping = cli->Ping(contextx::Context());
  if (ping.Err()) {
    // The clean-up is returned here too and still has the client to close.
    return {nullptr, cleanup,
            util::Error::Wrap(ping.Err(), "Redis客户端Ping错误: " + ping.Err().Message())};
  }
  return {cli, cleanup, util::Error()};
}

}  // namespace service::init::redisdb
