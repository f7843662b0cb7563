# Where `cmake --install` puts the programs and the files around them, and the Debian package
# that CPack builds from the same rules (`cpack -G DEB` in the build directory).
include(GNUInstallDirs)

# The socket's directory: the systemd unit makes it, tmpfiles.d keeps its owner and mode, and
# the man pages name the path.
get_filename_component(QORVEL_SOCKET_DIR "${QORVEL_SOCKET_PATH}" DIRECTORY)
set(QORVEL_DIST_DIR "${CMAKE_BINARY_DIR}/dist")
if(QORVEL_SOCKET_DIR MATCHES "^/run/(.+)$")
  set(QORVEL_UNIT_DIRECTORY "RuntimeDirectory=${CMAKE_MATCH_1}\nRuntimeDirectoryMode=0755")
else()
  set(QORVEL_UNIT_DIRECTORY "ReadWritePaths=${QORVEL_SOCKET_DIR}")
endif()

foreach(page qorvel.1 qorvel-testservice.1 qorvel-servicemanager.8)
  configure_file(docs/man/${page}.in ${QORVEL_DIST_DIR}/man/${page} @ONLY)
endforeach()
configure_file(dist/tmpfiles/qorvel.conf.in ${QORVEL_DIST_DIR}/qorvel.conf @ONLY)

# The daemon is a system service with a section 8 page, so it goes to sbin; the test-service
# host is a tool for people, like qorvel.
install(TARGETS qorvel qorvel-testservice RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS qorvel-servicemanager RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
install(FILES ${QORVEL_DIST_DIR}/man/qorvel.1 ${QORVEL_DIST_DIR}/man/qorvel-testservice.1
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${QORVEL_DIST_DIR}/man/qorvel-servicemanager.8
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES dist/bash-completion/qorvel
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
install(FILES ${QORVEL_DIST_DIR}/qorvel.conf DESTINATION lib/tmpfiles.d)

# The unit names the daemon by its installed path, which is known only when installing (the
# package installs under /usr whatever the build's prefix), so it is written then.
install(CODE "
  set(QORVEL_SBINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_SBINDIR}\")
  set(QORVEL_UNIT_DIRECTORY \"${QORVEL_UNIT_DIRECTORY}\")
  configure_file(\"${CMAKE_SOURCE_DIR}/dist/systemd/qorvel-servicemanager.service.in\"
                 \"${QORVEL_DIST_DIR}/qorvel-servicemanager.service\" @ONLY)
")
install(FILES ${QORVEL_DIST_DIR}/qorvel-servicemanager.service DESTINATION lib/systemd/system)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME qorvel)
set(CPACK_PACKAGE_VENDOR "qorvel")
set(CPACK_PACKAGE_CONTACT "qorvel developers <qorvel@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "binder IPC from the shell: list, check and call services")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "qorvel lists the services registered with a binder service manager, checks for one, and\n"
    "sends a service one transaction built from typed arguments, printing the reply. The\n"
    "package also holds qorvel-servicemanager, a service manager for the kernel binder driver\n"
    "or, without one, a Unix socket, with its systemd unit, and qorvel-testservice.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Static programs need nothing at run time; dynamic ones get their libraries computed.
if(QORVEL_STATIC)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
else()
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
include(CPack)
