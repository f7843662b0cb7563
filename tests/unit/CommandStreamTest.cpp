// The command writer against the command streams that qorvel's programs wrote to the binder
// driver (captured on a Debian 6.1 kernel, 64-bit protocol 8).
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/kernel/CommandStream.h"
#include "tests/unit/HexBytes.h"

namespace android {
namespace {

// Copies the pending stream, size() bytes from data(), into a plain vector so it can be compared
// with hexBytes.
std::vector<uint8_t> written(const CommandWriter& writer) {
  return std::vector<uint8_t>(writer.data(), writer.data() + writer.size());
}

TEST(CommandStream, PingTransaction) {
  CommandWriter writer;
  // Handle 0 and an empty payload leave every field but the code at zero. The code 0x5F504E47
  // appears byte-reversed as 474e505f because the stream is little-endian.
  writer.transaction(0, 0x5F504E47, 0, TransactionPayload{});
  // The command word 0x40406300 carries 0x40 = 64 in its ioctl size bits. Those 64 bytes are
  // target, cookie, code, flags, pid, euid, two sizes and two pointers.
  EXPECT_EQ(written(writer),
            hexBytes("00634040 0000000000000000 0000000000000000 474e505f 00000000 00000000"
                     "00000000 0000000000000000 0000000000000000 0000000000000000"
                     "0000000000000000"));
}

TEST(CommandStream, TransactionPointsAtParcelBytes) {
  const uint8_t data[24] = {};
  const binder_size_t offsets[1] = {0};
  CommandWriter writer;
  // One offset gives offsets_size 8, because the count is scaled by the 8-byte binder_size_t of
  // the 64-bit protocol.
  writer.transaction(3, 1, TF_ONE_WAY, TransactionPayload{data, sizeof(data), offsets, 1});
  ASSERT_EQ(writer.size(), 4 + sizeof(binder_transaction_data));
  uint32_t command;
  binder_transaction_data sent;
  std::memcpy(&command, writer.data(), 4);
  std::memcpy(&sent, writer.data() + 4, sizeof(sent));
  EXPECT_EQ(command, static_cast<uint32_t>(BC_TRANSACTION));
  EXPECT_EQ(sent.target.handle, 3u);
  EXPECT_EQ(sent.code, 1u);
  EXPECT_EQ(sent.flags, static_cast<uint32_t>(TF_ONE_WAY));
  EXPECT_EQ(sent.data_size, 24u);
  EXPECT_EQ(sent.offsets_size, 8u);
  // The stream records the caller's own addresses rather than a copy of the bytes, so data and
  // offsets must stay alive until the driver has read the stream.
  EXPECT_EQ(sent.data.ptr.buffer, reinterpret_cast<uintptr_t>(data));
  EXPECT_EQ(sent.data.ptr.offsets, reinterpret_cast<uintptr_t>(offsets));
}

TEST(CommandStream, ManagerKeepsAService) {
  // What the context manager wrote after an add request: hold the handle, watch it, free the
  // request, reply with no data.
  CommandWriter writer;
  // Each command word holds the size of its argument: 05630440 takes a 4-byte handle, 0e630c40 a
  // 12-byte handle and cookie, and 03630840 an 8-byte buffer address.
  writer.acquire(1);
  writer.requestDeathNotification(1, 0x0000000100000001);
  writer.freeBuffer(0x7f18d5fcb000);
  writer.reply(0, TransactionPayload{});
  EXPECT_EQ(written(writer),
            hexBytes("05630440 01000000"
                     "0e630c40 01000000 0100000001000000"
                     "03630840 00b0fcd5187f0000"
                     "01634040 0000000000000000 0000000000000000 00000000 00000000 00000000"
                     "00000000 0000000000000000 0000000000000000 0000000000000000"
                     "0000000000000000"));
}

TEST(CommandStream, ManagerLetsADeadServiceGo) {
  CommandWriter writer;
  writer.deadBinderDone(0x0000000300000003);
  writer.clearDeathNotification(3, 0x0000000300000003);
  writer.release(3);
  EXPECT_EQ(written(writer), hexBytes("10630840 0300000003000000"
                                      "0f630c40 03000000 0300000003000000"
                                      "06630440 03000000"));
}

TEST(CommandStream, ServiceAnswersReferenceRequests) {
  const binder_ptr_cookie object{0x328327f0, 0x328327f0};
  CommandWriter writer;
  writer.incRefsDone(object);
  writer.acquireDone(object);
  writer.freeBuffer(0x7f3c3c4fd000);
  // enterLooper takes no argument, so its word 0c630000 has size zero and nothing follows it.
  writer.enterLooper();
  EXPECT_EQ(written(writer), hexBytes("08631040 f027833200000000 f027833200000000"
                                      "09631040 f027833200000000 f027833200000000"
                                      "03630840 00d04f3c3c7f0000"
                                      "0c630000"));
}

TEST(CommandStream, StatusReply) {
  const int32_t status = -38;
  CommandWriter writer;
  // The status goes out as a 4-byte reply body marked TF_STATUS_CODE and is pointed at, not
  // copied, so it must outlive the write.
  writer.replyStatus(&status);
  ASSERT_EQ(writer.size(), 4 + sizeof(binder_transaction_data));
  uint32_t command;
  binder_transaction_data sent;
  std::memcpy(&command, writer.data(), 4);
  std::memcpy(&sent, writer.data() + 4, sizeof(sent));
  EXPECT_EQ(command, static_cast<uint32_t>(BC_REPLY));
  EXPECT_EQ(sent.flags, static_cast<uint32_t>(TF_STATUS_CODE));
  EXPECT_EQ(sent.data_size, 4u);
  EXPECT_EQ(sent.offsets_size, 0u);
  EXPECT_EQ(sent.data.ptr.buffer, reinterpret_cast<uintptr_t>(&status));
}

TEST(CommandStream, ConsumeDropsWhatTheDriverTook) {
  CommandWriter writer;
  writer.acquire(1);
  writer.release(2);
  // acquire(1) is 4 bytes of command plus 4 of handle, so dropping 8 leaves exactly the release.
  writer.consume(8);
  EXPECT_EQ(written(writer), hexBytes("06630440 02000000"));
  // Dropping more than the writer holds empties it instead of failing.
  writer.consume(100);
  EXPECT_TRUE(writer.empty());
}

}  // namespace
}  // namespace android
