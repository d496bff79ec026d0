#include "service/config/config.h"

#include <fmt/format.h>

namespace service::config {

bool IsGorm(const LogHook& hook) { return hook == kLogHookGorm; }
bool IsMongo(const LogHook& hook) { return hook == kLogHookMongo; }

std::string MQTT::DNS() const { return fmt::format("tcp://{}:{}", Host, Port); }

std::string RabbitMQ::DNS() const {
  return fmt::format("amqp://{}:{}@{}:{}/{}", Username, Password, Host, Port, VHost);
}

}  // namespace service::config
