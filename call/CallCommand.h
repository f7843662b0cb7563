// qorvel call SERVICE CODE [ARGUMENT...]
#pragma once

#include "queries/Command.h"

namespace qorvel {

// Sends one transaction with code words[1] to the service named words[0], its request built
// from the typed arguments after them, and shows the reply.
Outcome runCall(android::ServiceManager& serviceManager, std::span<char* const> words);

}  // namespace qorvel
