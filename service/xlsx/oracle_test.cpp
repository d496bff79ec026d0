// The writer against an established one: random ledger-like sheets written by both read back
// cell for cell the same, by the project's reader, by python3's openpyxl and by LibreOffice.
// libxlsxwriter serves as the oracle for the text both can carry (it leaves ill-formed UTF-8,
// carriage returns and escape-like text as they are, so those stay out here; sheet_writer_test.cpp
// covers them).
#include <gtest/gtest.h>
#include <xlsxwriter.h>

#include <random>

#include "service/xlsx/sheet_writer.h"
#include "test/support/spreadsheet.h"
#include "test/support/support.h"
#include "tools/platform-sim/sheet.h"

namespace service::xlsx {
namespace {

using Rows = std::vector<std::vector<std::string>>;

Rows Read(const std::filesystem::path& path) {
  xlsx_sheet::Workbook wb;
  std::string error;
  EXPECT_TRUE(xlsx_sheet::Read(test_support::ReadFile(path), wb, error)) << error;
  return wb.rows;
}

void WriteOracle(const std::string& path, const Rows& rows) {
  lxw_workbook_options opt{};
  opt.constant_memory = LXW_TRUE;
  lxw_workbook* wb = workbook_new_opt(path.c_str(), &opt);
  ASSERT_NE(wb, nullptr);
  lxw_worksheet* ws = workbook_add_worksheet(wb, "sheet1");
  // A blank cell is written only with a format; without one the oracle leaves it out.
  lxw_format* blank = workbook_add_format(wb);
  for (std::size_t r = 0; r < rows.size(); ++r) {
    for (std::size_t c = 0; c < rows[r].size(); ++c) {
      const auto row = static_cast<lxw_row_t>(r);
      const auto col = static_cast<lxw_col_t>(c);
      if (rows[r][c].empty()) {
        worksheet_write_blank(ws, row, col, blank);
      } else {
        worksheet_write_string(ws, row, col, rows[r][c].c_str(), nullptr);
      }
    }
  }
  ASSERT_EQ(workbook_close(wb), LXW_NO_ERROR);
}

TEST(SheetWriterOracle, RandomLedgersReadTheSame) {
  const std::vector<std::string> pieces = {"5f3a9c0e1b2d4f6a8c0e1b2d",
                                           "W-",
                                           "井号",
                                           "抽油机",
                                           "😀",
                                           "<",
                                           ">",
                                           "&",
                                           "\"",
                                           "'",
                                           "]]>",
                                           " ",
                                           "\t",
                                           "\n",
                                           "\x01",
                                           "\x1f",
                                           "_",
                                           "x",
                                           "41",
                                           "/",
                                           "é",
                                           "NaN",
                                           "0.40"};
  std::mt19937 rng(11);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    Rows rows(1 + rng() % 300);
    const std::size_t width = 1 + rng() % 20;
    for (auto& row : rows) {
      row.resize(rng() % (width + 1));
      for (auto& cell : row) {
        if (rng() % 3 == 0) continue;  // empty
        for (int k = 1 + rng() % 4; k > 0; --k) cell += pieces[rng() % pieces.size()];
      }
    }
    test_support::TempDir dir;
    const auto ours = dir.path() / "ours.xlsx", theirs = dir.path() / "theirs.xlsx";
    auto w = SheetWriter::Open(ours.string(), {});
    ASSERT_TRUE(w.ok()) << w.error().Message();
    for (const auto& row : rows) {
      std::vector<std::string_view> cells(row.begin(), row.end());
      ASSERT_FALSE((*w)->AddRow(cells));
    }
    ASSERT_FALSE((*w)->Close());
    WriteOracle(theirs.string(), rows);

    const Rows a = Read(ours), b = Read(theirs);
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t r = 0; r < a.size(); ++r) ASSERT_EQ(a[r], b[r]) << "row " << r + 1;
    // The independent readers, on the first rounds only: each run costs a process.
    if (round < 4) {
      auto py_a = test_support::ReadWithOpenpyxl(ours),
           py_b = test_support::ReadWithOpenpyxl(theirs);
      ASSERT_EQ(py_a.error, "");
      ASSERT_EQ(py_b.error, "");
      EXPECT_EQ(py_a.rows, py_b.rows);
    }
    if (round == 0) {
      auto office_a = test_support::ReadWithOffice(ours);
      auto office_b = test_support::ReadWithOffice(theirs);
      ASSERT_EQ(office_a.error, "");
      ASSERT_EQ(office_b.error, "");
      EXPECT_EQ(office_a.rows, office_b.rows);
      EXPECT_GT(office_a.rows.size(), 0u);
    }
  }
}

}  // namespace
}  // namespace service::xlsx
