// Raw request bytes through the listener's parser and the whole middleware chain: one
// loopback connection per input, written, half-closed, and read until the server closes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "service/config/config.h"
#include "service/errors/errors.h"
#include "service/init/httpserver/httpserver.h"
#include "service/logger/logger.h"
#include "service/web/engine/engine.h"
#include "service/web/middleware/middleware.h"
#include "service/web/webx/webx.h"

namespace engine = service::web::engine;
namespace mw = service::web::middleware;

namespace {

struct Discard : service::logger::Output {
  service::util::Error Write(std::string_view) override { return {}; }
};

int g_port = 0;

void Start() {
  service::logger::SetOutput(std::make_shared<Discard>());
  if (engine::SetMode("release")) std::abort();
  auto e = std::make_shared<engine::Engine>();
  e->NoMethod({[](engine::Context& c) {
    service::web::webx::ResError(c, service::errors::ErrMethodNotAllow);
  }});
  e->NoRoute(
      {[](engine::Context& c) { service::web::webx::ResError(c, service::errors::ErrNotFound); }});
  service::config::HTTP cfg;
  cfg.MaxContentLength = 1 << 16;
  cfg.MaxLoggerLength = 4096;
  auto skip = mw::AllowPathPrefixNoSkipper({"/quorv/"});
  e->Use(mw::TraceMiddleware({skip}));
  e->Use(mw::CopyBodyMiddleware(cfg, {skip}));
  e->Use(mw::LoggerMiddleware(cfg, {skip}));
  e->Use(mw::RecoveryMiddleware());
  e->Use(*mw::CORSMiddleware({{"https://a.example.com"}, {"GET"}, {"x-a"}, true, 10}));
  e->Use(mw::GzipMiddleware({{".png"}, {"/quorv/raw"}}));
  e->POST("/quorv/echo", [](engine::Context& c) {
    std::string body;
    (void)c.ReadBodyUpTo(1 << 16, &body);
    service::web::webx::ResJSON(c, 200, body);
  });
  e->GET("/quorv/file", [](engine::Context& c) { c.FileAttachment("/etc/hostname", "h.txt"); });
  service::init::httpserver::ServerOptions opt;
  opt.host = "127.0.0.1";
  opt.port = 0;
  static auto* server = new service::init::httpserver::Server(opt, e);
  auto port = server->Start();
  if (!port.ok()) std::abort();
  g_port = *port;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Start();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(g_port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    // An interrupted connect goes on in the background: wait for its outcome.
    if (errno != EINTR) std::abort();
    pollfd p{fd, POLLOUT, 0};
    while (::poll(&p, 1, 10000) < 0 && errno == EINTR) {
    }
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) std::abort();
  }
  // Reset on close: tens of thousands of connections in TIME_WAIT would use up the ports.
  linger lg{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  // libFuzzer's timer signal (-timeout) can interrupt any of these calls: an interrupted
  // call is repeated, never taken for a server that does not answer.
  size_t off = 0;
  while (off < size) {
    ssize_t n = ::send(fd, data + off, size - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  char buf[65536];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The server must answer or close within 10 s once the client has finished sending.
    int ready = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count())) : 0;
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) std::abort();
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
  }
  ::close(fd);
  return 0;
}
