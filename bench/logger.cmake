# Logger throughput: one request log entry per iteration, in each layout, to /dev/null and
# to rotating files, against a plain locked fwrite of the same pre-formatted line.
add_executable(logger_bench ${CMAKE_CURRENT_LIST_DIR}/logger_bench.cpp)
target_link_libraries(logger_bench PRIVATE logger logger_rotate benchmark::benchmark)
quorv_warnings(logger_bench)
