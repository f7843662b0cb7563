// The end-to-end suite: the real programs against each other, on the socket transport or on
// the kernel driver.
//   qorvel-e2e [--bindir=DIR] [--transport=socket|kernel] [--qorvel-prefix=WORDS]
//              [--time-scale=N] [gtest options]
// --qorvel-prefix puts WORDS (separated by spaces, an absolute program path first) before every
// run of qorvel, to run it under a checker such as valgrind; --time-scale=N then gives every
// run of qorvel N times its usual time limit.
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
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
    } else if (arg.rfind("--qorvel-prefix=", 0) == 0) {
      std::istringstream words(arg.substr(16));
      for (std::string word; words >> word;) options().qorvelPrefix.push_back(word);
    } else if (arg.rfind("--time-scale=", 0) == 0) {
      options().timeScale = std::atoi(arg.c_str() + 13);
      if (options().timeScale < 1) {
        std::cerr << "qorvel-e2e: --time-scale needs a positive number\n";
        return 2;
      }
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
  if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
  std::string error;
  qorvel::e2e::ProgramCopy programs;
  if (!qorvel::e2e::enterPrivateNamespace(&error) || !programs.install(&error)) {
    std::cerr << "qorvel-e2e: " << error << "\n";
    return 1;
  }
  if (options().transport == Transport::kKernel) {
    // Let every user reach the driver, as a system's device rules would; the tests play
    // other users.
    ::chmod("/dev/binderfs/binder", 0666);
    ::chmod("/dev/binder", 0666);
    options().contextPerTest = qorvel::e2e::isBinderfs("/dev/binderfs");
    std::cerr
        << (options().contextPerTest
                ? "qorvel-e2e: on binderfs, /dev/binderfs/binder: a context of its own per test\n"
                : "qorvel-e2e: on /dev/binder: one context, shared by the tests in turn\n");
  }
  return RUN_ALL_TESTS();
}
