// qorvel check SERVICE: whether a service of exactly that name is registered. A service that is
// not found is a result, not an error.
#include "queries/CheckCommand.h"

#include "platform/TextOutput.h"

namespace qorvel {

using namespace android;

Outcome runCheck(ServiceManager& serviceManager, std::span<char* const> words) {
  if (words.empty()) {
    aerr << "qorvel: No service specified for check" << endl;
    return Outcome::kFailedShowUsage;
  }
  const char* name = words[0];
  status_t status = OK;
  sp<IBinder> service = serviceManager.lookUpService(String16(name), &status);
  if (status != OK) return Outcome::kManagerLost;
  aout << "Service " << name << (service != nullptr ? ": found" : ": not found") << endl;
  return Outcome::kDone;
}

}  // namespace qorvel
