// Start-up step that builds the platform client.
#pragma once

#include <memory>

#include "service/api/client.h"
#include "service/init/redisdb/client.h"

namespace app {

// The platform client on the shared Redis client, configured by the API section of the
// process-wide configuration. Cannot fail.
std::shared_ptr<service::api::Client> InitAPIClient(
    std::shared_ptr<service::init::redisdb::Client> cli);

}  // namespace app
