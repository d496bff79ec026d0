#include "service/logger/logger.h"
#include "service/util/trace/trace.h"
#include "service/web/middleware/middleware.h"

namespace service::web::middleware {

namespace {
// The trace id under the request-context key of its own (besides the log key).
const char kTraceIDKey = 0;
}  // namespace

engine::HandlerFunc TraceMiddleware(std::vector<SkipperFunc> skippers) {
  return [skippers = std::move(skippers)](engine::Context& c) {
    if (SkipHandler(c, skippers)) return c.Next();
    std::string id = c.GetHeader("X-Request-Id");
    if (id.empty()) id = util::trace::NewTraceID();
    contextx::Context ctx = logger::NewTraceIDContext(c.RequestContext(), id);
    c.SetRequestContext(ctx.WithValue(&kTraceIDKey, id));
    c.Header("X-Trace-Id", id);
    c.Next();
  };
}

}  // namespace service::web::middleware
