// A test host's proxies: a stand-in object per handle, made when the handle first arrives.
#pragma once

#include <cstdint>
#include <map>

#include "platform/LocalBinder.h"
#include "platform/Transport.h"

namespace android {

class ArrivingProxies {
 public:
  TransportHost::Arrived get(uint32_t handle) {
    auto [proxy, isNew] = proxies_.try_emplace(handle);
    if (isNew) proxy->second = sp<LocalBinder>::make(String16("proxy"));
    return {proxy->second, isNew};
  }
  // Parcel bytes holding a handle object for each of `handles`, and their offsets.
  static void handlesParcel(std::initializer_list<uint32_t> handles, std::vector<uint8_t>* data,
                            std::vector<binder_size_t>* offsets) {
    for (uint32_t handle : handles) {
      flat_binder_object object{};
      object.hdr.type = BINDER_TYPE_HANDLE;
      object.handle = handle;
      offsets->push_back(data->size());
      const auto* bytes = reinterpret_cast<const uint8_t*>(&object);
      data->insert(data->end(), bytes, bytes + sizeof(object));
    }
  }

 private:
  std::map<uint32_t, sp<IBinder>> proxies_;
};

}  // namespace android
