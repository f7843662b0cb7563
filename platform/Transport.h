// The channel between this process and the binder world: the kernel driver or the service
// manager daemon's socket. ProcessState owns exactly one and is the host that the transport
// hands up what arrives: handles to wrap in proxies, and transactions for local objects.
#pragma once

#include <linux/android/binder.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/Errors.h"
#include "platform/IBinder.h"
#include "platform/RefBase.h"

namespace android {

class Parcel;

// How long a transport waits for an answer before it calls TransportHost::beforeWait(), so that
// a fast answer costs no write of what the process holds.
inline constexpr int kQuickAnswerMs = 10;

class TransportHost {
 public:
  // The transport is about to wait for another process, and the wait may last: it cannot be
  // bounded, or it has lasted kQuickAnswerMs already. What the process holds for others goes
  // out first, so that nothing waits behind a slow answer.
  virtual void beforeWait() {}
  // Whether beforeWait() has anything to send: a transport that can bound its wait only at a
  // cost pays it only then.
  virtual bool holdsOutput() const { return false; }
  // The proxy for a handle that arrived from another process: one proxy per handle, made when
  // the handle first arrives. `isNew` tells the transport whether the proxy was made now (and
  // so must own a reference from now on) or existed already.
  struct Arrived {
    sp<IBinder> proxy;
    bool isNew = false;
  };
  virtual Arrived proxyForHandle(uint32_t handle) = 0;
  // The local object named on the wire by `cookie`, or null when this process has none.
  virtual sp<IBinder> localObject(uint64_t cookie) = 0;
  // Another process has come to hold a reference to the local object named by `cookie`
  // (acquireLocal), or has let its last one go (releaseLocal): the host keeps a published object
  // while any such reference is held, and lets it go with the last.
  virtual void acquireLocal(uint64_t /*cookie*/) {}
  virtual void releaseLocal(uint64_t /*cookie*/) {}
  // The transport asks for one more thread to serve: one that runs Transport::serveSpawned().
  virtual void spawnServingThread() {}
  // The object behind `handle`, which the process asked to watch (Transport::watchDeath), has
  // died.
  virtual void binderDied(uint32_t /*handle*/) {}
  // Runs an incoming transaction against the local object named by `cookie`. DEAD_OBJECT when
  // there is no such object.
  virtual status_t dispatch(uint64_t cookie, uint32_t code, const Parcel& data, Parcel* reply,
                            uint32_t flags, const CallerIdentity& caller) = 0;

 protected:
  ~TransportHost() = default;
};

class Transport {
 public:
  virtual ~Transport() = default;

  // Sends a transaction to `handle` (0 is the service manager) and waits for its reply,
  // serving transactions that arrive for this process's own objects meanwhile.
  virtual status_t transact(uint32_t handle, uint32_t code, const Parcel& data, Parcel* reply,
                            uint32_t flags) = 0;
  // The proxy for `handle` is gone: give back its reference.
  virtual void releaseHandle(uint32_t handle) = 0;
  // Watches the object behind `handle` for its death, which the host learns by binderDied
  // (once, from the serving thread): OK, or DEAD_OBJECT when it has died already. And stops
  // watching it, before its handle is released, so that no notice comes for it afterwards.
  virtual status_t watchDeath(uint32_t handle) = 0;
  virtual void unwatchDeath(uint32_t handle) = 0;
  // Serves incoming transactions on the calling thread until the channel ends. Several threads
  // may serve at once.
  virtual status_t serve() = 0;
  // The same, on a thread the host started because the transport asked for it
  // (TransportHost::spawnServingThread).
  virtual status_t serveSpawned() { return serve(); }
  // How many threads the transport may ask the host to start, beyond those that serve on their
  // own.
  virtual status_t setMaxThreads(size_t /*count*/) { return OK; }
  // For a process that runs its own event loop: a descriptor that polls readable when
  // transactions wait to be served (-1 when there is none), and serveReady(), which serves those
  // that have come without waiting for more: OK, or the status serve() would end with.
  virtual int serveFd() = 0;
  virtual status_t serveReady() = 0;
};

// A handle that arrived in a parcel, with whether the host made its proxy for it now (a new
// proxy must own a reference from now on; an existing one owns one already).
struct ArrivedHandle {
  uint32_t handle;
  bool newProxy;
};

// Fills `parcel` with the bytes of a transaction or reply that arrived from another process.
// Each object listed at `offsets` is attached to the parcel for as long as it lives: a handle
// as the proxy the host gives it (and added to `arrived`, for the transport to keep its
// references right), a local object of this process as itself. BAD_VALUE, and an empty
// parcel, when an offset does not name an object inside the data.
status_t receiveParcel(TransportHost& host, Parcel* parcel, const uint8_t* data, size_t size,
                       const binder_size_t* offsets, size_t count,
                       std::vector<ArrivedHandle>* arrived);

}  // namespace android
