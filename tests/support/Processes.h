// Running the qorvel programs as child processes, for the end-to-end tests and the benchmarks:
// a private mount namespace to give them a world of their own, programs started in the
// background or run to completion, and the service manager and test services started and
// awaited until they print "ready". No test framework is involved, so that the static
// programs that run inside the virtual machine can use it too.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace qorvel::testsupport {

// Enters a private mount namespace (with a user namespace when not root), makes every mount in
// it private and makes sure /run exists. `realRoot`, when given, tells whether the process is
// root of the real system, and so can play other users. False, with `error` set, if impossible.
bool enterPrivateNamespace(std::string* error, bool* realRoot = nullptr);

// Mounts a fresh, empty tmpfs over `path` (made first if missing), writable by everyone.
// Programs started afterwards see only what is put there: over /run it gives a world of its
// own. False, with `error` set, if the mount fails.
bool mountTmpfs(const std::string& path, std::string* error);

struct Result {
  int status = -1;  // exit status, or 128 + signal; -2 when the time limit ran out
  std::string out;
  std::string err;
  long maxRssKb = 0;  // the program's peak resident set size
};

// A program started in the background, killed and reaped when destroyed.
class Process {
 public:
  explicit Process(const std::vector<std::string>& argv, uid_t uid = static_cast<uid_t>(-1));
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  // Reads standard output until a line "ready". False if the process ends first or time runs out.
  bool waitReady(std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Sends `signal` and waits for the process to end; returns its status as Result::status.
  int stop(int signal);
  // Waits for the process to end by itself.
  int wait(std::chrono::milliseconds limit);
  // What it wrote on standard error so far (read after it ended).
  std::string drainErr();
  // Everything it writes on standard output until it closes it (what waitReady saw included).
  std::string readAll(std::chrono::milliseconds limit);
  // How many bytes it wrote on standard output that nobody has read yet, and how many the pipe
  // holds before the writer blocks.
  size_t unreadOut() const;
  size_t outCapacity() const;

 private:
  pid_t pid_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  int status_ = -1;
  std::string outSeen_;
};

// Runs a program to its end, with standard input closed, collecting its output.
Result runProgram(const std::vector<std::string>& argv,
                  std::chrono::milliseconds limit = std::chrono::seconds(30));

// Starts `bindir`/qorvel-servicemanager and waits until it is ready. On the kernel driver a
// manager that just ended may hold the context for a moment while the kernel releases it, so a
// refused start is tried again for about two seconds. `process` receives the last process
// started even when it failed (its standard error tells why); false, with `error` set, then.
bool startManager(const std::string& bindir, std::unique_ptr<Process>* process, std::string* error);

// Starts `bindir`/qorvel-testservice with these arguments, as `uid` if given, and waits until
// it is ready. `process` receives it in any case; false, with `error` set, if it never was.
bool startService(const std::string& bindir, const std::vector<std::string>& args,
                  std::unique_ptr<Process>* process, std::string* error,
                  uid_t uid = static_cast<uid_t>(-1));

// Programs that belong together, stopped with SIGTERM in the reverse order of their start
// (services first, the manager last) when the group is destroyed or stop() is called.
class ProcessGroup {
 public:
  ProcessGroup() = default;
  ~ProcessGroup() { stop(); }
  ProcessGroup(const ProcessGroup&) = delete;
  ProcessGroup& operator=(const ProcessGroup&) = delete;

  Process& add(std::unique_ptr<Process> process);
  // Stops every process; false if one of them did not exit with status 0 on SIGTERM.
  bool stop();

 private:
  std::vector<std::unique_ptr<Process>> processes_;
};

// The resident set size of a running process, from /proc/PID/status; -1 if unknown.
long residentKb(pid_t pid);
// Its peak resident set size so far (VmHWM); -1 if unknown.
long peakResidentKb(pid_t pid);

}  // namespace qorvel::testsupport
