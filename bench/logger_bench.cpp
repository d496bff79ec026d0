// Lines per second of the process logger for a typical request log entry (ten fields and a
// message), against the same line, pre-formatted, written with a locked fwrite.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "service/logger/layout.h"
#include "service/logger/logger.h"
#include "service/logger/rotate/rotate.h"

namespace {

namespace log = service::logger;
namespace fs = std::filesystem;

const log::Fields& RequestFields() {
  static const log::Fields f = {
      {"client_ip", std::string("10.12.4.31")},
      {"latency", int64_t{1834}},
      {"method", std::string("GET")},
      {"path", std::string("/quorv/excel/quorv")},
      {"status", int64_t{200}},
      {"tag", std::string("__request__")},
      {"trace_id", std::string("trace-id-4242-2024.03.05.14.30.07.12-1")},
      {"user_agent", std::string("Mozilla/5.0 (X11; Linux x86_64) quorv-client/1.0")},
      {"user_id", std::string()},
      {"version", std::string("v3.0.1")},
  };
  return f;
}

int DevNull() {
  static int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  return fd;
}

const fs::path& RotDir() {
  static fs::path dir = [] {
    char tmpl[] = "/tmp/logger_bench_XXXXXX";
    return fs::path(mkdtemp(tmpl));
  }();
  return dir;
}

std::shared_ptr<log::Output> Rotating() {
  log::rotate::Options o;
  o.pattern = (RotDir() / "bench.log.%Y%m%d%H%M").string();
  o.link_name = (RotDir() / "bench.log").string();
  o.rotation_time_minutes = 60;
  o.rotation_size = 64 << 20;  // keeps the disk use of a long run bounded
  o.rotation_count = 2;
  return *log::rotate::Writer::New(o);
}

enum Dest { kDevNull, kRotating };

void BM_Logger(benchmark::State& state, log::Format format, Dest dest) {
  if (state.thread_index() == 0) {
    log::SetLevel(log::Level::kInfo);
    log::SetFormatter(format);
    log::SetOutput(dest == kDevNull ? log::NewFdOutput(DevNull()) : Rotating());
  }
  log::Entry entry(RequestFields());
  for (auto _ : state) {
    entry.Infof("{}", "请求日志");
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) log::SetOutput(log::StderrOutput());
}

// Formatting alone, no write: where a line's cost goes.
void BM_FormatOnly(benchmark::State& state, log::Format format) {
  for (auto _ : state) {
    log::Record r{
        std::chrono::system_clock::now(), log::Level::kInfo, "请求日志", &RequestFields(), {}};
    std::string_view line = log::FormatLine(format, r);
    benchmark::DoNotOptimize(line.data());
  }
  state.SetItemsProcessed(state.iterations());
}

// The logger's line for the request entry, formatted once: what the plain writers write.
std::string Preformatted(log::Format format) {
  std::string line;
  log::Record r{
      std::chrono::system_clock::now(), log::Level::kInfo, "请求日志", &RequestFields(), {}};
  format == log::Format::kJSON ? log::AppendJSON(line, r) : log::AppendText(line, r);
  return line;
}

// The same line, formatted once, through stdio (buffered) under a lock.
void BM_PlainFwrite(benchmark::State& state, log::Format format) {
  static std::mutex mu;
  static FILE* f = fdopen(dup(DevNull()), "w");
  const std::string line = Preformatted(format);
  for (auto _ : state) {
    std::lock_guard<std::mutex> lock(mu);
    fwrite(line.data(), 1, line.size(), f);
  }
  state.SetItemsProcessed(state.iterations());
}

// The same line through stdio into a regular file: the like-for-like yardstick for the
// rotating file, which pays the kernel's page-cache copy too. The file starts again every
// 64 MiB, as the rotating writer's size limit does, so a run's disk use stays bounded.
void BM_PlainFwriteFile(benchmark::State& state, log::Format format) {
  static std::mutex mu;
  static FILE* f = std::fopen((RotDir() / "plain.log").c_str(), "w");
  static size_t written = 0;
  const std::string line = Preformatted(format);
  for (auto _ : state) {
    std::lock_guard<std::mutex> lock(mu);
    fwrite(line.data(), 1, line.size(), f);
    written += line.size();
    if (written >= (64u << 20)) {
      std::fflush(f);
      benchmark::DoNotOptimize(::ftruncate(fileno(f), 0));
      std::rewind(f);
      written = 0;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// The same line under a lock with one write(2) per line: the cost the logger's buffering
// avoids.
void BM_PlainWrite(benchmark::State& state, log::Format format) {
  static std::mutex mu;
  const std::string line = Preformatted(format);
  for (auto _ : state) {
    std::lock_guard<std::mutex> lock(mu);
    benchmark::DoNotOptimize(::write(DevNull(), line.data(), line.size()));
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK_CAPTURE(BM_Logger, text_devnull, log::Format::kText, kDevNull)
    ->Threads(1)
    ->Threads(2)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Logger, json_devnull, log::Format::kJSON, kDevNull)
    ->Threads(1)
    ->Threads(2)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Logger, text_rotating, log::Format::kText, kRotating)
    ->Threads(1)
    ->Threads(2)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Logger, json_rotating, log::Format::kJSON, kRotating)
    ->Threads(1)
    ->Threads(2)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_FormatOnly, text, log::Format::kText);
BENCHMARK_CAPTURE(BM_FormatOnly, json, log::Format::kJSON);
BENCHMARK_CAPTURE(BM_PlainFwrite, text, log::Format::kText)->Threads(1)->Threads(2)->UseRealTime();
BENCHMARK_CAPTURE(BM_PlainFwrite, json, log::Format::kJSON)->Threads(1)->Threads(2)->UseRealTime();
BENCHMARK_CAPTURE(BM_PlainFwriteFile, text, log::Format::kText)
    ->Threads(1)
    ->Threads(2)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_PlainFwriteFile, json, log::Format::kJSON)
    ->Threads(1)
    ->Threads(2)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_PlainWrite, text, log::Format::kText)->Threads(1)->Threads(2)->UseRealTime();
BENCHMARK_CAPTURE(BM_PlainWrite, json, log::Format::kJSON)->Threads(1)->Threads(2)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fs::remove_all(RotDir());
  return 0;
}
