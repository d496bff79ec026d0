// Router path matching: any method and request target through an engine with static,
// parameter and catch-all routes, redirects and the unmatched answers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "service/web/engine/engine.h"

namespace engine = service::web::engine;

static engine::Engine* Build() {
  if (engine::SetMode("release")) std::abort();
  auto* e = new engine::Engine();
  e->NoRoute({[](engine::Context& c) { c.Write("404"); }});
  e->NoMethod({[](engine::Context& c) { c.Write("405"); }});
  auto h = [](engine::Context& c) { c.Write(c.FullPath() + c.Param("id") + c.Param("any")); };
  auto g = e->Group("/quorv");
  g.GET("/excel/quorv", h);
  // The target /quorv/items/new fits both this route and the static one below, so the router has
  // to choose between them.
  g.GET("/items/:id", h);
  g.GET("/items/new", h);
  g.POST("/items/:id/parts", h);
  e->GET("/quorv/swagger/*any", h);
  e->GET("/", h);
  return e;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Built on the first input and reused for the rest, so the routes are registered once per
  // process.
  static engine::Engine* e = Build();
  static const char* kMethods[] = {"GET", "POST", "PUT", "DELETE", "HEAD", "OPTIONS", "CONNECT"};
  // An empty input has no method byte, and size - 1 below would wrap around.
  if (size == 0) return 0;
  engine::Request r;
  // The divisor must match the length of kMethods; a first byte of 9 gives index 2, PUT.
  r.method = kMethods[data[0] % 7];
  r.target.assign(reinterpret_cast<const char*>(data + 1), size - 1);
  r.remote_addr = "127.0.0.1:1";
  r.headers.Add("X-Forwarded-For", r.target);
  engine::Context c(std::move(r));
  e->ServeHTTP(c);
  (void)c.ClientIP();
  (void)c.Query("x-request-project");
  return 0;
}
