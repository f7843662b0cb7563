// qorvel check SERVICE
#pragma once

#include "queries/Command.h"

namespace qorvel {

// Says whether a service named words[0] is registered; any further words are ignored.
Outcome runCheck(android::ServiceManager& serviceManager, std::span<char* const> words);

}  // namespace qorvel
