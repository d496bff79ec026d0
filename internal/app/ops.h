// Start-up step: the operator endpoints of the Ops section (health, readiness, metrics).
// Nothing of it exists while Ops.Enable is off.
#pragma once

#include <functional>
#include <memory>

#include "service/contextx/context.h"
#include "service/init/httpserver/gate.h"
#include "service/init/httpserver/httpserver.h"
#include "service/init/redisdb/client.h"
#include "service/ops/ops.h"
#include "service/util/error.h"
#include "service/web/engine/engine.h"

namespace app {

// Whether C.Ops turns the endpoints on.
bool OpsEnabled();

// Why the Ops section cannot be served: a Host without a Port of its own, a prefix that is no
// plain path, or one under the service's own prefixes (where the trace and request-log
// middleware act). No error when the section is off.
service::util::Error CheckOpsSettings();

// The endpoints for C.Ops, ready when `redis` answers a PING within the readiness deadline
// (unless C.Ops.ReadyWithoutRedis), and neither the export gate nor the main listener's
// worker pool is full (else not ready: "saturated"); nullptr while Ops is off.
service::util::Result<std::shared_ptr<service::ops::Endpoints>> InitOps(
    std::shared_ptr<service::init::redisdb::Client> redis,
    std::shared_ptr<const service::init::httpserver::Gate> exports,
    std::shared_ptr<const service::init::httpserver::Load> workers);

// Serves `ops` on C.Ops.Port of C.Ops.Host (C.HTTP.Host when empty), plain HTTP, when that
// port is set; else adds the routes to `main_engine`. Gives the clean-up that stops the
// separate listener (within HTTP.ShutdownTimeout), or one that does nothing.
service::util::Result<std::function<void()>> ServeOps(
    const service::contextx::Context& ctx, const std::shared_ptr<service::ops::Endpoints>& ops,
    service::web::engine::Engine& main_engine);

}  // namespace app
