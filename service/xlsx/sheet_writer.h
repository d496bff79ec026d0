// A workbook of one sheet of text cells, streamed into an XLSX file row by row: the sheet's
// XML goes through a fixed buffer and a deflate stream straight into its ZIP entry, so memory
// stays the same however many rows are written, and nothing goes to a temporary file.
//
// Every value is written as an inline string holding its text; an empty value is an empty
// cell (one without value, which readers show empty). Text is taken as UTF-8 and reads back
// as itself, blanks at either end, characters XML forbids and text that looks like the
// format's _xHHHH_ escapes included, except that each maximal ill-formed UTF-8 subsequence
// becomes U+FFFD (cell_text.h has the rules). Limits of the format are errors: a cell of more
// than kMaxCellCharacters characters, a row past kMaxRows, a cell past kMaxColumns. Adding a
// row allocates nothing, unless the row is wider than every one before.
//
// Usage: Open, AddRow for each row in order, Close. A row refused for a limit leaves the
// workbook as it was. A failure to write the file is kept: every later call returns it, and
// the incomplete file is the caller's to remove.
// Not thread-safe: one thread writes one workbook.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "service/util/error.h"

namespace service::xlsx {

inline constexpr std::size_t kMaxCellCharacters = 32767;
inline constexpr std::size_t kMaxRows = 1048576;
inline constexpr std::size_t kMaxColumns = 16384;

struct SheetOptions {
  // 1 to 31 characters, none of []:*?/\ and not beginning or ending with an apostrophe.
  std::string sheet_name = "sheet1";
  // Widths of the first columns in characters (at most 255); 0 leaves a column's default.
  std::vector<double> column_widths;
  // The rows above a frozen pane split (0: none), e.g. 1 keeps a header row in view.
  std::size_t frozen_rows = 0;
};

// The characters `text` holds as a cell, counted against kMaxCellCharacters: in UTF-16 units
// as spreadsheet programs count them (one beyond the Basic Multilingual Plane counts two),
// once ill-formed UTF-8 is mended (each ill-formed subsequence is one U+FFFD).
std::size_t CellCharacters(std::string_view text);

// Column widths that fit the widest text of each column in `sample` (e.g. the header and
// the first rows), counting East Asian wide characters twice, capped at `max_width`.
std::vector<double> FitColumnWidths(std::span<const std::vector<std::string_view>> sample,
                                    double max_width = 60);

class SheetWriter {
 public:
  // Creates or truncates `path` and writes the package's fixed parts.
  static service::util::Result<std::unique_ptr<SheetWriter>> Open(const std::string& path,
                                                                  const SheetOptions& options);
  // Without Close, the file is left incomplete.
  ~SheetWriter();
  SheetWriter(const SheetWriter&) = delete;
  SheetWriter& operator=(const SheetWriter&) = delete;

  // Appends the next row, its cells from column A on. A row of no cells stays empty. A cell
  // over the limit fails before anything of the row is written; the error names the cell
  // (row and column numbers from 1, and its A1 reference).
  service::util::Error AddRow(std::span<const std::string_view> cells);
  // Ends the sheet and the package. The first error of the workbook, if any.
  service::util::Error Close();

 private:
  struct Impl;
  explicit SheetWriter(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace service::xlsx
