// Runs the real programs for the end-to-end tests: qorvel, qorvel-servicemanager and
// qorvel-testservice, each a child process with its own pipes (tests/support/Processes.h).
//
// Every test gets a world of its own: a fresh tmpfs over /run inside the private mount namespace
// that the test program entered at start, so the service manager's socket and everything the
// programs leave there vanish with the test. On the kernel driver each test starts its own
// service manager and stops it at the end; on binderfs each also has a binder context of its own
// (BinderContext.h), while the legacy /dev/binder is one context that the tests share in turn.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "BinderContext.h"
#include "tests/support/Processes.h"

namespace qorvel::e2e {

enum class Transport { kSocket, kKernel };

struct Options {
  std::string bindir;  // where the programs are run from (a copy of the given directory)
  Transport transport = Transport::kSocket;
  bool realRoot = false;  // other users can be played (not so inside a user namespace)
  // Words put before every run of qorvel, a program path first (a checker such as valgrind).
  std::vector<std::string> qorvelPrefix;
  // Every time limit on a run of qorvel is multiplied by this, for slow checkers.
  int timeScale = 1;
  // On binderfs: every test mounts a binder context of its own over /dev/binderfs.
  bool contextPerTest = false;
};
Options& options();

// Enters a private mount namespace (with a user namespace when not root) and records in
// options() whether other users can be played. False if impossible.
bool enterPrivateNamespace(std::string* error);

// Copies qorvel, qorvel-servicemanager and qorvel-testservice from options().bindir into a
// fresh tmpfs, mode 0755, that every user the tests play can reach and execute whatever
// directory the build lives in, and points options().bindir there. Undone by the destructor.
class ProgramCopy {
 public:
  ProgramCopy() = default;
  ~ProgramCopy();
  ProgramCopy(const ProgramCopy&) = delete;
  ProgramCopy& operator=(const ProgramCopy&) = delete;
  bool install(std::string* error);

 private:
  std::string dir_;
  bool mounted_ = false;
};

using testsupport::Process;
using testsupport::Result;
using testsupport::runProgram;

std::string binary(const std::string& name);

// The command line that runs qorvel with these arguments, behind options().qorvelPrefix.
std::vector<std::string> qorvelCommand(const std::vector<std::string>& args);

// These words as one line for /bin/sh, each quoted: "exec " + shellWords(qorvelCommand({})).
std::string shellWords(const std::vector<std::string>& words);

// A time limit on a run of qorvel, scaled by options().timeScale.
std::chrono::milliseconds scaled(std::chrono::milliseconds limit);

// Calls `done` until it returns true, for at most scaled(`limit`); returns its last result.
bool waitUntil(const std::function<bool()>& done,
               std::chrono::milliseconds limit = std::chrono::seconds(60));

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
  Process& startService(const std::vector<std::string>& args, uid_t uid = static_cast<uid_t>(-1));
  // A path for a file of this test (a log, say), inside the test's private /run.
  std::string scratch(const std::string& name) const;
  std::string readFile(const std::string& path) const;

  bool socketTransport() const { return options().transport == Transport::kSocket; }

  std::vector<std::unique_ptr<Process>> processes_;
  std::vector<const Process*> managers_;  // of processes_: checked for a clean end
  bool mounted_ = false;
  BinderMounts contexts_;  // the test's own binder contexts, given up last
};

// The usage text, exactly.
extern const char kUsage[];

}  // namespace qorvel::e2e
