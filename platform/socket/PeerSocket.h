// Connecting to a process that another party vouched for. An abstract socket name is public
// (anyone can read it in /proc/net/unix) and free for anyone to bind once its owner has gone,
// so a connection there is kept only when the kernel's credentials for the listening end
// (SO_PEERCRED) name the process that was vouched for: its pid and its uid. A pid alone is not
// enough: once the process dies, another user may come by the same pid and bind the same name.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <span>
#include <vector>

#include "platform/UniqueFd.h"

namespace android::socketproto {

// A stream connection to the abstract address `address` (its leading 0 included), or an
// invalid descriptor when nothing listens there, or what listens is not process `pid` of user
// `uid`. The connect never waits, even when the listener's backlog is full; `nonBlocking` leaves
// the connection non-blocking afterwards.
UniqueFd connectToPeer(std::span<const uint8_t> address, pid_t pid, uid_t uid, bool nonBlocking);

// The other end: a non-blocking stream socket listening at an abstract address that the kernel
// picks, with that address (its leading 0 included) in `address`. Invalid when it cannot be
// made.
UniqueFd listenAtNewAddress(int backlog, std::vector<uint8_t>* address);

}  // namespace android::socketproto
