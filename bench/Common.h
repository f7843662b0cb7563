// What the two benchmark programs share: the service they call, the echo request, and which
// transport the library ended up on.
#pragma once

#include <string>

#include "platform/IBinder.h"
#include "platform/Parcel.h"
#include "platform/ProcessState.h"
#include "platform/String16.h"
#include "platform/kernel/KernelTransport.h"
#include "platform/socket/SocketTransport.h"

namespace qorvel::bench {

// The echo service every benchmark talks to, served by `qorvel-testservice kEchoName`.
inline constexpr char kEchoName[] = "bench.echo";
inline constexpr char kEchoDescriptor[] = "qorvel.test.IEcho";  // qorvel-testservice's default

// The request a client of the echo service sends: its interface token and one int32. The
// service answers with the same bytes.
inline void writeEchoRequest(android::Parcel* request, const android::String16& descriptor,
                             int32_t value) {
  request->writeInterfaceToken(descriptor);
  request->writeInt32(value);
}

// The transport this process's library uses: "kernel", "socket", or "none" when it reached no
// service manager.
inline std::string transportName() {
  android::ProcessState* process = android::ProcessState::self();
  if (process == nullptr) return "none";
  android::Transport* transport = &process->transport();
  if (dynamic_cast<android::KernelTransport*>(transport) != nullptr) return "kernel";
  if (dynamic_cast<android::SocketTransport*>(transport) != nullptr) return "socket";
  return "other";
}

}  // namespace qorvel::bench
