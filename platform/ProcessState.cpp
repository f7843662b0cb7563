#include "platform/ProcessState.h"

#include <unistd.h>

#include "platform/KernelTransport.h"
#include "platform/Parcel.h"
#include "platform/RemoteBinder.h"
#include "platform/SocketTransport.h"

namespace android {

ProcessState::ProcessState(std::unique_ptr<Transport> transport)
    : transport_(std::move(transport)) {}

namespace {

// A binder device can be present with no context manager on it; the driver then fails every
// call to handle 0. The ping asks for no reply parcel, so that nothing in it refers back to the
// process state being set up.
bool managerAnswers(Transport& transport) {
  Parcel request;
  return transport.transact(0, IBinder::PING_TRANSACTION, request, nullptr, 0) == OK;
}

}  // namespace

ProcessState* ProcessState::self() {
  // Opened once; a process that found no service manager does not look again.
  static ProcessState* const instance = []() -> ProcessState* {
    std::unique_ptr<Transport> transport = KernelTransport::open();
    if (transport != nullptr && !managerAnswers(*transport)) transport.reset();
    // A connection to the socket can succeed while the daemon will never take it (it closes
    // what it cannot serve, at a limit), so the daemon too must answer before it counts.
    if (transport == nullptr) transport = SocketTransport::connect();
    if (transport != nullptr && !managerAnswers(*transport)) transport.reset();
    if (transport == nullptr) return nullptr;
    static ProcessState state(std::move(transport));
    return &state;
  }();
  return instance;
}

sp<IBinder> ProcessState::proxyForArrivedHandle(uint32_t handle) {
  auto found = proxies_.find(handle);
  if (found != proxies_.end()) {
    sp<IBinder> proxy(found->second);
    transport_->handleArrived(handle, false);
    return proxy;
  }
  auto* proxy = new RemoteBinder(handle);
  proxies_.emplace(handle, proxy);
  transport_->handleArrived(handle, true);
  return sp<IBinder>(proxy);
}

sp<IBinder> ProcessState::contextManager() {
  auto found = proxies_.find(0);
  if (found != proxies_.end()) return sp<IBinder>(found->second);
  auto* proxy = new RemoteBinder(0);
  proxies_.emplace(0, proxy);
  return sp<IBinder>(proxy);
}

void ProcessState::forgetProxy(uint32_t handle) {
  proxies_.erase(handle);
  transport_->releaseHandle(handle);
}

uint64_t ProcessState::publish(const sp<LocalBinder>& object) {
  const auto cookie = reinterpret_cast<uintptr_t>(object.get());
  locals_.emplace(cookie, object);
  return cookie;
}

sp<LocalBinder> ProcessState::lookUpLocal(uint64_t cookie) const {
  auto found = locals_.find(cookie);
  return found == locals_.end() ? nullptr : found->second;
}

status_t ProcessState::dispatch(uint64_t cookie, uint32_t code, const Parcel& data, Parcel* reply,
                                uint32_t flags, const CallerIdentity& caller) {
  sp<LocalBinder> object = lookUpLocal(cookie);
  if (object == nullptr) return DEAD_OBJECT;
  return object->dispatch(code, data, reply, flags, caller);
}

status_t LocalBinder::sendTransaction(uint32_t code, const Parcel& data, Parcel* reply,
                                      uint32_t flags) {
  Parcel ignored;
  Parcel* out = reply != nullptr ? reply : &ignored;
  out->freeData();
  data.setDataPosition(0);
  status_t status = onTransaction(code, data, out, flags, CallerIdentity{::getuid(), ::getpid()});
  if (status != OK) out->freeData();
  out->setDataPosition(0);
  return status;
}

status_t LocalBinder::onTransaction(uint32_t code, const Parcel& /*data*/, Parcel* reply,
                                    uint32_t /*flags*/, const CallerIdentity& /*caller*/) {
  if (code == PING_TRANSACTION) return OK;
  if (code != INTERFACE_TRANSACTION) return UNKNOWN_TRANSACTION;
  return reply->writeString16(descriptor_);
}

RemoteBinder::~RemoteBinder() {
  if (ProcessState* process = ProcessState::self()) process->forgetProxy(handle_);
}

status_t RemoteBinder::sendTransaction(uint32_t code, const Parcel& data, Parcel* reply,
                                       uint32_t flags) {
  ProcessState* process = ProcessState::self();
  if (process == nullptr) return NO_INIT;
  status_t status = process->transport().transact(handle_, code, data, reply, flags);
  if (reply != nullptr) reply->setDataPosition(0);
  return status;
}

status_t joinServeLoop() {
  ProcessState* process = ProcessState::self();
  if (process == nullptr) return NO_INIT;
  return process->transport().serve();
}

}  // namespace android
