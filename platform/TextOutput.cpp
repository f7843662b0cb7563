#include "platform/TextOutput.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/Parcel.h"
#include "platform/String8.h"

namespace android {
namespace {

constexpr size_t kBufferLimit = 64 * 1024;

// 0, or the errno value of the write that failed.
int writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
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
  if (error_ == 0) error_ = closed_ ? EBADF : writeAll(fd_, buffer_.data(), buffer_.size());
  buffer_.clear();
}

TextOutput& operator<<(TextOutput& to, const String8& text) {
  return to.print(text.string());
}

TextOutput& operator<<(TextOutput& to, const Parcel& parcel) {
  parcel.print(to, 0);
  return to;
}

void openClosedStandardDescriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // open() takes the lowest free descriptor: this one, as the lower ones are open by now.
    const int opened = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (opened != fd && opened >= 0) ::close(opened);
    if (fd == STDOUT_FILENO) aout.startedClosed();
  }
}

// Built on first use, so that objects constructed before them may already write, and kept to
// the end of the process, when their destructors write out what is left.
namespace {
struct Streams {
  TextOutput out{STDOUT_FILENO, false, nullptr};
  TextOutput err{STDERR_FILENO, true, &out};
};
Streams& streams() {
  static Streams instance;
  return instance;
}
}  // namespace

TextOutput& aout = streams().out;
TextOutput& aerr = streams().err;

}  // namespace android
