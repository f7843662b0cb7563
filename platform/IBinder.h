// Binder objects. An IBinder is either a LocalBinder (LocalBinder.h), an object that lives in
// this process and answers transactions, or a RemoteBinder (RemoteBinder.h), a proxy for an
// object in another process. Callers hold them through sp<IBinder>.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "platform/Api.h"
#include "platform/Errors.h"
#include "platform/RefBase.h"

namespace android {

class Parcel;
class LocalBinder;
class RemoteBinder;

class QORVEL_API IBinder : public virtual RefBase {
 public:
  // Every object answers this code with its interface descriptor ("_NTF" packed big-end first).
  static constexpr uint32_t INTERFACE_TRANSACTION = 0x5F4E5446;
  // Every object answers this code ("_PNG") with status 0 and an empty reply: a liveness check.
  static constexpr uint32_t PING_TRANSACTION = 0x5F504E47;
  static constexpr uint32_t FIRST_CALL_TRANSACTION = 1;

  // A flag of sendTransaction: a one-way call. It returns once the call is handed over, with
  // the status of the hand-over alone (OK; DEAD_OBJECT when the object's process has gone;
  // WOULD_BLOCK or FAILED_TRANSACTION when the receiver has too much waiting), and no reply. The
  // receiving object runs its one-way calls one at a time, in the order they were sent.
  static constexpr uint32_t FLAG_ONEWAY = 0x01;

  // Sends one transaction and waits, without a time limit, for the reply (for a one-way call,
  // only for the hand-over). 0 is success; on any other status the reply is empty. `reply` may
  // be null when the answer is not wanted.
  virtual status_t sendTransaction(uint32_t code, const Parcel& data, Parcel* reply,
                                   uint32_t flags = 0) = 0;

  // Told when an object another process serves dies: its process has gone, or it can no longer
  // be reached. Derive from it (a service may be one beside being a LocalBinder).
  class QORVEL_API DeathRecipient : public virtual RefBase {
   public:
    // Runs once, on a thread that serves this process (inside joinServeLoop, a pool's thread,
    // serveReady, or a wait for a reply on the socket), with the reference whose object died.
    virtual void binderDied(const sp<IBinder>& who) = 0;
  };
  // Asks for `recipient`'s binderDied when this object dies. OK; DEAD_OBJECT, at once, when it
  // has died already; INVALID_OPERATION for an object of this process, which dies with it. The
  // reference holds the recipient until the notice, unlinkToDeath, or its own end: a notice
  // for a reference the process no longer holds never comes. A recipient linked twice is told
  // twice.
  virtual status_t linkToDeath(const sp<DeathRecipient>& recipient);
  // Takes back one linkToDeath of `recipient`: OK; NAME_NOT_FOUND when it is not linked (its
  // notice has come already, say); INVALID_OPERATION for an object of this process.
  virtual status_t unlinkToDeath(const sp<DeathRecipient>& recipient);

  virtual LocalBinder* localBinder() { return nullptr; }
  virtual RemoteBinder* remoteBinder() { return nullptr; }
};

// Who sent a transaction, as the kernel or the service manager daemon vouches for it; never what
// the caller claims about itself.
struct CallerIdentity {
  uid_t uid = 0;
  pid_t pid = 0;
};

}  // namespace android
