// The ledger export: the platform lookups of one project in their fixed order, the rows
// folded as the assets arrive, and the workbook written to a temporary file.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/app/model/entity/entity.h"
#include "service/contextx/context.h"
#include "service/util/error.h"
#include "service/workers/worker_pool.h"

namespace app::bll {

// What an export asks of the platform, for one project. The records of a node search are
// handed over one by one as the answer is decoded; `each` may stop the search with an
// error, which the search returns. Implementations may be called from several threads at
// once.
class Lookups {
 public:
  using Each = std::function<service::util::Error(model::entity::Node&&)>;
  virtual ~Lookups() = default;

  // Adds the named well model's value -> title pairs to the project's attribute map; the
  // map as it then stands.
  virtual service::util::Result<std::map<std::string, std::string>> AttributeTitles(
      const std::string& project, const std::string& wellModel) = 0;
  // The first model named `name`; "查询到的[<name>]模型为空" when there is none.
  virtual service::util::Result<model::entity::Model> ModelNamed(const std::string& project,
                                                                 const std::string& name) = 0;
  // The assets of a model.
  virtual service::util::Error NodesOfModel(const std::string& project, const std::string& modelId,
                                            const Each& each) = 0;
  // The assets with one of `parentIds` among their parents: one search.
  virtual service::util::Error ChildNodes(const std::string& project,
                                          const std::vector<std::string_view>& parentIds,
                                          const Each& each) = 0;
  // Adds the column models to the project's model id -> name map; the map as it then
  // stands. Fails when none of them exists.
  virtual service::util::Result<std::map<std::string, std::string>> ColumnModels(
      const std::string& project, const std::vector<std::string>& columns) = 0;
};

// A finished workbook in the temporary directory, removed when this is destroyed (a failed
// removal is logged as "删除缓存台账文件失败:%s").
class LedgerFile {
 public:
  // A new empty file (mode 0600, unique name) in `dir`.
  static service::util::Result<std::unique_ptr<LedgerFile>> Create(const std::string& dir);
  ~LedgerFile();
  LedgerFile(const LedgerFile&) = delete;
  LedgerFile& operator=(const LedgerFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  explicit LedgerFile(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// What a cancelled export fails with.
extern const service::util::Error ErrCancelled;

struct ExportOptions {
  std::vector<std::string> columns;  // the column model names, in order
  std::string temp_dir = "/tmp";     // where the workbook is written
  // Runs the searches of a long id list side by side (RunParts); without it they run one
  // after another.
  std::shared_ptr<service::workers::WorkerPool> searches;
};

class ExportRecord;  // one export's metrics

// Runs exports over the lookups, which must outlive it. Thread-safe: exports of any projects
// may run at once.
class Exporter {
 public:
  Exporter(Lookups& lookups, ExportOptions options);

  // The project's ledger. An error carries the failing step's message ("获取杠点模型失败:%s",
  // ...); when two steps fail, the earlier step of the export's order is reported.
  // The export runs under `ctx` (bound as the thread's current context for the lookups).
  // Once `ctx` is cancelled it stops at its next record, row or platform transfer, removes
  // its file, logs "ledger export of project <p> cancelled" and fails with ErrCancelled.
  service::util::Result<std::unique_ptr<LedgerFile>> Export(const service::contextx::Context& ctx,
                                                            const std::string& project) const;

 private:
  service::util::Result<std::unique_ptr<LedgerFile>> Run(const service::contextx::Context& ctx,
                                                         const std::string& project,
                                                         ExportRecord& record) const;

  Lookups& lookups_;
  ExportOptions options_;
};

}  // namespace app::bll
