#include "servicemanager/KernelManager.h"

#include <sys/epoll.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>

#include "platform/Parcel.h"
#include "platform/ParcelObjects.h"

namespace qorvel {

using namespace android;

namespace {

constexpr uint64_t kDeviceEvent = 0;
constexpr uint64_t kStopEvent = 1;

}  // namespace

std::unique_ptr<KernelManager> KernelManager::open() {
  // Non-blocking: the daemon waits in epoll, on the device and the stop signal together.
  std::unique_ptr<BinderDevice> device = BinderDevice::open(/*nonBlocking=*/true);
  if (device == nullptr) return nullptr;
  return std::unique_ptr<KernelManager>(new KernelManager(std::move(device)));
}

KernelManager::Claim KernelManager::becomeContextManager() {
  flat_binder_object object{};
  object.hdr.type = BINDER_TYPE_BINDER;
  if (::ioctl(device_.fd(), BINDER_SET_CONTEXT_MGR_EXT, &object) == 0) return Claim::kClaimed;
  if (errno == EINVAL) {
    // A driver older than the extended call.
    int32_t unused = 0;
    if (::ioctl(device_.fd(), BINDER_SET_CONTEXT_MGR, &unused) == 0) return Claim::kClaimed;
  }
  return errno == EBUSY ? Claim::kBusy : Claim::kFailed;
}

bool KernelManager::run(int stopFd) {
  // Only a looper thread is handed the process's incoming work, in a read or through polling.
  driver_.out().enterLooper();
  if (driver_.flush() != OK) return false;

  UniqueFd epoll(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll.valid()) return false;
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = kDeviceEvent;
  if (::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, device_.fd(), &event) != 0) return false;
  event.data.u64 = kStopEvent;
  if (::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, stopFd, &event) != 0) return false;

  epoll_event ready[2];
  for (;;) {
    const int count = ::epoll_wait(epoll.get(), ready, 2, -1);
    if (count < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    for (int i = 0; i < count; ++i) {
      if (ready[i].data.u64 == kStopEvent) return true;
    }
    // Read until the driver has nothing more; what each read brings is handled before the next.
    ReturnEvent returned;
    status_t status;
    while ((status = driver_.nextEvent(&returned)) == OK) driver_.handle(returned);
    if (status != WOULD_BLOCK && status != FAILED_TRANSACTION) return false;
    if (!driver_.out().empty() && driver_.flush() != OK) return false;
  }
}

status_t KernelManager::readRequest(const uint8_t* data, size_t size,
                                    const std::vector<binder_size_t>& offsets, Parcel* request) {
  return ParcelObjects::setDataAndObjects(*request, data, size, offsets.data(), offsets.size());
}

status_t KernelManager::onTransaction(const binder_transaction_data& transaction,
                                      const Parcel& request, Parcel* reply) {
  return handleManagerTransaction(
      registry_, *this, transaction.code, request, reply,
      CallerIdentity{transaction.sender_euid, static_cast<pid_t>(transaction.sender_pid)},
      static_cast<uint64_t>(transaction.sender_pid));
}

bool KernelManager::nodeFromObject(const flat_binder_object& object, Registry::NodeKey* node) {
  // A service reaches the manager as a handle; a local object here would be the manager itself.
  if (object.hdr.type != BINDER_TYPE_HANDLE || object.handle == 0) return false;
  const uint32_t handle = object.handle;
  if (held_.find(handle) == held_.end()) {
    const binder_uintptr_t cookie = (binder_uintptr_t{++generation_} << 32) | handle;
    held_.emplace(handle, cookie);
    driver_.out().acquire(handle);
    driver_.out().requestDeathNotification(handle, cookie);
  }
  *node = handle;
  return true;
}

void KernelManager::writeNode(Parcel* reply, Registry::NodeKey node) {
  // The driver turns this process's handle into one of the receiver's own (or into the
  // receiver's local object, when it serves the node itself).
  flat_binder_object object{};
  object.hdr.type = BINDER_TYPE_HANDLE;
  object.handle = static_cast<uint32_t>(node);
  ParcelObjects::writeFlatObject(*reply, object);
}

void KernelManager::onDeadBinder(binder_uintptr_t cookie, CommandWriter& out) {
  const auto handle = static_cast<uint32_t>(cookie);
  out.deadBinderDone(cookie);
  auto held = held_.find(handle);
  if (held == held_.end() || held->second != cookie) return;  // a notice already cleared
  registry_.removeNode(handle);
  out.clearDeathNotification(handle, cookie);
  out.release(handle);
  held_.erase(held);
}

void KernelManager::nodeUnnamed(Registry::NodeKey node) {
  auto held = held_.find(static_cast<uint32_t>(node));
  if (held == held_.end()) return;
  driver_.out().clearDeathNotification(held->first, held->second);
  driver_.out().release(held->first);
  held_.erase(held);
}

}  // namespace qorvel
