/*
 * Reads a workbook through outside programs and returns its cells as text. One path has soffice
 * convert the workbook to CSV in a temporary directory and parses the result; the other runs a
 * Python script and decodes its line-based output. Both report a missing program, a time-out or a
 * non-zero exit through the error field, and both drop trailing empty cells, so their rows have
 * the same shape.
 */
#include "test/support/spreadsheet.h"

#include <signal.h>

#include <sstream>

#include "test/support/support.h"
#include "test/support/wait.h"

namespace test_support {

namespace fs = std::filesystem;

// One pass over the bytes with a single quoting state. For example, the line a,"b,""c""",, becomes
// two cells, a and b,"c", because the empty cells at the end are dropped. A blank line still
// yields an empty row, which keeps row indexes in step with the sheet.
SheetRows ParseCSV(const std::string& text) {
  SheetRows rows;
  std::vector<std::string> row;
  std::string cell;
  bool quoted = false, row_open = false;
  auto end_row = [&] {
    row.push_back(std::move(cell));
    // A moved-from string has an unspecified value, so it is cleared before the next cell is built
    // in it.
    cell.clear();
    while (!row.empty() && row.back().empty()) row.pop_back();
    rows.push_back(std::move(row));
    row.clear();
    row_open = false;
  };
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    row_open = true;
    if (quoted) {
      if (c != '"') {
        cell.push_back(c);
      } else if (i + 1 < text.size() && text[i + 1] == '"') {
        cell.push_back('"');
        ++i;
      } else {
        quoted = false;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      row.push_back(std::move(cell));
      cell.clear();
    } else if (c == '\n' || (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) {
      if (c == '\r') ++i;
      end_row();
    } else {
      cell.push_back(c);
    }
  }
  // Closes a last line that has no line break. Text ending in a line break has row_open false
  // here, so "a\n" gives one row, not two.
  if (row_open) end_row();
  return rows;
}

OfficeSheet ReadWithOffice(const fs::path& workbook, std::chrono::seconds timeout) {
  OfficeSheet out;
  const std::string soffice = FindProgram("soffice");
  if (soffice.empty()) {
    out.error = "soffice is not on PATH (Debian package libreoffice-calc-nogui): run scripts/setup";
    return out;
  }
  TempDir dir;
  const fs::path profile = dir.path() / "profile", csv_dir = dir.path() / "csv";
  const fs::path csv = csv_dir / (workbook.stem().string() + ".csv");
  std::string log;
  std::optional<int> status;
  {
    // The inner scope ends the Process before the search for stragglers below. Its output is
    // copied into log first, since the capture files go away with it.
    Process office({.args = {soffice, "--headless", "--norestore",
                             "-env:UserInstallation=file://" + profile.string(), "--convert-to",
                             "csv:Text - txt - csv (StarCalc):44,34,76", "--outdir",
                             csv_dir.string(), workbook.string()},
                    .env_set = {{"HOME", dir.path().string()}},
                    .own_group = true});
    status = office.Wait(timeout);
    log = office.Stdout() + office.Stderr();
  }  // the group is killed here at the latest
  // Anything that left the group still names its profile.
  for (pid_t pid : ProcessesNaming(profile.string())) ::kill(pid, SIGKILL);
  // The profile lies inside dir, so nothing may still be using it when dir is removed. A survivor
  // is reported even if the conversion itself succeeded.
  if (!WaitUntil([&] { return ProcessesNaming(profile.string()).empty(); })) {
    out.error = "processes of soffice outlive their kill: " + profile.string();
    return out;
  }
  if (!status) {
    out.error = "soffice did not finish within " + std::to_string(timeout.count()) + " s: " + log;
  } else if (*status != 0) {
    out.error = "soffice exited with status " + std::to_string(*status) + ": " + log;
  } else if (!fs::exists(csv)) {
    out.error = "soffice wrote no " + csv.filename().string() + ": " + log;
  } else {
    out.rows = ParseCSV(ReadFile(csv));
  }
  return out;
}

namespace {
// Two hex digits make one byte: "4142" gives "AB". An odd last digit is ignored, and std::stoi
// throws on a pair that does not start with a hex digit.
std::string Unhex(const std::string& h) {
  std::string s;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) {
    s.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
  }
  return s;
}
}  // namespace

PyBook ReadWithOpenpyxl(const fs::path& workbook, std::chrono::seconds timeout) {
  PyBook book;
  // Another python3 may come first on PATH, without the Debian package's module.
  const fs::path python = "/usr/bin/python3";
  if (!fs::exists(python)) {
    book.error = "python3 with python3-openpyxl is missing: run scripts/setup";
    return book;
  }
  Process p({.args = {python.string(), (SourceDir() / "test/support/openpyxl_cells.py").string(),
                      workbook.string()}});
  const auto status = p.Wait(timeout);
  if (!status) {
    book.error = "openpyxl_cells.py did not finish in " + std::to_string(timeout.count()) + " s";
    return book;
  }
  if (*status != 0) {
    book.error = "openpyxl_cells.py exited with " + std::to_string(*status) + ": " + p.Stderr();
    return book;
  }
  // The output is title, freeze and widths on a line each, then one line per row. Hex keeps blanks
  // and line breaks inside a cell from splitting it: "41 - 42" reads as A, an empty cell, B.
  std::istringstream out(p.Stdout());
  std::string line;
  std::getline(out, line);
  book.title = Unhex(line);
  std::getline(out, book.freeze);
  std::getline(out, book.widths);
  while (std::getline(out, line)) {
    std::vector<std::string> row;
    std::istringstream cells(line);
    for (std::string c; cells >> c;) row.push_back(c == "-" ? "" : Unhex(c));
    while (!row.empty() && row.back().empty()) row.pop_back();
    book.rows.push_back(std::move(row));
  }
  return book;
}

}  // namespace test_support
