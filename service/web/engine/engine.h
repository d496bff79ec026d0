// The router engine: routes and groups, ordered handler chains, answers for unmatched
// requests and trailing-slash redirects. Built once at start-up, read-only afterwards.
//
// Paths are static segments, ":name" (one segment) and a final "*name" (the rest of the
// path, with its leading "/").
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "service/util/error.h"
#include "service/web/engine/context.h"

namespace service::web::engine {

// The router mode: "debug" writes diagnostic lines (a mode warning, each route, each
// redirect) to standard output; "release" and "test" write none. An empty mode is "debug".
// Any other value gives the error "<mode> (available mode: debug release test)".
util::Error SetMode(const std::string& mode);
const std::string& Mode();

class Engine;

class RouterGroup {
 public:
  // A group under this one; its handlers run after this group's.
  RouterGroup Group(const std::string& relative_path, HandlersChain handlers = {});
  void Use(HandlerFunc middleware);
  void Handle(const std::string& method, const std::string& relative_path, HandlersChain handlers);
  void GET(const std::string& path, HandlerFunc h) { Handle("GET", path, {std::move(h)}); }
  void POST(const std::string& path, HandlerFunc h) { Handle("POST", path, {std::move(h)}); }
  void PUT(const std::string& path, HandlerFunc h) { Handle("PUT", path, {std::move(h)}); }
  void DELETE(const std::string& path, HandlerFunc h) { Handle("DELETE", path, {std::move(h)}); }
  const std::string& BasePath() const { return base_path_; }

 protected:
  RouterGroup(Engine* engine, std::string base, HandlersChain handlers)
      : engine_(engine), base_path_(std::move(base)), handlers_(std::move(handlers)) {}

  Engine* engine_;
  std::string base_path_;
  HandlersChain handlers_;
};

class Engine : public RouterGroup {
 public:
  // An engine with no middleware and no routes.
  Engine();
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Middleware for every request, matched or not. Call before adding routes.
  void Use(HandlerFunc middleware);
  // Handlers for a path no route matches (after the middleware; status preset to 404).
  void NoRoute(HandlersChain handlers);
  // Handlers for a path that exists only for other methods (status preset to 405).
  void NoMethod(HandlersChain handlers);

  // Runs the request through the engine; the answer is left in c.
  void ServeHTTP(Context& c) const;
  // Convenience: a whole exchange.
  Response Serve(Request request) const;

  // "METHOD pattern" of every route, in registration order.
  std::vector<std::string> Routes() const;
  // The pattern of the route `method` and `path` (percent-decoded, PathOf) reach; "" when
  // none does.
  std::string RouteOf(const std::string& method, std::string_view path) const;

 private:
  friend class RouterGroup;
  struct Tree;
  void AddRoute(const std::string& method, const std::string& path, HandlersChain chain);
  void Rebuild404405();

  std::unique_ptr<Tree> tree_;
  HandlersChain no_route_, no_method_;
  HandlersChain all_no_route_, all_no_method_;
};

}  // namespace service::web::engine
