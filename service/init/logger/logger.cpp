#include "service/init/logger/logger.h"

#include "service/logger/logger.h"
#include "service/logger/rotate/rotate.h"

namespace service::init::logger {

namespace log = ::service::logger;

namespace {

// The destination the options name; null when they keep the current one.
util::Result<std::shared_ptr<log::Output>> NewOutput(const Options& options) {
  std::shared_ptr<log::Output> out;
  if (options.Output == "file" && !options.OutputFile.empty()) {
    // A "%" in the path is part of the name, not a time conversion.
    std::string escaped;
    for (char c : options.OutputFile) {
      if (c == '%') escaped += '%';
      escaped += c;
    }
    log::rotate::Options ro;
    ro.pattern = escaped + ".%Y%m%d%H%M";
    ro.link_name = options.OutputFile;
    ro.rotation_size = options.RotationSize;
    ro.rotation_count = options.RotationCount;
    ro.max_age_minutes = options.MaxAge;
    ro.rotation_time_minutes = options.RotationTime;
    auto writer = log::rotate::Writer::New(std::move(ro));
    if (!writer.ok()) return writer.error();
    out = *writer;
  } else if (options.Output == "stderr") {
    out = log::StderrOutput();
  } else if (options.Output == "stdout") {
    out = log::StdoutOutput();
  }
  return out;
}

}  // namespace

util::Error CheckOptions(const Options& options) {
  auto out = NewOutput(options);  // files are opened by the first line, none is written here
  return out.ok() ? util::Error() : out.error();
}

util::Result<std::function<void()>> NewLogger(const Options& options) {
  // Level and layout first: when the file writer is refused, the refusal is
  // logged with the configured settings, at the destination lines went to before.
  // A level outside 0..6 reads as an unsigned number above every level: all are written.
  int level = options.Level < 0 || options.Level > 6 ? 6 : options.Level;
  log::SetLevel(static_cast<log::Level>(level));
  log::SetFormatter(options.Format == "json" ? log::Format::kJSON : log::Format::kText);

  auto made = NewOutput(options);
  if (!made.ok()) return made.error();
  if (std::shared_ptr<log::Output> out = *made) log::SetOutput(std::move(out));
  // The process ends with _Exit after the clean-up: nothing buffered may be left behind, and
  // the few lines logged after it are written at once. The log file stays open.
  return std::function<void()>([] { log::Close(); });
}

}  // namespace service::init::logger
