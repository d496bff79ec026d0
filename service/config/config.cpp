#include "service/config/config.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace service::config {

std::optional<int> LogLevelByName(std::string_view name) {
  static constexpr std::pair<std::string_view, int> kNames[] = {
      {"panic", 0}, {"fatal", 1}, {"error", 2}, {"warn", 3},  {"warning", 3},
      {"info", 4},  {"debug", 5}, {"trace", 6},
  };
  for (const auto& [n, level] : kNames) {
    if (n.size() == name.size() &&
        std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) {
          return a == (b >= 'A' && b <= 'Z' ? static_cast<char>(b - 'A' + 'a') : b);
        })) {
      return level;
    }
  }
  return std::nullopt;
}

bool IsGorm(const LogHook& hook) { return hook == kLogHookGorm; }
bool IsMongo(const LogHook& hook) { return hook == kLogHookMongo; }

std::string MQTT::DNS() const { return fmt::format("tcp://{}:{}", Host, Port); }

std::string RabbitMQ::DNS() const {
  return fmt::format("amqp://{}:{}@{}:{}/{}", Username, Password, Host, Port, VHost);
}

}  // namespace service::config
