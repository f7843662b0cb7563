/*
 * Gives each status constant of Errors.h its own name as text, and nullptr for any other value, so
 * a caller prints a word of its own for unnamed statuses.
 */
#include "platform/Errors.h"

namespace android {

const char* statusName(status_t status) {
  switch (status) {
    case OK:
      return "OK";
    case UNKNOWN_ERROR:
      return "UNKNOWN_ERROR";
    case NO_MEMORY:
      return "NO_MEMORY";
    case INVALID_OPERATION:
      return "INVALID_OPERATION";
    case BAD_VALUE:
      return "BAD_VALUE";
    case BAD_TYPE:
      return "BAD_TYPE";
    case NAME_NOT_FOUND:
      return "NAME_NOT_FOUND";
    case PERMISSION_DENIED:
      return "PERMISSION_DENIED";
    case NO_INIT:
      return "NO_INIT";
    case ALREADY_EXISTS:
      return "ALREADY_EXISTS";
    case DEAD_OBJECT:
      return "DEAD_OBJECT";
    case FAILED_TRANSACTION:
      return "FAILED_TRANSACTION";
    case BAD_INDEX:
      return "BAD_INDEX";
    case NOT_ENOUGH_DATA:
      return "NOT_ENOUGH_DATA";
    case WOULD_BLOCK:
      return "WOULD_BLOCK";
    case TIMED_OUT:
      return "TIMED_OUT";
    case UNKNOWN_TRANSACTION:
      return "UNKNOWN_TRANSACTION";
    // A positive value, or a negated errno the enum lacks (-EIO, say), has no name here; the names
    // returned are string literals, so callers never free them.
    default:
      return nullptr;
  }
}

}  // namespace android
