#include "internal/app/api/a_quorv.h"

#include "internal/app/bll/b_quorv.h"
#include "service/web/engine/context.h"
#include "service/web/webx/webx.h"

namespace app::api {

namespace {
const char* const kFileName = "quorv.xlsx";
}  // namespace

void QUORV::Export(service::web::engine::Context& c) {
  const std::string project = service::web::webx::GetProjectName(c);
  auto file = QUORVBll->Export(c.RequestContext(), project);
  if (!file.ok()) return service::web::webx::ResError(c, file.error());
  c.Header("Content-Description", "File Transfer");
  c.Header("Content-Transfer-Encoding", "binary");
  c.Header("Content-Disposition", std::string("attachment; filename=") + kFileName);
  c.Header("Content-Type", "application/octet-stream");
  // Sent from the open file after the chain; the name is removed when `file` goes.
  c.FileAttachment((*file)->path(), kFileName);
}

}  // namespace app::api
