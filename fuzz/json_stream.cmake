# The streaming array decoder against decoding the whole text, on arbitrary bytes.
quorv_fuzzer(json_stream_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/json_stream_fuzz.cpp
             DEPS util_json)
