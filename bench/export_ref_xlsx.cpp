// Reference for the export benchmark: libxlsxwriter alone writing a workbook of the ledger's
// shape (bench/ledger_shape.h), with no data to fetch.
//   export_ref_xlsx ROWS COLUMNS OUT.xlsx [--default-mode]
#include <xlsxwriter.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench/ledger_shape.h"

// Times libxlsxwriter from creating the workbook to closing it, row generation included.
// LedgerRows hands over the rows top to bottom, and each cell goes straight to the sheet as a
// string or a formatted blank.
int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: export_ref_xlsx ROWS COLUMNS OUT.xlsx [--default-mode]\n");
    return 2;
  }
  const long rows = std::atol(argv[1]);
  const int columns = std::atoi(argv[2]);
  const bool constant = !(argc > 4 && std::strcmp(argv[4], "--default-mode") == 0);
  auto start = std::chrono::steady_clock::now();

  lxw_workbook_options opt{};
  // Constant memory holds one row at a time and flushes it when a later one starts, so cells must
  // arrive in row order.
  opt.constant_memory = constant ? LXW_TRUE : LXW_FALSE;
  lxw_workbook* wb = workbook_new_opt(argv[3], &opt);
  lxw_worksheet* ws = workbook_add_worksheet(wb, "sheet1");
  lxw_format* blank = workbook_add_format(wb);
  blank->xf_index = lxw_format_get_xf_index(blank);  // look the default style up once
  auto text = [&](lxw_row_t r, lxw_col_t c, const std::string& s) {
    if (s.empty()) {
      // The library ignores a blank cell that has no format, so passing one is what gets the empty
      // cell written.
      worksheet_write_blank(ws, r, c, blank);
    } else {
      worksheet_write_string(ws, r, c, s.c_str(), nullptr);
    }
  };
  lxw_row_t r = 0;
  bench::LedgerRows(rows, columns, [&](const std::vector<std::string>& cells) {
    for (std::size_t c = 0; c < cells.size(); ++c) text(r, static_cast<lxw_col_t>(c), cells[c]);
    ++r;
  });
  // Closing assembles the file, so it belongs in the timed span; it also frees the workbook with
  // its sheet and format.
  lxw_error e = workbook_close(wb);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (e != LXW_NO_ERROR) {
    std::fprintf(stderr, "export_ref_xlsx: %s\n", lxw_strerror(e));
    return 1;
  }
  std::printf("%.3f\n", secs);
  return 0;
}
