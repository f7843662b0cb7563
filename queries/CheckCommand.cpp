// qorvel check SERVICE: whether a service of exactly that name is registered. A service that is
// not found is a result, not an error.
#include "cli/Commands.h"
#include "platform/TextOutput.h"

namespace qorvel {

using namespace android;

void runCheck(ServiceManager& serviceManager, RunState& state) {
  ++state.cursor;
  if (state.atEnd()) {
    aerr << "qorvel: No service specified for check" << endl;
    state.fail(/*withUsage=*/true);
    return;
  }
  const char* name = state.current();
  status_t status = OK;
  sp<IBinder> service = serviceManager.lookUpService(String16(name), &status);
  if (status != OK) {
    state.loseManager();
    return;
  }
  aout << "Service " << name << (service != nullptr ? ": found" : ": not found") << endl;
}

}  // namespace qorvel
