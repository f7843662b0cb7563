#include "platform/kernel/BinderDevice.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstring>

namespace android {
namespace {

// Room for the largest parcel the socket transport carries (1 MiB) with its offsets, and to
// spare: the driver keeps half of the area for one-way calls. Pages are only committed while a
// buffer is in use.
constexpr size_t kReceiveAreaSize = 2 * 1024 * 1024;

bool inArea(uintptr_t base, size_t areaSize, binder_uintptr_t at, binder_size_t size) {
  return at >= base && at - base <= areaSize && size <= areaSize - (at - base);
}

}  // namespace

std::unique_ptr<BinderDevice> BinderDevice::open(bool nonBlocking) {
  for (const char* path : kPaths) {
    UniqueFd fd(::open(path, O_RDWR | O_CLOEXEC | (nonBlocking ? O_NONBLOCK : 0)));
    if (!fd.valid()) continue;
    binder_version version{};
    if (::ioctl(fd.get(), BINDER_VERSION, &version) != 0 ||
        version.protocol_version != BINDER_CURRENT_PROTOCOL_VERSION) {
      continue;
    }
    // The driver refuses a writable mapping: the area is written by the kernel alone.
    UniqueMapping area(
        ::mmap(nullptr, kReceiveAreaSize, PROT_READ, MAP_PRIVATE | MAP_NORESERVE, fd.get(), 0),
        kReceiveAreaSize);
    if (!area.valid()) continue;
    // The driver must not ask for threads until the process starts a pool.
    uint32_t maxThreads = 0;
    if (::ioctl(fd.get(), BINDER_SET_MAX_THREADS, &maxThreads) != 0) continue;
    return std::unique_ptr<BinderDevice>(new BinderDevice(std::move(fd), std::move(area), path));
  }
  return nullptr;
}

status_t BinderDevice::setMaxThreads(uint32_t count) {
  return ::ioctl(fd_.get(), BINDER_SET_MAX_THREADS, &count) == 0 ? OK : -errno;
}

status_t BinderDevice::writeRead(CommandWriter* out, std::vector<uint8_t>* in) {
  // A read returns at most one transaction (68 bytes with its code), plus the small commands
  // queued before it. It lands here, on the calling thread's stack, before it is handed over.
  uint8_t landing[256];
  for (;;) {
    binder_write_read exchange{};
    exchange.write_buffer = reinterpret_cast<uintptr_t>(out->data());
    exchange.write_size = out->size();
    if (in != nullptr) {
      exchange.read_buffer = reinterpret_cast<uintptr_t>(landing);
      exchange.read_size = sizeof(landing);
    }
    const int result = ::ioctl(fd_.get(), BINDER_WRITE_READ, &exchange);
    const int error = errno;
    out->consume(exchange.write_consumed);
    if (result == 0 || exchange.read_consumed > 0) {
      if (in != nullptr) in->assign(landing, landing + exchange.read_consumed);
      return OK;
    }
    if (error == EINTR && (in != nullptr || !out->empty())) continue;
    if (in != nullptr) in->clear();
    if (error == EINTR) return OK;
    return error == EAGAIN ? WOULD_BLOCK : -error;
  }
}

status_t BinderDevice::received(const binder_transaction_data& transaction, const uint8_t** data,
                                std::vector<binder_size_t>* offsets) const {
  const auto base = reinterpret_cast<uintptr_t>(area_.address());
  const binder_uintptr_t buffer = transaction.data.ptr.buffer;
  const binder_uintptr_t offsetsAt = transaction.data.ptr.offsets;
  const binder_size_t offsetsSize = transaction.offsets_size;
  if (!inArea(base, area_.size(), buffer, transaction.data_size) ||
      offsetsSize % sizeof(binder_size_t) != 0 ||
      (offsetsSize != 0 && !inArea(base, area_.size(), offsetsAt, offsetsSize))) {
    return BAD_VALUE;
  }
  *data = static_cast<const uint8_t*>(area_.address()) + (buffer - base);
  offsets->resize(offsetsSize / sizeof(binder_size_t));
  if (offsetsSize != 0) {
    std::memcpy(offsets->data(), static_cast<const uint8_t*>(area_.address()) + (offsetsAt - base),
                offsetsSize);
  }
  return OK;
}

}  // namespace android
