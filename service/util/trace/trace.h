// Trace ids for requests that bring none: "trace-id-<pid>-<local time>-<n>", where n is a
// process-wide counter whose first value is 1.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace service::util::trace {

// A new trace id; safe from any thread, and no two calls share a number.
std::string NewTraceID();

// The clock NewTraceID reads; a null clock restores the system clock. For tests.
void SetClock(std::function<std::chrono::system_clock::time_point()> clock);

// The id for process `pid` at time `t` with number `n`. The time is the local
// year.month.day.hour.minute.second, then a point and the milliseconds without trailing
// zeros; nothing follows the seconds when the milliseconds are 0.
std::string FormatTraceID(int64_t pid, std::chrono::system_clock::time_point t, uint64_t n);

}  // namespace service::util::trace
