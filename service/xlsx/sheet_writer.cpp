/*
 * Writes a workbook of one sheet straight to its file, row by row, without holding the rows in
 * memory. Open checks the options, writes the small fixed parts and leaves the sheet's ZIP entry
 * open; AddRow appends XML to a buffer that is passed to the ZIP writer when space runs short;
 * Close ends the XML, the entry and the archive. The calls share one Impl, whose first write error
 * sticks. Cell texts are stored inline in the sheet, so no table of shared strings is needed.
 */
#include "service/xlsx/sheet_writer.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "service/xlsx/cell_text.h"
#include "service/xlsx/zip.h"

namespace service::xlsx {

using service::util::Error;
using service::util::Result;

namespace {

// These are macros, not constants, so that the compiler joins them with the neighbouring literals
// into one string.
#define XML_HEAD "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
#define NS_MAIN "http://schemas.openxmlformats.org/spreadsheetml/2006/main"
#define NS_PKG_REL "http://schemas.openxmlformats.org/package/2006/relationships"
#define NS_DOC_REL "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
#define CT_OFFICE "application/vnd.openxmlformats-officedocument."

// Each Override must match the name of a part that Open adds; the .rels parts are covered by the
// Default for their extension.
constexpr std::string_view kContentTypes = XML_HEAD
    "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
    "<Default Extension=\"rels\" "
    "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
    "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
    "<Override PartName=\"/xl/workbook.xml\" "
    "ContentType=\"" CT_OFFICE
    "spreadsheetml.sheet.main+xml\"/>"
    "<Override PartName=\"/xl/worksheets/sheet1.xml\" "
    "ContentType=\"" CT_OFFICE
    "spreadsheetml.worksheet+xml\"/>"
    "<Override PartName=\"/xl/styles.xml\" "
    "ContentType=\"" CT_OFFICE
    "spreadsheetml.styles+xml\"/>"
    "<Override PartName=\"/docProps/core.xml\" "
    "ContentType=\"application/vnd.openxmlformats-package.core-properties+xml\"/>"
    "<Override PartName=\"/docProps/app.xml\" "
    "ContentType=\"" CT_OFFICE
    "extended-properties+xml\"/>"
    "</Types>";

constexpr std::string_view kRootRels = XML_HEAD "<Relationships xmlns=\"" NS_PKG_REL
                                                "\">"
                                                "<Relationship Id=\"rId1\" Type=\"" NS_DOC_REL
                                                "/officeDocument\" "
                                                "Target=\"xl/workbook.xml\"/>"
                                                "<Relationship Id=\"rId2\" Type=\"" NS_PKG_REL
                                                "/metadata/core-properties\" "
                                                "Target=\"docProps/core.xml\"/>"
                                                "<Relationship Id=\"rId3\" Type=\"" NS_DOC_REL
                                                "/extended-properties\" "
                                                "Target=\"docProps/app.xml\"/>"
                                                "</Relationships>";

constexpr std::string_view kCore = XML_HEAD
    "<cp:coreProperties "
    "xmlns:cp=\"http://schemas.openxmlformats.org/package/2006/metadata/core-properties\" "
    "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" xmlns:dcterms=\"http://purl.org/dc/terms/\" "
    "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"/>";

constexpr std::string_view kApp = XML_HEAD
    "<Properties "
    "xmlns=\"http://schemas.openxmlformats.org/officeDocument/2006/extended-properties\" "
    "xmlns:vt=\"http://schemas.openxmlformats.org/officeDocument/2006/docPropsVTypes\"/>";

// The sheet element that Workbook() writes refers to rId1, so the two must change together.
constexpr std::string_view kWorkbookRels = XML_HEAD "<Relationships xmlns=\"" NS_PKG_REL
                                                    "\">"
                                                    "<Relationship Id=\"rId1\" Type=\"" NS_DOC_REL
                                                    "/worksheet\" "
                                                    "Target=\"worksheets/sheet1.xml\"/>"
                                                    "<Relationship Id=\"rId2\" Type=\"" NS_DOC_REL
                                                    "/styles\" Target=\"styles.xml\"/>"
                                                    "</Relationships>";

// The one cell format every cell uses: the default one.
constexpr std::string_view kStyles = XML_HEAD
    "<styleSheet xmlns=\"" NS_MAIN
    "\">"
    "<fonts count=\"1\"><font><sz val=\"11\"/><name val=\"Calibri\"/><family val=\"2\"/>"
    "</font></fonts>"
    "<fills count=\"2\"><fill><patternFill patternType=\"none\"/></fill>"
    "<fill><patternFill patternType=\"gray125\"/></fill></fills>"
    "<borders count=\"1\"><border><left/><right/><top/><bottom/><diagonal/></border></borders>"
    "<cellStyleXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\"/>"
    "</cellStyleXfs>"
    "<cellXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\" "
    "xfId=\"0\"/></cellXfs>"
    "<cellStyles count=\"1\"><cellStyle name=\"Normal\" xfId=\"0\" builtinId=\"0\"/>"
    "</cellStyles>"
    "</styleSheet>";

// The name lands in a double-quoted attribute, so the quote is escaped along with & and <, while >
// and the apostrophe may stand as they are. A name like A<B becomes A&lt;B.
std::string Workbook(std::string_view sheet_name) {
  std::string name;
  for (char c : sheet_name) {
    switch (c) {
      case '&':
        name += "&amp;";
        break;
      case '<':
        name += "&lt;";
        break;
      case '"':
        name += "&quot;";
        break;
      default:
        name += c;
    }
  }
  return XML_HEAD "<workbook xmlns=\"" NS_MAIN "\" xmlns:r=\"" NS_DOC_REL
                  "\">"
                  "<bookViews><workbookView/></bookViews><sheets><sheet name=\"" +
         name + "\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>";
}

// Encoding is checked first, so the count that follows is of real characters. CellCharacters
// counts two for a code point above U+FFFF: 15 emoji make 30 and pass, 16 make 32 and are refused.
Error CheckSheetName(std::string_view name) {
  auto bad = [&](std::string_view why) {
    return Error::New(fmt::format("sheet name \"{}\": {}", name, why));
  };
  if (!WellFormedUtf8(name)) return bad("not UTF-8");
  const std::size_t n = CellCharacters(name);
  if (n == 0 || n > 31) return bad("a sheet name has 1 to 31 characters");
  for (unsigned char c : name) {
    // Testing for controls first also keeps a zero byte from strchr, which would find it as the
    // terminator of the list. Bytes of multi-byte characters are 0x80 or above and match nothing
    // here.
    if (c < 0x20 || c == 0x7f || std::strchr("[]:*?/\\", c) != nullptr) {
      return bad("a sheet name holds none of []:*?/\\ and no control character");
    }
  }
  // front() and back() need a name that is not empty, which the length check above ensures.
  if (name.front() == '\'' || name.back() == '\'') {
    return bad("a sheet name neither begins nor ends with an apostrophe");
  }
  return {};
}

// The sheet's XML up to its first row.
Result<std::string> SheetHead(const SheetOptions& o) {
  std::string s = XML_HEAD "<worksheet xmlns=\"" NS_MAIN "\" xmlns:r=\"" NS_DOC_REL
                           "\">"
                           "<sheetViews><sheetView tabSelected=\"1\" workbookViewId=\"0\">";
  if (o.frozen_rows >= kMaxRows) {
    return Error::New(fmt::format("a pane frozen below row {} leaves no row of the sheet's {}",
                                  o.frozen_rows, kMaxRows));
  }
  // The pane's first scrolling row is the one after the frozen ones: with 1 frozen row, ySplit is
  // 1 and the top left cell is A2. That row must exist, hence the limit above.
  if (o.frozen_rows > 0) {
    s += fmt::format(
        "<pane ySplit=\"{0}\" topLeftCell=\"A{1}\" activePane=\"bottomLeft\" state=\"frozen\"/>"
        "<selection pane=\"bottomLeft\" activeCell=\"A{1}\" sqref=\"A{1}\"/>",
        o.frozen_rows, o.frozen_rows + 1);
  }
  s += "</sheetView></sheetViews><sheetFormatPr defaultRowHeight=\"15\"/>";
  if (o.column_widths.size() > kMaxColumns) {
    return Error::New(fmt::format("{} column widths for a sheet of {} columns",
                                  o.column_widths.size(), kMaxColumns));
  }
  std::string cols;
  for (std::size_t i = 0; i < o.column_widths.size(); ++i) {
    const double w = o.column_widths[i];
    // Written as a negated range so that NaN, for which every comparison is false, is refused too.
    if (!(w >= 0 && w <= 255)) {
      return Error::New(fmt::format("column {} width {}: widths run from 0 to 255", i + 1, w));
    }
    // Width 0 means the default width: the column gets no element but still counts. Widths 12, 0,
    // 8 describe columns 1 and 3.
    if (w > 0) {
      cols +=
          fmt::format("<col min=\"{0}\" max=\"{0}\" width=\"{1}\" customWidth=\"1\"/>", i + 1, w);
    }
  }
  // The format wants at least one col inside cols, so the element is left out when there is none.
  if (!cols.empty()) s += "<cols>" + cols + "</cols>";
  s += "<sheetData>";
  return s;
}

// The letters of column `i` (from 0): A, ..., Z, AA, ..., XFD.
std::array<char, 4> ColumnLetters(std::size_t i) {
  std::array<char, 4> r{};
  char tmp[3];
  int n = 0;
  // There is no zero digit in column letters, so 1 is taken off before each division. For i = 27,
  // v = 28 gives B and leaves 1, which gives A; reversed below, that is AB.
  for (std::size_t v = i + 1; v > 0; v = (v - 1) / 26)
    tmp[n++] = static_cast<char>('A' + (v - 1) % 26);
  for (int k = 0; k < n; ++k) r[k] = tmp[n - 1 - k];
  // The last byte holds the number of letters, not a character, so the array must not be read as a
  // C string.
  r[3] = static_cast<char>(n);
  return r;
}

// Here `row` counts from 1 and `col` from 0: row 3, column 27 is AB3.
std::string CellName(std::size_t row, std::size_t col) {
  auto l = ColumnLetters(col);
  return std::string(l.data(), static_cast<std::size_t>(l[3])) + std::to_string(row);
}

}  // namespace

// Each column gets its widest sampled text plus one, capped at `max_width`: a cell with 井号 asks
// for 4 + 1 = 5. A column with nothing but empty cells stays at 0, which SheetHead takes as the
// default width. Columns past kMaxColumns are ignored.
std::vector<double> FitColumnWidths(std::span<const std::vector<std::string_view>> sample,
                                    double max_width) {
  std::vector<double> widths;
  for (const auto& row : sample) {
    if (widths.size() < row.size()) widths.resize(std::min(row.size(), kMaxColumns), 0);
    for (std::size_t c = 0; c < widths.size() && c < row.size(); ++c) {
      if (row[c].empty()) continue;
      // A character more than the text, for the cell's margins.
      const double w = static_cast<double>(DisplayWidth(row[c])) + 1;
      widths[c] = std::min(std::max(widths[c], w), max_width);
    }
  }
  return widths;
}

// Bytes from `buf` up to `pos` wait to be compressed, and `pos` never passes `end`. The pointers
// are initialised from `buf`, so they must stay declared after it.
struct SheetWriter::Impl {
  std::unique_ptr<ZipWriter> zip;
  Error failed;  // the first error writing the file; every later call returns it
  bool closed = false;
  std::size_t rows = 0;
  // The current row's number in decimal.
  char row_digits[8] = {};
  // Digits in use, 0 until the first row.
  std::size_t row_len = 0;
  // Letters of the columns of the widest row so far.
  std::vector<std::array<char, 4>> columns;
  // The sheet's XML not yet deflated.
  static constexpr std::size_t kBuf = 128 * 1024;
  std::unique_ptr<char[]> buf = std::make_unique_for_overwrite<char[]>(kBuf);
  char* pos = buf.get();
  char* const end = buf.get() + kBuf;

  void Flush() {
    if (!failed) failed = zip->Write(buf.get(), static_cast<std::size_t>(pos - buf.get()));
    // Rewinding even after an error lets a row in progress run to its end without overrunning the
    // buffer.
    pos = buf.get();  // after a failure only the error matters
  }
  // Put does not check for space, so a Reserve covering the most bytes that can follow must come
  // before each run of Puts. `n` must not exceed kBuf.
  void Reserve(std::size_t n) {
    if (static_cast<std::size_t>(end - pos) < n) Flush();
  }
  void Put(std::string_view s) {
    std::memcpy(pos, s.data(), s.size());
    pos += s.size();
  }
  // Counts up in place, sparing a number conversion for every cell. 199 turns its trailing nines
  // to 100, then raises the first digit to give 200. 99 becomes 00 with no digit left to raise, so
  // the digits move right and a 1 goes in front: 100. The first row takes the same path from no
  // digits to 1.
  void NextRowNumber() {
    std::size_t i = row_len;
    while (i > 0 && row_digits[i - 1] == '9') row_digits[--i] = '0';
    if (i == 0) {
      std::memmove(row_digits + 1, row_digits, row_len++);
      row_digits[0] = '1';
    } else {
      ++row_digits[i - 1];
    }
  }
  // `columns` must already reach `col`; AddRow extends it before writing any cell.
  void PutRef(std::size_t col) {
    const auto& l = columns[col];
    Put({l.data(), static_cast<std::size_t>(l[3])});
    Put({row_digits, row_len});
  }
};

SheetWriter::SheetWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SheetWriter::~SheetWriter() = default;

Result<std::unique_ptr<SheetWriter>> SheetWriter::Open(const std::string& path,
                                                       const SheetOptions& options) {
  // Options are checked before the file is created, so a bad name or width is reported without
  // touching `path`.
  if (auto err = CheckSheetName(options.sheet_name)) return err;
  auto head = SheetHead(options);
  if (!head.ok()) return head.error();
  auto zip = ZipWriter::Create(path);
  if (!zip.ok()) return zip.error();
  auto impl = std::make_unique<Impl>();
  impl->zip = std::move(zip.value());
  const std::pair<std::string_view, std::string_view> parts[] = {
      {"[Content_Types].xml", kContentTypes},
      {"_rels/.rels", kRootRels},
      {"docProps/core.xml", kCore},
      {"docProps/app.xml", kApp},
      {"xl/_rels/workbook.xml.rels", kWorkbookRels},
      {"xl/styles.xml", kStyles},
  };
  for (const auto& [name, text] : parts) {
    if (auto err = impl->zip->AddPart(name, text)) return err;
  }
  if (auto err = impl->zip->AddPart("xl/workbook.xml", Workbook(options.sheet_name))) return err;
  // The sheet comes last, so the offsets of all the other entries stay small.
  if (auto err = impl->zip->BeginEntry("xl/worksheets/sheet1.xml")) return err;
  // The head goes directly to the ZIP writer, and the entry stays open for the rows until Close.
  if (auto err = impl->zip->Write(head->data(), head->size())) return err;
  return std::unique_ptr<SheetWriter>(new SheetWriter(std::move(impl)));
}

// All limits are checked before the row is counted or written, so a refused row leaves the sheet
// as it was and the caller may go on with another. An error from writing the file is final
// instead.
Error SheetWriter::AddRow(std::span<const std::string_view> cells) {
  Impl& m = *impl_;
  if (m.failed) return m.failed;
  if (m.closed) return Error::New("row added to a closed workbook");
  if (m.rows == kMaxRows) {
    return Error::New(
        fmt::format("row {} lies beyond the sheet's last row, {}", m.rows + 1, kMaxRows));
  }
  if (cells.size() > kMaxColumns) {
    return Error::New(fmt::format("row {} has {} cells, more than the sheet's {} columns",
                                  m.rows + 1, cells.size(), kMaxColumns));
  }
  for (std::size_t c = 0; c < cells.size(); ++c) {
    // No more characters than bytes: only long texts are counted.
    if (cells[c].size() <= kMaxCellCharacters) continue;
    const std::size_t n = CellCharacters(cells[c]);
    if (n > kMaxCellCharacters) {
      return Error::New(
          fmt::format("cell {} (row {}, column {}) has {} characters, more than a cell's {}",
                      CellName(m.rows + 1, c), m.rows + 1, c + 1, n, kMaxCellCharacters));
    }
  }
  ++m.rows;
  m.NextRowNumber();
  // An empty row writes nothing but uses up its number: if row 3 is empty, the XML goes from row 2
  // to row 4, and readers see the gap.
  if (cells.empty()) return {};
  while (m.columns.size() < cells.size()) m.columns.push_back(ColumnLetters(m.columns.size()));

  m.Reserve(32);
  m.Put("<row r=\"");
  m.Put({m.row_digits, m.row_len});
  m.Put("\">");
  for (std::size_t c = 0; c < cells.size(); ++c) {
    std::string_view text = cells[c];
    // Covers the markup before the text, at most 61 bytes: 6 to open the cell, 3 letters, 8 digits
    // and the 44 of the longer ending.
    m.Reserve(64);
    m.Put("<c r=\"");
    m.PutRef(c);
    if (text.empty()) {
      m.Put("\"/>");
      continue;
    }
    const auto blank = [](char b) { return b == ' ' || b == '\t' || b == '\n' || b == '\r'; };
    // Without the attribute, a reader may drop blanks at the ends of the text.
    if (blank(text.front()) || blank(text.back())) {
      m.Put("\" t=\"inlineStr\"><is><t xml:space=\"preserve\">");
    } else {
      m.Put("\" t=\"inlineStr\"><is><t>");
    }
    // EscapeCellText stops between characters when fewer than 7 bytes may be left, and Flush then
    // empties the buffer, so each further round reads at least one character. The loop therefore
    // ends even when the write fails.
    for (;;) {
      auto done = EscapeCellText(text, m.pos, m.end);
      m.pos = done.end;
      text.remove_prefix(done.read);
      if (text.empty()) break;
      m.Flush();
    }
    m.Reserve(16);
    m.Put("</t></is></c>");
  }
  m.Reserve(8);
  m.Put("</row>");
  // Reports a failed Flush from within this row. Success may only mean that the row is buffered;
  // an error in writing it can still come from a later AddRow or Close.
  return m.failed;
}

// Must be called to get a complete file, since the destructor does not finish the sheet or the
// archive.
Error SheetWriter::Close() {
  Impl& m = *impl_;
  if (m.closed) return m.failed ? m.failed : Error::New("workbook closed twice");
  // Set before the work, so a Close that fails is not tried again; the next call returns its
  // error.
  m.closed = true;
  if (m.failed) return m.failed;
  m.Reserve(32);
  m.Put("</sheetData></worksheet>");
  m.Flush();
  if (m.failed) return m.failed;
  if (auto err = m.zip->EndEntry()) return m.failed = err;
  if (auto err = m.zip->Finish()) return m.failed = err;
  return {};
}

}  // namespace service::xlsx
