#include "platform/kernel/ReturnStream.h"

#include <cstring>

namespace android {
namespace {

// Every return code names its payload size in the ioctl-style encoding, which lets a reader
// step over commands it does not know; a code of another type cannot be measured.
constexpr uint32_t kReturnType = 'r';

// The kind of a return code, matched whole (its payload size included); kOther for a code this
// reader does not know.
ReturnKind kindOf(uint32_t command) {
  switch (command) {
    case BR_NOOP:
      return ReturnKind::kNoop;
    case BR_OK:
      return ReturnKind::kOk;
    case BR_TRANSACTION_COMPLETE:
      return ReturnKind::kTransactionComplete;
    case BR_TRANSACTION:
    // Sent instead of BR_TRANSACTION to objects that ask for the sender's security context:
    // the transaction comes first, and the context pointer after it goes unused.
    case BR_TRANSACTION_SEC_CTX:
      return ReturnKind::kTransaction;
    case BR_REPLY:
      return ReturnKind::kReply;
    case BR_DEAD_REPLY:
      return ReturnKind::kDeadReply;
    case BR_FAILED_REPLY:
      return ReturnKind::kFailedReply;
    case BR_FROZEN_REPLY:
      return ReturnKind::kFrozenReply;
    case BR_ERROR:
      return ReturnKind::kError;
    case BR_INCREFS:
      return ReturnKind::kIncRefs;
    case BR_ACQUIRE:
      return ReturnKind::kAcquire;
    case BR_RELEASE:
      return ReturnKind::kRelease;
    case BR_DECREFS:
      return ReturnKind::kDecRefs;
    case BR_DEAD_BINDER:
      return ReturnKind::kDeadBinder;
    case BR_CLEAR_DEATH_NOTIFICATION_DONE:
      return ReturnKind::kClearDeathNotificationDone;
    case BR_SPAWN_LOOPER:
      return ReturnKind::kSpawnLooper;
    case BR_FINISHED:
      return ReturnKind::kFinished;
    default:
      return ReturnKind::kOther;
  }
}

template <typename T>
T load(const uint8_t* at) {
  T value;
  std::memcpy(&value, at, sizeof(value));
  return value;
}

}  // namespace

ReturnReader::Step ReturnReader::next(ReturnEvent* event) {
  *event = ReturnEvent{};
  const size_t left = bytes_.size() - position_;
  if (left == 0) return Step::kEnd;
  if (left < sizeof(uint32_t)) return Step::kMalformed;
  const uint8_t* at = bytes_.data() + position_;
  const uint32_t command = load<uint32_t>(at);
  if (_IOC_TYPE(command) != kReturnType) return Step::kMalformed;
  const size_t payloadSize = _IOC_SIZE(command);
  if (left - sizeof(uint32_t) < payloadSize) return Step::kMalformed;
  const uint8_t* payload = at + sizeof(uint32_t);

  event->command = command;
  event->kind = kindOf(command);
  // The kinds match whole codes, sizes included, so each payload below is as long as read.
  switch (event->kind) {
    case ReturnKind::kTransaction:
    case ReturnKind::kReply:
      event->transaction = load<binder_transaction_data>(payload);
      break;
    case ReturnKind::kError:
      event->error = load<int32_t>(payload);
      break;
    case ReturnKind::kIncRefs:
    case ReturnKind::kAcquire:
    case ReturnKind::kRelease:
    case ReturnKind::kDecRefs:
      event->object = load<binder_ptr_cookie>(payload);
      break;
    case ReturnKind::kDeadBinder:
    case ReturnKind::kClearDeathNotificationDone:
      event->cookie = load<binder_uintptr_t>(payload);
      break;
    default:
      break;
  }
  position_ += sizeof(uint32_t) + payloadSize;
  return Step::kEvent;
}

}  // namespace android
