// The request middleware: trace ids, body copy, the request log line, panic recovery,
// cross-origin handling and gzip compression of answers.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "service/util/error.h"
#include "service/web/engine/context.h"

namespace service::config {
struct HTTP;
}

namespace service::web::middleware {

// True when a middleware must leave the request alone.
using SkipperFunc = std::function<bool(engine::Context&)>;

// True when one of `skippers` says skip (evaluated in order); false for none.
bool SkipHandler(engine::Context& c, const std::vector<SkipperFunc>& skippers);
// Skips every request whose path starts with none of `prefixes` (byte comparison).
SkipperFunc AllowPathPrefixNoSkipper(std::vector<std::string> prefixes);

// Takes "X-Request-Id" or a new trace id, puts it into the request context and answers it
// as "X-Trace-Id".
engine::HandlerFunc TraceMiddleware(std::vector<SkipperFunc> skippers = {});
// What a request turned away for want of capacity is answered: 503
// {"code":503,"message":"服务繁忙，请稍后重试"} (CapacityMiddleware, CopyBodyMiddleware).
extern const util::Error ErrBusy;

// The memory all body copies in flight may hold together (CopyBodyMiddleware).
inline constexpr int64_t kBodyBudgetBytes = int64_t{256} << 20;

// Reads the body once (at most MaxContentLength bytes, 64 MiB when 0; gzip bodies inflated
// within the same limit, and to at most 100 times their compressed size) and stores it under
// "service/req-body"; the handler reads the copy. For a request no route takes (404, 405) only
// MaxLoggerLength + 1 bytes are read, all its log line can use; the listener drops or closes
// on the rest. An empty body is stored as an empty copy. A read error (a malformed chunk, a
// client gone) ends the reading: the bytes read so far are the copy, and the chain runs with
// them. The copies in flight share kBodyBudgetBytes: a copy that would pass it is not read
// further and its request is answered 503 (413 when the body alone is larger than the whole
// budget), and the chain stops there.
engine::HandlerFunc CopyBodyMiddleware(const config::HTTP& cfg,
                                       std::vector<SkipperFunc> skippers = {});
// Writes one line "[http] path-method-ip-status(ms)" per request with its fields; bodies
// are logged only when not longer than MaxLoggerLength.
engine::HandlerFunc LoggerMiddleware(const config::HTTP& cfg,
                                     std::vector<SkipperFunc> skippers = {});
// Turns an exception escaping a later handler into the 500 answer and one "[panic]" line
// with the stack where it was thrown.
engine::HandlerFunc RecoveryMiddleware();

// Throws `what` as an exception that carries the stack of the throw point (what the
// recovery line shows). Any exception is recovered; this one gives the best stack.
[[noreturn]] void Panic(const std::string& what);

struct CORSConfig {
  std::vector<std::string> AllowOrigins;
  std::vector<std::string> AllowMethods;
  std::vector<std::string> AllowHeaders;
  bool AllowCredentials = false;
  int MaxAge = 0;  // seconds
};
// The cross-origin handler; an invalid setting gives the start-up error text.
util::Result<engine::HandlerFunc> CORSMiddleware(const CORSConfig& cfg);

struct GZIPConfig {
  std::vector<std::string> ExcludedExtentions;  // ".png"; the whole list
  std::vector<std::string> ExcludedPaths;       // path prefixes
};
// Counts requests by route pattern (unmatched paths as "unmatched"), method and status, and
// times the rest of the chain (quorv_http_* in the process-wide metrics registry). Goes
// first, so the request log, recovery, compression and the handler are all inside it.
engine::HandlerFunc MetricsMiddleware();

// Answers a request the listener turned away for want of capacity (a Retry-After on the
// request, engine::Context::RetryAfter) with 503, that Retry-After and the JSON error body
// {"code":503,"message":"服务繁忙，请稍后重试"}; the rest of the chain does not run. Goes after
// the request log and recovery, so the answer is logged like any other.
engine::HandlerFunc CapacityMiddleware();

// Compresses answers (level 9) for clients that accept gzip.
engine::HandlerFunc GzipMiddleware(const GZIPConfig& cfg);

}  // namespace service::web::middleware
