// qorvel-vmbench: the rows of bench/run's table measured inside the test VM, the kernel binder
// driver beside the socket transport on one machine (tests/vm/run --bench, where /dev/binder
// exists).
//
//   qorvel-vmbench [--bindir=DIR] [--rounds=N] [--runs=N] [--lists=N,N...]
//                  [--registrations=N,N...] [--pin] [--socket-only]
//
// For each transport it measures, each a median:
//   echo      one echo call (interface token and one int32) through the library, in-process,
//             over --rounds calls after a tenth as many untimed;
//   check     `qorvel check bench.echo` run to completion: fork, exec, wait, output read;
//   call      `qorvel call bench.echo 1 i32 1` run the same way, --runs of each, interleaved;
//   list      `qorvel list` against N services (--lists, default 100,1000,10000), time per
//             service, a world of its own for each N (on the kernel, a run of the raw floor
//             after each timed one, in that world);
//   register  qorvel-testservice --count N from start to "ready", over N (--registrations,
//             default 1000,10000; the list worlds of the same N serve for both).
// Once, for both: a direct round trip between two processes over a Unix stream socket (the
// size of a descriptor query and its reply), and the start of a static program (busybox true,
// the one static no-op the VM has). On the kernel side, the raw floor: qorvel-bench-driver-floor's
// echo round trip, two processes that use the driver with nothing of the library, which the
// library's echo and the list are measured against; and where the kernel has tracefs histograms,
// the binder ioctls each process made per round trip (or per listed service), counted by the
// driver's binder_ioctl tracepoint. It prints them as rows (Measure.h) that bench/run puts in its
// table: the socket's against its floors, the kernel's echo and list against the raw floor, its
// check and call against the socket's.
//
// The kernel side runs as the machine is: the programs find /dev/binderfs/binder or
// /dev/binder and use the driver. The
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
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "bench/Common.h"
#include "bench/Measure.h"
#include "platform/ServiceManager.h"
#include "tests/support/Processes.h"

#ifndef QORVEL_BUILD_DESCRIPTION
#define QORVEL_BUILD_DESCRIPTION "unknown"
#endif

namespace {

using namespace android;
using namespace qorvel::bench;
namespace support = qorvel::testsupport;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr char kFloorName[] = "bench.floor";
constexpr int kMaxCounts = 4;

struct Settings {
  std::string bindir = "/bin";
  int rounds = 2000;  // timed library round trips
  int runs = 100;     // timed qorvel runs of each kind
  std::vector<long> lists{100, 1000, 10000};
  std::vector<long> registrations{1000, 10000};
  bool pin = false;
  bool socketOnly = false;
};
Settings gSettings;

// Binder ioctls per round trip (or per listed service), by process.
struct Ioctls {
  double client;
  double manager;
  double server;
};

// What one side reports to the parent, through memory shared across fork. Figures in
// microseconds, NaN when not measured.
struct SideReport {
  double echo;
  double check;
  double call;
  double listPerService[kMaxCounts];
  double registerPerName[kMaxCounts];
  double floor;                  // the kernel side's raw round trip, beside the echo
  double listFloor[kMaxCounts];  // and beside each list's runs, in its world
  Ioctls floorIoctls;
  Ioctls echoIoctls;
  Ioctls listIoctls[kMaxCounts];
  char transport[16];
  char error[1024];
};

void clear(SideReport* report) {
  report->echo = report->check = report->call = report->floor = kNaN;
  report->floorIoctls = report->echoIoctls = Ioctls{kNaN, kNaN, kNaN};
  for (int i = 0; i < kMaxCounts; ++i) {
    report->listPerService[i] = report->registerPerName[i] = report->listFloor[i] = kNaN;
    report->listIoctls[i] = Ioctls{kNaN, kNaN, kNaN};
  }
  report->transport[0] = report->error[0] = '\0';
}

void setError(SideReport* report, const std::string& error) {
  if (report->error[0] != '\0') return;  // the first error is the one that matters
  std::snprintf(report->error, sizeof(report->error), "%s", error.c_str());
}

void progress(const std::string& text) {
  std::fprintf(stderr, "qorvel-vmbench: %s\n", text.c_str());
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
// The binder ioctls of each process, from a tracefs histogram of the driver's binder_ioctl
// tracepoint keyed by process: armed once, read before and after what is counted.

constexpr char kIoctlEvent[] = "/sys/kernel/tracing/events/binder/binder_ioctl/";
constexpr char kIoctlHistogram[] = "hist:keys=common_pid.execname:size=16384";

bool armIoctlCounts() {
  ::mount("tracefs", "/sys/kernel/tracing", "tracefs", 0, nullptr);  // mounted already, mostly
  std::ofstream trigger(std::string(kIoctlEvent) + "trigger");
  trigger << kIoctlHistogram << '\n';
  trigger.flush();
  return trigger.good();
}

void disarmIoctlCounts() {
  std::ofstream trigger(std::string(kIoctlEvent) + "trigger");
  trigger << '!' << kIoctlHistogram << '\n';
}

// The counts so far, by pid and by program name (summed over its processes); false when there
// is no histogram.
struct IoctlCounts {
  std::map<pid_t, double> byPid;
  std::map<std::string, double> byName;
};

bool readIoctlCounts(IoctlCounts* counts) {
  // Lines like "{ common_pid: qorvel-testserv [       123] } hitcount:         45".
  std::ifstream histogram(std::string(kIoctlEvent) + "hist");
  if (!histogram) return false;
  *counts = IoctlCounts{};
  std::string line;
  while (std::getline(histogram, line)) {
    const size_t key = line.find("common_pid:");
    const size_t open = line.find('[', key);
    const size_t close = line.find(']', open);
    const size_t hits = line.find("hitcount:", close);
    if (key == std::string::npos || open == std::string::npos || close == std::string::npos ||
        hits == std::string::npos) {
      continue;
    }
    std::string name;
    std::istringstream(line.substr(key + 11, open - key - 11)) >> name;
    const pid_t pid = static_cast<pid_t>(std::atol(line.c_str() + open + 1));
    const double count = std::atof(line.c_str() + hits + 9);
    counts->byPid[pid] += count;
    counts->byName[name] += count;
  }
  return true;
}

template <typename Key>
double countOf(const std::map<Key, double>& counts, const Key& key) {
  const auto found = counts.find(key);
  return found == counts.end() ? 0 : found->second;
}

// What the client (by pid, or all processes of a program), the manager and the server did
// between two readings, per `items`.
Ioctls ioctlsBetween(const IoctlCounts& before, const IoctlCounts& after, pid_t client,
                     const std::string& clientName, pid_t manager, pid_t server, double items) {
  auto byPid = [&](pid_t pid) {
    return (countOf(after.byPid, pid) - countOf(before.byPid, pid)) / items;
  };
  const double mine =
      clientName.empty()
          ? byPid(client)
          : (countOf(after.byName, clientName) - countOf(before.byName, clientName)) / items;
  return Ioctls{mine, byPid(manager), byPid(server)};
}

// ---------------------------------------------------------------------------------------------
// The library round trip, in a process that has not used the library before.

int measureEcho(SideReport* report, pid_t manager, pid_t server) {
  const std::string transport = transportName();
  std::snprintf(report->transport, sizeof(report->transport), "%s", transport.c_str());
  sp<ServiceManager> serviceManager = defaultServiceManager();
  if (serviceManager == nullptr) {
    setError(report, "the library reached no service manager");
    return 1;
  }
  sp<IBinder> service = serviceManager->lookUpService(String16(kEchoName));
  if (service == nullptr) {
    setError(report, "the echo service cannot be found");
    return 1;
  }
  const String16 descriptor(kEchoDescriptor);
  int32_t value = 0;
  auto once = [&] {
    Parcel request, reply;
    writeEchoRequest(&request, descriptor, ++value);
    return service->sendTransaction(IBinder::FIRST_CALL_TRANSACTION, request, &reply) == OK &&
           reply.dataSize() == request.dataSize() &&
           std::memcmp(reply.data(), request.data(), request.dataSize()) == 0;
  };
  // Batches of a tenth of the rounds each, the median of their means.
  std::vector<double> batches;
  const int batch = std::max(1, gSettings.rounds / 10);
  for (int i = 0; i < batch; ++i) {
    if (!once()) {
      setError(report, "an echo call failed");
      return 1;
    }
  }
  IoctlCounts before, after;
  const bool counted = readIoctlCounts(&before);
  for (int b = 0; b < 10; ++b) {
    const double begin = nowMicros();
    for (int i = 0; i < batch; ++i) {
      if (!once()) {
        setError(report, "an echo call failed");
        return 1;
      }
    }
    batches.push_back((nowMicros() - begin) / batch);
  }
  report->echo = median(batches);
  if (counted && readIoctlCounts(&after)) {
    report->echoIoctls =
        ioctlsBetween(before, after, ::getpid(), "", manager, server, 10.0 * batch);
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------
// One side: its worlds, its programs, its measurements.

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

// A service manager and one qorvel-testservice with `args`; stopped when destroyed.
struct World {
  support::ProcessGroup group;
  double serviceMicros = 0;

  pid_t managerPid = -1;
  pid_t servicePid = -1;

  bool start(const std::vector<std::string>& args, std::string* error) {
    std::unique_ptr<support::Process> process;
    const bool up = support::startManager(gSettings.bindir, &process, error);
    managerPid = process != nullptr ? process->pid() : -1;
    group.add(std::move(process));
    if (!up) return false;
    const double begin = nowMicros();
    const bool serving = support::startService(gSettings.bindir, args, &process, error);
    serviceMicros = nowMicros() - begin;
    servicePid = process != nullptr ? process->pid() : -1;
    group.add(std::move(process));
    return serving;
  }
};

// The raw floor on the driver: qorvel-bench-driver-floor's server, registered beside the echo
// service, and its client's round trips. Each side counts its own ioctls.
bool startFloor(World* world, std::string* error) {
  auto server = std::make_unique<support::Process>(std::vector<std::string>{
      gSettings.bindir + "/qorvel-bench-driver-floor", "serve", kFloorName});
  const bool up = server->waitReady();
  world->group.add(std::move(server));
  if (!up) *error = "qorvel-bench-driver-floor did not start";
  return up;
}

// One run of the floor's client: the median time of a round trip, and both sides' ioctls.
bool measureFloor(int rounds, double* micros, Ioctls* ioctls, std::string* error) {
  support::Result result = support::runProgram(
      {gSettings.bindir + "/qorvel-bench-driver-floor", "echo", kFloorName, std::to_string(rounds)},
      std::chrono::minutes(5));
  double client = kNaN, server = kNaN;
  if (result.status != 0 ||
      std::sscanf(result.out.c_str(), "floor %lf %lf %lf", micros, &client, &server) != 3) {
    *error = "qorvel-bench-driver-floor echo failed: " + result.out + result.err.substr(0, 300);
    return false;
  }
  *ioctls = Ioctls{client, 0, server};
  return true;
}

struct Run {
  std::vector<std::string> argv;
  std::function<bool(const std::string&)> expected;
  std::vector<double> micros;
};

bool runOnce(Run* run, bool timed, std::string* failure) {
  const double begin = nowMicros();
  support::Result result = support::runProgram(run->argv, std::chrono::minutes(5));
  const double elapsed = nowMicros() - begin;
  if (result.status != 0 || !run->expected(result.out)) {
    *failure = run->argv[0] + " " + (run->argv.size() > 1 ? run->argv[1] : "") +
               " failed: status " + std::to_string(result.status) + ": " +
               result.out.substr(0, 300) + result.err.substr(0, 300);
    return false;
  }
  if (timed) run->micros.push_back(elapsed);
  return true;
}

bool listComplete(const std::string& out, long count) {
  const std::string header = "Found " + std::to_string(count) + " services:\n";
  return out.rfind(header, 0) == 0 && std::count(out.begin(), out.end(), '\n') == count + 1;
}

int indexOf(const std::vector<long>& counts, long count) {
  const auto found = std::find(counts.begin(), counts.end(), count);
  return found == counts.end() ? -1 : static_cast<int>(found - counts.begin());
}

bool measureCounts(bool kernel, SideReport* report) {
  std::vector<long> counts = gSettings.lists;
  for (long count : gSettings.registrations) {
    if (indexOf(counts, count) < 0) counts.push_back(count);
  }
  std::sort(counts.begin(), counts.end());
  for (long count : counts) {
    progress(std::string(kernel ? "kernel" : "socket") + ": " + std::to_string(count) +
             " services");
    std::string error;
    World world;
    if (!world.start({"--count", std::to_string(count), "svc"}, &error)) {
      setError(report, error);
      return false;
    }
    const int reg = indexOf(gSettings.registrations, count);
    if (reg >= 0) report->registerPerName[reg] = world.serviceMicros / static_cast<double>(count);
    const int list = indexOf(gSettings.lists, count);
    if (list >= 0) {
      // On the kernel the floor's server is registered too, and listed with the rest.
      const long listed = kernel ? count + 1 : count;
      Run run{{gSettings.bindir + "/qorvel", "list"},
              [listed](const std::string& out) { return listComplete(out, listed); },
              {}};
      // Fewer runs as the lists grow: each lasts N descriptor queries. On the kernel, a run of
      // the raw floor follows each timed one, in the same world, for the list's ratio: the
      // VM's speed drifts between worlds more than the two differ.
      const int runs = count <= 100 ? 15 : count <= 1000 ? 5 : 3;
      if (kernel && !startFloor(&world, &error)) {
        setError(report, error);
        return false;
      }
      IoctlCounts before, after;
      const bool counted = kernel && readIoctlCounts(&before);
      std::vector<double> floors;
      for (int i = 0; i < runs + 1; ++i) {
        double floor = kNaN;
        Ioctls ioctls;
        if (!runOnce(&run, i > 0, &error) ||
            (kernel && i > 0 && !measureFloor(gSettings.rounds / 2, &floor, &ioctls, &error))) {
          setError(report, error);
          return false;
        }
        if (kernel && i > 0) floors.push_back(floor);
      }
      // The floor's client is not counted among qorvel's processes, nor its server as the
      // list's service.
      if (counted && readIoctlCounts(&after)) {
        report->listIoctls[list] =
            ioctlsBetween(before, after, 0, "qorvel", world.managerPid, world.servicePid,
                          static_cast<double>((runs + 1) * listed));
      }
      if (kernel) report->listFloor[list] = median(floors);
      report->listPerService[list] = median(run.micros) / static_cast<double>(listed);
    }
    if (!world.group.stop()) {
      setError(report, "the service manager or the test service did not stop cleanly");
      return false;
    }
  }
  return true;
}

// The device the programs open: the first that exists, as the library looks for them.
const char* binderDevice() {
  for (const char* path : {"/dev/binderfs/binder", "/dev/binder"}) {
    if (::access(path, F_OK) == 0) return path;
  }
  return nullptr;
}

int runSide(bool kernel, SideReport* report) {
  // Leads a process group of its own, so that the parent can end whatever is left of it.
  ::setpgid(0, 0);
  ::alarm(1200);  // a hung transaction ends the side rather than the whole run
  std::string error;
  if (kernel) {
    const char* device = binderDevice();
    if (device == nullptr || ::access(device, R_OK | W_OK) != 0) {
      setError(report, std::string("no usable binder device: ") + std::strerror(errno));
      return 1;
    }
    progress(std::string("kernel: on ") + device);
    if (!armIoctlCounts()) progress("kernel: no tracefs histogram, so no ioctl counts");
  } else if (!enterSocketWorld(&error)) {
    setError(report, error);
    return 1;
  }

  progress(std::string(kernel ? "kernel" : "socket") + ": check, call, echo");
  bool ok = true;
  {
    World world;
    if (!world.start({kEchoName}, &error)) {
      setError(report, error);
      return 1;
    }
    const std::string found = std::string("Service ") + kEchoName + ": found\n";
    Run check{{gSettings.bindir + "/qorvel", "check", kEchoName},
              [&](const std::string& out) { return out == found; },
              {}};
    Run call{{gSettings.bindir + "/qorvel", "call", kEchoName, "1", "i32", "1"},
             [](const std::string& out) { return out.rfind("Result: Parcel(", 0) == 0; },
             {}};
    for (int i = 0; ok && i < gSettings.runs + 3; ++i) {
      ok = runOnce(&check, i >= 3, &error) && runOnce(&call, i >= 3, &error);
    }
    if (!ok) setError(report, error);
    report->check = median(check.micros);
    report->call = median(call.micros);
    // On the kernel side the library's echo and the raw floor alternate, five times each, and
    // each figure is the median of its five: the VM's speed drifts more than they differ.
    std::vector<double> echoes, floors;
    if (ok && kernel && !startFloor(&world, &error)) {
      setError(report, error);
      ok = false;
    }
    for (int i = 0; ok && i < (kernel ? 5 : 1); ++i) {
      double floor = kNaN;
      if (kernel && !measureFloor(gSettings.rounds, &floor, &report->floorIoctls, &error)) {
        setError(report, error);
        ok = false;
        break;
      }
      floors.push_back(floor);
      const int status = inChild(
          [report, &world] { return measureEcho(report, world.managerPid, world.servicePid); });
      if (status != 0) {
        setError(report, "the echo measurement ended with status " + std::to_string(status));
        ok = false;
      }
      echoes.push_back(report->echo);
    }
    if (ok) {
      report->echo = median(echoes);
      if (kernel) report->floor = median(floors);
      const std::string wanted = kernel ? "kernel" : "socket";
      if (ok && report->transport != wanted) {
        setError(report, std::string("the library used the ") + report->transport +
                             " transport instead of the " + wanted + " one");
        ok = false;
      }
    }
    if (!world.group.stop()) {
      setError(report, "the service manager or the echo service did not stop cleanly");
      ok = false;
    }
  }
  ok = ok && measureCounts(kernel, report);
  if (kernel) disarmIoctlCounts();
  return ok ? 0 : 1;
}

// Runs one side in its child and makes sure nothing it started is left running.
bool runSideInChild(bool kernel, SideReport* report) {
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = ::fork();
  if (pid < 0) {
    setError(report, "fork failed");
    return false;
  }
  if (pid == 0) {
    const int status = runSide(kernel, report);
    std::fflush(stdout);
    std::fflush(stderr);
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

// The start of the one static no-op program the VM has, run as the qorvel runs are.
double processStartMicros() {
  Run run{{"/bin/busybox", "true"}, [](const std::string& out) { return out.empty(); }, {}};
  std::string error;
  for (int i = 0; i < gSettings.runs + 3; ++i) {
    if (!runOnce(&run, i >= 3, &error)) return kNaN;
  }
  return median(run.micros);
}

// ---------------------------------------------------------------------------------------------

void usage() {
  std::fprintf(stderr,
               "usage: qorvel-vmbench [--bindir=DIR] [--rounds=N] [--runs=N] [--lists=N,N...]\n"
               "                      [--registrations=N,N...] [--pin] [--socket-only]\n");
}

bool parsePositive(const std::string& text, long* value) {
  char* end = nullptr;
  const long parsed = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || parsed < 1 || parsed > 10000000) return false;
  *value = parsed;
  return true;
}

bool parseCounts(const std::string& text, std::vector<long>* counts) {
  counts->clear();
  size_t at = 0;
  while (at <= text.size()) {
    const size_t comma = std::min(text.find(',', at), text.size());
    long count = 0;
    if (!parsePositive(text.substr(at, comma - at), &count)) return false;
    counts->push_back(count);
    at = comma + 1;
  }
  return !counts->empty() && counts->size() <= kMaxCounts;
}

// A pair of rows: the socket's against its floor, the kernel's against the socket's.
void rows(const std::string& figure, double socket, double kernel, int decimals, double floor,
          const std::string& floorName) {
  row("VM " + figure + ", socket", socket, "us", decimals, ratio(socket, floor), floorName);
  if (!gSettings.socketOnly) {
    row("VM " + figure + ", kernel", kernel, "us", decimals, ratio(kernel, socket), "socket, same");
  }
}

// The ioctls of one figure's processes on the kernel side, each against the raw floor's side
// that does the same work: the caller's against the floor's client, the server's against its
// server; the manager's per item alone. Left out when not counted.
void ioctlRows(const std::string& figure, const Ioctls& ioctls, const Ioctls& floor) {
  if (std::isnan(ioctls.client)) return;
  const bool isFloor = &ioctls == &floor;
  row("VM " + figure + ", kernel, caller's ioctls", ioctls.client, "ioctls", 2,
      isFloor ? kNaN : ratio(ioctls.client, floor.client), isFloor ? "" : "raw floor's client");
  if (!isFloor) row("VM " + figure + ", kernel, manager's ioctls", ioctls.manager, "ioctls", 2);
  row("VM " + figure + ", kernel, server's ioctls", ioctls.server, "ioctls", 2,
      isFloor ? kNaN : ratio(ioctls.server, floor.server), isFloor ? "" : "raw floor's server");
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    long value = 0;
    if (arg.rfind("--bindir=", 0) == 0) {
      gSettings.bindir = arg.substr(9);
    } else if (arg.rfind("--rounds=", 0) == 0 && parsePositive(arg.substr(9), &value)) {
      gSettings.rounds = static_cast<int>(value);
    } else if (arg.rfind("--runs=", 0) == 0 && parsePositive(arg.substr(7), &value)) {
      gSettings.runs = static_cast<int>(value);
    } else if (arg.rfind("--lists=", 0) == 0 && parseCounts(arg.substr(8), &gSettings.lists)) {
    } else if (arg.rfind("--registrations=", 0) == 0 &&
               parseCounts(arg.substr(16), &gSettings.registrations)) {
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
  if (gSettings.pin && !pinToCpu0(true)) {
    std::perror("qorvel-vmbench: sched_setaffinity");
    return 1;
  }

  // Shared with the children, which fill it in.
  void* shared = ::mmap(nullptr, 2 * sizeof(SideReport), PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) {
    std::perror("qorvel-vmbench: mmap");
    return 1;
  }
  auto* reports = static_cast<SideReport*>(shared);
  for (int i = 0; i < 2; ++i) clear(new (&reports[i]) SideReport);
  SideReport& kernel = reports[0];
  SideReport& socket = reports[1];

  utsname machine{};
  ::uname(&machine);
  std::printf("qorvel-vmbench: build %s; kernel %s %s; %ld CPUs online%s\n",
              QORVEL_BUILD_DESCRIPTION, machine.release, machine.machine,
              ::sysconf(_SC_NPROCESSORS_ONLN), gSettings.pin ? "; every process on CPU 0" : "");
  std::fflush(stdout);

  const double begin = nowMicros();
  progress("round trips and process start");
  const MessageSizes sizes = descriptorQuerySizes(kEchoDescriptor);
  std::vector<double> trips;
  for (int i = 0; i < 5; ++i)
    trips.push_back(roundTripMicros(RoundTrip::kDirect, gSettings.rounds, sizes));
  const double trip = median(trips);
  const double start = processStartMicros();
  bool ok = !std::isnan(trip) && !std::isnan(start);

  if (!gSettings.socketOnly) ok = runSideInChild(true, &kernel) && ok;
  ok = runSideInChild(false, &socket) && ok;
  const double minutes = (nowMicros() - begin) / 60e6;

  std::string counts;
  for (long count : gSettings.lists) counts += (counts.empty() ? "" : ", ") + std::to_string(count);
  const char* device = binderDevice();
  section(std::string("Inside the test VM: kernel driver on ") + (device ? device : "no device") +
          " beside socket (" + std::to_string(::sysconf(_SC_NPROCESSORS_ONLN)) + " vCPUs" +
          (gSettings.pin ? ", pinned" : ", unpinned") + "; lists at N = " + counts + ")");
  row("VM direct round trip", trip, "us", 1);
  row("VM process start (busybox true)", start, "us", 0);
  // The kernel's echo and list against the raw floor of the same boot; its check and call,
  // whole processes, against the socket's.
  const double floor = kernel.floor;
  if (!gSettings.socketOnly) {
    row("VM raw binder round trip (driver floor)", floor, "us", 1, ratio(floor, trip),
        "direct round trip");
  }
  row("VM echo round trip (library), socket", socket.echo, "us", 1, ratio(socket.echo, trip),
      "direct round trip");
  if (!gSettings.socketOnly) {
    row("VM echo round trip (library), kernel", kernel.echo, "us", 1, ratio(kernel.echo, floor),
        "raw binder round trip");
    ioctlRows("raw binder round trip", kernel.floorIoctls, kernel.floorIoctls);
    ioctlRows("echo round trip (library)", kernel.echoIoctls, kernel.floorIoctls);
  }
  rows("qorvel check NAME", socket.check, kernel.check, 0, start, "process start");
  rows("qorvel call NAME 1 i32 1", socket.call, kernel.call, 0, start, "process start");
  for (size_t i = 0; i < gSettings.lists.size(); ++i) {
    const std::string figure = withCount("qorvel list, per service", gSettings.lists[i]);
    row("VM " + figure + ", socket", socket.listPerService[i], "us", 1,
        ratio(socket.listPerService[i], 2 * trip), "two direct round trips");
    if (gSettings.socketOnly) continue;
    row(withCount("VM raw binder round trip, beside the list", gSettings.lists[i]),
        kernel.listFloor[i], "us", 1);
    row("VM " + figure + ", kernel", kernel.listPerService[i], "us", 1,
        ratio(kernel.listPerService[i], kernel.listFloor[i]), "raw binder round trip, beside");
    ioctlRows(figure, kernel.listIoctls[i], kernel.floorIoctls);
  }
  for (size_t i = 0; i < gSettings.registrations.size(); ++i) {
    rows(withCount("registration, per name", gSettings.registrations[i]), socket.registerPerName[i],
         kernel.registerPerName[i], 1, trip, "one direct round trip");
  }
  char took[128];
  std::snprintf(took, sizeof(took), "the VM part took %.1f min of VM time", minutes);
  note(took);
  for (const auto& [side, report] : {std::pair{"kernel", &kernel}, std::pair{"socket", &socket}}) {
    if (report->error[0] != '\0') {
      note(std::string("VM: FAILED on the ") + side + " side: " + report->error);
    }
  }
  std::printf("\nqorvel-vmbench: %s\n", ok ? "all measurements done" : "FAILED");
  std::fflush(stdout);
  ::munmap(shared, 2 * sizeof(SideReport));
  return ok ? 0 : 1;
}
