#include "internal/app/redis.h"

#include "internal/app/config/config.h"

namespace app {

std::tuple<std::shared_ptr<service::redisdb::Client>, std::function<void()>, service::util::Error>
InitRedisDB() {
  const auto& r = config::C.Redis;
  service::redisdb::Config cfg;
  cfg.Type = r.Type;
  cfg.Addrs = r.Addrs.value_or(std::vector<std::string>{});
  cfg.Password = r.Password;
  cfg.PoolSize = r.PoolSize;
  return service::redisdb::NewRedisDB(cfg);
}

}  // namespace app
