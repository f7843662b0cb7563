// qorvel call SERVICE CODE [ARGUMENT...]: one transaction to a named service, and its reply.
//
// The request begins with the service's own interface descriptor as its token, then the items
// of the typed arguments. A bad argument sends nothing. A transaction that fails still shows its
// (empty) reply, then says so on standard error and fails (status 10).
#include "call/CallCommand.h"

#include "call/ArgumentEncoder.h"
#include "call/NumberText.h"
#include "platform/TextOutput.h"
#include "queries/InterfaceDescriptor.h"

namespace qorvel {

using namespace android;

Outcome runCall(ServiceManager& serviceManager, std::span<char* const> words) {
  if (words.size() < 2) {
    aerr << (words.empty() ? "qorvel: No service specified for call"
                           : "qorvel: No code specified for call")
         << endl;
    return Outcome::kFailedShowUsage;
  }
  const char* name = words[0];
  status_t lookUpStatus = OK;
  sp<IBinder> service = serviceManager.lookUpService(String16(name), &lookUpStatus);
  if (lookUpStatus != OK) return Outcome::kManagerLost;
  const String16 descriptor = fetchInterfaceDescriptor(service);
  const uint32_t code = parseNumber32(words[1]);
  if (service == nullptr || descriptor.empty()) {
    aerr << "qorvel: Service " << name << " does not exist" << endl;
    return Outcome::kFailed;
  }

  Parcel request, reply;
  request.writeInterfaceToken(descriptor);
  if (!encodeArguments(request, words.subspan(2))) return Outcome::kFailedShowUsage;
  const status_t status = service->sendTransaction(code, request, &reply, 0);
  aout << "Result: " << reply << endl;
  if (status != OK) {
    aerr << "qorvel: Transaction failed with status " << status;
    if (const char* statusText = statusName(status)) aerr << " (" << statusText << ")";
    aerr << endl;
    return Outcome::kFailed;
  }
  return Outcome::kDone;
}

}  // namespace qorvel
