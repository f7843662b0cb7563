#include "platform/IBinder.h"

namespace android {

// An object of this process dies with it: nobody here could be told.
status_t IBinder::linkToDeath(const sp<DeathRecipient>& /*recipient*/) {
  return INVALID_OPERATION;
}

status_t IBinder::unlinkToDeath(const sp<DeathRecipient>& /*recipient*/) {
  return INVALID_OPERATION;
}

}  // namespace android
