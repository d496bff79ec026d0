/*
 * Checks the ledger workbook by writing real files and looking at what they hold. Node lists are
 * folded into a layout, `WriteWorkbook` streams it into a temporary directory, and the file is
 * read back, so expected rows are those a reader of the file gets. Cell text is read from the
 * file's bytes, the frozen rows and widths come through openpyxl, and the compression flags
 * straight from the zip headers. Nodes refer to each other by parent id, and the shared model map
 * ties a device to its column.
 */
#include "internal/app/bll/workbook.h"

#include <gtest/gtest.h>

#include "internal/app/bll/layout.h"
#include "internal/app/bll/testing/fold.h"
#include "test/support/spreadsheet.h"
#include "test/support/support.h"
#include "tools/platform-sim/sheet.h"

namespace app::bll {
namespace {

using model::entity::Node;
using Strings = std::vector<std::string>;
using Rows = std::vector<Strings>;

// Parents are given as bare ids and become `Parent` entries with an empty second member. `record`
// is the key that the workbook looks up among the titles.
Node N(std::string id, std::string model, Strings parents = {}, std::string record = "") {
  Node n{.Id = std::move(id), .Model = {std::move(model), ""}};
  for (auto& p : parents) n.Parent.push_back({std::move(p), ""});
  n.Custom.Record = std::move(record);
  return n;
}

// Model id to column name: a device of model "mA" belongs under the header "A".
const std::map<std::string, std::string> kModels{{"mA", "A"}, {"mB", "B"}};
// Only the record "v" has a title, so a well with another record shows an empty fourth cell.
const std::map<std::string, std::string> kTitles{{"v", "t"}};

// Writes the workbook of the given lists and reads its rows back from the file's bytes.
Rows Export(const std::vector<Node>& levers, const std::vector<Node>& wells,
            const std::vector<Node>& devices, const Strings& header) {
  test_support::TempDir dir;
  auto path = (dir.path() / "out.xlsx").string();
  auto rows = testing::Fold(levers, wells, devices, header, kModels);
  auto err = WriteWorkbook(path, *rows, header, kTitles);
  // `EXPECT` rather than `ASSERT`, here and below: a fatal assertion needs a function that returns
  // void.
  EXPECT_FALSE(err) << err.Message();
  xlsx_sheet::Workbook wb;
  std::string error;
  EXPECT_TRUE(xlsx_sheet::Read(test_support::ReadFile(path), wb, error)) << error;
  EXPECT_EQ(wb.sheet_names, Strings{"sheet1"});
  return wb.rows;
}

TEST(WorkbookTest, OneWellUnderTwoLeverPoints) {
  // The well names G2 before G1, yet its cell reads G1/G2: the order of a well's parents does not
  // decide the order in the cell.
  auto rows = Export({N("G1", "mG"), N("G2", "mG")}, {N("W1", "mW", {"G2", "G1"}, "v")},
                     {N("a1", "mA", {"W1"})}, {"A", "B"});
  EXPECT_EQ(rows, (Rows{{"单井安装台帐表"},
                        {"计数", "1", "", "", "1", "0"},
                        {"比例", "", "", "", "1.00", "0.00"},
                        {"序号", "井号", "杠点", "资产属性", "A", "B"},
                        {"1", "W1", "G1/G2", "t", "a1", ""}}));
}

TEST(WorkbookTest, CountsAndRatios) {
  struct {
    int with_device;
    const char* count;
    const char* ratio;
  } cases[] = {{2, "2", "0.67"}, {3, "3", "1.00"}, {1, "1", "0.33"}, {0, "0", "0.00"}};
  for (const auto& c : cases) {
    std::vector<Node> wells, devices;
    for (int i = 0; i < 3; ++i) {
      wells.push_back(N("W" + std::to_string(i), "mW", {"G"}));
      if (i < c.with_device) devices.push_back(N("a" + std::to_string(i), "mA", {wells.back().Id}));
    }
    auto rows = Export({N("G", "mG")}, wells, devices, {"A"});
    // Four head rows and three wells. The check is fatal because the lines below index into the
    // rows.
    ASSERT_EQ(rows.size(), 7u);
    EXPECT_EQ(rows[1], (Strings{"计数", "3", "", "", c.count}));
    EXPECT_EQ(rows[2], (Strings{"比例", "", "", "", c.ratio}));
  }
}

// Without wells each ratio is 0 / 0, which is NaN in floating point, and the sheet ends at its
// header row.
TEST(WorkbookTest, NoWellsGivesNaN) {
  auto rows = Export({N("G", "mG")}, {}, {}, {"A", "B"});
  EXPECT_EQ(rows, (Rows{{"单井安装台帐表"},
                        {"计数", "0", "", "", "0", "0"},
                        {"比例", "", "", "", "NaN", "NaN"},
                        {"序号", "井号", "杠点", "资产属性", "A", "B"}}));
}

TEST(WorkbookTest, MissingTitleAndLeverPointAreEmptyCells) {
  // The record is not among the titles and the well has no parent, so both cells stay empty while
  // the row keeps its full length.
  auto rows = Export({}, {N("W1", "mW", {}, "no such value")}, {}, {"A"});
  EXPECT_EQ(rows.at(4), (Strings{"1", "W1", "", "", ""}));
}

// Two devices of column A push the second into column B, which counts it; a device of B
// then stands beyond the last column and is counted nowhere.
TEST(WorkbookTest, ValuesBeyondTheHeader) {
  auto rows =
      Export({}, {N("W1", "mW")},
             {N("a1", "mA", {"W1"}), N("a2", "mA", {"W1"}), N("b1", "mB", {"W1"})}, {"A", "B"});
  // `ColumnCounts` stops at the header's two columns, so "b1" at position 2 is skipped, but its
  // cell is still written and makes the row longer than the header.
  EXPECT_EQ(rows.at(1), (Strings{"计数", "1", "", "", "1", "1"}));
  EXPECT_EQ(rows.at(4), (Strings{"1", "W1", "", "", "a1", "a2", "b1"}));
}

TEST(WorkbookTest, RatioIsSinglePrecision) {
  // 3 / 40 is 0.075. The nearest float lies just above it and rounds up to 0.08, the nearest
  // double just below it and rounds down.
  EXPECT_EQ(Ratio(3, 40), "0.08");  // 0.07 in double precision
  EXPECT_EQ(Ratio(2, 3), "0.67");
  EXPECT_EQ(Ratio(0, 0), "NaN");
}

TEST(WorkbookTest, Failures) {
  test_support::TempDir dir;
  // Longer than a cell may hold, counted in characters: 32,767 three-byte characters fit.
  struct Case {
    // `want` is the whole error message, or empty when the workbook must be written.
    std::string well, device, want;
  };
  // 32,767 characters of three bytes are 98,301 bytes, over the limit as bytes, so this passes
  // only if characters are counted.
  const std::string fits = [] {
    std::string s;
    for (int i = 0; i < 32767; ++i) s += "井";
    return s;
  }();
  const Case cases[] = {
      {std::string(40000, 'x'), "a1",
       "file.Save()失败:井[" + std::string(40000, 'x') +
           "]的井号单元格有40000个字符,超出单元格上限32767个字符"},
      {"W1", std::string(32768, 'd'),
       "file.Save()失败:井[W1]的A单元格有32768个字符,超出单元格上限32767个字符"},
      {"W2", fits, ""},
  };
  for (const auto& c : cases) {
    // The first case breaks the limit in the well column, a fixed one; the second in the first
    // column taken from the header, "A".
    auto rows = testing::Fold({}, {N(c.well, "mW")}, {N(c.device, "mA", {c.well})}, {"A"}, kModels);
    auto err = WriteWorkbook((dir.path() / "a.xlsx").string(), *rows, {"A"}, {});
    EXPECT_EQ(err.Message(), c.want);
  }

  // The directory "missing" is never created, so opening the file fails before a row is written.
  // Only the prefix is compared.
  auto none = testing::Fold({}, {}, {}, {}, {});
  auto err = WriteWorkbook((dir.path() / "missing" / "a.xlsx").string(), *none, {}, {});
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("file.Save()失败:")) << err.Message();
}

// Text that XML must escape, and characters outside the basic plane, arrive unchanged.
TEST(WorkbookTest, TextSurvivesTheRoundTrip) {
  const std::string odd = "<a href=\"x\">&amp;</a> 'q' 井😀";
  // The odd text serves as lever point and as column name, so it passes through both a data cell
  // and the header row.
  auto rows = Export({N(odd, "mG")}, {N("W&1", "mW", {odd})}, {}, {odd});
  EXPECT_EQ(rows.at(3).back(), odd);
  EXPECT_EQ(rows.at(4), (Strings{"1", "W&1", odd, "", ""}));
}

// The title, count, ratio and header rows stay in view, and no column clips its header or
// an id of 24 characters.
TEST(WorkbookTest, HeaderStaysInViewAndIdsAreNotClipped) {
  const std::string id(24, 'f');
  test_support::TempDir dir;
  auto path = dir.path() / "out.xlsx";
  auto rows = testing::Fold({N("G1", "mG")}, {N("W-0001", "mW", {"G1"}, "v")},
                            {N(id, "mA", {"W-0001"})}, {"A", "一个很长的列名"}, kModels);
  ASSERT_FALSE(WriteWorkbook(path.string(), *rows, {"A", "一个很长的列名"}, kTitles));
  auto book = test_support::ReadWithOpenpyxl(path);
  ASSERT_EQ(book.error, "");
  // A5 is the first cell that scrolls, which means the four rows above it are frozen.
  EXPECT_EQ(book.freeze, "A5");
  // Each width is that of the widest text plus one, a Chinese character taking two: the id gives
  // 24 + 1 = 25, the seven-character column name 7 * 2 + 1 = 15.
  EXPECT_EQ(book.widths, "A=5 B=7 C=5 D=9 E=25 F=15");
  EXPECT_EQ(book.rows.at(4), (Strings{"1", "W-0001", "G1", "t", id}));
}

// Every part of the package is deflated at the fastest level, which bits 1-2 of each entry's
// flags record as 6.
TEST(WorkbookTest, PartsAreDeflatedAtTheFastLevel) {
  test_support::TempDir dir;
  auto path = (dir.path() / "out.xlsx").string();
  auto rows = testing::Fold({}, {N("W1", "mW")}, {}, {"A"}, kModels);
  ASSERT_FALSE(WriteWorkbook(path, *rows, {"A"}, kTitles));
  const std::string zip = test_support::ReadFile(path);
  const std::string local("PK\x03\x04", 4);
  int entries = 0;
  for (auto at = zip.find(local); at != std::string::npos; at = zip.find(local, at + 4)) {
    // A local header has 30 fixed bytes before the entry's name, so this covers the flags, method
    // and name length read below.
    ASSERT_LE(at + 30, zip.size());
    const auto flags = static_cast<unsigned char>(zip[at + 6]);
    const auto method = static_cast<unsigned char>(zip[at + 8]);
    // The name's length is stored low byte first. The name is needed only to tell which entry
    // failed.
    const auto name_len =
        static_cast<unsigned char>(zip[at + 26]) | static_cast<unsigned char>(zip[at + 27]) << 8;
    const std::string name = zip.substr(at + 30, name_len);
    EXPECT_EQ(method, 8) << name;     // deflated
    EXPECT_EQ(flags & 6, 6) << name;  // the fastest level
    ++entries;
  }
  EXPECT_GE(entries, 8);  // content types, relations, workbook, styles, sheet, properties...
}

}  // namespace
}  // namespace app::bll
