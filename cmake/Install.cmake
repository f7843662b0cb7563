# Where `cmake --install` puts the programs and the files around them, and the Debian package
# that CPack builds from the same rules (`cpack -G DEB` in the build directory).
include(GNUInstallDirs)
# Two packages come from these rules: qorvel (the programs and what surrounds them: every rule
# that names no component) and libqorvel-dev (the library, component dev).
set(CMAKE_INSTALL_DEFAULT_COMPONENT_NAME qorvel)

# The socket's directory: the systemd unit makes it, tmpfiles.d keeps its owner and mode, and
# the man pages name the path.
get_filename_component(QORVEL_SOCKET_DIR "${QORVEL_SOCKET_PATH}" DIRECTORY)
set(QORVEL_DIST_DIR "${CMAKE_BINARY_DIR}/dist")
if(QORVEL_SOCKET_DIR MATCHES "^/run/(.+)$")
  # Kept when the manager stops: the socket unit's socket lives there.
  set(QORVEL_UNIT_DIRECTORY
      "RuntimeDirectory=${CMAKE_MATCH_1}\nRuntimeDirectoryMode=0755\nRuntimeDirectoryPreserve=yes")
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
# Where Debian's zsh and fish look for the completions that packages bring.
install(FILES dist/zsh-completion/_qorvel DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)
install(FILES dist/fish-completion/qorvel.fish
        DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d)
install(FILES ${QORVEL_DIST_DIR}/qorvel.conf DESTINATION lib/tmpfiles.d)

# The unit names the daemon by its installed path, which is known only when installing (the
# package installs under /usr whatever the build's prefix), so it is written then.
install(CODE "
  set(QORVEL_SBINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_SBINDIR}\")
  set(QORVEL_UNIT_DIRECTORY \"${QORVEL_UNIT_DIRECTORY}\")
  configure_file(\"${CMAKE_SOURCE_DIR}/dist/systemd/qorvel-servicemanager.service.in\"
                 \"${QORVEL_DIST_DIR}/qorvel-servicemanager.service\" @ONLY)
")
configure_file(dist/systemd/qorvel-servicemanager.socket.in
               ${QORVEL_DIST_DIR}/qorvel-servicemanager.socket @ONLY)
install(FILES ${QORVEL_DIST_DIR}/qorvel-servicemanager.service
              ${QORVEL_DIST_DIR}/qorvel-servicemanager.socket DESTINATION lib/systemd/system)

# The development package: the static library, the public headers, the CMake package config and
# the pkg-config file, in the multiarch library directory as Debian has them (so that a
# cross-build finds the right ones), and the examples with the copyright and changelog.
if(CMAKE_LIBRARY_ARCHITECTURE)
  set(QORVEL_DEV_LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE})
else()
  set(QORVEL_DEV_LIBDIR ${CMAKE_INSTALL_LIBDIR})
endif()
set(QORVEL_DEV_DOCDIR ${CMAKE_INSTALL_DATADIR}/doc/libqorvel-dev)
install(FILES ${QORVEL_ARCHIVE} DESTINATION ${QORVEL_DEV_LIBDIR} COMPONENT dev)
# Stripped of debugging sections as Debian strips a static library, when installing stripped
# (cpack does).
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-debug --remove-section=.comment
                    --remove-section=.note --enable-deterministic-archives
                    \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${QORVEL_DEV_LIBDIR}/libqorvel.a\")
  endif()
" COMPONENT dev)
install(DIRECTORY ${QORVEL_STAGED_INCLUDE}/qorvel DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
        COMPONENT dev)
# Both files find the prefix from where they are, so an unpacked tree works as well.
file(RELATIVE_PATH QORVEL_PC_TO_PREFIX /prefix/${QORVEL_DEV_LIBDIR}/pkgconfig /prefix)
file(RELATIVE_PATH QORVEL_CONFIG_TO_PREFIX /prefix/${QORVEL_DEV_LIBDIR}/cmake/qorvel /prefix)
configure_file(dist/pkgconfig/qorvel.pc.in ${QORVEL_DIST_DIR}/qorvel.pc @ONLY)
configure_file(cmake/qorvel-config.cmake.in ${QORVEL_DIST_DIR}/qorvel-config.cmake @ONLY)
include(CMakePackageConfigHelpers)
write_basic_package_version_file(${QORVEL_DIST_DIR}/qorvel-config-version.cmake
                                 COMPATIBILITY SameMinorVersion)
install(FILES ${QORVEL_DIST_DIR}/qorvel.pc DESTINATION ${QORVEL_DEV_LIBDIR}/pkgconfig
        COMPONENT dev)
install(FILES ${QORVEL_DIST_DIR}/qorvel-config.cmake ${QORVEL_DIST_DIR}/qorvel-config-version.cmake
        DESTINATION ${QORVEL_DEV_LIBDIR}/cmake/qorvel COMPONENT dev)
install(FILES examples/CMakeLists.txt examples/kv-client.cpp examples/kv-service.cpp
              examples/kv-watch.cpp examples/kv-follow.cpp examples/hello-service.cpp
        DESTINATION ${QORVEL_DEV_DOCDIR}/examples COMPONENT dev)
install(FILES dist/debian/copyright ${QORVEL_DIST_DIR}/changelog.gz
        DESTINATION ${QORVEL_DEV_DOCDIR} COMPONENT dev)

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

# One package per component, each named as Debian names it.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL qorvel dev)
set(CPACK_DEBIAN_QORVEL_PACKAGE_NAME qorvel)
set(CPACK_DEBIAN_QORVEL_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_QORVEL_DESCRIPTION
    "${CPACK_PACKAGE_DESCRIPTION_SUMMARY}\n${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_SOURCE_DIR}/cmake/CPackProject.cmake)
set(CPACK_DEBIAN_DEV_PACKAGE_NAME libqorvel-dev)
set(CPACK_DEBIAN_DEV_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_SOURCE qorvel)
# The headers need the C++ library alone (not the kernel's headers), and a static library
# needs nothing at run time.
set(CPACK_DEBIAN_DEV_PACKAGE_SHLIBDEPS OFF)
string(CONCAT CPACK_DEBIAN_DEV_DESCRIPTION
    "binder IPC library for services and clients (static, development files)\n"
    "The binder library of qorvel: write a binder service (a class with one\n"
    "method that answers transactions) or a client, and reach it with qorvel\n"
    "through qorvel-servicemanager, over the kernel binder driver or a Unix\n"
    "socket. This package holds the static library, its C++20 headers, a CMake\n"
    "package (find_package(qorvel)), a pkg-config file and a key-value example.")
include(CPack)
