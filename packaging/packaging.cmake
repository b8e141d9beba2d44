# Installation layout and the Debian package.
#
#   cmake --install build [--prefix DIR]    (default prefix /usr/local)
#   cd build && cpack                       (gatewarden-agent_<version>_<arch>.deb)
#
# Under the prefix: bin/gatewarden-agent, share/gatewarden/ui (the built web
# UI), share/doc/gatewarden-agent (README, examples, Grafana dashboard,
# Prometheus rules) and lib/systemd/system/gatewarden-agent.service. The
# configuration goes to /etc/gatewarden/agent.yaml when the prefix is /usr
# (the package) and to <prefix>/etc/gatewarden otherwise, so that an install
# into a private prefix never writes to /etc.

include(GNUInstallDirs)

set(GW_PACKAGE_NAME gatewarden-agent)
set(GW_DOC_SUBDIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/${GW_PACKAGE_NAME})

# The binary goes to bin/, not sbin/: besides being the service, it is a tool
# every user may run (-version, -check-config), like Debian's Prometheus
# exporters.
install(TARGETS gatewarden-agent RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Documentation and examples (Debian's place for examples is
# /usr/share/doc/<package>/examples). agent.debian.yaml is optional.
install(FILES README.md DESTINATION ${GW_DOC_SUBDIR})
install(FILES agent.yaml.example DESTINATION ${GW_DOC_SUBDIR}/examples)
install(FILES agent.debian.yaml DESTINATION ${GW_DOC_SUBDIR}/examples OPTIONAL)
install(FILES packaging/write-route.conf DESTINATION ${GW_DOC_SUBDIR}/examples)
install(DIRECTORY deploy/grafana deploy/prometheus deploy/pod DESTINATION ${GW_DOC_SUBDIR}/examples)

# The web UI, the configuration file and the systemd unit depend on things
# known only at install time (whether the UI has been built, the prefix
# cpack or the caller chose): packaging/install-time.cmake decides.
install(CODE "
  set(GW_SOURCE_DIR \"${CMAKE_CURRENT_SOURCE_DIR}\")
  set(GW_BINARY_DIR \"${CMAKE_CURRENT_BINARY_DIR}\")
  set(GW_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
  set(GW_DOC_SUBDIR \"${GW_DOC_SUBDIR}\")
  include(\"${CMAKE_CURRENT_SOURCE_DIR}/packaging/install-time.cmake\")
")

# The Debian package (CPack's DEB generator).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${GW_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "GateWarden agent: nginx + ModSecurity edge state as JSON, Prometheus text and a web UI")
set(CPACK_PACKAGE_DESCRIPTION
    "A small service beside an nginx edge protected by ModSecurity and the OWASP Core Rule Set. On demand it\n"
    "gathers the edge's telemetry, WAF state, GeoIP status and log analytics from local sources and serves\n"
    "them as a JSON API, as Prometheus text at /metrics and as a web UI, on 127.0.0.1:9443 by default.")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(GW_PACKAGE_MAINTAINER "GateWarden agent maintainers <gatewarden-agent@localhost>"
    CACHE STRING "Maintainer field of the Debian package")
set(CPACK_PACKAGE_CONTACT "${GW_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${GW_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Shared libraries from dpkg-shlibdeps. libcurl is opened at run time
# (dlopen of libcurl.so.4), so dpkg-shlibdeps cannot see it: named here, at
# the first release with the protocol options the agent sets. adduser for the
# service user in postinst.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl4 (>= 7.85.0), adduser")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "mmdb-bin")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "nginx, libnginx-mod-http-modsecurity, modsecurity-crs, prometheus")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    "${CMAKE_CURRENT_SOURCE_DIR}/packaging/debian/postinst;${CMAKE_CURRENT_SOURCE_DIR}/packaging/debian/prerm;${CMAKE_CURRENT_SOURCE_DIR}/packaging/debian/postrm;${CMAKE_CURRENT_SOURCE_DIR}/packaging/debian/conffiles")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
