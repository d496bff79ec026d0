# Router path matching and raw request bytes through the listener and the middleware.
quorv_fuzzer(web_route_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/web_route_fuzz.cpp DEPS web_engine)
quorv_fuzzer(web_request_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/web_request_fuzz.cpp
  DEPS httpserver web_middleware webx errors service_config)
