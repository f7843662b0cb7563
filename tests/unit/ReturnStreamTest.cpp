// The return stream reader against byte sequences captured from the binder driver (a Debian
// 6.1 kernel, 64-bit protocol 8) while qorvel ran, and against damaged copies of them.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/kernel/ReturnStream.h"
#include "tests/unit/HexBytes.h"

namespace android {
namespace {

using Step = ReturnReader::Step;

// A client pinging handle 0 with no context manager on the device.
constexpr char kDeadReply[] = "0c720000 05720000";

// A service registering itself: the driver asks it to take references on the object it sent,
// then confirms the transaction and delivers the manager's empty reply.
constexpr char kRegisterReply[] =
    "0c720000"
    "07721080 f027833200000000 f027833200000000"
    "08721080 f027833200000000 f027833200000000"
    "06720000"
    "03724080 0000000000000000 0000000000000000 00000000 00000000 00000000 00000000"
    "         0000000000000000 0000000000000000 00d04f3c3c7f0000 00d04f3c3c7f0000";

// The reply to a service lookup: 24 bytes holding one object, listed at offset 0.
constexpr char kLookupReply[] =
    "0c720000 06720000"
    "03724080 0000000000000000 0000000000000000 00000000 00000000 00000000 00000000"
    "         1800000000000000 0800000000000000 00905d671a7f0000 18905d671a7f0000";

// A failing service's answer: TF_STATUS_CODE, four bytes of status.
constexpr char kStatusReply[] =
    "0c720000 06720000"
    "03724080 0000000000000000 0000000000000000 00000000 08000000 00000000 00000000"
    "         0400000000000000 0000000000000000 004045e1d17f0000 084045e1d17f0000";

// The context manager receiving a ping ('_PNG') from pid 0x65, uid 0.
constexpr char kManagerPing[] =
    "0c720000"
    "02724080 0000000000000000 0000000000000000 474e505f 00000000 65000000 00000000"
    "         0000000000000000 0000000000000000 00b0fcd5187f0000 00b0fcd5187f0000";

// The context manager learning that a service died, then that its notice was cleared.
constexpr char kDeadBinder[] = "0c720000 0f720880 0300000003000000";
constexpr char kClearDone[] = "0c720000 10720880 0300000003000000";

std::vector<ReturnEvent> readAll(const std::vector<uint8_t>& bytes, Step* last,
                                 size_t* position = nullptr) {
  ReturnReader reader(bytes);
  std::vector<ReturnEvent> events;
  ReturnEvent event;
  while ((*last = reader.next(&event)) == Step::kEvent) events.push_back(event);
  if (position != nullptr) *position = reader.position();
  return events;
}

std::vector<ReturnKind> kindsOf(const std::vector<ReturnEvent>& events) {
  std::vector<ReturnKind> kinds;
  for (const ReturnEvent& event : events) kinds.push_back(event.kind);
  return kinds;
}

TEST(ReturnStream, EmptyStreamEndsAtOnce) {
  std::vector<uint8_t> none;
  ReturnReader reader(none);
  ReturnEvent event;
  EXPECT_EQ(reader.next(&event), Step::kEnd);
  EXPECT_EQ(reader.position(), 0u);
}

TEST(ReturnStream, DeadReply) {
  Step last;
  auto events = readAll(hexBytes(kDeadReply), &last);
  EXPECT_EQ(last, Step::kEnd);
  EXPECT_EQ(kindsOf(events), (std::vector{ReturnKind::kNoop, ReturnKind::kDeadReply}));
}

TEST(ReturnStream, ReferenceRequestsThenReply) {
  Step last;
  auto events = readAll(hexBytes(kRegisterReply), &last);
  ASSERT_EQ(last, Step::kEnd);
  ASSERT_EQ(kindsOf(events),
            (std::vector{ReturnKind::kNoop, ReturnKind::kIncRefs, ReturnKind::kAcquire,
                         ReturnKind::kTransactionComplete, ReturnKind::kReply}));
  EXPECT_EQ(events[1].object.ptr, 0x328327f0u);
  EXPECT_EQ(events[1].object.cookie, 0x328327f0u);
  EXPECT_EQ(events[2].command, static_cast<uint32_t>(BR_ACQUIRE));
  EXPECT_EQ(events[2].object.cookie, 0x328327f0u);
  const binder_transaction_data& reply = events[4].transaction;
  EXPECT_EQ(reply.data_size, 0u);
  EXPECT_EQ(reply.offsets_size, 0u);
  EXPECT_EQ(reply.data.ptr.buffer, 0x7f3c3c4fd000u);
}

TEST(ReturnStream, ReplyWithObject) {
  Step last;
  auto events = readAll(hexBytes(kLookupReply), &last);
  ASSERT_EQ(last, Step::kEnd);
  ASSERT_EQ(events.size(), 3u);
  const binder_transaction_data& reply = events[2].transaction;
  EXPECT_EQ(events[2].kind, ReturnKind::kReply);
  EXPECT_EQ(reply.flags, 0u);
  EXPECT_EQ(reply.data_size, 24u);
  EXPECT_EQ(reply.offsets_size, 8u);
  EXPECT_EQ(reply.data.ptr.buffer, 0x7f1a675d9000u);
  EXPECT_EQ(reply.data.ptr.offsets, 0x7f1a675d9018u);
}

TEST(ReturnStream, ReplyWithStatusCode) {
  Step last;
  auto events = readAll(hexBytes(kStatusReply), &last);
  ASSERT_EQ(last, Step::kEnd);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2].kind, ReturnKind::kReply);
  EXPECT_EQ(events[2].transaction.flags, static_cast<uint32_t>(TF_STATUS_CODE));
  EXPECT_EQ(events[2].transaction.data_size, 4u);
}

TEST(ReturnStream, IncomingTransactionCarriesSender) {
  Step last;
  auto events = readAll(hexBytes(kManagerPing), &last);
  ASSERT_EQ(last, Step::kEnd);
  ASSERT_EQ(events.size(), 2u);
  const binder_transaction_data& call = events[1].transaction;
  EXPECT_EQ(events[1].kind, ReturnKind::kTransaction);
  EXPECT_EQ(call.code, 0x5F504E47u);
  EXPECT_EQ(call.sender_pid, 0x65);
  EXPECT_EQ(call.sender_euid, 0u);
  EXPECT_EQ(call.target.ptr, 0u);
}

TEST(ReturnStream, DeathNotices) {
  Step last;
  auto dead = readAll(hexBytes(kDeadBinder), &last);
  ASSERT_EQ(last, Step::kEnd);
  ASSERT_EQ(dead.size(), 2u);
  EXPECT_EQ(dead[1].kind, ReturnKind::kDeadBinder);
  EXPECT_EQ(dead[1].cookie, 0x0000000300000003u);
  auto cleared = readAll(hexBytes(kClearDone), &last);
  ASSERT_EQ(cleared.size(), 2u);
  EXPECT_EQ(cleared[1].kind, ReturnKind::kClearDeathNotificationDone);
  EXPECT_EQ(cleared[1].cookie, 0x0000000300000003u);
}

TEST(ReturnStream, TruncatedTransactionStopsBeforeIt) {
  std::vector<uint8_t> bytes = hexBytes(kLookupReply);
  // Every cut inside the BR_REPLY leaves the two commands before it readable and no more.
  const size_t replyStart = 8;
  for (size_t cut = replyStart + 1; cut < bytes.size(); ++cut) {
    std::vector<uint8_t> shortened(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(cut));
    Step last;
    size_t position;
    auto events = readAll(shortened, &last, &position);
    EXPECT_EQ(last, Step::kMalformed) << "cut at " << cut;
    EXPECT_EQ(events.size(), 2u) << "cut at " << cut;
    EXPECT_EQ(position, replyStart) << "cut at " << cut;
  }
}

TEST(ReturnStream, TruncatedSmallCommands) {
  for (const char* recorded : {kDeadBinder, kRegisterReply}) {
    std::vector<uint8_t> bytes = hexBytes(recorded);
    bytes.pop_back();
    Step last;
    readAll(bytes, &last);
    EXPECT_EQ(last, Step::kMalformed);
  }
  // Fewer bytes than a command code.
  std::vector<uint8_t> partialCode = hexBytes("0c720000 0672");
  Step last;
  auto events = readAll(partialCode, &last);
  EXPECT_EQ(last, Step::kMalformed);
  EXPECT_EQ(events.size(), 1u);
}

TEST(ReturnStream, UnknownCommandIsSkippedBySize) {
  // A return code this reader does not know ('r', number 99) with an 8-byte payload, between
  // two known ones.
  const uint32_t unknown = _IOR('r', 99, uint64_t);
  std::vector<uint8_t> bytes = hexBytes("0c720000");
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(unknown >> (8 * i)));
  for (int i = 0; i < 8; ++i) bytes.push_back(0xAA);
  const std::vector<uint8_t> tail = hexBytes("06720000");
  bytes.insert(bytes.end(), tail.begin(), tail.end());
  Step last;
  auto events = readAll(bytes, &last);
  ASSERT_EQ(last, Step::kEnd);
  ASSERT_EQ(kindsOf(events),
            (std::vector{ReturnKind::kNoop, ReturnKind::kOther, ReturnKind::kTransactionComplete}));
  EXPECT_EQ(events[1].command, unknown);
}

TEST(ReturnStream, CodeOfAnotherTypeIsMalformed) {
  // A command code ('c', BC_ENTER_LOOPER) where a return code belongs: its size means nothing
  // here, so the reader cannot go on.
  Step last;
  size_t position;
  auto events = readAll(hexBytes("0c720000 0c630000 0c720000"), &last, &position);
  EXPECT_EQ(last, Step::kMalformed);
  EXPECT_EQ(events.size(), 1u);
  EXPECT_EQ(position, 4u);
}

TEST(ReturnStream, ErrorCarriesItsCode) {
  Step last;
  auto events = readAll(hexBytes("00720480 eaffffff"), &last);
  ASSERT_EQ(last, Step::kEnd);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, ReturnKind::kError);
  EXPECT_EQ(events[0].error, -22);
}

TEST(ReturnStream, FailedAndFrozenReplies) {
  Step last;
  auto events = readAll(hexBytes("11720000 12720000"), &last);
  ASSERT_EQ(last, Step::kEnd);
  EXPECT_EQ(kindsOf(events), (std::vector{ReturnKind::kFailedReply, ReturnKind::kFrozenReply}));
}

TEST(ReturnStream, TransactionWithSecurityContext) {
  // BR_TRANSACTION_SEC_CTX: the transaction followed by a context pointer, 72 bytes in all.
  std::vector<uint8_t> bytes(4 + sizeof(binder_transaction_data_secctx), 0);
  const uint32_t command = BR_TRANSACTION_SEC_CTX;
  std::memcpy(bytes.data(), &command, 4);
  binder_transaction_data_secctx call{};
  call.transaction_data.code = 7;
  call.transaction_data.sender_euid = 1000;
  call.secctx = 0x1234;
  std::memcpy(bytes.data() + 4, &call, sizeof(call));
  const std::vector<uint8_t> tail = hexBytes("0c720000");
  bytes.insert(bytes.end(), tail.begin(), tail.end());
  Step last;
  auto events = readAll(bytes, &last);
  ASSERT_EQ(last, Step::kEnd);
  ASSERT_EQ(kindsOf(events), (std::vector{ReturnKind::kTransaction, ReturnKind::kNoop}));
  EXPECT_EQ(events[0].transaction.code, 7u);
  EXPECT_EQ(events[0].transaction.sender_euid, 1000u);
}

}  // namespace
}  // namespace android
