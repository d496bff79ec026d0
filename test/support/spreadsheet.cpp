#include "test/support/spreadsheet.h"

#include <signal.h>

#include "test/support/support.h"
#include "test/support/wait.h"

namespace test_support {

namespace fs = std::filesystem;

SheetRows ParseCSV(const std::string& text) {
  SheetRows rows;
  std::vector<std::string> row;
  std::string cell;
  bool quoted = false, row_open = false;
  auto end_row = [&] {
    row.push_back(std::move(cell));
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

}  // namespace test_support
