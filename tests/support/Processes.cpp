/*
 * Starts and supervises helper programs for tests. spawn forks a child with standard input on
 * /dev/null and its standard output and error on pipes, optionally under another uid. Process
 * wraps one child: it reads its output without blocking, waits for a "ready" line, and reaps it or
 * kills it. runProgram runs a program to the end, collecting both outputs, the exit status and the
 * peak memory. The namespace and tmpfs helpers isolate mounts, startManager and startService
 * launch the binaries under bindir and wait for them to be ready, and ProcessGroup stops what it
 * holds in reverse order.
 */
#include "Processes.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

namespace qorvel::testsupport {

using namespace std::chrono;

namespace {

// There is no O_CREAT, so the file must already exist; success needs the whole text in a single
// write call, which the uid_map and gid_map files below rely on.
bool writeText(const char* path, const std::string& text) {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// Gives shell-style codes: an exit returns its code, and a death by signal returns 128 plus the
// signal (SIGKILL, 9, gives 137); anything else returns -1.
int decodeStatus(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

// Starts argv[0] with standard input closed and the two output pipes; returns the pid.
pid_t spawn(const std::vector<std::string>& argv, int* outFd, int* errFd, uid_t uid) {
  // The pipes are close-on-exec; the dup2 copies onto 1 and 2 clear that flag, so the executed
  // program keeps only its standard streams.
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return -1;
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return -1;
  }
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) {
      ::dup2(devnull, 0);
    } else {
      ::close(0);  // no /dev/null in this world: a closed standard input reads nothing too
    }
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    // The group is set before the user because a non-root process can no longer change its group
    // after setuid; like a shell, a failed switch exits 126 and a failed exec exits 127.
    if (uid != static_cast<uid_t>(-1) && (::setgid(uid) != 0 || ::setuid(uid) != 0)) _exit(126);
    ::execv(args[0], args.data());
    _exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  if (pid < 0) {
    ::close(out[0]);
    ::close(err[0]);
    return -1;
  }
  *outFd = out[0];
  *errFd = err[0];
  return pid;
}

// Reads whatever `fd` has now, without blocking; false at end of file.
bool readAvailable(int fd, std::string* into) {
  // Needs a non-blocking fd; on a blocking one it would wait for end of file.
  char buffer[65536];
  for (;;) {
    ssize_t got = ::read(fd, buffer, sizeof(buffer));
    if (got > 0) {
      into->append(buffer, static_cast<size_t>(got));
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    // True only for EAGAIN (nothing more for now); end of file and any other error give false.
    return got < 0 && errno == EAGAIN;
  }
}

}  // namespace

bool enterPrivateNamespace(std::string* error, bool* realRoot) {
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  bool root = false;
  // Root needs only a mount namespace; anyone else gets a user namespace whose uid 0 is mapped to
  // the caller's uid.
  if (uid == 0 && ::unshare(CLONE_NEWNS) == 0) {
    // Real root: a mount namespace is enough, and other users can be played for real.
    root = true;
  } else if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0) {
    // An unprivileged process must deny setgroups before it may write gid_map.
    if (!writeText("/proc/self/setgroups", "deny") ||
        !writeText("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !writeText("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
      *error = "cannot map the user namespace";
      return false;
    }
  } else {
    *error = std::string("cannot enter a private namespace: ") + std::strerror(errno);
    return false;
  }
  // Recursively private, so that mounts made from here on do not propagate to the parent
  // namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    *error = std::string("cannot make mounts private: ") + std::strerror(errno);
    return false;
  }
  ::mkdir("/run", 0755);
  if (realRoot != nullptr) *realRoot = root;
  return true;
}

bool mountTmpfs(const std::string& path, std::string* error) {
  ::mkdir(path.c_str(), 0755);
  // mode=0777 lets children running under other uids write there too.
  if (::mount("tmpfs", path.c_str(), "tmpfs", 0, "mode=0777") != 0) {
    *error = "cannot mount a tmpfs over " + path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

Process::Process(const std::vector<std::string>& argv, uid_t uid) {
  pid_ = spawn(argv, &outFd_, &errFd_, uid);
  // Non-blocking pipes keep waitReady, readAll and drainErr from stalling in read.
  if (pid_ > 0) {
    ::fcntl(outFd_, F_SETFL, O_NONBLOCK);
    ::fcntl(errFd_, F_SETFL, O_NONBLOCK);
  }
}

Process::~Process() {
  // Kills only a child that has not been reaped yet.
  if (pid_ > 0 && status_ < 0) stop(SIGKILL);
  if (outFd_ >= 0) ::close(outFd_);
  if (errFd_ >= 0) ::close(errFd_);
}

bool Process::waitReady(milliseconds limit) {
  if (pid_ <= 0) return false;
  const auto deadline = steady_clock::now() + limit;
  // Output read while waiting stays in outSeen_, so readAll still returns it later.
  while (outSeen_.find("ready\n") == std::string::npos) {
    const auto left = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
    if (left <= 0) return false;
    pollfd wait{outFd_, POLLIN, 0};
    if (::poll(&wait, 1, static_cast<int>(left)) < 0 && errno != EINTR) return false;
    if (!readAvailable(outFd_, &outSeen_) && outSeen_.find("ready\n") == std::string::npos) {
      return false;  // it closed its output without being ready
    }
  }
  return true;
}

int Process::wait(milliseconds limit) {
  // A reaped status is cached; a timeout returns -1 without caching it, so a later call can wait
  // again. The child is checked with WNOHANG every millisecond.
  if (status_ >= 0 || pid_ <= 0) return status_;
  const auto deadline = steady_clock::now() + limit;
  for (;;) {
    int raw = 0;
    pid_t done = ::waitpid(pid_, &raw, WNOHANG);
    if (done == pid_) return status_ = decodeStatus(raw);
    if (done < 0) return status_ = -1;
    if (steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(milliseconds(1));
  }
}

int Process::stop(int signal) {
  if (status_ >= 0 || pid_ <= 0) return status_;
  ::kill(pid_, signal);
  // Escalates to SIGKILL after 10 s; returns -1 if the child is still unreaped 20 s after the
  // first signal.
  int status = wait(seconds(10));
  if (status < 0) {
    ::kill(pid_, SIGKILL);
    status = wait(seconds(10));
  }
  return status;
}

std::string Process::readAll(milliseconds limit) {
  if (outFd_ < 0) return outSeen_;
  const auto deadline = steady_clock::now() + limit;
  for (;;) {
    const auto left = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
    if (left <= 0) break;
    pollfd wait{outFd_, POLLIN, 0};
    if (::poll(&wait, 1, static_cast<int>(left)) < 0 && errno != EINTR) break;
    // Stops at end of file, on a read error or at the limit.
    if (!readAvailable(outFd_, &outSeen_)) break;
  }
  return outSeen_;
}

size_t Process::unreadOut() const {
  int bytes = 0;
  if (outFd_ < 0 || ::ioctl(outFd_, FIONREAD, &bytes) != 0) return 0;
  return static_cast<size_t>(bytes);
}

// Together with unreadOut, this shows how close the child is to blocking on a full pipe.
size_t Process::outCapacity() const {
  const int size = outFd_ < 0 ? -1 : ::fcntl(outFd_, F_GETPIPE_SZ);
  return size < 0 ? 0 : static_cast<size_t>(size);
}

std::string Process::drainErr() {
  std::string err;
  if (errFd_ >= 0) readAvailable(errFd_, &err);
  return err;
}

Result runProgram(const std::vector<std::string>& argv, milliseconds limit) {
  Result result;
  int outFd = -1, errFd = -1;
  pid_t pid = spawn(argv, &outFd, &errFd, static_cast<uid_t>(-1));
  if (pid < 0) return result;
  const auto deadline = steady_clock::now() + limit;
  // A negative fd is ignored by poll, so closed streams drop out of the loop.
  pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
  std::string* into[2] = {&result.out, &result.err};
  int open = 2;
  bool timedOut = false;
  while (open > 0) {
    const auto left = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
    if (left <= 0) {
      // The status becomes -2, which tells a timeout apart from decodeStatus's -1; the open pipes
      // are closed below.
      timedOut = true;
      ::kill(pid, SIGKILL);
      break;
    }
    if (::poll(fds, 2, static_cast<int>(left)) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[65536];
      ssize_t got = ::read(fds[i].fd, buffer, sizeof(buffer));
      if (got > 0) {
        into[i]->append(buffer, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (pollfd& fd : fds) {
    if (fd.fd >= 0) ::close(fd.fd);
  }
  int raw = 0;
  rusage usage{};
  // A blocking wait4 reaps the child and fills in its rusage; on Linux ru_maxrss is in kilobytes.
  while (::wait4(pid, &raw, 0, &usage) < 0 && errno == EINTR) {
  }
  result.status = timedOut ? -2 : decodeStatus(raw);
  result.maxRssKb = usage.ru_maxrss;
  return result;
}

bool startManager(const std::string& bindir, std::unique_ptr<Process>* process,
                  std::string* error) {
  // Up to 101 attempts, 20 ms apart; each failed attempt is killed before the next one.
  for (int attempt = 0;; ++attempt) {
    *process =
        std::make_unique<Process>(std::vector<std::string>{bindir + "/qorvel-servicemanager"});
    if ((*process)->waitReady()) return true;
    if (attempt == 100) {
      *error = "the service manager did not start: " + (*process)->drainErr();
      return false;
    }
    (*process)->stop(SIGKILL);
    std::this_thread::sleep_for(milliseconds(20));
  }
}

bool startService(const std::string& bindir, const std::vector<std::string>& args,
                  std::unique_ptr<Process>* process, std::string* error, uid_t uid) {
  std::vector<std::string> argv{bindir + "/qorvel-testservice"};
  argv.insert(argv.end(), args.begin(), args.end());
  // The host is ready once it has registered every name, so the wait grows with the names: 25
  // ms more for each, on top of the usual 30 s. Ten thousand take well under a second
  // natively, and up to about 80 s on the kernel driver in a busy VM under emulation.
  long names = 0;
  long count = 1;
  // For example, args {"a", "b", "--count", "3"} give names 2 and count 3, so the wait is 30 s
  // plus 25 ms times 6, that is 30.15 s. A count that does not parse becomes 0 and is raised to 1.
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--count" && i + 1 < args.size()) {
      count = std::max(1L, std::atol(args[++i].c_str()));
    } else if (args[i] == "--descriptor" || args[i] == "--behavior" || args[i] == "--log") {
      ++i;  // its value
    } else if (args[i].rfind("--", 0) != 0) {
      ++names;
    }
  }
  names *= count;
  *process = std::make_unique<Process>(argv, uid);
  if ((*process)->waitReady(seconds(30) + milliseconds(25) * names)) return true;
  *error = "qorvel-testservice did not start: " + (*process)->drainErr();
  return false;
}

Process& ProcessGroup::add(std::unique_ptr<Process> process) {
  processes_.push_back(std::move(process));
  return *processes_.back();
}

bool ProcessGroup::stop() {
  bool clean = true;
  while (!processes_.empty()) {
    // Stops the last added process first; any exit other than 0 after SIGTERM, a kill included,
    // makes the result false.
    if (processes_.back()->stop(SIGTERM) != 0) clean = false;
    processes_.pop_back();
  }
  return clean;
}

namespace {

// A "Vm...:" field of /proc/PID/status, in kB; -1 when it cannot be read.
long statusKb(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // Takes the first line that starts with the field; stol skips the leading spaces and stops at
    // " kB".
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(field.size()));
  }
  return -1;
}

}  // namespace

long residentKb(pid_t pid) {
  return statusKb(pid, "VmRSS:");
}

long peakResidentKb(pid_t pid) {
  return statusKb(pid, "VmHWM:");
}

}  // namespace qorvel::testsupport
