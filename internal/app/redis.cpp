#include "internal/app/redis.h"

#include "internal/app/config/config.h"

namespace app {

service::util::Result<std::pair<std::shared_ptr<service::redisdb::Client>, std::function<void()>>>
InitRedisDB() {
  const auto& r = config::C.Redis;
  service::redisdb::Config cfg;
  cfg.Type = r.Type;
  cfg.Addrs = r.Addrs.value_or(std::vector<std::string>{});
  cfg.Password = r.Password;
  cfg.PoolSize = r.PoolSize;
  auto [client, cleanup, err] = service::redisdb::NewRedisDB(cfg);
  if (err) return err;
  return std::make_pair(std::move(client), std::move(cleanup));
}

}  // namespace app
