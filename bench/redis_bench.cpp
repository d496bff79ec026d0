// HGET authToken default: our client's round trips per second with 1, 8 and 64 threads
// (pool size = thread count, as redis-benchmark opens one connection per client), and
// redis-benchmark's rate for the same command and concurrency against the same server.
//
//   build-*/bench/redis_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "service/init/redisdb/redis_client.h"
#include "test/support/support.h"

namespace {

using service::init::redisdb::Options;
using service::init::redisdb::RedisClient;

// A static object, not a leaked pointer: its destructor stops the server at exit.
test_support::RedisServer& Server() {
  static test_support::RedisServer server;
  static bool seeded = [] {
    server.Cli({"HSET", "authToken", "default", "0123456789abcdef0123456789abcdef"});
    return true;
  }();
  (void)seeded;
  return server;
}

RedisClient& ClientFor(int threads) {
  static std::map<int, std::unique_ptr<RedisClient>> clients;
  auto& c = clients[threads];
  if (!c) {
    Options o;
    o.Addrs = {Server().addr()};
    o.PoolSize = threads;
    c = std::make_unique<RedisClient>(o);
  }
  return *c;
}

// `threads` threads doing HGETs for a fixed time; reports the total round trips per second.
void BM_OurHGet(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  RedisClient& c = ClientFor(threads);
  service::contextx::Context ctx;
  std::atomic<int64_t> ops{0}, errors{0};
  double seconds = 0;
  for (auto _ : state) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> ts;
    auto start = std::chrono::steady_clock::now();
    for (int t = 0; t < threads; ++t) {
      ts.emplace_back([&] {
        int64_t n = 0, bad = 0;
        while (!stop.load(std::memory_order_relaxed)) {
          auto r = c.HGet(ctx, "authToken", "default");
          if (r.Err() || r.Val().empty()) ++bad;
          ++n;
        }
        ops += n;
        errors += bad;
      });
    }
    std::this_thread::sleep_for(std::chrono::seconds(5));
    stop = true;
    for (auto& t : ts) t.join();
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  if (errors > 0) state.SkipWithError("HGET failed");
  state.counters["rps"] = static_cast<double>(ops) / seconds;
}

// Runs redis-benchmark once and reports its requests per second.
void BM_RedisBenchmarkHGet(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  const int requests = 300000;  // a few seconds, like our own runs
  std::string cmd = "redis-benchmark -h 127.0.0.1 -p " + std::to_string(Server().port()) + " -n " +
                    std::to_string(requests) + " -c " + std::to_string(clients) +
                    " --csv HGET authToken default 2>&1";
  double rps = 0;
  for (auto _ : state) {
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    pclose(p);
    // CSV: a header line, then "\"HGET authToken default\",\"<rps>\",..."
    auto line = out.find("\"HGET");
    auto start = line == std::string::npos ? line : out.find(",\"", line);
    if (start == std::string::npos) {
      state.SkipWithError(("redis-benchmark: " + out).c_str());
      break;
    }
    rps = std::stod(out.substr(start + 2));
  }
  state.counters["rps"] = rps;
}
// Each concurrency: ours, then redis-benchmark, so both see the same machine load.
BENCHMARK(BM_OurHGet)->Arg(1)->Iterations(1)->UseRealTime();
BENCHMARK(BM_RedisBenchmarkHGet)->Arg(1)->Iterations(1)->UseRealTime();
BENCHMARK(BM_OurHGet)->Arg(8)->Iterations(1)->UseRealTime();
BENCHMARK(BM_RedisBenchmarkHGet)->Arg(8)->Iterations(1)->UseRealTime();
BENCHMARK(BM_OurHGet)->Arg(64)->Iterations(1)->UseRealTime();
BENCHMARK(BM_RedisBenchmarkHGet)->Arg(64)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
