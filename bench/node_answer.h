// What the decoding benchmarks share: node records shaped like the platform's asset search
// answers (a generic one, and the ledger's own Node), generators of such answers, and
// hand-written passes of the fast parser that fill the same records (the references every
// decoder is measured against).
#pragma once

#include <simdjson.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "internal/app/model/entity/entity.h"
#include "service/util/json/json.h"

extern char** environ;

struct BenchNode {
  std::string Id;
  std::string Name;
  std::string Model;
  std::vector<std::string> Parent;
  service::util::json::Value Custom;
};

template <>
struct service::util::json::Record<BenchNode> {
  static constexpr auto fields = std::make_tuple(
      Field("Id", "id", &BenchNode::Id), Field("Name", "name", &BenchNode::Name),
      Field("Model", "model", &BenchNode::Model), Field("Parent", "parent", &BenchNode::Parent),
      Field("Custom", "custom", &BenchNode::Custom));
};

namespace bench {

inline std::string HexId(std::mt19937_64& rng) {
  static const char* hex = "0123456789abcdef";
  std::string s(24, '0');
  for (auto& c : s) c = hex[rng() % 16];
  return s;
}

inline std::string Generate(size_t n) {
  std::mt19937_64 rng(42);
  std::string out;
  out.reserve(n * 210);
  out += '[';
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out += ',';
    out += R"({"id":")" + HexId(rng) + R"(","name":"well-)" + std::to_string(i) +
           R"( pump station","model":")" + HexId(rng) + R"(","parent":[")" + HexId(rng) +
           R"("],"custom":{"depth":)" + std::to_string(rng() % 4000) + "." +
           std::to_string(rng() % 10) +
           R"(,"status":"running","online":true,"tags":["oil","\u4e95"]}})";
  }
  out += ']';
  return out;
}

// A node search answer of the ledger's shape: assets with a 24-hex-digit id, a name like the
// simulator's, their model as {"id","name"}, one parent (every tenth has two) and the
// "record" value, about 200 bytes each.
inline std::string GenerateLedger(size_t n) {
  std::mt19937_64 rng(7);
  std::vector<std::string> models, levers;
  for (int i = 0; i < 8; ++i) models.push_back(HexId(rng));
  for (int i = 0; i < 4000; ++i) levers.push_back(HexId(rng));
  static const char* model_names[] = {"采油井", "抽油机", "电泵",   "螺杆泵",
                                      "压力表", "流量计", "含水仪", "示功仪"};
  std::string out;
  out.reserve(n * 210);
  out += '[';
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out += ',';
    const size_t m = rng() % 8, g = rng() % levers.size();
    out += R"({"id":")" + HexId(rng) + R"(","name":"井)" + std::to_string(i) +
           R"(","model":{"id":")" + models[m] + R"(","name":")" + model_names[m] +
           R"("},"parent":[{"id":")" + levers[g] + R"(","name":"杠点)" + std::to_string(g) +
           R"("})";
    if (i % 10 == 9) {
      const size_t g2 = (g + 1) % levers.size();
      out += R"(,{"id":")" + levers[g2] + R"(","name":"杠点)" + std::to_string(g2) + R"("})";
    }
    out += R"(],"custom":{"record":")" + std::to_string(1 + rng() % 5) + R"("}})";
  }
  out += ']';
  return out;
}

// Reads the whole file, leaving the parser's padding as spare capacity (as a client
// reading a large answer body would).
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  const auto n = static_cast<size_t>(in.tellg());
  in.seekg(0);
  std::string s;
  s.reserve(n + 64);
  s.resize(n);
  in.read(s.data(), static_cast<std::streamsize>(n));
  return s;
}

// The peak resident size of this process's own memory. Read from VmHWM, because the
// rusage figure of a spawned child also counts the parent's peak from before the exec.
inline long PeakRssKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// The hand-written reference: the same fields into the same records.
inline simdjson::error_code Reference(const std::string& text, std::vector<BenchNode>& out) {
  namespace sj = simdjson::ondemand;
  sj::parser parser;
  const simdjson::padded_string_view buf(text.data(), text.size(), text.capacity());
  sj::document doc;
  if (auto e = parser.iterate(buf).get(doc)) return e;
  sj::array arr;
  if (auto e = doc.get_array().get(arr)) return e;
  size_t count = 0;
  if (auto e = arr.count_elements().get(count)) return e;
  out.reserve(count);
  for (auto item : arr) {
    sj::object obj;
    if (auto e = item.get_object().get(obj)) return e;
    BenchNode& n = out.emplace_back();
    for (auto field : obj) {
      std::string_view key;
      if (auto e = field.unescaped_key().get(key)) return e;
      sj::value v = field.value();
      std::string_view s;
      if (key == "id" || key == "name" || key == "model") {
        if (auto e = v.get_string().get(s)) return e;
        (key == "id" ? n.Id : key == "name" ? n.Name : n.Model).assign(s);
      } else if (key == "parent") {
        for (auto p : v.get_array()) {
          if (auto e = p.get_string().get(s)) return e;
          n.Parent.emplace_back(s);
        }
      } else if (key == "custom") {
        auto& o = n.Custom.emplace_object();
        for (auto cf : v.get_object()) {
          std::string_view ck;
          if (auto e = cf.unescaped_key().get(ck)) return e;
          sj::value cv = cf.value();
          sj::json_type t;
          if (auto e = cv.type().get(t)) return e;
          if (t == sj::json_type::number) {
            o[ck] = double(cv.get_double());
          } else if (t == sj::json_type::string) {
            o[ck] = std::string_view(cv.get_string());
          } else if (t == sj::json_type::boolean) {
            o[ck] = bool(cv.get_bool());
          } else if (t == sj::json_type::array) {
            auto& a = o[ck].emplace_array();
            for (auto av : cv.get_array()) a.emplace_back(std::string_view(av.get_string()));
          }
        }
      }
    }
  }
  return simdjson::SUCCESS;
}

// The hand-written reference for the ledger's records: the same fields into the same
// records, the list sized by a count of the elements first.
inline simdjson::error_code LedgerReference(const std::string& text,
                                            std::vector<app::model::entity::Node>& out) {
  namespace sj = simdjson::ondemand;
  using app::model::entity::IdName;
  sj::parser parser;
  const simdjson::padded_string_view buf(text.data(), text.size(), text.capacity());
  sj::document doc;
  if (auto e = parser.iterate(buf).get(doc)) return e;
  sj::array arr;
  if (auto e = doc.get_array().get(arr)) return e;
  size_t count = 0;
  if (auto e = arr.count_elements().get(count)) return e;
  out.reserve(count);
  auto id_name = [](sj::value v, IdName& r) -> simdjson::error_code {
    sj::object o;
    if (auto e = v.get_object().get(o)) return e;
    for (auto f : o) {
      std::string_view k, s;
      if (auto e = f.unescaped_key().get(k)) return e;
      if (k != "id" && k != "name") continue;
      if (auto e = f.value().get_string().get(s)) return e;
      (k == "id" ? r.Id : r.Name).assign(s);
    }
    return simdjson::SUCCESS;
  };
  for (auto item : arr) {
    sj::object obj;
    if (auto e = item.get_object().get(obj)) return e;
    auto& n = out.emplace_back();
    for (auto field : obj) {
      std::string_view key, s;
      if (auto e = field.unescaped_key().get(key)) return e;
      sj::value v;
      if (auto e = field.value().get(v)) return e;
      if (key == "id" || key == "name") {
        if (auto e = v.get_string().get(s)) return e;
        (key == "id" ? n.Id : n.Name).assign(s);
      } else if (key == "model") {
        if (auto e = id_name(v, n.Model)) return e;
      } else if (key == "parent") {
        sj::array ps;
        if (auto e = v.get_array().get(ps)) return e;
        size_t np = 0;
        if (auto e = ps.count_elements().get(np)) return e;
        n.Parent.reserve(np);
        for (auto p : ps) {
          sj::value pv;
          if (auto e = p.get(pv)) return e;
          if (auto e = id_name(pv, n.Parent.emplace_back())) return e;
        }
      } else if (key == "custom") {
        sj::object c;
        if (auto e = v.get_object().get(c)) return e;
        for (auto cf : c) {
          std::string_view ck;
          if (auto e = cf.unescaped_key().get(ck)) return e;
          if (ck != "record") continue;
          if (auto e = cf.value().get_string().get(s)) return e;
          n.Custom.Record.assign(s);
        }
      }
    }
  }
  return simdjson::SUCCESS;
}

// Runs this benchmark again as `--run MODE PATH` in a child process, so each measurement
// has its own peak resident size, and gives what the child printed. Ends the benchmark
// when the child fails.
inline std::string RunSelf(const std::string& mode, const std::string& path) {
  int fds[2];
  if (pipe(fds) != 0) std::abort();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  std::string exe = "/proc/self/exe", flag = "--run";
  std::vector<char*> argv = {exe.data(), flag.data(), const_cast<char*>(mode.c_str()),
                             const_cast<char*>(path.c_str()), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), environ) != 0) std::abort();
  close(fds[1]);
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  posix_spawn_file_actions_destroy(&fa);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s run failed\n", mode.c_str());
    std::exit(1);
  }
  return out;
}

}  // namespace bench
