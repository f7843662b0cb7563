/*
 * Checks that a TextOutput keeps its first write error and drops later output, even once its
 * descriptor turns writable.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/TextOutput.h"

namespace android {
namespace {

TEST(TextOutput, AFailedWriteStaysAnErrorAndWhatFollowsIsDropped) {
  FILE* file = std::tmpfile();
  // Writing to a descriptor opened read-only fails with EBADF, which the first flush below must
  // report.
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  {
    TextOutput out(fd, false, nullptr);
    out << "lost";
    out.flush();
    EXPECT_EQ(out.error(), EBADF);
    ::dup2(fileno(file), fd);  // writable from now on: a later write would succeed
    out << "after";
    out.flush();
    EXPECT_EQ(out.error(), EBADF);
  }
  EXPECT_EQ(std::ftell(file), 0);
  // After dup2, fd shares the temporary file's description, so an end offset of 0 shows nothing
  // reached the file.
  EXPECT_EQ(::lseek(fd, 0, SEEK_END), 0);
  ::close(fd);
  std::fclose(file);
}

}  // namespace
}  // namespace android
