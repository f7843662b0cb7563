#include "servicemanager/KernelManager.h"

#include <sys/epoll.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>

#include "platform/Parcel.h"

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
  if (::ioctl(device_->fd(), BINDER_SET_CONTEXT_MGR_EXT, &object) == 0) return Claim::kClaimed;
  if (errno == EINVAL) {
    // A driver older than the extended call.
    int32_t unused = 0;
    if (::ioctl(device_->fd(), BINDER_SET_CONTEXT_MGR, &unused) == 0) return Claim::kClaimed;
  }
  return errno == EBUSY ? Claim::kBusy : Claim::kFailed;
}

bool KernelManager::run(int stopFd) {
  // Only a looper thread is handed the process's incoming work, in a read or through polling.
  out_.enterLooper();
  if (device_->writeRead(&out_, nullptr) != OK) return false;

  UniqueFd epoll(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll.valid()) return false;
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = kDeviceEvent;
  if (::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, device_->fd(), &event) != 0) return false;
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
    for (;;) {
      const status_t status = device_->writeRead(&out_, &in_);
      if (status == WOULD_BLOCK) break;
      if (status != OK) return false;
      ReturnReader reader(in_);
      ReturnEvent returned;
      while (reader.next(&returned) == ReturnReader::Step::kEvent) handleEvent(returned);
    }
    if (!out_.empty() && device_->writeRead(&out_, nullptr) != OK) return false;
  }
}

void KernelManager::handleEvent(const ReturnEvent& event) {
  switch (event.kind) {
    case ReturnKind::kTransaction:
      serveTransaction(event.transaction);
      break;
    case ReturnKind::kReply:
      // The manager calls nobody, so no reply is awaited; the buffer still goes back.
      out_.freeBuffer(event.transaction.data.ptr.buffer);
      break;
    case ReturnKind::kIncRefs:
      out_.incRefsDone(event.object);
      break;
    case ReturnKind::kAcquire:
      out_.acquireDone(event.object);
      break;
    case ReturnKind::kDeadBinder:
      nodeDied(event.cookie);
      break;
    default:
      break;
  }
}

void KernelManager::serveTransaction(const binder_transaction_data& transaction) {
  Parcel request;
  Parcel reply;
  const uint8_t* data = nullptr;
  std::vector<binder_size_t> offsets;
  status_t status = device_->received(transaction, &data, &offsets);
  if (status == OK) {
    // Objects stay plain records here: a handle in an add request becomes a node through the
    // bridge, which takes the references the manager keeps.
    status = request.setDataAndObjects(data, transaction.data_size, offsets.data(), offsets.size());
  }
  if (status == OK) {
    status = handleManagerTransaction(
        registry_, *this, transaction.code, request, &reply,
        CallerIdentity{transaction.sender_euid, static_cast<pid_t>(transaction.sender_pid)},
        static_cast<uint64_t>(transaction.sender_pid));
  }
  // After the BC_ACQUIRE of any handle the request brought: until then the buffer's own hold
  // keeps the handle valid.
  out_.freeBuffer(transaction.data.ptr.buffer);
  const int32_t statusWord = status;
  if ((transaction.flags & TF_ONE_WAY) == 0) {
    if (status == OK) {
      out_.reply(0, TransactionPayload{reply.data(), reply.dataSize(), reply.objects().data(),
                                       reply.objects().size()});
    } else {
      out_.replyStatus(&statusWord);
    }
  }
  // Written now: the reply's bytes live in this frame.
  if (device_->writeRead(&out_, nullptr) != OK) out_.clear();
}

bool KernelManager::nodeFromObject(const flat_binder_object& object, Registry::NodeKey* node) {
  // A service reaches the manager as a handle; a local object here would be the manager itself.
  if (object.hdr.type != BINDER_TYPE_HANDLE || object.handle == 0) return false;
  const uint32_t handle = object.handle;
  if (held_.find(handle) == held_.end()) {
    const binder_uintptr_t cookie = (binder_uintptr_t{++generation_} << 32) | handle;
    held_.emplace(handle, cookie);
    out_.acquire(handle);
    out_.requestDeathNotification(handle, cookie);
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
  reply->writeFlatObject(object);
}

void KernelManager::nodeDied(binder_uintptr_t cookie) {
  const auto handle = static_cast<uint32_t>(cookie);
  out_.deadBinderDone(cookie);
  auto held = held_.find(handle);
  if (held == held_.end() || held->second != cookie) return;  // a notice already cleared
  registry_.removeNode(handle);
  out_.clearDeathNotification(handle, cookie);
  out_.release(handle);
  held_.erase(held);
}

void KernelManager::nodeUnnamed(Registry::NodeKey node) {
  auto held = held_.find(static_cast<uint32_t>(node));
  if (held == held_.end()) return;
  out_.clearDeathNotification(held->first, held->second);
  out_.release(held->first);
  held_.erase(held);
}

}  // namespace qorvel
