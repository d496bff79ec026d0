// The ledger workbook: one sheet "sheet1" with a title row, a count row, a ratio row, a
// header row and one data row per layout row; every cell holds text.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "internal/app/bll/layout.h"
#include "service/contextx/context.h"
#include "service/util/error.h"
#include "service/xlsx/sheet_writer.h"

namespace app::bll {

// The most characters a cell of the format holds (counted as service::xlsx counts them).
inline constexpr std::size_t kCellCharacters = service::xlsx::kMaxCellCharacters;

// The count of column k: data rows whose k-th column value is not empty (positions beyond the
// header are never counted).
std::vector<std::size_t> ColumnCounts(const SheetSource& rows, std::size_t columns);
// count / rows in single precision with two decimals; "NaN" when there are no rows.
std::string Ratio(std::size_t count, std::size_t rows);

// Writes the workbook to `path` (created or truncated), streamed row by row (service/xlsx).
// The rows above the first well stay in view, and the columns are as wide as the header and
// the first wells need. Errors carry the message "file.Save()失败:%s" (the file is made with
// the workbook, so "创建sheet失败" no longer arises); a cell longer than kCellCharacters fails
// with the well and the column it belongs to. Once `ctx` is cancelled, writing stops at the
// next row with an error; the file is then incomplete and the caller's to remove.
service::util::Error WriteWorkbook(const std::string& path, const SheetSource& rows,
                                   const std::vector<std::string>& header,
                                   const std::map<std::string, std::string>& zcsxMap,
                                   const service::contextx::Context& ctx = {});

}  // namespace app::bll
