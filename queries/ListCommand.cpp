// qorvel list: every registered service, numbered, with the descriptor it reports. The names
// are fetched once; each line is complete when its service answers. A service manager lost on the
// way ends the list after the lines already written.
#include "queries/ListCommand.h"

#include "platform/TextOutput.h"
#include "queries/DisplayText.h"
#include "queries/InterfaceDescriptor.h"

namespace qorvel {

using namespace android;

Outcome runList(ServiceManager& serviceManager, std::span<char* const> /*words*/) {
  status_t status = OK;
  const Vector<String16> names = serviceManager.listServiceNames(&status);
  if (status != OK) return Outcome::kManagerLost;
  aout << "Found " << static_cast<uint32_t>(names.size()) << " services:" << endl;
  for (size_t i = 0; i < names.size(); ++i) {
    // Each complete line reaches a reader of a pipe before any long wait on a service (the
    // transport writes it out then), so a reader sees every line up to one that hangs.
    sp<IBinder> service = serviceManager.lookUpService(names[i], &status);
    if (status != OK) return Outcome::kManagerLost;
    aout << static_cast<uint32_t>(i) << "\t" << narrowForDisplay(names[i]) << ": [";
    aout << narrowForDisplay(fetchInterfaceDescriptor(service)) << "]" << endl;
  }
  return Outcome::kDone;
}

}  // namespace qorvel
