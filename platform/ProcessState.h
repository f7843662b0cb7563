// The process-wide binder state: the transport, the proxies for remote handles, and the local
// objects this process has handed out. It is the transport's host, and the only place where a
// handle becomes a proxy or a cookie a local object. Safe to use from several threads: its tables
// are locked, and never while a call runs or a recipient is told.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "platform/IBinder.h"
#include "platform/LocalBinder.h"
#include "platform/ProxyTable.h"
#include "platform/RemoteBinder.h"
#include "platform/TextOutput.h"
#include "platform/Transport.h"

namespace android {

class ProcessState final : private TransportHost, private ProxyOwner {
 public:
  // The state, opened on first use: over the kernel binder driver when a context manager
  // answers there, else over the service manager daemon's socket. Null when no service manager
  // can be reached either way.
  static ProcessState* self();

  sp<IBinder> contextManager();
  // The transport that reached the service manager.
  Transport& transport() { return *transport_; }

  // Serves incoming transactions until the transport's channel ends.
  status_t serve() { return transport_->serve(); }
  int serveFd() { return transport_->serveFd(); }
  status_t serveReady() { return transport_->serveReady(); }
  // Serves on threads of the library's own: one now, and more as the transport asks for them,
  // up to `maxThreads` in all. BAD_VALUE for 0; INVALID_OPERATION once a pool has started;
  // NO_MEMORY when no thread can be started.
  status_t startThreadPool(size_t maxThreads);

  // Ties `output` to every wait of the library, as a stream is flushed before its tied input is
  // read: before any wait for another process that may last, `output` is flushed, so that what
  // the program has to say never waits behind a slow answer. Called first thing in main.
  static void tie(TextOutput* output) { tied_ = output; }

 private:
  ProcessState() = default;
  // Opens the transport; false when no service manager answers.
  bool connect();

  // Sends a transaction through the transport. The local objects that `data` refers to are
  // published first, since the other side may name them from then on.
  status_t transact(uint32_t handle, uint32_t code, const Parcel& data, Parcel* reply,
                    uint32_t flags) override;
  void forgetProxy(uint32_t handle, const RemoteBinder* proxy) override;
  status_t watchDeath(uint32_t handle) override { return transport_->watchDeath(handle); }
  void unwatchDeath(uint32_t handle) override { transport_->unwatchDeath(handle); }
  void binderDied(uint32_t handle) override;
  void spawnServingThread() override;
  void beforeWait() override;
  bool holdsOutput() const override { return tied_ != nullptr && tied_->pending(); }
  Arrived proxyForHandle(uint32_t handle) override;
  sp<IBinder> localObject(uint64_t cookie) override;
  void acquireLocal(uint64_t cookie) override;
  void releaseLocal(uint64_t cookie) override;
  status_t dispatch(uint64_t cookie, uint32_t code, const Parcel& data, Parcel* reply,
                    uint32_t flags, const CallerIdentity& caller) override;
  // A published object stays alive while another process may name it: from when it is sent
  // until the transport says the last reference another process held has gone.
  void publishLocalObjects(const Parcel& parcel);

  // Starts a thread that serves (false when none can be had); `spawned` when the transport
  // asked for it. Set by startThreadPool, so that a process that never starts one links no
  // thread code.
  using StartThread = bool (*)(ProcessState& state, bool spawned);
  std::atomic<StartThread> startThread_{nullptr};

  std::mutex lock_;  // over the tables below
  ProxyTable proxies_;
  std::map<uint64_t, sp<LocalBinder>> locals_;
  std::map<uint64_t, size_t> held_;  // references other processes hold, by cookie
  std::unique_ptr<Transport> transport_;
  static inline TextOutput* tied_ = nullptr;
};

}  // namespace android
