// The service configuration: one record, `C`, loaded once at start-up from the file named
// on the command line (plus environment overrides) and only read afterwards.
#pragma once

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "service/api/config.h"
#include "service/config/config.h"
#include "service/config/loader/loader.h"
#include "service/util/error.h"
#include "service/util/json/json.h"

namespace app::config {

struct Config {
  std::string RunMode;                      // "debug", "release" or "test"; empty counts as debug
  bool PrintConfig = false;                 // print the loaded configuration at start-up
  std::string ReloadFrequency;              // read, not acted on
  service::config::StringList ExcelHeader;  // model names of the ledger's extra columns
  bool Swagger = false;                     // serve the API description document
  service::config::HTTP HTTP;
  service::config::CORS CORS;
  service::config::GZIP GZIP;
  service::config::Log Log;
  service::config::Redis Redis;
  service::config::MQ MQ;
  service::config::MQTT MQTT;
  service::config::RabbitMQ RabbitMQ;
  service::api::Config API;
  // Left out of the print-out when the file has no such section.
  std::optional<service::config::Ops> Ops;
  std::optional<service::config::Export> Export;

  bool IsDebugMode() const { return RunMode == "debug"; }
};

// The process-wide configuration. Filled by MustLoad before anything else reads it.
extern Config C;

// Loads the configuration into C. Only the first call does anything; a concurrent second
// caller waits for it, and later callers get the first call's error. Every error it gives
// Is(ErrLoad); its text starts with kFileErrorPrefix or kDecodeErrorPrefix.
service::util::Error LoadOnce(const std::vector<std::string>& paths);
// What a failed LoadOnce wraps. The entry reports such a failure as ReportLoadError does.
extern const service::util::Error ErrLoad;
// Writes a LoadOnce failure as start-up reports it: "<yyyy/mm/dd hh:mm:ss> <text>" on standard
// error, whatever the logger's settings.
void ReportLoadError(const service::util::Error& err);

// LoadOnce; on failure ReportLoadError and the end of the process with status 1. For tools
// that have nothing to clean up.
void MustLoad(const std::vector<std::string>& paths);

// Writes C as indented JSON to standard output when C.PrintConfig is set.
void PrintWithJSON();

// The keys of the file MustLoad read that no setting takes, each with the nearest known key
// when one is close ("http.prot (did you mean Port?)"). Start-up warns about them and goes on.
const std::vector<std::string>& UnknownKeys();

// The openings of Load's error texts: the phrase with its own trailing blank, then the blank
// that separates it from the error, so two blanks come before the error's text:
// "Fatal error config file:  Config File \"app\" Not Found in []".
// Finding, reading or parsing the file:
inline constexpr const char* kFileErrorPrefix = "Fatal error config file:  ";
// A value that does not fit its field:
inline constexpr const char* kDecodeErrorPrefix = "unable to decode into struct:  ";

// What MustLoad does, into `out`, without ending the process. The error's text starts with
// kFileErrorPrefix or kDecodeErrorPrefix; it is what MustLoad writes after the time stamp.
// `unknown`, when given, receives the unknown keys.
service::util::Error Load(
    const std::vector<std::string>& paths, Config& out,
    const service::config::loader::EnvLookup& env = service::config::loader::ProcessEnv,
    std::vector<std::string>* unknown = nullptr);

// The text PrintWithJSON writes for `c` (regardless of PrintConfig): the JSON with one blank
// per level and a trailing newline, passwords masked; or the marshal error line.
std::string PrintText(const Config& c);

// What a non-empty password is printed as.
inline constexpr const char* kPasswordMask = "******";

}  // namespace app::config

template <>
struct service::util::json::Record<app::config::Config> {
  using T = app::config::Config;
  static constexpr auto fields = std::make_tuple(
      Field("RunMode", "RunMode", &T::RunMode),
      Field("PrintConfig", "PrintConfig", &T::PrintConfig),
      Field("ReloadFrequency", "ReloadFrequency", &T::ReloadFrequency),
      Field("ExcelHeader", "ExcelHeader", &T::ExcelHeader),
      Field("Swagger", "Swagger", &T::Swagger), Field("HTTP", "HTTP", &T::HTTP),
      Field("CORS", "CORS", &T::CORS), Field("GZIP", "GZIP", &T::GZIP),
      Field("Log", "Log", &T::Log), Field("Redis", "Redis", &T::Redis), Field("MQ", "MQ", &T::MQ),
      Field("MQTT", "MQTT", &T::MQTT), Field("RabbitMQ", "RabbitMQ", &T::RabbitMQ),
      Field("API", "API", &T::API), Field("Ops", "Ops", &T::Ops, /*omitempty=*/true),
      Field("Export", "Export", &T::Export, /*omitempty=*/true));
};
