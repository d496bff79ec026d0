// Start-up step: the process logger from the Log section of the configuration.
#pragma once

#include <functional>

#include "service/util/error.h"

namespace app {

// NewLogger with the fields of config::C.Log. Gives the clean-up function (which does
// nothing: the log file stays open until the process ends).
service::util::Result<std::function<void()>> InitLogger();

// The refusal InitLogger would give, without touching the logger or any file.
service::util::Error CheckLogger();

}  // namespace app
