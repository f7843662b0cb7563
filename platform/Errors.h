// Status values returned by binder operations. 0 is success; every other value is an error.
// The numbers follow the binder convention (negated errno values plus a few fixed codes), so a
// status read off the wire or the kernel driver means the same thing on every transport. Some
// of these the library never returns itself; they are here so that a service's status is
// named when it is one of them.
#pragma once

#include <cerrno>
#include <cstdint>

#include "platform/Api.h"

namespace android {

using status_t = int32_t;

enum : status_t {
  OK = 0,
  UNKNOWN_ERROR = INT32_MIN,
  NO_MEMORY = -ENOMEM,
  INVALID_OPERATION = -ENOSYS,
  BAD_VALUE = -EINVAL,
  BAD_TYPE = UNKNOWN_ERROR + 1,
  NAME_NOT_FOUND = -ENOENT,
  PERMISSION_DENIED = -EPERM,
  NO_INIT = -ENODEV,
  ALREADY_EXISTS = -EEXIST,
  DEAD_OBJECT = -EPIPE,
  FAILED_TRANSACTION = UNKNOWN_ERROR + 2,
  BAD_INDEX = -EOVERFLOW,
  NOT_ENOUGH_DATA = -ENODATA,
  WOULD_BLOCK = -EWOULDBLOCK,
  TIMED_OUT = -ETIMEDOUT,
  UNKNOWN_TRANSACTION = -EBADMSG,
};

// The constant's name for a known status ("DEAD_OBJECT"), or nullptr for any other value.
QORVEL_API const char* statusName(status_t status);

}  // namespace android
