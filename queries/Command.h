// How the front end calls a command, and what the command tells it back. A command is called
// with the words after its command word; it writes its own results and diagnostics, and the
// front end turns its outcome into the exit status.
#pragma once

#include <span>

#include "platform/ServiceManager.h"

namespace qorvel {

enum class Outcome {
  kDone,              // exit status 0
  kFailed,            // a wrong argument, a missing service, a failed transaction: status 10
  kFailedShowUsage,   // status 10, and the usage text follows the command's diagnostic
  kManagerLost,       // the service manager stopped answering, or answered nonsense, during the
                      // command, which stopped where it was: status 20, and the front end says so
  kManagerOverLimit,  // the service manager answered more than the command takes: status 20,
                      // and the command has said what
};

using Command = Outcome(android::ServiceManager& serviceManager, std::span<char* const> words);

}  // namespace qorvel
