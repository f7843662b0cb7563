#include "platform/KernelTransport.h"

#include <cstring>
#include <span>

#include "platform/BinderDevice.h"
#include "platform/Parcel.h"
#include "platform/ProcessState.h"

namespace android {
namespace {

TransactionPayload payloadOf(const Parcel& parcel) {
  return TransactionPayload{parcel.data(), parcel.dataSize(), parcel.objects().data(),
                            parcel.objects().size()};
}

}  // namespace

std::unique_ptr<KernelTransport> KernelTransport::open() {
  std::unique_ptr<BinderDevice> device = BinderDevice::open();
  if (device == nullptr) return nullptr;
  return std::make_unique<KernelTransport>(std::move(device));
}

KernelTransport::~KernelTransport() {
  // References given back last still reach the driver; closing would drop them anyway, but
  // the driver's counts stay exact up to the end.
  if (!out_.empty()) flush();
}

status_t KernelTransport::flush() {
  status_t status = channel_->writeRead(&out_, nullptr);
  if (status != OK) {
    // Whatever the driver did not take names memory that is about to go away.
    out_.clear();
    completionsDue_ = 0;
  }
  return status;
}

status_t KernelTransport::nextEvent(ReturnEvent* event) {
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
    status_t status = channel_->writeRead(&out_, &in_);
    if (status != OK) {
      out_.clear();
      completionsDue_ = 0;
      return status;
    }
  }
}

void KernelTransport::handleLeftovers() {
  ReturnEvent event;
  while (inRead_ < in_.size() && nextEvent(&event) == OK) handleCommon(event);
}

status_t KernelTransport::transact(uint32_t handle, uint32_t code, const Parcel& data,
                                   Parcel* reply, uint32_t flags) {
  if (reply != nullptr) reply->freeData();
  // Commands read earlier come before this transaction; answering them afterwards would put
  // their replies behind it.
  handleLeftovers();
  out_.transaction(handle, code, flags, payloadOf(data));
  const bool oneWay = (flags & TF_ONE_WAY) != 0;
  for (;;) {
    ReturnEvent event;
    if (status_t status = nextEvent(&event); status != OK) return status;
    switch (event.kind) {
      case ReturnKind::kReply:
        return takeReply(event.transaction, reply);
      case ReturnKind::kDeadReply:
        return DEAD_OBJECT;
      case ReturnKind::kFailedReply:
      case ReturnKind::kFrozenReply:
        return FAILED_TRANSACTION;
      case ReturnKind::kError:
        return event.error != OK ? event.error : UNKNOWN_ERROR;
      case ReturnKind::kTransactionComplete:
        // Confirmations of replies written earlier come first; the next one is this call's.
        if (completionsDue_ > 0) {
          --completionsDue_;
        } else if (oneWay) {
          return OK;
        }
        break;
      default:
        // Includes a call that arrives while this one waits: it is answered here, nested.
        handleCommon(event);
        break;
    }
  }
}

status_t KernelTransport::takeReply(const binder_transaction_data& transaction, Parcel* reply) {
  const uint8_t* data = nullptr;
  std::vector<binder_size_t> offsets;
  status_t status = channel_->received(transaction, &data, &offsets);
  if (status == OK) {
    if ((transaction.flags & TF_STATUS_CODE) != 0) {
      if (transaction.data_size >= sizeof(int32_t)) {
        std::memcpy(&status, data, sizeof(status));
      } else {
        status = BAD_VALUE;
      }
    } else if (reply != nullptr) {
      // New proxies queue their BC_ACQUIRE here, ahead of the BC_FREE_BUFFER that gives back
      // the driver's hold on the handles.
      status = reply->setIpcData(data, transaction.data_size, offsets.data(), offsets.size());
    }
  }
  out_.freeBuffer(transaction.data.ptr.buffer);
  flush();
  return status;
}

void KernelTransport::serveTransaction(const binder_transaction_data& transaction) {
  Parcel request;
  const uint8_t* data = nullptr;
  std::vector<binder_size_t> offsets;
  status_t status = channel_->received(transaction, &data, &offsets);
  if (status == OK) {
    status = request.setIpcData(data, transaction.data_size, offsets.data(), offsets.size());
  }
  out_.freeBuffer(transaction.data.ptr.buffer);

  Parcel reply;
  if (status == OK) {
    ProcessState* process = ProcessState::self();
    status = process == nullptr
                 ? NO_INIT
                 : process->dispatch(transaction.cookie, transaction.code, request, &reply,
                                     transaction.flags,
                                     CallerIdentity{transaction.sender_euid,
                                                    static_cast<pid_t>(transaction.sender_pid)});
  }
  if ((transaction.flags & TF_ONE_WAY) != 0) {
    flush();
    return;
  }
  const int32_t statusWord = status;
  if (status == OK) {
    out_.reply(0, payloadOf(reply));
  } else {
    out_.replyStatus(&statusWord);
  }
  ++completionsDue_;
  // Written now: the reply's bytes live in this frame.
  flush();
}

void KernelTransport::handleCommon(const ReturnEvent& event) {
  switch (event.kind) {
    case ReturnKind::kTransaction:
      serveTransaction(event.transaction);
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
      break;
    case ReturnKind::kDeadBinder:
      // This library asks for no death notices; acknowledging lets the driver drop one anyway.
      out_.deadBinderDone(event.cookie);
      break;
    default:
      // Published objects live as long as the process, so BR_RELEASE and BR_DECREFS need no
      // action; the rest carry nothing to act on.
      break;
  }
}

void KernelTransport::handleArrived(uint32_t handle, bool newProxy) {
  // The driver holds the handle for the buffer that brought it, until that buffer is freed. A
  // new proxy takes a strong reference of its own; an existing proxy already has one. Handle 0
  // needs none: the driver always routes it to the context manager.
  if (newProxy && handle != 0) out_.acquire(handle);
}

void KernelTransport::releaseHandle(uint32_t handle) {
  if (handle != 0) out_.release(handle);
}

status_t KernelTransport::serve() {
  handleLeftovers();
  out_.enterLooper();
  for (;;) {
    ReturnEvent event;
    if (status_t status = nextEvent(&event); status != OK) return status;
    handleCommon(event);
  }
}

}  // namespace android
