#include "internal/app/bll/layout.h"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <unordered_map>

namespace app::bll {

namespace entity = app::model::entity;

namespace {

constexpr uint32_t kNone = UINT32_MAX;

// Every row's matching, indexed once so that laying out a project is linear in its size:
// lever points by id, each well's devices, each device's column group.
class Matching {
 public:
  Matching(const std::vector<entity::Node>& levers, const std::vector<entity::Node>& wells,
           const std::vector<entity::Node>& devices, const std::vector<std::string>& header,
           const std::map<std::string, std::string>& idNameMap)
      : column_group_(header.size()) {
    // Lever points by id, in list order (an id listed twice appears twice).
    for (uint32_t i = 0; i < levers.size(); ++i) lever_at_[levers[i].Id].push_back(i);

    // Devices by well, in device order, once per parent entry naming the well. Wells are
    // numbered by distinct id, so two entries of one well share their devices.
    std::unordered_map<std::string_view, uint32_t> slot_of_id;
    slot_of_well_.resize(wells.size());
    for (std::size_t i = 0; i < wells.size(); ++i) {
      slot_of_well_[i] = slot_of_id.try_emplace(wells[i].Id, slot_of_id.size()).first->second;
    }
    devices_of_.resize(slot_of_id.size());
    for (uint32_t i = 0; i < devices.size(); ++i) {
      for (const auto& p : devices[i].Parent) {
        auto it = slot_of_id.find(p.Id);
        if (it != slot_of_id.end()) devices_of_[it->second].push_back(i);
      }
    }

    // Columns by name; several columns may carry the same name. A device counts under the
    // name of its model when the model is a column model, else under its own name.
    std::unordered_map<std::string_view, uint32_t> group_of_name;
    for (std::size_t k = 0; k < header.size(); ++k) {
      column_group_[k] = group_of_name.try_emplace(header[k], group_of_name.size()).first->second;
    }
    group_of_device_.assign(devices.size(), kNone);
    for (uint32_t i = 0; i < devices.size(); ++i) {
      auto renamed = idNameMap.find(devices[i].Model.Id);
      const std::string& name = renamed != idNameMap.end() ? renamed->second : devices[i].Name;
      if (auto it = group_of_name.find(name); it != group_of_name.end()) {
        group_of_device_[i] = it->second;
      }
    }
    run_begin_.resize(group_of_name.size());
    run_end_.resize(group_of_name.size());
    seen_in_row_.assign(group_of_name.size(), SIZE_MAX);
  }

  // How many rows hold each device.
  std::vector<uint32_t> Uses() const {
    std::vector<uint32_t> uses(group_of_device_.size(), 0);
    for (uint32_t s : slot_of_well_) {
      for (uint32_t d : devices_of_[s]) ++uses[d];
    }
    return uses;
  }

  // Row r: the positions of its lever points in `hits`; its devices' positions (returned);
  // its column values in `ids`, each an index into the returned list or kNone for an empty
  // value. Reads the well's parents only, so the caller may move the well afterwards.
  const std::vector<uint32_t>& Row(const entity::Node& well, std::size_t r,
                                   std::vector<uint32_t>& hits, std::vector<uint32_t>& ids) {
    hits.clear();
    for (const auto& p : well.Parent) {
      auto it = lever_at_.find(p.Id);
      if (it != lever_at_.end()) hits.insert(hits.end(), it->second.begin(), it->second.end());
    }
    std::sort(hits.begin(), hits.end());

    const auto& mine = devices_of_[slot_of_well_[r]];
    // Matching devices as (group, position); each group's run among them.
    matches_.clear();
    for (uint32_t i = 0; i < mine.size(); ++i) {
      if (uint32_t g = group_of_device_[mine[i]]; g != kNone) matches_.emplace_back(g, i);
    }
    std::sort(matches_.begin(), matches_.end());
    for (uint32_t m = 0; m < matches_.size(); ++m) {
      uint32_t g = matches_[m].first;
      if (seen_in_row_[g] != r) seen_in_row_[g] = r, run_begin_[g] = m;
      run_end_[g] = m + 1;
    }
    // Column k lists the ids of its devices, then one empty value if the row then holds
    // exactly k values.
    ids.clear();
    for (std::size_t k = 0; k < column_group_.size(); ++k) {
      uint32_t g = column_group_[k];
      if (seen_in_row_[g] == r) {
        for (uint32_t m = run_begin_[g]; m < run_end_[g]; ++m) ids.push_back(matches_[m].second);
      }
      if (ids.size() == k) ids.push_back(kNone);
    }
    return mine;
  }

 private:
  std::unordered_map<std::string_view, std::vector<uint32_t>> lever_at_;
  std::vector<uint32_t> slot_of_well_;
  std::vector<std::vector<uint32_t>> devices_of_;
  std::vector<uint32_t> column_group_;
  std::vector<uint32_t> group_of_device_;
  std::vector<std::pair<uint32_t, uint32_t>> matches_;
  std::vector<uint32_t> run_begin_, run_end_;
  std::vector<std::size_t> seen_in_row_;
};

template <typename Wells, typename Devices>
std::vector<entity::XlsxLayout> Build(const std::vector<entity::Node>& levers, Wells&& wells,
                                      Devices&& devices, const std::vector<std::string>& header,
                                      const std::map<std::string, std::string>& idNameMap,
                                      bool move) {
  Matching matching(levers, wells, devices, header, idNameMap);
  // A device lands in as many rows as list it; it is moved into its last use and copied
  // into the others.
  std::vector<uint32_t> uses_left;
  if (move) uses_left = matching.Uses();

  std::vector<entity::XlsxLayout> rows;
  rows.reserve(wells.size());
  std::vector<uint32_t> hits, ids;
  for (std::size_t r = 0; r < wells.size(); ++r) {
    auto& w = wells[r];
    const auto& mine = matching.Row(w, r, hits, ids);
    entity::XlsxLayout row;
    row.Gd.reserve(hits.size());
    for (uint32_t i : hits) row.Gd.push_back(levers[i]);
    row.ChildNodes.reserve(mine.size());
    for (uint32_t d : mine) {
      if (move && --uses_left[d] == 0) {
        row.ChildNodes.push_back(std::move(devices[d]));
      } else {
        row.ChildNodes.push_back(devices[d]);
      }
      auto& copy = row.ChildNodes.back();
      if (auto it = idNameMap.find(copy.Model.Id); it != idNameMap.end()) copy.Name = it->second;
    }
    row.Ids.reserve(ids.size());
    for (uint32_t i : ids) {
      row.Ids.push_back(i == kNone ? std::string() : row.ChildNodes[i].Id);
    }
    if (move) {
      row.Cyj = std::move(w);
    } else {
      row.Cyj = w;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace

std::vector<entity::XlsxLayout> BuildLayout(const std::vector<entity::Node>& levers,
                                            const std::vector<entity::Node>& wells,
                                            const std::vector<entity::Node>& devices,
                                            const std::vector<std::string>& header,
                                            const std::map<std::string, std::string>& idNameMap) {
  return Build(levers, wells, devices, header, idNameMap, false);
}

std::vector<entity::XlsxLayout> BuildLayout(const std::vector<entity::Node>& levers,
                                            std::vector<entity::Node>&& wells,
                                            std::vector<entity::Node>&& devices,
                                            const std::vector<std::string>& header,
                                            const std::map<std::string, std::string>& idNameMap) {
  return Build(levers, wells, devices, header, idNameMap, true);
}

SheetRows BuildSheetRows(const std::vector<entity::Node>& levers,
                         const std::vector<entity::Node>& wells,
                         const std::vector<entity::Node>& devices,
                         const std::vector<std::string>& header,
                         const std::map<std::string, std::string>& idNameMap) {
  Matching matching(levers, wells, devices, header, idNameMap);
  SheetRows out;
  out.rows.reserve(wells.size());
  out.ids.reserve(wells.size() * header.size());
  std::vector<uint32_t> hits, ids;
  for (std::size_t r = 0; r < wells.size(); ++r) {
    const auto& mine = matching.Row(wells[r], r, hits, ids);
    SheetRows::Row row{wells[r].Id, wells[r].Custom.Record};
    row.gd_begin = static_cast<uint32_t>(out.gd.size());
    for (uint32_t i : hits) out.gd.push_back(levers[i].Id);
    row.gd_end = static_cast<uint32_t>(out.gd.size());
    row.ids_begin = static_cast<uint32_t>(out.ids.size());
    for (uint32_t i : ids) {
      out.ids.push_back(i == kNone ? std::string_view() : std::string_view(devices[mine[i]].Id));
    }
    row.ids_end = static_cast<uint32_t>(out.ids.size());
    out.rows.push_back(row);
  }
  return out;
}

SheetRows SheetRowsOf(const std::vector<entity::XlsxLayout>& rows) {
  SheetRows out;
  out.rows.reserve(rows.size());
  for (const auto& r : rows) {
    SheetRows::Row row{r.Cyj.Id, r.Cyj.Custom.Record};
    row.gd_begin = static_cast<uint32_t>(out.gd.size());
    for (const auto& g : r.Gd) out.gd.push_back(g.Id);
    row.gd_end = static_cast<uint32_t>(out.gd.size());
    row.ids_begin = static_cast<uint32_t>(out.ids.size());
    out.ids.insert(out.ids.end(), r.Ids.begin(), r.Ids.end());
    row.ids_end = static_cast<uint32_t>(out.ids.size());
    out.rows.push_back(row);
  }
  return out;
}

}  // namespace app::bll
