// Decodes a large JSON array of node records (the shape of a model/node search answer)
// into std::vector<record>, with the codec and with a hand-written pass of the fast
// parser that extracts the same fields into the same records ("reference"); "dom" is a
// generic document of the same text, "scan" the hand-written pass keeping nothing. Each
// run is its own process, so its peak resident size is its own.
//
//   json_decode_bench [records] [rounds]     (defaults: 400000 records, 3 rounds)

#include <malloc.h>
#include <simdjson.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bench/node_answer.h"
#include "service/util/json/json.h"

extern char** environ;

namespace json = service::util::json;

namespace {
using bench::Generate;
using bench::PeakRssKiB;
using bench::ReadFile;
using bench::Reference;

// The same pass without keeping anything: the parser's own share of the work.
simdjson::error_code Scan(const std::string& text, size_t* records) {
  namespace sj = simdjson::ondemand;
  sj::parser parser;
  const simdjson::padded_string_view buf(text.data(), text.size(), text.capacity());
  sj::document doc;
  if (auto e = parser.iterate(buf).get(doc)) return e;
  size_t bytes = 0;
  for (auto item : doc.get_array()) {
    for (auto field : item.get_object()) {
      sj::value v = field.value();
      sj::json_type t;
      if (auto e = v.type().get(t)) return e;
      if (t == sj::json_type::string) {
        bytes += std::string_view(v.get_string()).size();
      } else if (t == sj::json_type::array) {
        for (auto p : v.get_array()) bytes += std::string_view(p.get_string()).size();
      } else if (t == sj::json_type::object) {
        for (auto cf : v.get_object()) bytes += std::string_view(cf.unescaped_key()).size();
      }
    }
    ++*records;
  }
  return bytes > 0 ? simdjson::SUCCESS : simdjson::EMPTY;
}

// Runs one measurement in this process and prints "seconds peak_kib base_kib records".
int RunOne(const std::string& mode, const std::string& path) {
  const std::string text = ReadFile(path);
  const long base = PeakRssKiB();
  const size_t heap0 = mallinfo2().uordblks;
  std::vector<BenchNode> nodes;
  const auto t0 = std::chrono::steady_clock::now();
  if (mode == "codec") {
    if (auto err = json::Unmarshal(text, nodes)) {
      std::fprintf(stderr, "decode: %s\n", err.Message().c_str());
      return 1;
    }
  } else if (mode == "reference") {
    if (auto e = Reference(text, nodes)) {
      std::fprintf(stderr, "reference: %s\n", simdjson::error_message(e));
      return 1;
    }
  } else if (mode == "scan") {
    size_t n = 0;
    if (auto e = Scan(text, &n)) {
      std::fprintf(stderr, "scan: %s\n", simdjson::error_message(e));
      return 1;
    }
    nodes.resize(n);  // only so that the count is checked
  } else if (mode == "dom") {
    boost::json::value v = boost::json::parse(text);
    nodes.resize(v.as_array().size());
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // heap still in use by the decoded records
  const size_t kept = mallinfo2().uordblks - heap0;
  std::printf("%.4f %ld %ld %zu %zu\n", secs, PeakRssKiB(), base, nodes.size(), kept);
  return 0;
}

struct Sample {
  double secs = 1e9;
  long peak = 0, base = 0;
  size_t records = 0;
  size_t kept = 0;
};

Sample Spawn(const std::string& mode, const std::string& path) {
  const std::string out = bench::RunSelf(mode, path);
  Sample s;
  if (std::sscanf(out.c_str(), "%lf %ld %ld %zu %zu", &s.secs, &s.peak, &s.base, &s.records,
                  &s.kept) != 5) {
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
  char dir[] = "/tmp/json_bench_XXXXXX";
  if (mkdtemp(dir) == nullptr) return 1;
  const std::string path = std::string(dir) + "/nodes.json";
  size_t size = 0;
  {
    const std::string text = Generate(records);
    size = text.size();
    std::ofstream(path, std::ios::binary) << text;
  }
  std::printf("input: %zu records, %.1f MB\n", records, size / 1e6);
  std::printf("%-10s %8s %8s %12s %11s %12s %12s\n", "mode", "best s", "MB/s", "peak RSS MB",
              "peak/input", "added/input", "records MB");
  double ref_best = 0;
  for (const std::string mode : {"reference", "codec", "dom", "scan"}) {
    Sample best;
    for (int r = 0; r < rounds; ++r) {
      Sample s = Spawn(mode, path);
      if (s.records != records) {
        std::fprintf(stderr, "%s decoded %zu records\n", mode.c_str(), s.records);
        return 1;
      }
      if (s.secs < best.secs) best.secs = s.secs;
      best.peak = std::max(best.peak, s.peak);
      best.base = s.base;
      best.kept = s.kept;
    }
    if (mode == "reference") ref_best = best.secs;
    std::printf("%-10s %8.3f %8.0f %12.1f %11.2f %12.2f %12.1f", mode.c_str(), best.secs,
                size / 1e6 / best.secs, best.peak / 1024.0, best.peak * 1024.0 / size,
                (best.peak - best.base) * 1024.0 / size, best.kept / 1e6);
    if (mode != "reference") std::printf("   %.2fx reference time", best.secs / ref_best);
    std::printf("\n");
  }
  std::remove(path.c_str());
  rmdir(dir);
  return 0;
}
