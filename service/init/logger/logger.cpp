#include "service/init/logger/logger.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "service/logger/logger.h"
#include "service/logger/rotate/rotate.h"

namespace service::init::logger {

namespace log = ::service::logger;

namespace {

namespace fs = std::filesystem;

// Why the log file `path` could not be written, judged without creating or opening anything:
// a path naming a directory, a file that is no regular file or cannot be written, or a
// nearest existing directory above it in which nothing can be created. Empty when it can.
std::string Unwritable(const std::string& path) {
  if (path.ends_with("/")) return "names a directory";
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) {
    return ec.message();  // a name too long, a directory that may not be searched, ...
  }
  if (fs::is_directory(st)) return "names a directory";
  if (fs::exists(st)) {
    if (!fs::is_regular_file(st)) return "is no regular file";
    if (::access(path.c_str(), W_OK) != 0) return std::strerror(errno);
    return "";
  }
  // The nearest existing directory above must let files (and directories) be created.
  fs::path dir = fs::path(path).parent_path();
  for (;;) {
    if (dir.empty()) dir = ".";
    if (fs::exists(dir, ec) || dir == dir.parent_path()) break;
    dir = dir.parent_path();
  }
  if (!fs::is_directory(dir, ec)) return dir.string() + " is not a directory";
  if (::access(dir.c_str(), W_OK | X_OK) != 0) return dir.string() + ": " + std::strerror(errno);
  return "";
}

util::Error LogFileError(const std::string& path, const std::string& why) {
  return util::Error::New(fmt::format("log file \"{}\": {}", path, why));
}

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
    std::error_code ec;  // a path that cannot even be looked at is the writer's to refuse
    if (options.OutputFile.ends_with("/") || fs::is_directory(options.OutputFile, ec)) {
      return LogFileError(options.OutputFile, "names a directory");
    }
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
  if (!out.ok()) return out.error();
  if (options.Output == "file" && !options.OutputFile.empty()) {
    if (std::string why = Unwritable(options.OutputFile); !why.empty()) {
      return LogFileError(options.OutputFile, why);
    }
  }
  return {};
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
  if (auto* file = dynamic_cast<log::rotate::Writer*>(made->get())) {
    // The file is opened (its directories made) now, so a log that cannot be written stops
    // the start instead of losing every line.
    if (util::Error err = file->Write(""); err) {
      return LogFileError(options.OutputFile, err.Message());
    }
  }
  if (std::shared_ptr<log::Output> out = *made) log::SetOutput(std::move(out));
  // The process ends with _Exit after the clean-up: nothing buffered may be left behind, and
  // the few lines logged after it are written at once. The log file stays open.
  return std::function<void()>([] { log::Close(); });
}

}  // namespace service::init::logger
