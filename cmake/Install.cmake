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

# Who answers for the package: the Debian package's Maintainer field and the changelog's
# signature. The default names the project and no mailbox (.invalid); a distributor sets theirs.
set(QORVEL_MAINTAINER "The qorvel developers <dev@qorvel.invalid>" CACHE STRING
    "The package's maintainer, as \"Name <address>\"")

# The man pages and the changelog are installed compressed, as Debian has them: gzip -9n, so
# that the files carry no name or time and the same source makes the same bytes.
set(QORVEL_COMPRESSED)
foreach(page qorvel.1 qorvel-testservice.1 qorvel-servicemanager.8)
  configure_file(docs/man/${page}.in ${QORVEL_DIST_DIR}/man/${page} @ONLY)
  list(APPEND QORVEL_COMPRESSED ${QORVEL_DIST_DIR}/man/${page}.gz)
endforeach()
file(STRINGS dist/debian/changelog.in QORVEL_CHANGELOG_HEAD LIMIT_COUNT 1)
if(NOT QORVEL_CHANGELOG_HEAD MATCHES "^qorvel \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "dist/debian/changelog.in must begin with the entry for this version")
endif()
configure_file(dist/debian/changelog.in ${QORVEL_DIST_DIR}/changelog @ONLY)
list(APPEND QORVEL_COMPRESSED ${QORVEL_DIST_DIR}/changelog.gz)
foreach(compressed ${QORVEL_COMPRESSED})
  string(REGEX REPLACE "[.]gz$" "" plain "${compressed}")
  add_custom_command(OUTPUT ${compressed} COMMAND gzip -9nkf ${plain} DEPENDS ${plain} VERBATIM)
endforeach()
add_custom_target(qorvel-compressed ALL DEPENDS ${QORVEL_COMPRESSED})
configure_file(dist/tmpfiles/qorvel.conf.in ${QORVEL_DIST_DIR}/qorvel.conf @ONLY)

# The daemon is a system service with a section 8 page, so it goes to sbin; the test-service
# host is a tool for people, like qorvel.
install(TARGETS qorvel qorvel-testservice RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS qorvel-servicemanager RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
install(FILES ${QORVEL_DIST_DIR}/man/qorvel.1.gz ${QORVEL_DIST_DIR}/man/qorvel-testservice.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${QORVEL_DIST_DIR}/man/qorvel-servicemanager.8.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES dist/debian/copyright ${QORVEL_DIST_DIR}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
# Debian's checker flags every static program; these are static by design (see the file).
if(QORVEL_STATIC)
  install(FILES dist/debian/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
          RENAME qorvel)
endif()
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
set(CPACK_PACKAGE_CONTACT "${QORVEL_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "binder IPC from the shell: list, check and call services")
# Lines of fewer than 80 characters, as Debian's control files want them.
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "qorvel lists the services registered with a binder service manager, checks\n"
    "for one, and sends a service one transaction built from typed arguments,\n"
    "printing the reply. The package also holds qorvel-servicemanager, a service\n"
    "manager for the kernel binder driver or, without one, a Unix socket, with its\n"
    "systemd unit, and qorvel-testservice.")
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
