// Nobody locks others out: users at their cap of connections, a daemon or a service out of
// descriptors, callers that cannot reach a service directly, and the manager's lock file and
// socket directory in the hands of other users.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Hostile.h"
#include "RawPeer.h"
#include "platform/IBinder.h"
#include "platform/Parcel.h"
#include "platform/UniqueFd.h"
#include "platform/socket/DirectServer.h"
#include "platform/socket/Frames.h"

namespace qorvel::e2e {
namespace {

using namespace android;
using namespace android::socketproto;

// Lowers the descriptor limit of process `pid` to leave room for `room` more descriptors than
// it holds now (counting only those below the limit, since a new descriptor takes the lowest
// free number).
bool leaveRoomFor(pid_t pid, rlim_t room) {
  std::vector<rlim_t> open;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    open.push_back(std::stoul(entry.path().filename().string()));
  }
  rlim_t free = 0, limit = 0;
  for (; free < room; ++limit) free += std::find(open.begin(), open.end(), limit) == open.end();
  rlimit limits{limit, limit};
  return ::prlimit(pid, RLIMIT_NOFILE, &limits, nullptr) == 0;
}

TEST_F(Hostile, ACallerThatCannotCallDirectlyGoesThroughTheManager) {
  startManager();
  Process& service = startService({"victim"});
  const Result listed = qorvel({"list"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  const Result called = qorvel({"call", "victim", "1", "i32", "7"});
  ASSERT_EQ(called.status, 0) << called.err;
  auto expectServed = [&](const std::vector<std::string>& prefix, const char* why) {
    std::vector<std::string> list = prefix, call = prefix;
    for (const std::string& word : qorvelCommand({"list"})) list.push_back(word);
    for (const std::string& word : qorvelCommand({"call", "victim", "1", "i32", "7"})) {
      call.push_back(word);
    }
    Result r = runProgram(list, scaled(std::chrono::seconds(30)));
    EXPECT_EQ(r.out, listed.out) << why << ": " << r.err;
    r = runProgram(call, scaled(std::chrono::seconds(30)));
    EXPECT_EQ(r.status, 0) << why << ": " << r.err;
    EXPECT_EQ(r.out, called.out) << why;
  };
  // From another network namespace the service's abstract address cannot be reached.
  if (runProgram({"/usr/bin/unshare", "--net", "/bin/true"}).status == 0) {
    expectServed({"/usr/bin/unshare", "--net"}, "another network namespace");
  } else {
    std::fprintf(stderr, "no network namespace can be made here: that case is left out\n");
  }

  // The user already holds all the connections the service allows it.
  RawPeer client;
  DirectRef ref;
  ASSERT_TRUE(client.lookUpDirect("victim", &ref));
  std::vector<UniqueFd> held;
  Parcel data;
  while (held.size() < DirectServer::kLimits.connectionsPerUid) {
    held.push_back(connectDirect(ref));
    ASSERT_TRUE(writeAll(held.back().get(), callBytes(ref, ref.token, data)));
    ASSERT_EQ(directReply(held.back().get()), OK);
  }
  expectServed({}, "a user at its cap of connections");

  // The service is out of descriptors: new connections are refused at once, not left waiting.
  held.clear();
  ASSERT_TRUE(leaveRoomFor(service.pid(), 4));
  for (int i = 0; i < 24; ++i) held.push_back(connectDirect(ref));
  expectServed({}, "a service at its descriptor limit");
}

TEST_F(Hostile, OutOfDescriptorsNewClientsAreRefusedAtOnce) {
  Process& manager = startManager();
  RawPeer early;  // connected, and served once, before the daemon runs out
  status_t status = UNKNOWN_ERROR;
  Parcel ping;
  // (Served once first also because UndefinedBehaviorSanitizer, checking the daemon's first
  // virtual call, needs a descriptor of its own.)
  ASSERT_TRUE(early.send(0, IBinder::PING_TRANSACTION, ping) && early.reply(&status));
  ASSERT_TRUE(leaveRoomFor(manager.pid(), 4));
  std::vector<std::unique_ptr<RawPeer>> crowd;
  for (int i = 0; i < 24; ++i) crowd.push_back(std::make_unique<RawPeer>());
  Result r = qorvel({"list"});
  EXPECT_EQ(r.status, 20);
  EXPECT_EQ(r.err, "qorvel: Unable to get default service manager!\n");
  status = UNKNOWN_ERROR;
  ASSERT_TRUE(early.send(0, IBinder::PING_TRANSACTION, ping));
  ASSERT_TRUE(early.reply(&status));
  EXPECT_EQ(status, OK);
  crowd.clear();
  early.close();
  // Descriptors free again: new clients are served.
  for (int i = 0; i < 300 && r.status != 0; ++i) {
    r = qorvel({"list"});
    if (r.status != 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(r.out, "Found 0 services:\n");
}

TEST_F(Hostile, UsersAtTheirCapOfConnectionsLockNobodyOut) {
  if (!options().realRoot) GTEST_SKIP() << "needs real root to play other users";
  // Room for 448 connections: the manager raises its soft descriptor limit to the hard one.
  Process manager({"/bin/sh", "-c",
                   "ulimit -Sn 256 && ulimit -Hn 512 && exec " + binary("qorvel-servicemanager")});
  ASSERT_TRUE(manager.waitReady());
  rlimit limit{};
  ASSERT_EQ(::prlimit(manager.pid(), RLIMIT_NOFILE, nullptr, &limit), 0);
  EXPECT_EQ(limit.rlim_cur, 512u);
  // 16 users hold all their 256 connections each, idle.
  rlimit ours{8192, 8192};
  ASSERT_EQ(::prlimit(0, RLIMIT_NOFILE, nullptr, &limit), 0);
  if (limit.rlim_cur < ours.rlim_cur) {
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &ours), 0);
  }
  // A user with two long-lived connections is there first; each connection of the crowd serves
  // a name, so none is idle.
  RawPeer bystander[2] = {RawPeer(3000), RawPeer(3000)};
  std::vector<std::unique_ptr<RawPeer>> crowd;
  for (uid_t uid = 2000; uid < 2016; ++uid) {
    for (int i = 0; i < 256; ++i) {
      crowd.push_back(std::make_unique<RawPeer>(uid));
      const std::string name = "s" + std::to_string(uid) + "." + std::to_string(i);
      status_t added = UNKNOWN_ERROR;
      if (writeAll(crowd.back()->fd(), RawPeer::addBytes(name, 0x1000)))
        crowd.back()->reply(&added);
    }
  }
  RawPeer newcomer(2016);
  status_t status = UNKNOWN_ERROR;
  ASSERT_TRUE(newcomer.send(0, IBinder::PING_TRANSACTION, Parcel()));
  EXPECT_TRUE(newcomer.reply(&status));
  EXPECT_EQ(status, OK);
  // (Not list: the crowd's services never answer a call.)
  const Result r = qorvel({"check", "s2015.0"});
  EXPECT_EQ(r.out, "Service s2015.0: found\n") << r.err;
  // The users at two or below keep theirs; room came from the crowd alone.
  for (RawPeer& peer : bystander) {
    status = UNKNOWN_ERROR;
    EXPECT_TRUE(peer.send(0, IBinder::PING_TRANSACTION, Parcel()) && peer.reply(&status));
    EXPECT_EQ(status, OK);
  }
}

TEST_F(Hostile, NoOtherUserCanHoldTheLock) {
  // A lock file left open to others, and locked by someone else: not trusted, replaced.
  const std::string path = kSocketPath;
  const std::string directory = path.substr(0, path.rfind('/'));
  ::mkdir(directory.c_str(), 0755);
  const std::string lockPath = path + ".lock";
  UniqueFd squatter(::open(lockPath.c_str(), O_RDWR | O_CREAT, 0644));
  ::fchmod(squatter.get(), 0644);
  ASSERT_EQ(::flock(squatter.get(), LOCK_EX | LOCK_NB), 0);
  startManager();
  struct stat info;
  ASSERT_EQ(::stat(lockPath.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(directory.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 022, 0u);
  EXPECT_EQ(qorvel({"list"}).status, 0);
}

TEST_F(Hostile, ADirectoryOthersMayWriteIsRefused) {
  const std::string path = kSocketPath;
  const std::string directory = path.substr(0, path.rfind('/'));
  ::mkdir(directory.c_str(), 0777);
  ::chmod(directory.c_str(), 0777);
  Process manager({binary("qorvel-servicemanager")});
  EXPECT_EQ(manager.wait(std::chrono::seconds(10)), 1);
  EXPECT_NE(manager.drainErr().find("may be written by other users"), std::string::npos);
}

}  // namespace
}  // namespace qorvel::e2e
