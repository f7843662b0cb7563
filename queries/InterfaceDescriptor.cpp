/*
 * Asks for the descriptor with an empty interface transaction and reads it as the reply's first
 * string.
 */
#include "queries/InterfaceDescriptor.h"

#include "platform/Parcel.h"

namespace qorvel {

using namespace android;

String16 fetchInterfaceDescriptor(sp<IBinder> service) {
  if (service == nullptr) return String16();
  Parcel request, reply;
  if (service->sendTransaction(IBinder::INTERFACE_TRANSACTION, request, &reply, 0) != OK) {
    return String16();
  }
  return reply.readString16();
}

}  // namespace qorvel
