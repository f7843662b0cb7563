/*
 * Gives each local object a process-wide cookie and runs same-process transactions straight into
 * onTransaction, whose default answers only the ping and descriptor queries with the stored
 * descriptor.
 */
#include "platform/LocalBinder.h"

#include <unistd.h>

#include <atomic>

#include "platform/Parcel.h"

namespace android {

uint64_t LocalBinder::newCookie() {
  static std::atomic<uint64_t> last{0};
  return ++last;
}

status_t LocalBinder::sendTransaction(uint32_t code, const Parcel& data, Parcel* reply,
                                      uint32_t flags) {
  Parcel ignored;
  Parcel* out = reply != nullptr ? reply : &ignored;
  out->freeData();
  data.setDataPosition(0);
  status_t status = onTransaction(code, data, out, flags, CallerIdentity{::getuid(), ::getpid()});
  // A failed call leaves no partial reply, and the rewind lets the caller read any reply from its
  // start.
  if (status != OK) out->freeData();
  out->setDataPosition(0);
  return status;
}

status_t LocalBinder::onTransaction(uint32_t code, const Parcel& /*data*/, Parcel* reply,
                                    uint32_t /*flags*/, const CallerIdentity& /*caller*/) {
  if (code == PING_TRANSACTION) return OK;
  if (code != INTERFACE_TRANSACTION) return UNKNOWN_TRANSACTION;
  return reply->writeString16(descriptor_);
}

}  // namespace android
