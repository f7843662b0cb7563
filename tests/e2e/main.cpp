// The end-to-end suite: the real programs against each other, on the socket transport or on
// the kernel driver.
//   qorvel-e2e [--bindir=DIR] [--transport=socket|kernel] [gtest options]
#include <sys/stat.h>

#include <cstring>
#include <iostream>
#include <string>

#include "Harness.h"

#ifndef QORVEL_DEFAULT_BINDIR
#define QORVEL_DEFAULT_BINDIR "."
#endif

int main(int argc, char** argv) {
  using qorvel::e2e::options;
  using qorvel::e2e::Transport;
  options().bindir = QORVEL_DEFAULT_BINDIR;
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.rfind("--bindir=", 0) == 0) {
      options().bindir = arg.substr(9);
    } else if (arg == "--transport=socket") {
      options().transport = Transport::kSocket;
    } else if (arg == "--transport=kernel") {
      options().transport = Transport::kKernel;
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  ::testing::InitGoogleTest(&argc, argv);
  std::string error;
  if (!::testing::GTEST_FLAG(list_tests) && !qorvel::e2e::enterPrivateNamespace(&error)) {
    std::cerr << "qorvel-e2e: " << error << "\n";
    return 1;
  }
  if (options().transport == Transport::kKernel) {
    // Let every user reach the driver, as a system's device rules would; the tests play
    // other users.
    ::chmod("/dev/binder", 0666);
  }
  return RUN_ALL_TESTS();
}
