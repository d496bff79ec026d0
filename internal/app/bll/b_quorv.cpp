/*
 * Answers the exporter's questions about a project by sending JSON searches to the platform
 * client, and remembers the model names and attribute titles that come back. Export hands over to
 * exporter_, which works through the Lookups methods; these name the project in the
 * x-request-project header and either collect models in a vector or pass nodes one by one to a
 * callback. Names and titles gather in maps_, one entry per project, touched only under mu_. No
 * search runs while mu_ is held, so a slow platform answer does not block the maps.
 */
#include "internal/app/bll/b_quorv.h"

#include <boost/json.hpp>

#include "internal/app/bll/parts.h"
#include "service/logger/logger.h"
#include "service/util/gofmt/gofmt.h"

namespace app::bll {

namespace entity = app::model::entity;
namespace logger = service::logger;
namespace gofmt = service::util::gofmt;
using service::util::Error;
using service::util::Result;

namespace {

// Query objects are built as JSON values, so every value is escaped by the codec whatever
// it holds; the keys go out sorted.
boost::json::object NodeProjection() {
  return {{"model", 1}, {"parent", 1}, {"name", 1}, {"custom", 1}};
}

// A list target that hands each record on as the answer is decoded.
template <typename F>
Error FindNodes(service::api::Client* client, const std::string& project,
                const boost::json::value& query, F&& each) {
  if (client == nullptr) return Error::New("platform client not configured");
  service::api::Header headers{{"x-request-project", project}};
  service::api::EachRecord<entity::Node> sink{std::forward<F>(each)};
  return client->FindNodeQuery(headers, query, &sink);
}

}  // namespace

// options_ must stay declared before exporter_, which is built from it. mu_ and maps_ do not exist
// yet at that point, so the exporter's constructor must not call a lookup.
QUORV::QUORV(std::shared_ptr<service::api::Client> client, ExportOptions options)
    : APIClient(std::move(client)), options_(std::move(options)), exporter_(*this, options_) {}

// Runs f on the project's maps with mu_ held, creating the entry if it is new, so call it only
// after the platform has answered. f must not call Update, IdNameMap or ZcsxMap: the mutex is not
// recursive.
template <typename F>
void QUORV::Update(const std::string& project, F&& f) {
  std::lock_guard lock(mu_);
  f(maps_[project]);
}

// Uses find rather than operator[], so asking about an unknown project adds no entry. The copy is
// made under the lock and stays valid whatever later exports add.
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

Result<std::unique_ptr<LedgerFile>> QUORV::Export(const service::contextx::Context& ctx,
                                                  const std::string& project) {
  return exporter_.Export(ctx, project);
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
  // An empty answer counts as a failure here, which is what makes front() below valid.
  if (models.empty()) return Error::New("查询到的[" + name + "]模型为空");
  return std::move(models.front());
}

Error QUORV::NodesOfModel(const std::string& project, const std::string& modelId,
                          const Each& each) {
  boost::json::value query = {
      {"filter", {{"model", modelId}}}, {"project", NodeProjection()}, {"withCount", true}};
  return FindNodes(APIClient.get(), project, query, each);
}

Result<std::vector<entity::Node>> QUORV::findNodesByModelId(const std::string& project,
                                                            const std::string& modelId) {
  std::vector<entity::Node> nodes;
  // The callback itself never fails, so an error comes from the search, and the nodes gathered
  // until then are dropped.
  Error err = NodesOfModel(project, modelId, [&](entity::Node&& n) {
    nodes.push_back(std::move(n));
    return Error{};
  });
  if (err) return err;
  return nodes;
}

Error QUORV::ChildNodes(const std::string& project, const std::vector<std::string_view>& parentIds,
                        const Each& each) {
  boost::json::array ids;
  ids.reserve(parentIds.size());
  // Each id is copied into the JSON array, so the caller's views need to last only for this call.
  for (auto id : parentIds) ids.emplace_back(id);
  boost::json::value query = {{"filter", {{"parent", {{"$in", std::move(ids)}}}}},
                              {"project", NodeProjection()},
                              {"withCount", true}};
  return FindNodes(APIClient.get(), project, query, each);
}

Result<std::vector<entity::Node>> QUORV::findChildNodesByNodes(
    const std::string& project, const std::vector<entity::Node>& nodes) {
  // The query travels in the URL, and the HTTP client refuses requests over 1 MiB: a long
  // list is searched in parts. The outcome is that of running them in order: the first
  // failing part's error, else the answers joined in part order.
  std::vector<std::string_view> ids;
  // The views point into the Id strings of nodes, which must stay unchanged until the search has
  // run.
  ids.reserve(nodes.size());
  for (const auto& n : nodes) ids.push_back(n.Id);
  const PartedSearch search(ids);
  // One slot per part, sized up front: parts running at once each append to their own vector, so
  // no lock is needed and the part order survives.
  std::vector<std::vector<entity::Node>> answers(search.size());
  Error err = search.Run(options_.searches.get(),
                         [&](std::size_t i, const std::vector<std::string_view>& part) {
                           return ChildNodes(project, part, [&, i](entity::Node&& n) {
                             answers[i].push_back(std::move(n));
                             return Error{};
                           });
                         });
  if (err) return err;
  return JoinParts(std::move(answers));
}

// Fails only when none of the columns has a model; a partly matched list passes without a word
// about the missing ones. The result is the project's whole map, including names added by earlier
// calls.
Result<std::map<std::string, std::string>> QUORV::ColumnModels(
    const std::string& project, const std::vector<std::string>& columns) {
  boost::json::array in;
  std::string quoted;
  for (const auto& n : columns) {
    in.emplace_back(n);
    if (!quoted.empty()) quoted += ",";
    // This list serves only the error message, so names are not escaped; columns A and B read as
    // "A","B" there.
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
  std::map<std::string, std::string> now;
  // Merging and copying happen under one lock, so the copy is sure to hold the models just found.
  Update(project, [&](Maps& m) {
    for (const auto& model : models) m.idNameMap[model.Id] = model.Name;
    now = m.idNameMap;
  });
  return now;
}

Error QUORV::initIdNameMapByModelNames(const std::string& project) {
  auto models = ColumnModels(project, options_.columns);
  return models.ok() ? Error{} : models.error();
}

Error QUORV::initZcsxMapByCyjName(const std::string& project, const std::string& name) {
  auto model = findModelByModelName(project, name);
  if (!model.ok()) return model.error();
  const auto& rec = model->Custom.Schema.Properties.Record;
  logger::Debugf("enum:{}", gofmt::PlusV(rec.Enum));
  logger::Debugf("enumTitle:{}", gofmt::PlusV(rec.EnumTitle));
  std::map<std::string, std::string> snapshot;
  Update(project, [&](Maps& m) {
    // The two lists are paired by index: values v, v2 with titles t, tA2 give v -> t and v2 ->
    // tA2. Three values with two titles add nothing, and the caller still gets no error.
    if (rec.Enum.size() == rec.EnumTitle.size()) {
      for (std::size_t i = 0; i < rec.Enum.size(); ++i) m.zcsxMap[rec.Enum[i]] = rec.EnumTitle[i];
    }
    // The map is copied only when debug output is on, and formatted after the lock is released.
    if (logger::Enabled(logger::Level::kDebug)) snapshot = m.zcsxMap;
  });
  logger::Debugf("资产属性map:{}", gofmt::PlusV(snapshot));
  return {};
}

// Asks the platform on each call, so new titles are picked up, but values it no longer lists keep
// their old title in the map.
Result<std::map<std::string, std::string>> QUORV::AttributeTitles(const std::string& project,
                                                                  const std::string& wellModel) {
  if (auto err = initZcsxMapByCyjName(project, wellModel)) return err;
  return ZcsxMap(project);
}

Result<entity::Model> QUORV::ModelNamed(const std::string& project, const std::string& name) {
  return findModelByModelName(project, name);
}

}  // namespace app::bll
