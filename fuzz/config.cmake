# One fuzzer per configuration file parser; each input is parsed and, when it parses,
# decoded into the service configuration as start-up would. The example configurations in
# conf/ are replayed with the saved inputs.
set(config_seeds_json conf/formats/json)
set(config_seeds_yaml conf/formats/yml conf/config.yaml)
set(config_seeds_toml conf/formats/toml)
set(config_seeds_ini conf/formats/ini)
set(config_seeds_properties conf/formats/properties conf/formats/prop conf/formats/props)
set(config_seeds_dotenv conf/formats/dotenv conf/formats/env)
set(config_seeds_hcl conf/formats/hcl conf/formats/tfvars)
foreach(format json yaml toml ini properties dotenv hcl)
  list(TRANSFORM config_seeds_${format} PREPEND ${PROJECT_SOURCE_DIR}/)
  quorv_fuzzer(config_${format}_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/config_${format}_fuzz.cpp
               DEPS app_config SEEDS ${config_seeds_${format}})
endforeach()
