// Nanoseconds a request's counting costs: one GET through an engine with the metrics
// middleware, against the same engine without it (the difference is the counting), on one
// thread and on two. Beside them, one relaxed atomic increment of a counter every thread
// shares, the floor a counter with no shards would pay on every core.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>

#include "service/metrics/metrics.h"
#include "service/web/engine/engine.h"
#include "service/web/middleware/middleware.h"

namespace {

namespace engine = service::web::engine;

std::shared_ptr<engine::Engine> MakeEngine(bool counted) {
  (void)engine::SetMode("release");
  auto e = std::make_shared<engine::Engine>();
  if (counted) e->Use(service::web::middleware::MetricsMiddleware());
  e->GET("/quorv/excel/quorv", [](engine::Context& c) { c.Status(405); });
  return e;
}

void Serve(benchmark::State& state, bool counted) {
  static const auto plain = MakeEngine(false);
  static const auto with_metrics = MakeEngine(true);
  const engine::Engine& e = counted ? *with_metrics : *plain;
  for (auto _ : state) {
    engine::Request r;
    r.method = "GET";
    r.target = "/quorv/excel/quorv";
    engine::Context c(std::move(r));
    e.ServeHTTP(c);
    benchmark::DoNotOptimize(c.StatusCode());
  }
}

void BM_Request(benchmark::State& state) { Serve(state, false); }
void BM_RequestCounted(benchmark::State& state) { Serve(state, true); }

void BM_SharedAtomicIncrement(benchmark::State& state) {
  static std::atomic<uint64_t> shared{0};
  for (auto _ : state) shared.fetch_add(1, std::memory_order_relaxed);
}

void BM_ShardedCounterIncrement(benchmark::State& state) {
  static auto& counter = service::metrics::Default().Counters("bench_total", "bench").Get();
  for (auto _ : state) counter.Inc();
}

}  // namespace

BENCHMARK(BM_Request)->Threads(1)->Threads(2)->UseRealTime();
BENCHMARK(BM_RequestCounted)->Threads(1)->Threads(2)->UseRealTime();
BENCHMARK(BM_SharedAtomicIncrement)->Threads(1)->Threads(2)->UseRealTime();
BENCHMARK(BM_ShardedCounterIncrement)->Threads(1)->Threads(2)->UseRealTime();
BENCHMARK_MAIN();
