// What a server has queued for one connection until its peer takes it: the bytes, and which of
// them are replies (what the peer leaves unread, counted against it) and which were queued on
// another user's behalf (counted as that user's until taken).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

#include "platform/socket/Frames.h"

namespace android::socketproto {

class OutputQueue {
 public:
  // A user and the bytes queued on its behalf that the peer has taken.
  using Taken = std::function<void(uid_t uid, size_t bytes)>;

  void push(const OutFrame& frame, std::optional<uid_t> onBehalf);
  // Writes what the peer takes now, without blocking: the bytes written, or -1 when the peer
  // cannot be written to. `taken` hears of each frame queued on another's behalf once it has
  // all gone.
  ssize_t write(int fd, const Taken& taken);

  size_t unsent() const { return out_.size() - sent_; }
  size_t unreadReplies() const { return unreadReplyBytes_; }

 private:
  struct Marked {
    uint64_t end;  // where it ends in the stream of all bytes queued
    size_t size;
    std::optional<uid_t> onBehalf;  // none: a reply
  };

  std::vector<uint8_t> out_;
  size_t sent_ = 0;
  uint64_t queued_ = 0;  // bytes ever queued
  std::deque<Marked> marked_;
  size_t unreadReplyBytes_ = 0;
};

}  // namespace android::socketproto
