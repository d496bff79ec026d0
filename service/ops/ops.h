// The operator endpoints, served under one path prefix ("/-/" by default):
//   GET <prefix>healthz  200 {"status":"ok"} while the process serves;
//   GET <prefix>readyz   200 {"status":"ready"} when the readiness check passes within its
//                        deadline, else 503 {"status":"not ready","reason":"..."}; 503 with
//                        the reason "shutting down" once BeginShutdown was called;
//   GET <prefix>metrics  the process-wide metrics registry in the Prometheus text format.
// Thread-safe once built.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "service/contextx/context.h"
#include "service/util/error.h"
#include "service/web/engine/engine.h"

namespace service::ops {

// Whether what the service needs answers; its context carries the check's deadline.
using ReadyCheck = std::function<util::Error(const contextx::Context&)>;

struct Options {
  std::string prefix = "/-/";  // as given by CleanPrefix
  ReadyCheck ready;            // empty: ready whenever not shutting down
  std::chrono::milliseconds ready_timeout{2000};
};

// The prefix as served: "/-/" for an empty one, otherwise with one leading and one trailing
// "/". An error for a prefix that is not a plain path (no query, fragment, blank, control
// byte, "." or ".." segment).
util::Result<std::string> CleanPrefix(const std::string& prefix);

class Endpoints {
 public:
  explicit Endpoints(Options options);

  // Adds the three routes to `r`.
  void Register(web::engine::RouterGroup& r) const;
  // From now on readiness answers 503, for as long as anything still answers.
  void BeginShutdown();

  const std::string& Prefix() const;

 private:
  struct State;
  std::shared_ptr<State> s_;
};

}  // namespace service::ops
