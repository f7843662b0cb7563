// The test programs are static, and GoogleTest can stream its results to a network address
// (--gtest_stream_result_to), which needs the C library's name lookup. A static program cannot
// use that lookup portably, and linking it in makes the linker warn on every build. The suites
// never stream their results: these stand in for the lookup and always fail.
#include <netdb.h>

int getaddrinfo(const char*, const char*, const addrinfo*, addrinfo** result) {
  *result = nullptr;
  return EAI_FAIL;
}

void freeaddrinfo(addrinfo*) noexcept {}
