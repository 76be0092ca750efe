# Runs at install time (install(SCRIPT) in install.cmake): writes quarn.service
# to <prefix>/lib/systemd/system with the paths of this installation. The
# committed unit names the default prefix, /usr/local; a packager's prefix
# (/usr, say) replaces it. Expects quarn_unit_bindir, quarn_unit_datadir and
# quarn_unit_docdir, relative to the prefix.

file(READ "${CMAKE_CURRENT_LIST_DIR}/quarn.service" unit)

function(replace_in_unit from to)
  string(FIND "${unit}" "${from}" found)
  if(found EQUAL -1)
    message(FATAL_ERROR "quarn.service no longer holds \"${from}\": update install_unit.cmake")
  endif()
  string(REPLACE "${from}" "${to}" replaced "${unit}")
  set(unit "${replaced}" PARENT_SCOPE)
endfunction()

replace_in_unit("ExecStart=/usr/local/bin/quarn" "ExecStart=${CMAKE_INSTALL_PREFIX}/${quarn_unit_bindir}/quarn")
replace_in_unit("file:/usr/local/share/doc/quarn/" "file:${CMAKE_INSTALL_PREFIX}/${quarn_unit_docdir}/")
# The comment's copy command names the example configuration's place.
string(REPLACE "/usr/local/share/quarn/" "${CMAKE_INSTALL_PREFIX}/${quarn_unit_datadir}/quarn/" unit "${unit}")

set(unit_path "${CMAKE_INSTALL_PREFIX}/lib/systemd/system/quarn.service")
message(STATUS "Installing: $ENV{DESTDIR}${unit_path}")
file(WRITE "$ENV{DESTDIR}${unit_path}" "${unit}")
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${unit_path}")
