// The service manager's own interface: the transactions that handle 0 answers, on every
// transport, each request beginning with the interface token kManagerDescriptor. The requests
// and replies are tabled in docs/protocol.md ("The service manager's interface").
// IBinder::PING_TRANSACTION needs no token and is answered with status 0: a process uses it to
// learn whether a manager is there at all.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/String16.h"

namespace android::managerproto {

inline constexpr char16_t kManagerDescriptor[] = u"qorvel.os.IServiceManager";

// kManagerDescriptor as a String16, built once.
inline const String16& managerDescriptor() {
  static const String16 descriptor{std::u16string(kManagerDescriptor)};
  return descriptor;
}

enum : uint32_t {
  kGetService = 1,
  kListServices = 2,
  kAddService = 3,
  // A page of the listing that carries, beside each name, the service registered under it: what
  // `qorvel list` reads, so that a line costs only its service's own round trip.
  kListServiceBinders = 4,
};

// A service name is 1 to kMaxNameUnits UTF-16 units.
inline constexpr uint32_t kMaxNameUnits = 255;
// A page of kListServices stops after this many names.
inline constexpr uint32_t kListPageNames = 512;
// A page of kListServiceBinders stops after the count its request asks for, and never past
// kListBinderPageMost: each entry costs the manager a reference that the caller holds until it
// is done with the name. A request that asks for no count (an older caller's) gets
// kListBinderPageNames at most.
inline constexpr uint32_t kListBinderPageNames = 64;
inline constexpr uint32_t kListBinderPageMost = 256;
// What a caller takes of a listing at most, all pages together: far past what a manager holds
// (its users' names are limited), and short of what a manager that makes up pages for ever
// could make the caller hold. About 40 MB at the limit.
inline constexpr size_t kMaxListingNames = size_t{1} << 20;
inline constexpr size_t kMaxListingUnits = size_t{16} << 20;

}  // namespace android::managerproto
