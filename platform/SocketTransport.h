// The transport over the service manager daemon's Unix socket. The daemon carries every
// transaction: it answers those to handle 0 itself and forwards the others to the process that
// serves the object, then carries the answer back.
#pragma once

#include <memory>
#include <vector>

#include "platform/SocketProtocol.h"
#include "platform/Transport.h"
#include "platform/UniqueFd.h"

namespace android {

class SocketTransport : public Transport {
 public:
  // Connects to the daemon's socket; null when nothing listens there.
  static std::unique_ptr<SocketTransport> connect();

  status_t transact(uint32_t handle, uint32_t code, const Parcel& data, Parcel* reply,
                    uint32_t flags) override;
  void handleArrived(uint32_t handle, bool newProxy) override;
  void releaseHandle(uint32_t handle) override;
  status_t serve() override;

 private:
  explicit SocketTransport(UniqueFd fd) : fd_(std::move(fd)) {}

  bool sendFrame(uint32_t type, const void* fields, size_t fieldsSize, const void* data,
                 size_t dataSize, const void* extra, size_t extraSize);
  // Reads one whole frame into frame_; false when the connection ends or breaks the protocol.
  bool readFrame(socketproto::FrameHeader* header);
  bool serveIncoming();  // handles the kIncoming frame held in frame_

  UniqueFd fd_;
  std::vector<uint8_t> frame_;
};

}  // namespace android
