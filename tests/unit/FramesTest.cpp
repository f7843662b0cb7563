/*
 * Round-trips listen frames through the parser. An address of zero bytes or of more than
 * kMaxAddressBytes must be refused, while one byte and the maximum must be accepted.
 */
#include <gtest/gtest.h>

#include <vector>

#include "platform/socket/Frames.h"

namespace android::socketproto {
namespace {

TEST(Frames, AListenAddressIsOneToTheMostBytes) {
  for (size_t size : {size_t{0}, size_t{1}, kMaxAddressBytes, kMaxAddressBytes + 1}) {
    const std::vector<uint8_t> address(size, 'a');
    std::vector<uint8_t> bytes;
    OutFrame::listen(address).appendTo(&bytes);
    InFrame<ListenFields> frame;
    // The parser gets only the body after the FrameHeader.
    const bool parsed = parseListen(
        {bytes.data() + sizeof(FrameHeader), bytes.size() - sizeof(FrameHeader)}, &frame);
    EXPECT_EQ(parsed, size != 0 && size <= kMaxAddressBytes) << size;
  }
}

}  // namespace
}  // namespace android::socketproto
