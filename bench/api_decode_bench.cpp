// A node search answer (400,000 assets, about 80 MB) decoded into Node-shaped records:
//   client     FindNodeQuery through the platform client: token from a real redis-server,
//              the exchange over loopback with a local server, the body decoded into records
//   decode     the client's decoding step alone (the result target) on the same bytes
//   reference  a hand-written on-demand pass of the fast parser extracting the same fields
// Each run is its own process, so its peak resident size is its own.
//
//   api_decode_bench [records] [rounds]     (defaults: 400000 records, 3 rounds)

#include <simdjson.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench/node_answer.h"
#include "service/api/api.h"
#include "service/api/testing/capture_server.h"
#include "service/init/redisdb/client.h"
#include "test/support/support.h"

extern char** environ;

namespace api = service::api;
namespace json = service::util::json;

using Node = BenchNode;

namespace {
using bench::Generate;
using bench::PeakRssKiB;
using bench::ReadFile;
using bench::Reference;

// Serves `path` as the answer of every request from a child process until `stop` closes.
pid_t ServeFile(const std::string& path, int& port) {
  int ready[2], stop[2];
  if (pipe(ready) != 0 || pipe(stop) != 0) std::abort();
  pid_t pid = fork();
  if (pid == 0) {
    close(ready[0]);
    close(stop[1]);
    api::testing::CaptureServer srv;
    srv.Answer(api::testing::Reply{200, {{"Content-Type", "application/json"}}, ReadFile(path)});
    int p = srv.port();
    if (write(ready[1], &p, sizeof p) != sizeof p) _exit(1);
    char c;
    while (read(stop[0], &c, 1) > 0) {
    }
    _exit(0);
  }
  close(ready[1]);
  close(stop[0]);
  if (read(ready[0], &port, sizeof port) != sizeof port) std::abort();
  close(ready[0]);
  return pid;  // stop[1] stays open in this process; the child ends when we exit
}

// One measurement; prints "seconds peak_kib base_kib records".
int RunOne(const std::string& mode, const std::string& path) {
  std::vector<Node> nodes;
  double secs = 0;
  long base = 0;
  if (mode == "client") {
    test_support::RedisServer redis;
    redis.Cli({"HSET", "authToken", "default",
               R"({"tokenType":"Bearer","expiresAt":4000000000,"accessToken":"t"})"});
    int port = 0;
    pid_t server = ServeFile(path, port);
    service::redisdb::Config rcfg;
    rcfg.Addrs = {redis.addr()};
    auto [rcli, cleanup, err] = service::redisdb::NewRedisDB(rcfg);
    if (err) {
      std::fprintf(stderr, "redis: %s\n", err.Message().c_str());
      return 1;
    }
    api::Config cfg;
    cfg.Host = "127.0.0.1:" + std::to_string(port);
    auto client = api::NewClient(rcli, cfg);
    base = PeakRssKiB();
    api::Header h;
    std::map<std::string, json::Value> query{{"filter", {{"model", "m"}}}};
    const auto t0 = std::chrono::steady_clock::now();
    auto ferr = client->FindNodeQuery(h, query, &nodes);
    secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    kill(server, SIGKILL);
    waitpid(server, nullptr, 0);
    cleanup();
    if (ferr) {
      std::fprintf(stderr, "FindNodeQuery: %s\n", ferr.Message().c_str());
      return 1;
    }
  } else {
    const std::string text = ReadFile(path);
    base = PeakRssKiB();
    const auto t0 = std::chrono::steady_clock::now();
    if (mode == "decode") {
      api::Target target(&nodes);
      if (auto err = target.DecodeJSON(text)) {
        std::fprintf(stderr, "decode: %s\n", err.Message().c_str());
        return 1;
      }
    } else if (auto e = Reference(text, nodes)) {
      std::fprintf(stderr, "reference: %s\n", simdjson::error_message(e));
      return 1;
    }
    secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  std::printf("%.4f %ld %ld %zu\n", secs, PeakRssKiB(), base, nodes.size());
  return 0;
}

struct Sample {
  double secs = 1e9;
  long peak = 0, base = 0;
  size_t records = 0;
};

Sample Spawn(const std::string& mode, const std::string& path) {
  const std::string out = bench::RunSelf(mode, path);
  Sample s;
  if (std::sscanf(out.c_str(), "%lf %ld %ld %zu", &s.secs, &s.peak, &s.base, &s.records) != 4) {
    std::fprintf(stderr, "%s run printed no figures\n", mode.c_str());
    std::exit(1);
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--run") return RunOne(argv[2], argv[3]);
  const size_t records = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 400000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  char dir[] = "/tmp/api_bench_XXXXXX";
  if (mkdtemp(dir) == nullptr) return 1;
  const std::string path = std::string(dir) + "/nodes.json";
  size_t size = 0;
  {
    const std::string text = Generate(records);
    size = text.size();
    std::ofstream(path, std::ios::binary) << text;
  }
  std::printf("input: %zu records, %.1f MB\n", records, size / 1e6);
  std::printf("%-10s %8s %8s %12s %11s %12s\n", "mode", "best s", "MB/s", "peak RSS MB",
              "peak/input", "added/input");
  double ref_best = 0;
  for (const std::string mode : {"reference", "decode", "client"}) {
    Sample best;
    for (int r = 0; r < rounds; ++r) {
      Sample s = Spawn(mode, path);
      if (s.records != records) {
        std::fprintf(stderr, "%s decoded %zu records\n", mode.c_str(), s.records);
        return 1;
      }
      best.secs = std::min(best.secs, s.secs);
      best.peak = std::max(best.peak, s.peak);
      best.base = s.base;
    }
    if (mode == "reference") ref_best = best.secs;
    std::printf("%-10s %8.3f %8.0f %12.1f %11.2f %12.2f", mode.c_str(), best.secs,
                size / 1e6 / best.secs, best.peak / 1024.0, best.peak * 1024.0 / size,
                (best.peak - best.base) * 1024.0 / size);
    if (mode != "reference") std::printf("   %.2fx reference time", best.secs / ref_best);
    std::printf("\n");
  }
  std::remove(path.c_str());
  rmdir(dir);
  return 0;
}
