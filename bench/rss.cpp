// qorvel-bench-rss PROGRAM [ARGUMENT...]: runs the program and writes its peak resident set, in
// kB, as the last line of standard error ("qorvel-bench-rss: N"); exits with its status. The
// program starts from this small process, so the figure is its own: a child forked from a large
// process counts that process's pages until it execs, and the peak keeps them.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const pid_t pid = ::fork();
  if (pid < 0) return 2;
  if (pid == 0) {
    ::execv(argv[1], argv + 1);
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  while (::wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) return 2;
  }
  std::fprintf(stderr, "qorvel-bench-rss: %ld\n", usage.ru_maxrss);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
