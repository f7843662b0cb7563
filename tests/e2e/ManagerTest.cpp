// The service manager daemon: start and stop, registration rules, and peers that misbehave.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <thread>

#include "Harness.h"
#include "RawPeer.h"
#include "platform/LocalBinder.h"
#include "platform/Parcel.h"
#include "platform/ProcessState.h"
#include "platform/ServiceManager.h"
#include "platform/socket/Frames.h"

namespace qorvel::e2e {
namespace {

using android::socketproto::kSocketPath;

// The fixture adds nothing to World, so each test starts the manager itself, after checking
// whatever it needs first.
class Manager : public World {};

// Each call uses a connection of its own that closes when the peer goes out of scope. A failed
// ASSERT here returns only from this helper, and the calling test goes on. With waitForClose
// false, the connection is closed without waiting for the daemon's reaction.
void sendAndClose(const std::string& bytes, bool waitForClose) {
  RawPeer peer;
  ASSERT_TRUE(peer.connected());
  ASSERT_TRUE(writeAll(peer.fd(), bytes));
  if (waitForClose) peer.waitForClose();
}

TEST_F(Manager, StartsOnceAndStopsCleanly) {
  Process& manager = startManager();
  Process second({binary("qorvel-servicemanager")});
  EXPECT_EQ(second.wait(std::chrono::seconds(10)), 1);
  EXPECT_NE(second.drainErr().find("another service manager is already running"),
            std::string::npos);
  EXPECT_EQ(qorvel({"list"}).out, "Found 0 services:\n");  // the first one is unharmed

  // Only the socket transport leaves a file behind to check, so on the kernel transport the test
  // ends here.
  if (!socketTransport()) return;
  EXPECT_EQ(manager.stop(SIGTERM), 0);
  struct stat info;
  EXPECT_NE(::stat(kSocketPath, &info), 0) << "the socket was left behind";
  // With no manager to reach, qorvel list exits with status 20.
  EXPECT_EQ(qorvel({"list"}).status, 20);
  Process& again = startManager();
  EXPECT_EQ(again.stop(SIGINT), 0);
}

TEST_F(Manager, ReplacesAStaleSocket) {
  if (!socketTransport()) GTEST_SKIP() << "the socket is not used on the driver";
  // A socket file that nothing listens on, as a killed manager leaves it.
  std::string path = kSocketPath;
  ::mkdir(path.substr(0, path.rfind('/')).c_str(), 0755);
  // The socket is bound but never listened on, so the path exists but every connect to it fails.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address = managerAddress();
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ::close(fd);
  // The manager has to remove the stale file and bind again; mistaking it for a running manager
  // would make it exit, as the second one does above.
  startManager();
  startService({"svc"});
  EXPECT_EQ(qorvel({"check", "svc"}).out, "Service svc: found\n");
}

// Each broken stream goes over a fresh connection. The test passes only if, afterwards, the keeper
// can still be looked up and called through the same manager.
TEST_F(Manager, SurvivesGarbageAndVanishingPeers) {
  if (!socketTransport()) GTEST_SKIP() << "the driver checks frames itself";
  startManager();
  startService({"keeper"});
  sendAndClose(std::string(64, '\xff'), true);                   // oversized length
  sendAndClose(frameBytes(99, 4, "abcd"), true);                 // unknown frame type
  sendAndClose(frameBytes(1, 8, "12345678"), true);              // transaction too short
  // The header announces 1000 payload bytes but only 15 follow, so the daemon meets the end of the
  // connection in the middle of a frame.
  sendAndClose(frameBytes(1, 1000, "only part of it"), false);   // cut off mid-frame
  sendAndClose(frameBytes(4, 16, std::string(16, '\0')), true);  // answer to nothing
  // The 24 bytes are the six 32-bit transaction fields, laid out as in transactionBytes: handle,
  // code, flags, data size, object count and call id.
  std::string transaction(24, '\0');
  transaction[0] = 1;  // handle 1 was never handed out: answered with an error
  // Both transactions go out in a single send, so the second is already buffered while the first
  // is being answered.
  sendAndClose(frameBytes(1, 24, transaction) + frameBytes(1, 24, transaction), false);
  transaction[0] = 0;
  // Byte 12 starts the data-size field, so the 32-byte frame is 24 bytes of fields plus 8 bytes of
  // data.
  transaction[12] = 8;  // eight bytes of garbage for the manager itself
  sendAndClose(frameBytes(1, 32, transaction + "\x01\x02\x03\x04\x05\x06\x07\x08"), false);

  Result r = qorvel({"check", "keeper"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Service keeper: found\n");
  EXPECT_EQ(qorvel({"call", "keeper", "1", "i32", "1"}).status, 0);
}

TEST_F(Manager, SurvivesRandomFrames) {
  if (!socketTransport()) GTEST_SKIP() << "the driver checks frames itself";
  startManager();
  startService({"keeper"});
  // A fixed seed makes all 400 rounds identical on every run, so a failing stream can be
  // reproduced.
  std::mt19937 engine(20261208);
  auto random = [&engine] { return static_cast<uint32_t>(engine()); };
  auto bytes = [&random](size_t count) {
    std::string out(count, '\0');
    for (char& c : out) c = static_cast<char>(random());
    return out;
  };
  for (int round = 0; round < 400; ++round) {
    std::string stream;
    for (int frames = 1 + random() % 3; frames > 0; --frames) {
      if (random() % 2 == 0) {
        // A transaction with fields that mostly add up, to the manager or to handle 1 (the
        // keeper, once looked up), carrying random data and object offsets.
        const uint32_t dataSize = random() % 96;
        const uint32_t objects = random() % 3;
        // The handle is 0 or 1, the code is 0 to 4, and the flags and call id are 0. The data size
        // and object count match what is appended below unless the resize cuts the payload.
        uint32_t fields[6] = {random() % 2, random() % 5, 0, dataSize, objects, 0};
        std::string payload(reinterpret_cast<const char*>(fields), sizeof(fields));
        payload += bytes(dataSize);
        for (uint32_t i = 0; i < objects; ++i) {
          // Offsets fall on 0, 4, 8 or 12, and one time in eight 2 is added to make them
          // unaligned. They may also point past the data, for example whenever dataSize is 0.
          uint64_t offset = (random() % 4) * 4 + (random() % 8 == 0 ? 2 : 0);
          payload.append(reinterpret_cast<const char*>(&offset), sizeof(offset));
        }
        // One payload in eight is cut to a random length between 0 and its full size. The header
        // then announces the cut length, while the fields inside still claim the original sizes.
        if (random() % 8 == 0) payload.resize(random() % (payload.size() + 1));
        stream += frameBytes(1, static_cast<uint32_t>(payload.size()), payload);
      } else {
        // One time in four the announced size is any 32-bit value, yet at most 64 bytes follow.
        // For example, a size of 5000 sends 64 bytes and leaves the frame unfinished.
        const uint32_t size = random() % 4 == 0 ? random() : random() % 64;
        stream += frameBytes(random() % 7, size, bytes(std::min<uint32_t>(size, 64)));
      }
    }
    // The connection is not waited on, since many streams leave the daemon either expecting more
    // bytes or answering.
    sendAndClose(stream, false);
  }
  EXPECT_EQ(qorvel({"check", "keeper"}).out, "Service keeper: found\n");
  EXPECT_EQ(qorvel({"call", "keeper", "1", "i32", "1"}).status, 0);
}

TEST_F(Manager, CallerThatDiesMidTransaction) {
  startManager();
  const std::string log = scratch("hang.log");
  startService({"--behavior", "hang", "--log", log, "sleeper"});
  startService({"other"});
  {
    Process caller(qorvelCommand({"call", "sleeper", "4"}));
    // Wait until the call has reached the service, then kill the caller.
    EXPECT_TRUE(waitUntil([&] { return readFile(log).find("code=4 ") != std::string::npos; }));
    // stop reports a death by signal as 128 plus the signal number, which is 137 for SIGKILL.
    EXPECT_EQ(caller.stop(SIGKILL), 128 + SIGKILL);
  }
  // Everyone else goes on. (The sleeping service itself stays blocked: it serves one
  // transaction at a time.)
  EXPECT_EQ(qorvel({"check", "sleeper"}).out, "Service sleeper: found\n");
  // This checks that the manager and the other service are not held up by the transaction still
  // blocked in the sleeper.
  Result r = qorvel({"call", "other", "1", "i32", "2"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.substr(0, 24), "Result: Parcel(44 bytes)");
}

TEST_F(Manager, ServicesThatDieLeaveTheList) {
  startManager();
  Process& doomed = startService({"one", "two"});
  startService({"three"});
  EXPECT_EQ(qorvel({"list"}).out.substr(0, 18), "Found 3 services:\n");
  // The daemon drops the names only once it notices the death, so the loop below polls.
  doomed.stop(SIGKILL);
  std::string out;
  // The loop tries up to 500 times at 10 ms intervals, about five seconds. rfind with position 0
  // is a prefix test on the count line.
  for (int i = 0; i < 500; ++i) {
    out = qorvel({"list"}).out;
    if (out.rfind("Found 1 ", 0) == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(out, "Found 1 services:\n0\tthree: [qorvel.test.IEcho]\n");
  // The names are free again.
  startService({"one"});
  EXPECT_EQ(qorvel({"check", "one"}).out, "Service one: found\n");
}

TEST_F(Manager, NameRules) {
  startManager();
  // An empty name is refused with BAD_VALUE, 256 characters are refused, and 255 are accepted, so
  // 255 is the longest name allowed.
  Process empty({binary("qorvel-testservice"), ""});
  EXPECT_EQ(empty.wait(std::chrono::seconds(10)), 1);
  EXPECT_NE(empty.drainErr().find("BAD_VALUE"), std::string::npos);
  Process tooLong({binary("qorvel-testservice"), std::string(256, 'n')});
  EXPECT_EQ(tooLong.wait(std::chrono::seconds(10)), 1);
  startService({std::string(255, 'n')});
  EXPECT_EQ(qorvel({"check", std::string(255, 'n')}).out,
            "Service " + std::string(255, 'n') + ": found\n");
}

TEST_F(Manager, OnlyTheOwnerOrRootMayTakeOverAName) {
  // Running processes as uids 1000 and 1001 needs real root.
  if (!options().realRoot) GTEST_SKIP() << "needs real root to play other users";
  startManager();
  Process& owner = startService({"--descriptor", "by.1000", "shared"}, 1000);
  ASSERT_GT(owner.pid(), 0);
  {
    // The intruder's Process is destroyed at the end of this block.
    Process intruder({binary("qorvel-testservice"), "shared"}, 1001);
    EXPECT_EQ(intruder.wait(std::chrono::seconds(10)), 1);
    EXPECT_NE(intruder.drainErr().find("PERMISSION_DENIED"), std::string::npos);
  }
  EXPECT_EQ(qorvel({"list"}).out, "Found 1 services:\n0\tshared: [by.1000]\n");
  // The owning uid may register the name again, and the new registration replaces the descriptor;
  // root may take over the name too.
  startService({"--descriptor", "by.1000.again", "shared"}, 1000);
  EXPECT_EQ(qorvel({"list"}).out, "Found 1 services:\n0\tshared: [by.1000.again]\n");
  startService({"--descriptor", "by.root", "shared"});
  EXPECT_EQ(qorvel({"list"}).out, "Found 1 services:\n0\tshared: [by.root]\n");
}

// Answers every call with the caller's uid and pid, as the transport reports them.
class WhoAmI : public android::LocalBinder {
 public:
  WhoAmI() : LocalBinder(android::String16("qorvel.test.IWhoAmI")) {}

 protected:
  android::status_t onTransaction(uint32_t code, const android::Parcel& data,
                                  android::Parcel* reply, uint32_t flags,
                                  const android::CallerIdentity& caller) override {
    // Interface queries go to the base class, so descriptor lookups such as list's still get an
    // answer.
    if (code == INTERFACE_TRANSACTION) {
      return LocalBinder::onTransaction(code, data, reply, flags, caller);
    }
    // Two int32 values make the 8-byte reply that the test expects.
    reply->writeInt32(static_cast<int32_t>(caller.uid));
    reply->writeInt32(caller.pid);
    return android::OK;
  }
};

// The result is eight lowercase hex digits padded with zeros, for example "000003e8" for 1000. The
// ninth byte holds snprintf's terminator.
std::string word(uint32_t value) {
  char text[9];
  std::snprintf(text, sizeof(text), "%08x", value);
  return text;
}

TEST_F(Manager, ServicesLearnWhoCallsFromTheTransport) {
  startManager();
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  // The destructor kills and reaps the child on every way out of the test, failed ASSERTs
  // included.
  struct Server {
    pid_t pid;
    ~Server() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } server{::fork()};
  // In the child, _exit leaves without running the test process's exit handlers on the copied
  // state.
  if (server.pid == 0) {
    // A process of its own: the library connects on first use.
    android::sp<android::ServiceManager> manager = android::defaultServiceManager();
    if (manager == nullptr ||
        manager->registerService(android::String16("whoami"), android::sp<WhoAmI>::make()) !=
            android::OK) {
      ::_exit(1);
    }
    ::write(ready[1], "r", 1);
    android::joinServeLoop();
    ::_exit(0);
  }
  ::close(ready[1]);
  char got = 0;
  // The child writes one byte only after it has registered, so the call cannot race the
  // registration. If the child exits first, no write end stays open, because the parent closed its
  // copy above, so read returns 0 and the test fails instead of hanging.
  ASSERT_EQ(::read(ready[0], &got, 1), 1);
  ::close(ready[0]);

  // Under real root the caller runs as uid 1000; otherwise it keeps the test's uid, and the
  // expected value follows the same choice.
  const uid_t uid = options().realRoot ? 1000 : ::getuid();
  Process caller(qorvelCommand({"call", "whoami", "1"}), options().realRoot ? 1000 : -1);
  const std::string out = caller.readAll(scaled(std::chrono::seconds(30)));
  EXPECT_EQ(caller.wait(scaled(std::chrono::seconds(10))), 0);
  // Two words, then the padding of the two missing ones before the quoted column.
  EXPECT_EQ(out.substr(0, out.find('\'')), "Result: Parcel(8 bytes)\n  0x00000000: " + word(uid) +
                                               " " + word(static_cast<uint32_t>(caller.pid())) +
                                               std::string(19, ' '));
}

}  // namespace
}  // namespace qorvel::e2e
