// The transport over the kernel binder driver. The driver carries every transaction itself:
// handle 0 is whichever process became the context manager, other handles are references the
// driver gave this process, and the objects listed in a parcel are translated by the driver on
// the way. docs/kernel-transport.md describes how the calls map onto driver commands.
#pragma once

#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "platform/Transport.h"
#include "platform/kernel/BinderChannel.h"
#include "platform/kernel/DriverConnection.h"
#include "platform/kernel/WaitWatcher.h"

namespace android {

class KernelTransport : public Transport, private IncomingCalls {
 public:
  // Opens the binder device; null when there is none this library can use.
  static std::unique_ptr<KernelTransport> open(TransportHost& host);
  // A transport over any channel to the driver, the real device or a scripted one.
  KernelTransport(std::unique_ptr<BinderChannel> channel, TransportHost& host);
  // Each thread's queued commands reach the driver first.
  ~KernelTransport() override;
  KernelTransport(const KernelTransport&) = delete;
  KernelTransport& operator=(const KernelTransport&) = delete;

  status_t transact(uint32_t handle, uint32_t code, const Parcel& data, Parcel* reply,
                    uint32_t flags) override;
  void releaseHandle(uint32_t handle) override;
  status_t watchDeath(uint32_t handle) override;
  void unwatchDeath(uint32_t handle) override;
  status_t serve() override;
  status_t serveSpawned() override;
  status_t setMaxThreads(size_t count) override;
  int serveFd() override;
  status_t serveReady() override;

  // A thread that used this transport has ended: its queued commands go to the driver, and its
  // state with them.
  void threadEnded(std::thread::id thread);

 private:
  // What the driver keeps per thread, this side of it: the command queue and return stream
  // (the driver answers a thread's transaction on that thread alone), and whether the thread
  // has joined the serving threads.
  struct Thread {
    Thread(std::shared_ptr<BinderChannel> channel, IncomingCalls& calls)
        : driver(std::move(channel), calls) {}
    DriverConnection driver;
    bool looping = false;
    std::vector<ArrivedHandle> arrived;  // reused for each parcel
  };
  // The calling thread's state, made on its first use.
  Thread& self();
  Thread& newThread();
  DriverConnection& driver() { return self().driver; }

  status_t readRequest(const uint8_t* data, size_t size, const std::vector<binder_size_t>& offsets,
                       Parcel* request) override;
  status_t onTransaction(const binder_transaction_data& transaction, const Parcel& request,
                         Parcel* reply) override;
  void onLocalReference(binder_uintptr_t cookie, bool held) override {
    held ? host_.acquireLocal(cookie) : host_.releaseLocal(cookie);
  }
  void onDeadBinder(binder_uintptr_t cookie, CommandWriter& out) override;
  void onSpawnLooper() override { host_.spawnServingThread(); }
  // Copies a reply into `reply` (when not null) and frees its buffer; the reply's status.
  status_t takeReply(const binder_transaction_data& transaction, Parcel* reply);
  // Turns the return commands left over from the last read into their effects.
  void handleLeftovers();
  // Fills `parcel` from a buffer the driver delivered, and takes a reference of its own for
  // each new proxy.
  status_t receive(Parcel* parcel, const uint8_t* data, size_t size,
                   const std::vector<binder_size_t>& offsets);

  // Enters the driver's loop of serving threads once: it then hands this thread the calls for
  // the process's objects. A thread the driver asked for registers instead of entering.
  void enterLooper(bool spawned);
  // Serves on this thread until the driver fails.
  status_t serveLoop();

  TransportHost& host_;
  const std::shared_ptr<BinderChannel> channel_;
  const uint64_t id_;  // never reused: a thread's cached state names the transport it is for
  std::mutex threadsLock_;
  std::unordered_map<std::thread::id, std::unique_ptr<Thread>> threads_;
  // The death notices asked of the driver: the handle of each, by cookie, and back. A cookie is
  // never used twice, so a notice that comes after its watch was taken back finds nothing.
  std::mutex watchLock_;
  std::unordered_map<binder_uintptr_t, uint32_t> watches_;
  std::unordered_map<uint32_t, binder_uintptr_t> watchOf_;
  binder_uintptr_t nextWatch_ = 1;
  // Tells the host of a wait for an answer that lasts, while it holds output.
  WaitWatcher slowWaits_{host_};
};

}  // namespace android
