// The quorv entry: reads the command line and hands over to the service's lifecycle.
#include <signal.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "cmd/quorv/version.h"
#include "internal/app/app.h"
#include "internal/app/config/config.h"
#include "service/contextx/context.h"
#include "service/logger/logger.h"
#include "service/util/strings/strings.h"

namespace {

constexpr const char* kName = "quorv";
constexpr const char* kUsage = "PelvorQuorv服务";
constexpr const char* kConfUsage = "配置文件(.json,.yaml,.toml)";

std::string HelpListing() {
  return fmt::format(
      "NAME:\n   {} - {}\n\nUSAGE:\n   {} [global options] [arguments...]\n\nVERSION:\n   {}\n\n"
      "GLOBAL OPTIONS:\n"
      "   --conf value, -c value  {}\n"
      "   --check                 check the configuration, print it and exit\n"
      "   --help, -h              show help\n"
      "   --version, -v           print the version\n",
      kName, kUsage, kName, quorv::kVersion, kConfUsage);
}

// "-c=path" is accepted like "--conf=path".
std::vector<std::string> NormaliseArgs(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("-c=", 0) == 0) a = "--conf=" + a.substr(3);
    args.push_back(std::move(a));
  }
  return args;
}

// Arguments left over by the parser: words that are no option are ignored, as the usage line's
// [arguments...] allows; an option that is not defined fails, with the nearest defined one.
std::string UndefinedOption(const std::vector<std::string>& extras) {
  static const std::vector<std::string_view> kOptions = {"conf", "check", "help", "version"};
  for (const std::string& a : extras) {
    if (a.size() < 2 || a[0] != '-') continue;  // a word, or "-" alone
    const std::string name = a.substr(0, a.find('='));
    std::string text = "The following argument was not expected: " + name;
    const std::size_t from = name.find_first_not_of('-');
    const std::string near = from == std::string::npos
                                 ? ""
                                 : service::util::strings::NearestName(name.substr(from), kOptions);
    if (!near.empty()) text += " (did you mean --" + near + "?)";
    return text;
  }
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  // Termination signals are taken by the lifecycle's signal loop on this thread only; they
  // are blocked here, before any other thread exists, so every later thread inherits the mask.
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGHUP, SIGINT, SIGTERM, SIGQUIT}) sigaddset(&set, s);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  service::logger::SetVersion(quorv::kVersion);
  service::contextx::Context ctx =
      service::logger::NewTagContext(service::contextx::Context(), "__main__");
  auto log_error = [&](const std::string& text) {
    service::logger::WithContext(ctx).Errorf("{}", text);
  };

  CLI::App cli(kUsage, kName);
  cli.set_help_flag();  // help and version are handled below, with their own texts
  cli.allow_extras();   // checked below: words are ignored, undefined options are not
  std::string conf;
  bool help = false, version = false, check = false;
  cli.add_option("-c,--conf", conf, kConfUsage);
  cli.add_flag("--check", check, "check the configuration, print it and exit");
  cli.add_flag("-h,--help", help, "show help");
  cli.add_flag("-v,--version", version, "print the version");

  std::vector<std::string> args = NormaliseArgs(argc, argv);
  std::reverse(args.begin(), args.end());  // CLI11 takes the arguments in reverse order
  try {
    cli.parse(args);
    if (std::string bad = UndefinedOption(cli.remaining()); !bad.empty()) {
      throw CLI::ExtrasError(bad, CLI::ExitCodes::ExtrasError);
    }
  } catch (const CLI::ParseError& e) {
    std::cout << "Incorrect Usage. " << e.what() << "\n\n" << HelpListing() << std::flush;
    log_error(e.what());
    return 1;
  }
  if (help) {
    std::cout << HelpListing() << std::flush;
    return 0;
  }
  if (version) {
    std::cout << kName << " version " << quorv::VersionLine() << "\n" << std::flush;
    return 0;
  }
  if (cli.count("--conf") == 0) {
    std::cout << HelpListing() << std::flush;
    log_error(R"(Required flag "conf" not set)");
    return 1;
  }

  if (check) {
    if (service::util::Error err = app::Check(ctx, {app::SetConfigFile(conf)})) {
      if (err.Is(app::config::ErrLoad)) {
        app::config::ReportLoadError(err);
      } else {
        log_error(err.Message());
      }
      return 1;
    }
    service::logger::WithContext(ctx).Infof("configuration {} checked: no errors", conf);
    return 0;
  }

  service::util::Error err = app::Run(
      ctx,
      {app::SetConfigFile(conf), app::SetVersion(quorv::kVersion), app::SetCommit(quorv::kCommit)});
  // Run returns only when start-up failed; the service is not running. The reason reaches
  // standard error whatever the log's level and output: a configuration that could not be
  // loaded as a plain line (nothing is set up yet), any later failure through the log too.
  // The process ends at once, without clean-up, as other threads may still be running.
  if (err.Is(app::config::ErrLoad)) {
    app::config::ReportLoadError(err);
  } else {
    service::logger::ErrorAndStderr(ctx, err.Message());
  }
  service::logger::Flush();
  std::fflush(nullptr);
  std::_Exit(1);
}
