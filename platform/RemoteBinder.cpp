#include "platform/RemoteBinder.h"

#include "platform/Parcel.h"

namespace android {

RemoteBinder::~RemoteBinder() {
  owner_.forgetProxy(handle_);
}

status_t RemoteBinder::sendTransaction(uint32_t code, const Parcel& data, Parcel* reply,
                                       uint32_t flags) {
  return owner_.transact(handle_, code, data, reply, flags);
}

}  // namespace android
