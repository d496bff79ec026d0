/*
 * Wires the application together at start-up and tells the listener which requests count as
 * exports. BuildInjector works out the export limits early because one concurrency figure sizes
 * both the search pool and the gate. Each object is then passed to the one that uses it, and a
 * failing step returns its error at once. ExportGateFor later uses the finished engine and gate to
 * judge single requests.
 */
#include "internal/app/injector.h"

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "internal/app/api.h"
#include "internal/app/api/a_quorv.h"
#include "internal/app/bll/b_quorv.h"
#include "internal/app/bll/parts.h"
#include "internal/app/config/config.h"
#include "internal/app/ops.h"
#include "internal/app/redis.h"
#include "internal/app/router/router.h"
#include "internal/app/web.h"
#include "service/init/httpserver/gate.h"
#include "service/init/httpserver/httpserver.h"
#include "service/metrics/metrics.h"
#include "service/web/engine/engine.h"
#include "service/workers/worker_pool.h"

namespace app {

namespace {

// The threads that run the searches of the exports in progress side by side: each export
// adds at most kSearchesAtOnce - 1 to its own thread. Counted in quorv_search_threads.
std::shared_ptr<service::workers::WorkerPool> SearchPool(int exports_at_once) {
  // The maximum is a product: with 3 exports at once and a kSearchesAtOnce of 4, it would be 3 * 3
  // = 9 threads. An exports_at_once of zero or less counts as 1.
  auto pool = std::make_shared<service::workers::WorkerPool>(service::workers::WorkerPool::Options{
      .min_threads = 1,
      .max_threads = std::max(1, exports_at_once) * static_cast<int>(bll::kSearchesAtOnce - 1)});
  // The callback holds only a weak pointer, so the registered metric does not keep the pool alive;
  // once the pool is gone the gauge reads 0.
  service::metrics::Default().Collected(
      "quorv_search_threads", "Threads of the pool running the searches of exports side by side.",
      "gauge", {}, [weak = std::weak_ptr(pool)] {
        auto p = weak.lock();
        return std::vector<service::metrics::Sample>{{{}, p ? double(p->Threads()) : 0.0}};
      });
  return pool;
}

}  // namespace

service::util::Result<std::pair<Injector, std::function<void()>>> BuildInjector() {
  auto [redis_client, redis_cleanup, redis_err] = InitRedisDB();
  if (redis_err) return redis_err;  // the failed attempt's clean-up is dropped

  const auto limits =
      service::config::ExportLimits(config::C.Export, std::thread::hardware_concurrency());
  bll::ExportOptions options;
  // Without ExcelHeader, the default columns of ExportOptions stay in force; an unset or empty
  // TMPDIR likewise leaves temp_dir alone.
  if (config::C.ExcelHeader) options.columns = *config::C.ExcelHeader;
  const char* tmp = std::getenv("TMPDIR");
  if (tmp != nullptr && *tmp != '\0') options.temp_dir = tmp;
  options.searches = SearchPool(limits.Concurrency);
  // The options are moved away here, so every field must be set above this line.
  auto bll = std::make_shared<bll::QUORV>(InitAPIClient(redis_client), std::move(options));
  auto api = std::make_shared<api::QUORV>(bll);

  auto router = std::make_shared<router::Router>(api);

  if (auto err = CheckExportSettings()) return err;
  auto engine = InitEngine(router);
  if (!engine.ok()) return engine.error();  // nothing is cleaned up: start-up ends here
  auto gate = std::make_shared<service::init::httpserver::Gate>(
      service::init::httpserver::Gate::Options{.running = limits.Concurrency,
                                               .waiting = limits.Queue,
                                               .wait = std::chrono::seconds(limits.QueueTimeout)});
  auto load = std::make_shared<service::init::httpserver::Load>();
  auto ops = InitOps(redis_client, gate, load);
  if (!ops.ok()) return ops.error();

  Injector injector{*engine, gate, load, bll, *ops};
  return std::make_pair(std::move(injector), std::function<void()>(redis_cleanup));
}

std::function<service::init::httpserver::Gate*(const service::web::engine::Request&)> ExportGateFor(
    const Injector& inj) {
  // Capturing the shared pointers by value keeps the engine and gate alive as long as this
  // function, even after inj is gone; the raw pointer it returns relies on that.
  return [engine = inj.Engine, gate = inj.ExportGate](const service::web::engine::Request& r) {
    // The cast makes both returns deduce the same pointer type; a bare nullptr would not compile.
    if (r.method != "GET") return static_cast<service::init::httpserver::Gate*>(nullptr);
    const bool routed =
        engine->RouteOf(r.method, service::web::engine::PathOf(r.target)) == router::kExportRoute;
    return routed ? gate.get() : nullptr;
  };
}

}  // namespace app
