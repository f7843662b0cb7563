// The manager's answers, apart from any transport.
#include <gtest/gtest.h>

#include <string>

#include "platform/ManagerProtocol.h"
#include "platform/Parcel.h"
#include "servicemanager/ManagerRequests.h"

namespace qorvel {
namespace {

using namespace android;
using namespace android::managerproto;

// Converts no incoming objects, and writes each node key as a plain int32, so the reply can be
// read back without a transport.
class CountingBridge : public NodeBridge {
 public:
  bool nodeFromObject(const flat_binder_object&, Registry::NodeKey*) override { return false; }
  void writeNode(Parcel* reply, Registry::NodeKey node) override {
    reply->writeInt32(static_cast<int32_t>(node));
  }
};

TEST(ManagerRequests, APageOfServicesHoldsWhatItsCallerAsksForUpToTheCap) {
  Registry registry;
  // Adds 300 services named s1000 to s1299 with node keys 1 to 300, more than any page holds.
  for (int i = 0; i < 300; ++i) {
    ASSERT_EQ(registry.add(String16(("s" + std::to_string(1000 + i)).c_str()).units(),
                           static_cast<Registry::NodeKey>(i + 1), 0),
              OK);
  }
  CountingBridge bridge;
  // No count (an older caller), a count, one past the cap, and counts that are no count.
  for (auto [asked, expected] : {std::pair{-2, 64}, {10, 10}, {1000, 256}, {0, -1}, {-5, -1}}) {
    Parcel request, reply;
    request.writeInterfaceToken(managerDescriptor());
    request.writeString16(String16("s"));
    // -2 marks the case where no count is written at all, which the loop expects to yield 64
    // entries.
    if (asked != -2) request.writeInt32(asked);
    // Rewinds, so the handler reads the request from its first byte.
    request.setDataPosition(0);
    const status_t status = handleManagerTransaction(registry, bridge, kListServiceBinders, request,
                                                     &reply, CallerIdentity{0, 1}, 1);
    // Zero and negative counts are rejected outright.
    EXPECT_EQ(status, expected < 0 ? BAD_VALUE : OK) << asked;
    // The first word of the reply is the entry count. On a rejected request the reply is not read,
    // and the -1 is compared with itself.
    EXPECT_EQ(expected < 0 ? -1 : reply.readInt32(), expected) << asked;
  }
}

}  // namespace
}  // namespace qorvel
