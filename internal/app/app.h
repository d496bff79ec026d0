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
  std::string Commit;      // commit the binary was built from; empty when unknown
  std::string Dir;         // reserved
};

using Option = std::function<void(options&)>;
Option SetConfigFile(std::string path);
Option SetVersion(std::string version);
Option SetCommit(std::string commit);

// The whole life of the service. Returns only when start-up fails; otherwise, after a
// termination signal and the clean-up, it ends the process with status 0.
service::util::Error Run(const service::contextx::Context& ctx, std::initializer_list<Option> opts);

// The check mode: loads the configuration as start-up does (a failure ends the process with
// its message and status 1, as at start-up), writes the record to standard output with the
// passwords masked, warns about unknown keys, and gives the first setting start-up would
// stop for before it reaches Redis: the log's rotation settings, RunMode, the cross-origin
// settings, the operator endpoints' prefix, the TLS files. Starts nothing, opens no log file.
service::util::Error Check(const service::contextx::Context& ctx,
                           std::initializer_list<Option> opts);

// Applies the options, loads and prints the configuration, writes the start-up line, sets up
// the logger, assembles the parts and starts the listener. Gives the clean-up function.
service::util::Result<std::function<void()>> Init(const service::contextx::Context& ctx,
                                                  std::initializer_list<Option> opts);

}  // namespace app
