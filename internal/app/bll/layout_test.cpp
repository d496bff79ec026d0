#include "internal/app/bll/layout.h"

#include <gtest/gtest.h>

#include <random>

namespace app::bll {
namespace {

using model::entity::IdName;
using model::entity::Node;
using model::entity::XlsxLayout;
using Strings = std::vector<std::string>;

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

struct Case {
  const char* name;
  Strings header;
  std::vector<Node> grand, wells, devices;
  std::vector<Strings> gd, children, ids;  // per row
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
    auto rows = BuildLayout(c.grand, c.wells, c.devices, c.header, models);
    ASSERT_EQ(rows.size(), c.wells.size());
    for (std::size_t r = 0; r < rows.size(); ++r) {
      EXPECT_EQ(rows[r].Cyj, c.wells[r]);
      EXPECT_EQ(Ids(rows[r].Gd), c.gd[r]);
      EXPECT_EQ(Ids(rows[r].ChildNodes), c.children[r]);
      EXPECT_EQ(rows[r].Ids, c.ids[r]);
    }
    EXPECT_EQ(rows, NestedScans(c.grand, c.wells, c.devices, c.header, models));
  }
}

TEST(LayoutTest, RenamesOnlyTheRowsCopies) {
  std::vector<Node> wells = {N("w", "mW")}, devices = {N("a1", "mA", {"w"}, "own name")};
  auto rows = BuildLayout({}, wells, devices, {"A"}, {{"mA", "A"}});
  EXPECT_EQ(rows[0].ChildNodes[0].Name, "A");
  EXPECT_EQ(devices[0].Name, "own name");
}

// A sheet's cells as text: well, record, lever points, then the column values.
std::vector<Strings> Cells(const SheetRows& s) {
  std::vector<Strings> out;
  for (const auto& r : s.rows) {
    Strings row{std::string(r.well), std::string(r.record)};
    for (auto g = r.gd_begin; g < r.gd_end; ++g) row.emplace_back(s.gd[g]);
    row.emplace_back("|");
    for (auto i = r.ids_begin; i < r.ids_end; ++i) row.emplace_back(s.ids[i]);
    out.push_back(std::move(row));
  }
  return out;
}

// Random projects over small id and name alphabets, so that duplicates, several parents, a
// parent listed twice, unknown parents, asset names equal to column names and more devices
// than columns all occur often; both overloads must equal the nested scans, and the sheet
// cells computed in place must equal those of the laid-out rows.
TEST(LayoutTest, MatchesNestedScansOnRandomProjects) {
  std::mt19937 rng(20261215);
  auto pick = [&](const Strings& from) { return from[rng() % from.size()]; };
  const Strings lever_ids = {"g0", "g1", "g2", "g3"}, well_ids = {"w0", "w1", "w2", "w3", "w4"};
  const Strings model_ids = {"mA", "mB", "mC", "mX"}, names = {"A", "B", "C", "D", "x", ""};
  const std::map<std::string, std::string> models{{"mA", "A"}, {"mB", "B"}, {"mC", "C"}};
  for (int iter = 0; iter < 3000; ++iter) {
    std::vector<Node> grand, wells, devices;
    Strings header;
    for (int i = rng() % 5; i > 0; --i) grand.push_back(N(pick(lever_ids), "mG", {}, pick(names)));
    for (int i = rng() % 6; i > 0; --i) {
      Strings parents;
      for (int j = rng() % 4; j > 0; --j) parents.push_back(pick(rng() % 5 ? lever_ids : well_ids));
      wells.push_back(N(pick(well_ids), "mW", parents, pick(names)));
    }
    for (int i = rng() % 25; i > 0; --i) {
      Strings parents;
      for (int j = rng() % 4; j > 0; --j) parents.push_back(pick(rng() % 6 ? well_ids : lever_ids));
      devices.push_back(N("d" + std::to_string(i), pick(model_ids), parents, pick(names)));
    }
    for (int i = rng() % 5; i > 0; --i) header.push_back(pick(names));

    auto want = NestedScans(grand, wells, devices, header, models);
    ASSERT_EQ(BuildLayout(grand, wells, devices, header, models), want) << "iteration " << iter;
    ASSERT_EQ(
        BuildLayout(grand, std::vector<Node>(wells), std::vector<Node>(devices), header, models),
        want)
        << "iteration " << iter;
    ASSERT_EQ(Cells(BuildSheetRows(grand, wells, devices, header, models)),
              Cells(SheetRowsOf(want)))
        << "iteration " << iter;
  }
}

}  // namespace
}  // namespace app::bll
