# Finding the libraries the build needs. Nothing is optional: a dependency that is missing
# stops the configuration with the Debian package that provides it, instead of a build that
# silently leaves parts out or fails much later.

set(QUORV_SETUP_HINT "scripts/setup installs every package the build needs")

# quorv_find_package(Name DEBIAN package [find_package arguments ...])
macro(quorv_find_package name)
  cmake_parse_arguments(_QFP "" "DEBIAN" "" ${ARGN})
  find_package(${name} ${_QFP_UNPARSED_ARGUMENTS} QUIET)
  if(NOT ${name}_FOUND)
    message(FATAL_ERROR
      "${name} not found: install the Debian package ${_QFP_DEBIAN} (${QUORV_SETUP_HINT})")
  endif()
endmacro()

# quorv_pkg_check(PREFIX module DEBIAN package): the pkg-config module as PkgConfig::PREFIX.
macro(quorv_pkg_check prefix module)
  cmake_parse_arguments(_QPC "" "DEBIAN" "" ${ARGN})
  pkg_check_modules(${prefix} QUIET IMPORTED_TARGET ${module})
  if(NOT ${prefix}_FOUND)
    message(FATAL_ERROR
      "${module} not found: install the Debian package ${_QPC_DEBIAN} (${QUORV_SETUP_HINT})")
  endif()
endmacro()
