#include "internal/app/bll/workbook.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "service/xlsx/sheet_writer.h"

namespace app::bll {

namespace entity = app::model::entity;

std::vector<std::size_t> ColumnCounts(const SheetSource& rows, std::size_t columns) {
  std::vector<std::size_t> counts(columns, 0);
  SheetSource::Row row;
  for (std::size_t i = 0; i < rows.Rows(); ++i) {
    rows.Get(i, &row);
    for (std::size_t j = 0; j < row.ids.size() && j < columns; ++j) {
      if (!row.ids[j].empty()) ++counts[j];
    }
  }
  return counts;
}

std::string Ratio(std::size_t count, std::size_t rows) {
  // Single precision on purpose: 3 of 40 reads 0.08 here, 0.07 in double precision.
  float ratio = static_cast<float>(count) / static_cast<float>(rows);
  if (std::isnan(ratio)) return "NaN";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", static_cast<double>(ratio));
  return buf;
}

namespace {

service::util::Error SaveError(const service::util::Error& cause) {
  return service::util::Error::Wrap(cause, "file.Save()失败:" + cause.Message());
}

// A data row's cell over the format's limit, named by its well and column.
service::util::Error TooLong(const std::vector<std::string_view>& cells,
                             const std::vector<std::string>& header) {
  static const char* const kFixed[] = {"序号", "井号", "杠点", "资产属性"};
  for (std::size_t c = 0; c < cells.size(); ++c) {
    if (cells[c].size() <= kCellCharacters) continue;  // no more characters than bytes
    const std::size_t n = service::xlsx::CellCharacters(cells[c]);
    if (n <= kCellCharacters) continue;
    std::string column = c < 4                   ? kFixed[c]
                         : c - 4 < header.size() ? header[c - 4]
                                                 : fmt::format("第{}列", c + 1);
    return service::util::Error::New(fmt::format(
        "井[{}]的{}单元格有{}个字符,超出单元格上限{}个字符", cells[1], column, n, kCellCharacters));
  }
  return {};
}

}  // namespace

service::util::Error WriteWorkbook(const std::string& path, const std::string& /*tmpdir*/,
                                   const SheetSource& rows, const std::vector<std::string>& header,
                                   const std::map<std::string, std::string>& zcsxMap,
                                   const service::contextx::Context& ctx) {
  // The writer makes the file as it makes the workbook: a failure there is one of saving.
  auto out = service::xlsx::SheetWriter::Open(path, {.sheet_name = "sheet1"});
  if (!out.ok()) return SaveError(out.error());
  service::xlsx::SheetWriter& sheet = **out;

  const std::size_t n = header.size();
  const std::size_t r = rows.Rows();
  std::vector<std::string_view> cells = {"单井安装台帐表"};
  if (auto err = sheet.AddRow(cells)) return SaveError(err);

  auto counts = ColumnCounts(rows, n);
  std::vector<std::string> texts;
  texts.reserve(n + 4);
  texts = {"计数", std::to_string(r), "", ""};
  for (auto c : counts) texts.push_back(std::to_string(c));
  cells.assign(texts.begin(), texts.end());
  if (auto err = sheet.AddRow(cells)) return SaveError(err);

  texts = {"比例", "", "", ""};
  for (auto c : counts) texts.push_back(Ratio(c, r));
  cells.assign(texts.begin(), texts.end());
  if (auto err = sheet.AddRow(cells)) return SaveError(err);

  cells = {"序号", "井号", "杠点", "资产属性"};
  cells.insert(cells.end(), header.begin(), header.end());
  if (auto err = sheet.AddRow(cells)) return SaveError(err);

  char seq[24];
  std::string gd;
  SheetSource::Row row;
  for (std::size_t i = 0; i < r; ++i) {
    if (ctx.Done()) return service::util::Error::New("cancelled");
    rows.Get(i, &row);
    const auto seq_end = std::to_chars(seq, seq + sizeof seq, i + 1).ptr;
    gd.clear();
    for (std::size_t g = 0; g < row.gd.size(); ++g) {
      if (g > 0) gd.push_back('/');
      gd += row.gd[g];
    }
    auto title = zcsxMap.find(std::string(row.record));
    cells = {std::string_view(seq, static_cast<std::size_t>(seq_end - seq)), row.well, gd,
             title == zcsxMap.end() ? std::string_view() : title->second};
    cells.insert(cells.end(), row.ids.begin(), row.ids.end());
    if (auto err = TooLong(cells, header)) return SaveError(err);
    if (auto err = sheet.AddRow(cells)) return SaveError(err);
  }
  if (auto err = sheet.Close()) return SaveError(err);
  return {};
}

}  // namespace app::bll
