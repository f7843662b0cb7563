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

#include <cstring>
#include <span>
#include <vector>

#include "call/CallCommand.h"
#include "platform/ProcessState.h"
#include "platform/TextOutput.h"
#include "queries/CheckCommand.h"
#include "queries/ListCommand.h"

namespace {

using namespace qorvel;
using android::aerr;
using android::aout;
using android::endl;

constexpr int kExitSuccess = 0;
constexpr int kExitBadCommand = 10;
constexpr int kExitNoServiceManager = 20;

constexpr char kUsage[] =
    "Usage: qorvel [-h|-?]\n"
    "       qorvel list\n"
    "       qorvel check SERVICE\n"
    "       qorvel call SERVICE CODE [i32 INT | s16 STR] ...\n"
    "Options:\n"
    "   i32: Write the integer INT into the send parcel.\n"
    "   s16: Write the UTF-16 string STR into the send parcel.\n";

struct Verb {
  const char* name;
  Command* run;
};

// The command words, each with the command it runs on the words after it.
constexpr Verb kVerbs[] = {
    {"check", runCheck},
    {"list", runList},
    {"call", runCall},
};

// What the options asked for, and where they ended.
struct Options {
  int commandIndex = 1;  // the index in argv of the first argument that is not an option
  bool usageRequested = false;
  bool unknownOption = false;
};

// Options end at the first argument that is not one, so "-5" or "-h" after the command word
// belong to the command. An option the parser does not know is a bad argument.
Options parseOptions(int argc, char** argv) {
  Options options;
  // The parser names the program in its reports: it is always "qorvel", whatever the process
  // was started as.
  std::vector<char*> arguments(argv, argv + argc);
  char name[] = "qorvel";
  arguments[0] = name;
  arguments.push_back(nullptr);
  for (;;) {
    // The parser returns '?' both for "-?" and for an option it does not know; only for the
    // latter does it name the option in optopt.
    ::optopt = 0;
    const int option = ::getopt(argc, arguments.data(), "+h?");
    if (option == -1) break;
    options.usageRequested = true;
    if (option == '?' && ::optopt != 0) options.unknownOption = true;
  }
  options.commandIndex = ::optind;
  return options;
}

// Runs the command that words[0] names; a word that names none is a wrong command.
Outcome dispatch(android::ServiceManager& serviceManager, std::span<char* const> words) {
  for (const Verb& verb : kVerbs) {
    if (std::strcmp(words[0], verb.name) == 0) return verb.run(serviceManager, words.subspan(1));
  }
  aerr << "qorvel: Unknown command " << words[0] << endl;
  return Outcome::kFailedShowUsage;
}

}  // namespace

int main(int argc, char** argv) {
  android::openClosedStandardDescriptors();
  // Results never wait behind another process: the library flushes them before any wait that
  // may last.
  android::ProcessState::tie(&aout);
  android::sp<android::ServiceManager> serviceManager = android::defaultServiceManager();
  if (serviceManager == nullptr) {
    aerr << "qorvel: Unable to get default service manager!" << endl;
    return kExitNoServiceManager;
  }

  const Options options = argc > 0 ? parseOptions(argc, argv) : Options{};
  int exitStatus = options.unknownOption ? kExitBadCommand : kExitSuccess;
  bool showUsage = options.usageRequested || options.commandIndex >= argc;
  Outcome outcome = Outcome::kDone;
  if (!showUsage) {
    outcome =
        dispatch(*serviceManager, std::span<char* const>(argv + options.commandIndex, argv + argc));
  }
  switch (outcome) {
    case Outcome::kDone:
      break;
    case Outcome::kFailed:
      exitStatus = kExitBadCommand;
      break;
    case Outcome::kFailedShowUsage:
      exitStatus = kExitBadCommand;
      showUsage = true;
      break;
    case Outcome::kManagerLost:
    case Outcome::kManagerOverLimit:
      exitStatus = kExitNoServiceManager;
      break;
  }
  if (showUsage) aout << kUsage;
  if (outcome == Outcome::kManagerLost) aerr << "qorvel: Lost the service manager" << endl;

  // A result that did not reach standard output is a failure, not a success. (A closed pipe
  // ends the process with SIGPIPE before this, as for any filter.)
  aout.flush();
  if (aout.error() != 0) {
    aerr << "qorvel: write error: " << std::strerror(aout.error()) << endl;
    if (exitStatus == kExitSuccess) exitStatus = kExitBadCommand;
  }
  return exitStatus;
}
