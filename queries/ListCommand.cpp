// qorvel list: every registered service, numbered, with the descriptor it reports. The names
// are fetched once; each line is complete when its service answers. A service manager lost on the
// way ends the list after the lines already written.
#include "queries/ListCommand.h"

#include "platform/ManagerProtocol.h"
#include "platform/TextOutput.h"
#include "queries/DisplayText.h"
#include "queries/InterfaceDescriptor.h"

namespace qorvel {

using namespace android;

Outcome runList(ServiceManager& serviceManager, std::span<char* const> /*words*/) {
  status_t status = OK;
  ServiceListing listing = serviceManager.listServices(&status);
  const Vector<String16>& names = listing.names();
  // A listing past what is taken of one is refused whole (a manager's users' names together
  // stay within it, so only a manager that makes pages up reaches it).
  if (status == NO_MEMORY) {
    aerr << "qorvel: The service manager lists more than qorvel takes ("
         << static_cast<uint64_t>(managerproto::kMaxListingNames) << " names or "
         << static_cast<uint64_t>(managerproto::kMaxListingUnits) << " units of names)" << endl;
    return Outcome::kManagerOverLimit;
  }
  if (status != OK) return Outcome::kManagerLost;
  aout << "Found " << static_cast<uint32_t>(names.size()) << " services:" << endl;
  for (size_t i = 0; i < names.size(); ++i) {
    // Each complete line reaches a reader of a pipe before any long wait on a service (the
    // transport writes it out then), so a reader sees every line up to one that hangs.
    sp<IBinder> service = listing.service(i, &status);
    if (status != OK) return Outcome::kManagerLost;
    aout << static_cast<uint32_t>(i) << "\t" << narrowForDisplay(names[i]) << ": [";
    aout << narrowForDisplay(fetchInterfaceDescriptor(service)) << "]" << endl;
  }
  return Outcome::kDone;
}

}  // namespace qorvel
