// Tests' ways into the layout: whole lists, or the parts of split searches, folded the way an
// export folds its answers, and the resulting cells as text.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/app/bll/layout.h"

namespace app::bll::testing {

using Nodes = std::vector<model::entity::Node>;

// Wells and devices as the parts of their searches (one part: not split).
inline std::unique_ptr<ExlLayout> FoldParts(const Nodes& levers, const std::vector<Nodes>& wells,
                                            const std::vector<Nodes>& devices,
                                            const std::vector<std::string>& header,
                                            const std::map<std::string, std::string>& models) {
  auto layout = std::make_unique<ExlLayout>(header);
  for (const auto& l : levers) layout->AddLever(l);
  for (const auto& part : wells) {
    auto batch = std::make_unique<ExlLayout::Batch>();
    for (const auto& w : part) layout->PlaceWell(w, batch.get());
    layout->AddWells(std::move(batch), wells.size() > 1);
  }
  layout->SetModelNames(models);
  for (const auto& part : devices) {
    auto batch = std::make_unique<ExlLayout::Batch>();
    for (const auto& d : part) layout->PlaceDevice(d, batch.get());
    layout->AddDevices(std::move(batch), devices.size() > 1);
  }
  return layout;
}

inline std::unique_ptr<ExlLayout> Fold(const Nodes& levers, const Nodes& wells,
                                       const Nodes& devices, const std::vector<std::string>& header,
                                       const std::map<std::string, std::string>& models) {
  return FoldParts(levers, {wells}, {devices}, header, models);
}

// A sheet's data cells as text: well, record, lever points, "|", then the column values.
inline std::vector<std::vector<std::string>> Cells(const SheetSource& s) {
  std::vector<std::vector<std::string>> out;
  SheetSource::Row r;
  for (std::size_t i = 0; i < s.Rows(); ++i) {
    s.Get(i, &r);
    std::vector<std::string> row{std::string(r.well), std::string(r.record)};
    for (auto g : r.gd) row.emplace_back(g);
    row.emplace_back("|");
    for (auto id : r.ids) row.emplace_back(id);
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace app::bll::testing
