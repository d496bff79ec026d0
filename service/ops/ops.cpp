/*
 * Answers the health, readiness and metrics routes under one prefix, which is used as it stands
 * and so has to come from CleanPrefix. The readiness handler and the check thread hold the State
 * by shared pointer, so it outlives the Endpoints for as long as either needs it. Readiness looks
 * at the shutdown flag, then waits in Check for the outcome of a check on another thread, then
 * looks at the flag again, since shutdown may begin during the wait.
 */
#include "service/ops/ops.h"

#include <atomic>
#include <boost/json.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "service/metrics/metrics.h"

namespace service::ops {

namespace engine = service::web::engine;

struct Endpoints::State {
  Options opt;
  std::atomic<bool> shutting_down{false};

  // One check runs at a time; callers that come while it runs wait for its outcome. A check
  // that outlives its callers' deadlines finishes on its own thread, so a hung dependency
  // costs at most one thread, and each probe an answer within its deadline.
  std::mutex mu;
  std::condition_variable done;
  // Read and written only with `mu` held, as are `generation` and `last`.
  bool running = false;
  uint64_t generation = 0;  // checks finished
  util::Error last;

  // Starts a check unless one is running, then waits for the next one to finish, at most
  // ready_timeout. `self` must point to this same object; the detached thread copies it to keep
  // the state alive after the caller has gone.
  util::Error Check(const std::shared_ptr<State>& self) {
    const auto deadline = std::chrono::steady_clock::now() + opt.ready_timeout;
    std::unique_lock lock(mu);
    if (!running) {
      running = true;
      contextx::Context ctx = contextx::Context().WithDeadline(deadline);
      std::thread([self, ctx] {
        // Runs without the lock, so other callers can join or time out meanwhile; the lock is
        // taken only to publish the outcome.
        util::Error err = self->opt.ready(ctx);
        std::lock_guard l(self->mu);
        self->last = std::move(err);
        self->running = false;
        ++self->generation;
        self->done.notify_all();
      }).detach();
    }
    // With 4 checks finished, the caller waits for the fifth. The lock is held from the start of
    // the thread to the wait, so the outcome can't be published before `want` is set.
    const uint64_t want = generation + 1;
    if (!done.wait_until(lock, deadline, [&] { return generation >= want; })) {
      // `running` stays true here, so later callers join the unfinished check and do not start
      // another.
      return util::Error::New("readiness check timed out");
    }
    return last;
  }
};

util::Result<std::string> CleanPrefix(const std::string& prefix) {
  if (prefix.empty()) return std::string("/-/");
  // Taken as unsigned, so bytes from 0x80 up don't turn negative and count as control bytes.
  for (unsigned char c : prefix) {
    if (c <= ' ' || c == 0x7f || c == '?' || c == '#' || c == '%' || c == ':' || c == '*') {
      return util::Error::New("Ops.Prefix \"" + prefix + "\": not a plain path prefix");
    }
  }
  // "ops" becomes "/ops" and then "/ops/"; a lone "/" meets both conditions and stays as it is.
  std::string p = prefix;
  if (p.front() != '/') p.insert(p.begin(), '/');
  if (p.back() != '/') p.push_back('/');
  // Segments between slashes: none may be empty, "." or "..".
  for (size_t i = 1; i < p.size();) {
    // Always finds a slash, because p ends with one. For "/a/b/" the segments are "a" at 1 and "b"
    // at 3; "//ops/" gives an empty one at 1.
    size_t j = p.find('/', i);
    std::string_view seg(p.data() + i, j - i);
    if (seg.empty() && p != "/") {
      return util::Error::New("Ops.Prefix \"" + prefix + "\": empty path segment");
    }
    if (seg == "." || seg == "..") {
      return util::Error::New("Ops.Prefix \"" + prefix + "\": \".\" or \"..\" segment");
    }
    i = j + 1;
  }
  return p;
}

Endpoints::Endpoints(Options options) : s_(std::make_shared<State>()) {
  s_->opt = std::move(options);
  metrics::RegisterProcessMetrics();
}

const std::string& Endpoints::Prefix() const { return s_->opt.prefix; }

void Endpoints::BeginShutdown() { s_->shutting_down = true; }

namespace {
// Leaves `reason` out of the object when it is empty. "no-store" keeps a cache from answering a
// probe with an old state.
void Status(engine::Context& c, int code, const std::string& status,
            const std::string& reason = {}) {
  boost::json::object o{{"status", status}};
  if (!reason.empty()) o["reason"] = reason;
  c.Header("Content-Type", "application/json; charset=utf-8");
  c.Header("Cache-Control", "no-store");
  c.Status(code);
  c.Write(boost::json::serialize(o));
}
}  // namespace

void Endpoints::Register(engine::RouterGroup& r) const {
  const std::string& p = s_->opt.prefix;
  r.GET(p + "healthz", [](engine::Context& c) { Status(c, 200, "ok"); });
  r.GET(p + "readyz", [s = s_](engine::Context& c) {
    // Once shutdown has begun, no new check is started for this probe.
    if (s->shutting_down) return Status(c, 503, "not ready", "shutting down");
    if (s->opt.ready) {
      if (util::Error err = s->Check(s)) return Status(c, 503, "not ready", err.Message());
    }
    if (s->shutting_down) return Status(c, 503, "not ready", "shutting down");
    Status(c, 200, "ready");
  });
  r.GET(p + "metrics", [](engine::Context& c) {
    c.Header("Content-Type", metrics::kContentType);
    c.Header("Cache-Control", "no-store");
    c.Status(200);
    c.Write(metrics::Default().Expose());
  });
}

}  // namespace service::ops
