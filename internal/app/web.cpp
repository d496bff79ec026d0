/*
 * Builds the main engine from the configuration: run mode, fallback answers, the middleware chain,
 * the service's routes and, when switched on, the API viewer. The two check functions test
 * settings without building an engine. CORSHandler serves both the check and the build, so both
 * refuse the same CORS values. The settings are read from config::C at the time of the call, so it
 * must be loaded first.
 */
#include "internal/app/web.h"

#include "internal/app/config/config.h"
#include "internal/app/ops.h"
#include "internal/app/swagger/docs.h"
#include "service/errors/errors.h"
#include "service/logger/logger.h"
#include "service/web/middleware/middleware.h"
#include "service/web/webx/webx.h"

namespace app {

namespace engine = service::web::engine;
namespace middleware = service::web::middleware;
namespace webx = service::web::webx;
namespace errors = service::errors;

namespace {
// An absent list and an empty one look the same to the middleware.
std::vector<std::string> List(const std::optional<std::vector<std::string>>& v) {
  return v.value_or(std::vector<std::string>{});
}

service::util::Result<engine::HandlerFunc> CORSHandler(const config::Config& cfg) {
  middleware::CORSConfig cors{List(cfg.CORS.AllowOrigins), List(cfg.CORS.AllowMethods),
                              List(cfg.CORS.AllowHeaders), cfg.CORS.AllowCredentials,
                              cfg.CORS.MaxAge};
  return middleware::CORSMiddleware(cors);
}
}  // namespace

service::util::Error CheckEngineSettings() {
  const auto& cfg = config::C;
  if (auto err = engine::SetMode(cfg.RunMode)) return err;
  if (cfg.CORS.Enable) {
    // The handler is built only for its error and then dropped.
    if (auto h = CORSHandler(cfg); !h.ok()) return h.error();
  }
  return {};
}

service::util::Error CheckExportSettings() {
  const auto& e = config::C.Export;
  if (!e) return {};
  // Zero is accepted, and the first negative value in this order is reported: a Queue of -1 gives
  // "Export.Queue -1: must not be negative".
  for (auto [name, value] : {std::pair{"Concurrency", e->Concurrency},
                             {"Queue", e->Queue},
                             {"QueueTimeout", e->QueueTimeout}}) {
    if (value < 0) {
      return service::util::Error::New(std::string("Export.") + name + " " + std::to_string(value) +
                                       ": must not be negative");
    }
  }
  return {};
}

service::util::Result<std::shared_ptr<engine::Engine>> InitEngine(
    std::shared_ptr<router::IRouter> r) {
  const auto& cfg = config::C;
  if (auto err = engine::SetMode(cfg.RunMode)) return err;

  auto e = std::make_shared<engine::Engine>();
  e->NoMethod({[](engine::Context& c) { webx::ResError(c, errors::ErrMethodNotAllow); }});
  e->NoRoute({[](engine::Context& c) { webx::ResError(c, errors::ErrNotFound); }});

  // First, so that the figures take in everything after it.
  if (OpsEnabled()) e->Use(middleware::MetricsMiddleware());
  const std::vector<std::string> prefixes = r->Prefixes();
  e->Use(middleware::TraceMiddleware({middleware::AllowPathPrefixNoSkipper(prefixes)}));
  e->Use(
      middleware::CopyBodyMiddleware(cfg.HTTP, {middleware::AllowPathPrefixNoSkipper(prefixes)}));
  e->Use(middleware::LoggerMiddleware(cfg.HTTP, {middleware::AllowPathPrefixNoSkipper(prefixes)}));
  // Takes no path skipper, unlike the three above, so it is not tied to the router's prefixes.
  e->Use(middleware::RecoveryMiddleware());
  e->Use(middleware::CapacityMiddleware());

  if (cfg.CORS.Enable) {
    // Built afresh, so bad CORS settings stop the start-up even if CheckEngineSettings was not
    // called.
    auto h = CORSHandler(cfg);
    if (!h.ok()) return h.error();
    e->Use(*h);
  }
  if (cfg.GZIP.Enable) {
    e->Use(middleware::GzipMiddleware(
        {List(cfg.GZIP.ExcludedExtentions), List(cfg.GZIP.ExcludedPaths)}));
  }

  if (service::util::Error err = r->Register(*e)) return err;

  // With Router's prefix "/quorv/" the viewer's path falls under the trace, body copy and log
  // middleware as well.
  if (cfg.Swagger) e->GET(std::string(router::kBasePath) + "/swagger/*any", swagger::WrapHandler());
  return e;
}

}  // namespace app
