# A node search answer of 400,000 assets through the platform client (loopback exchange and
# decoding into the ledger's Node records), against a hand-written pass of the fast parser
# over the same bytes.
quorv_find_package(simdjson DEBIAN libsimdjson-dev)
add_executable(api_decode_bench ${CMAKE_CURRENT_LIST_DIR}/api_decode_bench.cpp)
target_link_libraries(api_decode_bench PRIVATE platform_api platform_api_testing redisdb
                      test_support app_entity simdjson::simdjson)
if(QUORV_SIMDJSON_FLAGS)
  target_compile_options(api_decode_bench PRIVATE ${QUORV_SIMDJSON_FLAGS})
endif()
quorv_warnings(api_decode_bench)
