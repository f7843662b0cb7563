// qorvel-bench-dbus-names: the peer of `qorvel-testservice --count N`: one D-Bus connection that
// owns N well-known names, for qorvel-bench to compare `busctl list` with `qorvel list`.
//
//   qorvel-bench-dbus-names ADDRESS PREFIX N
//
// Connects to the bus at ADDRESS, asks for the names PREFIX0 ... PREFIX(N-1) one request at a
// time (each waits for the bus's answer, as each of qorvel-testservice's registrations does),
// prints "ready", and then serves the connection until SIGTERM or SIGINT, when it exits 0.
#include <signal.h>
#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

volatile sig_atomic_t gStop = 0;

void onSignal(int) {
  gStop = 1;
}

int fail(const char* what, int error) {
  std::fprintf(stderr, "qorvel-bench-dbus-names: %s: %s\n", what, std::strerror(-error));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: qorvel-bench-dbus-names ADDRESS PREFIX N\n");
    return 2;
  }
  char* end = nullptr;
  const long count = std::strtol(argv[3], &end, 10);
  if (*end != '\0' || count < 0 || count > 1000000) {
    std::fprintf(stderr, "qorvel-bench-dbus-names: bad N\n");
    return 2;
  }
  struct sigaction action {};
  action.sa_handler = onSignal;
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);

  sd_bus* bus = nullptr;
  int result = sd_bus_new(&bus);
  if (result < 0) return fail("sd_bus_new", result);
  if ((result = sd_bus_set_address(bus, argv[1])) < 0) return fail("address", result);
  if ((result = sd_bus_set_bus_client(bus, 1)) < 0) return fail("bus client", result);
  if ((result = sd_bus_start(bus)) < 0) return fail("connect", result);
  const std::string prefix = argv[2];
  for (long i = 0; i < count; ++i) {
    const std::string name = prefix + std::to_string(i);
    if ((result = sd_bus_request_name(bus, name.c_str(), 0)) < 0) {
      return fail(("request " + name).c_str(), result);
    }
  }
  std::printf("ready\n");
  std::fflush(stdout);
  while (!gStop) {
    result = sd_bus_process(bus, nullptr);
    if (result < 0) return fail("process", result);
    if (result > 0) continue;
    result = sd_bus_wait(bus, 200 * 1000);
    if (result < 0 && result != -EINTR) return fail("wait", result);
  }
  sd_bus_flush_close_unref(bus);
  return 0;
}
