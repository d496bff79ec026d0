// The route registrar: which routes the service serves and under which prefixes its
// middleware acts.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/app/router/paths.h"
#include "service/util/error.h"
#include "service/web/engine/engine.h"

namespace app::api {
class QUORV;
}

namespace app::router {

namespace engine = service::web::engine;
namespace util = service::util;

class IRouter {
 public:
  virtual ~IRouter() = default;
  // Path prefixes under which trace ids, body copies and request log lines apply.
  virtual std::vector<std::string> Prefixes() = 0;
  virtual util::Error Register(engine::Engine& e) = 0;
};

class Router : public IRouter {
 public:
  explicit Router(std::shared_ptr<app::api::QUORV> api = nullptr) : QUORVAPI(std::move(api)) {}

  const std::shared_ptr<app::api::QUORV> QUORVAPI;

  // kBasePath + "/".
  std::vector<std::string> Prefixes() override;
  // RegisterAPI; never fails.
  util::Error Register(engine::Engine& e) override;
  // The group kBasePath with GET kExportPath -> QUORVAPI->Export.
  util::Error RegisterAPI(engine::Engine& e);
};

}  // namespace app::router
