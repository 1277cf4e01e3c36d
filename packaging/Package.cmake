# The Debian package kesu-conn, made by CPack from the install rules of the "service"
# component (scripts/package.sh configures the layout and runs cpack). Its version is the
# project's; its dependencies are the library packages dpkg-shlibdeps finds the binaries
# linked against.

# Files only the package carries: the Debian changelog, the copyright file, the README and
# lintian's overrides (each with its reason). Only the package's staging install puts them
# in place, not `cmake --install`.
set(KESU_PACKAGE_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/kesu-conn)
install(CODE "
  # The changelog's date is the last commit's when SOURCE_DATE_EPOCH carries it.
  string(TIMESTAMP KESU_PACKAGE_DATE \"%a, %d %b %Y %H:%M:%S +0000\" UTC)
  set(PROJECT_VERSION \"${PROJECT_VERSION}\")
  configure_file(\"${CMAKE_SOURCE_DIR}/packaging/changelog.Debian.in\"
                 \"${CMAKE_BINARY_DIR}/packaging/deb/changelog.Debian\" @ONLY)
  execute_process(COMMAND gzip -9nf \"${CMAKE_BINARY_DIR}/packaging/deb/changelog.Debian\"
                  COMMAND_ERROR_IS_FATAL ANY)
" COMPONENT deb EXCLUDE_FROM_ALL)
install(FILES ${CMAKE_BINARY_DIR}/packaging/deb/changelog.Debian.gz packaging/copyright
        DESTINATION ${KESU_PACKAGE_DOC_DIR} COMPONENT deb EXCLUDE_FROM_ALL)
install(FILES README.md DESTINATION ${KESU_PACKAGE_DOC_DIR} COMPONENT deb EXCLUDE_FROM_ALL)
install(FILES packaging/lintian-overrides RENAME kesu-conn
        DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides COMPONENT deb EXCLUDE_FROM_ALL)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kesu-conn)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_CONTACT "KesuConnService developers <kesu-conn@example.org>")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "joins the PC suite to the user's phones and pads")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION [[
KesuConnService is a background service, run as a systemd user unit, that
finds phones and pads on the LAN, answers the PC suite's commands on a local
HTTP control API (127.0.0.1:9197), runs the connection handshakes with phones
in both directions, and keeps links open to the signed-in account's own
devices.
.
kesuctl talks to the running service from the command line.]])
# Found at run time when present: ping checks a phone's address, ps finds a copy of the
# service already running, the trust store verifies the connect center's https certificate.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "ca-certificates, iputils-ping, procps")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
# Only the service's component and the Debian files; the test tools stay out.
set(CPACK_INSTALL_CMAKE_PROJECTS
    "${CMAKE_BINARY_DIR};${PROJECT_NAME};service;/"
    "${CMAKE_BINARY_DIR};${PROJECT_NAME};deb;/")
include(CPack)
