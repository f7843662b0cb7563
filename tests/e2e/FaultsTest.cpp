// Faults that every transport (the kernel driver and the socket) meets the same way: output
// that cannot be written, and a service that hangs in the middle of `list`.
#include <chrono>
#include <string>
#include <thread>

#include "Harness.h"

namespace qorvel::e2e {
namespace {

// Faults that every transport must meet the same way.
class Faults : public World {};

TEST_F(Faults, OutputThatCannotBeWrittenIsAnError) {
  startManager();
  startService({"svc"});
  for (const char* command : {"list", "check svc", "call svc 1 i32 7"}) {
    Result r = runProgram(
        {"/bin/sh", "-c", "exec " + shellWords(qorvelCommand({})) + " " + command + " > /dev/full"},
        scaled(std::chrono::seconds(30)));
    EXPECT_EQ(r.status, 10) << command;
    EXPECT_EQ(r.err, "qorvel: write error: No space left on device\n") << command;
  }
  // A closed standard output is not taken over by the manager's socket, and what could not be
  // written there is an error too; a closed standard error changes nothing but the message.
  // (A checker in front of qorvel opens its own files first, so qorvel never sees the closed
  // descriptor: not checked then.)
  if (!options().qorvelPrefix.empty()) return;
  for (const char* command : {"list", "check svc", "call svc 1 i32 7", "-h"}) {
    Result r = runProgram(
        {"/bin/sh", "-c", "exec " + shellWords(qorvelCommand({})) + " " + command + " >&-"},
        scaled(std::chrono::seconds(30)));
    EXPECT_EQ(r.status, 10) << command;
    EXPECT_EQ(r.err, "qorvel: write error: Bad file descriptor\n") << command;
  }
  Result r =
      runProgram({"/bin/sh", "-c", "exec " + shellWords(qorvelCommand({})) + " check svc 2>&-"},
                 scaled(std::chrono::seconds(30)));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Service svc: found\n");
}

TEST_F(Faults, ListLinesReachTheReaderBeforeAHang) {
  startManager();
  startService({"a"});
  const std::string log = scratch("hang.log");
  startService({"--behavior", "hang", "--log", log, "b"});
  Process caller(qorvelCommand({"call", "b", "1"}));  // b takes this call and hangs in it
  auto waitFor = [this](const std::string& path, const std::string& text) {
    for (int i = 0; i < 3000; ++i) {
      if (readFile(path).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  };
  ASSERT_TRUE(waitFor(log, "code=1 "));
  const std::string out = scratch("list.out");
  Process lister({"/bin/sh", "-c", "exec " + shellWords(qorvelCommand({"list"})) + " > " + out});
  EXPECT_TRUE(waitFor(out, "Found 2 services:\n0\ta: [qorvel.test.IEcho]\n")) << readFile(out);
}

}  // namespace
}  // namespace qorvel::e2e
