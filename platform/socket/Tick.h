// A timer that fires once a second while it is armed, for a server to hold its connections to
// their deadlines with waits of no time limit (a wait with one arms a kernel timer every time).
#pragma once

#include <sys/timerfd.h>
#include <unistd.h>

#include <cstdint>

#include "platform/UniqueFd.h"

namespace android::socketproto {

class Tick {
 public:
  Tick() : fd_(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC)) {}

  // Invalid when no timer could be made, or after giveUp(): the server then limits each wait.
  int fd() const { return fd_.get(); }
  void giveUp() { fd_.reset(); }
  // Fires from now on exactly while `wanted`; whether it does.
  bool arm(bool wanted) {
    if (wanted != armed_ && fd_.valid()) {
      const timespec period{wanted ? 1 : 0, 0};
      const itimerspec every{period, period};
      if (::timerfd_settime(fd_.get(), 0, &every, nullptr) == 0) armed_ = wanted;
    }
    return armed_;
  }
  // It fired: takes the count, so that it is not readable until it fires again.
  void take() {
    uint64_t ticks;
    [[maybe_unused]] const ssize_t got = ::read(fd_.get(), &ticks, sizeof(ticks));
  }

 private:
  UniqueFd fd_;
  bool armed_ = false;
};

}  // namespace android::socketproto
