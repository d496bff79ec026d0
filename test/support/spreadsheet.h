// A workbook as independent readers find it: a real spreadsheet program (LibreOffice headless
// converts it to CSV), and python3's zipfile with openpyxl.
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

struct PyBook {
  std::string title;   // the first sheet's name
  std::string freeze;  // the frozen pane's top-left cell, "-" for none
  std::string widths;  // custom column widths, "A=12.5 C=3", "-" for none
  SheetRows rows;      // cells without value read "", trailing ones left out
  std::string error;   // why there is nothing; empty on success
};

// Reads `workbook` with the system's python3 (which python3-openpyxl serves), every entry's
// CRC checked by zipfile, and the format's _xHHHH_ escapes decoded. A missing interpreter,
// a damaged archive or a run past `timeout` is an error.
PyBook ReadWithOpenpyxl(const std::filesystem::path& workbook,
                        std::chrono::seconds timeout = std::chrono::seconds(120));

// CSV text as rows of cells: fields in double quotes may hold commas, line breaks and doubled
// quotes; a line break ends a row (\n or \r\n); trailing empty cells are left out.
SheetRows ParseCSV(const std::string& text);

}  // namespace test_support
