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

using Index = std::unordered_map<std::string_view, std::vector<uint32_t>>;  // by id

template <typename Wells, typename Devices>
std::vector<entity::XlsxLayout> Build(const std::vector<entity::Node>& levers, Wells&& wells,
                                      Devices&& devices, const std::vector<std::string>& header,
                                      const std::map<std::string, std::string>& idNameMap,
                                      bool move) {
  // Lever points by id, in list order (an id listed twice appears twice).
  Index lever_at;
  for (uint32_t i = 0; i < levers.size(); ++i) lever_at[levers[i].Id].push_back(i);

  // Devices by well, in device order, once per parent entry naming the well. Wells are
  // numbered by distinct id before anything is moved out of them.
  std::unordered_map<std::string_view, uint32_t> slot_of_id;
  std::vector<uint32_t> slot_of_well(wells.size());
  for (std::size_t i = 0; i < wells.size(); ++i) {
    slot_of_well[i] = slot_of_id.try_emplace(wells[i].Id, slot_of_id.size()).first->second;
  }
  std::vector<std::vector<uint32_t>> devices_of(slot_of_id.size());
  for (uint32_t i = 0; i < devices.size(); ++i) {
    for (const auto& p : devices[i].Parent) {
      auto it = slot_of_id.find(p.Id);
      if (it != slot_of_id.end()) devices_of[it->second].push_back(i);
    }
  }
  slot_of_id.clear();
  // A device lands in as many rows as it has matching parent entries; it is moved into its
  // last use and copied into the others.
  std::vector<uint32_t> uses_left;
  if (move) {
    uses_left.assign(devices.size(), 0);
    for (uint32_t s : slot_of_well) {
      for (uint32_t d : devices_of[s]) ++uses_left[d];
    }
  }

  // Columns by name; several columns may carry the same name.
  std::unordered_map<std::string_view, uint32_t> group_of_name;
  std::vector<uint32_t> column_group(header.size());
  for (std::size_t k = 0; k < header.size(); ++k) {
    column_group[k] = group_of_name.try_emplace(header[k], group_of_name.size()).first->second;
  }
  // Per row: matching devices as (group, position), and where each group's run starts.
  std::vector<std::pair<uint32_t, uint32_t>> matches;
  std::vector<uint32_t> run_begin(group_of_name.size()), run_end(group_of_name.size());
  std::vector<std::size_t> seen_in_row(group_of_name.size(), SIZE_MAX);

  std::vector<entity::XlsxLayout> rows;
  rows.reserve(wells.size());
  std::vector<uint32_t> hits;
  for (std::size_t r = 0; r < wells.size(); ++r) {
    auto& w = wells[r];
    entity::XlsxLayout row;

    hits.clear();
    for (std::size_t j = 0; j < w.Parent.size(); ++j) {
      auto it = lever_at.find(w.Parent[j].Id);
      if (it != lever_at.end()) hits.insert(hits.end(), it->second.begin(), it->second.end());
    }
    std::sort(hits.begin(), hits.end());
    row.Gd.reserve(hits.size());
    for (uint32_t i : hits) row.Gd.push_back(levers[i]);

    const auto& mine = devices_of[slot_of_well[r]];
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

    matches.clear();
    for (uint32_t i = 0; i < row.ChildNodes.size(); ++i) {
      auto it = group_of_name.find(row.ChildNodes[i].Name);
      if (it != group_of_name.end()) matches.emplace_back(it->second, i);
    }
    std::sort(matches.begin(), matches.end());
    for (uint32_t m = 0; m < matches.size(); ++m) {
      uint32_t g = matches[m].first;
      if (seen_in_row[g] != r) seen_in_row[g] = r, run_begin[g] = m;
      run_end[g] = m + 1;
    }
    row.Ids.reserve(header.size());
    for (std::size_t k = 0; k < header.size(); ++k) {
      uint32_t g = column_group[k];
      if (seen_in_row[g] == r) {
        for (uint32_t m = run_begin[g]; m < run_end[g]; ++m) {
          row.Ids.push_back(row.ChildNodes[matches[m].second].Id);
        }
      }
      if (row.Ids.size() == k) row.Ids.emplace_back();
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

}  // namespace app::bll
