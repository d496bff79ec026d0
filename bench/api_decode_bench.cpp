// A node search answer (400,000 assets of the ledger's shape, about 80 MB) decoded into the
// ledger's Node records:
//   client     FindNodeQuery through the platform client: token from a real redis-server,
//              the exchange over loopback with a server in another process, the answer
//              decoded as it arrives
//   decode     the client's streamed decoding alone, fed the same bytes in the pieces the
//              transfer delivers (16 KiB)
//   whole      decoding the whole text at once (json::Unmarshal), as lists were before
//   reference  a hand-written on-demand pass of the fast parser extracting the same fields
// Each run is its own process, so its peak resident size is its own.
//
//   api_decode_bench [records] [rounds]     (defaults: 400000 records, 3 rounds)
//   api_decode_bench --generate RECORDS PATH; api_decode_bench --run MODE PATH   (one run)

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
namespace util = service::util;

using Node = app::model::entity::Node;

namespace {
using bench::PeakRssKiB;
using bench::ReadFile;

// Serves `path` as the answer of every request from a child process until `stop` closes.
pid_t ServeFile(const std::string& path, int& port) {
  int ready[2], stop[2];
  if (pipe(ready) != 0 || pipe(stop) != 0) std::abort();
  pid_t pid = fork();
  if (pid == 0) {
    close(ready[0]);
    close(stop[1]);
    api::testing::CaptureServer srv;
    auto body = std::make_shared<const std::string>(ReadFile(path));
    srv.SetHandler([body](const api::testing::Captured&) {
      api::testing::Reply r{200, {{"Content-Type", "application/json"}}};
      r.shared_body = body;
      return r;
    });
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
    service::init::redisdb::Config rcfg;
    rcfg.Addrs = {redis.addr()};
    auto [rcli, cleanup, err] = service::init::redisdb::NewRedisDB(rcfg);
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
    util::Error err;
    if (mode == "decode") {
      api::Target target(&nodes);
      auto stream = target.OpenStream(text.size());
      constexpr size_t kPiece = 16 * 1024;  // what libcurl hands its write callback
      for (size_t i = 0; i < text.size() && !err; i += kPiece) {
        err = stream->Feed(std::string_view(text).substr(i, kPiece));
      }
      if (!err) err = stream->Finish();
    } else if (mode == "whole") {
      err = json::Unmarshal(text, nodes);
    } else if (auto e = bench::LedgerReference(text, nodes)) {
      std::fprintf(stderr, "reference: %s\n", simdjson::error_message(e));
      return 1;
    }
    if (err) {
      std::fprintf(stderr, "%s: %s\n", mode.c_str(), err.Message().c_str());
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
  if (argc == 4 && std::string(argv[1]) == "--generate") {  // for profiling one mode
    std::ofstream(argv[3], std::ios::binary)
        << bench::GenerateLedger(std::strtoul(argv[2], nullptr, 10));
    return 0;
  }
  const size_t records = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 400000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  char dir[] = "/tmp/api_bench_XXXXXX";
  if (mkdtemp(dir) == nullptr) return 1;
  const std::string path = std::string(dir) + "/nodes.json";
  size_t size = 0;
  {
    const std::string text = bench::GenerateLedger(records);
    size = text.size();
    std::ofstream(path, std::ios::binary) << text;
  }
  std::printf("input: %zu records, %.1f MB\n", records, size / 1e6);
  std::printf("%-10s %8s %8s %12s %11s %12s\n", "mode", "best s", "MB/s", "peak RSS MB",
              "peak/input", "added/input");
  double ref_best = 0;
  for (const std::string mode : {"reference", "decode", "whole", "client"}) {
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
