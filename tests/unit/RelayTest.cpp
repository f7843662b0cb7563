#include <gtest/gtest.h>

#include <vector>

#include "servicemanager/Relay.h"

namespace qorvel {
namespace {

TEST(RelayLedger, OnlyTheServiceACallWentToAnswersIt) {
  Relay::Ledger relay;
  const uint32_t first = relay.start(10, 1000, 20);
  const uint32_t second = relay.start(11, 1000, 21);
  // Ids come in sequence, so a service can guess another's: it still cannot answer it.
  EXPECT_EQ(relay.end(first, 21), std::nullopt);
  EXPECT_EQ(relay.end(second, 21), std::optional<uint64_t>(11));
  EXPECT_EQ(relay.end(first, 20), std::optional<uint64_t>(10));
  EXPECT_EQ(relay.end(first, 20), std::nullopt);  // once
}

TEST(RelayLedger, CallsAreChargedToTheCallersUserUntilTheyEnd) {
  Relay::Ledger relay;
  std::vector<uint32_t> calls;
  for (size_t i = 0; i < Relay::kMaxPendingPerUid; ++i)
    calls.push_back(relay.start(10 + i, 1000, 5));
  EXPECT_FALSE(relay.mayStart(1000));
  EXPECT_TRUE(relay.mayStart(1001));  // another user, even of the same service
  // A caller that goes leaves its call charged; the answer, dropped, ends it.
  relay.callerGone(calls[0]);
  EXPECT_FALSE(relay.mayStart(1000));
  EXPECT_EQ(relay.end(calls[0], 5), std::make_optional(Relay::Caller()));  // the caller gone
  EXPECT_TRUE(relay.mayStart(1000));
  // The service that goes ends the rest.
  relay.start(9, 1000, 5);
  EXPECT_EQ(relay.serviceGone(5).size(), Relay::kMaxPendingPerUid);
  EXPECT_FALSE(relay.owes(5));
}

}  // namespace
}  // namespace qorvel
