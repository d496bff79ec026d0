// The assembled application and how it is built.
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "service/util/error.h"

namespace service::web::engine {
class Engine;
}
namespace app::bll {
class QUORV;
}
namespace service::ops {
class Endpoints;
}

namespace app {

struct Injector {
  std::shared_ptr<service::web::engine::Engine> Engine;
  std::shared_ptr<bll::QUORV> QUORVBll;
  std::shared_ptr<service::ops::Endpoints> Ops;  // nullptr unless the Ops section enables it
};

// Builds Redis, the platform client, the business object, the API object, the route
// registrar and the engine, in that order, then the operator endpoints when enabled. The
// clean-up closes Redis.
service::util::Result<std::pair<Injector, std::function<void()>>> BuildInjector();

}  // namespace app
