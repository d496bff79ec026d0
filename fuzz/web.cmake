# Router path matching and raw request bytes through the listener and the middleware.
quorv_fuzzer(web_route_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/web_route_fuzz.cpp DEPS web_engine)
# The seed corpus of web_request_fuzz: the hostile requests of the end-to-end test, written
# into the build tree (build/fuzz/web_request_seeds) and replayed with the saved inputs.
add_executable(web_request_corpus ${CMAKE_CURRENT_SOURCE_DIR}/web_request_corpus.cpp)
target_link_libraries(web_request_corpus PRIVATE test_support)
set(web_request_seeds ${CMAKE_CURRENT_BINARY_DIR}/web_request_seeds)
add_custom_command(OUTPUT ${web_request_seeds}.stamp
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${web_request_seeds}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${web_request_seeds}
  COMMAND web_request_corpus ${web_request_seeds}
  COMMAND ${CMAKE_COMMAND} -E touch ${web_request_seeds}.stamp
  DEPENDS web_request_corpus
  COMMENT "Writing the seed corpus of web_request_fuzz")
add_custom_target(web_request_seeds DEPENDS ${web_request_seeds}.stamp)
quorv_fuzzer(web_request_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/web_request_fuzz.cpp
  DEPS httpserver web_middleware webx errors service_config
  SEEDS ${web_request_seeds} SEED_TARGETS web_request_seeds)
