// Accepting connections on a listening socket without ever leaving a client waiting, shared by
// the service manager daemon and by every process that serves direct calls.
//
// Past the process's descriptor limit a waiting client cannot be accepted, and would wait in
// the backlog for as long as the limit lasts. Instead it is taken with a reserve descriptor,
// given up for a moment, and closed at once: it learns that it is refused, and the listener
// does not stay readable (which would keep an epoll loop spinning).
#pragma once

#include <sys/socket.h>

#include <cstddef>

#include "platform/UniqueFd.h"

namespace android::socketproto {

class Acceptor {
 public:
  // How many connections one wake takes before the loop goes on to what else is ready, so that
  // a crowd of new clients cannot starve the connected ones.
  static constexpr int kAcceptsPerWake = 64;
  // Descriptors a serving process keeps free for what else it opens (files, its own calls).
  static constexpr size_t kSpareDescriptors = 64;

  Acceptor();

  enum class Result {
    kAccepted,  // `fd` and `credentials` are the new connection
    kNone,      // nobody waits: wait for the listener to become readable again
    kStalled,   // out of descriptors even for the reserve: leave the listener until one frees
  };
  // The next connection waiting on `listener` (a bound, listening, non-blocking socket), made
  // non-blocking and close-on-exec, with its peer's credentials. Clients refused for lack of
  // descriptors are closed here and not reported.
  Result accept(int listener, UniqueFd* fd, ucred* credentials);

  // The connections this process can hold below its descriptor limit with kSpareDescriptors
  // left over, at most `cap`.
  static size_t connectionLimit(size_t cap);

 private:
  UniqueFd reserve_;
};

}  // namespace android::socketproto
