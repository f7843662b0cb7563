// qorvel call SERVICE CODE [ARGUMENT...]: one transaction to a named service, and its reply.
//
// The request begins with the service's own interface descriptor as its token, then the items
// of the typed arguments. A bad argument sends nothing. A transaction that fails still shows its
// (empty) reply, then says so on standard error and exits 10.
#include "call/ArgumentEncoder.h"
#include "call/NumberText.h"
#include "cli/Commands.h"
#include "platform/TextOutput.h"
#include "queries/InterfaceDescriptor.h"

namespace qorvel {

using namespace android;

void runCall(ServiceManager& serviceManager, RunState& state) {
  ++state.cursor;
  if (state.argc - state.cursor < 2) {
    aerr << (state.atEnd() ? "qorvel: No service specified for call"
                           : "qorvel: No code specified for call")
         << endl;
    state.fail(/*withUsage=*/true);
    return;
  }
  const char* name = state.current();
  ++state.cursor;
  status_t lookUpStatus = OK;
  sp<IBinder> service = serviceManager.lookUpService(String16(name), &lookUpStatus);
  if (lookUpStatus != OK) {
    state.loseManager();
    return;
  }
  const String16 descriptor = fetchInterfaceDescriptor(service);
  const uint32_t code = parseNumber32(state.current());
  ++state.cursor;
  if (service == nullptr || descriptor.empty()) {
    aerr << "qorvel: Service " << name << " does not exist" << endl;
    state.fail(/*withUsage=*/false);
    return;
  }

  Parcel request, reply;
  request.writeInterfaceToken(descriptor);
  if (!encodeArguments(request, state)) {
    state.fail(/*withUsage=*/true);
    return;
  }
  const status_t status = service->sendTransaction(code, request, &reply, 0);
  aout << "Result: " << reply << endl;
  if (status != OK) {
    aerr << "qorvel: Transaction failed with status " << status;
    if (const char* statusText = statusName(status)) aerr << " (" << statusText << ")";
    aerr << endl;
    state.fail(/*withUsage=*/false);
  }
}

}  // namespace qorvel
