// The rules of what connections hold and who pays for it, each a row: a few connections of a few
// users, what each holds and for whom, and what the rule answers.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "platform/socket/Charges.h"

namespace android::socketproto {
namespace {

constexpr uid_t kOwn = 500;  // the server's own user
constexpr Charges::Limits kLimits{.heldPerUid = 1000, .held = 300, .alwaysHeld = 20};

// A connection of a row: its id, its user, its input and unread replies, and the connection that
// pays for its input (0: itself).
struct Conn {
  Charges::Id id;
  uid_t uid;
  size_t input = 0;
  size_t replies = 0;
  Charges::Id paidBy = 0;
};

Charges with(const std::vector<Conn>& conns) {
  Charges charges(kLimits, kOwn);
  for (const Conn& conn : conns) charges.open(conn.id, conn.uid);
  for (const Conn& conn : conns) {
    charges.hold(conn.id, conn.input, conn.replies);
    if (conn.paidBy != 0) charges.setPayer(conn.id, Charges::Payer::connection(conn.paidBy));
  }
  return charges;
}

TEST(Charges, WhoIsReadPastTheTotal) {
  struct Row {
    const char* rule;
    std::vector<Conn> conns;
    Charges::Id asked;
    bool read;
  };
  const Row rows[] = {
      {"under the total everyone is read", {{1, 1, 200}, {2, 2, 99}}, 1, true},
      {"past it, a user over an equal share is not", {{1, 1, 200}, {2, 2, 100}}, 1, false},
      {"past it, a user under an equal share is", {{1, 1, 200}, {2, 2, 100}}, 2, true},
      {"a connection under one frame each way is, whatever its user holds",
       {{1, 1, 200}, {2, 2, 141}, {3, 2, 10, 9}},
       3,
       true},
      {"one at it is not", {{1, 1, 200}, {2, 2, 140}, {3, 2, 10, 10}}, 3, false},
      {"a service's answer, carried for its caller, always is, whatever its user holds",
       {{1, 1, 200}, {2, 2, 250, 0, 1}, {3, 2, 400}},
       2,
       true},
      {"while the caller pays for it", {{1, 1, 200}, {2, 2, 250, 0, 1}}, 1, false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(with(row.conns).mayRead(row.asked), row.read) << row.rule;
  }
}

TEST(Charges, WhoIsClosedPastAUsersCap) {
  struct Row {
    const char* rule;
    std::vector<Conn> conns;
    uid_t user;
    std::optional<Charges::Id> closed;
  };
  const Row rows[] = {
      {"within the cap nobody", {{1, 1, 600}, {2, 1, 400}}, 1, std::nullopt},
      {"past it the user's own connection charged the most", {{1, 1, 600}, {2, 1, 401}}, 1, 1},
      {"the most, wherever it is", {{1, 1, 300}, {2, 1, 500}, {3, 1, 201}}, 1, 2},
      {"unread replies count", {{1, 1, 10, 600}, {2, 1, 401}}, 1, 1},
      {"what a service carries is its caller's: the caller goes",
       {{1, 1, 200}, {2, 2, 900, 0, 1}},
       1,
       1},
      {"and never the service", {{1, 1, 200}, {2, 2, 900, 0, 1}}, 2, std::nullopt},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(with(row.conns).overCap(row.user), row.closed) << row.rule;
  }
}

TEST(Charges, WhoMakesRoomForANewcomer) {
  struct Row {
    const char* rule;
    std::vector<std::pair<uid_t, size_t>> connections;  // of each user
    size_t places;
    uid_t newcomer;
    std::optional<uid_t> from;
  };
  const Row rows[] = {
      {"the user holding the most, above its share", {{1, 8}, {2, 3}}, 12, 3, 1},
      {"a newcomer at its own share gets none", {{1, 8}, {2, 1}, {3, 4}}, 12, 3, std::nullopt},
      {"nobody at the share gives", {{1, 4}, {2, 4}}, 12, 3, std::nullopt},
      {"nobody at two gives, whatever the share", {{1, 2}, {2, 2}}, 4, 3, std::nullopt},
      {"one above two does", {{1, 3}, {2, 1}}, 4, 3, 1},
      {"root never gives", {{0, 10}, {2, 1}}, 12, 3, std::nullopt},
      {"nor the server's own user", {{kOwn, 10}, {2, 1}}, 12, 3, std::nullopt},
      {"root gets room beyond its share", {{0, 6}, {1, 6}}, 12, 0, 1},
  };
  for (const Row& row : rows) {
    Charges charges(kLimits, kOwn);
    Charges::Id id = 1;
    for (const auto& [uid, count] : row.connections) {
      for (size_t i = 0; i < count; ++i) charges.open(id++, uid);
    }
    EXPECT_EQ(charges.roomFrom(row.newcomer, row.places), row.from) << row.rule;
  }
}

TEST(Charges, ClosesLeaveNothingCharged) {
  // A caller that goes leaves its service's answer charged to nobody until the server says.
  Charges charges = with({{1, 1, 50}, {2, 2, 250, 0, 1}});
  EXPECT_EQ(charges.heldBy(1), 300u);
  EXPECT_EQ(charges.close(1), std::vector<Charges::Id>{2});
  EXPECT_EQ(charges.payer(2), Charges::Payer::nobody());
  EXPECT_EQ(charges.heldBy(1) + charges.heldBy(2), 0u);
  charges.setPayer(2, Charges::Payer::connection(2));
  EXPECT_EQ(charges.heldBy(2), 250u);

  // What waits for a service is its callers' users', until taken or the service goes.
  charges.queued(2, 1, 70);
  charges.queued(2, 3, 30);
  charges.taken(2, 1, 20);
  EXPECT_EQ(charges.waitingFrom(1), 50u);
  EXPECT_EQ(charges.waitingFrom(3, 2), 30u);
  charges.close(2);
  EXPECT_EQ(charges.waitingFrom(1) + charges.waitingFrom(3) + charges.held(), 0u);
}

}  // namespace
}  // namespace android::socketproto
