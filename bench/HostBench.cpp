// qorvel-bench: the figures of bench/run's table that are measured on this machine, where the
// programs use the socket transport (there is no binder driver here), each against its floor.
//
//   qorvel-bench [--bindir=DIR] [--dbus-config=FILE] [--quick]
//
// It prints the rows on standard output ("@row|...", see Measure.h; bench/run aligns them) and
// what it is doing on standard error. bench/README.md tells what every row measures.
//
// The program enters a private mount namespace at start, so every world it makes (a fresh tmpfs
// over /run, with a service manager and test services in it) is its own and nothing of the
// system is touched. A world serves one measurement and is taken down after it. The D-Bus peer
// is a private dbus-daemon on a socket in a temporary directory, also one per measurement.
//
// This process never uses the library itself: every client that does is a child forked for
// the purpose, since a process keeps the connection it opened first.
//
// --quick takes fewer samples, for trying the program out; the figures are then rougher.
//
// Exit status: 0 when every figure was measured, 1 when any failed, 2 on a usage error.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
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
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/Common.h"
#include "bench/Measure.h"
#include "platform/ServiceManager.h"
#include "tests/support/Processes.h"

#ifndef QORVEL_DEFAULT_BINDIR
#define QORVEL_DEFAULT_BINDIR "."
#endif
#ifndef QORVEL_DEFAULT_DBUS_CONFIG
#define QORVEL_DEFAULT_DBUS_CONFIG "dbus-bench.conf"
#endif

namespace {

using namespace android;
using namespace qorvel::bench;
namespace support = qorvel::testsupport;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct Settings {
  std::string bindir = QORVEL_DEFAULT_BINDIR;
  std::string dbusConfig = QORVEL_DEFAULT_DBUS_CONFIG;
  bool quick = false;
};
Settings gSettings;
bool gFailed = false;

std::string program(const char* name) {
  return gSettings.bindir + "/" + name;
}

void progress(const std::string& text) {
  std::fprintf(stderr, "qorvel-bench: %s\n", text.c_str());
}

void failure(const std::string& text) {
  std::fprintf(stderr, "qorvel-bench: FAILED: %s\n", text.c_str());
  gFailed = true;
}

// The first of `names` found in PATH's usual places; empty if none.
std::string findTool(const char* name) {
  for (const char* dir : {"/usr/bin", "/bin", "/usr/sbin", "/sbin", "/usr/local/bin"}) {
    const std::string path = std::string(dir) + "/" + name;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return "";
}

const char* pinning(bool pinned) {
  return pinned ? "pinned" : "unpinned";
}

// ---------------------------------------------------------------------------------------------
// Worlds.

// A fresh tmpfs over /run with a service manager and test services in it, taken down when
// destroyed. Only one lives at a time.
class World {
 public:
  World() = default;
  ~World() {
    group_.stop();
    if (mounted_) ::umount2("/run", MNT_DETACH);
  }
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  // Starts the manager, then one qorvel-testservice per entry of `services` (its arguments).
  bool start(const std::vector<std::vector<std::string>>& services, std::string* error) {
    if (!support::mountTmpfs("/run", error)) return false;
    mounted_ = true;
    std::unique_ptr<support::Process> process;
    const bool managerUp = support::startManager(gSettings.bindir, &process, error);
    manager_ = &group_.add(std::move(process));
    if (!managerUp) return false;
    managerIdleKb_ = support::residentKb(manager_->pid());
    for (const std::vector<std::string>& args : services) {
      const double begin = nowMicros();
      const bool up = support::startService(gSettings.bindir, args, &process, error);
      lastServiceMicros_ = nowMicros() - begin;
      group_.add(std::move(process));
      if (!up) return false;
    }
    return true;
  }

  pid_t managerPid() const { return manager_->pid(); }
  // How much the manager's resident set grew since it was idle, in kB.
  long managerGrowthKb() const { return support::residentKb(manager_->pid()) - managerIdleKb_; }
  // From starting the last qorvel-testservice to its "ready".
  double lastServiceMicros() const { return lastServiceMicros_; }

 private:
  support::ProcessGroup group_;
  support::Process* manager_ = nullptr;
  long managerIdleKb_ = 0;
  double lastServiceMicros_ = 0;
  bool mounted_ = false;
};

// A private dbus-daemon on a socket in a temporary directory, and optionally one connection
// owning N names; taken down when destroyed.
class Bus {
 public:
  Bus() = default;
  ~Bus() {
    group_.stop();
    if (!dir_.empty()) {
      ::unlink((dir_ + "/bus").c_str());
      ::rmdir(dir_.c_str());
    }
  }
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  static bool available() {
    return !findTool("dbus-daemon").empty() &&
           ::access(program("qorvel-bench-dbus-names").c_str(), X_OK) == 0 &&
           ::access(gSettings.dbusConfig.c_str(), R_OK) == 0;
  }

  bool start(std::string* error) {
    char dir[] = "/tmp/qorvel-bench-bus.XXXXXX";
    if (::mkdtemp(dir) == nullptr) {
      *error = std::string("mkdtemp: ") + std::strerror(errno);
      return false;
    }
    dir_ = dir;
    const std::string socketPath = dir_ + "/bus";
    address_ = "unix:path=" + socketPath;
    daemon_ = &group_.add(std::make_unique<support::Process>(
        std::vector<std::string>{findTool("dbus-daemon"), "--config-file=" + gSettings.dbusConfig,
                                 "--address=" + address_, "--nofork", "--nopidfile"}));
    // The daemon says nothing when it is ready: it is once its socket takes a connection.
    sockaddr_un where{};
    where.sun_family = AF_UNIX;
    std::snprintf(where.sun_path, sizeof(where.sun_path), "%s", socketPath.c_str());
    for (int attempt = 0; attempt < 1000; ++attempt) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&where), sizeof(where)) == 0;
      ::close(fd);
      if (up) {
        idleKb_ = support::residentKb(daemon_->pid());
        return true;
      }
      if (daemon_->wait(milliseconds(0)) >= 0) break;  // it ended
      std::this_thread::sleep_for(milliseconds(10));
    }
    *error = "dbus-daemon did not start: " + daemon_->drainErr();
    return false;
  }

  // Starts one connection that owns PREFIX0 ... PREFIX(count-1).
  bool own(const std::string& prefix, long count, std::string* error) {
    auto owner = std::make_unique<support::Process>(std::vector<std::string>{
        program("qorvel-bench-dbus-names"), address_, prefix, std::to_string(count)});
    const double begin = nowMicros();
    const bool up = owner->waitReady(seconds(30) + milliseconds(25) * count);
    ownMicros_ = nowMicros() - begin;
    support::Process& added = group_.add(std::move(owner));
    if (!up) *error = "qorvel-bench-dbus-names did not start: " + added.drainErr();
    return up;
  }

  const std::string& address() const { return address_; }
  long daemonGrowthKb() const { return support::residentKb(daemon_->pid()) - idleKb_; }
  double ownMicros() const { return ownMicros_; }

 private:
  support::ProcessGroup group_;
  support::Process* daemon_ = nullptr;
  std::string dir_;
  std::string address_;
  long idleKb_ = 0;
  double ownMicros_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Whole programs, run as a script runs them: fork, exec, wait, output read through pipes.

struct Command {
  Command(std::string label, std::vector<std::string> argv,
          std::function<bool(const std::string& out)> expected)
      : label(std::move(label)), argv(std::move(argv)), expected(std::move(expected)) {}

  std::string label;
  std::vector<std::string> argv;
  std::function<bool(const std::string& out)> expected;
  std::vector<double> micros;  // one per timed run
};

// The peak resident set of one run of the command, started from qorvel-bench-rss (a fork of
// this process would count this process's pages); 0 when it cannot be told.
long peakRssKb(const Command& command) {
  std::vector<std::string> argv{program("qorvel-bench-rss")};
  argv.insert(argv.end(), command.argv.begin(), command.argv.end());
  const support::Result result = support::runProgram(argv, seconds(30));
  const size_t at = result.err.rfind("qorvel-bench-rss: ");
  if (result.status != 0 || at == std::string::npos) return 0;
  return std::atol(result.err.c_str() + at + 18);
}

bool runOnce(Command* command, bool timed, milliseconds limit = seconds(30)) {
  const double begin = nowMicros();
  support::Result result = support::runProgram(command->argv, limit);
  const double elapsed = nowMicros() - begin;
  if (result.status != 0 || !command->expected(result.out)) {
    failure(command->label + ": status " + std::to_string(result.status) + ": " +
            result.out.substr(0, 300) + result.err.substr(0, 300));
    return false;
  }
  if (timed) command->micros.push_back(elapsed);
  return true;
}

// Runs the commands in turn, `rounds` times over after `warmUp` untimed rounds, starting each
// round at the next command so that none always follows the same one. False at the first
// failure.
bool interleave(std::vector<Command*> commands, int warmUp, int rounds) {
  for (int round = 0; round < warmUp + rounds; ++round) {
    for (size_t i = 0; i < commands.size(); ++i) {
      Command* command = commands[(i + static_cast<size_t>(round)) % commands.size()];
      if (!runOnce(command, round >= warmUp, minutes(5))) return false;
    }
  }
  return true;
}

bool startsWith(const std::string& text, const std::string& prefix) {
  return text.rfind(prefix, 0) == 0;
}

std::vector<std::string> argvOf(std::initializer_list<std::string> words) {
  return std::vector<std::string>(words);
}

// ---------------------------------------------------------------------------------------------
// The figures, in the table's order.

struct RoundTrips {
  double direct[2] = {kNaN, kNaN};  // [pinned]
  double relayed[2] = {kNaN, kNaN};
  double eventLoop[2] = {kNaN, kNaN};
};

RoundTrips measureRoundTrips() {
  RoundTrips trips;
  const MessageSizes sizes = descriptorQuerySizes(kEchoDescriptor);
  const int rounds = gSettings.quick ? 1000 : 5000;
  const int batches = gSettings.quick ? 3 : 11;
  for (bool pinned : {true, false}) {
    progress(std::string("round trips, ") + pinning(pinned));
    pinToCpu0(pinned);
    std::vector<double> direct, relayed, eventLoop;
    for (int batch = 0; batch < batches; ++batch) {
      direct.push_back(roundTripMicros(RoundTrip::kDirect, rounds, sizes));
      relayed.push_back(roundTripMicros(RoundTrip::kRelayed, rounds, sizes));
      eventLoop.push_back(roundTripMicros(RoundTrip::kEventLoop, rounds, sizes));
    }
    trips.direct[pinned] = median(direct);
    trips.relayed[pinned] = median(relayed);
    trips.eventLoop[pinned] = median(eventLoop);
    if (std::isnan(trips.direct[pinned]) || std::isnan(trips.relayed[pinned])) {
      failure("a round trip failed");
    }
  }
  pinToCpu0(false);
  const std::string size =
      std::to_string(sizes.request) + " B request, " + std::to_string(sizes.reply) + " B reply";
  section("Floors: round trips between two processes (" + size + ")");
  for (bool pinned : {true, false}) {
    row(std::string("direct round trip, ") + pinning(pinned), trips.direct[pinned], "us", 2);
    row(std::string("relayed round trip (epoll relay), ") + pinning(pinned), trips.relayed[pinned],
        "us", 2, ratio(trips.relayed[pinned], trips.direct[pinned]), "direct round trip");
    row(std::string("direct round trip, event-loop peer, timed read, ") + pinning(pinned),
        trips.eventLoop[pinned], "us", 2, ratio(trips.eventLoop[pinned], trips.direct[pinned]),
        "direct round trip");
  }
  return trips;
}

struct ProcessFigures {
  double call[2] = {kNaN, kNaN};  // qorvel call, [pinned]
  long checkRssKb = 0;
};

ProcessFigures measureProcesses() {
  ProcessFigures figures;
  const bool peer = Bus::available() && !findTool("busctl").empty();
  const int rounds = gSettings.quick ? 30 : 300;
  struct Rows {
    double nothing, floorCheck, floorCall, check, call, busctl;
  } rows[2];
  for (bool pinned : {true, false}) {
    progress(std::string("process runs, ") + pinning(pinned));
    pinToCpu0(pinned);
    Rows& r = rows[pinned];
    r = {kNaN, kNaN, kNaN, kNaN, kNaN, kNaN};
    std::string error;
    World world;
    if (!world.start({{kEchoName}}, &error)) {
      failure(error);
      continue;
    }
    Bus bus;
    const bool busUp = peer && bus.start(&error);
    if (peer && !busUp) failure(error);
    const std::string found = std::string("Service ") + kEchoName + ": found\n";
    Command nothing{
        "no-op", {program("qorvel-bench-nothing")}, [](auto& out) { return out.empty(); }};
    Command floorCheck{"floor check", argvOf({program("qorvel-bench-floor"), "check", kEchoName}),
                       [&](auto& out) { return out == found; }};
    Command check{"qorvel check", argvOf({program("qorvel"), "check", kEchoName}),
                  [&](auto& out) { return out == found; }};
    Command floorCall{"floor call",
                      argvOf({program("qorvel-bench-floor"), "call", kEchoName, "1", "i32", "1"}),
                      [](auto& out) {
                        return startsWith(out, "Result: 00000011 ") &&
                               out.find(" 00000001\n") != std::string::npos;
                      }};
    Command call{"qorvel call", argvOf({program("qorvel"), "call", kEchoName, "1", "i32", "1"}),
                 [](auto& out) { return startsWith(out, "Result: Parcel(44 bytes)\n"); }};
    Command busctl{
        "busctl GetId",
        argvOf({findTool("busctl"), "--address=" + bus.address(), "call", "org.freedesktop.DBus",
                "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId"}),
        [](auto& out) { return startsWith(out, "s \""); }};
    std::vector<Command*> commands{&nothing, &floorCheck, &check, &floorCall, &call};
    if (busUp) commands.push_back(&busctl);
    if (!interleave(commands, 5, rounds)) continue;
    r.nothing = median(nothing.micros);
    r.floorCheck = median(floorCheck.micros);
    r.floorCall = median(floorCall.micros);
    r.check = median(check.micros);
    r.call = median(call.micros);
    r.busctl = median(busctl.micros);
    figures.call[pinned] = r.call;
    if (pinned) figures.checkRssKb = peakRssKb(check);
  }
  pinToCpu0(false);

  section("Floors: process start and the floor client (whole process: fork, exec, wait)");
  for (bool pinned : {true, false}) {
    const Rows& r = rows[pinned];
    const std::string p = pinning(pinned);
    row("process start (static no-op), " + p, r.nothing, "us", 1);
    row("floor client: check, " + p, r.floorCheck, "us", 1, ratio(r.floorCheck, r.nothing),
        "process start");
    row("floor client: call NAME 1 i32 1, " + p, r.floorCall, "us", 1,
        ratio(r.floorCall, r.nothing), "process start");
  }
  section("qorvel check and call (whole process)");
  for (bool pinned : {true, false}) {
    const Rows& r = rows[pinned];
    const std::string p = pinning(pinned);
    row("qorvel check NAME, " + p, r.check, "us", 1, ratio(r.check, r.floorCheck),
        "floor client: check");
    row("qorvel call NAME 1 i32 1, " + p, r.call, "us", 1, ratio(r.call, r.floorCall),
        "floor client: call");
  }
  if (peer) {
    section("Peer: busctl call org.freedesktop.DBus ... GetId (whole process)");
    for (bool pinned : {true, false}) {
      const Rows& r = rows[pinned];
      row(std::string("busctl call ... GetId, ") + pinning(pinned), r.busctl, "us", 1,
          ratio(r.call, r.busctl), "qorvel call / busctl");
    }
  } else {
    note("no D-Bus peer: dbus-daemon, busctl or qorvel-bench-dbus-names is missing");
  }
  return figures;
}

struct ListFigures {
  long count = 0;
  double perService = kNaN;  // qorvel list, us per service
  long maxRssKb = 0;
  double busctlPerName = kNaN;
  double registerPerName = kNaN;  // us
  double managerBytesPerName = kNaN;
  double busOwnPerName = kNaN;  // us
  double busBytesPerName = kNaN;
};

bool listComplete(const std::string& out, long count) {
  const std::string header = "Found " + std::to_string(count) + " services:\n";
  return startsWith(out, header) && std::count(out.begin(), out.end(), '\n') == count + 1;
}

// busctl list shows every name on the bus, one a line: the owned ones all start with the prefix.
bool busListComplete(const std::string& out, long count) {
  long found = 0;
  for (size_t at = out.find("\nbench.svc"); at != std::string::npos;
       at = out.find("\nbench.svc", at + 1)) {
    ++found;
  }
  return found == count;
}

ListFigures measureList(long count, bool peer) {
  ListFigures figures;
  figures.count = count;
  const int worlds = gSettings.quick ? 1 : 3;
  const int runs = gSettings.quick ? 2 : (count <= 100 ? 20 : count <= 1000 ? 10 : 3);
  std::vector<double> perService, busPerName, registration, managerBytes, own, busBytes;
  for (int w = 0; w < worlds; ++w) {
    progress("list, " + std::to_string(count) + " services, world " + std::to_string(w + 1));
    std::string error;
    World world;
    if (!world.start({{"--count", std::to_string(count), "svc"}}, &error)) {
      failure(error);
      return figures;
    }
    registration.push_back(world.lastServiceMicros() / static_cast<double>(count));
    managerBytes.push_back(static_cast<double>(world.managerGrowthKb()) * 1024.0 /
                           static_cast<double>(count));
    Bus bus;
    const bool busUp = peer && bus.start(&error) && bus.own("bench.svc", count, &error);
    if (peer && !busUp) failure(error);
    if (busUp) {
      own.push_back(bus.ownMicros() / static_cast<double>(count));
      busBytes.push_back(static_cast<double>(bus.daemonGrowthKb()) * 1024.0 /
                         static_cast<double>(count));
    }
    Command list{"qorvel list", {program("qorvel"), "list"}, [count](auto& out) {
                   return listComplete(out, count);
                 }};
    Command busList{"busctl list",
                    {findTool("busctl"), "--address=" + bus.address(), "list"},
                    [count](auto& out) { return busListComplete(out, count); }};
    std::vector<Command*> commands{&list};
    if (busUp) commands.push_back(&busList);
    if (!interleave(commands, 1, runs)) return figures;
    for (double micros : list.micros) perService.push_back(micros / static_cast<double>(count));
    for (double micros : busList.micros) busPerName.push_back(micros / static_cast<double>(count));
    figures.maxRssKb = std::max(figures.maxRssKb, peakRssKb(list));
  }
  figures.perService = median(perService);
  figures.busctlPerName = median(busPerName);
  figures.registerPerName = median(registration);
  figures.managerBytesPerName = median(managerBytes);
  figures.busOwnPerName = median(own);
  figures.busBytesPerName = median(busBytes);
  return figures;
}

std::vector<ListFigures> measureLists(const RoundTrips& trips, const ProcessFigures& processes) {
  const bool peer = Bus::available() && !findTool("busctl").empty();
  pinToCpu0(true);
  std::vector<ListFigures> lists;
  for (long count : {100L, 1000L, 10000L}) lists.push_back(measureList(count, peer));
  pinToCpu0(false);

  // A line needs its service's descriptor: one round trip is the floor.
  section("qorvel list (one qorvel-testservice --count N; pinned)");
  for (const ListFigures& list : lists) {
    row(withCount("qorvel list, per service", list.count), list.perService, "us", 2,
        ratio(list.perService, trips.direct[true]), "one direct round trip, pinned");
    // The same, against a round trip of the shape a line has: a service that serves many
    // connections from one loop, and a caller that notices a slow answer.
    row(withCount("qorvel list, per service (again)", list.count), list.perService, "us", 2,
        ratio(list.perService, trips.eventLoop[true]), "one event-loop round trip, pinned");
    if (list.count != lists.front().count) {
      row(withCount("qorvel list, growth per service", list.count), list.perService, "us", 2,
          ratio(list.perService, lists.front().perService),
          withCount("per service", lists.front().count));
    }
    row(withCount("qorvel list, peak RSS", list.count), static_cast<double>(list.maxRssKb), "kB", 0,
        ratio(static_cast<double>(list.maxRssKb), static_cast<double>(processes.checkRssKb)),
        "qorvel check's peak RSS");
  }
  if (peer) {
    section("Peer: busctl list (one connection owning N names on a private dbus-daemon; pinned)");
    for (const ListFigures& list : lists) {
      row(withCount("busctl list, per name", list.count), list.busctlPerName, "us", 2,
          ratio(list.perService, list.busctlPerName), "qorvel list / busctl list");
    }
  }
  return lists;
}

// Throughput: `clients` processes call the echo services as fast as they can for a while.
struct Throughput {
  double callsPerSecond = kNaN;
  double managerCpuPercent = kNaN;
};

struct SharedCounts {
  double start;
  double end;
  long calls[64];
  int failed;
};

// One client: looks its service up through the library, then calls it in a loop until `end`,
// counting the calls that completed between `start` and `end`.
[[noreturn]] void throughputClient(SharedCounts* shared, int slot, const std::string& name,
                                   int readyFd, int goFd) {
  sp<ServiceManager> serviceManager = defaultServiceManager();
  sp<IBinder> service =
      serviceManager != nullptr ? serviceManager->lookUpService(String16(name)) : nullptr;
  const char ready = service != nullptr ? 'y' : 'n';
  if (::write(readyFd, &ready, 1) != 1 || service == nullptr) ::_exit(1);
  char go = 0;
  if (::read(goFd, &go, 1) != 1) ::_exit(1);
  const String16 descriptor(kEchoDescriptor);
  long calls = 0;
  for (int32_t value = 0;; ++value) {
    Parcel request, reply;
    writeEchoRequest(&request, descriptor, value);
    if (service->sendTransaction(IBinder::FIRST_CALL_TRANSACTION, request, &reply) != OK ||
        reply.dataSize() != request.dataSize()) {
      __atomic_store_n(&shared->failed, 1, __ATOMIC_RELAXED);
      ::_exit(1);
    }
    const double now = nowMicros();
    if (now > shared->end) break;
    if (now >= shared->start) ++calls;
  }
  shared->calls[slot] = calls;
  ::_exit(0);
}

Throughput measureThroughput(const World& world, int clients, int services, double windowMicros,
                             SharedCounts* shared) {
  Throughput figures;
  *shared = SharedCounts{};
  int ready[2], go[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return figures;
  if (::pipe2(go, O_CLOEXEC) != 0) {
    ::close(ready[0]);
    ::close(ready[1]);
    return figures;
  }
  std::fflush(stdout);
  std::fflush(stderr);
  std::vector<pid_t> pids;
  for (int i = 0; i < clients; ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(ready[0]);
      ::close(go[1]);
      throughputClient(shared, i, "bench.tput" + std::to_string(i % services), ready[1], go[0]);
    }
    if (pid > 0) pids.push_back(pid);
  }
  ::close(ready[1]);
  ::close(go[0]);
  int up = 0;
  for (char answer = 0; up < clients && ::read(ready[0], &answer, 1) == 1 && answer == 'y';) ++up;
  // The clients warm up for a tenth of a second after the go, then count.
  shared->start = nowMicros() + 100e3;
  shared->end = shared->start + windowMicros;
  const std::string gos(static_cast<size_t>(clients), 'g');
  const bool started = up == clients && ::write(go[1], gos.data(), gos.size()) == clients;
  ::close(go[1]);
  double cpuBefore = kNaN, cpuAfter = kNaN;
  if (started) {
    auto sleepUntil = [](double micros) {
      const double left = micros - nowMicros();
      if (left > 0) std::this_thread::sleep_for(std::chrono::microseconds(static_cast<long>(left)));
    };
    sleepUntil(shared->start);
    cpuBefore = cpuSeconds(world.managerPid());
    sleepUntil(shared->end);
    cpuAfter = cpuSeconds(world.managerPid());
  }
  bool clean = started;
  for (pid_t pid : pids) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    clean = clean && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  ::close(ready[0]);
  if (!clean || shared->failed != 0 || static_cast<int>(pids.size()) != clients) {
    failure("a throughput client failed (" + std::to_string(clients) + " clients)");
    return figures;
  }
  long total = 0;
  for (int i = 0; i < clients; ++i) total += shared->calls[i];
  figures.callsPerSecond = static_cast<double>(total) / (windowMicros / 1e6);
  figures.managerCpuPercent = (cpuAfter - cpuBefore) / (windowMicros / 1e6) * 100;
  return figures;
}

void measureThroughputs(const RoundTrips& trips) {
  const int clientCounts[] = {1, 4, 32};
  const int serviceCounts[] = {1, 4};
  const double window = gSettings.quick ? 300e3 : 1e6;
  const int reps = gSettings.quick ? 1 : 3;
  std::vector<double> calls[3][2], cpu[3][2];
  progress("throughput");
  auto* shared = static_cast<SharedCounts*>(::mmap(
      nullptr, sizeof(SharedCounts), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  std::string error;
  World world;
  if (shared == MAP_FAILED ||
      !world.start({{"bench.tput0"}, {"bench.tput1"}, {"bench.tput2"}, {"bench.tput3"}}, &error)) {
    failure(shared == MAP_FAILED ? "mmap failed" : error);
  } else {
    for (int rep = 0; rep < reps; ++rep) {
      for (int c = 0; c < 3; ++c) {
        for (int s = 0; s < 2; ++s) {
          const Throughput t =
              measureThroughput(world, clientCounts[c], serviceCounts[s], window, shared);
          calls[c][s].push_back(t.callsPerSecond);
          cpu[c][s].push_back(t.managerCpuPercent);
        }
      }
    }
  }
  if (shared != MAP_FAILED) ::munmap(shared, sizeof(SharedCounts));

  section("Throughput: echo calls through the library, all clients together (unpinned)");
  // A direct call is one round trip from the caller to the serving process.
  const double oneCallerFloor = 1e6 / trips.direct[false];
  for (int s = 0; s < 2; ++s) {
    const double single = median(calls[0][s]);
    for (int c = 0; c < 3; ++c) {
      const std::string what =
          std::to_string(clientCounts[c]) + " client" + (clientCounts[c] > 1 ? "s" : "") + ", " +
          std::to_string(serviceCounts[s]) + " service" + (serviceCounts[s] > 1 ? "s" : "");
      const double value = median(calls[c][s]);
      if (c == 0) {
        row("throughput, " + what, value, "calls/s", 0, ratio(value, oneCallerFloor),
            "1 caller at one direct round trip a call");
      } else {
        row("throughput, " + what, value, "calls/s", 0, ratio(value, single),
            "1 client, same services");
      }
      row("  manager CPU, " + what, median(cpu[c][s]), "% of a CPU", 1);
    }
  }
}

void printRegistration(const RoundTrips& trips, const std::vector<ListFigures>& lists) {
  const bool peer = Bus::available() && !findTool("busctl").empty();
  section("Registration (qorvel-testservice --count N: start to \"ready\", over N; pinned)");
  for (const ListFigures& list : lists) {
    if (list.count < 1000) continue;
    row(withCount("registration, per name", list.count), list.registerPerName, "us", 2,
        ratio(list.registerPerName, trips.direct[true]), "one direct round trip, pinned");
    row(withCount("manager memory, per name", list.count), list.managerBytesPerName, "B", 0,
        peer ? ratio(list.managerBytesPerName, list.busBytesPerName) : kNaN,
        peer ? "dbus-daemon's, per name" : "");
  }
  if (peer) {
    section("Peer: one sd-bus connection requesting N names (start to \"ready\", over N)");
    for (const ListFigures& list : lists) {
      if (list.count < 1000) continue;
      row(withCount("RequestName, per name", list.count), list.busOwnPerName, "us", 2,
          ratio(list.registerPerName, list.busOwnPerName), "qorvel registration / RequestName");
      row(withCount("dbus-daemon memory, per name", list.count), list.busBytesPerName, "B", 0);
    }
  }
}

void usage() {
  std::fprintf(stderr, "usage: qorvel-bench [--bindir=DIR] [--dbus-config=FILE] [--quick]\n");
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (startsWith(arg, "--bindir=")) {
      gSettings.bindir = arg.substr(9);
    } else if (startsWith(arg, "--dbus-config=")) {
      gSettings.dbusConfig = arg.substr(14);
    } else if (arg == "--quick") {
      gSettings.quick = true;
    } else {
      usage();
      return 2;
    }
  }
  std::string error;
  if (!support::enterPrivateNamespace(&error)) {
    std::fprintf(stderr, "qorvel-bench: %s\n", error.c_str());
    return 1;
  }
  ::signal(SIGPIPE, SIG_IGN);
  pinToCpu0(false);  // remembers every CPU this process may use

  const RoundTrips trips = measureRoundTrips();
  const ProcessFigures processes = measureProcesses();
  const std::vector<ListFigures> lists = measureLists(trips, processes);
  measureThroughputs(trips);
  printRegistration(trips, lists);
  return gFailed ? 1 : 0;
}
