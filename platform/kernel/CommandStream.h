// Building the command stream for the kernel binder driver: the BC_* commands that a
// BINDER_WRITE_READ call hands over, each a 32-bit code followed by its payload. Commands queue
// up in order and go to the driver together; the driver reports how many bytes it took, and
// consume() drops those. Like ReturnReader, this never talks to the driver itself.
#pragma once

#include <linux/android/binder.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace android {

// The bytes of a transaction or reply. They are not copied: they must stay valid until the
// command holding them has been written to the driver.
struct TransactionPayload {
  const void* data = nullptr;
  size_t size = 0;
  const binder_size_t* offsets = nullptr;
  size_t objectCount = 0;
};

class CommandWriter {
 public:
  void transaction(uint32_t handle, uint32_t code, uint32_t flags,
                   const TransactionPayload& payload);
  void reply(uint32_t flags, const TransactionPayload& payload);
  // A reply that carries only `*status` (TF_STATUS_CODE); `status` must outlive the write.
  void replyStatus(const int32_t* status);
  void freeBuffer(binder_uintptr_t buffer);
  void acquire(uint32_t handle);
  void release(uint32_t handle);
  void incRefsDone(const binder_ptr_cookie& object);
  void acquireDone(const binder_ptr_cookie& object);
  void enterLooper();
  // A thread the driver asked for (BR_SPAWN_LOOPER) joins the serving threads; a serving thread
  // leaves them.
  void registerLooper();
  void exitLooper();
  void requestDeathNotification(uint32_t handle, binder_uintptr_t cookie);
  void clearDeathNotification(uint32_t handle, binder_uintptr_t cookie);
  void deadBinderDone(binder_uintptr_t cookie);

  const uint8_t* data() const { return bytes_.data(); }
  size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  // Drops the first `count` bytes, which the driver has taken.
  void consume(size_t count);
  void clear() { bytes_.clear(); }

 private:
  // The payload size is checked against the size that the command code encodes.
  template <uint32_t kCommand, typename T>
  void put(const T& payload);
  template <uint32_t kCommand>
  void put();
  void append(const void* bytes, size_t size);

  std::vector<uint8_t> bytes_;
};

}  // namespace android
