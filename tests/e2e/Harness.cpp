/*
 * Shared support for the end-to-end tests. It holds one process-wide Options, builds qorvel
 * command lines with an optional prefix, quotes words for sh, scales time limits and polls for a
 * condition. ProgramCopy::install copies the three programs to a private tmpfs and points
 * options().bindir there, so paths from binary() and qorvelCommand() built after it name the
 * copies. World::SetUp gives each test a fresh tmpfs on /run for scratch files and, when
 * contextPerTest is set, a binderfs context of its own. World::TearDown ends managers with SIGTERM
 * and requires a clean exit.
 */
#include "Harness.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace qorvel::e2e {

using namespace std::chrono;

// The exact usage text that tests compare with qorvel's standard output.
const char kUsage[] =
    "Usage: qorvel [-h|-?]\n"
    "       qorvel list\n"
    "       qorvel check SERVICE\n"
    "       qorvel call SERVICE CODE [i32 INT | s16 STR] ...\n"
    "Options:\n"
    "   i32: Write the integer INT into the send parcel.\n"
    "   s16: Write the UTF-16 string STR into the send parcel.\n";

// A function-local static, so every caller shares one Options, built on first use.
Options& options() {
  static Options instance;
  return instance;
}

std::string binary(const std::string& name) {
  return options().bindir + "/" + name;
}

// The prefix words, such as a checker run in front of qorvel, come first, then the binary, then
// the arguments. With an empty prefix, {"list"} becomes {bindir + "/qorvel", "list"}.
std::vector<std::string> qorvelCommand(const std::vector<std::string>& args) {
  std::vector<std::string> argv = options().qorvelPrefix;
  argv.push_back(binary("qorvel"));
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// Each word is put in single quotes, and an embedded quote becomes '\'' (close, escaped quote,
// reopen). So it's turns into 'it'\''s', and an empty word into '', which sh -c reads back
// unchanged.
std::string shellWords(const std::vector<std::string>& words) {
  std::string line;
  for (const std::string& word : words) {
    if (!line.empty()) line += ' ';
    line += '\'';
    for (char c : word) line += c == '\'' ? std::string("'\\''") : std::string(1, c);
    line += '\'';
  }
  return line;
}

// With a timeScale of 3, a limit of 10 s becomes 30 s.
milliseconds scaled(milliseconds limit) {
  return limit * options().timeScale;
}

// The condition is tested before the deadline, so it always runs at least once, even with a zero
// limit. After that it is polled every 10 ms until the scaled limit.
bool waitUntil(const std::function<bool()>& done, milliseconds limit) {
  const auto deadline = steady_clock::now() + scaled(limit);
  for (;;) {
    if (done()) return true;
    if (steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(10));
  }
}

bool enterPrivateNamespace(std::string* error) {
  return testsupport::enterPrivateNamespace(error, &options().realRoot);
}

namespace {

// O_EXCL makes an existing target an error. fchmod sets 0755 even where the umask stripped bits at
// creation. A failed close also counts as a failed write.
bool copyProgram(const std::string& from, const std::string& to, std::string* error) {
  std::ifstream in(from, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  if (!in) {
    *error = "cannot read " + from;
    return false;
  }
  const std::string bytes = content.str();
  const int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
  bool ok = fd >= 0 && ::fchmod(fd, 0755) == 0 &&
            ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  if (fd >= 0 && ::close(fd) != 0) ok = false;
  if (!ok) *error = "cannot write " + to + ": " + std::strerror(errno);
  return ok;
}

}  // namespace

bool ProgramCopy::install(std::string* error) {
  // The build directory may sit where the users the tests play cannot go (a checkout under a
  // mode 0700 /root, say): the programs run from a tmpfs of our own, in our mount namespace.
  ::mkdir("/tmp", 01777);
  // mkdtemp fills in the XXXXXX in place, so the array must be writable.
  char path[] = "/tmp/qorvel-e2e.XXXXXX";
  if (::mkdtemp(path) == nullptr) {
    *error = std::string("cannot make a directory in /tmp: ") + std::strerror(errno);
    return false;
  }
  dir_ = path;
  // The tmpfs root takes mode 0755 in place of mkdtemp's 0700, so the users the tests play can
  // reach the programs.
  if (::mount("tmpfs", path, "tmpfs", 0, "mode=0755") != 0) {
    *error = "cannot mount a tmpfs over " + dir_ + ": " + std::strerror(errno);
    return false;
  }
  mounted_ = true;
  for (const char* name : {"qorvel", "qorvel-servicemanager", "qorvel-testservice"}) {
    if (!copyProgram(options().bindir + "/" + name, dir_ + "/" + name, error)) return false;
  }
  options().bindir = dir_;
  return true;
}

// dir_ is set before the mount is tried, so the directory is removed even when the mount failed.
ProgramCopy::~ProgramCopy() {
  if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  if (!dir_.empty()) ::rmdir(dir_.c_str());
}

void World::SetUp() {
  std::string error;
  ASSERT_TRUE(testsupport::mountTmpfs("/run", &error)) << error;
  mounted_ = true;
  if (options().contextPerTest) {
    ASSERT_TRUE(contexts_.mountContext("/dev/binderfs", &error)) << error;
  }
}

void World::TearDown() {
  // Services are killed first. A manager must then still be alive and end cleanly on SIGTERM:
  // whatever the test did to it, it may not have crashed, and under the sanitizers it may not
  // have leaked.
  while (!processes_.empty()) {
    // Taken from the back, so processes end in the reverse of the order they were started. Only
    // those recorded as managers are stopped here and have their exit status checked.
    std::unique_ptr<Process> process = std::move(processes_.back());
    processes_.pop_back();
    if (std::find(managers_.begin(), managers_.end(), process.get()) != managers_.end()) {
      const int status = process->stop(SIGTERM);
      EXPECT_EQ(status, 0) << "the service manager did not end cleanly: " << process->drainErr();
    }
  }
  managers_.clear();
  // Detached, so files still held open under /run do not block the unmount.
  if (mounted_) ::umount2("/run", MNT_DETACH);
}

Result World::qorvel(const std::vector<std::string>& args, milliseconds limit) {
  return runProgram(qorvelCommand(args), scaled(limit));
}

Process& World::startManager() {
  std::unique_ptr<Process> process;
  std::string error;
  if (!testsupport::startManager(options().bindir, &process, &error)) ADD_FAILURE() << error;
  // The raw pointer in managers_ serves only to let TearDown recognise this process.
  managers_.push_back(process.get());
  processes_.push_back(std::move(process));
  return *processes_.back();
}

Process& World::startService(const std::vector<std::string>& args, uid_t uid) {
  std::unique_ptr<Process> process;
  std::string error;
  EXPECT_TRUE(testsupport::startService(options().bindir, args, &process, &error, uid)) << error;
  processes_.push_back(std::move(process));
  return *processes_.back();
}

// Scratch files live in the per-test /run tmpfs: "echo.log" becomes "/run/echo.log".
std::string World::scratch(const std::string& name) const {
  return "/run/" + name;
}

// A missing or unreadable file reads as an empty string, with no failure raised.
std::string World::readFile(const std::string& path) const {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

}  // namespace qorvel::e2e
