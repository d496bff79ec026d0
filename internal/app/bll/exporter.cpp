#include "internal/app/bll/exporter.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "internal/app/bll/layout.h"
#include "internal/app/bll/parts.h"
#include "internal/app/bll/workbook.h"
#include "service/logger/logger.h"
#include "service/metrics/metrics.h"
#include "service/util/gofmt/gofmt.h"

namespace app::bll {

namespace entity = app::model::entity;
namespace logger = service::logger;
using service::util::Error;
using service::util::Result;

namespace {

const char* const kLeverModel = "杠点";
const char* const kWellModel = "采油井";

Error Wrapf(const Error& cause, const char* context) {
  return Error::Wrap(cause, context + cause.Message());
}

namespace metrics = service::metrics;

}  // namespace

// One export's figures: in flight while it lives; on its end, its outcome ("ok", or the
// step that failed, or "cancelled"), its duration and the rows it wrote.
class ExportRecord {
 public:
  ExportRecord() : start_(std::chrono::steady_clock::now()) { M().in_flight.Inc(); }
  ~ExportRecord() {
    Figures& m = M();
    m.in_flight.Dec();
    m.done.With({ok_ ? "ok" : step_}).Inc();
    m.duration.Get().Observe(metrics::SecondsSince(start_));
    m.rows.Inc(rows_);
  }
  ExportRecord(const ExportRecord&) = delete;
  ExportRecord& operator=(const ExportRecord&) = delete;

  // The step that runs from now on; it is the outcome should the export fail in it.
  void Step(const char* name) { step_ = name; }
  void Done(size_t rows) {
    ok_ = true;
    rows_ = rows;
  }
  // Cancelled, even after its file was done: the file is thrown away.
  void Cancelled() {
    ok_ = false;
    rows_ = 0;
    step_ = "cancelled";
  }

 private:
  struct Figures {
    metrics::Gauge& in_flight =
        metrics::Default().Gauges("quorv_export_in_flight", "Ledger exports running now.").Get();
    metrics::Family<metrics::Counter>& done = metrics::Default().Counters(
        "quorv_export_total", "Ledger exports finished, by result: ok, or the step that failed.",
        {"result"});
    metrics::Family<metrics::Histogram>& duration =
        metrics::Default().Histograms("quorv_export_duration_seconds",
                                      "Time of a ledger export, from its first lookup to its file.",
                                      {}, {0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60, 120, 300});
    metrics::Counter& rows =
        metrics::Default()
            .Counters("quorv_export_rows_written_total", "Well rows written into ledgers.")
            .Get();
  };
  static Figures& M() {
    static Figures* m = new Figures;
    return *m;
  }

  const std::chrono::steady_clock::time_point start_;
  const char* step_ = "attribute_titles";
  bool ok_ = false;
  size_t rows_ = 0;
};

namespace {

// Configured column models the platform does not know get no devices of their own; a typo
// in ExcelHeader shows up here instead of only as a strange ledger.
void WarnMissingColumns(const std::string& project, const std::vector<std::string>& columns,
                        const std::map<std::string, std::string>& id_name) {
  std::string missing;
  for (const auto& name : columns) {
    bool found = std::any_of(id_name.begin(), id_name.end(),
                             [&](const auto& kv) { return kv.second == name; });
    if (!found) missing += (missing.empty() ? "" : ",") + name;
  }
  if (!missing.empty()) {
    logger::Warnf("项目[{}]的平台上没有找到这些列模型(ExcelHeader):{}", project, missing);
  }
}

// The whole lists are rendered, and so kept, only when the debug lines are written.
void DebugList(const char* label, const std::vector<entity::Node>* list) {
  if (list != nullptr) logger::Debugf("{}{}", label, service::util::gofmt::PlusV(*list));
}

// The children of `parents` (searched in parts when the list is long), each reduced by
// `place` into its part's batch as it is decoded; the batches then go to `add` in part
// order. The first failing part's error, and then nothing is added. With `whole`, the
// records are also kept, joined as the list they form.
Error FoldChildren(const service::contextx::Context& ctx, Lookups& lookups,
                   service::workers::WorkerPool* searches, const std::string& project,
                   const std::vector<std::string_view>& parents,
                   const std::function<void(const entity::Node&, ExlLayout::Batch*)>& place,
                   const std::function<void(std::unique_ptr<ExlLayout::Batch>, bool)>& add,
                   std::vector<entity::Node>* whole) {
  const PartedSearch search(parents);
  std::vector<std::unique_ptr<ExlLayout::Batch>> batches(search.size());
  std::vector<std::vector<entity::Node>> kept(whole != nullptr ? search.size() : 0);
  Error err = search.Run(searches, [&](std::size_t i, const std::vector<std::string_view>& part) {
    batches[i] = std::make_unique<ExlLayout::Batch>();
    return lookups.ChildNodes(project, part, [&, i](entity::Node&& n) {
      if (ctx.Done()) return ErrCancelled;
      place(n, batches[i].get());
      if (whole != nullptr) kept[i].push_back(std::move(n));
      return Error{};
    });
  });
  if (ctx.Done()) return ErrCancelled;  // parts may have been left out
  if (err) return err;
  for (auto& batch : batches) add(std::move(batch), search.split());
  if (whole != nullptr) *whole = JoinParts(std::move(kept));
  return {};
}

}  // namespace

Result<std::unique_ptr<LedgerFile>> LedgerFile::Create(const std::string& dir) {
  std::string path = dir + "/quorv-XXXXXX.xlsx";
  int fd = ::mkstemps(path.data(), 5);
  if (fd < 0) {
    return Error::New(fmt::format("create temporary file in {}: {}", dir, std::strerror(errno)));
  }
  ::close(fd);
  return std::unique_ptr<LedgerFile>(new LedgerFile(std::move(path)));
}

LedgerFile::~LedgerFile() {
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
    logger::Errorf("删除缓存台账文件失败:{}",
                   fmt::format("remove {}: {}", path_, std::strerror(errno)));
  }
}

Exporter::Exporter(Lookups& lookups, ExportOptions options)
    : lookups_(lookups), options_(std::move(options)) {}

const Error ErrCancelled = Error::New("export cancelled");

Result<std::unique_ptr<LedgerFile>> Exporter::Export(const service::contextx::Context& ctx,
                                                     const std::string& project) const {
  service::contextx::Bind bind(ctx);
  ExportRecord record;
  auto result = Run(ctx, project, record);
  if (ctx.Done()) {
    record.Cancelled();
    logger::Infof("ledger export of project {} cancelled", project);
    return ErrCancelled;  // a file already made is removed with `result`
  }
  return result;
}

Result<std::unique_ptr<LedgerFile>> Exporter::Run(const service::contextx::Context& ctx,
                                                  const std::string& project,
                                                  ExportRecord& record) const {
  logger::Debugf("进入导出");
  record.Step("attribute_titles");
  auto titles = lookups_.AttributeTitles(project, kWellModel);
  if (!titles.ok()) return Wrapf(titles.error(), "获取资产属性map失败:");
  record.Step("lever_model");
  auto leverModel = lookups_.ModelNamed(project, kLeverModel);
  if (!leverModel.ok()) return Wrapf(leverModel.error(), "获取杠点模型失败:");

  const bool debug = logger::Enabled(logger::Level::kDebug);
  std::vector<entity::Node> list;
  std::vector<entity::Node>* whole = debug ? &list : nullptr;
  ExlLayout layout(options_.columns);
  record.Step("lever_assets");
  Error err = lookups_.NodesOfModel(project, leverModel->Id, [&](entity::Node&& n) {
    if (ctx.Done()) return ErrCancelled;
    layout.AddLever(n);
    if (whole != nullptr) whole->push_back(std::move(n));
    return Error{};
  });
  if (err) return Wrapf(err, "根据杠点模型id获取资产失败:");
  DebugList("杠点资产:", whole);

  record.Step("wells");
  err = FoldChildren(
      ctx, lookups_, options_.searches.get(), project, layout.LeverIds(),
      [&](const entity::Node& n, ExlLayout::Batch* b) { layout.PlaceWell(n, b); },
      [&](std::unique_ptr<ExlLayout::Batch> b, bool split) {
        layout.AddWells(std::move(b), split);
      },
      whole);
  if (err) return Wrapf(err, "根据资产(杠点)获取采油井子资产失败:");
  DebugList("采油井资产:", whole);

  // The column models come before the devices, which are placed by them as they arrive; a
  // failure of theirs is reported after the devices' own, in the export's order.
  record.Step("devices");
  auto models = lookups_.ColumnModels(project, options_.columns);
  if (models.ok()) {
    layout.SetModelNames(*models);
    WarnMissingColumns(project, options_.columns, *models);
  }
  err = FoldChildren(
      ctx, lookups_, options_.searches.get(), project, layout.WellIds(),
      [&](const entity::Node& n, ExlLayout::Batch* b) {
        if (models.ok()) layout.PlaceDevice(n, b);
      },
      [&](std::unique_ptr<ExlLayout::Batch> b, bool split) {
        layout.AddDevices(std::move(b), split);
      },
      whole);
  if (err) return Wrapf(err, "根据资产(采油井)获取子资产失败:");
  DebugList("底层资产:", whole);
  std::vector<entity::Node>().swap(list);
  record.Step("column_models");
  if (!models.ok()) return Wrapf(models.error(), "初始化id-name map 失败:");

  record.Step("workbook");
  auto file = LedgerFile::Create(options_.temp_dir);
  if (!file.ok()) return Wrapf(file.error(), "file.Save()失败:");
  if (auto werr = WriteWorkbook((*file)->path(), layout, options_.columns, *titles, ctx)) {
    return werr;
  }
  record.Done(layout.Rows());
  return file;
}

}  // namespace app::bll
