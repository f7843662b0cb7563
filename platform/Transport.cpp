// Turning the bytes that arrived from another process into a parcel with its proxies and local
// objects, for every transport.
#include "platform/Transport.h"

#include <cstring>

#include "platform/Parcel.h"
#include "platform/ParcelObjects.h"

namespace android {

status_t receiveParcel(TransportHost& host, Parcel* parcel, const uint8_t* data, size_t size,
                       const binder_size_t* offsets, size_t count,
                       std::vector<ArrivedHandle>* arrived) {
  // Cleared first, so an early BAD_VALUE return leaves the caller with no handles from an earlier
  // parcel.
  arrived->clear();
  if (status_t status = ParcelObjects::setDataAndObjects(*parcel, data, size, offsets, count);
      status != OK) {
    return status;
  }
  for (binder_size_t offset : ParcelObjects::objects(*parcel)) {
    flat_binder_object object;
    // Copied out rather than cast, since an offset within the parcel data need not be aligned for
    // flat_binder_object.
    std::memcpy(&object, parcel->data() + offset, sizeof(object));
    if (object.hdr.type == BINDER_TYPE_HANDLE) {
      TransportHost::Arrived proxy = host.proxyForHandle(object.handle);
      // Only handles that got a proxy are recorded, so the transport adjusts references just for
      // those.
      if (proxy.proxy != nullptr) arrived->push_back({object.handle, proxy.isNew});
      ParcelObjects::attachBinder(*parcel, offset, std::move(proxy.proxy));
    } else if (object.hdr.type == BINDER_TYPE_BINDER) {
      // A cookie the host does not recognise leaves that object unattached.
      if (sp<IBinder> local = host.localObject(object.cookie)) {
        ParcelObjects::attachBinder(*parcel, offset, std::move(local));
      }
    }
  }
  return OK;
}

}  // namespace android
