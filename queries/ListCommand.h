// qorvel list
#pragma once

#include "queries/Command.h"

namespace qorvel {

// Lists every registered service with its interface descriptor; `words` are ignored.
Outcome runList(android::ServiceManager& serviceManager, std::span<char* const> words);

}  // namespace qorvel
