# The export benchmark's reference programs (bench/export_scale.sh runs them beside quorv).
quorv_pkg_check(BENCH_XLSXWRITER xlsxwriter DEBIAN libxlsxwriter-dev)
quorv_find_package(simdjson DEBIAN libsimdjson-dev)
add_executable(export_ref_xlsx ${CMAKE_CURRENT_LIST_DIR}/export_ref_xlsx.cpp)
target_link_libraries(export_ref_xlsx PRIVATE PkgConfig::BENCH_XLSXWRITER)
quorv_warnings(export_ref_xlsx)
add_executable(export_ref_simdjson ${CMAKE_CURRENT_LIST_DIR}/export_ref_simdjson.cpp)
target_link_libraries(export_ref_simdjson PRIVATE simdjson::simdjson)
quorv_warnings(export_ref_simdjson)
