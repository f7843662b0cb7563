// The server of direct calls in a process.
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <iterator>
#include <vector>

#include "platform/socket/DirectServer.h"
#include "platform/socket/PeerSocket.h"
#include "tests/unit/EchoHost.h"

namespace android {
namespace {

using socketproto::connectToPeer;

// In a child where getrandom fails: no token is made, and nobody can connect any more.
TEST(DirectServerTest, NoRandomTokenNoDirectCalls) {
  // The filter goes into a forked child because a seccomp filter cannot be removed and would bind
  // the test process.
  const pid_t child = ::fork();
  if (child == 0) {
    // Loads the system call number: getrandom gets ENOSYS, and every other call is allowed.
    sock_filter rules[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_getrandom, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(rules)), rules};
    // PR_SET_NO_NEW_PRIVS lets an unprivileged process install the filter. Exit status 2 marks a
    // setup failure, apart from 1, a connection that was let in.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
      ::_exit(2);
    }
    int ends[2];
    EchoHost host;
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) ::_exit(2);
    DirectServer server(host, ends[0]);
    if (!server.open()) ::_exit(2);
    const std::vector<uint8_t> address(server.address().begin(), server.address().end());
    // A token of 0 means none was made, and connecting to the server's own address must then give
    // an invalid socket.
    const bool refused =
        server.newToken(7) == 0 && !connectToPeer(address, ::getpid(), ::getuid(), false).valid();
    ::_exit(refused ? 0 : 1);
  }
  int status = -1;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace android
