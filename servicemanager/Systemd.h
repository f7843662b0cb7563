// What systemd hands a daemon, read without its library: the listening socket of a socket unit
// (LISTEN_PID, LISTEN_FDS: descriptors from 3 on), and the readiness notification (a "READY=1"
// datagram to the socket NOTIFY_SOCKET names). Both are read once and the variables removed, so
// that nothing the daemon might start inherits them.
#pragma once

#include <string>

#include "platform/UniqueFd.h"

namespace qorvel::systemd {

// The listening socket handed to this process, made non-blocking and close-on-exec, for
// `socketPath`. Invalid, with `problem` empty, when none was handed (started by hand, or the
// variables name another process); invalid, with `problem` set, when what was handed is not one
// listening Unix stream socket that `socketPath` leads to (clients would never find it), when
// the variables name this process but hand it nothing, or when they name another process whose
// listening socket at `socketPath` this one holds (it would pass for a running manager).
android::UniqueFd takeListeningSocket(const std::string& socketPath, std::string* problem);

// Sends "READY=1" to the notification socket, when there is one. A notification that cannot be
// sent is described in the returned text (empty on success, or when none is wanted): the
// manager serves all the same.
std::string notifyReady();

}  // namespace qorvel::systemd
