# JSON decoding of a large platform answer: the codec against a hand-written pass of the
# fast parser over the same bytes.
quorv_find_package(simdjson DEBIAN libsimdjson-dev)
add_executable(json_decode_bench ${CMAKE_CURRENT_LIST_DIR}/json_decode_bench.cpp)
target_link_libraries(json_decode_bench PRIVATE util_json simdjson::simdjson)
if(QUORV_SIMDJSON_FLAGS)
  # the same parser kernel as the codec's, so the two are compared like for like
  target_compile_options(json_decode_bench PRIVATE ${QUORV_SIMDJSON_FLAGS})
endif()
quorv_warnings(json_decode_bench)
