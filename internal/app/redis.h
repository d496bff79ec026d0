// Start-up step: the Redis connection from the Redis section of the configuration.
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "service/init/redisdb/client.h"
#include "service/util/error.h"

namespace app {

// NewRedisDB with the fields of C.Redis. Gives the client and its clean-up, or the error
// ("Redis客户端Ping错误: ..." when the start-up ping fails).
service::util::Result<std::pair<std::shared_ptr<service::redisdb::Client>, std::function<void()>>>
InitRedisDB();

}  // namespace app
