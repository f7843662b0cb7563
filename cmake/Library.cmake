# The binder library as a product: one static archive, libqorvel.a, holding the client library
# and what it stands on (qorvel_platform, qorvel_kernel, qorvel_socket, qorvel_base), and the
# public headers a service or a client includes, with <qorvel/qorvel.h> over them. The project's
# own examples build against exactly that (the archive and the public headers, staged in the
# build tree as they are installed), so a header missing from the set fails the build here.

# The public headers keep their paths under include/qorvel/ (platform/Parcel.h is
# include/qorvel/platform/Parcel.h), and include one another there as <qorvel/platform/...>:
# only include/ goes on a client's include path, so a client's own platform/ folder is never
# taken for the library's.
set(QORVEL_PUBLIC_HEADERS
  platform/Api.h
  platform/ByteBuffer.h
  platform/Errors.h
  platform/IBinder.h
  platform/LocalBinder.h
  platform/Parcel.h
  platform/RefBase.h
  platform/ServiceManager.h
  platform/String16.h
  platform/TextOutput.h
  platform/Vector.h
)
set(QORVEL_STAGED_INCLUDE ${CMAKE_BINARY_DIR}/include)
foreach(header platform/qorvel.h ${QORVEL_PUBLIC_HEADERS})
  if(header STREQUAL "platform/qorvel.h")
    set(staged ${QORVEL_STAGED_INCLUDE}/qorvel/qorvel.h)
  else()
    set(staged ${QORVEL_STAGED_INCLUDE}/qorvel/${header})
  endif()
  file(READ ${header} text)
  string(REGEX REPLACE "#include \"(platform/[A-Za-z0-9]+\\.h)\"" "#include <qorvel/\\1>" text
         "${text}")
  # Written only when it changes, so that a new configure rebuilds nothing.
  file(CONFIGURE OUTPUT ${staged} CONTENT "${text}" @ONLY)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${header})
  list(APPEND QORVEL_STAGED_HEADERS ${staged})
endforeach()

set(QORVEL_ARCHIVE ${CMAKE_BINARY_DIR}/lib/libqorvel.a)
set(QORVEL_ARCHIVE_PARTS qorvel_platform qorvel_kernel qorvel_socket qorvel_base)
set(parts)
foreach(part ${QORVEL_ARCHIVE_PARTS})
  list(APPEND parts $<TARGET_FILE:${part}>)
endforeach()
add_custom_command(OUTPUT ${QORVEL_ARCHIVE}
  COMMAND ${CMAKE_COMMAND} -DAR=${CMAKE_AR} -DOUTPUT=${QORVEL_ARCHIVE} "-DPARTS=${parts}"
          -DCXX=${CMAKE_CXX_COMPILER} "-DCXX_FLAGS=${CMAKE_CXX_FLAGS}" -DREADELF=${CMAKE_READELF}
          -DOBJCOPY=${CMAKE_OBJCOPY} -P ${CMAKE_SOURCE_DIR}/cmake/MergeArchives.cmake
  DEPENDS ${QORVEL_ARCHIVE_PARTS} ${CMAKE_SOURCE_DIR}/cmake/MergeArchives.cmake
  COMMENT "Merging libqorvel.a" VERBATIM)
add_custom_target(qorvel_archive ALL DEPENDS ${QORVEL_ARCHIVE})

# qorvel::qorvel, as find_package(qorvel) gives it from an installed tree.
add_library(qorvel_public INTERFACE)
add_dependencies(qorvel_public qorvel_archive)
target_link_libraries(qorvel_public INTERFACE ${QORVEL_ARCHIVE})
target_include_directories(qorvel_public INTERFACE ${QORVEL_STAGED_INCLUDE})
target_compile_features(qorvel_public INTERFACE cxx_std_20)

# The examples are a project of their own that finds the library with find_package(qorvel);
# here that finds the target above.
set(qorvel_DIR ${CMAKE_BINARY_DIR}/in-tree-package)
file(WRITE ${qorvel_DIR}/qorvel-config.cmake
     "if(NOT TARGET qorvel::qorvel)\n  add_library(qorvel::qorvel ALIAS qorvel_public)\nendif()\n")
add_subdirectory(examples)
