#include "service/init/httpserver/httpserver.h"

#include "service/config/config.h"
#include "service/logger/logger.h"

namespace service::init::httpserver {

util::Result<std::function<void()>> InitHTTPServer(
    const contextx::Context& ctx, std::shared_ptr<web::engine::Engine> handler,
    const config::HTTP& cfg, std::function<Gate*(const web::engine::Request&)> gate_for,
    std::shared_ptr<Load> load) {
  ServerOptions opt;
  opt.host = cfg.Host;
  opt.port = cfg.Port;
  opt.cert_file = cfg.CertFile;
  opt.key_file = cfg.KeyFile;
  opt.shutdown_timeout = std::chrono::seconds(std::max(0, cfg.ShutdownTimeout));
  opt.gate_for = std::move(gate_for);
  opt.load = std::move(load);
  auto server = std::make_shared<Server>(opt, std::move(handler));

  // Port 0 asks the system for a free port, which only the bound socket can name: that line
  // waits for the listener. Otherwise it comes first, as a failure to listen then follows it.
  if (cfg.Port != 0) {
    logger::WithContext(ctx).Infof("HTTP server is running at {}.", server->Address());
  }
  auto started = server->Start();
  if (!started.ok()) return started.error();
  if (cfg.Port == 0) {
    logger::WithContext(ctx).Infof("HTTP server is running at {}:{}.", cfg.Host, *started);
  }

  return std::function<void()>([ctx, server, timeout = opt.shutdown_timeout] {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    contextx::Context dctx = ctx.WithDeadline(deadline);
    util::Error err = server->Shutdown(deadline);
    if (err) logger::WithContext(dctx).Errorf("{}", err.Message());
  });
}

}  // namespace service::init::httpserver
