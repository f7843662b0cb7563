#include <gtest/gtest.h>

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

}  // namespace
}  // namespace qorvel
