// The ledger's sheet for the writer references (bench/export_ref_*.cpp): the title, count,
// ratio and header rows, then one row per well with four fixed cells and the column values,
// ids of 24 hexadecimal digits as the platform's, about a third of the columns filled.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace bench {

// Calls row(cells) for every row of a ledger of `wells` wells and `columns` column models,
// in order; `cells` is reused between calls.
template <typename RowFn>
void LedgerRows(long wells, int columns, RowFn&& row) {
  std::vector<std::string> cells;
  cells = {"单井安装台帐表"};
  row(cells);
  cells = {"计数", std::to_string(wells), "", ""};
  for (int k = 0; k < columns; ++k) cells.push_back(std::to_string(wells * 4 / columns));
  row(cells);
  cells = {"比例", "", "", ""};
  for (int k = 0; k < columns; ++k) cells.push_back("0.40");
  row(cells);
  cells = {"序号", "井号", "杠点", "资产属性"};
  for (int k = 0; k < columns; ++k) cells.push_back("DEV" + std::to_string(k + 1));
  row(cells);
  auto id = [](char kind, unsigned long n) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02x%06lx%016lx", kind, n & 0xffffff, n * 0x9e3779b97f4a7c15UL);
    return std::string(buf);
  };
  cells.assign(4 + static_cast<std::size_t>(columns), "");
  for (long i = 0; i < wells; ++i) {
    cells[0] = std::to_string(i + 1);
    cells[1] = id('w', i);
    cells[2] = id('g', i % 2000);
    if (i % 10 == 9) cells[2] += "/" + id('g', (i + 1) % 2000);
    cells[3] = "抽油机";
    for (int k = 0; k < columns; ++k) {
      bool has = ((k - i * 7) % columns + columns) % columns % 3 == 0 && k % 10 != 1;
      cells[4 + k] = has ? id('d', i * 64 + k % 4) : "";
    }
    row(cells);
  }
}

}  // namespace bench
