// Faults and hostile peers: a service manager that is lost or lies, peers that flood or starve
// the daemon, direct callers that flood, squat or hold on to a service, callers that cannot
// reach a service directly, and output that cannot be written. The scripted peers speak the
// socket frames directly (docs/protocol.md).
#include <fcntl.h>
#include <linux/sched.h>
#include <linux/sockios.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <sstream>
#include <thread>

#include "Harness.h"
#include "RawPeer.h"
#include "platform/IBinder.h"
#include "platform/ManagerProtocol.h"
#include "platform/Parcel.h"
#include "platform/UniqueFd.h"
#include "platform/socket/DirectServer.h"
#include "platform/socket/Frames.h"
#include "platform/socket/PeerSocket.h"
#include "platform/socket/SocketTransport.h"

namespace qorvel::e2e {
namespace {

using namespace android;
using namespace android::socketproto;
using android::managerproto::managerDescriptor;

// Under AddressSanitizer freed memory is held in quarantine, so the daemon's footprint says
// nothing about what it keeps; the memory bounds are checked on the plain build.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kMemoryIsMeasurable = false;
#else
constexpr bool kMemoryIsMeasurable = true;
#endif

class Hostile : public World {
 protected:
  void SetUp() override {
    World::SetUp();
    if (!socketTransport()) GTEST_SKIP() << "scripted peers speak the socket's frames";
  }
};

// Faults that every transport must meet the same way.
class Faults : public World {};

// A service manager of the test's own, on the manager's socket: it answers the ping and hands
// every other request to `answer`, which writes what it likes on the connection (or closes it:
// returns false).
class FakeManager {
 public:
  using Answer = std::function<bool(int fd, uint32_t code, const std::string& data)>;
  explicit FakeManager(Answer answer) : answer_(std::move(answer)) {
    std::string path = kSocketPath;
    ::mkdir(path.substr(0, path.rfind('/')).c_str(), 0755);
    listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address = managerAddress();
    ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address));
    ::listen(listener_.get(), 8);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeManager() {
    ::shutdown(listener_.get(), SHUT_RDWR);
    thread_.join();
    ::unlink(kSocketPath);
  }

  static void reply(int fd, status_t status, const Parcel& data) {
    ReplyFields fields{status, static_cast<uint32_t>(data.dataSize()), 0, 0};
    std::string payload(reinterpret_cast<const char*>(&fields), sizeof(fields));
    payload.append(reinterpret_cast<const char*>(data.data()), data.dataSize());
    writeAll(fd, frameBytes(kReply, payload));
  }
  // A page of the listing; with `binders`, each name with a null binder, as services that have
  // gone since.
  static void page(int fd, const std::vector<std::string>& names, bool more, bool binders = false) {
    Parcel data;
    data.writeInt32(static_cast<int32_t>(names.size()));
    for (const std::string& name : names) {
      data.writeString16(String16(name.c_str()));
      if (binders) data.writeStrongBinder(nullptr);
    }
    data.writeInt32(more ? 1 : 0);
    reply(fd, OK, data);
  }
  static void notFound(int fd) {
    Parcel data;
    data.writeStrongBinder(nullptr);
    reply(fd, OK, data);
  }

 private:
  void serve() {
    for (;;) {
      UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn.valid()) return;
      for (;;) {
        FrameHeader header;
        if (!readExactly(conn.get(), &header, sizeof(header))) break;
        std::string payload(header.size, '\0');
        if (!readExactly(conn.get(), payload.data(), payload.size())) break;
        TransactionFields fields;
        std::memcpy(&fields, payload.data(), sizeof(fields));
        if (fields.code == IBinder::PING_TRANSACTION) {
          reply(conn.get(), OK, Parcel());
        } else if (!answer_(conn.get(), fields.code, payload.substr(sizeof(fields)))) {
          break;
        }
      }
    }
  }

  Answer answer_;
  UniqueFd listener_;
  std::thread thread_;
};

// qorvel wrote `out`, then said once that it lost the service manager, with status 20.
void expectLost(const Result& r, const std::string& out) {
  EXPECT_EQ(r.out, out);
  EXPECT_EQ(r.err, "qorvel: Lost the service manager\n");
  EXPECT_EQ(r.status, 20);
}

TEST_F(Hostile, ALostManagerIsNeverSuccess) {
  {  // closes while the list is being looked up: the lines so far, then status 20
    int lookUps = 0;
    FakeManager manager([&](int fd, uint32_t code, const std::string&) {
      if (code == managerproto::kListServices) {
        FakeManager::page(fd, {"a", "b", "c"}, false);
        return true;
      }
      if (++lookUps == 2) return false;
      FakeManager::page(fd, {"a"}, true, true);
      return true;
    });
    expectLost(qorvel({"list"}), "Found 3 services:\n0\ta: []\n");
  }
  {  // closes on every look-up: neither "found" nor "not found" is true
    FakeManager manager([](int, uint32_t, const std::string&) { return false; });
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"check", "a"}, std::vector<std::string>{"call", "a", "1"}}) {
      expectLost(qorvel(args), "");
    }
  }
  {  // stops reading after the listing: the next request meets a broken pipe, not a SIGPIPE
    FakeManager manager([&](int fd, uint32_t, const std::string&) {
      ::shutdown(fd, SHUT_RD);
      FakeManager::page(fd, {"a"}, false);
      return true;
    });
    expectLost(qorvel({"list"}), "Found 1 services:\n");
  }
  {  // answers the same page for ever: the listing stops and says so
    FakeManager manager([&](int fd, uint32_t code, const std::string&) {
      if (code != managerproto::kListServices) return false;
      FakeManager::page(fd, {"a"}, true);
      return true;
    });
    expectLost(qorvel({"list"}), "");
  }
  {  // makes up new pages for ever: the listing stops at its bound (2^24 units) and says so
    uint64_t next = uint64_t{1} << 40;
    FakeManager manager([&](int fd, uint32_t code, const std::string&) {
      if (code != managerproto::kListServices) return false;
      std::vector<std::string> names;
      for (uint32_t i = 0; i < managerproto::kListPageNames; ++i) {
        names.push_back(std::string(240, 'n') + std::to_string(next++));
      }
      FakeManager::page(fd, names, true);
      return true;
    });
    expectLost(qorvel({"list"}), "");
  }
}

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

TEST_F(Hostile, FloodingAServiceCostsOnlyTheCallers) {
  startManager();
  Process& victim = startService({"victim"});
  // The victim stops reading; forty callers each send it a 1 MiB call.
  ASSERT_EQ(::kill(victim.pid(), SIGSTOP), 0);
  std::vector<std::unique_ptr<RawPeer>> callers;
  const std::string bytes(kMaxParcelBytes, 'x');
  Parcel big;
  big.setData(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  for (int i = 0; i < 40; ++i) {
    callers.push_back(std::make_unique<RawPeer>());
    const uint32_t handle = callers.back()->lookUp("victim");
    ASSERT_NE(handle, 0u);
    ASSERT_TRUE(callers.back()->send(handle, 1, big));
  }
  ::kill(victim.pid(), SIGCONT);
  int answered = 0, refused = 0;
  for (auto& caller : callers) {
    status_t status = UNKNOWN_ERROR;
    ASSERT_TRUE(caller->reply(&status));
    answered += status == OK;
    refused += status == WOULD_BLOCK;
  }
  EXPECT_EQ(answered + refused, 40);
  EXPECT_GT(refused, 0);
  EXPECT_EQ(qorvel({"check", "victim"}).out, "Service victim: found\n");
}

TEST_F(Hostile, NoPeerGrowsTheDaemonWithoutBound) {
  Process& manager = startManager();
  // Long names make each page of the listing about 260 KB.
  startService({"--count", "512", std::string(240, 'n')});
  const long before = testsupport::peakResidentKb(manager.pid());

  // Eight peers ask for the listing a hundred times each without reading: they are held back,
  // and once they read, every answer is there.
  Parcel list;
  list.writeInterfaceToken(managerDescriptor());
  list.writeInt32(0);
  const std::string request = transactionBytes(0, managerproto::kListServices, list);
  std::string hundred;
  for (int i = 0; i < 100; ++i) hundred += request;
  std::vector<std::unique_ptr<RawPeer>> readers;
  for (int i = 0; i < 8; ++i) {
    readers.push_back(std::make_unique<RawPeer>());
    ASSERT_TRUE(writeAll(readers.back()->fd(), hundred));
  }
  for (auto& reader : readers) {
    for (int i = 0; i < 100; ++i) {
      status_t status = UNKNOWN_ERROR;
      ASSERT_TRUE(reader->reply(&status)) << i;
      EXPECT_EQ(status, OK);
    }
  }

  // Adds that are refused (an empty name) leave nothing behind.
  RawPeer adder;
  for (int batch = 0; batch < 100; ++batch) {
    std::string adds;
    for (int i = 0; i < 1000; ++i) adds += RawPeer::addBytes("", uint64_t(batch) * 1000 + i + 1);
    ASSERT_TRUE(writeAll(adder.fd(), adds));
    for (int i = 0; i < 1000; ++i) {
      status_t status = OK;
      ASSERT_TRUE(adder.reply(&status));
      EXPECT_EQ(status, BAD_VALUE);
    }
  }
  if (kMemoryIsMeasurable) {
    EXPECT_LT(testsupport::peakResidentKb(manager.pid()) - before, 24 * 1024) << "KiB grown";
  }

  // One peer may not hold more than its share of names.
  Process greedy({binary("qorvel-testservice"), "--count", "20001", "g"});
  EXPECT_EQ(greedy.wait(std::chrono::seconds(120)), 1);
  EXPECT_NE(greedy.drainErr().find("cannot register g20000: NO_MEMORY"), std::string::npos);
}

TEST_F(Hostile, SlowSendersHoldLittleOfTheDaemon) {
  Process& manager = startManager();
  const long before = testsupport::peakResidentKb(manager.pid());
  // 40 peers each send all but the last bytes of a large frame, and stop.
  const std::string frame = frameBytes(kTransaction, std::string(kMaxParcelBytes, '\0'));
  std::vector<std::unique_ptr<RawPeer>> slow;
  for (int i = 0; i < 40; ++i) {
    slow.push_back(std::make_unique<RawPeer>());
    writeAll(slow.back()->fd(), frame.substr(0, frame.size() - 100));  // may be cut short
  }
  RawPeer other;
  status_t status = UNKNOWN_ERROR;
  ASSERT_TRUE(other.send(0, IBinder::PING_TRANSACTION, Parcel()) && other.reply(&status));
  EXPECT_EQ(status, OK);
  if (kMemoryIsMeasurable) {
    EXPECT_LT(testsupport::peakResidentKb(manager.pid()) - before, 24 * 1024) << "KiB at the peak";
  }
}

bool nextFrame(int fd, uint32_t type, std::vector<uint8_t>* payload);

TEST_F(Hostile, UsersWhoFillTheMemoryCapsWaitAndNobodyElseIsDropped) {
  if (!options().realRoot) GTEST_SKIP() << "needs real root to play other users";
  startManager();
  startService({"echo"}, 1000);
  startService({"--count", "512", std::string(240, 'n')}, 1001);  // pages of about 260 KB
  // Four users each fill their 8 MiB, and so the daemon's 32 MiB, with 64 KiB frames that
  // never end, until the daemon has read all they sent.
  const std::string piece = frameBytes(kTransaction, std::string(65536 - sizeof(FrameHeader), 0));
  std::vector<std::unique_ptr<RawPeer>> hostile;
  for (uid_t uid = 3001; uid <= 3004; ++uid) {
    for (int i = 0; i < 128; ++i) {
      hostile.push_back(std::make_unique<RawPeer>(uid));
      ASSERT_TRUE(writeAll(hostile.back()->fd(), piece.substr(0, piece.size() - 1)));
    }
  }
  ASSERT_TRUE(waitUntil([&] {
    return std::all_of(hostile.begin(), hostile.end(), [](auto& peer) {
      int unread = -1;
      return ::ioctl(peer->fd(), SIOCOUTQ, &unread) == 0 && unread == 0;
    });
  }));
  const std::string bytes(kMaxParcelBytes, 'x');
  Parcel big;
  big.setData(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  // A service (scripted, of another user) answers a small call with the frame limit.
  RawPeer service(1002), caller;
  status_t status = UNKNOWN_ERROR;
  ASSERT_TRUE(writeAll(service.fd(), RawPeer::addBytes("big", 0x1000)) && service.reply(&status));
  uint32_t handle = caller.lookUp("big");
  std::vector<uint8_t> incoming, serveReply;
  ASSERT_TRUE(caller.send(handle, 1, Parcel()) && nextFrame(service.fd(), kIncoming, &incoming));
  InFrame<IncomingFields> call;
  ASSERT_TRUE(parseIncoming(incoming, &call));
  OutFrame::serveReply(call.fields.txid, OK, big).appendTo(&serveReply);
  EXPECT_TRUE(writeAll(service.fd(), std::string(serveReply.begin(), serveReply.end())));
  std::string answer;
  EXPECT_TRUE(caller.reply(&status, &answer) && status == OK && answer == bytes) << status;
  EXPECT_EQ(qorvel({"check", "big"}).out, "Service big: found\n");
  service.close();  // it answers nothing else, the descriptor query of `list` included
  // A call and its answer of the frame limit pass through the daemon to the echo service.
  handle = caller.lookUp("echo");
  EXPECT_TRUE(caller.send(handle, 1, big));
  EXPECT_TRUE(caller.reply(&status, &answer) && status == OK && answer == bytes) << status;
  EXPECT_EQ(qorvel({"check", "echo"}).out, "Service echo: found\n");
  const Result listed = qorvel({"list"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(std::count(listed.out.begin(), listed.out.end(), '\n'), 514);
}

TEST_F(Hostile, AbandonedCallsAreChargedToTheCaller) {
  startManager();
  startService({"--behavior", "hang", "stuck"});
  // Each caller looks the service up, calls it and goes; the service never answers.
  for (size_t i = 0; i < 4096; ++i) {  // the daemon's limit of unanswered calls per user
    RawPeer caller;
    const uint32_t handle = caller.lookUp("stuck");
    ASSERT_NE(handle, 0u);
    ASSERT_TRUE(caller.send(handle, 1, Parcel()));
  }
  RawPeer last;
  const uint32_t handle = last.lookUp("stuck");
  ASSERT_TRUE(last.send(handle, 1, Parcel()));
  status_t status = OK;
  ASSERT_TRUE(last.reply(&status));
  EXPECT_EQ(status, WOULD_BLOCK);
}

// A connection straight to the process behind `ref`, as the library opens it.
UniqueFd connectDirect(const DirectRef& ref) {
  return connectToPeer({ref.address, ref.addressSize}, ref.pid, ref.uid, false);
}

std::string callBytes(const DirectRef& ref, uint64_t token, const Parcel& data) {
  std::vector<uint8_t> bytes;
  OutFrame::call(CallFields{ref.cookie, token, 1, 0, static_cast<uint32_t>(data.dataSize()), 0},
                 {data.data(), data.dataSize()})
      .appendTo(&bytes);
  return std::string(bytes.begin(), bytes.end());
}

// The status of the next reply on a direct connection, and its data in `data` when given.
status_t directReply(int fd, std::string* data = nullptr) {
  FrameHeader header;
  if (!readExactly(fd, &header, sizeof(header)) || header.type != kReply) return UNKNOWN_ERROR;
  std::vector<uint8_t> payload(header.size);
  InFrame<ReplyFields> reply;
  if (!readExactly(fd, payload.data(), payload.size()) || !parseReply(payload, &reply)) {
    return UNKNOWN_ERROR;
  }
  if (data != nullptr) data->assign(reply.data.begin(), reply.data.end());
  return reply.fields.status;
}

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
  RawPeer impostor;
  std::vector<uint8_t> listen;
  OutFrame::listen({ref.address, ref.addressSize}).appendTo(&listen);
  ASSERT_TRUE(writeAll(impostor.fd(), std::string(listen.begin(), listen.end())));
  ASSERT_TRUE(writeAll(impostor.fd(), RawPeer::addBytes("fake", 0x1000)));
  status_t status = UNKNOWN_ERROR;
  ASSERT_TRUE(impostor.reply(&status));
  ASSERT_EQ(status, OK);
  ASSERT_TRUE(client.lookUpDirect("fake", &other));
  EXPECT_EQ(other.pid, ::getpid());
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

// The next frame on `fd` of type `type`, skipping others; false if none came.
bool nextFrame(int fd, uint32_t type, std::vector<uint8_t>* payload) {
  for (;;) {
    FrameHeader header;
    if (!readExactly(fd, &header, sizeof(header))) return false;
    payload->resize(header.size);
    if (!readExactly(fd, payload->data(), payload->size())) return false;
    if (header.type == type) return true;
  }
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
  Parcel alias;
  alias.writeInterfaceToken(managerDescriptor());
  alias.writeString16(String16("alias"));
  alias.writeFlatObject(held);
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

TEST_F(Hostile, ADirectCallerThatFloodsHurtsOnlyItself) {
  startManager();
  startService({"svc"});
  RawPeer client;
  DirectRef ref;
  ASSERT_TRUE(client.lookUpDirect("svc", &ref));
  // One caller sends calls and never reads the answers; another leaves half a frame.
  UniqueFd flooder = connectDirect(ref);
  UniqueFd halfway = connectDirect(ref);
  ASSERT_TRUE(flooder.valid() && halfway.valid());
  ::fcntl(flooder.get(), F_SETFL, O_NONBLOCK);
  const std::string bytes(64 * 1024, 'x');
  Parcel big;
  big.setData(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  const std::string call = callBytes(ref, ref.token, big);
  for (int i = 0; i < 200; ++i) {
    if (::send(flooder.get(), call.data(), call.size(), MSG_NOSIGNAL) <= 0) break;
  }
  ASSERT_TRUE(writeAll(halfway.get(), call.substr(0, 100)));
  const Result result = qorvel({"call", "svc", "1", "i32", "7"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(qorvel({"check", "svc"}).out, "Service svc: found\n");
}

TEST_F(Hostile, DirectCallersHoldLittleOfTheServicesMemory) {
  startManager();
  Process& service = startService({"svc"});
  RawPeer client;
  DirectRef ref;
  ASSERT_TRUE(client.lookUpDirect("svc", &ref));
  const long before = testsupport::residentKb(service.pid());
  const std::string bytes(1024 * 1024 - 64, 'x');
  Parcel big;
  big.setData(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  const std::string call = callBytes(ref, ref.token, big);
  // 30 callers make one large call each, read the answer, and stay connected (30 and 30 more
  // below, so that the user stays under its cap of connections and can still call).
  std::vector<UniqueFd> idle;
  for (int i = 0; i < 30; ++i) {
    idle.push_back(connectDirect(ref));
    ASSERT_TRUE(writeAll(idle.back().get(), call));
    ASSERT_EQ(directReply(idle.back().get()), OK);
  }
  const long answered = testsupport::residentKb(service.pid());
  // 30 more make one each and never read the answers.
  std::vector<UniqueFd> unread;
  for (int i = 0; i < 30; ++i) {
    unread.push_back(connectDirect(ref));
    writeAll(unread.back().get(), call);  // may be cut short: the connection is closed
  }
  const Result r = qorvel({"call", "svc", "1", "i32", "7"});
  EXPECT_EQ(r.status, 0) << r.err;
  if (kMemoryIsMeasurable) {
    EXPECT_LT(answered - before, 16 * 1024) << "KiB held by idle callers";
    EXPECT_LT(testsupport::peakResidentKb(service.pid()) - before, 24 * 1024)
        << "KiB at the peak, with answers unread";
  }
}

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

TEST_F(Hostile, UnfinishedFramesHaveADeadline) {
  startManager();
  RawPeer slow;
  ASSERT_TRUE(writeAll(slow.fd(), frameBytes(kTransaction, std::string(1000, '\0')).substr(0, 50)));
  char byte;
  pollfd entry{slow.fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&entry, 1, 30000), 1) << "still connected after 30 s";
  EXPECT_EQ(::read(slow.fd(), &byte, 1), 0);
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
  std::vector<std::unique_ptr<RawPeer>> crowd;
  for (uid_t uid = 2000; uid < 2016; ++uid) {
    for (int i = 0; i < 256; ++i) crowd.push_back(std::make_unique<RawPeer>(uid));
  }
  RawPeer newcomer(2016);
  status_t status = UNKNOWN_ERROR;
  ASSERT_TRUE(newcomer.send(0, IBinder::PING_TRANSACTION, Parcel()));
  EXPECT_TRUE(newcomer.reply(&status));
  EXPECT_EQ(status, OK);
  const Result r = qorvel({"list"});
  EXPECT_EQ(r.status, 0) << r.err;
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

// Ten thousand clients come and go, one after the other, each doing `visit` once: afterwards
// process `pid` holds the descriptors it held before, and little more memory.
void expectVisitsLeaveNothing(pid_t pid, const std::function<bool()>& visit) {
  auto descriptors = [pid] {
    size_t count = 0;
    for (const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
      count += !entry.path().empty();
    }
    return count;
  };
  const size_t fdsBefore = descriptors();
  const long rssBefore = testsupport::residentKb(pid);
  for (int i = 0; i < 10000; ++i) ASSERT_TRUE(visit()) << "visit " << i;
  // Closes that were still on their way when the count was first taken may land meanwhile, so
  // the count may only fall.
  size_t fdsAfter = descriptors();
  for (int i = 0; i < 3000 && fdsAfter > fdsBefore; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    fdsAfter = descriptors();
  }
  EXPECT_LE(fdsAfter, fdsBefore);
  if (kMemoryIsMeasurable) {
    EXPECT_LT(testsupport::residentKb(pid) - rssBefore, 4 * 1024) << "KiB grown";
  }
}

// 32 callers at once, 2,000 calls each, every call carrying the caller's number and the call's:
// none is lost, and each answer holds its own request's bytes. `makeCaller(c)`, run in caller
// c's thread, gives its way to call: it sends a request and returns the answer's data, or false.
using EchoCall = std::function<bool(const Parcel& request, std::string* answer)>;
void expectEchoesLoseAndMisrouteNothing(const std::function<EchoCall(int caller)>& makeCaller) {
  constexpr int kCallers = 32, kCalls = 2000;
  std::vector<int> lost(kCallers), misrouted(kCallers);
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([c, &makeCaller, &lost, &misrouted] {
      const EchoCall call = makeCaller(c);
      for (int i = 0; i < kCalls; ++i) {
        Parcel request;
        request.writeInt32(c);
        request.writeInt32(i);
        std::string data;
        if (!call(request, &data)) {
          ++lost[c];
          continue;
        }
        misrouted[c] +=
            data != std::string(reinterpret_cast<const char*>(request.data()), request.dataSize());
      }
    });
  }
  for (std::thread& caller : callers) caller.join();
  for (int c = 0; c < kCallers; ++c) {
    EXPECT_EQ(lost[c], 0) << "caller " << c;
    EXPECT_EQ(misrouted[c], 0) << "caller " << c;
  }
}

// Load through one manager: many callers at once, every answer to its own caller.
TEST_F(Hostile, ManyCallersLoseAndMisrouteNothing) {
  Process& manager = startManager();
  startService({"echo0", "echo1"});
  startService({"echo2", "echo3"});
  expectEchoesLoseAndMisrouteNothing([](int c) -> EchoCall {
    auto peer = std::make_shared<RawPeer>();
    const uint32_t handle = peer->lookUp("echo" + std::to_string(c % 4));
    return [peer, handle](const Parcel& request, std::string* answer) {
      status_t status = UNKNOWN_ERROR;
      return handle != 0 && peer->send(handle, 1, request) && peer->reply(&status, answer) &&
             status == OK;
    };
  });

  // Ten thousand clients come and go; the daemon keeps no descriptor and little memory.
  expectVisitsLeaveNothing(manager.pid(), [] {
    RawPeer peer;
    status_t status = UNKNOWN_ERROR;
    return peer.send(0, IBinder::PING_TRANSACTION, Parcel()) && peer.reply(&status);
  });
}

TEST_F(Hostile, ManyDirectCallersLoseAndMisrouteNothing) {
  startManager();
  Process& service = startService({"echo"});
  RawPeer client;
  DirectRef ref;
  ASSERT_TRUE(client.lookUpDirect("echo", &ref));
  expectEchoesLoseAndMisrouteNothing([&ref](int) -> EchoCall {
    auto direct = std::make_shared<UniqueFd>(connectDirect(ref));
    return [direct, &ref](const Parcel& request, std::string* answer) {
      return direct->valid() && writeAll(direct->get(), callBytes(ref, ref.token, request)) &&
             directReply(direct->get(), answer) == OK;
    };
  });
  expectVisitsLeaveNothing(service.pid(), [&ref] {
    UniqueFd direct = connectDirect(ref);
    return direct.valid() && writeAll(direct.get(), callBytes(ref, ref.token, Parcel())) &&
           directReply(direct.get()) == OK;
  });
}

}  // namespace
}  // namespace qorvel::e2e
