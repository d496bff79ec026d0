// The ledger export's business object: the platform lookups for one project, the row
// layout and the workbook download.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/app/model/entity/entity.h"
#include "service/api/client.h"
#include "service/util/error.h"

namespace service::web::engine {
class Context;
}

namespace app::bll {

class QUORV {
 public:
  std::shared_ptr<service::api::Client> APIClient;

  // Exports the project's ledger: lookups, rows, workbook, and the workbook sent as the
  // attachment "quorv.xlsx". An error comes back before anything was written to `c`.
  // Exports run concurrently; each writes its own temporary file.
  service::util::Error Export(service::web::engine::Context& c, const std::string& project);

  // ---- lookups (each sends one platform search for `project`) ---------------------------
  // The first model named `name`; "查询到的[<name>]模型为空" when there is none.
  service::util::Result<model::entity::Model> findModelByModelName(const std::string& project,
                                                                   const std::string& name);
  // The assets of a model.
  service::util::Result<std::vector<model::entity::Node>> findNodesByModelId(
      const std::string& project, const std::string& modelId);
  // The assets with one of `nodes` among their parents (the search is sent even when
  // `nodes` is empty; a list too long for one request is searched in parts).
  service::util::Result<std::vector<model::entity::Node>> findChildNodesByNodes(
      const std::string& project, const std::vector<model::entity::Node>& nodes);
  // Adds the configured column models (ExcelHeader) to the project's model id -> name map;
  // fails when none of them exists.
  service::util::Error initIdNameMapByModelNames(const std::string& project);
  // Adds the value -> title pairs of the named well model's enumeration to the project's
  // attribute map (left alone when the two lists differ in length).
  service::util::Error initZcsxMapByCyjName(const std::string& project, const std::string& name);

  // The rows for the project from the three asset lists, with the configured columns and
  // the project's model map.
  std::vector<model::entity::XlsxLayout> toExlLayout(
      const std::string& project, const std::vector<model::entity::Node>& grandNodes,
      const std::vector<model::entity::Node>& parentsNodes,
      const std::vector<model::entity::Node>& childrenNodes);

  // Copies of the project's maps as they stand.
  std::map<std::string, std::string> IdNameMap(const std::string& project) const;
  std::map<std::string, std::string> ZcsxMap(const std::string& project) const;

 private:
  // Per project, so one tenant's titles never show in another's ledger. The maps only grow
  // while the process runs. An entry is made only once the platform answered for the
  // project, so unknown project names cost nothing.
  struct Maps {
    std::map<std::string, std::string> idNameMap;
    std::map<std::string, std::string> zcsxMap;
  };
  template <typename F>
  void Update(const std::string& project, F&& f);

  mutable std::mutex mu_;
  std::map<std::string, Maps> maps_;
};

}  // namespace app::bll
