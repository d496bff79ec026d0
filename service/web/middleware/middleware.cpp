/*
 * Decides which requests a middleware leaves alone: skippers are plain callables, and SkipHandler
 * asks them in turn until one answers true.
 */
#include "service/web/middleware/middleware.h"

namespace service::web::middleware {

bool SkipHandler(engine::Context& c, const std::vector<SkipperFunc>& skippers) {
  for (const auto& skip : skippers) {
    if (skip(c)) return true;
  }
  return false;
}

SkipperFunc AllowPathPrefixNoSkipper(std::vector<std::string> prefixes) {
  return [prefixes = std::move(prefixes)](engine::Context& c) {
    const std::string& path = c.Path();
    for (const auto& p : prefixes) {
      if (path.starts_with(p)) return false;
    }
    // An empty prefix list always ends here, so every request is skipped.
    return true;
  };
}

}  // namespace service::web::middleware
