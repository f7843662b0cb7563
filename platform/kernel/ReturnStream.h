// Reading the return stream of the kernel binder driver: the BR_* commands that a
// BINDER_WRITE_READ call leaves in the read buffer, each a 32-bit code followed by the payload
// whose size the code itself encodes. The reader only interprets bytes; it never talks to the
// driver, so it can be checked against recorded streams.
#pragma once

#include <linux/android/binder.h>

#include <cstddef>
#include <cstdint>
#include <span>

namespace android {

enum class ReturnKind {
  kNoop,                 // BR_NOOP
  kOk,                   // BR_OK
  kTransactionComplete,  // BR_TRANSACTION_COMPLETE: the driver took our last transaction/reply
  kTransaction,          // BR_TRANSACTION (or BR_TRANSACTION_SEC_CTX): an incoming call
  kReply,                // BR_REPLY: the answer to our outstanding transaction
  kDeadReply,            // BR_DEAD_REPLY: the target is gone
  kFailedReply,          // BR_FAILED_REPLY: the driver could not deliver
  kFrozenReply,          // BR_FROZEN_REPLY: the target process is frozen
  kError,                // BR_ERROR with its code
  kIncRefs,              // BR_INCREFS, BR_ACQUIRE, BR_RELEASE, BR_DECREFS: the driver's
  kAcquire,              //   reference requests for one of our local objects
  kRelease,
  kDecRefs,
  kDeadBinder,                  // BR_DEAD_BINDER: a watched object died
  kClearDeathNotificationDone,  // BR_CLEAR_DEATH_NOTIFICATION_DONE
  kSpawnLooper,                 // BR_SPAWN_LOOPER
  kFinished,                    // BR_FINISHED
  kOther,  // a well-formed command this reader does not know; its payload is skipped
};

struct ReturnEvent {
  uint32_t command = 0;
  ReturnKind kind = ReturnKind::kNoop;
  binder_transaction_data transaction{};  // kTransaction, kReply
  binder_ptr_cookie object{};             // kIncRefs, kAcquire, kRelease, kDecRefs
  binder_uintptr_t cookie = 0;            // kDeadBinder, kClearDeathNotificationDone
  int32_t error = 0;                      // kError
};

class ReturnReader {
 public:
  enum class Step {
    kEvent,      // *event holds the next command
    kEnd,        // every byte has been read
    kMalformed,  // the rest is not a whole command; the position stays before it
  };

  explicit ReturnReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  Step next(ReturnEvent* event);
  // Bytes read so far, the commands returned by next() being whole.
  size_t position() const { return position_; }

 private:
  std::span<const uint8_t> bytes_;
  size_t position_ = 0;
};

}  // namespace android
