/*
 * Lays out BC_* commands byte by byte for a later BINDER_WRITE_READ. Each public method picks a
 * command code and payload, and put() appends the 32-bit code followed by the payload. A mismatch
 * between the payload's size and the size encoded in the code is caught at compile time.
 * Transactions and replies are built by one helper that records only pointers to the caller's
 * bytes and offsets.
 */
#include "platform/kernel/CommandStream.h"

#include <algorithm>
#include <cstring>

namespace android {
namespace {

// offsets_size is in bytes, not a count: three objects with an 8-byte binder_size_t give 24. The
// target is left zeroed for the caller to set.
binder_transaction_data transactionData(uint32_t code, uint32_t flags,
                                        const TransactionPayload& payload) {
  binder_transaction_data data{};
  data.code = code;
  data.flags = flags;
  data.data_size = payload.size;
  data.offsets_size = payload.objectCount * sizeof(binder_size_t);
  data.data.ptr.buffer = reinterpret_cast<uintptr_t>(payload.data);
  data.data.ptr.offsets = reinterpret_cast<uintptr_t>(payload.offsets);
  return data;
}

}  // namespace

void CommandWriter::append(const void* bytes, size_t size) {
  const auto* from = static_cast<const uint8_t*>(bytes);
  bytes_.insert(bytes_.end(), from, from + size);
}

template <uint32_t kCommand>
void CommandWriter::put() {
  // Commands without a payload, such as BC_ENTER_LOOPER, encode a size of zero, so only their
  // 4-byte code is appended.
  static_assert(_IOC_SIZE(kCommand) == 0);
  const uint32_t command = kCommand;
  append(&command, sizeof(command));
}

template <uint32_t kCommand, typename T>
void CommandWriter::put(const T& payload) {
  static_assert(_IOC_SIZE(kCommand) == sizeof(T));
  // Gathered first: one append costs less than two.
  uint8_t command[sizeof(uint32_t) + sizeof(T)];
  const uint32_t code = kCommand;
  std::memcpy(command, &code, sizeof(code));
  std::memcpy(command + sizeof(code), &payload, sizeof(payload));
  append(command, sizeof(command));
}

void CommandWriter::transaction(uint32_t handle, uint32_t code, uint32_t flags,
                                const TransactionPayload& payload) {
  binder_transaction_data data = transactionData(code, flags, payload);
  // Set after the shared fill because only a transaction names a target; a reply leaves it zero.
  data.target.handle = handle;
  put<BC_TRANSACTION>(data);
}

void CommandWriter::reply(uint32_t flags, const TransactionPayload& payload) {
  put<BC_REPLY>(transactionData(0, flags, payload));
}

void CommandWriter::replyStatus(const int32_t* status) {
  // The payload points at the caller's int32, 4 bytes with no objects, which is why `status` must
  // outlive the write.
  reply(TF_STATUS_CODE, TransactionPayload{status, sizeof(*status), nullptr, 0});
}

void CommandWriter::freeBuffer(binder_uintptr_t buffer) {
  put<BC_FREE_BUFFER>(buffer);
}

void CommandWriter::acquire(uint32_t handle) {
  put<BC_ACQUIRE>(handle);
}

void CommandWriter::release(uint32_t handle) {
  put<BC_RELEASE>(handle);
}

void CommandWriter::incRefsDone(const binder_ptr_cookie& object) {
  put<BC_INCREFS_DONE>(object);
}

void CommandWriter::acquireDone(const binder_ptr_cookie& object) {
  put<BC_ACQUIRE_DONE>(object);
}

void CommandWriter::enterLooper() {
  put<BC_ENTER_LOOPER>();
}

void CommandWriter::registerLooper() {
  put<BC_REGISTER_LOOPER>();
}

void CommandWriter::exitLooper() {
  put<BC_EXIT_LOOPER>();
}

void CommandWriter::requestDeathNotification(uint32_t handle, binder_uintptr_t cookie) {
  put<BC_REQUEST_DEATH_NOTIFICATION>(binder_handle_cookie{handle, cookie});
}

void CommandWriter::clearDeathNotification(uint32_t handle, binder_uintptr_t cookie) {
  put<BC_CLEAR_DEATH_NOTIFICATION>(binder_handle_cookie{handle, cookie});
}

void CommandWriter::deadBinderDone(binder_uintptr_t cookie) {
  put<BC_DEAD_BINDER_DONE>(cookie);
}

void CommandWriter::consume(size_t count) {
  // The count is clamped, so a count past the end empties the queue. Any commands the driver did
  // not take stay first, in order.
  count = std::min(count, bytes_.size());
  bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<ptrdiff_t>(count));
}

}  // namespace android
