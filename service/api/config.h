// The API section of the configuration: where and how the platform is reached.
#pragma once

#include <string>
#include <tuple>

#include "service/util/json/json.h"

namespace service::api {

struct Config {
  std::string Schema;  // URL scheme; empty becomes "http" in NewClient
  std::string Host;    // host[:port] of every platform service; empty: per-service defaults
  int Timeout = 0;     // seconds for one whole request; 0 becomes 60 in NewClient
};

}  // namespace service::api

template <>
struct service::util::json::Record<service::api::Config> {
  static constexpr auto fields =
      std::make_tuple(Field("Schema", "Schema", &service::api::Config::Schema),
                      Field("Host", "Host", &service::api::Config::Host),
                      Field("Timeout", "Timeout", &service::api::Config::Timeout));
};
