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

// The cells of one data row, pointing into the layout and into buffers of their own.
class DataRow {
 public:
  const std::vector<std::string_view>& Fill(const SheetSource& rows, std::size_t i,
                                            const std::map<std::string, std::string>& zcsxMap) {
    rows.Get(i, &row_);
    const auto seq_end = std::to_chars(seq_, seq_ + sizeof seq_, i + 1).ptr;
    gd_.clear();
    for (std::size_t g = 0; g < row_.gd.size(); ++g) {
      if (g > 0) gd_.push_back('/');
      gd_ += row_.gd[g];
    }
    auto title = zcsxMap.find(std::string(row_.record));
    cells_ = {std::string_view(seq_, static_cast<std::size_t>(seq_end - seq_)), row_.well, gd_,
              title == zcsxMap.end() ? std::string_view() : title->second};
    cells_.insert(cells_.end(), row_.ids.begin(), row_.ids.end());
    return cells_;
  }

 private:
  char seq_[24];
  std::string gd_;
  SheetSource::Row row_;
  std::vector<std::string_view> cells_;
};

// Rows above the first data row: title, count, ratio and header. They stay in view.
constexpr std::size_t kHeadRows = 4;
// Data rows whose text the column widths fit, after the header's.
constexpr std::size_t kWidthSample = 100;

// Widths that fit the header and the first data rows; the last row's number for the first.
std::vector<double> ColumnWidths(const SheetSource& rows, const std::vector<std::string_view>& head,
                                 const std::map<std::string, std::string>& zcsxMap) {
  std::vector<std::vector<std::string>> texts;
  DataRow data;
  const std::size_t r = rows.Rows();
  for (std::size_t i = 0; i < r && i < kWidthSample; ++i) {
    const auto& cells = data.Fill(rows, i, zcsxMap);
    texts.emplace_back(cells.begin(), cells.end());
  }
  if (r > kWidthSample) texts.push_back({std::to_string(r)});
  std::vector<std::vector<std::string_view>> sample = {head};
  for (const auto& t : texts) sample.emplace_back(t.begin(), t.end());
  return service::xlsx::FitColumnWidths(sample);
}

}  // namespace

service::util::Error WriteWorkbook(const std::string& path, const SheetSource& rows,
                                   const std::vector<std::string>& header,
                                   const std::map<std::string, std::string>& zcsxMap,
                                   const service::contextx::Context& ctx) {
  std::vector<std::string_view> head = {"序号", "井号", "杠点", "资产属性"};
  head.insert(head.end(), header.begin(), header.end());
  // The writer makes the file as it makes the workbook: a failure there is one of saving.
  auto out =
      service::xlsx::SheetWriter::Open(path, {.sheet_name = "sheet1",
                                              .column_widths = ColumnWidths(rows, head, zcsxMap),
                                              .frozen_rows = kHeadRows});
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

  if (auto err = sheet.AddRow(head)) return SaveError(err);

  DataRow data;
  for (std::size_t i = 0; i < r; ++i) {
    if (ctx.Done()) return service::util::Error::New("cancelled");
    const auto& row = data.Fill(rows, i, zcsxMap);
    if (auto err = TooLong(row, header)) return SaveError(err);
    if (auto err = sheet.AddRow(row)) return SaveError(err);
  }
  if (auto err = sheet.Close()) return SaveError(err);
  return {};
}

}  // namespace app::bll
