/*
 * Maps each close reason to the words a log line uses for it; every enumerator has a case that
 * returns.
 */
#include "platform/socket/CloseReason.h"

namespace android::socketproto {

const char* closeReasonText(CloseReason reason) {
  switch (reason) {
    case CloseReason::kHungUp:
      return "hung up";
    case CloseReason::kWriteFailed:
      return "could not be written to";
    case CloseReason::kOversizedFrame:
      return "sent a frame over the size limit";
    case CloseReason::kRefusedFrame:
      return "broke the protocol";
    case CloseReason::kPartialFrame:
      return "left a frame unfinished past the deadline";
    case CloseReason::kIdle:
      return "was idle too long";
    case CloseReason::kMemoryCap:
      return "held the most of a user over the memory cap";
    case CloseReason::kRoomForNewcomer:
      return "closed to make room for another user";
    case CloseReason::kStalledOutput:
      return "took nothing of what waited for it past the deadline";
  }
  // Reached only for a value outside the enumerators, such as one made by a cast.
  return "closed";
}

}  // namespace android::socketproto
