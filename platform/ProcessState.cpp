#include "platform/ProcessState.h"

#include <memory>

#include "platform/Parcel.h"
#include "platform/ParcelObjects.h"
#include "platform/RemoteBinder.h"
#include "platform/kernel/KernelTransport.h"
#include "platform/socket/SocketTransport.h"

namespace android {
namespace {

// A binder device can be present with no context manager on it; the driver then fails every
// call to handle 0. The ping asks for no reply parcel: nothing arrives to be handed up.
bool managerAnswers(Transport& transport) {
  Parcel request;
  return transport.transact(0, IBinder::PING_TRANSACTION, request, nullptr, 0) == OK;
}

}  // namespace

ProcessState* ProcessState::self() {
  // Opened once; a process that found no service manager does not look again. Never destroyed:
  // proxies held in static storage release their handles through it when the program exits.
  static ProcessState* const instance = []() -> ProcessState* {
    auto state = std::unique_ptr<ProcessState>(new ProcessState);
    return state->connect() ? state.release() : nullptr;
  }();
  return instance;
}

bool ProcessState::connect() {
  transport_ = KernelTransport::open(*this);
  if (transport_ != nullptr && !managerAnswers(*transport_)) transport_.reset();
  // A connection to the socket can succeed while the daemon will never take it (it closes
  // what it cannot serve, at a limit), so the daemon too must answer before it counts.
  if (transport_ == nullptr) transport_ = SocketTransport::connect(*this);
  if (transport_ != nullptr && !managerAnswers(*transport_)) transport_.reset();
  return transport_ != nullptr;
}

void ProcessState::beforeWait() {
  if (tied_ != nullptr) tied_->flush();
}

TransportHost::Arrived ProcessState::proxyForHandle(uint32_t handle) {
  const std::lock_guard<std::mutex> lock(lock_);
  return proxies_.get(*this, handle);
}

sp<IBinder> ProcessState::contextManager() {
  return proxyForHandle(0).proxy;
}

void ProcessState::binderDied(uint32_t handle) {
  sp<RemoteBinder> proxy;
  {
    const std::lock_guard<std::mutex> lock(lock_);
    proxy = proxies_.find(handle);
  }
  if (proxy != nullptr) proxy->sendObituary();
}

void ProcessState::forgetProxy(uint32_t handle, const RemoteBinder* proxy) {
  {
    const std::lock_guard<std::mutex> lock(lock_);
    proxies_.forget(handle, proxy);
  }
  transport_->releaseHandle(handle);
}

void ProcessState::spawnServingThread() {
  if (const StartThread start = startThread_.load()) start(*this, true);
}

void ProcessState::acquireLocal(uint64_t cookie) {
  const std::lock_guard<std::mutex> lock(lock_);
  ++held_[cookie];
}

void ProcessState::publishLocalObjects(const Parcel& parcel) {
  // Most parcels carry no object: they cost no lock.
  if (ParcelObjects::attached(parcel).empty()) return;
  const std::lock_guard<std::mutex> lock(lock_);
  for (const ParcelObjects::Attached& attached : ParcelObjects::attached(parcel)) {
    if (LocalBinder* local = attached.binder->localBinder()) {
      locals_.emplace(local->cookie(), sp<LocalBinder>(local));
    }
  }
}

void ProcessState::releaseLocal(uint64_t cookie) {
  sp<LocalBinder> going;  // let go once the lock is: its destructor may call the library
  const std::lock_guard<std::mutex> lock(lock_);
  auto held = held_.find(cookie);
  if (held == held_.end() || --held->second != 0) return;
  held_.erase(held);
  // A call that runs on it holds it until it returns.
  if (auto local = locals_.find(cookie); local != locals_.end()) {
    going = std::move(local->second);
    locals_.erase(local);
  }
}

sp<IBinder> ProcessState::localObject(uint64_t cookie) {
  const std::lock_guard<std::mutex> lock(lock_);
  auto found = locals_.find(cookie);
  return found == locals_.end() ? nullptr : sp<IBinder>(found->second);
}

status_t ProcessState::transact(uint32_t handle, uint32_t code, const Parcel& data, Parcel* reply,
                                uint32_t flags) {
  publishLocalObjects(data);
  status_t status = transport_->transact(handle, code, data, reply, flags);
  if (reply != nullptr) reply->setDataPosition(0);
  return status;
}

status_t ProcessState::dispatch(uint64_t cookie, uint32_t code, const Parcel& data, Parcel* reply,
                                uint32_t flags, const CallerIdentity& caller) {
  sp<LocalBinder> object;
  {
    const std::lock_guard<std::mutex> lock(lock_);
    auto found = locals_.find(cookie);
    if (found == locals_.end()) return DEAD_OBJECT;
    object = found->second;
  }
  status_t status = object->dispatch(code, data, reply, flags, caller);
  if (status == OK) publishLocalObjects(*reply);
  return status;
}

}  // namespace android
