// What the tests of hostile peers (tests/e2e/Hostile*Test.cpp) share: their fixture, which runs
// on the socket only since the scripted peers speak its frames (docs/protocol.md), and the
// frames of a caller that connects straight to a service.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Harness.h"
#include "platform/Errors.h"
#include "platform/Parcel.h"
#include "platform/UniqueFd.h"
#include "platform/socket/Frames.h"

namespace qorvel::e2e {

// Under AddressSanitizer freed memory is held in quarantine, so the daemon's footprint says
// nothing about what it keeps; the memory bounds are checked on the plain build.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kMemoryIsMeasurable = false;
#else
constexpr bool kMemoryIsMeasurable = true;
#endif

class Hostile : public World {
 protected:
  void SetUp() override {
    World::SetUp();
    if (!socketTransport()) GTEST_SKIP() << "scripted peers speak the socket's frames";
  }
};

// A connection straight to the process behind `ref`, as the library opens it.
android::UniqueFd connectDirect(const android::socketproto::DirectRef& ref);
std::string callBytes(const android::socketproto::DirectRef& ref, uint64_t token,
                      const android::Parcel& data);
// The status of the next reply on a direct connection, and its data in `data` when given.
android::status_t directReply(int fd, std::string* data = nullptr);
// The next frame on `fd` of type `type`, skipping others; false if none came.
bool nextFrame(int fd, uint32_t type, std::vector<uint8_t>* payload);

}  // namespace qorvel::e2e
