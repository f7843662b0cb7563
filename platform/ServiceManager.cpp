#include "platform/ServiceManager.h"

#include "platform/ManagerProtocol.h"
#include "platform/Parcel.h"
#include "platform/ProcessState.h"

namespace android {

using namespace managerproto;

sp<ServiceManager> defaultServiceManager() {
  ProcessState* process = ProcessState::self();
  if (process == nullptr) return nullptr;
  return sp<ServiceManager>::make(process->contextManager());
}

sp<IBinder> ServiceManager::lookUpService(const String16& name) const {
  Parcel request, reply;
  request.writeInterfaceToken(managerDescriptor());
  request.writeString16(name);
  if (remote_->sendTransaction(kGetService, request, &reply) != OK) return nullptr;
  return reply.readStrongBinder();
}

Vector<String16> ServiceManager::listServiceNames() const {
  Vector<String16> names;
  int32_t more = 1;
  while (more != 0) {
    Parcel request, reply;
    request.writeInterfaceToken(managerDescriptor());
    request.writeInt32(names.isEmpty() ? 0 : 1);
    if (!names.isEmpty()) request.writeString16(names[names.size() - 1]);
    int32_t count = 0;
    if (remote_->sendTransaction(kListServices, request, &reply) != OK ||
        reply.readInt32(&count) != OK || count < 0) {
      break;
    }
    for (int32_t i = 0; i < count; ++i) {
      String16 name;
      if (reply.readString16(&name) != OK) return names;
      names.add(std::move(name));
    }
    // A page that brought nothing new cannot advance the cursor.
    if (reply.readInt32(&more) != OK || count == 0) break;
  }
  return names;
}

status_t ServiceManager::registerService(const String16& name, const sp<IBinder>& service) {
  if (service == nullptr || service->localBinder() == nullptr) return BAD_VALUE;
  Parcel request, reply;
  request.writeInterfaceToken(managerDescriptor());
  request.writeString16(name);
  request.writeStrongBinder(service);
  return remote_->sendTransaction(kAddService, request, &reply);
}

}  // namespace android
