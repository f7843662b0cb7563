// The process's two standard streams, aout and aerr. In an object of their own, so that a
// program that never writes on them (a service printing nothing, say) has neither.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/TextOutput.h"

namespace android {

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
