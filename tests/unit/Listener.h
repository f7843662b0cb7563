// A listener of this process at an abstract address, for the tests of direct connections.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/UniqueFd.h"
#include "platform/socket/PeerSocket.h"

namespace android::socketproto {

// A listener of this process at an abstract address the kernel picks.
struct Listener {
  Listener() : fd(listenAtNewAddress(8, &address)) { EXPECT_TRUE(fd.valid()); }
  // Bytes that callers sent before they closed their connections.
  size_t received() const {
    size_t total = 0;
    for (;;) {
      UniqueFd accepted(::accept4(fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!accepted.valid()) return total;
      char bytes[256];
      for (ssize_t got; (got = ::recv(accepted.get(), bytes, sizeof(bytes), MSG_DONTWAIT)) > 0;) {
        total += static_cast<size_t>(got);
      }
    }
  }
  std::vector<uint8_t> address;  // before fd: the constructor fills it in making fd
  UniqueFd fd;
};

}  // namespace android::socketproto
