#include "platform/kernel/KernelTransport.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/Parcel.h"
#include "platform/ParcelObjects.h"
#include "platform/kernel/BinderDevice.h"

namespace android {

namespace {

// The transports alive, by id, for a thread that ends to find those it used.
std::mutex liveLock;
std::unordered_map<uint64_t, KernelTransport*>& live() {
  static auto* transports = new std::unordered_map<uint64_t, KernelTransport*>;
  return *transports;
}
std::atomic<uint64_t> lastId{0};

// The calling thread's state for the transport it used last: its calls find it without a look-up
// or a lock.
struct CachedThread {
  uint64_t transport = 0;
  void* state = nullptr;
};
thread_local CachedThread cached;

// Set once the thread's ThreadEnd has run (a proxy in static storage may still release its
// handle afterwards, on the main thread): the state made then lives with the transport.
thread_local bool ending = false;

// Tells each transport a thread used when the thread ends, so that what it queued is not lost.
struct ThreadEnd {
  std::vector<uint64_t> used;
  ~ThreadEnd() {
    cached = {};
    ending = true;
    const std::lock_guard<std::mutex> lock(liveLock);
    for (uint64_t id : used) {
      if (auto found = live().find(id); found != live().end()) {
        found->second->threadEnded(std::this_thread::get_id());
      }
    }
  }
};
thread_local ThreadEnd threadEnd;

}  // namespace

KernelTransport::KernelTransport(std::unique_ptr<BinderChannel> channel, TransportHost& host)
    : host_(host), channel_(std::move(channel)), id_(++lastId) {
  const std::lock_guard<std::mutex> lock(liveLock);
  live().emplace(id_, this);
}

KernelTransport::~KernelTransport() {
  const std::lock_guard<std::mutex> lock(liveLock);
  live().erase(id_);
  if (cached.transport == id_) cached = {};
}

void KernelTransport::threadEnded(std::thread::id thread) {
  std::unique_ptr<Thread> state;
  {
    const std::lock_guard<std::mutex> lock(threadsLock_);
    auto found = threads_.find(thread);
    if (found == threads_.end()) return;
    state = std::move(found->second);
    threads_.erase(found);
  }
  // The driver counts it out of the serving threads; its queue is written as it goes.
  if (state->looping) state->driver.out().exitLooper();
}

KernelTransport::Thread& KernelTransport::self() {
  if (cached.transport == id_) return *static_cast<Thread*>(cached.state);
  return newThread();
}

KernelTransport::Thread& KernelTransport::newThread() {
  Thread* state;
  {
    const std::lock_guard<std::mutex> lock(threadsLock_);
    std::unique_ptr<Thread>& slot = threads_[std::this_thread::get_id()];
    IncomingCalls& calls = *this;
    if (slot == nullptr) slot = std::make_unique<Thread>(channel_, calls);
    state = slot.get();
  }
  if (!ending) {
    if (std::find(threadEnd.used.begin(), threadEnd.used.end(), id_) == threadEnd.used.end()) {
      threadEnd.used.push_back(id_);
    }
    cached = {id_, state};
  }
  return *state;
}

std::unique_ptr<KernelTransport> KernelTransport::open(TransportHost& host) {
  std::unique_ptr<BinderDevice> device = BinderDevice::open();
  if (device == nullptr) return nullptr;
  return std::make_unique<KernelTransport>(std::move(device), host);
}

void KernelTransport::handleLeftovers() {
  ReturnEvent event;
  DriverConnection& driver = this->driver();
  while (driver.hasLeftovers() && driver.nextEvent(&event) == OK) driver.handle(event);
}

status_t KernelTransport::transact(uint32_t handle, uint32_t code, const Parcel& data,
                                   Parcel* reply, uint32_t flags) {
  if (reply != nullptr) reply->freeData();
  // Commands read earlier come before this transaction; answering them afterwards would put
  // their replies behind it.
  handleLeftovers();
  DriverConnection& driver = this->driver();
  driver.out().transaction(
      handle, code, flags,
      TransactionPayload{data.data(), data.dataSize(), ParcelObjects::objects(data).data(),
                         ParcelObjects::objects(data).size()});
  // The call and the wait for its answer are one ioctl, whose wait has no limit. When the host
  // holds output that must not wait behind a slow answer, the wait is watched from another
  // thread, which tells the host once it has lasted kQuickAnswerMs.
  const bool watched = host_.holdsOutput();
  const bool oneWay = (flags & TF_ONE_WAY) != 0;
  for (;;) {
    ReturnEvent event;
    status_t status;
    // Only a read waits: events left from the last one are taken at once.
    if (watched && !driver.hasLeftovers()) {
      const WaitWatcher::Watch watch(slowWaits_);
      status = driver.nextEvent(&event);
    } else {
      status = driver.nextEvent(&event);
    }
    if (status != OK) return status;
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
        if (driver.confirmsOwnTransaction() && oneWay) return OK;
        break;
      default:
        // Includes a call that arrives while this one waits: it is answered here, nested.
        driver.handle(event);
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
      status = receive(reply, data, transaction.data_size, offsets);
    }
  }
  // The buffer goes back with the next exchange (the next call, or the read of a serving
  // loop), so that a call costs one ioctl: the transaction and the wait for its reply.
  driver().out().freeBuffer(transaction.data.ptr.buffer);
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
  Thread& thread = self();
  std::vector<ArrivedHandle>& arrived = thread.arrived;
  const status_t status =
      receiveParcel(host_, parcel, data, size, offsets.data(), offsets.size(), &arrived);
  // The driver holds the handle for the buffer that brought it, until that buffer is freed. A
  // new proxy takes a strong reference of its own; an existing proxy already has one. Handle 0
  // needs none: the driver always routes it to the context manager.
  for (const ArrivedHandle& handle : arrived) {
    if (handle.newProxy && handle.handle != 0) thread.driver.out().acquire(handle.handle);
  }
  return status;
}

void KernelTransport::releaseHandle(uint32_t handle) {
  if (handle != 0) driver().out().release(handle);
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
  const std::lock_guard<std::mutex> lock(watchLock_);
  const binder_uintptr_t cookie = nextWatch_++;
  driver().out().requestDeathNotification(handle, cookie);
  watches_.emplace(cookie, handle);
  watchOf_[handle] = cookie;
  return OK;
}

void KernelTransport::unwatchDeath(uint32_t handle) {
  const std::lock_guard<std::mutex> lock(watchLock_);
  auto watch = watchOf_.find(handle);
  if (watch == watchOf_.end()) return;
  driver().out().clearDeathNotification(handle, watch->second);
  watches_.erase(watch->second);
  watchOf_.erase(watch);
}

void KernelTransport::onDeadBinder(binder_uintptr_t cookie, CommandWriter& out) {
  out.deadBinderDone(cookie);
  uint32_t handle;
  {
    const std::lock_guard<std::mutex> lock(watchLock_);
    auto watch = watches_.find(cookie);
    if (watch == watches_.end()) return;  // taken back meanwhile
    handle = watch->second;
    // Its notice given, the watch goes: the driver keeps it until it is cleared.
    out.clearDeathNotification(handle, cookie);
    watchOf_.erase(handle);
    watches_.erase(watch);
  }
  host_.binderDied(handle);
}

void KernelTransport::enterLooper(bool spawned) {
  Thread& thread = self();
  if (std::exchange(thread.looping, true)) return;
  spawned ? thread.driver.out().registerLooper() : thread.driver.out().enterLooper();
}

status_t KernelTransport::serveLoop() {
  DriverConnection& driver = this->driver();
  for (;;) {
    ReturnEvent event;
    if (status_t status = driver.nextEvent(&event); status != OK) return status;
    driver.handle(event);
  }
}

status_t KernelTransport::serve() {
  handleLeftovers();
  enterLooper(false);
  return serveLoop();
}

status_t KernelTransport::serveSpawned() {
  enterLooper(true);
  return serveLoop();
}

status_t KernelTransport::setMaxThreads(size_t count) {
  return channel_->setMaxThreads(static_cast<uint32_t>(std::min<size_t>(count, UINT32_MAX)));
}

int KernelTransport::serveFd() {
  if (!self().looping) {
    handleLeftovers();
    enterLooper(false);
    // Told now, so that the driver counts this thread among those that serve before it is
    // polled.
    driver().flush();
  }
  return channel_->pollFd();
}

status_t KernelTransport::serveReady() {
  serveFd();  // this thread serves from now on
  DriverConnection& driver = this->driver();
  for (;;) {
    // A read is made only when the driver has work: it then returns at once.
    if (!driver.hasWork()) {
      // What serving left queued goes now, before the process waits in its own loop: a
      // one-way call's release above all, since the driver hands the object its next one-way
      // call only once that buffer is back.
      const status_t status = driver.out().empty() ? OK : driver.flush();
      return status == WOULD_BLOCK ? OK : status;
    }
    ReturnEvent event;
    if (status_t status = driver.nextEvent(&event); status != OK) {
      return status == WOULD_BLOCK ? OK : status;
    }
    driver.handle(event);
  }
}

}  // namespace android
