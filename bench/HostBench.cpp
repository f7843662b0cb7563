// qorvel-bench: what a round trip and a run of qorvel cost on this machine, where the programs
// use the socket transport (the host has no binder driver).
//
//   qorvel-bench [--bindir=DIR] [Google Benchmark options]
//
// The program enters a private mount namespace at start and mounts a fresh tmpfs over /run in
// it, so the service manager it starts there is its own and nothing of the system is touched.
// That first world, a service manager and one echo service, lives as long as the program: the
// library opens its connection once per process, and the round trips and the qorvel runs all
// use it. Each list benchmark mounts another tmpfs over /run for a world of its own, with N
// services registered by one qorvel-testservice, and takes it down afterwards.
//
// Every timing is wall-clock time: the work happens in the other processes.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench/Common.h"
#include "platform/ServiceManager.h"
#include "tests/support/Processes.h"

#ifndef QORVEL_DEFAULT_BINDIR
#define QORVEL_DEFAULT_BINDIR "."
#endif
#ifndef QORVEL_BUILD_DESCRIPTION
#define QORVEL_BUILD_DESCRIPTION "unknown"
#endif

namespace {

using namespace android;
using namespace qorvel::bench;
namespace support = qorvel::testsupport;

std::string gBindir = QORVEL_DEFAULT_BINDIR;

std::string program(const char* name) {
  return gBindir + "/" + name;
}

// A fresh tmpfs over /run with a service manager and one qorvel-testservice in it. Worlds nest:
// a newer one hides the older one's /run until it is destroyed.
class World {
 public:
  World() = default;
  ~World() {
    group_.stop();
    if (mounted_) ::umount2("/run", MNT_DETACH);
  }
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  bool start(const std::vector<std::string>& serviceArgs, std::string* error) {
    if (!support::mountTmpfs("/run", error)) return false;
    mounted_ = true;
    std::unique_ptr<support::Process> process;
    const bool managerUp = support::startManager(gBindir, &process, error);
    manager_ = &group_.add(std::move(process));
    if (!managerUp) return false;
    managerIdleKb_ = support::residentKb(manager_->pid());

    const auto begin = std::chrono::steady_clock::now();
    const bool serviceUp = support::startService(gBindir, serviceArgs, &process, error);
    serviceStartSeconds_ =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    group_.add(std::move(process));
    return serviceUp;
  }

  // How much the manager's resident set grew while the service registered its names.
  long managerGrowthKb() const { return support::residentKb(manager_->pid()) - managerIdleKb_; }
  // From starting qorvel-testservice to its "ready": its start and all its registrations.
  double serviceStartSeconds() const { return serviceStartSeconds_; }

 private:
  support::ProcessGroup group_;
  support::Process* manager_ = nullptr;
  long managerIdleKb_ = 0;
  double serviceStartSeconds_ = 0;
  bool mounted_ = false;
};

// The short benchmarks run five times over; the median of the five is the figure to read, the
// spread tells how much the scheduler of a busy machine moved it.
void repeated(benchmark::internal::Benchmark* benchmark) {
  benchmark->UseRealTime()
      ->Unit(benchmark::kMicrosecond)
      ->MinTime(0.2)
      ->Repetitions(5)
      ->DisplayAggregatesOnly(true);
}

// ---------------------------------------------------------------------------------------------
// Round trips through the library, in this process.

void BM_EchoRoundTrip(benchmark::State& state) {
  sp<ServiceManager> serviceManager = defaultServiceManager();
  sp<IBinder> service =
      serviceManager != nullptr ? serviceManager->lookUpService(String16(kEchoName)) : nullptr;
  if (service == nullptr) {
    state.SkipWithError("the echo service cannot be found");
    return;
  }
  const String16 descriptor(kEchoDescriptor);
  int32_t value = 0;
  for (auto _ : state) {
    Parcel request, reply;
    writeEchoRequest(&request, descriptor, ++value);
    const status_t status =
        service->sendTransaction(IBinder::FIRST_CALL_TRANSACTION, request, &reply);
    if (status != OK || reply.dataSize() != request.dataSize()) {
      state.SkipWithError("the echo call failed");
      break;
    }
  }
}
BENCHMARK(BM_EchoRoundTrip)->Apply(repeated);

void BM_LookUpRoundTrip(benchmark::State& state) {
  sp<ServiceManager> serviceManager = defaultServiceManager();
  if (serviceManager == nullptr) {
    state.SkipWithError("no service manager");
    return;
  }
  const String16 name(kEchoName);
  for (auto _ : state) {
    // The proxy is dropped at once, as by a caller that looks a service up to use it once.
    if (serviceManager->lookUpService(name) == nullptr) {
      state.SkipWithError("the echo service cannot be found");
      break;
    }
  }
}
BENCHMARK(BM_LookUpRoundTrip)->Apply(repeated);

// ---------------------------------------------------------------------------------------------
// qorvel as a script runs it: fork, exec, wait, its output read through a pipe.

void runQorvel(benchmark::State& state, const std::vector<std::string>& args,
               bool (*expected)(const std::string& out)) {
  std::vector<std::string> argv{program("qorvel")};
  argv.insert(argv.end(), args.begin(), args.end());
  long maxRssKb = 0;
  for (auto _ : state) {
    support::Result result = support::runProgram(argv);
    if (result.status != 0 || !expected(result.out)) {
      state.SkipWithError(
          ("qorvel failed: status " + std::to_string(result.status) + ": " + result.err).c_str());
      break;
    }
    maxRssKb = std::max(maxRssKb, result.maxRssKb);
  }
  state.counters["qorvel_maxrss_kB"] = static_cast<double>(maxRssKb);
}

void BM_QorvelCheck(benchmark::State& state) {
  runQorvel(state, {"check", kEchoName}, [](const std::string& out) {
    return out == std::string("Service ") + kEchoName + ": found\n";
  });
}
BENCHMARK(BM_QorvelCheck)->Apply(repeated);

void BM_QorvelCall(benchmark::State& state) {
  runQorvel(state, {"call", kEchoName, "1", "i32", "1"},
            [](const std::string& out) { return out.rfind("Result: Parcel(", 0) == 0; });
}
BENCHMARK(BM_QorvelCall)->Apply(repeated);

// ---------------------------------------------------------------------------------------------
// qorvel list against N services, in a world of its own.

bool listComplete(const std::string& out, long count) {
  const std::string header = "Found " + std::to_string(count) + " services:\n";
  return out.rfind(header, 0) == 0 && std::count(out.begin(), out.end(), '\n') == count + 1;
}

void BM_QorvelList(benchmark::State& state) {
  const long count = state.range(0);
  World world;
  std::string error;
  if (!world.start({"--count", std::to_string(count), "svc"}, &error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  const long managerGrowthKb = world.managerGrowthKb();
  const std::vector<std::string> argv{program("qorvel"), "list"};
  long maxRssKb = 0;
  for (auto _ : state) {
    support::Result result = support::runProgram(argv, std::chrono::minutes(5));
    if (result.status != 0 || !listComplete(result.out, count)) {
      state.SkipWithError(
          ("qorvel list failed: status " + std::to_string(result.status) + ": " + result.err)
              .c_str());
      break;
    }
    maxRssKb = std::max(maxRssKb, result.maxRssKb);
  }
  // Seconds per listed service (shown with an SI prefix: "u" is microseconds).
  state.counters["per_service"] =
      benchmark::Counter(static_cast<double>(count), benchmark::Counter::kIsIterationInvariantRate |
                                                         benchmark::Counter::kInvert);
  state.counters["qorvel_maxrss_kB"] = static_cast<double>(maxRssKb);
  state.counters["manager_growth_kB"] = static_cast<double>(managerGrowthKb);
  state.counters["manager_B_per_service"] =
      static_cast<double>(managerGrowthKb) * 1024.0 / static_cast<double>(count);
  state.counters["register_per_service"] = world.serviceStartSeconds() / static_cast<double>(count);
}
// Fixed iteration counts: every run of the function registers the N services anew.
BENCHMARK(BM_QorvelList)->Arg(1000)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QorvelList)->Arg(10000)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--bindir=", 0) == 0) {
      gBindir = arg.substr(9);
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;

  std::string error;
  if (!support::enterPrivateNamespace(&error)) {
    std::fprintf(stderr, "qorvel-bench: %s\n", error.c_str());
    return 1;
  }
  ::signal(SIGPIPE, SIG_IGN);
  auto world = std::make_unique<World>();
  if (!world->start({kEchoName}, &error)) {
    std::fprintf(stderr, "qorvel-bench: %s\n", error.c_str());
    return 1;
  }
  benchmark::AddCustomContext("qorvel_build", QORVEL_BUILD_DESCRIPTION);
  benchmark::AddCustomContext("qorvel_bindir", gBindir);
  benchmark::AddCustomContext("qorvel_transport", transportName());

  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  world.reset();
  return 0;
}
