// The transport over the kernel binder driver. The driver carries every transaction itself:
// handle 0 is whichever process became the context manager, other handles are references the
// driver gave this process, and the objects listed in a parcel are translated by the driver on
// the way. docs/kernel-transport.md describes how the calls map onto driver commands.
#pragma once

#include <memory>
#include <vector>

#include "platform/BinderChannel.h"
#include "platform/CommandStream.h"
#include "platform/ReturnStream.h"
#include "platform/Transport.h"

namespace android {

class KernelTransport : public Transport {
 public:
  // Opens the binder device; null when there is none this library can use.
  static std::unique_ptr<KernelTransport> open();
  // A transport over any channel to the driver, the real device or a scripted one.
  explicit KernelTransport(std::unique_ptr<BinderChannel> channel) : channel_(std::move(channel)) {}
  ~KernelTransport() override;

  status_t transact(uint32_t handle, uint32_t code, const Parcel& data, Parcel* reply,
                    uint32_t flags) override;
  void handleArrived(uint32_t handle, bool newProxy) override;
  void releaseHandle(uint32_t handle) override;
  status_t serve() override;

 private:
  // The next return command, reading from the driver (and writing what is queued) when the
  // commands read before are used up. Not OK when the driver cannot be read.
  status_t nextEvent(ReturnEvent* event);
  // Hands the queued commands to the driver without reading.
  status_t flush();
  // Takes care of the commands that need the same answer wherever they arrive: reference
  // requests for local objects, incoming calls, stray buffers.
  void handleCommon(const ReturnEvent& event);
  // Answers an incoming call and frees its buffer.
  void serveTransaction(const binder_transaction_data& transaction);
  // Copies a reply into `reply` (when not null) and frees its buffer; the reply's status.
  status_t takeReply(const binder_transaction_data& transaction, Parcel* reply);
  // Turns the return commands left over from the last read into their effects.
  void handleLeftovers();

  std::unique_ptr<BinderChannel> channel_;
  CommandWriter out_;
  std::vector<uint8_t> in_;
  size_t inRead_ = 0;  // bytes of in_ already turned into events
  // BR_TRANSACTION_COMPLETE confirmations still due for replies written. The driver sends one
  // for every reply, even one it could not deliver, so the first confirmation beyond these is
  // for this process's own latest transaction: for a one-way call, the end.
  uint32_t completionsDue_ = 0;
};

}  // namespace android
