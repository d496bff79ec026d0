/*
 * Builds trace ids from the process id, a replaceable clock and an atomic counter. Only the clock
 * needs the mutex; relaxed order is enough for the counter, since uniqueness rests on the atomic
 * increment alone.
 */
#include "service/util/trace/trace.h"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <mutex>

namespace service::util::trace {
namespace {

std::atomic<uint64_t> incrNum{0};

std::mutex clock_mu;
// Never deleted, so it stays usable during static destruction; callers hold clock_mu.
std::function<std::chrono::system_clock::time_point()>& ClockRef() {
  static auto* c = new std::function<std::chrono::system_clock::time_point()>();
  return *c;
}

std::chrono::system_clock::time_point Now() {
  std::lock_guard<std::mutex> lock(clock_mu);
  auto& c = ClockRef();
  // The clock runs under the lock, so it must not call SetClock or NewTraceID.
  return c ? c() : std::chrono::system_clock::now();
}

}  // namespace

void SetClock(std::function<std::chrono::system_clock::time_point()> clock) {
  std::lock_guard<std::mutex> lock(clock_mu);
  ClockRef() = std::move(clock);
}

std::string FormatTraceID(int64_t pid, std::chrono::system_clock::time_point t, uint64_t n) {
  auto ms_total = std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
  // Rounds down before 1970 too: -1 ms gives second -1 and 999 ms, never a negative fraction.
  int64_t sec = ms_total >= 0 ? ms_total / 1000 : (ms_total - 999) / 1000;
  int ms = static_cast<int>(ms_total - sec * 1000);
  time_t tt = static_cast<time_t>(sec);
  struct tm tm {};
  localtime_r(&tt, &tm);
  std::string out =
      fmt::format("trace-id-{}-{:04}.{:02}.{:02}.{:02}.{:02}.{:02}", pid, tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (ms != 0) {
    // Padding keeps the place value: 5 becomes 005, and 120 is cut to 12.
    std::string frac = fmt::format("{:03}", ms);
    while (frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  fmt::format_to(std::back_inserter(out), "-{}", n);
  return out;
}

std::string NewTraceID() {
  uint64_t n = incrNum.fetch_add(1, std::memory_order_relaxed) + 1;
  return FormatTraceID(static_cast<int64_t>(::getpid()), Now(), n);
}

}  // namespace service::util::trace
