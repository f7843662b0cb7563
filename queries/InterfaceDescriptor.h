// Asks a service for its interface descriptor: the name of the interface it implements, which
// a call request must begin with.
#pragma once

#include "platform/IBinder.h"
#include "platform/String16.h"

namespace qorvel {

// The descriptor `service` reports, or an empty string when the reference is null (nothing is
// sent then) or the service does not answer with status 0.
android::String16 fetchInterfaceDescriptor(android::sp<android::IBinder> service);

}  // namespace qorvel
