/*
 * Accepts clients with a spare descriptor kept open on /dev/null; when accept4 runs out of
 * descriptors or memory, the spare is closed so that one waiting client can be taken and dropped
 * at once, and then the spare is reopened.
 */
#include "platform/socket/Acceptor.h"

#include <fcntl.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>

namespace android::socketproto {

namespace {

UniqueFd openReserve() {
  return UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
}

}  // namespace

Acceptor::Acceptor() : reserve_(openReserve()) {}

Acceptor::Result Acceptor::accept(int listener, UniqueFd* fd, ucred* credentials) {
  for (;;) {
    fd->reset(::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!fd->valid()) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      // Any other error ends this round, EAGAIN on an empty backlog included.
      if (errno != EMFILE && errno != ENFILE && errno != ENOBUFS && errno != ENOMEM) {
        return Result::kNone;
      }
      reserve_.reset();
      UniqueFd refused(::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
      const bool nobodyWaits = !refused.valid() && (errno == EAGAIN || errno == EWOULDBLOCK);
      const bool tookOne = refused.valid();
      refused.reset();
      reserve_ = openReserve();
      if (nobodyWaits && reserve_.valid()) return Result::kNone;
      // After one refused client is closed and the reserve is back, the loop tries the next
      // client.
      if (!tookOne || !reserve_.valid()) return Result::kStalled;
      continue;
    }
    socklen_t length = sizeof(*credentials);
    // A connection whose credentials cannot be read is closed by the reset at the top of the loop.
    if (::getsockopt(fd->get(), SOL_SOCKET, SO_PEERCRED, credentials, &length) != 0) continue;
    return Result::kAccepted;
  }
}

size_t Acceptor::connectionLimit(size_t cap) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return cap;
  const auto descriptors = static_cast<size_t>(limit.rlim_cur);
  // With rlim_cur 1024 this gives min(cap, 960); at 64 or fewer it gives 1.
  return descriptors <= kSpareDescriptors ? 1 : std::min(cap, descriptors - kSpareDescriptors);
}

}  // namespace android::socketproto
