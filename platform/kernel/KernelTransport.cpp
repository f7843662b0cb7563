#include "platform/kernel/KernelTransport.h"

#include <cstring>
#include <utility>

#include "platform/Parcel.h"
#include "platform/ParcelObjects.h"
#include "platform/kernel/BinderDevice.h"

namespace android {

std::unique_ptr<KernelTransport> KernelTransport::open(TransportHost& host) {
  std::unique_ptr<BinderDevice> device = BinderDevice::open();
  if (device == nullptr) return nullptr;
  return std::make_unique<KernelTransport>(std::move(device), host);
}

void KernelTransport::handleLeftovers() {
  ReturnEvent event;
  while (driver_.hasLeftovers() && driver_.nextEvent(&event) == OK) driver_.handle(event);
}

status_t KernelTransport::transact(uint32_t handle, uint32_t code, const Parcel& data,
                                   Parcel* reply, uint32_t flags) {
  if (reply != nullptr) reply->freeData();
  // Commands read earlier come before this transaction; answering them afterwards would put
  // their replies behind it.
  handleLeftovers();
  driver_.out().transaction(
      handle, code, flags,
      TransactionPayload{data.data(), data.dataSize(), ParcelObjects::objects(data).data(),
                         ParcelObjects::objects(data).size()});
  // The call and the wait for its answer are one ioctl, whose wait has no limit. When the host
  // holds output that must not wait behind a slow answer, the call goes out alone instead, and
  // the host is told once nothing has come for kQuickAnswerMs.
  if (host_.holdsOutput()) {
    if (status_t status = driver_.flush(); status != OK) return status;
    if (!driver_.awaitWork(kQuickAnswerMs)) host_.beforeWait();
  }
  const bool oneWay = (flags & TF_ONE_WAY) != 0;
  for (;;) {
    ReturnEvent event;
    if (status_t status = driver_.nextEvent(&event); status != OK) return status;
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
        if (driver_.confirmsOwnTransaction() && oneWay) return OK;
        break;
      default:
        // Includes a call that arrives while this one waits: it is answered here, nested.
        driver_.handle(event);
        break;
    }
  }
}

status_t KernelTransport::takeReply(const binder_transaction_data& transaction, Parcel* reply) {
  const uint8_t* data = nullptr;
  std::vector<binder_size_t> offsets;
  status_t status = driver_.channel().received(transaction, &data, &offsets);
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
      status = receive(reply, data, transaction.data_size, offsets);
    }
  }
  // The buffer goes back with the next exchange (the next call, or the read of a serving
  // loop), so that a call costs one ioctl: the transaction and the wait for its reply.
  driver_.out().freeBuffer(transaction.data.ptr.buffer);
  return status;
}

status_t KernelTransport::readRequest(const uint8_t* data, size_t size,
                                      const std::vector<binder_size_t>& offsets, Parcel* request) {
  return receive(request, data, size, offsets);
}

status_t KernelTransport::onTransaction(const binder_transaction_data& transaction,
                                        const Parcel& request, Parcel* reply) {
  return host_.dispatch(
      transaction.cookie, transaction.code, request, reply, transaction.flags,
      CallerIdentity{transaction.sender_euid, static_cast<pid_t>(transaction.sender_pid)});
}

status_t KernelTransport::receive(Parcel* parcel, const uint8_t* data, size_t size,
                                  const std::vector<binder_size_t>& offsets) {
  const status_t status =
      receiveParcel(host_, parcel, data, size, offsets.data(), offsets.size(), &arrived_);
  // The driver holds the handle for the buffer that brought it, until that buffer is freed. A
  // new proxy takes a strong reference of its own; an existing proxy already has one. Handle 0
  // needs none: the driver always routes it to the context manager.
  for (const ArrivedHandle& arrived : arrived_) {
    if (arrived.newProxy && arrived.handle != 0) driver_.out().acquire(arrived.handle);
  }
  return status;
}

void KernelTransport::releaseHandle(uint32_t handle) {
  if (handle != 0) driver_.out().release(handle);
}

status_t KernelTransport::watchDeath(uint32_t handle) {
  // The driver tells of a death only later, and only to a serving thread: whether the object
  // has died already is asked first, with a one-way ping, which the driver refuses at once for
  // a dead object and otherwise takes without waiting for a busy one.
  Parcel none;
  if (status_t status =
          transact(handle, IBinder::PING_TRANSACTION, none, nullptr, IBinder::FLAG_ONEWAY);
      status == DEAD_OBJECT) {
    return status;
  }
  const binder_uintptr_t cookie = nextWatch_++;
  driver_.out().requestDeathNotification(handle, cookie);
  watches_.emplace(cookie, handle);
  watchOf_[handle] = cookie;
  return OK;
}

void KernelTransport::unwatchDeath(uint32_t handle) {
  auto watch = watchOf_.find(handle);
  if (watch == watchOf_.end()) return;
  driver_.out().clearDeathNotification(handle, watch->second);
  watches_.erase(watch->second);
  watchOf_.erase(watch);
}

void KernelTransport::onDeadBinder(binder_uintptr_t cookie, CommandWriter& out) {
  out.deadBinderDone(cookie);
  auto watch = watches_.find(cookie);
  if (watch == watches_.end()) return;  // taken back meanwhile
  const uint32_t handle = watch->second;
  // Its notice given, the watch goes: the driver keeps it until it is cleared.
  out.clearDeathNotification(handle, cookie);
  watchOf_.erase(handle);
  watches_.erase(watch);
  host_.binderDied(handle);
}

void KernelTransport::enterLooper() {
  if (std::exchange(looping_, true)) return;
  driver_.out().enterLooper();
}

status_t KernelTransport::serve() {
  handleLeftovers();
  enterLooper();
  for (;;) {
    ReturnEvent event;
    if (status_t status = driver_.nextEvent(&event); status != OK) return status;
    driver_.handle(event);
  }
}

int KernelTransport::serveFd() {
  if (!looping_) {
    handleLeftovers();
    enterLooper();
    // Told now, so that the driver counts this thread among those that serve before it is
    // polled.
    driver_.flush();
  }
  return driver_.channel().pollFd();
}

status_t KernelTransport::serveReady() {
  serveFd();  // this thread serves from now on
  for (;;) {
    // A read is made only when the driver has work: it then returns at once.
    if (!driver_.awaitWork(0)) {
      // What serving left queued goes now, before the process waits in its own loop: a
      // one-way call's release above all, since the driver hands the object its next one-way
      // call only once that buffer is back.
      const status_t status = driver_.out().empty() ? OK : driver_.flush();
      return status == WOULD_BLOCK ? OK : status;
    }
    ReturnEvent event;
    if (status_t status = driver_.nextEvent(&event); status != OK) {
      return status == WOULD_BLOCK ? OK : status;
    }
    driver_.handle(event);
  }
}

}  // namespace android
