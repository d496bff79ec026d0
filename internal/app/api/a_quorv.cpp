#include "internal/app/api/a_quorv.h"

#include "internal/app/bll/b_quorv.h"
#include "service/web/engine/context.h"
#include "service/web/webx/webx.h"

namespace app::api {

void QUORV::Export(service::web::engine::Context& c) {
  const std::string project = service::web::webx::GetProjectName(c);
  if (auto err = QUORVBll->Export(c, project)) service::web::webx::ResError(c, err);
}

}  // namespace app::api
