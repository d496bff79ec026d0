// What the decoding benchmarks share: a node record shaped like the platform's asset
// search answers, a generator of such answers, and a hand-written pass of the fast parser
// that fills the same records (the reference every decoder is measured against).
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

inline long PeakRssKiB() {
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
