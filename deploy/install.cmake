# What `make install` (cmake --install) lays out under the prefix:
#   bin/quarn, bin/quarn-check
#   lib/systemd/system/quarn.service   with ExecStart= naming bin/quarn above
#   share/quarn/                       config.example.toml, nginx.conf,
#                                      quarn-proxy.conf, example-site/
#   share/doc/quarn/README.md
#   share/man/man8/quarn.8, share/man/man1/quarn-check.1
# Nothing goes to /etc: a live /etc/quarn/config.toml is the site owner's to
# write, and quarn would read a stray one at its next start.

install(TARGETS quarn quarn-check RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

install(FILES
  ${CMAKE_CURRENT_LIST_DIR}/config.example.toml
  ${CMAKE_CURRENT_LIST_DIR}/nginx.conf
  ${CMAKE_CURRENT_LIST_DIR}/quarn-proxy.conf
  DESTINATION ${CMAKE_INSTALL_DATADIR}/quarn)

# The example site, a starting point for a new site. Hidden files are left
# out: they are what a server running on the working copy wrote into it.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/site/
  DESTINATION ${CMAKE_INSTALL_DATADIR}/quarn/example-site
  REGEX "/\\.[^/]*$" EXCLUDE)

install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
configure_file(${CMAKE_CURRENT_LIST_DIR}/quarn.8.in ${PROJECT_BINARY_DIR}/quarn.8 @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/quarn.8 DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
configure_file(${CMAKE_CURRENT_LIST_DIR}/quarn-check.1.in ${PROJECT_BINARY_DIR}/quarn-check.1 @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/quarn-check.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# The unit's paths depend on the prefix given to cmake --install, known only
# when installing.
install(CODE "
  set(quarn_unit_bindir \"${CMAKE_INSTALL_BINDIR}\")
  set(quarn_unit_datadir \"${CMAKE_INSTALL_DATADIR}\")
  set(quarn_unit_docdir \"${CMAKE_INSTALL_DOCDIR}\")
")
install(SCRIPT ${CMAKE_CURRENT_LIST_DIR}/install_unit.cmake)
