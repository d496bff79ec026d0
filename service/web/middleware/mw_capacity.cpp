/*
 * Turns a request away with 503 and a Retry-After header while the context reports a positive
 * retry delay; otherwise the chain simply goes on.
 */
#include <string>

#include "service/errors/errors.h"
#include "service/web/middleware/middleware.h"
#include "service/web/webx/webx.h"

namespace service::web::middleware {

const util::Error ErrBusy = errors::NewResponse(503, 503, "服务繁忙，请稍后重试");

engine::HandlerFunc CapacityMiddleware() {
  return [](engine::Context& c) {
    if (c.RetryAfter() <= 0) return c.Next();
    c.Header("Retry-After", std::to_string(c.RetryAfter()));
    webx::ResError(c, ErrBusy);
    c.Abort();
  };
}

}  // namespace service::web::middleware
