#include "internal/app/bll/b_quorv.h"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <unordered_set>

#include "internal/app/bll/layout.h"
#include "internal/app/bll/workbook.h"
#include "internal/app/config/config.h"
#include "service/logger/logger.h"
#include "service/util/gofmt/gofmt.h"
#include "service/web/engine/context.h"

namespace app::bll {

namespace entity = app::model::entity;
namespace logger = service::logger;
namespace gofmt = service::util::gofmt;
using service::util::Error;
using service::util::Result;

namespace {

const char* const kLeverModel = "杠点";
const char* const kWellModel = "采油井";
const char* const kFileName = "quorv.xlsx";

Error Wrapf(const Error& cause, const char* context) {
  return Error::Wrap(cause, context + cause.Message());
}

// Query objects are built as JSON values, so every value is escaped by the codec whatever
// it holds; the keys go out sorted.
boost::json::object NodeProjection() {
  return {{"model", 1}, {"parent", 1}, {"name", 1}, {"custom", 1}};
}

std::vector<std::string> Header() {
  const auto& h = app::config::C.ExcelHeader;
  return h ? *h : std::vector<std::string>{};
}

template <typename T>
void DebugList(const char* label, const T& value) {
  // Rendering a large list costs time and memory; skip it unless it will be written.
  if (logger::Enabled(logger::Level::kDebug)) logger::Debugf("{}{}", label, gofmt::PlusV(value));
}

// The directory for the export's file: TMPDIR, else /tmp.
std::string TempDir() {
  const char* d = std::getenv("TMPDIR");
  return d != nullptr && *d != '\0' ? d : "/tmp";
}

// A file created exclusively for one export (mode 0600, unique name) and removed when the
// export ends, however it ends.
class TempFile {
 public:
  static Result<std::unique_ptr<TempFile>> Create(const std::string& dir) {
    std::string path = dir + "/quorv-XXXXXX.xlsx";
    int fd = ::mkstemps(path.data(), 5);
    if (fd < 0) {
      return Error::New(fmt::format("create temporary file in {}: {}", dir, std::strerror(errno)));
    }
    ::close(fd);
    return std::unique_ptr<TempFile>(new TempFile(std::move(path)));
  }
  ~TempFile() {
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
      logger::Errorf("删除缓存台账文件失败:{}",
                     fmt::format("remove {}: {}", path_, std::strerror(errno)));
    }
  }
  const std::string& path() const { return path_; }

 private:
  explicit TempFile(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

}  // namespace

template <typename F>
void QUORV::Update(const std::string& project, F&& f) {
  std::lock_guard lock(mu_);
  f(maps_[project]);
}

std::map<std::string, std::string> QUORV::IdNameMap(const std::string& project) const {
  std::lock_guard lock(mu_);
  auto it = maps_.find(project);
  return it == maps_.end() ? std::map<std::string, std::string>{} : it->second.idNameMap;
}

std::map<std::string, std::string> QUORV::ZcsxMap(const std::string& project) const {
  std::lock_guard lock(mu_);
  auto it = maps_.find(project);
  return it == maps_.end() ? std::map<std::string, std::string>{} : it->second.zcsxMap;
}

Result<entity::Model> QUORV::findModelByModelName(const std::string& project,
                                                  const std::string& name) {
  boost::json::value query = {{"filter", {{"name", name}}},
                              {"project", {{"custom", 1}, {"device", 1}}},
                              {"withCount", true}};
  service::api::Header headers{{"x-request-project", project}};
  std::vector<entity::Model> models;
  if (!APIClient) return Error::New("platform client not configured");
  if (auto err = APIClient->FindModelQuery(headers, query, &models)) return err;
  if (models.empty()) return Error::New("查询到的[" + name + "]模型为空");
  return std::move(models.front());
}

Result<std::vector<entity::Node>> QUORV::findNodesByModelId(const std::string& project,
                                                            const std::string& modelId) {
  boost::json::value query = {
      {"filter", {{"model", modelId}}}, {"project", NodeProjection()}, {"withCount", true}};
  service::api::Header headers{{"x-request-project", project}};
  std::vector<entity::Node> nodes;
  if (!APIClient) return Error::New("platform client not configured");
  if (auto err = APIClient->FindNodeQuery(headers, query, &nodes)) return err;
  return nodes;
}

Result<std::vector<entity::Node>> QUORV::findChildNodesByNodes(
    const std::string& project, const std::vector<entity::Node>& nodes) {
  if (!APIClient) return Error::New("platform client not configured");
  // The query travels in the URL, and the HTTP client refuses requests over 1 MiB. An "$in"
  // list longer than one request can carry is sent in parts whose answers are joined, an
  // asset listed by several parts counted once (the first time). Ordinary projects fit in
  // one search.
  constexpr std::size_t kIdBytesPerSearch = 160 * 1024;
  constexpr std::size_t kSearchesAtOnce = 4;
  std::size_t total = 0;
  for (const auto& n : nodes) total += n.Id.size() + 3;
  std::vector<std::vector<std::string_view>> parts(1);
  if (total <= kIdBytesPerSearch) {
    for (const auto& n : nodes) parts[0].push_back(n.Id);
  } else {
    // Each id goes into one part only, so an asset with one parent is found by one part.
    std::unordered_set<std::string_view> placed;
    std::size_t bytes = 0;
    for (const auto& n : nodes) {
      if (!placed.insert(n.Id).second) continue;
      std::size_t b = n.Id.size() + 3;
      if (!parts.back().empty() && bytes + b > kIdBytesPerSearch) {
        parts.emplace_back();
        bytes = 0;
      }
      parts.back().push_back(n.Id);
      bytes += b;
    }
  }

  auto search = [&](const std::vector<std::string_view>& part_ids,
                    std::vector<entity::Node>& out) -> Error {
    boost::json::array ids;
    ids.reserve(part_ids.size());
    for (auto id : part_ids) ids.emplace_back(id);
    boost::json::value query = {{"filter", {{"parent", {{"$in", std::move(ids)}}}}},
                                {"project", NodeProjection()},
                                {"withCount", true}};
    service::api::Header headers{{"x-request-project", project}};
    return APIClient->FindNodeQuery(headers, query, &out);
  };
  if (parts.size() == 1) {
    std::vector<entity::Node> children;
    if (auto err = search(parts[0], children)) return err;
    return children;
  }

  // The parts are independent searches: a few run at once, so their waiting on the platform
  // and their decoding overlap. The outcome is that of running them in order: the first
  // failing part's error, else the answers joined in part order.
  std::vector<std::vector<entity::Node>> answers(parts.size());
  std::vector<Error> errors(parts.size());
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < parts.size();) {
      errors[i] = search(parts[i], answers[i]);
    }
  };
  {
    std::vector<std::jthread> helpers;
    for (std::size_t t = 1; t < std::min(parts.size(), kSearchesAtOnce); ++t) {
      helpers.emplace_back(work);
    }
    work();
  }
  for (const auto& err : errors) {
    if (err) return err;
  }
  std::size_t found = 0;
  for (const auto& a : answers) found += a.size();
  std::vector<entity::Node> children;
  children.reserve(found);
  std::unordered_set<std::string_view> seen;
  for (auto& part : answers) {
    for (auto& n : part) {
      // Only an asset with several parents can be listed by two parts.
      if (n.Parent.size() < 2) {
        children.push_back(std::move(n));
      } else if (!seen.contains(n.Id)) {
        children.push_back(std::move(n));
        seen.insert(children.back().Id);
      }
    }
    std::vector<entity::Node>().swap(part);  // what was moved out is given back at once
  }
  return children;
}

Error QUORV::initIdNameMapByModelNames(const std::string& project) {
  auto names = Header();
  boost::json::array in;
  std::string quoted;
  for (const auto& n : names) {
    in.emplace_back(n);
    if (!quoted.empty()) quoted += ",";
    quoted += "\"" + n + "\"";
  }
  boost::json::value query = {{"filter", {{"name", {{"$in", std::move(in)}}}}},
                              {"project", {{"id", 1}, {"name", 1}}},
                              {"withCount", true}};
  service::api::Header headers{{"x-request-project", project}};
  std::vector<entity::Model> models;
  if (!APIClient) return Error::New("platform client not configured");
  if (auto err = APIClient->FindModelQuery(headers, query, &models)) return err;
  if (models.empty()) return Error::New("查询到的[" + quoted + "]模型为空");
  Update(project, [&](Maps& m) {
    for (const auto& model : models) m.idNameMap[model.Id] = model.Name;
  });
  return {};
}

Error QUORV::initZcsxMapByCyjName(const std::string& project, const std::string& name) {
  auto model = findModelByModelName(project, name);
  if (!model.ok()) return model.error();
  const auto& rec = model->Custom.Schema.Properties.Record;
  logger::Debugf("enum:{}", gofmt::PlusV(rec.Enum));
  logger::Debugf("enumTitle:{}", gofmt::PlusV(rec.EnumTitle));
  std::map<std::string, std::string> snapshot;
  Update(project, [&](Maps& m) {
    if (rec.Enum.size() == rec.EnumTitle.size()) {
      for (std::size_t i = 0; i < rec.Enum.size(); ++i) m.zcsxMap[rec.Enum[i]] = rec.EnumTitle[i];
    }
    if (logger::Enabled(logger::Level::kDebug)) snapshot = m.zcsxMap;
  });
  logger::Debugf("资产属性map:{}", gofmt::PlusV(snapshot));
  return {};
}

std::vector<entity::XlsxLayout> QUORV::toExlLayout(const std::string& project,
                                                   const std::vector<entity::Node>& grandNodes,
                                                   const std::vector<entity::Node>& parentsNodes,
                                                   const std::vector<entity::Node>& childrenNodes) {
  return BuildLayout(grandNodes, parentsNodes, childrenNodes, Header(), IdNameMap(project));
}

Error QUORV::Export(service::web::engine::Context& c, const std::string& project) {
  // Requests run on a pool of threads, each with its own allocator arena; without handing
  // the freed pages back, every arena would keep the peak of the largest export it ran.
  struct TrimOnExit {
    ~TrimOnExit() { ::malloc_trim(0); }
  } trim;
  logger::Debugf("进入导出");
  if (auto err = initZcsxMapByCyjName(project, kWellModel)) {
    return Wrapf(err, "获取资产属性map失败:");
  }
  auto leverModel = findModelByModelName(project, kLeverModel);
  if (!leverModel.ok()) return Wrapf(leverModel.error(), "获取杠点模型失败:");
  auto levers = findNodesByModelId(project, leverModel->Id);
  if (!levers.ok()) return Wrapf(levers.error(), "根据杠点模型id获取资产失败:");
  DebugList("杠点资产:", *levers);
  auto wells = findChildNodesByNodes(project, *levers);
  if (!wells.ok()) return Wrapf(wells.error(), "根据资产(杠点)获取采油井子资产失败:");
  DebugList("采油井资产:", *wells);
  auto devices = findChildNodesByNodes(project, *wells);
  if (!devices.ok()) return Wrapf(devices.error(), "根据资产(采油井)获取子资产失败:");
  DebugList("底层资产:", *devices);
  if (auto err = initIdNameMapByModelNames(project)) {
    return Wrapf(err, "初始化id-name map 失败:");
  }

  // The sheet's cells are views into the lists: a large project's rows are never copied.
  const auto header = Header();
  const auto sheet = BuildSheetRows(*levers, *wells, *devices, header, IdNameMap(project));
  auto zcsx = ZcsxMap(project);

  const std::string dir = TempDir();
  auto file = TempFile::Create(dir);
  if (!file.ok()) return Wrapf(file.error(), "file.Save()失败:");
  if (auto err = WriteWorkbook((*file)->path(), dir, sheet, header, zcsx)) return err;

  c.Header("Content-Description", "File Transfer");
  c.Header("Content-Transfer-Encoding", "binary");
  c.Header("Content-Disposition", std::string("attachment; filename=") + kFileName);
  c.Header("Content-Type", "application/octet-stream");
  c.FileAttachment((*file)->path(), kFileName);
  return {};
}

}  // namespace app::bll
