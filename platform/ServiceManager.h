// The service manager: the registry of named services that every process reaches first.
#pragma once

#include "platform/Errors.h"
#include "platform/IBinder.h"
#include "platform/RefBase.h"
#include "platform/String16.h"
#include "platform/Vector.h"

namespace android {

class ServiceManager : public RefBase {
 public:
  explicit ServiceManager(sp<IBinder> remote) : remote_(std::move(remote)) {}

  // The service registered under exactly `name`, or null. Does not wait for it to appear.
  sp<IBinder> lookUpService(const String16& name) const;
  // Every registered name, in ascending order of UTF-16 units. Empty if the manager fails.
  Vector<String16> listServiceNames() const;
  // Registers `service`, a local object of this process, under `name`. PERMISSION_DENIED when
  // a live service of another user holds the name; BAD_VALUE for an empty or too long name.
  status_t registerService(const String16& name, const sp<IBinder>& service);

 private:
  sp<IBinder> remote_;
};

// The service manager, or null when none can be reached.
sp<ServiceManager> defaultServiceManager();

}  // namespace android
