// qorvel-vmbench: the kernel binder driver against the socket transport on one machine. It is
// made to run inside the test VM (tests/vm/run --bench), where /dev/binder exists.
//
//   qorvel-vmbench [--bindir=DIR] [--rounds=N] [--runs=N] [--pin] [--socket-only]
//
// For each transport it starts a service manager and an echo service, then measures
//   echo      one echo call (interface token and one int32) through the library, in-process;
//   lookUp    one lookUpService of the echo service through the library;
//   check     `qorvel check bench.echo` run to completion: fork, exec, wait, output read;
//   call      `qorvel call bench.echo 1 i32 1` run the same way;
// each op timed on its own (--rounds for the round trips, --runs for the qorvel runs, after a
// few untimed ones), and prints the median, 90th and 99th percentile and minimum of each, and
// the kernel/socket ratio of the medians.
//
// The kernel side runs as the machine is: the programs find /dev/binder and use the driver. The
// socket side runs in a private mount namespace with a tmpfs over /dev, so that no binder device
// is visible, and a fresh tmpfs over /run: there the programs fall back to the socket. Each side
// runs in a child process of its own, and the library is used only in a grandchild, because a
// process keeps the transport it opened first. Each side's child leads a process group, which
// is killed once the child is gone, so that nothing it started outlives the run.
//
// --pin keeps this program and everything it starts on CPU 0: a round trip then involves no
// wake-up of another CPU, whose cost depends much on the machine (and more so on a virtual one).
// --socket-only skips the kernel side, for a machine without a binder driver.
//
// Exit status: 0 when every measurement succeeded, 1 when any failed, 2 on a usage error.
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "bench/Common.h"
#include "platform/ServiceManager.h"
#include "tests/support/Processes.h"

#ifndef QORVEL_BUILD_DESCRIPTION
#define QORVEL_BUILD_DESCRIPTION "unknown"
#endif

namespace {

using namespace android;
using namespace qorvel::bench;
namespace support = qorvel::testsupport;

struct Settings {
  std::string bindir = "/bin";
  int rounds = 2000;  // timed library round trips per measurement
  int runs = 200;     // timed qorvel runs per measurement
  bool pin = false;
  bool socketOnly = false;
};
Settings gSettings;

enum Measure { kEcho, kLookUp, kCheck, kCall, kMeasureCount };
const char* const kMeasureNames[kMeasureCount] = {
    "echo round trip (library)",
    "lookUp round trip (library)",
    "qorvel check (fork/exec/wait)",
    "qorvel call (fork/exec/wait)",
};

// Figures in microseconds.
struct Summary {
  int samples = 0;
  double median = 0, p90 = 0, p99 = 0, min = 0, mean = 0;
};

// What one side reports to the parent, through memory shared across fork.
struct SideReport {
  bool measured[kMeasureCount];
  Summary summary[kMeasureCount];
  char transport[16];
  char error[1024];
};

void setError(SideReport* report, const std::string& error) {
  if (report->error[0] != '\0') return;  // the first error is the one that matters
  std::snprintf(report->error, sizeof(report->error), "%s", error.c_str());
}

double nowMicros() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
}

// Nearest-rank percentile of sorted samples.
double percentile(const std::vector<double>& sorted, double fraction) {
  size_t rank = static_cast<size_t>(std::ceil(fraction * static_cast<double>(sorted.size())));
  return sorted[std::clamp<size_t>(rank, 1, sorted.size()) - 1];
}

Summary summarize(std::vector<double> samples) {
  Summary summary;
  if (samples.empty()) return summary;
  std::sort(samples.begin(), samples.end());
  const size_t n = samples.size();
  summary.samples = static_cast<int>(n);
  summary.median = n % 2 == 1 ? samples[n / 2] : (samples[n / 2 - 1] + samples[n / 2]) / 2;
  summary.p90 = percentile(samples, 0.90);
  summary.p99 = percentile(samples, 0.99);
  summary.min = samples.front();
  double total = 0;
  for (double sample : samples) total += sample;
  summary.mean = total / static_cast<double>(n);
  return summary;
}

// Times `op` `count` times after `warmUp` untimed calls; false as soon as it fails.
bool timeEach(int warmUp, int count, const std::function<bool()>& op,
              std::vector<double>* samples) {
  for (int i = 0; i < warmUp; ++i) {
    if (!op()) return false;
  }
  samples->reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    const double begin = nowMicros();
    const bool ok = op();
    samples->push_back(nowMicros() - begin);
    if (!ok) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// The library round trips, in a process that has not used the library before.

int measureLibrary(SideReport* report) {
  const std::string transport = transportName();
  std::snprintf(report->transport, sizeof(report->transport), "%s", transport.c_str());
  sp<ServiceManager> serviceManager = defaultServiceManager();
  if (serviceManager == nullptr) {
    setError(report, "the library reached no service manager");
    return 1;
  }
  const String16 name(kEchoName);
  sp<IBinder> service = serviceManager->lookUpService(name);
  if (service == nullptr) {
    setError(report, "the echo service cannot be found");
    return 1;
  }

  const String16 descriptor(kEchoDescriptor);
  int32_t value = 0;
  std::vector<double> samples;
  const bool echoed = timeEach(
      gSettings.rounds / 10, gSettings.rounds,
      [&] {
        Parcel request, reply;
        writeEchoRequest(&request, descriptor, ++value);
        return service->sendTransaction(IBinder::FIRST_CALL_TRANSACTION, request, &reply) == OK &&
               reply.dataSize() == request.dataSize() &&
               std::memcmp(reply.data(), request.data(), request.dataSize()) == 0;
      },
      &samples);
  if (!echoed) {
    setError(report, "an echo call failed");
    return 1;
  }
  report->summary[kEcho] = summarize(std::move(samples));
  report->measured[kEcho] = true;

  samples.clear();
  const bool found = timeEach(
      gSettings.rounds / 10, gSettings.rounds,
      [&] { return serviceManager->lookUpService(name) != nullptr; }, &samples);
  if (!found) {
    setError(report, "a lookUpService failed");
    return 1;
  }
  report->summary[kLookUp] = summarize(std::move(samples));
  report->measured[kLookUp] = true;
  return 0;
}

// Runs `body` in a child process and returns its exit status (128 + signal if killed).
int inChild(const std::function<int()>& body) {
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    const int status = body();
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(status);
  }
  int raw = 0;
  while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

// ---------------------------------------------------------------------------------------------
// One side: its world, its programs, its measurements.

// Hides every binder device and the system's /run: the programs started afterwards fall back to
// the socket, in a /run of their own.
bool enterSocketWorld(std::string* error) {
  if (!support::enterPrivateNamespace(error) || !support::mountTmpfs("/dev", error)) {
    return false;
  }
  // The programs are started with /dev/null as standard input; without it (no right to make
  // devices) they start with standard input closed, which reads nothing just the same.
  ::mknod("/dev/null", S_IFCHR | 0666, ::makedev(1, 3));
  return support::mountTmpfs("/run", error);
}

bool measureQorvel(SideReport* report, Measure measure, const std::vector<std::string>& args,
                   const std::function<bool(const std::string&)>& expected) {
  std::vector<std::string> argv{gSettings.bindir + "/qorvel"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string failure;
  std::vector<double> samples;
  const bool ok = timeEach(
      3, gSettings.runs,
      [&] {
        support::Result result = support::runProgram(argv);
        if (result.status == 0 && expected(result.out)) return true;
        failure = "qorvel " + args[0] + " failed: status " + std::to_string(result.status) + ": " +
                  result.out + result.err;
        return false;
      },
      &samples);
  if (!ok) {
    setError(report, failure);
    return false;
  }
  report->summary[measure] = summarize(std::move(samples));
  report->measured[measure] = true;
  return true;
}

int runSide(bool kernel, SideReport* report) {
  // Leads a process group of its own, so that the parent can end whatever is left of it.
  ::setpgid(0, 0);
  ::alarm(300);  // a hung transaction ends the side rather than the whole run
  std::string error;
  if (kernel) {
    if (::access("/dev/binder", R_OK | W_OK) != 0) {
      setError(report, std::string("no usable /dev/binder: ") + std::strerror(errno));
      return 1;
    }
  } else if (!enterSocketWorld(&error)) {
    setError(report, error);
    return 1;
  }

  support::ProcessGroup group;
  std::unique_ptr<support::Process> process;
  bool up = support::startManager(gSettings.bindir, &process, &error);
  group.add(std::move(process));
  if (up) {
    up = support::startService(gSettings.bindir, {kEchoName}, &process, &error);
    group.add(std::move(process));
  }
  if (!up) {
    setError(report, error);
    return 1;
  }

  bool ok = measureQorvel(report, kCheck, {"check", kEchoName}, [](const std::string& out) {
    return out == std::string("Service ") + kEchoName + ": found\n";
  });
  ok = ok &&
       measureQorvel(report, kCall, {"call", kEchoName, "1", "i32", "1"},
                     [](const std::string& out) { return out.rfind("Result: Parcel(", 0) == 0; });
  if (ok) {
    const int status = inChild([report] { return measureLibrary(report); });
    if (status != 0) {
      setError(report, "the library measurement ended with status " + std::to_string(status));
      ok = false;
    }
    const std::string wanted = kernel ? "kernel" : "socket";
    if (ok && report->transport != wanted) {
      setError(report, std::string("the library used the ") + report->transport +
                           " transport instead of the " + wanted + " one");
      ok = false;
    }
  }
  if (!group.stop()) {
    setError(report, "the service manager or the echo service did not stop cleanly");
    ok = false;
  }
  return ok ? 0 : 1;
}

// Runs one side in its child and makes sure nothing it started is left running.
bool runSideInChild(bool kernel, SideReport* report) {
  std::fflush(stdout);
  const pid_t pid = ::fork();
  if (pid < 0) {
    setError(report, "fork failed");
    return false;
  }
  if (pid == 0) {
    const int status = runSide(kernel, report);
    std::fflush(stdout);
    ::_exit(status);
  }
  ::setpgid(pid, pid);  // also here, so that the group exists whichever runs first
  int raw = 0;
  while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
  }
  bool ok = WIFEXITED(raw) && WEXITSTATUS(raw) == 0;
  if (!ok && report->error[0] == '\0') {
    setError(report, "the measuring process ended with status " +
                         std::to_string(WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw)));
  }
  if (::kill(-pid, SIGKILL) == 0) {
    setError(report, "processes were left running and had to be killed");
    ok = false;
  }
  return ok;
}

// ---------------------------------------------------------------------------------------------

void usage() {
  std::fprintf(stderr,
               "usage: qorvel-vmbench [--bindir=DIR] [--rounds=N] [--runs=N] [--pin] "
               "[--socket-only]\n");
}

bool parsePositive(const std::string& text, int* value) {
  char* end = nullptr;
  const long parsed = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || parsed < 1 || parsed > 10000000) return false;
  *value = static_cast<int>(parsed);
  return true;
}

std::string micros(double value) {
  char text[32];
  std::snprintf(text, sizeof(text), "%.1f us", value);
  return text;
}

void printRow(const char* side, Measure measure, const SideReport& report) {
  if (!report.measured[measure]) {
    std::printf("  %-30s %-7s %8s  %11s\n", kMeasureNames[measure], side, "-", "failed");
    return;
  }
  const Summary& s = report.summary[measure];
  std::printf("  %-30s %-7s %8d  %11s %11s %11s %11s %11s\n", kMeasureNames[measure], side,
              s.samples, micros(s.median).c_str(), micros(s.p90).c_str(), micros(s.p99).c_str(),
              micros(s.min).c_str(), micros(s.mean).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--bindir=", 0) == 0) {
      gSettings.bindir = arg.substr(9);
    } else if (arg.rfind("--rounds=", 0) == 0) {
      if (!parsePositive(arg.substr(9), &gSettings.rounds)) return usage(), 2;
    } else if (arg.rfind("--runs=", 0) == 0) {
      if (!parsePositive(arg.substr(7), &gSettings.runs)) return usage(), 2;
    } else if (arg == "--pin") {
      gSettings.pin = true;
    } else if (arg == "--socket-only") {
      gSettings.socketOnly = true;
    } else {
      usage();
      return 2;
    }
  }
  ::signal(SIGPIPE, SIG_IGN);
  if (gSettings.pin) {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    CPU_SET(0, &cpus);
    if (::sched_setaffinity(0, sizeof(cpus), &cpus) != 0) {
      std::perror("qorvel-vmbench: sched_setaffinity");
      return 1;
    }
  }

  // Shared with the children, which fill it in.
  void* shared = ::mmap(nullptr, 2 * sizeof(SideReport), PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) {
    std::perror("qorvel-vmbench: mmap");
    return 1;
  }
  auto* reports = static_cast<SideReport*>(shared);
  for (int i = 0; i < 2; ++i) new (&reports[i]) SideReport{};
  SideReport& kernel = reports[0];
  SideReport& socket = reports[1];

  utsname machine{};
  ::uname(&machine);
  std::printf("qorvel-vmbench: build %s; kernel %s %s; %ld CPUs online\n", QORVEL_BUILD_DESCRIPTION,
              machine.release, machine.machine, ::sysconf(_SC_NPROCESSORS_ONLN));
  std::printf("  %d timed library round trips and %d timed qorvel runs per measurement%s\n",
              gSettings.rounds, gSettings.runs, gSettings.pin ? "; every process on CPU 0" : "");
  std::fflush(stdout);

  bool ok = true;
  if (!gSettings.socketOnly) {
    std::printf("measuring on the kernel driver...\n");
    ok = runSideInChild(true, &kernel) && ok;
  }
  std::printf("measuring on the socket transport...\n");
  ok = runSideInChild(false, &socket) && ok;

  std::printf("\n  %-30s %-7s %8s  %11s %11s %11s %11s %11s\n", "measure", "on", "samples",
              "median", "p90", "p99", "min", "mean");
  for (int m = 0; m < kMeasureCount; ++m) {
    const auto measure = static_cast<Measure>(m);
    if (!gSettings.socketOnly) printRow("kernel", measure, kernel);
    printRow("socket", measure, socket);
  }
  if (!gSettings.socketOnly) {
    std::printf("\n  kernel/socket ratio of the medians:\n");
    for (int m = 0; m < kMeasureCount; ++m) {
      if (kernel.measured[m] && socket.measured[m] && socket.summary[m].median > 0) {
        std::printf("    %-30s %.2f\n", kMeasureNames[m],
                    kernel.summary[m].median / socket.summary[m].median);
      } else {
        std::printf("    %-30s -\n", kMeasureNames[m]);
      }
    }
  }
  for (const auto& [side, report] : {std::pair{"kernel", &kernel}, std::pair{"socket", &socket}}) {
    if (report->error[0] != '\0') std::printf("\n  FAILED on %s: %s\n", side, report->error);
  }
  std::printf("\nqorvel-vmbench: %s\n", ok ? "all measurements done" : "FAILED");
  std::fflush(stdout);
  ::munmap(shared, 2 * sizeof(SideReport));
  return ok ? 0 : 1;
}
