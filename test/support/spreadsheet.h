// A workbook as a real spreadsheet program reads it: LibreOffice headless converts it to CSV.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace test_support {

using SheetRows = std::vector<std::vector<std::string>>;

struct OfficeSheet {
  SheetRows rows;     // the first sheet, trailing empty cells of each row left out
  std::string error;  // why there are no rows; empty on success
};

// Opens `workbook` with soffice (--headless --convert-to csv, UTF-8, comma, double quotes) with
// a profile of its own in a temporary directory, and reads the CSV back. A missing soffice, a
// conversion that does not finish within `timeout` or that writes no CSV is an error. No process
// of the conversion outlives the call: it runs in a process group of its own, which is killed
// once soffice has exited or the time is up; anything else naming the profile is ended too.
OfficeSheet ReadWithOffice(const std::filesystem::path& workbook,
                           std::chrono::seconds timeout = std::chrono::seconds(180));

// CSV text as rows of cells: fields in double quotes may hold commas, line breaks and doubled
// quotes; a line break ends a row (\n or \r\n); trailing empty cells are left out.
SheetRows ParseCSV(const std::string& text);

}  // namespace test_support
