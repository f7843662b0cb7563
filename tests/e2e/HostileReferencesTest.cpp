// What a reference reaches, and for how long: a direct call needs what the manager handed out,
// a stale reference never reaches another user at the dead service's pid, and the manager
// revokes the tokens nothing leads to any more.
#include <fcntl.h>
#include <linux/sched.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Hostile.h"
#include "RawPeer.h"
#include "platform/IBinder.h"
#include "platform/ManagerProtocol.h"
#include "platform/Parcel.h"
#include "platform/ParcelObjects.h"
#include "platform/String16.h"
#include "platform/UniqueFd.h"
#include "platform/socket/Frames.h"
#include "platform/socket/PeerSocket.h"
#include "platform/socket/SocketTransport.h"

namespace qorvel::e2e {
namespace {

using namespace android;
using namespace android::socketproto;
using android::managerproto::managerDescriptor;

TEST_F(Hostile, DirectCallsNeedWhatTheManagerHandedOut) {
  startManager();
  startService({"svc"});
  RawPeer client;
  DirectRef ref;
  ASSERT_TRUE(client.lookUpDirect("svc", &ref));
  UniqueFd direct = connectDirect(ref);
  ASSERT_TRUE(direct.valid());
  Parcel data;
  data.writeInt32(5);
  // A guessed token, or the token with another cookie, reaches nothing.
  ASSERT_TRUE(writeAll(direct.get(), callBytes(ref, ref.token + 1, data)));
  EXPECT_EQ(directReply(direct.get()), DEAD_OBJECT);
  DirectRef other = ref;
  other.cookie += 8;
  ASSERT_TRUE(writeAll(direct.get(), callBytes(other, ref.token, data)));
  EXPECT_EQ(directReply(direct.get()), DEAD_OBJECT);
  ASSERT_TRUE(writeAll(direct.get(), callBytes(ref, ref.token, data)));
  EXPECT_EQ(directReply(direct.get()), OK);

  // A peer cannot have the manager send callers to an address that is not its own: the
  // manager hands it out as the peer's, and callers find another process listening there.
  // Nor does the manager connect anywhere on a peer's word, and it takes one listen only.
  std::vector<uint8_t> baitAddress;
  const UniqueFd bait = listenAtNewAddress(8, &baitAddress);
  ASSERT_TRUE(bait.valid());
  // (As another user where the test can play one: the reference vouches for the impostor's.)
  const uid_t impostorUid = options().realRoot ? 1000 : ::getuid();
  RawPeer impostor(impostorUid);
  std::vector<uint8_t> listen;
  OutFrame::listen({ref.address, ref.addressSize}).appendTo(&listen);
  ASSERT_TRUE(writeAll(impostor.fd(), std::string(listen.begin(), listen.end())));
  ASSERT_TRUE(writeAll(impostor.fd(), RawPeer::addBytes("fake", 0x1000)));
  status_t status = UNKNOWN_ERROR;
  ASSERT_TRUE(impostor.reply(&status));
  ASSERT_EQ(status, OK);
  ASSERT_TRUE(client.lookUpDirect("fake", &other));
  EXPECT_EQ(other.pid, ::getpid());
  EXPECT_EQ(other.uid, impostorUid);
  EXPECT_FALSE(
      connectToPeer({other.address, other.addressSize}, other.pid, other.uid, false).valid());
  listen.clear();
  OutFrame::listen(baitAddress).appendTo(&listen);
  RawPeer prober;  // its listen, then a ping: once the ping is answered, the listen was handled
  ASSERT_TRUE(writeAll(prober.fd(), std::string(listen.begin(), listen.end())));
  ASSERT_TRUE(prober.send(0, IBinder::PING_TRANSACTION, Parcel()) && prober.reply(&status));
  ASSERT_TRUE(writeAll(impostor.fd(), std::string(listen.begin(), listen.end())));
  char byte;
  pollfd entry{impostor.fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&entry, 1, 30000), 1) << "a second listen is a fault";
  EXPECT_EQ(::read(impostor.fd(), &byte, 1), 0);
  UniqueFd probe(::accept4(bait.get(), nullptr, nullptr, SOCK_CLOEXEC));
  EXPECT_FALSE(probe.valid()) << "the manager connected to the address it was given";
}

// A caller of the library's transport that holds references and serves nothing.
class NoObjects : public TransportHost {
 public:
  Arrived proxyForHandle(uint32_t) override { return {}; }
  sp<IBinder> localObject(uint64_t) override { return nullptr; }
  status_t dispatch(uint64_t, uint32_t, const Parcel&, Parcel*, uint32_t,
                    const CallerIdentity&) override {
    return DEAD_OBJECT;
  }
};

// A process of user `uid` with pid `pid` (which must be free) that listens at `address` and
// answers whatever it reads with "EVIL". -1 when the kernel will not
// give that pid.
pid_t startImpostor(pid_t pid, uid_t uid, const DirectRef& address) {
  std::vector<uint8_t> evil;
  OutFrame::forwardedReply({reinterpret_cast<const uint8_t*>("EVIL"), 4}).appendTo(&evil);
  sockaddr_un name{};
  name.sun_family = AF_UNIX;
  std::memcpy(name.sun_path, address.address, address.addressSize);
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.addressSize);
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return -1;
  clone_args args{};
  args.exit_signal = SIGCHLD;
  uint64_t tid = static_cast<uint64_t>(pid);
  args.set_tid = reinterpret_cast<uintptr_t>(&tid);
  args.set_tid_size = 1;
  const long child = ::syscall(SYS_clone3, &args, sizeof(args));
  if (child == 0) {
    // Only system calls from here: this is a copy of the test process.
    ::close(ready[0]);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&name), length) != 0 || ::listen(fd, 8) != 0 ||
        ::write(ready[1], "r", 1) != 1) {
      ::_exit(1);
    }
    for (;;) {
      const int conn = ::accept(fd, nullptr, nullptr);
      char request[4096];
      while (conn >= 0 && ::read(conn, request, sizeof(request)) > 0) {
        (void)!::write(conn, evil.data(), evil.size());
      }
      ::close(conn);
    }
  }
  ::close(ready[1]);
  char byte = 0;
  const bool started = child > 0 && ::read(ready[0], &byte, 1) == 1;
  ::close(ready[0]);
  if (child > 0 && !started) {
    ::kill(static_cast<pid_t>(child), SIGKILL);
    ::waitpid(static_cast<pid_t>(child), nullptr, 0);
  }
  return started ? static_cast<pid_t>(child) : -1;
}

TEST_F(Hostile, AStaleReferenceNeverReachesAnotherUserAtTheDeadServicesPid) {
  if (!options().realRoot) GTEST_SKIP() << "needs real root to play other users and pick a pid";
  startManager();
  Process& victim = startService({"victim"}, 1000);
  RawPeer peer;
  DirectRef old;
  ASSERT_TRUE(peer.lookUpDirect("victim", &old));
  // A caller of the library takes a reference to the victim, and holds it.
  NoObjects host;
  std::unique_ptr<SocketTransport> caller = SocketTransport::connect(host);
  ASSERT_NE(caller, nullptr);
  Parcel lookUp, found;
  lookUp.writeInterfaceToken(managerDescriptor());
  lookUp.writeString16(String16("victim"));
  ASSERT_EQ(caller->transact(0, managerproto::kGetService, lookUp, &found, 0), OK);
  flat_binder_object object{};
  ASSERT_GE(found.dataSize(), sizeof(object));
  std::memcpy(&object, found.data(), sizeof(object));
  ASSERT_EQ(object.hdr.type, BINDER_TYPE_HANDLE);

  // The victim dies; another user takes its pid and its address.
  const pid_t pid = victim.pid();
  victim.stop(SIGKILL);
  const pid_t impostor = startImpostor(pid, 1001, old);
  if (impostor < 0) GTEST_SKIP() << "the kernel did not give pid " << pid << " again";
  for (int i = 0; i < 2; ++i) {
    Parcel request, reply;
    request.writeInt32(i);
    EXPECT_EQ(caller->transact(object.handle, 1, request, &reply, 0), DEAD_OBJECT);
    EXPECT_EQ(reply.dataSize(), 0u);
  }
  ::kill(impostor, SIGKILL);
  ::waitpid(impostor, nullptr, 0);
}

TEST_F(Hostile, TheManagerRevokesTokensNothingLeadsTo) {
  startManager();
  RawPeer service, client;
  std::vector<uint8_t> listen;
  const uint8_t address[] = {0, 'q', 'v', 't'};
  OutFrame::listen(address).appendTo(&listen);
  ASSERT_TRUE(writeAll(service.fd(), std::string(listen.begin(), listen.end())));
  status_t status = UNKNOWN_ERROR;
  ASSERT_TRUE(writeAll(service.fd(), RawPeer::addBytes("x", 0x1000)) && service.reply(&status));
  const uint32_t handle = client.lookUp("x");
  ASSERT_NE(handle, 0u);
  // The name goes to another object; the old one is still held by the client, then released.
  ASSERT_TRUE(writeAll(service.fd(), RawPeer::addBytes("x", 0x2000)) && service.reply(&status));
  std::vector<uint8_t> release;
  OutFrame::release(handle, 1).appendTo(&release);
  ASSERT_TRUE(writeAll(client.fd(), std::string(release.begin(), release.end())));
  std::vector<uint8_t> payload;
  ForgetFields forget{};
  ASSERT_TRUE(nextFrame(service.fd(), kForget, &payload) && parseForget(payload, &forget));
  EXPECT_EQ(forget.cookie, 0x1000u);
  EXPECT_EQ(forget.token, 0x1000u);  // the token the add gave (RawPeer::addBytes: the cookie)
  // The same object added again with a new token: that one is never handed out.
  std::string again = RawPeer::addBytes("y", 0x2000, 0x3000);
  ASSERT_TRUE(writeAll(service.fd(), again));
  ASSERT_TRUE(nextFrame(service.fd(), kForget, &payload) && parseForget(payload, &forget));
  EXPECT_EQ(forget.cookie, 0x2000u);
  EXPECT_EQ(forget.token, 0x3000u);
  ASSERT_TRUE(service.reply(&status));

  // Holders that just go: the old object of a name registered again is forgotten once its last
  // holder's connection closes. An alias cannot hold it: an add names the sender's own object.
  auto forgotten = [&] {
    return nextFrame(service.fd(), kForget, &payload) && parseForget(payload, &forget)
               ? forget.cookie
               : 0;
  };
  ASSERT_TRUE(writeAll(service.fd(), RawPeer::addBytes("z", 0x4000)) && service.reply(&status));
  RawPeer holder;
  flat_binder_object held{};
  held.hdr.type = BINDER_TYPE_HANDLE;
  held.handle = holder.lookUp("z");
  held.cookie = 0x4000;  // the object's own cookie, which a forger can guess
  Parcel alias;
  alias.writeInterfaceToken(managerDescriptor());
  alias.writeString16(String16("alias"));
  ParcelObjects::writeFlatObject(alias, held);
  ASSERT_TRUE(writeAll(service.fd(), RawPeer::addBytes("z", 0x5000)) && service.reply(&status));
  ASSERT_TRUE(holder.send(0, managerproto::kAddService, alias) && holder.reply(&status));
  EXPECT_EQ(status, BAD_VALUE);
  holder.close();
  EXPECT_EQ(forgotten(), 0x4000u);
  // A client of the library exits holding its reference: it sends no release.
  ASSERT_TRUE(writeAll(service.fd(), RawPeer::addBytes("w", 0x6000)) && service.reply(&status));
  NoObjects host;
  std::unique_ptr<SocketTransport> exiting = SocketTransport::connect(host);
  ASSERT_NE(exiting, nullptr);
  Parcel lookUp;
  lookUp.writeInterfaceToken(managerDescriptor());
  lookUp.writeString16(String16("w"));
  ASSERT_EQ(exiting->transact(0, managerproto::kGetService, lookUp, nullptr, 0), OK);
  ASSERT_TRUE(writeAll(service.fd(), RawPeer::addBytes("w", 0x7000)) && service.reply(&status));
  exiting.reset();
  EXPECT_EQ(forgotten(), 0x6000u);
}

// A service restarted while the daemon is busy: its old connection's hang-up and the new
// process's add of the same name arrive in one wake (a third peer's pipelined pings keep the
// daemon busy meanwhile). The name moves, and the node the old connection owned goes once,
// wherever its owner is in its closing.
TEST_F(Hostile, ANameTakenFromAClosingConnectionMovesCleanly) {
  startManager();
  std::string pings;
  for (int i = 0; i < 4000; ++i) pings += transactionBytes(0, IBinder::PING_TRANSACTION, Parcel());
  for (int trial = 0; trial < 10; ++trial) {
    const std::string name = "restarted" + std::to_string(trial);
    RawPeer old, busy, restarted;
    status_t status = UNKNOWN_ERROR;
    ASSERT_TRUE(writeAll(old.fd(), RawPeer::addBytes(name, 0x1000)) && old.reply(&status));
    ASSERT_EQ(status, OK);
    ASSERT_TRUE(writeAll(busy.fd(), pings));
    old.close();
    ASSERT_TRUE(writeAll(restarted.fd(), RawPeer::addBytes(name, 0x2000)));
    ASSERT_TRUE(restarted.reply(&status)) << "trial " << trial;
    EXPECT_EQ(status, OK);
    EXPECT_EQ(qorvel({"check", name}).out, "Service " + name + ": found\n");
  }
}

// An object travels only as its sender may send it: its own, or a handle it holds, in order. An
// answer a service hands the manager for a direct caller goes to that caller alone, once.
TEST_F(Hostile, ObjectsAreTheSendersAndAnswersTheirCallersAlone) {
  startManager();
  startService({"svc"});
  RawPeer client, service;
  const uint32_t handle = client.lookUp("svc");
  ASSERT_NE(handle, 0u);
  const auto statusOf = [](RawPeer& peer, uint32_t to, uint32_t code, const Parcel& data,
                           std::string* reply = nullptr) {
    status_t status = UNKNOWN_ERROR;
    return peer.send(to, code, data) && peer.reply(&status, reply) ? status : UNKNOWN_ERROR;
  };
  flat_binder_object object{};
  object.hdr.type = BINDER_TYPE_HANDLE;
  object.handle = handle + 7;
  Parcel unheld, held, reversed;
  ParcelObjects::writeFlatObject(unheld, object);
  EXPECT_EQ(statusOf(client, handle, 1, unheld), FAILED_TRANSACTION);
  object.handle = handle;
  ParcelObjects::writeFlatObject(held, object);
  ParcelObjects::writeFlatObject(held, object);
  const binder_size_t backwards[] = {sizeof(object), 0};
  ParcelObjects::setDataAndObjects(reversed, held.data(), held.dataSize(), backwards, 2);
  EXPECT_EQ(statusOf(client, handle, 1, reversed), FAILED_TRANSACTION);

  // The service's own object, in an answer for the process `pid`: the key to claim it with.
  const auto stash = [&](pid_t pid) {
    Parcel request, claim;
    request.writeInt32(pid);
    request.writeUint32(::getuid());
    flat_binder_object own{};
    own.hdr.type = BINDER_TYPE_BINDER;
    own.binder = own.cookie = 0x2000;
    ParcelObjects::writeFlatObject(request, own);
    std::string key;
    EXPECT_EQ(statusOf(service, 0, kStashReply, request, &key), OK);
    claim.setData(reinterpret_cast<const uint8_t*>(key.data()), key.size());
    return claim;
  };
  EXPECT_EQ(statusOf(client, 0, kClaimReply, stash(::getpid() + 1)), PERMISSION_DENIED);
  const Parcel claim = stash(::getpid());
  std::string answer;
  ASSERT_EQ(statusOf(client, 0, kClaimReply, claim, &answer), OK);
  ASSERT_EQ(answer.size(), sizeof(object));
  std::memcpy(&object, answer.data(), sizeof(object));
  EXPECT_EQ(object.hdr.type, BINDER_TYPE_HANDLE);
  EXPECT_EQ(statusOf(client, 0, kClaimReply, claim), DEAD_OBJECT);
}

}  // namespace
}  // namespace qorvel::e2e
