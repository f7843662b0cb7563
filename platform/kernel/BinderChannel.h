// What the kernel transport needs from the binder driver: the BINDER_WRITE_READ exchange and
// access to the buffers the driver delivers. BinderDevice is the real channel; tests script
// their own from recorded streams. Every thread of a process exchanges on the same channel: the
// driver tells the threads apart itself.
#pragma once

#include <linux/android/binder.h>

#include <cstdint>
#include <vector>

#include "platform/Errors.h"
#include "platform/kernel/CommandStream.h"

namespace android {

class BinderChannel {
 public:
  virtual ~BinderChannel() = default;

  // Hands the driver what `out` holds, drops from `out` what it took and, when `in` is not
  // null, replaces `*in` with the return commands that arrived.
  virtual status_t writeRead(CommandWriter* out, std::vector<uint8_t>* in) = 0;
  // The data and object offsets of a buffer the driver delivered. BAD_VALUE when the
  // transaction does not describe a buffer the driver could have delivered.
  virtual status_t received(const binder_transaction_data& transaction, const uint8_t** data,
                            std::vector<binder_size_t>* offsets) const = 0;
  // A descriptor that polls readable when the driver has work for this thread; -1 for a channel
  // that has none.
  virtual int pollFd() const { return -1; }
  // How many threads the driver may ask this process to start (BR_SPAWN_LOOPER), beside those
  // that join it on their own.
  virtual status_t setMaxThreads(uint32_t /*count*/) { return OK; }
};

}  // namespace android
