/*
 * Checks the operator settings, builds the endpoints with their readiness test, and puts them on
 * the main engine or on a listener of their own. InitOps gives a null pointer while the section is
 * off, and ServeOps takes that null as the sign to do nothing, so the two can be chained without
 * asking OpsEnabled in between. The settings come from the global config::C, which must be filled
 * in before these functions run. The readiness test runs later and keeps the Redis client, the
 * gate and the load alive through the shared pointers it captures.
 */
#include "internal/app/ops.h"

#include <chrono>
#include <string>

#include "internal/app/config/config.h"
#include "internal/app/router/router.h"
#include "service/errors/errors.h"
#include "service/init/httpserver/httpserver.h"
#include "service/logger/logger.h"
#include "service/util/fdlimit.h"
#include "service/web/middleware/middleware.h"
#include "service/web/webx/webx.h"

namespace app {

namespace engine = service::web::engine;
namespace ops = service::ops;
using service::util::Error;
using service::util::Result;

namespace {
// How long a readiness probe waits for Redis to answer a PING.
constexpr std::chrono::milliseconds kReadyTimeout{2000};

// Dereferences C.Ops, so it may be called only once OpsEnabled() has said yes.
Result<std::string> Prefix() {
  auto prefix = ops::CleanPrefix(config::C.Ops->Prefix);
  if (!prefix.ok()) return prefix.error();
  for (const std::string& own : router::Router().Prefixes()) {
    // rfind from position 0 matches only at the very start. With "/quorv/" as the service's
    // prefix, "/quorv/ops" is refused while "/quorv-ops" passes.
    if (prefix->rfind(own, 0) == 0) {
      return Error::New("Ops.Prefix \"" + config::C.Ops->Prefix + "\": lies under the service's " +
                        own);
    }
  }
  return prefix;
}
}  // namespace

// An absent section counts as off. It is tested first because the second operand dereferences it.
bool OpsEnabled() { return config::C.Ops && config::C.Ops->Enable; }

Error CheckOpsSettings() {
  if (!OpsEnabled()) return {};
  if (!config::C.Ops->Host.empty() && config::C.Ops->Port == 0) {
    return Error::New("Ops.Host \"" + config::C.Ops->Host +
                      "\": needs Ops.Port (without it the endpoints are on the main listener)");
  }
  if (config::C.Ops->DrainDelay < 0) {
    return Error::New("Ops.DrainDelay " + std::to_string(config::C.Ops->DrainDelay) +
                      ": must be 0 or more seconds");
  }
  auto prefix = Prefix();
  return prefix.ok() ? Error{} : prefix.error();
}

Result<std::shared_ptr<ops::Endpoints>> InitOps(
    std::shared_ptr<service::init::redisdb::Client> redis,
    std::shared_ptr<const service::init::httpserver::Gate> exports,
    std::shared_ptr<const service::init::httpserver::Load> workers) {
  if (!OpsEnabled()) return std::shared_ptr<ops::Endpoints>();
  // Bad settings are refused here too, whether or not the caller ran the check beforehand.
  if (Error err = CheckOpsSettings()) return err;
  auto prefix = Prefix();
  if (!prefix.ok()) return prefix.error();
  ops::Options opt;
  opt.prefix = *prefix;
  opt.ready_timeout = kReadyTimeout;
  // The Redis choice is copied now, so a later change of the configuration does not reach the
  // test. The two local checks come first and spare a saturated instance the round trip to Redis.
  // A null gate or load is skipped, but a null client is an error unless Redis is left out.
  opt.ready = [redis, exports, workers, with_redis = !config::C.Ops->ReadyWithoutRedis](
                  const service::contextx::Context& ctx) -> Error {
    // Every export turn and waiting place taken: a further export would be refused. Every
    // worker inside a request: a further request waits for one.
    if (exports && exports->Full()) return Error::New("saturated");
    if (workers && workers->WorkersFull()) return Error::New("saturated");
    if (!with_redis) return {};
    if (!redis) return Error::New("redis: no client");
    Error err = redis->Ping(ctx).Err();
    if (!err) return {};
    // The client's own errors already say where they come from.
    if (err.Message().starts_with("redis: ")) return err;
    return Error::Wrap(err, "redis: " + err.Message());
  };
  return std::make_shared<ops::Endpoints>(std::move(opt));
}

Result<std::function<void()>> ServeOps(const service::contextx::Context& ctx,
                                       const std::shared_ptr<ops::Endpoints>& endpoints,
                                       engine::Engine& main_engine) {
  // Callers can run the result without testing it; calling an empty std::function would throw.
  std::function<void()> nothing = [] {};
  if (!endpoints) return nothing;
  if (config::C.Ops->Port == 0) {
    endpoints->Register(main_engine);
    return nothing;
  }
  // A separate engine has none of the main engine's handlers, so the metrics middleware and the
  // not-found answer are set again here.
  auto e = std::make_shared<engine::Engine>();
  e->Use(service::web::middleware::MetricsMiddleware());
  e->NoRoute(
      {[](engine::Context& c) { service::web::webx::ResError(c, service::errors::ErrNotFound); }});
  endpoints->Register(*e);

  // The connection cap below is the descriptor limit less 32, but at least 16: a limit of 1024
  // gives 992, a limit of 40 gives 16.
  service::init::httpserver::ServerOptions opt;
  opt.host = config::C.Ops->Host.empty() ? config::C.HTTP.Host : config::C.Ops->Host;
  opt.port = config::C.Ops->Port;
  opt.shutdown_timeout = std::chrono::seconds(std::max(0, config::C.HTTP.ShutdownTimeout));
  // The probes may use the descriptors the main listener leaves in reserve, so they are
  // answered while it is at its cap.
  opt.max_connections = static_cast<int>(std::max(16L, service::util::OpenFileLimit() - 32));
  auto server = std::make_shared<service::init::httpserver::Server>(opt, e);
  auto port = server->Start();
  if (!port.ok()) {
    return Error::Wrap(port.error(), "ops listener: " + port.error().Message());
  }
  service::logger::WithContext(ctx).Infof("Ops endpoints are served at {}{}.", server->Address(),
                                          endpoints->Prefix());
  // The closure shares ownership of the server, so the listener lives at least as long as the
  // clean-up does. The deadline is counted from the call, not from start-up, and a failed shutdown
  // can only be logged because the clean-up returns nothing.
  return std::function<void()>([ctx, server, timeout = opt.shutdown_timeout] {
    if (Error err = server->Shutdown(std::chrono::steady_clock::now() + timeout)) {
      service::logger::WithContext(ctx).Errorf("{}", err.Message());
    }
  });
}

}  // namespace app
