#include "platform/RemoteBinder.h"

#include "platform/ProcessState.h"

namespace android {

RemoteBinder::~RemoteBinder() {
  process_.forgetProxy(handle_);
}

status_t RemoteBinder::sendTransaction(uint32_t code, const Parcel& data, Parcel* reply,
                                       uint32_t flags) {
  return process_.transact(handle_, code, data, reply, flags);
}

}  // namespace android
