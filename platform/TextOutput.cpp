/*
 * Text is appended to a per-stream buffer and written to the descriptor only on flush. Flush
 * happens when the buffer reaches kBufferLimit, at each end of line on a line-buffered stream, and
 * in the destructor. Each flush first flushes flushFirst_, so aerr writes out aout's text ahead of
 * its own.
 */
#include "platform/TextOutput.h"

#include <unistd.h>

#include <cerrno>

#include "platform/Parcel.h"

namespace android {
namespace {

constexpr size_t kBufferLimit = 64 * 1024;

// 0, or the errno value of the write that failed.
int writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    // write() may take fewer bytes than asked, so the loop advances past what it took and writes
    // the rest; EINTR retries the same bytes.
    ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data += written;
    size -= static_cast<size_t>(written);
  }
  return 0;
}

}  // namespace

TextOutput::TextOutput(int fd, bool isErrorStream, TextOutput* flushFirst)
    : fd_(fd), lineBuffered_(isErrorStream || ::isatty(fd) == 1), flushFirst_(flushFirst) {}

TextOutput::~TextOutput() {
  flush();
}

TextOutput& TextOutput::print(const char* text, size_t length) {
  buffer_.append(text, length);
  if (buffer_.size() >= kBufferLimit) flush();
  return *this;
}

TextOutput& TextOutput::endLine() {
  buffer_.push_back('\n');
  if (lineBuffered_ || buffer_.size() >= kBufferLimit) flush();
  return *this;
}

void TextOutput::flush() {
  if (flushFirst_ != nullptr) flushFirst_->flush();
  if (buffer_.empty()) return;
  // Only the first failure is stored: once error_ is set, or the stream started closed, later
  // buffers are discarded unwritten.
  if (error_ == 0) error_ = closed_ ? EBADF : writeAll(fd_, buffer_.data(), buffer_.size());
  buffer_.clear();
}

TextOutput& operator<<(TextOutput& to, const Parcel& parcel) {
  parcel.print(to, 0);
  return to;
}

}  // namespace android
