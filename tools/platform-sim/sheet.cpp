/*
 * Turns the bytes of an XLSX archive into rows of plain text and lays such rows out as an aligned
 * table. Read unpacks the XML parts in memory, loads the shared strings first because cells refer
 * to them by index, then places each cell by its row number and column letters. Table needs only
 * the rows, so it works on data from elsewhere too. Nothing is kept between calls.
 */
#include "tools/platform-sim/sheet.h"

#include <zip.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <pugixml.hpp>

namespace xlsx_sheet {

namespace {

// Discarding closes the archive without writing anything back, which suits one opened read-only.
struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};

// Fails when the entry is absent or when fewer bytes arrive than its recorded uncompressed size.
bool ReadEntry(zip_t* z, const char* name, std::string& out) {
  zip_stat_t st;
  if (zip_stat(z, name, 0, &st) != 0) return false;
  zip_file_t* f = zip_fopen(z, name, 0);
  if (f == nullptr) return false;
  out.resize(st.size);
  zip_int64_t n = zip_fread(f, out.data(), st.size);
  zip_fclose(f);
  return n == static_cast<zip_int64_t>(st.size);
}

// Text with the format's escapes _xHHHH_ (a character by its UTF-16 code) turned back into
// the characters they stand for.
std::string Unescape(const std::string& s) {
  // The cast matters because isxdigit is undefined for negative values, which a UTF-8 byte can
  // give where char is signed.
  auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '_' && i + 7 <= s.size() && s[i + 1] == 'x' && hex(s[i + 2]) && hex(s[i + 3]) &&
        hex(s[i + 4]) && hex(s[i + 5]) && s[i + 6] == '_') {
      auto cp = static_cast<unsigned>(std::stoul(s.substr(i + 2, 4), nullptr, 16));
      // The code is written out as UTF-8: _x00E9_ gives 0xE9, so the bytes C3 A9.
      if (cp < 0x80) {
        out += static_cast<char>(cp);
      } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | cp >> 6);
        out += static_cast<char>(0x80 | (cp & 0x3F));
      } else {
        out += static_cast<char>(0xE0 | cp >> 12);
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
      }
      // Together with the loop's own step this passes all seven characters, so decoded output is
      // not scanned again: _x005F_x000D_ yields the literal text _x000D_.
      i += 6;
    } else {
      out += s[i];
    }
  }
  return out;
}

// All text of <t> elements below `node` (plain and rich-text runs).
std::string Text(const pugi::xml_node& node) {
  std::string s;
  for (auto t : node.select_nodes(".//*[local-name()='t']")) s += t.node().text().get();
  return s.find("_x") == std::string::npos ? s : Unescape(s);
}

// Zero-based column from the leading capitals, read as base 26 with A as 1: AB12 gives 1, then 1 *
// 26 + 2 = 28, so 27.
std::size_t ColumnOf(std::string_view ref) {
  std::size_t col = 0;
  for (char c : ref) {
    if (c < 'A' || c > 'Z') break;
    col = col * 26 + static_cast<std::size_t>(c - 'A' + 1);
  }
  return col == 0 ? 0 : col - 1;
}

std::size_t DisplayWidth(const std::string& s) {
  std::size_t w = 0;
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    // The lead byte of a UTF-8 sequence tells its length, so the loop steps by characters rather
    // than bytes.
    std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    w += len >= 3 ? 2 : 1;  // CJK text takes two terminal columns
    i += len;
  }
  return w;
}

}  // namespace

bool Read(std::string_view bytes, Workbook& out, std::string& error) {
  zip_error_t zerr;
  zip_error_init(&zerr);
  // The 0 leaves ownership with the caller: the source reads straight from `bytes`, which must
  // outlive the archive.
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &zerr);
  if (src == nullptr) {
    error = zip_error_strerror(&zerr);
    return false;
  }
  std::unique_ptr<zip_t, ZipCloser> z(zip_open_from_source(src, ZIP_RDONLY, &zerr));
  if (!z) {
    // A successful open takes over the source; after a failed one it still has to be freed here.
    zip_source_free(src);
    error = std::string("not a zip archive: ") + zip_error_strerror(&zerr);
    return false;
  }
  std::string workbook, sheet, shared;
  if (!ReadEntry(z.get(), "xl/workbook.xml", workbook) ||
      !ReadEntry(z.get(), "xl/worksheets/sheet1.xml", sheet)) {
    error = "workbook or first sheet missing";
    return false;
  }
  // The result is ignored because a workbook without shared strings is valid.
  ReadEntry(z.get(), "xl/sharedStrings.xml", shared);

  pugi::xml_document wb, ws, ss;
  // A cell of blanks alone is text too (kept by xml:space="preserve").
  const unsigned parse = pugi::parse_default | pugi::parse_ws_pcdata_single;
  if (!wb.load_buffer(workbook.data(), workbook.size()) ||
      !ws.load_buffer(sheet.data(), sheet.size(), parse)) {
    error = "workbook XML does not parse";
    return false;
  }
  // Cleared only once both parts have parsed, so the earlier failures leave the caller's workbook
  // untouched.
  out = {};
  for (auto s : wb.select_nodes("//*[local-name()='sheet']")) {
    out.sheet_names.push_back(s.node().attribute("name").value());
  }
  std::vector<std::string> strings;
  if (!shared.empty() && ss.load_buffer(shared.data(), shared.size(), parse)) {
    for (auto si : ss.select_nodes("//*[local-name()='si']")) strings.push_back(Text(si.node()));
  }
  for (auto r : ws.select_nodes("//*[local-name()='sheetData']/*[local-name()='row']")) {
    // A row without a number follows the last one so far; a jump from row 1 to row 4 leaves rows 2
    // and 3 empty.
    std::size_t rn = r.node().attribute("r").as_ullong(out.rows.size() + 1);
    if (rn == 0) rn = out.rows.size() + 1;
    if (out.rows.size() < rn) out.rows.resize(rn);
    auto& row = out.rows[rn - 1];
    for (auto c : r.node().children()) {
      if (std::string_view(c.name()).ends_with("c") == false) continue;
      std::string_view ref = c.attribute("r").value();
      std::size_t col = ref.empty() ? row.size() : ColumnOf(ref);
      std::string_view type = c.attribute("t").value();
      std::string value;
      if (type == "inlineStr") {
        value = Text(c.child("is"));
      } else if (type == "s") {
        // A missing index becomes the largest value, fails the bounds check and reads as "".
        std::size_t i = c.child("v").text().as_ullong(~0ull);
        value = i < strings.size() ? strings[i] : "";
      } else {
        value = c.child("v").text().get();
      }
      if (row.size() <= col) row.resize(col + 1);
      row[col] = std::move(value);
    }
  }
  return true;
}

std::string Table(const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::size_t> width;
  for (const auto& r : rows) {
    if (width.size() < r.size()) width.resize(r.size(), 0);
    for (std::size_t c = 0; c < r.size(); ++c) width[c] = std::max(width[c], DisplayWidth(r[c]));
  }
  std::string out;
  for (const auto& r : rows) {
    std::string line;
    for (std::size_t c = 0; c < r.size(); ++c) {
      line += r[c];
      // Two spaces separate columns: a cell of width 3 in a column of width 5 gets 4 blanks.
      if (c + 1 < r.size()) line.append(width[c] - DisplayWidth(r[c]) + 2, ' ');
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + "\n";
  }
  return out;
}

}  // namespace xlsx_sheet
