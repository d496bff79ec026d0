// The ledger export's business object: the platform lookups for one project over the
// platform client, the per-project maps they fill, and the export.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/app/bll/exporter.h"
#include "internal/app/model/entity/entity.h"
#include "service/api/client.h"
#include "service/util/error.h"

namespace app::bll {

// Thread-safe once APIClient is set: exports and lookups of any projects may run at once.
class QUORV : public Lookups {
 public:
  // The object every request shares, asking the platform through `client`.
  QUORV(std::shared_ptr<service::api::Client> client, ExportOptions options);

  const std::shared_ptr<service::api::Client> APIClient;

  // The project's ledger as a finished workbook file; an error carries the failing step's
  // message ("获取杠点模型失败:%s", ...). Cancelling `ctx` stops it (Exporter::Export).
  service::util::Result<std::unique_ptr<LedgerFile>> Export(const service::contextx::Context& ctx,
                                                            const std::string& project);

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
  // Adds the configured column models to the project's model id -> name map; fails when
  // none of them exists.
  service::util::Error initIdNameMapByModelNames(const std::string& project);
  // Adds the value -> title pairs of the named well model's enumeration to the project's
  // attribute map (left alone when the two lists differ in length).
  service::util::Error initZcsxMapByCyjName(const std::string& project, const std::string& name);

  // Copies of the project's maps as they stand.
  std::map<std::string, std::string> IdNameMap(const std::string& project) const;
  std::map<std::string, std::string> ZcsxMap(const std::string& project) const;

  // ---- Lookups ----------------------------------------------------------------------------
  service::util::Result<std::map<std::string, std::string>> AttributeTitles(
      const std::string& project, const std::string& wellModel) override;
  service::util::Result<model::entity::Model> ModelNamed(const std::string& project,
                                                         const std::string& name) override;
  service::util::Error NodesOfModel(const std::string& project, const std::string& modelId,
                                    const Each& each) override;
  service::util::Error ChildNodes(const std::string& project,
                                  const std::vector<std::string_view>& parentIds,
                                  const Each& each) override;
  service::util::Result<std::map<std::string, std::string>> ColumnModels(
      const std::string& project, const std::vector<std::string>& columns) override;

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

  const ExportOptions options_;
  const Exporter exporter_;
  mutable std::mutex mu_;
  std::map<std::string, Maps> maps_;
};

}  // namespace app::bll
