// qorvel: talks to binder services through the service manager from a shell.
//
//   qorvel [-h|-?]                          the usage text
//   qorvel list                             every service with its interface descriptor
//   qorvel check SERVICE                    whether SERVICE is registered
//   qorvel call SERVICE CODE [ARGUMENT...]  one transaction, and its reply
//
// Exit status: 0 success, 10 a wrong command or argument, a missing service, a failed transaction
// or a write error on standard output, 20 no service manager (or one lost during the command).
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "cli/Commands.h"
#include "platform/TextOutput.h"

namespace {

using namespace qorvel;
using android::aerr;
using android::aout;
using android::endl;

constexpr char kUsage[] =
    "Usage: qorvel [-h|-?]\n"
    "       qorvel list\n"
    "       qorvel check SERVICE\n"
    "       qorvel call SERVICE CODE [i32 INT | s16 STR] ...\n"
    "Options:\n"
    "   i32: Write the integer INT into the send parcel.\n"
    "   s16: Write the UTF-16 string STR into the send parcel.\n";

// Options end at the first argument that is not one, so "-5" or "-h" after the command word
// belong to the command. An option the parser does not know is a bad argument.
void parseOptions(RunState& state) {
  // The parser names the program in its reports: it is always "qorvel", whatever the process
  // was started as.
  std::vector<char*> arguments(state.argv, state.argv + state.argc);
  char name[] = "qorvel";
  arguments[0] = name;
  arguments.push_back(nullptr);
  for (;;) {
    // The parser returns '?' both for "-?" and for an option it does not know; only for the
    // latter does it name the option in optopt.
    ::optopt = 0;
    const int option = ::getopt(state.argc, arguments.data(), "+h?");
    if (option == -1) break;
    state.usageRequested = true;
    if (option == '?' && ::optopt != 0) state.exitStatus = kExitBadCommand;
  }
  state.cursor = ::optind;
}

void dispatch(android::ServiceManager& serviceManager, RunState& state) {
  const char* word = state.current();
  if (std::strcmp(word, "check") == 0) {
    runCheck(serviceManager, state);
  } else if (std::strcmp(word, "list") == 0) {
    runList(serviceManager, state);
  } else if (std::strcmp(word, "call") == 0) {
    runCall(serviceManager, state);
  } else {
    aerr << "qorvel: Unknown command " << word << endl;
    state.fail(/*withUsage=*/true);
  }
}

}  // namespace

int main(int argc, char** argv) {
  android::openClosedStandardDescriptors();
  android::sp<android::ServiceManager> serviceManager = android::defaultServiceManager();
  std::fflush(stdout);
  if (serviceManager == nullptr) {
    aerr << "qorvel: Unable to get default service manager!" << endl;
    return kExitNoServiceManager;
  }

  RunState state;
  state.argc = argc;
  state.argv = argv;
  if (argc > 0) parseOptions(state);
  if (state.atEnd()) state.usageRequested = true;
  if (!state.usageRequested) dispatch(*serviceManager, state);
  if (state.usageRequested) aout << kUsage;
  if (state.managerLost) aerr << "qorvel: Lost the service manager" << endl;

  serviceManager.clear();
  // A result that did not reach standard output is a failure, not a success. (A closed pipe
  // ends the process with SIGPIPE before this, as for any filter.)
  aout.flush();
  if (aout.error() != 0) {
    aerr << "qorvel: write error: " << std::strerror(aout.error()) << endl;
    if (state.exitStatus == kExitSuccess) state.exitStatus = kExitBadCommand;
  }
  return state.exitStatus;
}
