# Router path matching and raw request bytes through the listener and the middleware.
quorv_fuzzer(web_route_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/web_route_fuzz.cpp DEPS web_engine)
# clang 14 cannot emit the listener's coroutines with the fuzzing instrumentation ("Cannot
# represent a difference across sections"); the raw-request fuzzer is built only on request.
option(QUORV_FUZZ_LISTENER "Build the raw-request fuzzer (needs a newer clang)" OFF)
if(QUORV_FUZZ_LISTENER)
  quorv_fuzzer(web_request_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/web_request_fuzz.cpp
    DEPS httpserver web_middleware webx errors service_config)
endif()
