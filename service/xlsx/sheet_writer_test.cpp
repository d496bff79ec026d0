/*
 * Writes workbooks through SheetWriter and compares what independent readers find in them with
 * what went in. Most tests go through Write, which opens, fills and closes a workbook in a
 * temporary directory, and then through Read or ReadWithOpenpyxl; those about limits and failures
 * drive the writer directly to see its errors. The texts that need care stand in one table,
 * TrickyTexts, which both feeds the rows and gives the expected result, so a new case there is
 * tried with each reader the tests use.
 */
#include "service/xlsx/sheet_writer.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "test/support/spreadsheet.h"
#include "test/support/support.h"
#include "tools/platform-sim/sheet.h"

namespace service::xlsx {
namespace {

namespace fs = std::filesystem;
using Row = std::vector<std::string>;
using Rows = std::vector<Row>;

// Writes `rows` to dir/name; every step must succeed.
fs::path Write(const test_support::TempDir& dir, const Rows& rows, const SheetOptions& o = {},
               const std::string& name = "out.xlsx") {
  const fs::path path = dir.path() / name;
  auto w = SheetWriter::Open(path.string(), o);
  EXPECT_TRUE(w.ok()) << w.error().Message();
  // EXPECT_TRUE only records the failure and goes on, so this return keeps the code below from
  // dereferencing a result that holds no writer.
  if (!w.ok()) return path;
  std::vector<std::string_view> cells;
  for (const auto& r : rows) {
    // The views point into the strings of `rows`, which outlive the AddRow call; the vector is
    // reused from row to row.
    cells.assign(r.begin(), r.end());
    auto err = (*w)->AddRow(cells);
    EXPECT_FALSE(err) << err.Message();
  }
  auto err = (*w)->Close();
  EXPECT_FALSE(err) << err.Message();
  return path;
}

// The rows as the project's reader (libzip and pugixml) finds them.
Rows Read(const fs::path& path) {
  xlsx_sheet::Workbook wb;
  std::string error;
  EXPECT_TRUE(xlsx_sheet::Read(test_support::ReadFile(path), wb, error)) << error;
  return wb.rows;
}

// What python3's zipfile and openpyxl read; their failure fails the test.
test_support::PyBook ReadWithOpenpyxl(const fs::path& path) {
  auto book = test_support::ReadWithOpenpyxl(path);
  EXPECT_EQ(book.error, "");
  return book;
}

// Makes expected rows comparable with openpyxl's, which come without empty cells at the end: {"a",
// "", "b", ""} becomes {"a", "", "b"} and {""} becomes {}. Empty cells before a filled one stay.
Rows WithoutTrailingEmpties(Rows rows) {
  for (auto& r : rows) {
    while (!r.empty() && r.back().empty()) r.pop_back();
  }
  return rows;
}

// `n` counts copies, not characters: 16383 copies of an emoji are 32766 UTF-16 units.
std::string Repeat(std::string_view s, int n) {
  std::string r;
  for (int i = 0; i < n; ++i) r += s;
  return r;
}

const std::string kFFFD = "\xEF\xBF\xBD";

// Text that the XML or the format itself gives a meaning, and how it reads back.
struct Tricky {
  const char* what;
  // Strings rather than C strings, because some cases contain a NUL byte; those are built with an
  // explicit length.
  std::string in, want;
};
const std::vector<Tricky>& TrickyTexts() {
  // Built at the first call, from within a test, so kFFFD is already initialized. The number of
  // U+FFFD follows the maximal subsequences: E2 82 is a valid beginning and gives one, whereas in
  // ED A0 80 no byte can continue the one before, which gives three. The full cell of pairs has
  // 16383 * 2 + 1 = 32767 units, exactly the limit.
  static const std::vector<Tricky> cases = {
      {"plain", "W-101", "W-101"},
      {"empty", "", ""},
      {"blank alone", " ", " "},
      {"markup", "<a href=\"x\">&amp;</a> ]]> 'q'", "<a href=\"x\">&amp;</a> ]]> 'q'"},
      {"blanks kept", "  lead and trail  ", "  lead and trail  "},
      {"tab and line feed", "\tx\ny\n", "\tx\ny\n"},
      {"carriage returns", "a\r\nb\rc", "a\r\nb\rc"},
      {"controls", std::string("\0\x01\x02\x0b\x0c\x1f\x7f", 7),
       std::string("\0\x01\x02\x0b\x0c\x1f\x7f", 7)},
      {"escape-like text", "_x0041_ _xabcd_ _x005F_ _x00_ _x1_ __x0041__",
       "_x0041_ _xabcd_ _x005F_ _x00_ _x1_ __x0041__"},
      // The escape of the control character begins with the underscore that ends "_x005F".
      {"escape-like before an escape", std::string("__x005F\0_x1\x01", 12),
       std::string("__x005F\0_x1\x01", 12)},
      {"not escape-like", "_x0041 x0041_ _x00041_ _xG0_ _X0041_ _x_",
       "_x0041 x0041_ _x00041_ _xG0_ _X0041_ _x_"},
      {"outside the basic plane", "井😀𝄞", "井😀𝄞"},
      {"noncharacters", "\xEF\xBF\xBE\xEF\xBF\xBF", "\xEF\xBF\xBE\xEF\xBF\xBF"},
      {"replacement character", kFFFD, kFFFD},
      {"stray bytes",
       "a\xff"
       "b\x80",
       "a" + kFFFD + "b" + kFFFD},
      {"truncated sequences", "\xe2\x82x\xf0\x9f\x98", kFFFD + "x" + kFFFD},
      {"surrogate", "\xed\xa0\x80", kFFFD + kFFFD + kFFFD},
      {"overlong", "\xc0\xaf\xe0\x80\xaf", Repeat(kFFFD, 5)},
      {"past U+10FFFF", "\xf4\x90\x80\x80", Repeat(kFFFD, 4)},
      {"a full cell", std::string(kMaxCellCharacters, 'x'), std::string(kMaxCellCharacters, 'x')},
      {"a full cell of pairs", Repeat("😀", kMaxCellCharacters / 2) + "x",
       Repeat("😀", kMaxCellCharacters / 2) + "x"},
  };
  return cases;
}

// One row per case: its name, the text, and a cell after it.
Rows TrickyRows() {
  Rows rows;
  for (const auto& c : TrickyTexts()) rows.push_back({c.what, c.in, "end"});
  return rows;
}

void ExpectTricky(const Rows& got, const char* reader) {
  const auto& cases = TrickyTexts();
  // The sizes must agree before got[i] is used. A failed ASSERT leaves only this function; the
  // calling test runs on.
  ASSERT_EQ(got.size(), cases.size()) << reader;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(got[i], (Row{cases[i].what, cases[i].want, "end"}))
        << reader << ": " << cases[i].what;
  }
}

TEST(SheetWriter, TrickyTextReadsBackAsItself) {
  test_support::TempDir dir;
  const auto path = Write(dir, TrickyRows());
  ExpectTricky(Read(path), "libzip + pugixml");
  // A second, unrelated reader also catches a mistake that the writer and the project's own reader
  // might share.
  ExpectTricky(ReadWithOpenpyxl(path).rows, "zipfile + openpyxl");
}

// A spreadsheet program opens the workbook and shows the same text.
TEST(SheetWriter, OpensInLibreOffice) {
  test_support::TempDir dir;
  const auto path = Write(dir, TrickyRows());
  auto sheet = test_support::ReadWithOffice(path);
  ASSERT_EQ(sheet.error, "");
  // Its cells break lines with a line feed alone: a carriage return, alone or before a line
  // feed, reads as a line feed there.
  for (auto& row : sheet.rows) {
    // Only the exact expected change is turned back. Any other text in that row stays as read and
    // fails the comparison below.
    if (row.size() > 1 && row[0] == "carriage returns" && row[1] == "a\nb\nc") row[1] = "a\r\nb\rc";
  }
  ExpectTricky(sheet.rows, "LibreOffice");
}

TEST(SheetWriter, EmptyValuesAreEmptyCells) {
  test_support::TempDir dir;
  // Covers an empty cell between filled ones, at a row's end, at its start and alone, and a row of
  // no cells. The project's reader must tell {} from {""}, as the exact comparison demands.
  const Rows rows = {{"a", "", "b", ""}, {}, {"", "x"}, {""}};
  const auto path = Write(dir, rows);
  EXPECT_EQ(Read(path), rows);
  EXPECT_EQ(ReadWithOpenpyxl(path).rows, WithoutTrailingEmpties(rows));
}

// Rows of random text across many flushes of the sheet's buffer: cells cut anywhere by the
// buffer's end still read back whole.
TEST(SheetWriter, ManyRowsReadBack) {
  const std::vector<std::string> pieces = {
      "a", "0123456789abcdef", "井号", "😀", "<&>", "_x0041_", "_", "x", " ", "\r\n", "\x01", "]]>"};
  // The fixed seed makes a failing row come back in the next run.
  std::mt19937 rng(7);
  Rows rows(20000);
  for (auto& r : rows) {
    r.resize(rng() % 12);
    for (auto& c : r) {
      // About one cell in fifty gets 2000 pieces. The longest piece has 16 characters, so a cell
      // has at most 32000 and stays below the limit of 32767.
      const int n = rng() % 50 == 0 ? 2000 : static_cast<int>(rng() % 6);
      for (int k = 0; k < n; ++k) c += pieces[rng() % pieces.size()];
    }
  }
  test_support::TempDir dir;
  auto got = Read(Write(dir, rows));
  ASSERT_EQ(got.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) ASSERT_EQ(got[i], rows[i]) << "row " << i + 1;
}

TEST(SheetWriter, NameFrozenRowsAndWidths) {
  test_support::TempDir dir;
  // The name needs escaping in XML. Four frozen rows make A5 the first cell that scrolls, and the
  // width 0 leaves column B out of the widths read back.
  SheetOptions o{.sheet_name = "台账 & <\"x\">", .column_widths = {12.5, 0, 3}, .frozen_rows = 4};
  const auto path = Write(dir, {{"h"}}, o);
  auto book = ReadWithOpenpyxl(path);
  EXPECT_EQ(book.title, o.sheet_name);
  EXPECT_EQ(book.freeze, "A5");
  EXPECT_EQ(book.widths, "A=12.5 C=3");

  const Row header = {"序号", "井号", "", "a much longer text than the rest"};
  const Row data = {"1", "W-1", "x", "y"};
  const std::vector<std::vector<std::string_view>> sample = {{header.begin(), header.end()},
                                                             {data.begin(), data.end()}};
  // Each expected width is one more than the widest text, up to the cap: two wide characters count
  // 4 and give 5, "x" gives 2, and the last header's 32 characters are cut to 20.
  EXPECT_EQ(FitColumnWidths(sample, 20), (std::vector<double>{5, 5, 2, 20}));
}

TEST(SheetWriter, RefusedOptions) {
  test_support::TempDir dir;
  const auto path = (dir.path() / "x.xlsx").string();
  // Each entry breaks one rule, several just past the bound: 32 characters for 31, a width of 256
  // for 255, and as many frozen rows as the sheet has. The name of 31 characters below must pass.
  const SheetOptions bad[] = {
      {.sheet_name = ""},         {.sheet_name = std::string(32, 'n')},
      {.sheet_name = "a/b"},      {.sheet_name = "a[1]"},
      {.sheet_name = "'quoted'"}, {.sheet_name = "tab\there"},
      {.sheet_name = "bad\xff"},  {.column_widths = {256}},
      {.column_widths = {-1}},    {.frozen_rows = kMaxRows},
  };
  for (const auto& o : bad) {
    auto w = SheetWriter::Open(path, o);
    EXPECT_FALSE(w.ok()) << o.sheet_name;
  }
  EXPECT_TRUE(SheetWriter::Open(path, {.sheet_name = std::string(31, 'n')}).ok());
}

// A cell over the limit is refused with its place before anything of the row is written, and
// the workbook goes on.
TEST(SheetWriter, CellLimit) {
  // An empty `error` means that the row is accepted. The last case holds 32767 characters in 98301
  // bytes, which shows that the limit counts characters, not bytes.
  struct {
    std::string text;
    std::string error;
  } cases[] = {
      {std::string(kMaxCellCharacters + 1, 'x'),
       "cell B2 (row 2, column 2) has 32768 characters, more than a cell's 32767"},
      // Characters beyond the basic plane count two, as spreadsheet programs count them.
      {Repeat("😀", kMaxCellCharacters / 2 + 1),
       "cell B2 (row 2, column 2) has 32768 characters, more than a cell's 32767"},
      {Repeat("\xff", kMaxCellCharacters + 1),
       "cell B2 (row 2, column 2) has 32768 characters, more than a cell's 32767"},
      {Repeat("井", kMaxCellCharacters), ""},
  };
  for (const auto& c : cases) {
    test_support::TempDir dir;
    const auto path = (dir.path() / "x.xlsx").string();
    auto w = SheetWriter::Open(path, {});
    ASSERT_TRUE(w.ok());
    std::vector<std::string_view> row = {"first"};
    ASSERT_FALSE((*w)->AddRow(row));
    // The first cell is within the limit, so if cells were written before all were checked, "ok"
    // would turn up in the file.
    row = {"ok", c.text};
    EXPECT_EQ((*w)->AddRow(row).Message(), c.error);
    row = {"next"};
    ASSERT_FALSE((*w)->AddRow(row));
    ASSERT_FALSE((*w)->Close());
    // After a refusal "next" takes row 2, the number the refused row would have had.
    Rows want = {{"first"}, {"next"}};
    if (c.error.empty()) want.insert(want.begin() + 1, {"ok", c.text});
    EXPECT_EQ(Read(path), want);
  }
}

TEST(SheetWriter, SheetLimits) {
  test_support::TempDir dir;
  const auto path = (dir.path() / "x.xlsx").string();
  auto w = SheetWriter::Open(path, {});
  ASSERT_TRUE(w.ok());
  std::vector<std::string> wide(kMaxColumns + 1, "");
  // The last permitted column. The row is first one cell too wide; pop_back then removes the extra
  // cell and leaves this one at the end.
  wide[kMaxColumns - 1] = "last";
  std::vector<std::string_view> row(wide.begin(), wide.end());
  EXPECT_EQ((*w)->AddRow(row).Message(),
            "row 1 has 16385 cells, more than the sheet's 16384 columns");
  row.pop_back();
  ASSERT_FALSE((*w)->AddRow(row));
  // Row 1 is written already, so the loop adds rows 2 to 1048575 and "bottom" lands on 1048576,
  // the last one.
  for (std::size_t r = 1; r < kMaxRows - 1; ++r) ASSERT_FALSE((*w)->AddRow({}));
  row = {"bottom"};
  ASSERT_FALSE((*w)->AddRow(row));
  EXPECT_EQ((*w)->AddRow(row).Message(), "row 1048577 lies beyond the sheet's last row, 1048576");
  ASSERT_FALSE((*w)->Close());

  auto rows = Read(path);
  ASSERT_EQ(rows.size(), kMaxRows);
  ASSERT_EQ(rows[0].size(), kMaxColumns);
  EXPECT_EQ(rows[0].back(), "last");
  EXPECT_EQ(rows.back(), Row{"bottom"});
}

TEST(SheetWriter, FileErrors) {
  auto missing = SheetWriter::Open("/nonexistent-dir/x.xlsx", {});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "create /nonexistent-dir/x.xlsx: No such file or directory");

  // A full disk: the first failed write is the answer of every later call.
  auto w = SheetWriter::Open("/dev/full", {});
  // Output is buffered, so the full disk may show in Open or only after many rows; the test takes
  // either. When Open fails, `err` is set and the loop never touches `w`.
  service::util::Error err = w.ok() ? service::util::Error{} : w.error();
  std::mt19937_64 rng(1);
  for (int i = 0; i < 200000 && !err; ++i) {
    const std::string id = std::to_string(rng());  // hardly compressible
    std::vector<std::string_view> row = {id};
    err = (*w)->AddRow(row);
  }
  if (w.ok()) {
    // Close must repeat the kept error rather than report success or a different failure.
    auto closed = (*w)->Close();
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed.Message(), "write the workbook: No space left on device");
  }
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "write the workbook: No space left on device");
}

}  // namespace
}  // namespace service::xlsx
