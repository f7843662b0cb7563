#include "platform/kernel/ReturnStream.h"

#include <cstring>

namespace android {
namespace {

// Every return code names its payload size in the ioctl-style encoding, which lets a reader
// step over commands it does not know; a code of another type cannot be measured.
constexpr uint32_t kReturnType = 'r';

struct KnownCommand {
  uint32_t command;
  ReturnKind kind;
};

constexpr KnownCommand kKnownCommands[] = {
    {BR_NOOP, ReturnKind::kNoop},
    {BR_OK, ReturnKind::kOk},
    {BR_TRANSACTION_COMPLETE, ReturnKind::kTransactionComplete},
    {BR_TRANSACTION, ReturnKind::kTransaction},
    // Sent instead of BR_TRANSACTION to objects that ask for the sender's security context:
    // the transaction comes first, and the context pointer after it goes unused.
    {BR_TRANSACTION_SEC_CTX, ReturnKind::kTransaction},
    {BR_REPLY, ReturnKind::kReply},
    {BR_DEAD_REPLY, ReturnKind::kDeadReply},
    {BR_FAILED_REPLY, ReturnKind::kFailedReply},
    {BR_FROZEN_REPLY, ReturnKind::kFrozenReply},
    {BR_ERROR, ReturnKind::kError},
    {BR_INCREFS, ReturnKind::kIncRefs},
    {BR_ACQUIRE, ReturnKind::kAcquire},
    {BR_RELEASE, ReturnKind::kRelease},
    {BR_DECREFS, ReturnKind::kDecRefs},
    {BR_DEAD_BINDER, ReturnKind::kDeadBinder},
    {BR_CLEAR_DEATH_NOTIFICATION_DONE, ReturnKind::kClearDeathNotificationDone},
    {BR_SPAWN_LOOPER, ReturnKind::kSpawnLooper},
    {BR_FINISHED, ReturnKind::kFinished},
};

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
  event->kind = ReturnKind::kOther;
  for (const KnownCommand& known : kKnownCommands) {
    if (known.command == command) event->kind = known.kind;
  }
  // The table matches whole codes, sizes included, so each payload below is as long as read.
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
