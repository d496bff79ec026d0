# The cost of counting one request: the metrics middleware through the engine, against the
# engine alone, on one thread and two, beside a bare shared atomic increment.
add_executable(metrics_bench ${CMAKE_CURRENT_LIST_DIR}/metrics_bench.cpp)
target_link_libraries(metrics_bench PRIVATE web_middleware web_engine metrics benchmark::benchmark)
quorv_warnings(metrics_bench)
