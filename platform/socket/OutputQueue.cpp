#include "platform/socket/OutputQueue.h"

#include <sys/socket.h>

#include <cassert>
#include <cerrno>

namespace android::socketproto {

namespace {

// An output buffer larger than this goes back once all of it has been taken.
constexpr size_t kKeptOutput = 64 * 1024;

}  // namespace

void OutputQueue::push(const OutFrame& frame, std::optional<uid_t> onBehalf) {
  frame.appendTo(&out_);
  queued_ += frame.size();
  if (onBehalf) {
    marked_.push_back({queued_, frame.size(), onBehalf});
  } else if (frame.type() == kReply) {
    marked_.push_back({queued_, frame.size(), std::nullopt});
    unreadReplyBytes_ += frame.size();
  }
}

ssize_t OutputQueue::write(int fd, const Taken& taken) {
  size_t wrote = 0;
  while (sent_ < out_.size()) {
    const ssize_t sent =
        ::send(fd, out_.data() + sent_, out_.size() - sent_, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (sent <= 0) return -1;
    sent_ += static_cast<size_t>(sent);
    wrote += static_cast<size_t>(sent);
  }
  const uint64_t written = queued_ - unsent();
  while (!marked_.empty() && marked_.front().end <= written) {
    const Marked& done = marked_.front();
    if (done.onBehalf) {
      taken(*done.onBehalf, done.size);
    } else {
      assert(unreadReplyBytes_ >= done.size);
      unreadReplyBytes_ -= done.size;
    }
    marked_.pop_front();
  }
  if (sent_ == out_.size()) {
    // All taken: a buffer that once held a large frame goes back.
    if (out_.capacity() > kKeptOutput) std::vector<uint8_t>().swap(out_);
    out_.clear();
    sent_ = 0;
  } else if (sent_ > out_.size() / 2) {
    // Most is taken: move the rest to the front, so that the buffer does not grow with a
    // stream that the peer keeps up with.
    out_.erase(out_.begin(), out_.begin() + static_cast<ptrdiff_t>(sent_));
    sent_ = 0;
  }
  return static_cast<ssize_t>(wrote);
}

}  // namespace android::socketproto
