// The transport over the service manager daemon's Unix socket. The daemon carries every
// transaction: it answers those to handle 0 itself and forwards the others to the process that
// serves the object, then carries the answer back.
#pragma once

#include <memory>
#include <vector>

#include "platform/Transport.h"
#include "platform/UniqueFd.h"
#include "platform/socket/Frames.h"

namespace android {

class SocketTransport : public Transport {
 public:
  // Connects to the daemon's socket; null when nothing listens there.
  static std::unique_ptr<SocketTransport> connect(TransportHost& host);
  // A transport over a connected stream socket, the daemon's or a test's.
  SocketTransport(UniqueFd fd, TransportHost& host) : fd_(std::move(fd)), host_(host) {}

  status_t transact(uint32_t handle, uint32_t code, const Parcel& data, Parcel* reply,
                    uint32_t flags) override;
  void handleArrived(uint32_t handle, bool newProxy) override;
  void releaseHandle(uint32_t handle) override;
  status_t serve() override;

 private:
  bool send(const socketproto::OutFrame& frame);
  // Reads one whole frame; false when the connection ends or breaks the protocol. The payload
  // stays in frame_ until the next read.
  bool readFrame(socketproto::FrameHeader* header);
  bool serveIncoming();  // handles the kIncoming frame held in frame_

  UniqueFd fd_;
  TransportHost& host_;
  std::vector<uint8_t> frame_;
};

}  // namespace android
