// Start-up configuration of the process logger from the Log settings.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "service/util/error.h"

namespace service::init::logger {

// The Log settings NewLogger acts on (the hook settings have no effect and are not taken).
struct Options {
  int Level = 4;             // highest level written, 0 panic .. 6 trace
  std::string Format;        // "json": JSON lines; anything else: text lines
  std::string Output;        // "stdout", "stderr" or "file", exactly; else unchanged
  std::string OutputFile;    // base path of the log files for "file"
  int64_t MaxAge = 0;        // minutes
  int64_t RotationTime = 0;  // minutes
  int64_t RotationSize = 0;  // bytes
  uint32_t RotationCount = 0;
};

// Sets the level, the layout and the destination of the process logger, in this order. For
// "file" with a non-empty OutputFile the destination becomes the rotating files
// OutputFile.%Y%m%d%H%M with a link at OutputFile. When the file writer is refused, the error
// is returned with the level and the layout already applied and the destination unchanged,
// so the refusal is logged as every later line would be. Returns the clean-up function, which
// writes out the buffered lines and makes every later line go out at once (the log file is
// not closed). The log file is opened (its directories created) before the destination
// changes: a file that cannot be written, or an OutputFile naming a directory, is refused
// as `log file "<path>": <reason>`.
util::Result<std::function<void()>> NewLogger(const Options& options);

// The refusal NewLogger would give for these options (rotation settings the file writer
// cannot take, a log file that cannot be created or written), without touching the process
// logger or any file.
util::Error CheckOptions(const Options& options);

}  // namespace service::init::logger
