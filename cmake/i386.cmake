# 32-bit x86 programs built with the host's compiler (Debian: g++-12-multilib):
#   cmake -S . -B build-m32 -DCMAKE_TOOLCHAIN_FILE=cmake/i386.cmake
# Not a cross-build: a host whose kernel runs 32-bit programs runs the tests in place. Many
# kernels are built or booted without that, so the build never runs a test to list its cases:
# ctest lists them when it runs, and scripts/test runs them in the VM where the host cannot.
set(CMAKE_C_FLAGS_INIT -m32)
set(CMAKE_CXX_FLAGS_INIT -m32)
set(CMAKE_EXE_LINKER_FLAGS_INIT -m32)
set(CMAKE_SHARED_LINKER_FLAGS_INIT -m32)
set(CMAKE_MODULE_LINKER_FLAGS_INIT -m32)
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
# The Debian packages are i386's, whatever the machine that builds them.
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE i386)

# The kernel's <asm/...> headers serve both word sizes; gcc -m32 finds them through the
# /usr/include/asm link that Debian's gcc-multilib adds. That package conflicts with every cross
# compiler (g++-aarch64-linux-gnu too), so without it the build makes the same link of its own.
if(NOT EXISTS /usr/include/asm AND EXISTS /usr/include/x86_64-linux-gnu/asm)
  set(QORVEL_I386_INCLUDE ${CMAKE_CURRENT_BINARY_DIR}/i386-include)
  file(MAKE_DIRECTORY ${QORVEL_I386_INCLUDE})
  file(CREATE_LINK /usr/include/x86_64-linux-gnu/asm ${QORVEL_I386_INCLUDE}/asm SYMBOLIC)
  string(APPEND CMAKE_C_FLAGS_INIT " -idirafter ${QORVEL_I386_INCLUDE}")
  string(APPEND CMAKE_CXX_FLAGS_INIT " -idirafter ${QORVEL_I386_INCLUDE}")
endif()

# No 32-bit GoogleTest is installed; the tests build one from its source (Debian: googletest,
# which libgtest-dev brings).
set(QORVEL_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest's source, built for the tests")
