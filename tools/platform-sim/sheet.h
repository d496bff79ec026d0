// Reads back the first sheet of an XLSX workbook from its bytes (tests, the demo's table
// print-out, the benchmarks): every cell as text, whatever the way it is stored, with the
// format's character escapes (_xHHHH_) decoded.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace xlsx_sheet {

struct Workbook {
  std::vector<std::string> sheet_names;
  // Rows of the first sheet by row number (row 1 first); each row runs to its last written
  // cell, cells not written read as "".
  std::vector<std::vector<std::string>> rows;
};

// False with a message in `error` when the bytes are no readable workbook.
bool Read(std::string_view bytes, Workbook& out, std::string& error);

// The rows as an aligned text table (columns padded by display width).
std::string Table(const std::vector<std::vector<std::string>>& rows);

}  // namespace xlsx_sheet
