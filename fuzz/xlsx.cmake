# The sheet writer's cell text escaping against arbitrary bytes.
quorv_fuzzer(xlsx_cell_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/xlsx_cell_fuzz.cpp DEPS xlsx)
