// The API object of the service: the handlers behind the routes.
#pragma once

#include <memory>

namespace service::web::engine {
class Context;
}
namespace app::bll {
class QUORV;
}

namespace app::api {

class QUORV {
 public:
  explicit QUORV(std::shared_ptr<app::bll::QUORV> bll) : QUORVBll(std::move(bll)) {}

  const std::shared_ptr<app::bll::QUORV> QUORVBll;

  // GET /quorv/excel/quorv: exports the request's project ledger as a download; a failure
  // is answered with the JSON error body.
  void Export(service::web::engine::Context& c);
};

}  // namespace app::api
