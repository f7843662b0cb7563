// qorvel-bench-registration: how the cost of registering a name grows with the names already
// registered, for docs/performance.md ("Registration on the driver"). Not part of bench/run's
// table.
//
//   qorvel-bench-registration [--count N] [--batch B] [--one-object]
//
// Registers N names (default 10000) with the running service manager, each for an object of its
// own (or, with --one-object, all for one object), and prints, for every batch of B adds (default
// 1000), the wall time per add in microseconds:
//   batch 1-1000: 310.2 us per add
// It then prints "ready" and stays until killed, so that a script can read the driver's counts
// (tracefs, debugfs) while the names are still held.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/LocalBinder.h"
#include "platform/ServiceManager.h"

using namespace android;

int main(int argc, char** argv) {
  long count = 10000;
  long batch = 1000;
  bool oneObject = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--count") == 0 && i + 1 < argc) {
      count = std::atol(argv[++i]);
    } else if (std::strcmp(argv[i], "--batch") == 0 && i + 1 < argc) {
      batch = std::atol(argv[++i]);
    } else if (std::strcmp(argv[i], "--one-object") == 0) {
      oneObject = true;
    } else {
      std::fprintf(stderr,
                   "usage: qorvel-bench-registration [--count N] [--batch B] [--one-object]\n");
      return 2;
    }
  }
  if (count < 1 || batch < 1) return 2;
  sp<ServiceManager> serviceManager = defaultServiceManager();
  if (serviceManager == nullptr) {
    std::fprintf(stderr, "qorvel-bench-registration: no service manager\n");
    return 1;
  }
  const String16 descriptor("qorvel.bench.IRegistration");
  sp<IBinder> shared = sp<LocalBinder>::make(descriptor);
  std::vector<sp<IBinder>> objects;  // all held to the end, as a service holds what it serves
  auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < count; ++i) {
    sp<IBinder> object = shared;
    if (!oneObject) object = sp<LocalBinder>::make(descriptor);
    objects.push_back(object);
    const std::string name = "reg" + std::to_string(i);
    if (status_t status = serviceManager->registerService(String16(name.c_str()), object);
        status != OK) {
      std::fprintf(stderr, "qorvel-bench-registration: cannot register %s: %d\n", name.c_str(),
                   status);
      return 1;
    }
    if ((i + 1) % batch == 0 || i + 1 == count) {
      const auto now = std::chrono::steady_clock::now();
      const long first = i / batch * batch + 1;
      const double micros = std::chrono::duration<double, std::micro>(now - start).count();
      std::printf("batch %ld-%ld: %.1f us per add\n", first, i + 1,
                  micros / static_cast<double>(i + 2 - first));
      std::fflush(stdout);
      start = std::chrono::steady_clock::now();
    }
  }
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) ::pause();
}
