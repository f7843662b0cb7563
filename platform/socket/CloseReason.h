// Why a server closed a connection, for its handler and its log.
#pragma once

namespace android::socketproto {

// Why a connection was closed.
enum class CloseReason {
  kHungUp,           // the peer closed its end, or reading from it failed
  kWriteFailed,      // it could not be written to
  kOversizedFrame,   // a frame over the size limit
  kRefusedFrame,     // a frame the handler refused: it broke the protocol
  kPartialFrame,     // a frame not finished within the deadline
  kIdle,             // nothing read or written for the idle time
  kMemoryCap,        // its user held more than the per-user cap, and it the most
  kRoomForNewcomer,  // closed to make room for another user's
  kStalledOutput,    // it took nothing of what waited for it for the deadline
};
// A few words for the reason, as a log line says it.
const char* closeReasonText(CloseReason reason);

}  // namespace android::socketproto
