# Install-time part of packaging.cmake: runs inside `cmake --install` and
# cpack, with CMAKE_INSTALL_PREFIX as chosen then. Expects GW_SOURCE_DIR,
# GW_BINARY_DIR, GW_BINDIR and GW_DOC_SUBDIR.

set(prefix "${CMAKE_INSTALL_PREFIX}")
set(ui_dest "${prefix}/share/gatewarden/ui")
# Under /usr (the package) the configuration lives in /etc and the UI where
# the agent looks by default; elsewhere both stay under the prefix, and the
# unit names the UI directory.
if(prefix STREQUAL "/usr")
  set(conf_dir "/etc/gatewarden")
  set(GW_EXTRA_ARGS "")
else()
  set(conf_dir "${prefix}/etc/gatewarden")
  set(GW_EXTRA_ARGS " -ui-dir ${ui_dest}")
endif()

# The web UI as its build wrote it (<build dir>/ui); without npm there is
# none to install, which is said and is no error (the agent runs without it).
if(EXISTS "${GW_BINARY_DIR}/ui/index.html")
  file(INSTALL DESTINATION "${ui_dest}" TYPE DIRECTORY FILES "${GW_BINARY_DIR}/ui/"
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
else()
  message(WARNING "the web UI was not built (${GW_BINARY_DIR}/ui/index.html is missing): not installed")
endif()

# The configuration: agent.debian.yaml when the repository has it, else a
# short file that keeps every default. A file already there (an earlier
# install) is the administrator's and is left alone; dpkg handles the
# package's copy as a conffile.
if(EXISTS "${GW_SOURCE_DIR}/agent.debian.yaml")
  set(conf_src "${GW_SOURCE_DIR}/agent.debian.yaml")
else()
  set(conf_src "${GW_SOURCE_DIR}/packaging/agent.yaml")
endif()
if(EXISTS "$ENV{DESTDIR}${conf_dir}/agent.yaml")
  message(STATUS "Keeping: $ENV{DESTDIR}${conf_dir}/agent.yaml")
else()
  file(INSTALL DESTINATION "${conf_dir}" TYPE FILE RENAME agent.yaml FILES "${conf_src}"
       PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endif()

# The systemd unit, pointing at this prefix.
set(GW_BIN_DIR "${prefix}/${GW_BINDIR}")
set(GW_CONF_DIR "${conf_dir}")
set(GW_DOC_DIR "${prefix}/${GW_DOC_SUBDIR}")
set(unit_tmp "${GW_BINARY_DIR}/packaging/gatewarden-agent.service")
configure_file("${GW_SOURCE_DIR}/packaging/gatewarden-agent.service.in" "${unit_tmp}" @ONLY)
file(INSTALL DESTINATION "${prefix}/lib/systemd/system" TYPE FILE FILES "${unit_tmp}"
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
