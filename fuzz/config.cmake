# One fuzzer per configuration file parser; each input is parsed and, when it parses,
# decoded into the service configuration as start-up would.
foreach(format json yaml toml ini properties dotenv hcl)
  quorv_fuzzer(config_${format}_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/config_${format}_fuzz.cpp
               DEPS app_config)
endforeach()
