// Engine assembly: router mode, unmatched answers, middleware, routes, API description.
#pragma once

#include <memory>

#include "internal/app/router/router.h"
#include "service/web/engine/engine.h"

namespace app {

// Why InitEngine would refuse the configuration record (an unknown RunMode, cross-origin
// settings it cannot take), or no error. Sets the router mode, as InitEngine does.
service::util::Error CheckEngineSettings();

// Why the Export section cannot be used: a negative value. No error without the section.
service::util::Error CheckExportSettings();

// Builds the engine from the configuration record; an invalid RunMode or cross-origin
// setting is the error.
service::util::Result<std::shared_ptr<service::web::engine::Engine>> InitEngine(
    std::shared_ptr<router::IRouter> r);

}  // namespace app
