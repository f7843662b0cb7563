// Which binder device the programs open, whatever a system has under /dev: qorvel and the
// service manager take /dev/binderfs/binder, then /dev/binder, the first that opens and answers
// as a binder device (docs/kernel-transport.md, "Discovery"). Each test builds a /dev of its own
// in its private mount namespace: a tmpfs holding /dev/null and the devices of the case, each a
// binder context of the test's own (binderfs), or a device that is not a binder device.
#include <sys/stat.h>
#include <unistd.h>

#include "Harness.h"

namespace qorvel::e2e {
namespace {

constexpr char kNoManager[] = "qorvel: Unable to get default service manager!\n";
constexpr char kSocket[] = QORVEL_SOCKET_PATH;

class Devices : public World {
 protected:
  void SetUp() override {
    World::SetUp();
    if (HasFatalFailure()) return;
    if (!options().contextPerTest) GTEST_SKIP() << "needs binderfs to make binder devices";
    // The real /dev/null, for the programs' standard input, goes into a /dev that holds
    // nothing else yet.
    std::string error;
    ::mkdir("/run/dev", 0755);
    ASSERT_TRUE(mounts_.bind("/dev/null", "/run/dev/null", &error)) << error;
    ASSERT_TRUE(mounts_.bind("/run/dev", "/dev", &error)) << error;
  }

  // A binder context of the test's own whose device is at /dev/binderfs/binder (binderfs
  // mounted on /dev/binderfs), or at /dev/binder (the device of a binderfs mounted elsewhere).
  void binderfsDevice() {
    std::string error;
    ASSERT_TRUE(mounts_.mountContext("/dev/binderfs", &error)) << error;
  }
  void legacyDevice() {
    std::string error;
    ASSERT_TRUE(mounts_.mountContext("/run/legacy", &error)) << error;
    ASSERT_TRUE(mounts_.bind("/run/legacy/binder", "/dev/binder", &error)) << error;
  }
  // A character device that is no binder device (it refuses the version query), at `path`.
  void notBinder(const std::string& path) {
    std::string error;
    ::mkdir("/dev/binderfs", 0755);
    ASSERT_TRUE(mounts_.bind("/dev/null", path, &error)) << error;
  }

  // Starts a service manager and checks on which device it took the context: a second one is
  // refused with the device's name (or the socket's).
  void managerOn(const std::string& where) {
    startManager();
    Process second({binary("qorvel-servicemanager")});
    EXPECT_EQ(second.wait(std::chrono::seconds(10)), 1);
    EXPECT_EQ(
        second.drainErr(),
        "qorvel-servicemanager: another service manager is already running on " + where + "\n");
  }

  static bool socketExists() {
    struct stat info;
    return ::stat(kSocket, &info) == 0;
  }

  std::string listing(const std::string& name) const {
    return "Found 1 services:\n0\t" + name + ": [qorvel.test.IEcho]\n";
  }

  BinderMounts mounts_;
};

TEST_F(Devices, OnlyBinderfs) {
  binderfsDevice();
  managerOn("/dev/binderfs/binder");
  startService({"on-binderfs"});
  EXPECT_EQ(qorvel({"list"}).out, listing("on-binderfs"));
  EXPECT_FALSE(socketExists());
}

TEST_F(Devices, OnlyDevBinder) {
  legacyDevice();
  managerOn("/dev/binder");
  startService({"on-binder"});
  EXPECT_EQ(qorvel({"list"}).out, listing("on-binder"));
  EXPECT_FALSE(socketExists());
}

TEST_F(Devices, BothTheBinderfsDeviceIsTaken) {
  // A manager and a service on /dev/binder first, while it is the only device.
  legacyDevice();
  startManager();
  startService({"on-binder"});
  binderfsDevice();
  // With both present, qorvel opens binderfs, and finds no manager there: it does not go on
  // to /dev/binder, whose manager serves another context.
  Result r = qorvel({"list"});
  EXPECT_EQ(r.status, 20);
  EXPECT_EQ(r.err, kNoManager);
  managerOn("/dev/binderfs/binder");
  startService({"on-binderfs"});
  EXPECT_EQ(qorvel({"list"}).out, listing("on-binderfs"));
}

TEST_F(Devices, NeitherTheSocketIsUsed) {
  Result r = qorvel({"list"});
  EXPECT_EQ(r.status, 20);
  EXPECT_EQ(r.err, kNoManager);
  managerOn(kSocket);
  startService({"on-socket"});
  EXPECT_EQ(qorvel({"list"}).out, listing("on-socket"));
}

TEST_F(Devices, ADeviceThatIsNoBinderIsPassedOver) {
  notBinder("/dev/binderfs/binder");
  legacyDevice();
  managerOn("/dev/binder");
  startService({"on-binder"});
  EXPECT_EQ(qorvel({"list"}).out, listing("on-binder"));
}

TEST_F(Devices, NoBinderAtEitherPathMeansTheSocket) {
  notBinder("/dev/binderfs/binder");
  notBinder("/dev/binder");
  managerOn(kSocket);
  startService({"on-socket"});
  EXPECT_EQ(qorvel({"list"}).out, listing("on-socket"));
}

}  // namespace
}  // namespace qorvel::e2e
