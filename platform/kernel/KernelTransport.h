// The transport over the kernel binder driver. The driver carries every transaction itself:
// handle 0 is whichever process became the context manager, other handles are references the
// driver gave this process, and the objects listed in a parcel are translated by the driver on
// the way. docs/kernel-transport.md describes how the calls map onto driver commands.
#pragma once

#include <memory>
#include <unordered_map>

#include "platform/Transport.h"
#include "platform/kernel/BinderChannel.h"
#include "platform/kernel/DriverConnection.h"

namespace android {

class KernelTransport : public Transport, private IncomingCalls {
 public:
  // Opens the binder device; null when there is none this library can use.
  static std::unique_ptr<KernelTransport> open(TransportHost& host);
  // A transport over any channel to the driver, the real device or a scripted one.
  KernelTransport(std::unique_ptr<BinderChannel> channel, TransportHost& host)
      : host_(host), driver_(std::move(channel), *this) {}

  status_t transact(uint32_t handle, uint32_t code, const Parcel& data, Parcel* reply,
                    uint32_t flags) override;
  void releaseHandle(uint32_t handle) override;
  status_t watchDeath(uint32_t handle) override;
  void unwatchDeath(uint32_t handle) override;
  status_t serve() override;
  int serveFd() override;
  status_t serveReady() override;

 private:
  status_t readRequest(const uint8_t* data, size_t size, const std::vector<binder_size_t>& offsets,
                       Parcel* request) override;
  status_t onTransaction(const binder_transaction_data& transaction, const Parcel& request,
                         Parcel* reply) override;
  void onLocalReference(binder_uintptr_t cookie, bool held) override {
    held ? host_.acquireLocal(cookie) : host_.releaseLocal(cookie);
  }
  void onDeadBinder(binder_uintptr_t cookie, CommandWriter& out) override;
  // Copies a reply into `reply` (when not null) and frees its buffer; the reply's status.
  status_t takeReply(const binder_transaction_data& transaction, Parcel* reply);
  // Turns the return commands left over from the last read into their effects.
  void handleLeftovers();
  // Fills `parcel` from a buffer the driver delivered, and takes a reference of its own for
  // each new proxy.
  status_t receive(Parcel* parcel, const uint8_t* data, size_t size,
                   const std::vector<binder_size_t>& offsets);

  // Enters the driver's loop of serving threads once: it then hands this thread the calls for
  // the process's objects.
  void enterLooper();

  TransportHost& host_;
  bool looping_ = false;
  DriverConnection driver_;
  std::vector<ArrivedHandle> arrived_;  // reused for each parcel
  // The death notices asked of the driver: the handle of each, by cookie, and back. A cookie is
  // never used twice, so a notice that comes after its watch was taken back finds nothing.
  std::unordered_map<binder_uintptr_t, uint32_t> watches_;
  std::unordered_map<uint32_t, binder_uintptr_t> watchOf_;
  binder_uintptr_t nextWatch_ = 1;
};

}  // namespace android
