// Section types of the service configuration. Each section is a plain record; its field
// table (below) names the keys, which the loader matches case-blind and PrintWithJSON
// writes exactly as spelled here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "service/util/json/json.h"

namespace service::config {

// A list the file may leave out; empty optional = not set (printed as null).
using StringList = std::optional<std::vector<std::string>>;

struct HTTP {
  std::string Host;      // listen address; empty: every interface
  uint16_t Port = 0;     // listen port; a value outside 0..65535 fails start-up
  std::string CertFile;  // TLS only when both files are set
  std::string KeyFile;
  int ShutdownTimeout = 0;       // seconds the graceful shutdown waits
  int64_t MaxContentLength = 0;  // bytes of a request body kept; <= 0: 64 MiB
  int MaxLoggerLength = 0;       // longest body written into the request log line, bytes
};

struct CORS {
  bool Enable = false;
  StringList AllowOrigins;
  StringList AllowMethods;
  StringList AllowHeaders;
  bool AllowCredentials = false;
  int MaxAge = 0;  // seconds; 0: not announced
};

struct GZIP {
  bool Enable = false;
  StringList ExcludedExtentions;  // with the leading dot, e.g. ".png"
  StringList ExcludedPaths;       // path prefixes
};

// Where log entries would be shipped besides the log output; read, not acted on.
using LogHook = std::string;
inline constexpr const char* kLogHookGorm = "gorm";
inline constexpr const char* kLogHookMongo = "mongo";
bool IsGorm(const LogHook& hook);
bool IsMongo(const LogHook& hook);

// The names Log.Level may be given by, any case: panic 0, fatal 1, error 2, warn or warning 3,
// info 4, debug 5, trace 6. nullopt for any other text.
std::optional<int> LogLevelByName(std::string_view name);

struct Log {
  int Level = 0;       // highest level number written (0 panic .. 6 trace), or its name
  std::string Format;  // empty: text lines
  std::string Output;  // empty: standard error
  std::string OutputFile;
  int MaxAge = 0;            // minutes
  int RotationTime = 0;      // minutes
  int64_t RotationSize = 0;  // bytes
  uint32_t RotationCount = 0;
  bool EnableHook = false;
  StringList HookLevels;
  LogHook Hook;
  int HookMaxThread = 0;
  int HookMaxBuffer = 0;
};

struct Redis {
  std::string Type;  // "cluster" (any case) selects cluster mode
  StringList Addrs;
  std::string Password;  // never printed in the clear
  int PoolSize = 0;      // 0: the client's own default
};

struct MQ {
  std::string MQType;
  std::string TopicPrefix;
};

struct MQTT {
  std::string Host;
  int Port = 0;
  std::string Username;
  std::string Password;
  // "tcp://host:port"
  std::string DNS() const;
};

struct RabbitMQ {
  std::string Host;
  int Port = 0;
  std::string Username;
  std::string Password;
  std::string VHost;
  std::string Exchange;
  std::string Queue;
  // "amqp://user:password@host:port/vhost"
  std::string DNS() const;
};

// The operator endpoints: liveness, readiness and metrics. Nothing of it exists unless
// Enable is set.
struct Ops {
  bool Enable = false;
  std::string Prefix;  // path prefix of the endpoints; empty: kDefaultOpsPrefix
  uint16_t Port = 0;   // a listener of their own; 0: the main listener
  std::string Host;    // the address of that listener; empty: HTTP.Host
  int DrainDelay = 0;  // seconds readiness answers 503 before the listeners stop
  // Readiness leaves Redis out: for replicas sharing one Redis, whose failure would otherwise
  // take every replica out of the balancer at once.
  bool ReadyWithoutRedis = false;
};
inline constexpr const char* kDefaultOpsPrefix = "/-/";

// Admission of the ledger exports: at most Concurrency run at once, at most Queue more wait
// for a turn, each for at most QueueTimeout seconds; any further one is answered 503 with
// Retry-After at once. 0 (or a missing section) takes the default, from the machine: as
// many at once as it has cores, 16 waiting for each of them, for 30 s.
struct Export {
  int Concurrency = 0;
  int Queue = 0;
  int QueueTimeout = 0;  // seconds
};
// Export with every 0 replaced by its default; `cores` is what the machine reports.
Export ExportLimits(const std::optional<Export>& configured, unsigned cores);

}  // namespace service::config

namespace service::util::json {

template <>
struct Record<service::config::HTTP> {
  using T = service::config::HTTP;
  static constexpr auto fields = std::make_tuple(
      Field("Host", "Host", &T::Host), Field("Port", "Port", &T::Port),
      Field("CertFile", "CertFile", &T::CertFile), Field("KeyFile", "KeyFile", &T::KeyFile),
      Field("ShutdownTimeout", "ShutdownTimeout", &T::ShutdownTimeout),
      Field("MaxContentLength", "MaxContentLength", &T::MaxContentLength),
      Field("MaxLoggerLength", "MaxLoggerLength", &T::MaxLoggerLength));
};

template <>
struct Record<service::config::CORS> {
  using T = service::config::CORS;
  static constexpr auto fields =
      std::make_tuple(Field("Enable", "Enable", &T::Enable),
                      Field("AllowOrigins", "AllowOrigins", &T::AllowOrigins),
                      Field("AllowMethods", "AllowMethods", &T::AllowMethods),
                      Field("AllowHeaders", "AllowHeaders", &T::AllowHeaders),
                      Field("AllowCredentials", "AllowCredentials", &T::AllowCredentials),
                      Field("MaxAge", "MaxAge", &T::MaxAge));
};

template <>
struct Record<service::config::GZIP> {
  using T = service::config::GZIP;
  static constexpr auto fields =
      std::make_tuple(Field("Enable", "Enable", &T::Enable),
                      Field("ExcludedExtentions", "ExcludedExtentions", &T::ExcludedExtentions),
                      Field("ExcludedPaths", "ExcludedPaths", &T::ExcludedPaths));
};

template <>
struct Record<service::config::Log> {
  using T = service::config::Log;
  static constexpr auto fields = std::make_tuple(
      Field("Level", "Level", &T::Level), Field("Format", "Format", &T::Format),
      Field("Output", "Output", &T::Output), Field("OutputFile", "OutputFile", &T::OutputFile),
      Field("MaxAge", "MaxAge", &T::MaxAge),
      Field("RotationTime", "RotationTime", &T::RotationTime),
      Field("RotationSize", "RotationSize", &T::RotationSize),
      Field("RotationCount", "RotationCount", &T::RotationCount),
      Field("EnableHook", "EnableHook", &T::EnableHook),
      Field("HookLevels", "HookLevels", &T::HookLevels), Field("Hook", "Hook", &T::Hook),
      Field("HookMaxThread", "HookMaxThread", &T::HookMaxThread),
      Field("HookMaxBuffer", "HookMaxBuffer", &T::HookMaxBuffer));
};

template <>
struct Record<service::config::Redis> {
  using T = service::config::Redis;
  static constexpr auto fields = std::make_tuple(
      Field("Type", "Type", &T::Type), Field("Addrs", "Addrs", &T::Addrs),
      Field("Password", "Password", &T::Password), Field("PoolSize", "PoolSize", &T::PoolSize));
};

template <>
struct Record<service::config::MQ> {
  using T = service::config::MQ;
  static constexpr auto fields = std::make_tuple(
      Field("MQType", "MQType", &T::MQType), Field("TopicPrefix", "TopicPrefix", &T::TopicPrefix));
};

template <>
struct Record<service::config::MQTT> {
  using T = service::config::MQTT;
  static constexpr auto fields = std::make_tuple(
      Field("Host", "Host", &T::Host), Field("Port", "Port", &T::Port),
      Field("Username", "Username", &T::Username), Field("Password", "Password", &T::Password));
};

template <>
struct Record<service::config::RabbitMQ> {
  using T = service::config::RabbitMQ;
  static constexpr auto fields = std::make_tuple(
      Field("Host", "Host", &T::Host), Field("Port", "Port", &T::Port),
      Field("Username", "Username", &T::Username), Field("Password", "Password", &T::Password),
      Field("VHost", "VHost", &T::VHost), Field("Exchange", "Exchange", &T::Exchange),
      Field("Queue", "Queue", &T::Queue));
};

template <>
struct Record<service::config::Export> {
  using T = service::config::Export;
  static constexpr auto fields = std::make_tuple(
      Field("Concurrency", "Concurrency", &T::Concurrency), Field("Queue", "Queue", &T::Queue),
      Field("QueueTimeout", "QueueTimeout", &T::QueueTimeout));
};

template <>
struct Record<service::config::Ops> {
  using T = service::config::Ops;
  static constexpr auto fields = std::make_tuple(
      Field("Enable", "Enable", &T::Enable), Field("Prefix", "Prefix", &T::Prefix),
      Field("Port", "Port", &T::Port), Field("Host", "Host", &T::Host, /*omitempty=*/true),
      Field("DrainDelay", "DrainDelay", &T::DrainDelay, /*omitempty=*/true),
      Field("ReadyWithoutRedis", "ReadyWithoutRedis", &T::ReadyWithoutRedis, /*omitempty=*/true));
};

}  // namespace service::util::json
