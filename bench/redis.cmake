# HGET round trips through our Redis client at 1, 8 and 64 threads, against redis-benchmark
# for the same command and concurrency in the same run (both on a redis-server it starts).
add_executable(redis_bench ${CMAKE_CURRENT_LIST_DIR}/redis_bench.cpp)
target_link_libraries(redis_bench PRIVATE redisdb test_support benchmark::benchmark)
quorv_warnings(redis_bench)
