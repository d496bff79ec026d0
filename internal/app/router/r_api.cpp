/*
 * Puts the export route on the engine; its handler shares ownership of QUORVAPI and can outlive
 * this Router.
 */
#include "internal/app/api/a_quorv.h"
#include "internal/app/router/router.h"

namespace app::router {

util::Error Router::RegisterAPI(engine::Engine& e) {
  auto g = e.Group(std::string(kBasePath));
  auto api = QUORVAPI;
  g.GET(std::string(kExportPath), [api](engine::Context& c) { api->Export(c); });
  return {};
}

}  // namespace app::router
