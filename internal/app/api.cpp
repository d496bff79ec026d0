/*
 * Builds the platform client from config::C.API, so the configuration must be loaded before the
 * call.
 */
#include "internal/app/api.h"

#include "internal/app/config/config.h"

namespace app {

std::shared_ptr<service::api::Client> InitAPIClient(
    std::shared_ptr<service::init::redisdb::Client> cli) {
  return service::api::NewClient(std::move(cli), config::C.API);
}

}  // namespace app
