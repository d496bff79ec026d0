/*
 * Copies the Redis settings into the client's Config, an absent address list becoming an empty
 * one, and passes NewRedisDB's three results on unchanged.
 */
#include "internal/app/redis.h"

#include "internal/app/config/config.h"

namespace app {

std::tuple<std::shared_ptr<service::init::redisdb::Client>, std::function<void()>,
           service::util::Error>
InitRedisDB() {
  const auto& r = config::C.Redis;
  service::init::redisdb::Config cfg;
  cfg.Type = r.Type;
  cfg.Addrs = r.Addrs.value_or(std::vector<std::string>{});
  cfg.Password = r.Password;
  cfg.PoolSize = r.PoolSize;
  return service::init::redisdb::NewRedisDB(cfg);
}

}  // namespace app
