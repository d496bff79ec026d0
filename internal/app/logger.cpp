/*
 * Copies config::C.Log into the logger's options in one place, so that InitLogger and CheckLogger
 * judge the same values. Both read the global configuration when called, so it must be loaded
 * before either runs.
 */
#include "internal/app/logger.h"

#include "internal/app/config/config.h"
#include "service/init/logger/logger.h"

namespace app {

namespace {
service::init::logger::Options LoggerOptions() {
  const auto& c = config::C.Log;
  service::init::logger::Options o;
  o.Level = c.Level;
  o.Format = c.Format;
  o.Output = c.Output;
  o.OutputFile = c.OutputFile;
  o.MaxAge = c.MaxAge;
  o.RotationTime = c.RotationTime;
  o.RotationSize = c.RotationSize;
  o.RotationCount = c.RotationCount;
  return o;
}
}  // namespace

service::util::Result<std::function<void()>> InitLogger() {
  return service::init::logger::NewLogger(LoggerOptions());
}

service::util::Error CheckLogger() { return service::init::logger::CheckOptions(LoggerOptions()); }

}  // namespace app
