/*
 * Builds and reads the socket frames of a caller connected straight to a service, bypassing the
 * manager: open the connection, encode one call, read one reply, or skip ahead to a frame of a
 * given type.
 */
#include "Hostile.h"

#include "RawPeer.h"
#include "platform/socket/PeerSocket.h"

namespace qorvel::e2e {

using namespace android;
using namespace android::socketproto;

UniqueFd connectDirect(const DirectRef& ref) {
  return connectToPeer({ref.address, ref.addressSize}, ref.pid, ref.uid, false);
}

std::string callBytes(const DirectRef& ref, uint64_t token, const Parcel& data) {
  std::vector<uint8_t> bytes;
  OutFrame::call(CallFields{ref.cookie, token, 1, 0, static_cast<uint32_t>(data.dataSize()), 0},
                 {data.data(), data.dataSize()})
      .appendTo(&bytes);
  // The encoded frame is handed back as a string so tests can repeat it or cut it short.
  return std::string(bytes.begin(), bytes.end());
}

status_t directReply(int fd, std::string* data) {
  FrameHeader header;
  // A short read, a frame other than a reply or an unparsable payload all give UNKNOWN_ERROR;
  // otherwise the reply's own status.
  if (!readExactly(fd, &header, sizeof(header)) || header.type != kReply) return UNKNOWN_ERROR;
  std::vector<uint8_t> payload(header.size);
  InFrame<ReplyFields> reply;
  if (!readExactly(fd, payload.data(), payload.size()) || !parseReply(payload, &reply)) {
    return UNKNOWN_ERROR;
  }
  if (data != nullptr) data->assign(reply.data.begin(), reply.data.end());
  return reply.fields.status;
}

bool nextFrame(int fd, uint32_t type, std::vector<uint8_t>* payload) {
  for (;;) {
    FrameHeader header;
    if (!readExactly(fd, &header, sizeof(header))) return false;
    // Skipped frames are still read in full, so the next header starts at a frame boundary.
    payload->resize(header.size);
    if (!readExactly(fd, payload->data(), payload->size())) return false;
    if (header.type == type) return true;
  }
}

}  // namespace qorvel::e2e
