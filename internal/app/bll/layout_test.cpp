// The fold against the layout's definition written as nested scans over whole lists (the
// list-based layout the export used before it folded), on fixed cases and random projects,
// split searches included.
#include "internal/app/bll/layout.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

#include "internal/app/bll/parts.h"
#include "internal/app/bll/testing/fold.h"

namespace app::bll {
namespace {

using model::entity::IdName;
using model::entity::Node;
using model::entity::XlsxLayout;
using Strings = std::vector<std::string>;
using testing::Cells;
using testing::Fold;
using testing::FoldParts;

Node N(std::string id, std::string model, Strings parents = {}, std::string name = "") {
  Node n{.Id = std::move(id), .Model = {std::move(model), ""}, .Name = std::move(name)};
  for (auto& p : parents) n.Parent.push_back({std::move(p), ""});
  return n;
}

Strings Ids(const std::vector<Node>& nodes) {
  Strings out;
  for (const auto& n : nodes) out.push_back(n.Id);
  return out;
}

// The row layout written as its definition: nested scans over the whole lists.
std::vector<XlsxLayout> NestedScans(const std::vector<Node>& grand,
                                    const std::vector<Node>& parents,
                                    const std::vector<Node>& children, const Strings& header,
                                    const std::map<std::string, std::string>& idNameMap) {
  std::vector<XlsxLayout> rows;
  for (const auto& w : parents) {
    XlsxLayout row{.Cyj = w};
    for (const auto& l : grand) {
      for (const auto& p : w.Parent) {
        if (l.Id == p.Id) row.Gd.push_back(l);
      }
    }
    for (const auto& d : children) {
      for (const auto& p : d.Parent) {
        if (p.Id == w.Id) row.ChildNodes.push_back(d);
      }
    }
    rows.push_back(row);
  }
  for (auto& row : rows) {
    for (auto& d : row.ChildNodes) {
      for (const auto& [id, name] : idNameMap) {
        if (d.Model.Id == id) d.Name = name;
      }
    }
  }
  for (auto& row : rows) {
    for (std::size_t k = 0; k < header.size(); ++k) {
      for (const auto& d : row.ChildNodes) {
        if (d.Name == header[k]) row.Ids.push_back(d.Id);
      }
      if (row.Ids.size() == k) row.Ids.push_back("");
    }
  }
  return rows;
}

// The oracle's rows as the fold's cells.
std::vector<Strings> CellsOf(const std::vector<XlsxLayout>& rows) {
  std::vector<Strings> out;
  for (const auto& r : rows) {
    Strings row{r.Cyj.Id, r.Cyj.Custom.Record};
    for (const auto& g : r.Gd) row.push_back(g.Id);
    row.emplace_back("|");
    row.insert(row.end(), r.Ids.begin(), r.Ids.end());
    out.push_back(std::move(row));
  }
  return out;
}

struct Case {
  const char* name;
  Strings header;
  std::vector<Node> grand, wells, devices;
  std::vector<Strings> gd, children, ids;  // per row; `children` as the oracle holds them
};

TEST(LayoutTest, Cases) {
  const std::map<std::string, std::string> models{
      {"mA", "A"}, {"mB", "B"}, {"mC", "C"}, {"mD", "D"}};
  const std::vector<Node> gAB = {N("A", "mG"), N("B", "mG")};
  const Case cases[] = {
      {"well under no lever point", {"A"}, gAB, {N("w", "mW", {"X"})}, {}, {{}}, {{}}, {{""}}},
      {"lever points in list order, not parent order",
       {},
       gAB,
       {N("w", "mW", {"B", "A"})},
       {},
       {{"A", "B"}},
       {{}},
       {{}}},
      {"a lever point listed twice by the well",
       {},
       gAB,
       {N("w", "mW", {"A", "A"})},
       {},
       {{"A", "A"}},
       {{}},
       {{}}},
      {"well without devices",
       {"A", "B", "C"},
       gAB,
       {N("w", "mW", {"A"})},
       {},
       {{"A"}},
       {{}},
       {{"", "", ""}}},
      {"asset name equal to a column name",
       {"A", "B"},
       {},
       {N("w", "mW")},
       {N("x1", "mOther", {"w"}, "B")},
       {{}},
       {{"x1"}},
       {{"", "x1"}}},
      {"gap column",
       {"A", "B", "C"},
       {},
       {N("w", "mW")},
       {N("a1", "mA", {"w"}), N("c1", "mC", {"w"})},
       {{}},
       {{"a1", "c1"}},
       {{"a1", "", "c1"}}},
      {"two devices of one column shift the next",
       {"A", "B", "C"},
       {},
       {N("w", "mW")},
       {N("a1", "mA", {"w"}), N("a2", "mA", {"w"}), N("c1", "mC", {"w"})},
       {{}},
       {{"a1", "a2", "c1"}},
       {{"a1", "a2", "c1"}}},
      {"more values than columns",
       {"A", "B"},
       {},
       {N("w", "mW")},
       {N("a1", "mA", {"w"}), N("a2", "mA", {"w"}), N("b1", "mB", {"w"})},
       {{}},
       {{"a1", "a2", "b1"}},
       {{"a1", "a2", "b1"}}},
      {"two of the first column only",
       {"A", "B", "C", "D"},
       {},
       {N("w", "mW")},
       {N("a1", "mA", {"w"}), N("a2", "mA", {"w"})},
       {{}},
       {{"a1", "a2"}},
       {{"a1", "a2", "", ""}}},
      {"device under two wells, and one listing its well twice",
       {"A"},
       {},
       {N("w1", "mW"), N("w2", "mW")},
       {N("a1", "mA", {"w1", "w2"}), N("a2", "mA", {"w2", "w2"})},
       {{}, {}},
       {{"a1"}, {"a1", "a2", "a2"}},
       {{"a1"}, {"a1", "a2", "a2"}}},
      {"no wells", {"A"}, gAB, {}, {N("a1", "mA", {"w"})}, {}, {}, {}},
      {"no columns", {}, {}, {N("w", "mW")}, {N("a1", "mA", {"w"})}, {{}}, {{"a1"}}, {{}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto oracle = NestedScans(c.grand, c.wells, c.devices, c.header, models);
    ASSERT_EQ(oracle.size(), c.wells.size());
    std::vector<Strings> want;
    for (std::size_t r = 0; r < oracle.size(); ++r) {
      EXPECT_EQ(Ids(oracle[r].Gd), c.gd[r]);
      EXPECT_EQ(Ids(oracle[r].ChildNodes), c.children[r]);
      EXPECT_EQ(oracle[r].Ids, c.ids[r]);
      Strings row{c.wells[r].Id, ""};
      row.insert(row.end(), c.gd[r].begin(), c.gd[r].end());
      row.emplace_back("|");
      row.insert(row.end(), c.ids[r].begin(), c.ids[r].end());
      want.push_back(row);
    }
    EXPECT_EQ(Cells(*Fold(c.grand, c.wells, c.devices, c.header, models)), want);
  }
}

// What the platform answers to one part of a split search: every asset with a parent in
// the part, in the assets' order.
std::vector<Node> Answer(const std::vector<Node>& assets,
                         const std::vector<std::string_view>& ids) {
  std::vector<Node> out;
  for (const auto& a : assets) {
    for (const auto& p : a.Parent) {
      if (std::find(ids.begin(), ids.end(), p.Id) != ids.end()) {
        out.push_back(a);
        break;
      }
    }
  }
  return out;
}

// Random projects over small id and name alphabets, so that duplicates, several parents, a
// parent listed twice, unknown parents, asset names equal to column names and more devices
// than columns all occur often. The fold must give the nested scans' cells, whole and with
// the wells' and the devices' searches split in parts as the platform answers them (an asset
// with parents in two parts listed by both; the join keeps it the first time).
TEST(LayoutTest, MatchesNestedScansOnRandomProjects) {
  std::mt19937 rng(20261215);
  auto pick = [&](const Strings& from) { return from[rng() % from.size()]; };
  const Strings lever_ids = {"g0", "g1", "g2", "g3"}, well_ids = {"w0", "w1", "w2", "w3", "w4"};
  const Strings model_ids = {"mA", "mB", "mC", "mX"}, names = {"A", "B", "C", "D", "x", ""};
  const std::map<std::string, std::string> models{{"mA", "A"}, {"mB", "B"}, {"mC", "C"}};
  // Splits `ids` (distinct, in order) into 1 to 3 parts at random points.
  auto split = [&](const std::vector<std::string_view>& ids) {
    std::vector<std::vector<std::string_view>> parts(1);
    for (auto id : ids) {
      if (!parts.back().empty() && rng() % 3 == 0) parts.emplace_back();
      parts.back().push_back(id);
    }
    return parts;
  };
  for (int iter = 0; iter < 3000; ++iter) {
    std::vector<Node> grand, wells, devices;
    Strings header;
    for (int i = rng() % 5; i > 0; --i) grand.push_back(N(pick(lever_ids), "mG", {}, pick(names)));
    for (int i = rng() % 6; i > 0; --i) {
      Strings parents;
      for (int j = rng() % 4; j > 0; --j) parents.push_back(pick(rng() % 5 ? lever_ids : well_ids));
      wells.push_back(N(pick(well_ids), "mW", parents, pick(names)));
      wells.back().Custom.Record = pick(names);
    }
    for (int i = rng() % 25; i > 0; --i) {
      Strings parents;
      for (int j = rng() % 4; j > 0; --j) parents.push_back(pick(rng() % 6 ? well_ids : lever_ids));
      devices.push_back(N("d" + std::to_string(i), pick(model_ids), parents, pick(names)));
    }
    for (int i = rng() % 5; i > 0; --i) header.push_back(pick(names));

    ASSERT_EQ(Cells(*Fold(grand, wells, devices, header, models)),
              CellsOf(NestedScans(grand, wells, devices, header, models)))
        << "iteration " << iter;

    // Split: the searches by the lever points' and then the wells' distinct ids, in parts.
    std::vector<std::string_view> lever_list, well_list;
    std::set<std::string_view> seen;
    for (const auto& g : grand) {
      if (seen.insert(g.Id).second) lever_list.push_back(g.Id);
    }
    std::vector<std::vector<Node>> well_parts;
    for (const auto& part : split(lever_list)) well_parts.push_back(Answer(wells, part));
    auto join = [](const std::vector<std::vector<Node>>& parts) {
      return JoinParts(std::vector<std::vector<Node>>(parts));
    };
    auto joined_wells = join(well_parts);
    seen.clear();
    for (const auto& w : joined_wells) {
      if (seen.insert(w.Id).second) well_list.push_back(w.Id);
    }
    std::vector<std::vector<Node>> device_parts;
    for (const auto& part : split(well_list)) device_parts.push_back(Answer(devices, part));
    auto joined_devices = join(device_parts);
    ASSERT_EQ(Cells(*FoldParts(grand, well_parts, device_parts, header, models)),
              CellsOf(NestedScans(grand, joined_wells, joined_devices, header, models)))
        << "iteration " << iter << " (split)";
  }
}

}  // namespace
}  // namespace app::bll
