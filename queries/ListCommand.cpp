// qorvel list: every registered service, numbered, with the descriptor it reports. The names
// are fetched once; each line is written as its service answers.
#include "cli/Commands.h"
#include "platform/TextOutput.h"
#include "queries/DisplayText.h"
#include "queries/InterfaceDescriptor.h"

namespace qorvel {

using namespace android;

void runList(ServiceManager& serviceManager, RunState& /*state*/) {
  const Vector<String16> names = serviceManager.listServiceNames();
  aout << "Found " << static_cast<uint32_t>(names.size()) << " services:" << endl;
  for (size_t i = 0; i < names.size(); ++i) {
    sp<IBinder> service = serviceManager.lookUpService(names[i]);
    aout << static_cast<uint32_t>(i) << "\t" << narrowForDisplay(names[i]) << ": [";
    aout << narrowForDisplay(fetchInterfaceDescriptor(service)) << "]" << endl;
  }
}

}  // namespace qorvel
