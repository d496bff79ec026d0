// The assembled application and how it is built.
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "service/util/error.h"

namespace service::web::engine {
class Engine;
struct Request;
}  // namespace service::web::engine
namespace app::bll {
class QUORV;
}
namespace service::ops {
class Endpoints;
}
namespace service::init::httpserver {
class Gate;
class Load;
}  // namespace service::init::httpserver

namespace app {

struct Injector {
  std::shared_ptr<service::web::engine::Engine> Engine;
  // Limits the ledger exports (the Export section); ExportGateFor tells the listener which
  // requests it limits.
  std::shared_ptr<service::init::httpserver::Gate> ExportGate;
  // The main listener's worker pool, as the readiness probe sees it.
  std::shared_ptr<service::init::httpserver::Load> Load;
  std::shared_ptr<bll::QUORV> QUORVBll;
  std::shared_ptr<service::ops::Endpoints> Ops;  // nullptr unless the Ops section enables it
};

// Builds Redis, the platform client, the business object, the API object, the route
// registrar and the engine, in that order, then the operator endpoints when enabled. The
// clean-up closes Redis.
service::util::Result<std::pair<Injector, std::function<void()>>> BuildInjector();

// What the listener asks of each request head: the export gate for GET requests that reach
// the export route, nullptr for any other.
std::function<service::init::httpserver::Gate*(const service::web::engine::Request&)> ExportGateFor(
    const Injector& inj);

}  // namespace app
