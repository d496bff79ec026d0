#include "internal/app/bll/workbook.h"

#include <dlfcn.h>
#include <xlsxwriter.h>
#include <xlsxwriter/third_party/zip.h>

#include <cmath>
#include <cstdio>
#include <memory>

// The writer deflates every part of the package at zlib's default level (6) and offers no
// setting for it. A ledger's sheet is tens of megabytes of XML around random ids: at level 1
// it deflates in about a third of the time, for a file about a seventh larger. Exports run
// for many callers on few cores, so the service takes the faster level. The writer opens
// each part through this function of its zip library; the definition here comes first in
// the lookup order and passes the call on with the default level replaced.
extern "C" int zipOpenNewFileInZip4_64(zipFile file, const char* filename,
                                       const zip_fileinfo* zipfi, const void* extrafield_local,
                                       uInt size_extrafield_local, const void* extrafield_global,
                                       uInt size_extrafield_global, const char* comment, int method,
                                       int level, int raw, int windowBits, int memLevel,
                                       int strategy, const char* password, uLong crcForCrypting,
                                       uLong versionMadeBy, uLong flagBase, int zip64) {
  using Open = decltype(&zipOpenNewFileInZip4_64);
  static const auto next = reinterpret_cast<Open>(::dlsym(RTLD_NEXT, "zipOpenNewFileInZip4_64"));
  if (next == nullptr) return ZIP_INTERNALERROR;
  if (level == Z_DEFAULT_COMPRESSION) level = app::bll::kDeflateLevel;
  return next(file, filename, zipfi, extrafield_local, size_extrafield_local, extrafield_global,
              size_extrafield_global, comment, method, level, raw, windowBits, memLevel, strategy,
              password, crcForCrypting, versionMadeBy, flagBase, zip64);
}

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

struct WorkbookCloser {
  void operator()(lxw_workbook* wb) const {
    // Only reached on an error path; the file it leaves behind is removed by the caller.
    if (wb != nullptr) workbook_close(wb);
  }
};

// Appends text cells to rows in order. The writer's constant-memory mode streams each row
// to disk once the next begins, so rows must be written strictly in order.
class SheetWriter {
 public:
  SheetWriter(lxw_worksheet* ws, lxw_format* blank) : ws_(ws), blank_(blank) {}

  service::util::Error Row(const std::vector<std::string_view>& cells) {
    for (std::size_t c = 0; c < cells.size(); ++c) {
      if (auto err = Cell(c, cells[c])) return err;
    }
    ++row_;
    return {};
  }
  service::util::Error Cell(std::size_t col, std::string_view text) {
    if (row_ >= LXW_ROW_MAX || col >= LXW_COL_MAX) {
      return service::util::Error::New(
          fmt::format("cell row {} column {} lies outside the sheet's {} rows "
                      "and {} columns",
                      row_ + 1, col + 1, LXW_ROW_MAX, LXW_COL_MAX));
    }
    lxw_error e;
    if (text.empty()) {
      // An empty text is kept as an (empty) cell of its own.
      e = worksheet_write_blank(ws_, row_, static_cast<lxw_col_t>(col), blank_);
    } else {
      buf_.assign(text);
      e = worksheet_write_string(ws_, row_, static_cast<lxw_col_t>(col), buf_.c_str(), nullptr);
    }
    if (e != LXW_NO_ERROR) {
      return service::util::Error::New(
          fmt::format("cell row {} column {}: {}", row_ + 1, col + 1, lxw_strerror(e)));
    }
    return {};
  }

 private:
  lxw_worksheet* ws_;
  lxw_format* blank_;
  lxw_row_t row_ = 0;
  std::string buf_;
};

service::util::Error SaveError(const service::util::Error& cause) {
  return service::util::Error::Wrap(cause, "file.Save()失败:" + cause.Message());
}

// Characters of UTF-8 text: the bytes that do not continue a character.
std::size_t Characters(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) n += (c & 0xc0) != 0x80;
  return n;
}

// A data row's cell over the format's limit, named by its well and column.
service::util::Error TooLong(const std::vector<std::string_view>& cells,
                             const std::vector<std::string>& header) {
  static const char* const kFixed[] = {"序号", "井号", "杠点", "资产属性"};
  for (std::size_t c = 0; c < cells.size(); ++c) {
    if (cells[c].size() <= kCellCharacters) continue;  // no more characters than bytes
    const std::size_t n = Characters(cells[c]);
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

service::util::Error WriteWorkbook(const std::string& path, const std::string& tmpdir,
                                   const SheetSource& rows, const std::vector<std::string>& header,
                                   const std::map<std::string, std::string>& zcsxMap,
                                   const service::contextx::Context& ctx) {
  std::string tmp = tmpdir;
  lxw_workbook_options options{};
  options.constant_memory = LXW_TRUE;
  options.tmpdir = tmp.empty() ? nullptr : tmp.data();
  options.use_zip64 = LXW_TRUE;
  std::unique_ptr<lxw_workbook, WorkbookCloser> wb(workbook_new_opt(path.c_str(), &options));
  if (!wb) {
    auto cause = service::util::Error::New("cannot create the workbook (out of memory)");
    return service::util::Error::Wrap(cause, "创建sheet失败:" + cause.Message());
  }
  lxw_worksheet* ws = workbook_add_worksheet(wb.get(), "sheet1");
  if (ws == nullptr) {
    auto cause = service::util::Error::New("cannot add the sheet \"sheet1\"");
    return service::util::Error::Wrap(cause, "创建sheet失败:" + cause.Message());
  }
  lxw_format* blank = workbook_add_format(wb.get());
  // A format without properties shares the default style; remember its index so the writer
  // does not look it up again for every empty cell (most of the sheet's cells).
  if (blank != nullptr) blank->xf_index = lxw_format_get_xf_index(blank);
  SheetWriter out(ws, blank);

  const std::size_t n = header.size();
  const std::size_t r = rows.Rows();
  if (auto err = out.Row({"单井安装台帐表"})) return SaveError(err);

  auto counts = ColumnCounts(rows, n);
  std::vector<std::string> texts;
  texts.reserve(n + 4);
  texts = {"计数", std::to_string(r), "", ""};
  for (auto c : counts) texts.push_back(std::to_string(c));
  std::vector<std::string_view> cells(texts.begin(), texts.end());
  if (auto err = out.Row(cells)) return SaveError(err);

  texts = {"比例", "", "", ""};
  for (auto c : counts) texts.push_back(Ratio(c, r));
  cells.assign(texts.begin(), texts.end());
  if (auto err = out.Row(cells)) return SaveError(err);

  cells = {"序号", "井号", "杠点", "资产属性"};
  cells.insert(cells.end(), header.begin(), header.end());
  if (auto err = out.Row(cells)) return SaveError(err);

  std::string seq, gd;
  SheetSource::Row row;
  for (std::size_t i = 0; i < r; ++i) {
    if (ctx.Done()) return service::util::Error::New("cancelled");
    rows.Get(i, &row);
    seq = std::to_string(i + 1);
    gd.clear();
    for (std::size_t g = 0; g < row.gd.size(); ++g) {
      if (g > 0) gd.push_back('/');
      gd += row.gd[g];
    }
    auto title = zcsxMap.find(std::string(row.record));
    cells = {seq, row.well, gd, title == zcsxMap.end() ? std::string_view() : title->second};
    cells.insert(cells.end(), row.ids.begin(), row.ids.end());
    if (auto err = TooLong(cells, header)) return SaveError(err);
    if (auto err = out.Row(cells)) return SaveError(err);
  }

  lxw_error e = workbook_close(wb.release());
  if (e != LXW_NO_ERROR) return SaveError(service::util::Error::New(lxw_strerror(e)));
  return {};
}

}  // namespace app::bll
