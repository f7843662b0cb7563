// An open kernel binder device: the descriptor, the read-only area into which the driver
// delivers incoming transactions and replies, and the BINDER_WRITE_READ exchange.
#pragma once

#include <linux/android/binder.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/Errors.h"
#include "platform/UniqueFd.h"
#include "platform/UniqueMapping.h"
#include "platform/kernel/BinderChannel.h"
#include "platform/kernel/CommandStream.h"

namespace android {

class BinderDevice : public BinderChannel {
 public:
  // Where the device is looked for, in order.
  static constexpr const char* kPaths[] = {"/dev/binderfs/binder", "/dev/binder"};

  // Opens the first device that speaks this protocol version, maps its receive area and tells
  // the driver this process starts no threads of its own until setMaxThreads says otherwise. Null
  // when none can be used. `nonBlocking` makes reads with no work waiting fail with WOULD_BLOCK
  // instead of waiting.
  static std::unique_ptr<BinderDevice> open(bool nonBlocking = false);

  int fd() const { return fd_.get(); }
  int pollFd() const override { return fd_.get(); }
  const char* path() const { return path_; }

  // One BINDER_WRITE_READ. A read waits for work unless the device is non-blocking;
  // interrupted calls are retried.
  status_t writeRead(CommandWriter* out, std::vector<uint8_t>* in) override;
  status_t setMaxThreads(uint32_t count) override;
  // Checks that the buffer and its offsets lie inside the receive area.
  status_t received(const binder_transaction_data& transaction, const uint8_t** data,
                    std::vector<binder_size_t>* offsets) const override;

 private:
  BinderDevice(UniqueFd fd, UniqueMapping area, const char* path)
      : fd_(std::move(fd)), area_(std::move(area)), path_(path) {}

  UniqueFd fd_;
  UniqueMapping area_;
  const char* path_;
};

}  // namespace android
