// The ledger's row layout: one row per well with its lever points, its devices and one
// value per configured column.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/app/model/entity/entity.h"

namespace app::bll {

// Builds one row per entry of `wells`, in order.
//  - Gd: every lever point whose id one of the well's parents carries, in the order of
//    `levers`, once per matching parent entry.
//  - ChildNodes: every device with the well among its parents, in the order of `devices`,
//    once per matching parent entry; a device whose model id is a key of `idNameMap` is
//    renamed to that model name on its copy.
//  - Ids: for each column k, the ids of the row's devices named like column k, then one
//    empty value if Ids then holds exactly k values.
// Runs in time linear in the inputs and the output. The overload taking the lists by value
// moves wells and devices into the rows instead of copying them.
std::vector<model::entity::XlsxLayout> BuildLayout(
    const std::vector<model::entity::Node>& levers, const std::vector<model::entity::Node>& wells,
    const std::vector<model::entity::Node>& devices, const std::vector<std::string>& header,
    const std::map<std::string, std::string>& idNameMap);
std::vector<model::entity::XlsxLayout> BuildLayout(
    const std::vector<model::entity::Node>& levers, std::vector<model::entity::Node>&& wells,
    std::vector<model::entity::Node>&& devices, const std::vector<std::string>& header,
    const std::map<std::string, std::string>& idNameMap);

// The sheet's data rows as views into the records they were laid out from, which must
// outlive them: what the workbook needs of a row, without a copy of any record.
struct SheetRows {
  struct Row {
    std::string_view well;                     // the well's id
    std::string_view record;                   // the well's enumerated attribute value
    std::uint32_t gd_begin = 0, gd_end = 0;    // its lever point ids, in `gd`
    std::uint32_t ids_begin = 0, ids_end = 0;  // its column values, in `ids`
  };
  std::vector<Row> rows;
  std::vector<std::string_view> gd;
  std::vector<std::string_view> ids;
};

// The cells of the rows BuildLayout gives for the same lists, computed from the lists in
// place (the export's path: a large project's rows are never materialised).
SheetRows BuildSheetRows(const std::vector<model::entity::Node>& levers,
                         const std::vector<model::entity::Node>& wells,
                         const std::vector<model::entity::Node>& devices,
                         const std::vector<std::string>& header,
                         const std::map<std::string, std::string>& idNameMap);
// The cells of rows already laid out.
SheetRows SheetRowsOf(const std::vector<model::entity::XlsxLayout>& rows);

}  // namespace app::bll
