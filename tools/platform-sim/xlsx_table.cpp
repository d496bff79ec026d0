// xlsx-table FILE: prints the first sheet of a workbook as an aligned table.
#include <fstream>
#include <iostream>
#include <sstream>

#include "tools/platform-sim/sheet.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: xlsx-table FILE.xlsx\n";
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::cerr << "xlsx-table: cannot open " << argv[1] << "\n";
    return 1;
  }
  std::stringstream ss;
  ss << in.rdbuf();
  xlsx_sheet::Workbook wb;
  std::string error;
  if (!xlsx_sheet::Read(ss.str(), wb, error)) {
    std::cerr << "xlsx-table: " << argv[1] << ": " << error << "\n";
    return 1;
  }
  std::cout << xlsx_sheet::Table(wb.rows);
  return 0;
}
