// Runs the real programs for the end-to-end tests: qorvel, qorvel-servicemanager and
// qorvel-testservice, each a child process with its own pipes.
//
// Every test gets a world of its own: a fresh tmpfs over /run inside the private mount namespace
// that the test program entered at start, so the service manager's socket and everything the
// programs leave there vanish with the test. On the kernel driver the device is shared, so each
// test starts its own service manager and stops it at the end.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qorvel::e2e {

enum class Transport { kSocket, kKernel };

struct Options {
  std::string bindir;
  Transport transport = Transport::kSocket;
  bool realRoot = false;  // other users can be played (not so inside a user namespace)
};
Options& options();

// Enters a private mount namespace (with a user namespace when not root). False if impossible.
bool enterPrivateNamespace(std::string* error);

struct Result {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// A program started in the background, killed and reaped when destroyed.
class Process {
 public:
  Process(const std::vector<std::string>& argv, uid_t uid = static_cast<uid_t>(-1));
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

 private:
  pid_t pid_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  int status_ = -1;
  std::string outSeen_;
};

// Runs a program to its end, with standard input closed.
Result runProgram(const std::vector<std::string>& argv,
                  std::chrono::milliseconds limit = std::chrono::seconds(30));
std::string binary(const std::string& name);

class World : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Runs qorvel with these arguments.
  Result qorvel(const std::vector<std::string>& args,
                std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Starts the service manager and waits until it is ready.
  Process& startManager();
  // Starts qorvel-testservice with these arguments and waits until it is ready.
  Process& startService(const std::vector<std::string>& args,
                        uid_t uid = static_cast<uid_t>(-1));
  // A path for a file of this test (a log, say), inside the test's private /run.
  std::string scratch(const std::string& name) const;
  std::string readFile(const std::string& path) const;

  bool socketTransport() const { return options().transport == Transport::kSocket; }

  std::vector<std::unique_ptr<Process>> processes_;
  bool mounted_ = false;
};

// The usage text, exactly.
extern const char kUsage[];

}  // namespace qorvel::e2e
