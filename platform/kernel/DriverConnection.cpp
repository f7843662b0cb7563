#include "platform/kernel/DriverConnection.h"

#include <poll.h>

#include <cerrno>
#include <cstddef>
#include <span>

#include "platform/ParcelObjects.h"

namespace android {

DriverConnection::~DriverConnection() {
  if (!out_.empty()) flush();
}

status_t DriverConnection::writeRead(std::vector<uint8_t>* in) {
  const status_t status = channel_->writeRead(&out_, in);
  if (status != OK && status != WOULD_BLOCK) {
    out_.clear();
    completionsDue_ = 0;
  }
  return status;
}

status_t DriverConnection::flush() {
  return writeRead(nullptr);
}

bool DriverConnection::hasWork() {
  if (hasLeftovers()) return true;
  pollfd ready{channel_->pollFd(), POLLIN, 0};
  if (ready.fd < 0) return false;
  int count;
  while ((count = ::poll(&ready, 1, 0)) < 0 && errno == EINTR) {
  }
  return count > 0;
}

status_t DriverConnection::writeReadMore() {
  const status_t status = writeRead(&more_);
  if (status != OK) return status;
  // The return commands not yet handled stay first; what this read brought follows them.
  in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(inRead_));
  inRead_ = 0;
  in_.insert(in_.end(), more_.begin(), more_.end());
  return OK;
}

status_t DriverConnection::nextEvent(ReturnEvent* event) {
  for (;;) {
    if (inRead_ < in_.size()) {
      ReturnReader reader(std::span<const uint8_t>(in_).subspan(inRead_));
      if (reader.next(event) == ReturnReader::Step::kEvent) {
        inRead_ += reader.position();
        return OK;
      }
      // A command cut short cannot be skipped: the rest of this read is lost.
      in_.clear();
      inRead_ = 0;
      return FAILED_TRANSACTION;
    }
    inRead_ = 0;
    if (status_t status = writeRead(&in_); status != OK) return status;
  }
}

bool DriverConnection::confirmsOwnTransaction() {
  if (completionsDue_ == 0) return true;
  --completionsDue_;
  return false;
}

void DriverConnection::serve(const binder_transaction_data& transaction) {
  Parcel request;
  const uint8_t* data = nullptr;
  std::vector<binder_size_t> offsets;
  status_t status = channel_->received(transaction, &data, &offsets);
  if (status == OK) status = calls_.readRequest(data, transaction.data_size, offsets, &request);
  Parcel reply;
  if (status == OK) status = calls_.onTransaction(transaction, request, &reply);
  // After whatever the request's objects needed has been queued: until the buffer is freed,
  // its own hold keeps the handles in it valid.
  out_.freeBuffer(transaction.data.ptr.buffer);
  // A one-way call's release goes with the next exchange: the read that waits for more work.
  if ((transaction.flags & TF_ONE_WAY) != 0) return;
  const int32_t statusWord = status;
  if (status == OK) {
    out_.reply(
        0, TransactionPayload{reply.data(), reply.dataSize(), ParcelObjects::objects(reply).data(),
                              ParcelObjects::objects(reply).size()});
  } else {
    out_.replyStatus(&statusWord);
  }
  ++completionsDue_;
  // Written now, since the reply's bytes live in this frame, together with a read: the driver
  // confirms a reply at once, so the read returns the confirmation without waiting, and the
  // next exchange is the one that waits for more work. Two ioctls a call, as few as the driver
  // allows a server.
  writeReadMore();
}

void DriverConnection::handle(const ReturnEvent& event) {
  switch (event.kind) {
    case ReturnKind::kTransaction:
      serve(event.transaction);
      break;
    case ReturnKind::kReply:
      // Nobody waits for it; the buffer still has to go back.
      out_.freeBuffer(event.transaction.data.ptr.buffer);
      flush();
      break;
    case ReturnKind::kTransactionComplete:
      if (completionsDue_ > 0) --completionsDue_;
      break;
    case ReturnKind::kIncRefs:
      out_.incRefsDone(event.object);
      break;
    case ReturnKind::kAcquire:
      out_.acquireDone(event.object);
      calls_.onLocalReference(event.object.cookie, true);
      break;
    case ReturnKind::kRelease:
      calls_.onLocalReference(event.object.cookie, false);
      break;
    case ReturnKind::kDeadBinder:
      calls_.onDeadBinder(event.cookie, out_);
      break;
    case ReturnKind::kSpawnLooper:
      calls_.onSpawnLooper();
      break;
    default:
      // The weak references (BR_INCREFS answered above, BR_DECREFS) keep no object: the
      // strong ones do; the rest carry nothing to act on.
      break;
  }
}

}  // namespace android
