// Hostile peers against the limits and memory caps of the daemon and of services: callers that
// flood a service or abandon their calls, peers that never read or never finish a frame, users
// that fill the caps, direct callers that flood or hold on. The scripted peers speak the socket
// frames directly (docs/protocol.md).
#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Hostile.h"
#include "RawPeer.h"
#include "platform/IBinder.h"
#include "platform/ManagerProtocol.h"
#include "platform/Parcel.h"
#include "platform/UniqueFd.h"
#include "platform/socket/Frames.h"

namespace qorvel::e2e {
namespace {

using namespace android;
using namespace android::socketproto;
using android::managerproto::managerDescriptor;

// A parcel of `size` bytes of data.
Parcel filled(size_t size) {
  const std::string bytes(size, 'x');
  Parcel parcel;
  parcel.setData(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  return parcel;
}

TEST_F(Hostile, FloodingAServiceCostsOnlyTheCallers) {
  startManager();
  Process& victim = startService({"victim"});
  // The victim stops reading; forty callers each send it a 1 MiB call.
  ASSERT_EQ(::kill(victim.pid(), SIGSTOP), 0);
  std::vector<std::unique_ptr<RawPeer>> callers;
  const Parcel big = filled(kMaxParcelBytes);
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

TEST_F(Hostile, AFloodOfRelayedCallsRefusesOnlyTheFloodersCalls) {
  if (!options().realRoot) GTEST_SKIP() << "needs real root to play other users";
  startManager();
  startService({"victim"});
  // User 3001 serves 20 names on connections that never read, and sends them 80 calls of 1 MiB.
  std::vector<std::unique_ptr<RawPeer>> sinks, flooders;
  status_t status = UNKNOWN_ERROR;
  for (int i = 0; i < 20; ++i) {
    sinks.push_back(std::make_unique<RawPeer>(3001));
    ASSERT_TRUE(writeAll(sinks.back()->fd(), RawPeer::addBytes("sink" + std::to_string(i), 1)));
    ASSERT_TRUE(sinks.back()->reply(&status));
  }
  const Parcel big = filled(kMaxParcelBytes);
  auto flood = [&](int i) {
    flooders.push_back(std::make_unique<RawPeer>(3001));
    const uint32_t handle = flooders.back()->lookUp("sink" + std::to_string(i % 20));
    return handle != 0 && flooders.back()->send(handle, 1, big);
  };
  for (int i = 0; i < 80; ++i) ASSERT_TRUE(flood(i));
  // Its next call is refused; another user's call is carried.
  ASSERT_TRUE(flood(80));
  ASSERT_TRUE(flooders.back()->reply(&status));
  EXPECT_EQ(status, WOULD_BLOCK);
  RawPeer other;
  const uint32_t victim = other.lookUp("victim");
  ASSERT_TRUE(victim != 0 && other.send(victim, 1, big) && other.reply(&status));
  EXPECT_EQ(status, OK);
}

TEST_F(Hostile, CallsMadeWhileWaitingAreBoundedAndNamed) {
  startManager();
  // A service that reads its calls and answers none, and a caller that makes 33 calls to it,
  // each with its own id, as calls made inside calls it serves would be.
  RawPeer service, caller;
  status_t status = UNKNOWN_ERROR;
  ASSERT_TRUE(writeAll(service.fd(), RawPeer::addBytes("deep", 1)) && service.reply(&status));
  const uint32_t handle = caller.lookUp("deep");
  ASSERT_NE(handle, 0u);
  std::string calls;
  for (uint32_t call = 1; call <= 33; ++call) calls += transactionBytes(handle, 1, Parcel(), call);
  ASSERT_TRUE(writeAll(caller.fd(), calls));
  // The 33rd is refused, by its id; the caller is kept.
  std::vector<uint8_t> payload;
  InFrame<ReplyFields> reply;
  uint32_t to = 0;
  ASSERT_TRUE(nextFrame(caller.fd(), kReplyTo, &payload) && parseReplyTo(payload, &to, &reply));
  EXPECT_EQ(to, 33u);
  EXPECT_EQ(reply.fields.status, FAILED_TRANSACTION);
  // An id already waiting is a fault.
  ASSERT_TRUE(writeAll(caller.fd(), transactionBytes(handle, 1, Parcel(), 7)));
  caller.waitForClose();
  char byte;
  EXPECT_EQ(::recv(caller.fd(), &byte, 1, MSG_DONTWAIT), 0) << "the caller was not dropped";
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

  // One peer may not hold more than its share of names, and the memory they took goes back
  // once they go.
  const long resident = testsupport::residentKb(manager.pid());
  Process greedy({binary("qorvel-testservice"), "--count", "20001", "g"});
  EXPECT_EQ(greedy.wait(std::chrono::seconds(120)), 1);
  EXPECT_NE(greedy.drainErr().find("cannot register g20000: NO_MEMORY"), std::string::npos);
  if (kMemoryIsMeasurable) {
    EXPECT_TRUE(waitUntil([&] { return testsupport::residentKb(manager.pid()) < resident + 1024; }))
        << testsupport::residentKb(manager.pid()) - resident << " KiB kept";
  }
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
  const Parcel big = filled(kMaxParcelBytes);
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
  // A service that reads its calls and answers none until the end.
  RawPeer service;
  status_t status = UNKNOWN_ERROR;
  ASSERT_TRUE(writeAll(service.fd(), RawPeer::addBytes("stuck", 1)) && service.reply(&status));
  // Each caller looks the service up, calls it and goes.
  for (size_t i = 0; i < 4096; ++i) {  // the daemon's limit of unanswered calls per user
    RawPeer caller;
    const uint32_t handle = caller.lookUp("stuck");
    ASSERT_NE(handle, 0u);
    ASSERT_TRUE(caller.send(handle, 1, Parcel()));
  }
  RawPeer last;
  const uint32_t handle = last.lookUp("stuck");
  ASSERT_TRUE(last.send(handle, 1, Parcel()));
  ASSERT_TRUE(last.reply(&status));
  EXPECT_EQ(status, WOULD_BLOCK);
  // An answer to a caller that has gone is dropped as it comes, and ends its call: once the
  // service answers one, at 1 MiB (so that it arrives in parts), the user may call again.
  std::vector<uint8_t> payload, answer;
  InFrame<IncomingFields> call;
  ASSERT_TRUE(nextFrame(service.fd(), kIncoming, &payload) && parseIncoming(payload, &call));
  const Parcel big = filled(kMaxParcelBytes);
  OutFrame::serveReply(call.fields.txid, OK, big).appendTo(&answer);
  ASSERT_TRUE(writeAll(service.fd(), std::string(answer.begin(), answer.end())));
  ASSERT_TRUE(last.send(handle, 2, Parcel()));
  do {
    ASSERT_TRUE(nextFrame(service.fd(), kIncoming, &payload) && parseIncoming(payload, &call));
  } while (call.fields.code != 2);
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
  const Parcel big = filled(64 * 1024);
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
  const Parcel big = filled(1024 * 1024 - 64);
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

TEST_F(Hostile, UnfinishedFramesHaveADeadline) {
  startManager();
  RawPeer slow;
  ASSERT_TRUE(writeAll(slow.fd(), frameBytes(kTransaction, std::string(1000, '\0')).substr(0, 50)));
  char byte;
  pollfd entry{slow.fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&entry, 1, 30000), 1) << "still connected after 30 s";
  EXPECT_EQ(::read(slow.fd(), &byte, 1), 0);
}

}  // namespace
}  // namespace qorvel::e2e
