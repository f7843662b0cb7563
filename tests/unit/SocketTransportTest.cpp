// The socket transport against a scripted daemon on the other end of a socket pair: the frames
// the daemon would send are written first, then the transport runs, then what it sent is read
// back. Nothing here needs a running manager.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/Parcel.h"
#include "platform/ParcelObjects.h"
#include "platform/socket/Frames.h"
#include "platform/socket/PeerSocket.h"
#include "platform/socket/SocketTransport.h"
#include "tests/unit/EchoHost.h"
#include "tests/unit/Listener.h"

namespace android {
namespace {

using namespace socketproto;

class SocketTransportTest : public ::testing::Test {
 protected:
  SocketTransportTest() {
    int ends[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    daemon_.reset(ends[0]);
    transportEnd_ = ends[1];
    transport_ = std::make_unique<SocketTransport>(UniqueFd(ends[1]), host_);
  }

  void daemonSends(const OutFrame& frame) {
    std::vector<uint8_t> bytes;
    frame.appendTo(&bytes);
    ASSERT_EQ(::write(daemon_.get(), bytes.data(), bytes.size()),
              static_cast<ssize_t>(bytes.size()));
  }
  // Every byte the transport has sent so far (on the daemon's end `fd`).
  std::vector<uint8_t> sent() { return sent(daemon_.get()); }
  static std::vector<uint8_t> sent(int fd) {
    std::vector<uint8_t> bytes(1 << 16);
    const ssize_t got = ::recv(fd, bytes.data(), bytes.size(), MSG_DONTWAIT);
    bytes.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return bytes;
  }
  // transport_ made anew over the same connection, which connects again (once) when it has
  // closed: the daemon's end of that second connection.
  UniqueFd connectsAgain() {
    int ends[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    againEnd_.reset(ends[1]);
    transport_ = std::make_unique<SocketTransport>(UniqueFd(::dup(transportEnd_)), host_,
                                                   [this] { return std::move(againEnd_); });
    return UniqueFd(ends[0]);
  }
  // The transport's `call`th transaction (its call ids count from 1).
  static OutFrame transaction(uint32_t handle, uint32_t code, const Parcel& data, uint32_t call) {
    return OutFrame::transaction(handle, code, 0, data, {data.data(), data.dataSize()}, call);
  }
  static std::vector<uint8_t> frameBytes(const OutFrame& frame) {
    std::vector<uint8_t> bytes;
    frame.appendTo(&bytes);
    return bytes;
  }

  // Hands object 7 to the daemon, which makes the process listen for direct calls: the address
  // it listens at, and the object's token in `token`.
  std::vector<uint8_t> handOutObject7(uint64_t* token) {
    Parcel add;
    flat_binder_object object{};
    object.hdr.type = BINDER_TYPE_BINDER;
    object.cookie = object.binder = 7;
    ParcelObjects::writeFlatObject(add, object);
    daemonSends(OutFrame::reply(OK, nullptr));
    EXPECT_EQ(transport_->transact(0, 3, add, nullptr, 0), OK);
    const std::vector<uint8_t> frames = sent();
    FrameHeader header;
    std::memcpy(&header, frames.data(), sizeof(header));
    InFrame<ListenFields> listen;
    EXPECT_TRUE(header.type == kListen &&
                parseListen({frames.data() + sizeof(header), header.size}, &listen));
    const size_t at = sizeof(header) + header.size;
    InFrame<TransactionFields> sentAdd;
    std::memcpy(&header, frames.data() + at, sizeof(header));
    EXPECT_TRUE(parseTransaction({frames.data() + at + sizeof(header), header.size}, &sentAdd));
    std::memcpy(&object, sentAdd.data.data(), sizeof(object));
    *token = object.binder;
    EXPECT_NE(*token, 7u);
    return {listen.data.begin(), listen.data.end()};
  }

  // Handle 3 reaches `service` directly (the daemon's answer to call 2 says so).
  void reachesDirectly(const Listener& service) {
    DirectRef ref{3,  ::getpid(), 5, 6, static_cast<uint32_t>(service.address.size()),
                  {}, ::getuid()};
    std::memcpy(ref.address, service.address.data(), service.address.size());
    Parcel none;
    daemonSends(OutFrame::reply(OK, &none, {&ref, 1}));
    Parcel request;
    ASSERT_EQ(transport_->transact(0, 1, request, nullptr, 0), OK);
    sent();
  }
  // The next connection to `service` (invalid if none comes within 10 s).
  static UniqueFd accepted(const Listener& service) {
    pollfd ready{service.fd.get(), POLLIN, 0};
    return UniqueFd(::poll(&ready, 1, 10000) == 1
                        ? ::accept4(service.fd.get(), nullptr, nullptr, SOCK_CLOEXEC)
                        : -1);
  }
  // A direct call's data, an int32, read on `fd`; and its answer, `value`.
  static int32_t takeCall(int fd) {
    std::vector<uint8_t> bytes(sizeof(FrameHeader) + sizeof(CallFields) + 4);
    EXPECT_EQ(::recv(fd, bytes.data(), bytes.size(), MSG_WAITALL),
              static_cast<ssize_t>(bytes.size()));
    int32_t value;
    std::memcpy(&value, bytes.data() + bytes.size() - 4, 4);
    return value;
  }
  static void answerCall(int fd, int32_t value) {
    const std::vector<uint8_t> bytes =
        frameBytes(OutFrame::forwardedReply({reinterpret_cast<const uint8_t*>(&value), 4}));
    EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

  // The daemon's reply on `fd`, holding a handle object for each of `handles`.
  static void repliesWith(int fd, std::initializer_list<uint32_t> handles) {
    std::vector<uint8_t> data;
    std::vector<binder_size_t> offsets;
    ArrivingProxies::handlesParcel(handles, &data, &offsets);
    Parcel reply;
    EXPECT_EQ(ParcelObjects::setDataAndObjects(reply, data.data(), data.size(), offsets.data(),
                                               offsets.size()),
              OK);
    const std::vector<uint8_t> bytes = frameBytes(OutFrame::reply(OK, &reply));
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

  // A thread that calls `handle` with `data` (an int32), its answer in `reply`.
  std::thread callsInThread(uint32_t handle, const Parcel& data, Parcel* reply) {
    return std::thread([this, handle, &data, reply] {
      EXPECT_EQ(transport_->transact(handle, 9, data, reply, 0), OK);
    });
  }
  // What the transport sent the daemon, once it has sent something.
  std::vector<uint8_t> sentWithin30s() {
    pollfd ready{daemon_.get(), POLLIN, 0};
    EXPECT_EQ(::poll(&ready, 1, 30000), 1) << "a waiting thread holds the others back";
    return sent();
  }
  // The daemon answers `call` with the call id as an int32.
  void daemonAnswers(uint32_t call) {
    Parcel answer;
    answer.writeInt32(static_cast<int32_t>(call));
    daemonSends(OutFrame::reply(OK, &answer, {}, call));
  }

  // Three threads wait at once in a process that serves: A on a link to handle 3, then B and C
  // for the daemon's answers (calls 3 and 4); each call goes out while the others wait. C, the
  // last, holds the turn: the first answer to come, A's or B's, is found by C and handed to its
  // thread, which returns while the others still wait. Then the rest, in turn.
  void threeWaits(bool linkAnsweredFirst) {
    uint64_t token = 0;
    handOutObject7(&token);
    Listener service;
    reachesDirectly(service);
    Parcel data, replies[3];
    data.writeInt32(1);
    std::thread a = callsInThread(3, data, &replies[0]);
    UniqueFd link = accepted(service);
    ASSERT_TRUE(link.valid());
    EXPECT_EQ(takeCall(link.get()), 1);
    std::thread b = callsInThread(4, data, &replies[1]);
    EXPECT_EQ(sentWithin30s(), frameBytes(transaction(4, 9, data, 3)));
    std::thread c = callsInThread(5, data, &replies[2]);
    EXPECT_EQ(sentWithin30s(), frameBytes(transaction(5, 9, data, 4)));
    if (linkAnsweredFirst) {
      answerCall(link.get(), 2);
      a.join();
      daemonAnswers(3);
      b.join();
    } else {
      daemonAnswers(3);
      b.join();
      answerCall(link.get(), 2);
      a.join();
    }
    daemonAnswers(4);
    c.join();
    EXPECT_EQ(replies[0].readInt32(), 2);
    EXPECT_EQ(replies[1].readInt32(), 3);
    EXPECT_EQ(replies[2].readInt32(), 4);
  }

  UniqueFd daemon_;
  int transportEnd_ = -1;  // owned by transport_
  UniqueFd againEnd_;      // the second connection's, until the transport takes it
  EchoHost host_;
  std::unique_ptr<SocketTransport> transport_;
};

TEST_F(SocketTransportTest, TransactionAndItsReply) {
  Parcel answer;
  answer.writeInt32(42);
  daemonSends(OutFrame::reply(OK, &answer));
  Parcel request, reply;
  request.writeInt32(5);
  ASSERT_EQ(transport_->transact(3, 9, request, &reply, 0), OK);
  EXPECT_EQ(reply.readInt32(), 42);
  EXPECT_EQ(sent(), frameBytes(transaction(3, 9, request, 1)));
  // The manager's own reference takes no death watch (its calls tell of its going), and asks
  // the daemon nothing.
  EXPECT_EQ(transport_->watchDeath(0), INVALID_OPERATION);
}

TEST_F(SocketTransportTest, CallsArrivingMeanwhileAreServedWithTheDaemonsCaller) {
  Parcel echoed;
  echoed.writeInt32(77);
  const IncomingFields toObject{7, 21, 1, 0, 1000, 4242, 4};
  const IncomingFields toNobody{8, 22, 1, 0, 1001, 4343, 4};
  daemonSends(OutFrame::incoming(toObject, {echoed.data(), echoed.dataSize()}));
  daemonSends(OutFrame::incoming(toNobody, {echoed.data(), echoed.dataSize()}));
  daemonSends(OutFrame::reply(FAILED_TRANSACTION, nullptr));
  Parcel request, reply;
  EXPECT_EQ(transport_->transact(3, 9, request, &reply, 0), FAILED_TRANSACTION);
  EXPECT_EQ(reply.dataSize(), 0u);

  Parcel empty;
  std::vector<uint8_t> expected = frameBytes(transaction(3, 9, request, 1));
  for (const auto& frame :
       {OutFrame::serveReply(21, OK, echoed), OutFrame::serveReply(22, DEAD_OBJECT, empty)}) {
    frame.appendTo(&expected);
  }
  EXPECT_EQ(sent(), expected);
  ASSERT_EQ(host_.callers.size(), 2u);
  EXPECT_EQ(host_.callers[0].uid, 1000u);
  EXPECT_EQ(host_.callers[0].pid, 4242);
  EXPECT_EQ(host_.callers[1].uid, 1001u);
}

TEST_F(SocketTransportTest, BrokenOrVanishedDaemonIsDeadObject) {
  // A reply whose fields claim more data than the frame holds.
  std::vector<uint8_t> bad = frameBytes(OutFrame::reply(OK, nullptr));
  bad[sizeof(FrameHeader) + 4] = 1;  // dataSize 1, no byte follows
  ASSERT_EQ(::write(daemon_.get(), bad.data(), bad.size()), static_cast<ssize_t>(bad.size()));
  Parcel request;
  EXPECT_EQ(transport_->transact(0, 1, request, nullptr, 0), DEAD_OBJECT);
  // The transport has given up its end: later calls fail at once.
  EXPECT_EQ(transport_->transact(0, 1, request, nullptr, 0), DEAD_OBJECT);
}

TEST_F(SocketTransportTest, ReferencesGoBackOnePerExtraArrival) {
  // The daemon counts a reference per handle it sends: a new proxy keeps it, an extra arrival
  // gives it back. Releases ride with the next frame to the daemon, ahead of it; those still
  // queued at the close are not sent, since the daemon forgets a connection's handles then.
  Parcel request, reply;
  repliesWith(daemon_.get(), {4, 4});
  ASSERT_EQ(transport_->transact(0, 1, request, &reply, 0), OK);
  transport_->releaseHandle(0);  // the manager holds no count
  transport_->releaseHandle(4);
  repliesWith(daemon_.get(), {5, 5});
  ASSERT_EQ(transport_->transact(0, 1, request, &reply, 0), OK);
  transport_.reset();
  std::vector<uint8_t> expected = frameBytes(transaction(0, 1, request, 1));
  OutFrame::release(4, 1).appendTo(&expected);
  OutFrame::release(4, 1).appendTo(&expected);
  transaction(0, 1, request, 2).appendTo(&expected);
  EXPECT_EQ(sent(), expected);
}

TEST_F(SocketTransportTest, AClosedConnectionIsMadeAgainAtTheNextCallToTheManager) {
  UniqueFd again = connectsAgain();
  Parcel request, reply;
  repliesWith(daemon_.get(), {4});
  ASSERT_EQ(transport_->transact(0, 1, request, &reply, 0), OK);
  daemon_.reset();  // the daemon closes the connection, and lives
  EXPECT_EQ(transport_->transact(4, 9, request, nullptr, 0), DEAD_OBJECT);
  // The manager is reached again; the new connection's handle 4 is local 8, and the old local
  // 4 leads nowhere: nothing is sent for it, not even its release.
  repliesWith(again.get(), {4});
  ASSERT_EQ(transport_->transact(0, 1, request, &reply, 0), OK);
  EXPECT_EQ(transport_->transact(4, 9, request, nullptr, 0), DEAD_OBJECT);
  transport_->releaseHandle(4);
  repliesWith(again.get(), {});
  EXPECT_EQ(transport_->transact(8, 9, request, nullptr, 0), OK);
  std::vector<uint8_t> expected = frameBytes(transaction(0, 1, request, 3));
  transaction(4, 9, request, 4).appendTo(&expected);
  EXPECT_EQ(sent(again.get()), expected);
}

TEST_F(SocketTransportTest, WhatWaitedOnAClosedConnectionEndsWithIt) {
  // A call served while another waits connects again (the daemon closed the first connection):
  // neither the served call's answer nor the wait goes on over the new connection.
  UniqueFd again = connectsAgain();
  Parcel request;
  host_.object7 = [&](const Parcel&, Parcel*) {
    daemon_.reset();
    EXPECT_EQ(transport_->transact(0, 1, request, nullptr, 0), DEAD_OBJECT);
    return transport_->transact(0, 1, request, nullptr, 0);
  };
  daemonSends(OutFrame::incoming(IncomingFields{7, 21, 1, 0, 1000, 4242, 0}, {}));
  repliesWith(again.get(), {});
  repliesWith(again.get(), {});  // what a wait that went on would take for its own
  EXPECT_EQ(transport_->transact(3, 9, request, nullptr, 0), DEAD_OBJECT);
  EXPECT_EQ(sent(again.get()), frameBytes(transaction(0, 1, request, 3)));
}

TEST_F(SocketTransportTest, ADirectPeerThatIsNotTheOneVouchedForIsLeftToTheDaemon) {
  // The daemon hands out handle 3 with a way to reach it directly, but another user's process
  // listens at that address: the call goes through the daemon, and so do later ones.
  Listener impostor;
  DirectRef ref{};
  ref.handle = 3;
  ref.pid = ::getpid();
  ref.uid = ::getuid() + 1;
  ref.cookie = 7;
  ref.token = 9;
  ref.addressSize = static_cast<uint32_t>(impostor.address.size());
  std::memcpy(ref.address, impostor.address.data(), impostor.address.size());
  Parcel got;
  daemonSends(OutFrame::reply(OK, &got, {&ref, 1}));
  Parcel request;
  ASSERT_EQ(transport_->transact(0, 1, request, nullptr, 0), OK);
  (void)sent();
  Parcel answer;
  answer.writeInt32(42);
  for (int i = 0; i < 2; ++i) {
    daemonSends(OutFrame::reply(OK, &answer));
    Parcel reply;
    ASSERT_EQ(transport_->transact(3, 9, request, &reply, 0), OK);
    EXPECT_EQ(reply.readInt32(), 42);
    EXPECT_EQ(sent(), frameBytes(transaction(3, 9, request, 2 + i)));
  }
  EXPECT_EQ(impostor.received(), 0u);

  // Nor does a link kept for the process vouched for serve a reference that puts another
  // process at the same address (any peer may announce any address, with a cookie and token it
  // looked up): handle 5 is this process, served over a link; handle 6 claims another user,
  // handle 7 another process of this user.
  uint64_t token = 0;
  const std::vector<uint8_t> address = handOutObject7(&token);
  ref = {5, ::getpid(), 7, token, static_cast<uint32_t>(address.size()), {}, ::getuid()};
  std::memcpy(ref.address, address.data(), address.size());
  DirectRef refs[] = {ref, ref, ref};
  refs[1].handle = 6;
  refs[1].uid = ref.uid + 1;
  refs[2].handle = 7;
  refs[2].pid = ref.pid + 1;
  daemonSends(OutFrame::reply(OK, &got, refs));
  ASSERT_EQ(transport_->transact(0, 1, request, nullptr, 0), OK);
  Parcel reply;
  ASSERT_EQ(transport_->transact(5, 9, request, &reply, 0), OK);
  for (uint32_t handle : {6, 7}) {
    daemonSends(OutFrame::reply(OK, &answer));
    ASSERT_EQ(transport_->transact(handle, 9, request, &reply, 0), OK);
    EXPECT_EQ(reply.readInt32(), 42) << handle;
  }
  EXPECT_EQ(host_.callers.size(), 1u);  // the call to handle 5 only
}

TEST_F(SocketTransportTest, ATokenTheDaemonForgetsReachesNothing) {
  uint64_t token = 0;
  const std::vector<uint8_t> address = handOutObject7(&token);
  FrameHeader header;

  // A direct caller, served while the transport waits on the daemon.
  UniqueFd caller = connectToPeer(address, ::getpid(), ::getuid(), false);
  ASSERT_TRUE(caller.valid());
  auto callStatus = [&] {
    std::vector<uint8_t> call;
    OutFrame::call(CallFields{7, token, 1, 0, 0, 0}, {}).appendTo(&call);
    EXPECT_EQ(::write(caller.get(), call.data(), call.size()), static_cast<ssize_t>(call.size()));
    ReplyFields fields{};
    EXPECT_EQ(::read(caller.get(), &header, sizeof(header)), static_cast<ssize_t>(sizeof(header)));
    EXPECT_EQ(::read(caller.get(), &fields, sizeof(fields)), static_cast<ssize_t>(sizeof(fields)));
    return fields.status;
  };
  auto whileWaiting = [&](const std::function<void()>& meanwhile) {
    Parcel request;
    std::thread waiting([&] { EXPECT_EQ(transport_->transact(0, 1, request, nullptr, 0), OK); });
    meanwhile();
    daemonSends(OutFrame::reply(OK, nullptr));
    waiting.join();
  };
  whileWaiting([&] {
    EXPECT_EQ(callStatus(), OK);
    EXPECT_EQ(host_.held[7], 1);  // the host keeps the object while its token is out
    daemonSends(OutFrame::forget(7, token));
  });
  whileWaiting([&] { EXPECT_EQ(callStatus(), DEAD_OBJECT); });
  EXPECT_EQ(host_.held[7], 0);
}

TEST_F(SocketTransportTest, AWaitThatServesDirectCallsIsToldOfToo) {
  uint64_t token = 0;
  handOutObject7(&token);
  const int before = host_.waits;
  Parcel request;
  std::thread waiting([&] { EXPECT_EQ(transport_->transact(0, 1, request, nullptr, 0), OK); });
  // The daemon answers only once the host has heard of the wait (or after 30 s, to fail).
  for (int i = 0; i < 3000 && host_.waits == before; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  daemonSends(OutFrame::reply(OK, nullptr));
  waiting.join();
  EXPECT_GT(host_.waits, before);
}

// The system call thread `tid` of this process is blocked in (-1 when it cannot be read).
long blockedIn(pid_t tid) {
  std::FILE* file =
      std::fopen(("/proc/self/task/" + std::to_string(tid) + "/syscall").c_str(), "r");
  long number = -1;
  if (file != nullptr) {
    if (std::fscanf(file, "%ld", &number) != 1) number = -1;
    std::fclose(file);
  }
  return number;
}

bool inEpollWait(pid_t tid) {
#ifdef SYS_epoll_wait
  if (blockedIn(tid) == SYS_epoll_wait) return true;
#endif
  return blockedIn(tid) == SYS_epoll_pwait;
}

bool inFutexWait(pid_t tid) {
  return blockedIn(tid) == SYS_futex;
}

// `transport` serving on a thread of its own (until its daemon goes), once `blocked` says that
// thread waits where the test wants it (or after 30 s, to fail).
std::thread servingUntil(SocketTransport& transport, bool (*blocked)(pid_t)) {
  auto tid = std::make_shared<std::atomic<pid_t>>(0);
  std::thread serving([&transport, tid] {
    *tid = static_cast<pid_t>(::syscall(SYS_gettid));
    EXPECT_EQ(transport.serve(), DEAD_OBJECT);
  });
  for (int i = 0; i < 3000 && (*tid == 0 || !blocked(*tid)); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return serving;
}

TEST_F(SocketTransportTest, ACallFromAnotherThreadWakesTheThreadThatServesHoldingTheTurn) {
  uint64_t token = 0;
  handOutObject7(&token);
  // Once it waits for work, a call from this thread takes the turn.
  std::thread serving = servingUntil(*transport_, inEpollWait);
  Parcel request;
  std::thread calling([&] { EXPECT_EQ(transport_->transact(3, 9, request, nullptr, 0), OK); });
  pollfd sent{daemon_.get(), POLLIN, 0};
  EXPECT_EQ(::poll(&sent, 1, 30000), 1);
  std::vector<uint8_t> frames = this->sent();
  EXPECT_EQ(frames, frameBytes(transaction(3, 9, request, 2)));
  daemonSends(OutFrame::reply(OK, nullptr));
  calling.join();
  daemon_.reset();  // which ends the serving
  serving.join();
  // And serving again, the daemon gone, ends at once.
  EXPECT_EQ(transport_->serve(), DEAD_OBJECT);
}

TEST_F(SocketTransportTest, ACallMadeWhileALinkWaitsGoesOnALinkOfItsOwn) {
  // Handle 3 is a service of the test's (B) reached directly. While a call to it waits, a
  // caller (C) calls object 7, which calls B too: that call goes on a new link, and each call
  // gets its own answer, whatever order B answers in.
  uint64_t token = 0;
  const std::vector<uint8_t> address = handOutObject7(&token);
  Listener service;
  reachesDirectly(service);
  auto callWith = [this](int32_t value, Parcel* reply) {
    Parcel data;
    data.writeInt32(value);
    return transport_->transact(3, 9, data, reply, 0);
  };
  host_.object7 = [&](const Parcel&, Parcel* reply) { return callWith(2, reply); };
  Parcel outer;
  std::thread waiting([&] { EXPECT_EQ(callWith(1, &outer), OK); });
  UniqueFd first = accepted(service);
  ASSERT_TRUE(first.valid());
  EXPECT_EQ(takeCall(first.get()), 1);
  UniqueFd caller = connectToPeer(address, ::getpid(), ::getuid(), false);
  std::vector<uint8_t> call;
  OutFrame::call(CallFields{7, token, 1, 0, 0, 0}, {}).appendTo(&call);
  ASSERT_EQ(::write(caller.get(), call.data(), call.size()), static_cast<ssize_t>(call.size()));
  UniqueFd second = accepted(service);
  ASSERT_TRUE(second.valid()) << "the nested call went on the waiting link";
  EXPECT_EQ(takeCall(second.get()), 2);
  answerCall(second.get(), 2);
  std::vector<uint8_t> got(sizeof(FrameHeader) + sizeof(ReplyFields) + 4);
  ASSERT_EQ(::recv(caller.get(), got.data(), got.size(), MSG_WAITALL),
            static_cast<ssize_t>(got.size()));
  EXPECT_EQ(got.back(), 0);
  EXPECT_EQ(got[got.size() - 4], 2);
  answerCall(first.get(), 1);
  waiting.join();
  EXPECT_EQ(outer.readInt32(), 1);
}

TEST_F(SocketTransportTest, AnswersComeToTheirOwnCallsInAnyOrder) {
  // While call 1 waits, the daemon brings a call for object 7, which makes call 2; the answer
  // to call 1 comes first, and is kept for it.
  host_.object7 = [this](const Parcel& data, Parcel* reply) {
    return transport_->transact(3, 9, data, reply, 0);
  };
  auto answer = [](int32_t value) {
    Parcel data;
    data.writeInt32(value);
    return data;
  };
  const Parcel one = answer(1), two = answer(2);
  const IncomingFields toObject{7, 21, 1, 0, 1000, 4242, 0};
  daemonSends(OutFrame::incoming(toObject, {}));
  daemonSends(OutFrame::reply(OK, &one, {}, 1));
  daemonSends(OutFrame::reply(OK, &two, {}, 2));
  Parcel request, outer;
  ASSERT_EQ(transport_->transact(3, 9, request, &outer, 0), OK);
  EXPECT_EQ(outer.readInt32(), 1);
  std::vector<uint8_t> expected = frameBytes(transaction(3, 9, request, 1));
  transaction(3, 9, request, 2).appendTo(&expected);
  OutFrame::serveReply(21, OK, two).appendTo(&expected);
  EXPECT_EQ(sent(), expected);
}

TEST_F(SocketTransportTest, ALinksAnswerFoundByAnotherWaitingThreadGoesToItsOwn) {
  threeWaits(/*linkAnsweredFirst=*/true);
}

TEST_F(SocketTransportTest, ADaemonAnswerKeptByAnotherWaitingThreadGoesToItsOwn) {
  threeWaits(/*linkAnsweredFirst=*/false);
}

TEST_F(SocketTransportTest, ACallThatCameWithAnotherThreadsAnswerIsServed) {
  // A thread that starts serving while another waits for the daemon gets the turn once that
  // wait is over; the daemon's answer came with a call for object 7 in one write, and the call,
  // read with it, is served without waiting for more from the socket.
  uint64_t token = 0;
  handOutObject7(&token);
  Parcel data;
  std::thread calling = callsInThread(3, data, nullptr);
  EXPECT_EQ(sentWithin30s(), frameBytes(transaction(3, 9, data, 2)));
  std::thread serving = servingUntil(*transport_, inFutexWait);  // waiting for the turn
  std::vector<uint8_t> both = frameBytes(OutFrame::reply(OK, nullptr, {}, 2));
  OutFrame::incoming(IncomingFields{7, 21, 1, 0, 1000, 4242, 0}, {}).appendTo(&both);
  ASSERT_EQ(::write(daemon_.get(), both.data(), both.size()), static_cast<ssize_t>(both.size()));
  calling.join();
  EXPECT_EQ(sentWithin30s(), frameBytes(OutFrame::serveReply(21, OK, Parcel())));
  daemon_.reset();
  serving.join();
}

TEST_F(SocketTransportTest, AProcessThatServesNothingCallsWhileALinkWaits) {
  Listener service;
  reachesDirectly(service);
  Parcel data, onLink, fromDaemon;
  data.writeInt32(1);
  std::thread a = callsInThread(3, data, &onLink);
  UniqueFd link = accepted(service);
  ASSERT_TRUE(link.valid());
  EXPECT_EQ(takeCall(link.get()), 1);
  std::thread b = callsInThread(4, data, &fromDaemon);
  EXPECT_EQ(sentWithin30s(), frameBytes(transaction(4, 9, data, 2)));
  daemonAnswers(2);
  b.join();
  answerCall(link.get(), 3);
  a.join();
  EXPECT_EQ(fromDaemon.readInt32(), 2);
  EXPECT_EQ(onLink.readInt32(), 3);
}

}  // namespace
}  // namespace android
