/*
 * Turns configuration values into the forms the program works with: level names into numbers,
 * broker settings into address strings, and export settings into positive limits.
 */
#include "service/config/config.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "service/util/strings/strings.h"

namespace service::config {

// Letter case is ignored, and "warn" and "warning" both give 3. An unknown or empty name gives
// nullopt.
std::optional<int> LogLevelByName(std::string_view name) {
  static constexpr std::pair<std::string_view, int> kNames[] = {
      {"panic", 0},   {"fatal", 1}, {"error", 2}, {"warn", 3},
      {"warning", 3}, {"info", 4},  {"debug", 5}, {"trace", 6},
  };
  for (const auto& [n, level] : kNames) {
    if (util::strings::EqualFold(n, name)) return level;
  }
  return std::nullopt;
}

bool IsGorm(const LogHook& hook) { return hook == kLogHookGorm; }
bool IsMongo(const LogHook& hook) { return hook == kLogHookMongo; }

std::string MQTT::DNS() const { return fmt::format("tcp://{}:{}", Host, Port); }

std::string RabbitMQ::DNS() const {
  return fmt::format("amqp://{}:{}@{}:{}/{}", Username, Password, Host, Port, VHost);
}

Export ExportLimits(const std::optional<Export>& configured, unsigned cores) {
  Export e = configured.value_or(Export{});
  const int n = static_cast<int>(std::max(1u, cores));
  if (e.Concurrency <= 0) e.Concurrency = n;
  // Concurrency must be settled first, as the queue is derived from it: with nothing configured, 8
  // cores give 8 and 128, and 0 cores count as 1.
  if (e.Queue <= 0) e.Queue = 16 * e.Concurrency;
  if (e.QueueTimeout <= 0) e.QueueTimeout = 30;
  return e;
}

}  // namespace service::config
