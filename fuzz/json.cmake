# The JSON decoder against arbitrary bytes.
quorv_fuzzer(json_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/json_fuzz.cpp DEPS util_json)
