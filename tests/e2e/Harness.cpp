#include "Harness.h"

#include <signal.h>
#include <sys/mount.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace qorvel::e2e {

using namespace std::chrono;

const char kUsage[] =
    "Usage: qorvel [-h|-?]\n"
    "       qorvel list\n"
    "       qorvel check SERVICE\n"
    "       qorvel call SERVICE CODE [i32 INT | s16 STR] ...\n"
    "Options:\n"
    "   i32: Write the integer INT into the send parcel.\n"
    "   s16: Write the UTF-16 string STR into the send parcel.\n";

Options& options() {
  static Options instance;
  return instance;
}

std::string binary(const std::string& name) {
  return options().bindir + "/" + name;
}

bool enterPrivateNamespace(std::string* error) {
  return testsupport::enterPrivateNamespace(error, &options().realRoot);
}

void World::SetUp() {
  std::string error;
  ASSERT_TRUE(testsupport::mountTmpfs("/run", &error)) << error;
  mounted_ = true;
}

void World::TearDown() {
  // Services are killed first. A manager must then still be alive and end cleanly on SIGTERM:
  // whatever the test did to it, it may not have crashed, and under the sanitizers it may not
  // have leaked.
  while (!processes_.empty()) {
    std::unique_ptr<Process> process = std::move(processes_.back());
    processes_.pop_back();
    if (std::find(managers_.begin(), managers_.end(), process.get()) != managers_.end()) {
      const int status = process->stop(SIGTERM);
      EXPECT_EQ(status, 0) << "the service manager did not end cleanly: " << process->drainErr();
    }
  }
  managers_.clear();
  if (mounted_) ::umount2("/run", MNT_DETACH);
}

Result World::qorvel(const std::vector<std::string>& args, milliseconds limit) {
  std::vector<std::string> argv{binary("qorvel")};
  argv.insert(argv.end(), args.begin(), args.end());
  return runProgram(argv, limit);
}

Process& World::startManager() {
  std::unique_ptr<Process> process;
  std::string error;
  if (!testsupport::startManager(options().bindir, &process, &error)) ADD_FAILURE() << error;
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

std::string World::scratch(const std::string& name) const {
  return "/run/" + name;
}

std::string World::readFile(const std::string& path) const {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

}  // namespace qorvel::e2e
