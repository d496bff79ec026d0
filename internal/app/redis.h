// Start-up step: the Redis connection from the Redis section of the configuration.
#pragma once

#include <functional>
#include <memory>
#include <tuple>

#include "service/init/redisdb/client.h"
#include "service/util/error.h"

namespace app {

// NewRedisDB with the fields of C.Redis. Gives the client (absent on failure), its clean-up
// and the error ("Redis客户端Ping错误: ..." when the start-up ping fails). The clean-up is
// given on failure too, where it closes what the failed attempt opened.
std::tuple<std::shared_ptr<service::init::redisdb::Client>, std::function<void()>,
           service::util::Error>
InitRedisDB();

}  // namespace app
