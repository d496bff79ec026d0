// Reference for the export benchmark: libxlsxwriter alone writing a workbook of the ledger's
// shape (title, count, ratio and header rows, then one row per well with four fixed cells
// and the column values, ids of 24 hexadecimal digits as the platform's), with no data to
// fetch.
//   export_ref_xlsx ROWS COLUMNS OUT.xlsx [--default-mode]
#include <xlsxwriter.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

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
  opt.constant_memory = constant ? LXW_TRUE : LXW_FALSE;
  lxw_workbook* wb = workbook_new_opt(argv[3], &opt);
  lxw_worksheet* ws = workbook_add_worksheet(wb, "sheet1");
  lxw_format* blank = workbook_add_format(wb);
  blank->xf_index = lxw_format_get_xf_index(blank);  // look the default style up once
  auto text = [&](lxw_row_t r, lxw_col_t c, const std::string& s) {
    if (s.empty()) {
      worksheet_write_blank(ws, r, c, blank);
    } else {
      worksheet_write_string(ws, r, c, s.c_str(), nullptr);
    }
  };
  text(0, 0, "单井安装台帐表");
  text(1, 0, "计数");
  text(1, 1, std::to_string(rows));
  text(2, 0, "比例");
  for (int k = 0; k < columns; ++k) {
    text(1, 4 + k, std::to_string(rows * 4 / columns));
    text(2, 4 + k, "0.40");
  }
  const char* fixed[] = {"序号", "井号", "杠点", "资产属性"};
  for (int c = 0; c < 4; ++c) text(3, c, fixed[c]);
  for (int k = 0; k < columns; ++k) text(3, 4 + k, "DEV" + std::to_string(k + 1));
  auto id = [](char kind, unsigned long n) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02x%06lx%016lx", kind, n & 0xffffff, n * 0x9e3779b97f4a7c15UL);
    return std::string(buf);
  };
  for (long i = 0; i < rows; ++i) {
    lxw_row_t r = static_cast<lxw_row_t>(4 + i);
    text(r, 0, std::to_string(i + 1));
    text(r, 1, id('w', i));
    std::string gd = id('g', i % 2000);
    if (i % 10 == 9) gd += "/" + id('g', (i + 1) % 2000);
    text(r, 2, gd);
    text(r, 3, "抽油机");
    for (int k = 0; k < columns; ++k) {
      bool has = ((k - i * 7) % columns + columns) % columns % 3 == 0 && k % 10 != 1;
      text(r, 4 + k, has ? id('d', i * 64 + k % 4) : "");
    }
  }
  lxw_error e = workbook_close(wb);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (e != LXW_NO_ERROR) {
    std::fprintf(stderr, "export_ref_xlsx: %s\n", lxw_strerror(e));
    return 1;
  }
  std::printf("%.3f\n", secs);
  return 0;
}
