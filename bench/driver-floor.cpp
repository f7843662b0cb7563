// qorvel-bench-driver-floor: the floor of a round trip on the kernel binder driver. Two minimal
// processes on one binder device, written from the kernel's UAPI header alone (no library, no
// parcel class, no process state), make the exchange the library's echo makes, with the fewest
// ioctls the driver allows:
//
//   qorvel-bench-driver-floor serve NAME
//       registers NAME with the service manager and answers every call with its own bytes;
//       prints "ready" once registered, and exits 0 on SIGTERM. Each call costs it two
//       BINDER_WRITE_READs: the reply with the buffer's release and the read of the reply's
//       confirmation, which the driver returns at once; then the read that waits for the next call.
//   qorvel-bench-driver-floor echo NAME ROUNDS
//       looks NAME up, then makes ROUNDS echo calls (the interface token "qorvel.test.IEcho"
//       and one int32, the bytes of the library's echo request) after a tenth as many untimed.
//       Each call is one BINDER_WRITE_READ: the transaction, with the last reply's buffer
//       released in front of it, and the read that returns when the reply has come (the driver
//       holds a two-way transaction's confirmation back until then). Prints
//       "floor MICROS CLIENT_IOCTLS SERVER_IOCTLS": the median of ten batches' mean time per
//       round trip, and each side's ioctls per round trip, counted by each process itself
//       (the server tells its count when asked with code 2).
//
// The manager is asked as qorvel asks it: get (1) and add (3) with its interface token.
// Exit status 0, 1 on any failure, 2 on a usage error.
#include <fcntl.h>
#include <linux/android/binder.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kGet = 1;
constexpr uint32_t kAdd = 3;
constexpr uint32_t kEcho = 1;        // FIRST_CALL_TRANSACTION
constexpr uint32_t kCountCalls = 2;  // the server's ioctl count, as one uint64
constexpr size_t kAreaSize = 128 * 1024;

// A parcel's bytes as the library lays them out: little-endian words, strings as UTF-16 with a
// length before and a 0 unit after, padded to four bytes.
struct Bytes {
  std::vector<uint8_t> data;
  std::vector<binder_size_t> offsets;

  void word(uint32_t value) {
    for (int i = 0; i < 4; ++i) data.push_back(static_cast<uint8_t>(value >> (8 * i)));
  }
  void string(const char* ascii) {
    const size_t units = std::strlen(ascii);
    word(static_cast<uint32_t>(units));
    for (size_t i = 0; i <= units; ++i) {
      data.push_back(static_cast<uint8_t>(ascii[i]));
      data.push_back(0);
    }
    while (data.size() % 4 != 0) data.push_back(0);
  }
  void object(const flat_binder_object& object) {
    offsets.push_back(data.size());
    const auto* raw = reinterpret_cast<const uint8_t*>(&object);
    data.insert(data.end(), raw, raw + sizeof(object));
  }
};

class Driver {
 public:
  bool open() {
    for (const char* path : {"/dev/binderfs/binder", "/dev/binder"}) {
      fd_ = ::open(path, O_RDWR | O_CLOEXEC);
      if (fd_ < 0) continue;
      if (::mmap(nullptr, kAreaSize, PROT_READ, MAP_PRIVATE, fd_, 0) != MAP_FAILED) {
        uint32_t none = 0;
        ::ioctl(fd_, BINDER_SET_MAX_THREADS, &none);
        return true;
      }
      ::close(fd_);
    }
    std::fprintf(stderr, "qorvel-bench-driver-floor: no binder device to open\n");
    return false;
  }

  template <typename T>
  void command(uint32_t code, const T& payload) {
    put(&code, sizeof(code));
    put(&payload, sizeof(payload));
  }
  void command(uint32_t code) { put(&code, sizeof(code)); }
  void transaction(uint32_t kind, uint32_t handle, uint32_t code, const void* data, size_t size,
                   const binder_size_t* offsets = nullptr, size_t objects = 0) {
    binder_transaction_data transaction{};
    transaction.target.handle = handle;
    transaction.code = code;
    transaction.data_size = size;
    transaction.offsets_size = objects * sizeof(binder_size_t);
    transaction.data.ptr.buffer = reinterpret_cast<uintptr_t>(data);
    transaction.data.ptr.offsets = reinterpret_cast<uintptr_t>(offsets);
    command(kind, transaction);
  }

  // One BINDER_WRITE_READ: what is queued goes, and `in_` holds what came back.
  bool exchange() {
    binder_write_read exchange{};
    exchange.write_buffer = reinterpret_cast<uintptr_t>(out_);
    exchange.write_size = outSize_;
    exchange.read_buffer = reinterpret_cast<uintptr_t>(in_);
    exchange.read_size = sizeof(in_);
    ++ioctls_;
    while (::ioctl(fd_, BINDER_WRITE_READ, &exchange) != 0) {
      if (errno != EINTR) return false;
      ++ioctls_;
    }
    outSize_ = 0;
    inSize_ = exchange.read_consumed;
    inAt_ = 0;
    return true;
  }

  // The next return command and its payload, exchanging when those read are used up.
  bool next(uint32_t* code, const uint8_t** payload) {
    while (inAt_ >= inSize_) {
      if (!exchange()) return false;
    }
    std::memcpy(code, in_ + inAt_, sizeof(*code));
    *payload = in_ + inAt_ + sizeof(*code);
    inAt_ += sizeof(*code) + _IOC_SIZE(*code);
    return inAt_ <= inSize_;
  }

  // Sends a transaction and reads until its reply, answering reference requests meanwhile.
  // The reply's buffer is held until the next call, which releases it ahead of its transaction:
  // references to what it brought are taken first.
  bool call(uint32_t handle, uint32_t code, const Bytes& request, binder_transaction_data* reply) {
    releaseReply();
    transaction(BC_TRANSACTION, handle, code, request.data.data(), request.data.size(),
                request.offsets.data(), request.offsets.size());
    for (;;) {
      uint32_t event;
      const uint8_t* payload;
      if (!next(&event, &payload)) return false;
      if (event == BR_REPLY) {
        std::memcpy(reply, payload, sizeof(*reply));
        held_ = reply->data.ptr.buffer;
        return (reply->flags & TF_STATUS_CODE) == 0;
      }
      if (!answer(event, payload)) return false;
    }
  }

  // The commands every process answers the same way; false for a failure.
  bool answer(uint32_t event, const uint8_t* payload) {
    binder_ptr_cookie object;
    switch (event) {
      case BR_NOOP:
      case BR_TRANSACTION_COMPLETE:
      case BR_RELEASE:
      case BR_DECREFS:
        return true;
      case BR_INCREFS:
      case BR_ACQUIRE:
        std::memcpy(&object, payload, sizeof(object));
        command(event == BR_INCREFS ? BC_INCREFS_DONE : BC_ACQUIRE_DONE, object);
        return true;
      default:
        std::fprintf(stderr, "qorvel-bench-driver-floor: unexpected return 0x%x\n", event);
        return false;
    }
  }

  void releaseReply() {
    if (held_ != 0) command(BC_FREE_BUFFER, held_);
    held_ = 0;
  }

  unsigned long long ioctls() const { return ioctls_; }

 private:
  void put(const void* bytes, size_t size) {
    std::memcpy(out_ + outSize_, bytes, size);
    outSize_ += size;
  }

  int fd_ = -1;
  uint8_t out_[512];
  size_t outSize_ = 0;
  uint8_t in_[256];
  size_t inSize_ = 0;
  size_t inAt_ = 0;
  unsigned long long ioctls_ = 0;
  binder_uintptr_t held_ = 0;  // the last reply's buffer
};

Bytes managerRequest(const char* name) {
  Bytes request;
  request.string("qorvel.os.IServiceManager");
  request.string(name);
  return request;
}

int serve(const char* name) {
  // Stopped as the other services are, it reports a clean end.
  ::signal(SIGTERM, [](int) { ::_exit(0); });
  Driver driver;
  if (!driver.open()) return 1;
  Bytes add = managerRequest(name);
  flat_binder_object self{};
  self.hdr.type = BINDER_TYPE_BINDER;
  self.flags = FLAT_BINDER_FLAG_ACCEPTS_FDS | 0x7f;
  self.binder = self.cookie = 1;
  add.object(self);
  binder_transaction_data reply;
  if (!driver.call(0, kAdd, add, &reply)) {
    std::fprintf(stderr, "qorvel-bench-driver-floor: the manager refused %s\n", name);
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  driver.releaseReply();
  driver.command(BC_ENTER_LOOPER);
  unsigned long long count = 0;
  for (;;) {
    uint32_t event;
    const uint8_t* payload;
    if (!driver.next(&event, &payload)) return 1;
    if (event != BR_TRANSACTION) {
      if (!driver.answer(event, payload)) return 1;
      continue;
    }
    binder_transaction_data call;
    std::memcpy(&call, payload, sizeof(call));
    const void* data = reinterpret_cast<const void*>(call.data.ptr.buffer);
    size_t size = call.data_size;
    if (call.code == kCountCalls) {
      count = driver.ioctls();
      data = &count;
      size = sizeof(count);
    }
    // The reply is copied from the request's own buffer, which goes back right after it.
    driver.transaction(BC_REPLY, 0, 0, data, size);
    driver.command(BC_FREE_BUFFER, static_cast<binder_uintptr_t>(call.data.ptr.buffer));
  }
}

double nowMicros() {
  timespec now;
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
}

int echo(const char* name, long rounds) {
  Driver driver;
  if (!driver.open()) return 1;
  binder_transaction_data reply;
  if (!driver.call(0, kGet, managerRequest(name), &reply) || reply.offsets_size == 0) {
    std::fprintf(stderr, "qorvel-bench-driver-floor: %s is not registered\n", name);
    return 1;
  }
  flat_binder_object found;
  std::memcpy(&found, reinterpret_cast<const void*>(reply.data.ptr.buffer), sizeof(found));
  if (found.hdr.type != BINDER_TYPE_HANDLE) return 1;
  const uint32_t handle = found.handle;
  driver.command(BC_ACQUIRE, handle);  // ahead of the release of the buffer that brought it

  const Bytes none;
  auto serverIoctls = [&](unsigned long long* count) {
    if (!driver.call(handle, kCountCalls, none, &reply) || reply.data_size != sizeof(*count)) {
      return false;
    }
    std::memcpy(count, reinterpret_cast<const void*>(reply.data.ptr.buffer), sizeof(*count));
    return true;
  };
  Bytes request;
  request.string("qorvel.test.IEcho");
  request.word(0);
  int32_t value = 0;
  auto once = [&] {
    ++value;
    std::memcpy(request.data.data() + request.data.size() - 4, &value, 4);
    return driver.call(handle, kEcho, request, &reply) && reply.data_size == request.data.size() &&
           std::memcmp(reinterpret_cast<const void*>(reply.data.ptr.buffer), request.data.data(),
                       request.data.size()) == 0;
  };
  const long batch = std::max(1L, rounds / 10);
  for (long i = 0; i < batch; ++i) {
    if (!once()) return 1;
  }
  unsigned long long serverBefore = 0, serverAfter = 0;
  if (!serverIoctls(&serverBefore)) return 1;
  const unsigned long long before = driver.ioctls();
  std::vector<double> means;
  for (int b = 0; b < 10; ++b) {
    const double begin = nowMicros();
    for (long i = 0; i < batch; ++i) {
      if (!once()) {
        std::fprintf(stderr, "qorvel-bench-driver-floor: an echo call failed\n");
        return 1;
      }
    }
    means.push_back((nowMicros() - begin) / static_cast<double>(batch));
  }
  const unsigned long long mine = driver.ioctls() - before;
  // The count's own call is one round trip of the server's, taken off.
  if (!serverIoctls(&serverAfter)) return 1;
  const double calls = static_cast<double>(10 * batch);
  std::sort(means.begin(), means.end());
  std::printf("floor %.2f %.3f %.3f\n", (means[4] + means[5]) / 2,
              static_cast<double>(mine) / calls,
              static_cast<double>(serverAfter - serverBefore - 2) / calls);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "serve") == 0) return serve(argv[2]);
  char* end = nullptr;
  const long rounds = argc == 4 ? std::strtol(argv[3], &end, 10) : 0;
  if (argc == 4 && std::strcmp(argv[1], "echo") == 0 && *end == '\0' && rounds > 0) {
    return echo(argv[2], rounds);
  }
  std::fprintf(stderr,
               "usage: qorvel-bench-driver-floor serve NAME\n"
               "       qorvel-bench-driver-floor echo NAME ROUNDS\n");
  return 2;
}
