# The Debian package of the service (scripts/package runs cpack on it): the binary, the
# production configuration in /etc/quorv (a conffile), the systemd unit, the man page and the
# Debian documentation files. Only the install component `quorv` goes into it. Sanitizer and
# fuzzing builds are not packaged.
if(QUORV_SANITIZE OR QUORV_FUZZ)
  return()
endif()

set(QUORV_PACKAGE_MAINTAINER "quorv maintainers <quorv-maintainers@example.org>"
  CACHE STRING "Maintainer field of the Debian package")

set(pkg_src ${PROJECT_SOURCE_DIR}/packaging)
set(pkg_out ${PROJECT_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${pkg_out})

# The package version is QUORV_VERSION without its leading "v" (v3.0.1 -> 3.0.1).
string(REGEX REPLACE "^v" "" QUORV_PACKAGE_VERSION "${QUORV_VERSION}")

# The installed configuration is conf/config.yaml with production values: release mode, no
# API viewer, the log on standard output (the unit hands it to the journal), the operator
# endpoints on a loopback port of their own, and a word on ExcelHeader.
# Every change must hit exactly one place, so a changed example fails here instead of being
# packaged half-adjusted.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/conf/config.yaml ${pkg_src}/changelog ${pkg_src}/quorv.1
  ${PROJECT_SOURCE_DIR}/docs/configuration.md ${PROJECT_SOURCE_DIR}/docs/ledger.md)
file(READ ${PROJECT_SOURCE_DIR}/conf/config.yaml pkg_conf)
string(PREPEND pkg_conf "\n")
function(quorv_package_conf_expect what regex)
  string(REGEX MATCHALL "${regex}" hits "${pkg_conf}")
  list(LENGTH hits n)
  if(NOT n EQUAL 1)
    message(FATAL_ERROR "conf/config.yaml: expected ${what} once, found it ${n} times; "
      "adjust cmake/package.cmake")
  endif()
endfunction()
# Sets a key's value, keeping a comment after it in its column.
function(quorv_package_conf_set key value)
  set(regex "\n( *${key}:)( *[^ \n#]+ *)")
  quorv_package_conf_expect("the key ${key}" "${regex}")
  string(REGEX MATCH "${regex}" old "${pkg_conf}")
  set(prefix "${CMAKE_MATCH_1}")
  string(LENGTH "${CMAKE_MATCH_2}" width)
  set(new " ${value}")
  if(CMAKE_MATCH_2 MATCHES " $")
    string(LENGTH "${new}" n)
    while(n LESS width OR n LESS 4)
      string(APPEND new " ")
      string(LENGTH "${new}" n)
    endwhile()
  endif()
  string(REPLACE "${old}" "\n${prefix}${new}" conf "${pkg_conf}")
  set(pkg_conf "${conf}" PARENT_SCOPE)
endfunction()
function(quorv_package_conf_text old new)
  string(REGEX REPLACE "([][.*+?^$()|\\])" "\\\\\\1" regex "${old}")
  quorv_package_conf_expect("'${old}'" "${regex}")
  string(REPLACE "${old}" "${new}" conf "${pkg_conf}")
  set(pkg_conf "${conf}" PARENT_SCOPE)
endfunction()
quorv_package_conf_set(RunMode release)
quorv_package_conf_set(Swagger false)
quorv_package_conf_set(Output stdout)
# Where the log goes after a switch to Output: file (the unit's LogsDirectory).
quorv_package_conf_set(OutputFile /var/log/quorv/quorv.log)
quorv_package_conf_text("\nOps:\n  Enable: false\n" "\nOps:\n  Enable: true\n")
string(CONCAT ops_port
  "\n  Host: 127.0.0.1       # address of their own listener, empty: HTTP.Host"
  "\n  Port: 8081            # a listener of their own")
quorv_package_conf_text("\n  Port: 0               # a listener of their own" "${ops_port}")
string(CONCAT excel_header
  "\n# ExcelHeader must hold the names of the platform's models whose devices fill the\n"
  "# ledger's columns, exactly as the platform names them. The three below are examples.\n"
  "ExcelHeader:")
quorv_package_conf_text("\nExcelHeader:" "${excel_header}")
string(CONCAT header
  "# Configuration of the quorv service (quorv.service); every key is described in\n"
  "# /usr/share/doc/quorv/configuration.md.gz. Set HTTP.Host to the address to serve on,\n"
  "# ExcelHeader to the platform's model names, and point Redis and API at the platform before\n"
  "# enabling the service. The log goes to standard output, which the unit passes to the\n"
  "# journal (journalctl -u quorv). Probes and metrics answer on 127.0.0.1:8081 under /-/.")
quorv_package_conf_text(
  "# Example configuration of quorv. Every key is described in docs/configuration.md." "${header}")
string(SUBSTRING "${pkg_conf}" 1 -1 pkg_conf)
file(WRITE ${pkg_out}/config.yaml.new "${pkg_conf}")
file(COPY_FILE ${pkg_out}/config.yaml.new ${pkg_out}/config.yaml ONLY_IF_DIFFERENT)

# Debian wants documentation compressed to the maximum, without a timestamp.
foreach(f packaging/changelog packaging/quorv.1 docs/configuration.md docs/ledger.md)
  get_filename_component(name ${f} NAME)
  execute_process(COMMAND gzip -9n -c ${PROJECT_SOURCE_DIR}/${f} OUTPUT_FILE ${pkg_out}/${name}.gz
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "gzip of ${f} failed")
  endif()
endforeach()
file(STRINGS ${pkg_src}/changelog top LIMIT_COUNT 1)
if(NOT top MATCHES "^quorv \\(${QUORV_PACKAGE_VERSION}\\) ")
  message(WARNING "packaging/changelog does not begin with version ${QUORV_PACKAGE_VERSION}: "
    "add an entry before packaging")
endif()

# The package's prefix is /usr, which the unit's ExecStart names; the configuration and the
# unit go where the system looks for them whatever the prefix.
include(GNUInstallDirs)
install(TARGETS quorv RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT quorv)
install(FILES ${pkg_out}/config.yaml DESTINATION /etc/quorv COMPONENT quorv)
install(FILES ${pkg_src}/quorv.service DESTINATION /lib/systemd/system COMPONENT quorv)
install(FILES ${pkg_src}/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
  RENAME quorv COMPONENT quorv)
install(FILES ${pkg_out}/quorv.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT quorv)
# A version without a Debian revision makes a native package, whose changelog is changelog.gz.
install(FILES ${pkg_src}/copyright ${pkg_out}/changelog.gz ${pkg_out}/configuration.md.gz
  ${pkg_out}/ledger.md.gz DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/quorv COMPONENT quorv)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quorv)
set(CPACK_PACKAGE_VERSION ${QUORV_PACKAGE_VERSION})
set(CPACK_PACKAGE_CONTACT "${QUORV_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "HTTP service exporting oil-well installation ledgers")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
  "quorv exports a project's oil-well installation ledger from the IoT\n"
  "platform's REST services as an XLSX workbook, authenticating with the\n"
  "project's token kept in Redis. It runs as the systemd service quorv.service\n"
  "under a system user of its own, in a sandbox.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_CMAKE_PROJECTS "${PROJECT_BINARY_DIR};quorv;quorv;/")
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS adduser)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${pkg_src}/conffiles ${pkg_src}/postinst ${pkg_src}/prerm ${pkg_src}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
