// The service's lifecycle: start-up, the signal loop and the ordered shutdown.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>

#include "service/contextx/context.h"
#include "service/util/error.h"

namespace app {

// Start-up options.
struct options {
  std::string ConfigFile;  // path of the configuration file
  std::string Version;     // version to report
  std::string Dir;         // reserved
};

using Option = std::function<void(options&)>;
Option SetConfigFile(std::string path);
Option SetVersion(std::string version);

// The whole life of the service. Returns only when start-up fails; otherwise, after a
// termination signal and the clean-up, it ends the process with status 0.
service::util::Error Run(const service::contextx::Context& ctx, std::initializer_list<Option> opts);

// Applies the options, loads and prints the configuration, writes the start-up line, sets up
// the logger, assembles the parts and starts the listener. Gives the clean-up function.
service::util::Result<std::function<void()>> Init(const service::contextx::Context& ctx,
                                                  std::initializer_list<Option> opts);

}  // namespace app
