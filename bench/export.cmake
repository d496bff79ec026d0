# The export benchmark's reference programs (bench/export_scale.sh runs them beside quorv).
quorv_pkg_check(BENCH_XLSXWRITER xlsxwriter DEBIAN libxlsxwriter-dev)
quorv_find_package(simdjson DEBIAN libsimdjson-dev)
add_executable(export_ref_xlsx ${CMAKE_CURRENT_LIST_DIR}/export_ref_xlsx.cpp)
target_link_libraries(export_ref_xlsx PRIVATE PkgConfig::BENCH_XLSXWRITER)
target_include_directories(export_ref_xlsx PRIVATE ${PROJECT_SOURCE_DIR})
quorv_warnings(export_ref_xlsx)
# The service's own sheet writer alone, and (--floor) its deflate alone beside zlib's.
add_executable(export_ref_sheet ${CMAKE_CURRENT_LIST_DIR}/export_ref_sheet.cpp)
target_link_libraries(export_ref_sheet PRIVATE xlsx xlsx_sheet ZLIB::ZLIB)
quorv_warnings(export_ref_sheet)
add_executable(export_ref_simdjson ${CMAKE_CURRENT_LIST_DIR}/export_ref_simdjson.cpp)
target_link_libraries(export_ref_simdjson PRIVATE simdjson::simdjson)
quorv_warnings(export_ref_simdjson)
