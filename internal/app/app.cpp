#include "internal/app/app.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/app/config/config.h"
#include "internal/app/injector.h"
#include "internal/app/logger.h"
#include "internal/app/ops.h"
#include "internal/app/swagger/docs.h"
#include "internal/app/web.h"
#include "service/init/httpserver/httpserver.h"
#include "service/logger/logger.h"
#include "service/metrics/metrics.h"
#include "service/notify/notify.h"
#include "service/util/fdlimit.h"

namespace app {

namespace logger = service::logger;
using service::util::Error;
using service::util::Result;

namespace {
const char* SignalName(int sig) {
  switch (sig) {
    case SIGHUP:
      return "hangup";
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    case SIGQUIT:
      return "quit";
    default:
      return "unknown signal";
  }
}

// One warning for the keys no setting takes; start-up goes on.
void WarnUnknownKeys(const service::contextx::Context& ctx) {
  const auto& keys = config::UnknownKeys();
  if (keys.empty()) return;
  std::string list;
  for (const auto& k : keys) list += (list.empty() ? "" : ", ") + k;
  logger::WithContext(ctx).Warnf("unknown configuration keys, ignored: {}", list);
}

// Settings start-up accepts that cannot work as meant: each is an error for --check and a
// warning at start-up.
std::vector<std::string> UnworkableSettings() {
  const auto& c = config::C;
  std::vector<std::string> found;
  if (!c.Redis.Addrs || c.Redis.Addrs->empty()) {
    found.push_back("Redis.Addrs has no address: no export can read its project's token");
  }
  if (!c.ExcelHeader || c.ExcelHeader->empty()) {
    found.push_back("ExcelHeader is empty: every export fails");
  }
  if (c.HTTP.CertFile.empty() != c.HTTP.KeyFile.empty()) {
    found.push_back(std::string(c.HTTP.CertFile.empty()
                                    ? "HTTP.KeyFile is set without HTTP.CertFile"
                                    : "HTTP.CertFile is set without HTTP.KeyFile") +
                    ": TLS is off, answers go in plain HTTP");
  }
  if (c.HTTP.Port == 0) {
    found.push_back("HTTP.Port is not set: the system chooses a free port");
  }
  return found;
}

// The signals the service stops on (SIGHUP is only logged); blocked in every thread, so they
// queue up for sigwait.
sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGHUP, SIGINT, SIGTERM, SIGQUIT}) sigaddset(&set, s);
  return set;
}

bool Stops(int sig) { return sig == SIGQUIT || sig == SIGTERM || sig == SIGINT; }

// Readiness already answers 503 while the listeners still serve, for `delay`: long enough for
// a load balancer's health checks, or the endpoints of an orchestrator, to take the instance
// out before its listener closes. A further stop signal ends the wait early.
void Drain(const service::contextx::Context& ctx, std::chrono::seconds delay) {
  if (delay <= std::chrono::seconds::zero()) return;
  logger::WithContext(ctx).Infof("not ready; the listeners stop in {} s (Ops.DrainDelay)",
                                 delay.count());
  const sigset_t set = StopSignals();
  const auto until = std::chrono::steady_clock::now() + delay;
  while (true) {
    auto left = until - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return;
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(left);
    timespec ts{static_cast<time_t>(secs.count()),
                static_cast<long>(std::chrono::nanoseconds(left - secs).count())};
    int sig = sigtimedwait(&set, nullptr, &ts);
    if (sig > 0) logger::WithContext(ctx).Infof("接收到信号[{}]", SignalName(sig));
    if (Stops(sig)) return;
  }
}

// Tells the service manager (Type=notify) how far the service is; a failure costs only the
// notification.
void TellServiceManager(const service::contextx::Context& ctx, std::string_view state) {
  if (Error err = service::notify::Notify(state)) {
    logger::WithContext(ctx).Warnf("service manager notification {}: {}", state, err.Message());
  }
}
}  // namespace

Option SetConfigFile(std::string path) {
  return [path = std::move(path)](options& o) { o.ConfigFile = path; };
}

Option SetVersion(std::string version) {
  return [version = std::move(version)](options& o) { o.Version = version; };
}

Option SetCommit(std::string commit) {
  return [commit = std::move(commit)](options& o) { o.Commit = commit; };
}

Result<std::function<void()>> Init(const service::contextx::Context& ctx,
                                   std::initializer_list<Option> opts) {
  options o;
  for (const auto& apply : opts) apply(o);

  if (Error err = config::LoadOnce({o.ConfigFile})) return err;
  config::PrintWithJSON();

  // Written before the logger is configured, so it always reaches standard error.
  logger::WithContext(ctx).Infof("服务启动，运行模式：{}，版本号：{}，进程号：{}",
                                 config::C.RunMode, o.Version, static_cast<int>(::getpid()));
  WarnUnknownKeys(ctx);
  for (const std::string& why : UnworkableSettings()) logger::WithContext(ctx).Warnf("{}", why);
  service::metrics::RegisterBuildInfo(o.Version, o.Commit);
  swagger::SwaggerInfo.Version = o.Version;  // before anything serves the document

  // Every connection, transfer and file takes a descriptor: take all the system allows.
  service::util::RaiseOpenFileLimit();

  auto logger_cleanup = InitLogger();
  if (!logger_cleanup.ok()) return logger_cleanup.error();

  auto injector = BuildInjector();
  if (!injector.ok()) {
    (*logger_cleanup)();
    return injector.error();
  }
  Injector inj = injector->first;
  std::function<void()> injector_cleanup = injector->second;

  // The operator endpoints start first; a listener that cannot start ends start-up.
  auto ops_cleanup = ServeOps(ctx, inj.Ops, *inj.Engine);
  if (!ops_cleanup.ok()) {
    (*logger_cleanup)();
    return ops_cleanup.error();
  }

  // A listener that cannot start ends start-up without any clean-up.
  auto http_cleanup = service::init::httpserver::InitHTTPServer(ctx, inj.Engine, config::C.HTTP,
                                                                ExportGateFor(inj), inj.Load);
  if (!http_cleanup.ok()) return http_cleanup.error();

  const std::chrono::seconds drain(OpsEnabled() ? config::C.Ops->DrainDelay : 0);
  return std::function<void()>([ctx, ops = inj.Ops, drain, http_cleanup = *http_cleanup,
                                ops_cleanup = *ops_cleanup, injector_cleanup,
                                logger_cleanup = *logger_cleanup] {
    // Probes see the shutdown for as long as a listener still answers them.
    if (ops) ops->BeginShutdown();
    Drain(ctx, drain);
    http_cleanup();
    ops_cleanup();
    injector_cleanup();
    logger_cleanup();
  });
}

Error Check(const service::contextx::Context& ctx, std::initializer_list<Option> opts) {
  options o;
  for (const auto& apply : opts) apply(o);
  if (Error err = config::LoadOnce({o.ConfigFile})) return err;
  std::string text = config::PrintText(config::C);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  WarnUnknownKeys(ctx);
  if (Error err = CheckLogger()) return err;
  if (Error err = CheckEngineSettings()) return err;
  if (Error err = CheckOpsSettings()) return err;
  if (Error err = CheckExportSettings()) return err;
  if (auto found = UnworkableSettings(); !found.empty()) {
    std::string text = "settings that cannot work: ";
    for (size_t i = 0; i < found.size(); ++i) text += (i > 0 ? "; " : "") + found[i];
    return Error::New(text);
  }
  return service::init::httpserver::CheckTLSFiles(config::C.HTTP.CertFile, config::C.HTTP.KeyFile);
}

Error Run(const service::contextx::Context& ctx, std::initializer_list<Option> opts) {
  // The termination signals are blocked in every thread (see the entry), so they queue up
  // for this loop; a signal arriving while one is still pending is merged with it.
  const sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  auto cleanup = Init(ctx, opts);
  if (!cleanup.ok()) return cleanup.error();
  // The listeners accept connections from here on.
  TellServiceManager(ctx, "READY=1");

  while (true) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    logger::WithContext(ctx).Infof("接收到信号[{}]", SignalName(sig));
    if (Stops(sig)) break;
  }

  TellServiceManager(ctx, "STOPPING=1");

  (*cleanup)();
  logger::WithContext(ctx).Infof("服务退出");
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // Other threads may still be winding down; skip static destructors rather than race them.
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace app
