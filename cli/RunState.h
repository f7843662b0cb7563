// The state of one run of qorvel, owned by the front end and handed to the command it runs.
#pragma once

namespace qorvel {

inline constexpr int kExitSuccess = 0;
inline constexpr int kExitBadCommand = 10;  // wrong command, bad argument, no such service
inline constexpr int kExitNoServiceManager = 20;

struct RunState {
  int argc = 0;
  char** argv = nullptr;
  int cursor = 1;  // the next argument to consume; commands start on their command word
  int exitStatus = kExitSuccess;
  bool usageRequested = false;
  bool managerLost = false;

  bool atEnd() const { return cursor >= argc; }
  const char* current() const { return argv[cursor]; }
  // A command or argument was wrong: status 10, with or without the usage text.
  void fail(bool withUsage) {
    exitStatus = kExitBadCommand;
    usageRequested = usageRequested || withUsage;
  }
  // The service manager stopped answering, or answered nonsense, in the middle of the command:
  // the command stops where it is; the front end reports it once, with status 20.
  void loseManager() {
    managerLost = true;
    exitStatus = kExitNoServiceManager;
  }
};

}  // namespace qorvel
