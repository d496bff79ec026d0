/*
 * Gives "/quorv/" as the one prefix and leaves registration to RegisterAPI.
 */
#include "internal/app/router/router.h"

namespace app::router {

std::vector<std::string> Router::Prefixes() { return {std::string(kBasePath) + "/"}; }

util::Error Router::Register(engine::Engine& e) { return RegisterAPI(e); }

}  // namespace app::router
