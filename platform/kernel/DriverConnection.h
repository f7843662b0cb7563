// This process's side of the kernel binder driver, shared by the client library and the
// context manager: the queue of commands for the driver, the return commands read from it, and
// the answers that every process gives the same way. It serves an incoming call whole (copy the
// request, run it, free the buffer, reply), frees the buffer of a reply nobody waits for, and
// answers the driver's reference requests; what the call means is up to the IncomingCalls
// given at construction.
//
// The rule the driver relies on lives here: every buffer it delivers to serve() is freed,
// whatever the outcome.
#pragma once

#include <linux/android/binder.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/Errors.h"
#include "platform/Parcel.h"
#include "platform/kernel/BinderChannel.h"
#include "platform/kernel/CommandStream.h"
#include "platform/kernel/ReturnStream.h"

namespace android {

class IncomingCalls {
 public:
  // Builds `request` from the bytes of a delivered transaction. Commands it queues for the
  // objects in the request (a BC_ACQUIRE, say) reach the driver before the buffer is freed.
  virtual status_t readRequest(const uint8_t* data, size_t size,
                               const std::vector<binder_size_t>& offsets, Parcel* request) = 0;
  // Answers a transaction; its reply is sent unless the call is one-way.
  virtual status_t onTransaction(const binder_transaction_data& transaction, const Parcel& request,
                                 Parcel* reply) = 0;
  // The driver has taken (`held`) or dropped its strong reference to the local object `cookie`,
  // which it holds while another process does.
  virtual void onLocalReference(binder_uintptr_t /*cookie*/, bool /*held*/) {}
  // A watched object died. The default only acknowledges the notice.
  virtual void onDeadBinder(binder_uintptr_t cookie, CommandWriter& out) {
    out.deadBinderDone(cookie);
  }
  // The driver asks for one more serving thread (it has work and no thread waiting for it).
  virtual void onSpawnLooper() {}

 protected:
  ~IncomingCalls() = default;
};

class DriverConnection {
 public:
  // One connection per thread: the driver keeps a command stream and a transaction stack per
  // thread, so the threads of a process share the channel but nothing else.
  DriverConnection(std::shared_ptr<BinderChannel> channel, IncomingCalls& calls)
      : channel_(std::move(channel)), calls_(calls) {}
  // Commands still queued reach the driver: its reference counts stay exact to the end.
  ~DriverConnection();
  DriverConnection(const DriverConnection&) = delete;
  DriverConnection& operator=(const DriverConnection&) = delete;

  CommandWriter& out() { return out_; }
  const BinderChannel& channel() const { return *channel_; }

  // The next return command, reading from the driver (and writing what is queued) when the
  // commands read before are used up. WOULD_BLOCK when a non-blocking channel has nothing;
  // any other failure drops the queued commands, which name memory about to go away.
  status_t nextEvent(ReturnEvent* event);
  // Whether commands read earlier remain to be handled.
  bool hasLeftovers() const { return inRead_ < in_.size(); }
  // Hands the queued commands to the driver without reading.
  status_t flush();
  // Whether the driver has work for this thread now (or commands read earlier wait); false
  // when the channel cannot be polled.
  bool hasWork();

  // Takes care of a command the way every process does: serves an incoming call, gives back
  // the buffer of a stray reply, counts confirmations of replies written, answers reference
  // requests and passes death notices on.
  void handle(const ReturnEvent& event);
  // A BR_TRANSACTION_COMPLETE arrived while this process waits for its own transaction. The
  // driver confirms every reply written, even one it could not deliver, so the first
  // confirmation beyond those is for the transaction: true then.
  bool confirmsOwnTransaction();

 private:
  void serve(const binder_transaction_data& transaction);
  // Writes the queued commands and reads into `in` (when not null). On a failure other than
  // WOULD_BLOCK the commands are dropped, and the confirmations they would have brought with
  // them.
  status_t writeRead(std::vector<uint8_t>* in);
  // Writes the queued commands and reads, keeping the commands read before and not yet handled
  // ahead of those the read brings.
  status_t writeReadMore();

  std::shared_ptr<BinderChannel> channel_;
  IncomingCalls& calls_;
  CommandWriter out_;
  std::vector<uint8_t> in_;
  std::vector<uint8_t> more_;    // a read made while commands of in_ wait to be handled
  size_t inRead_ = 0;            // bytes of in_ already turned into events
  uint32_t completionsDue_ = 0;  // confirmations still due for replies written
};

}  // namespace android
