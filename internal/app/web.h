// Engine assembly: router mode, unmatched answers, middleware, routes, API description.
#pragma once

#include <memory>

#include "internal/app/router/router.h"
#include "service/web/engine/engine.h"

namespace app {

// Builds the engine from the configuration record. An invalid RunMode or cross-origin
// setting ends the process with a non-zero status and the reason on standard error.
std::shared_ptr<service::web::engine::Engine> InitEngine(std::shared_ptr<router::IRouter> r);

}  // namespace app
