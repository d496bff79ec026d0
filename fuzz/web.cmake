# Router path matching and raw request bytes through the listener and the middleware.
quorv_fuzzer(web_route_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/web_route_fuzz.cpp DEPS web_engine)
quorv_fuzzer(web_request_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/web_request_fuzz.cpp
  DEPS httpserver web_middleware webx errors service_config)
# The seed corpus of web_request_fuzz: the hostile requests of the end-to-end test.
add_executable(web_request_corpus ${CMAKE_CURRENT_SOURCE_DIR}/web_request_corpus.cpp)
target_link_libraries(web_request_corpus PRIVATE test_support)
