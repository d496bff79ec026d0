// The service's HTTP listener: plain HTTP, or HTTPS (TLS 1.2 and later) when both a
// certificate chain and a key file are given; TLS 1.2 with AEAD cipher suites only. Connections are
// served asynchronously on a few I/O threads, so idle and slow clients cost no thread; handler
// chains run on an elastic worker pool, so a chain that blocks never holds up a request that does
// not need it. Request bodies are read only as the chain asks; answers are sent from memory or from
// an open file. Every wait on a peer has a deadline, so a client that stalls costs neither a worker
// nor a connection for longer than that.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "service/contextx/context.h"
#include "service/init/httpserver/gate.h"
#include "service/util/error.h"

namespace service::config {
struct HTTP;
}
namespace service::web::engine {
class Engine;
struct Request;
}  // namespace service::web::engine

namespace service::init::httpserver {

// A listener's load, for its readiness probe: made before the listener (the probe is built
// first) and bound to it while it runs. Thread-safe.
class Load {
 public:
  // Whether every worker the listener may have is inside a request, so that a further
  // request waits for one (or, past ServerOptions::max_waiting, is refused). False while no
  // listener is bound.
  bool WorkersFull() const;

 private:
  friend class Server;
  void Bind(std::function<bool()> full);
  mutable std::mutex mu_;
  std::function<bool()> full_;
};

struct ServerOptions {
  std::string host;  // "" listens on every interface
  int port = 0;
  std::string cert_file, key_file;  // PEM; HTTPS only when both are set
  std::chrono::seconds shutdown_timeout{30};
  int io_threads = 2;
  // Workers running handler chains: at least min_workers (the core count when 0), more
  // while the running ones are blocked, up to max_workers; those idle for worker_idle end.
  int min_workers = 0;
  int max_workers = 1024;
  // Requests waiting for a worker while every one of the max_workers is inside a chain; one
  // more is answered at once, from the I/O thread, with 503 and the JSON error body
  // {"code":503,"message":"服务繁忙，请稍后重试"}, and its connection closed.
  int max_waiting = 1024;
  std::chrono::milliseconds worker_idle{10000};
  // How long a connection may wait for its peer; zero waits for ever. A request head must
  // be complete `header_timeout` after the connection began waiting for it (after the accept
  // and before the TLS handshake, or after the previous answer): otherwise the connection
  // closes, answering "408 Request Timeout" when part of a head had come on a plain one. A
  // body read, or a send the socket does not take, may wait `io_timeout` for the peer to
  // make progress: a body read that waits longer fails (the chain gets the error and the
  // connection closes after the answer), a send that waits longer closes the connection.
  std::chrono::milliseconds header_timeout{60000};
  std::chrono::milliseconds io_timeout{60000};
  // A TLS handshake must be done this long after the accept; the head's own time starts
  // after it.
  std::chrono::milliseconds handshake_timeout{10000};
  // The pace of a request body (see body_pace.h), besides `io_timeout` between its bytes:
  // after `body_grace` of waiting for it, the body must keep up `min_body_rate` bytes a
  // second over the time spent waiting, and it must be whole within `body_timeout` of its
  // head (zero: no minimum, no total). A body that falls behind is cut off: before the
  // chain runs, the client is answered "408 Request Timeout" at once; while the chain reads
  // it, the chain's read fails, a limited request's context is cancelled, and whatever the
  // chain answers, the client gets the 408. Either way the connection closes.
  uint64_t min_body_rate = 240;
  std::chrono::milliseconds body_grace{5000};
  std::chrono::milliseconds body_timeout{600000};
  // Connections open at once; one more is closed as soon as it is accepted (and counted in
  // quorv_http_connections_refused_total). 0: DefaultMaxConnections of the descriptor limit.
  int max_connections = 0;
  // The gate that limits a request (its head as read), or nullptr for none; the gates must
  // outlive the server. A limited request waits for its turn holding no worker, or is
  // refused (Request::retry_after set, for the chain to answer 503). Its chain runs under a
  // context of its own, cancelled when the client closes or resets the connection, or when
  // a shutdown passes its deadline (the shutdown then waits up to 5 s more for it to end).
  // Limited requests are the heavy ones: once a chain is over, the memory it freed goes back
  // to the system.
  std::function<Gate*(const web::engine::Request&)> gate_for;
  // Told how full the worker pool is while the server lives; may be nullptr.
  std::shared_ptr<Load> load;
};

// The connection cap for a process allowed `fd_limit` open descriptors: an eighth of them
// (at least 64) stays free for platform calls, Redis, files and the operator endpoints.
int DefaultMaxConnections(long fd_limit);

// Thread-safety: Start once, then Shutdown once, each from any thread; Address and Workers
// from any thread at any time.
class Server {
 public:
  Server(ServerOptions options, std::shared_ptr<web::engine::Engine> handler);
  ~Server();
  // "host:port" as configured.
  std::string Address() const;
  // Binds and starts serving in the background; the bound port (useful with port 0).
  util::Result<int> Start();
  // Graceful shutdown: stop accepting, close idle connections, let requests in progress
  // finish with keep-alive off. Returns an error when `deadline` passes while a request is
  // still in progress; with none in progress it returns at once, whatever the deadline.
  util::Error Shutdown(std::chrono::steady_clock::time_point deadline);
  // Worker threads alive now.
  int Workers() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// What Start would say of the certificate chain and key files ("TLS certificate file ...":
// unreadable, not PEM, a key of another certificate); no error when either is empty.
util::Error CheckTLSFiles(const std::string& cert_file, const std::string& key_file);

// Starts the listener in the background and returns its clean-up (graceful shutdown within
// ShutdownTimeout). "HTTP server is running at %s." is logged first; a bind or certificate
// failure is the error, for the caller to report. With Port 0 the system picks a free port,
// and that line comes once the socket is bound, naming the port chosen.
util::Result<std::function<void()>> InitHTTPServer(
    const contextx::Context& ctx, std::shared_ptr<web::engine::Engine> handler,
    const config::HTTP& cfg, std::function<Gate*(const web::engine::Request&)> gate_for = {},
    std::shared_ptr<Load> load = {});

}  // namespace service::init::httpserver
