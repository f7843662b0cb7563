// The commands the front end dispatches to. Each is called with the cursor on its command word.
#pragma once

#include "cli/RunState.h"
#include "platform/ServiceManager.h"

namespace qorvel {

void runCheck(android::ServiceManager& serviceManager, RunState& state);
void runList(android::ServiceManager& serviceManager, RunState& state);
void runCall(android::ServiceManager& serviceManager, RunState& state);

}  // namespace qorvel
