// The kernel transport's handling of the driver's answers, over a scripted channel: each read
// hands over the next prepared return stream, and every command written is recorded. The
// point is the bookkeeping the driver relies on: every delivered buffer is freed whatever the
// outcome, reference requests are answered, and calls that arrive meanwhile get a reply.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "platform/IBinder.h"
#include "platform/Parcel.h"
#include "platform/kernel/KernelTransport.h"
#include "tests/unit/ArrivingProxies.h"

namespace android {
namespace {

struct Written {
  uint32_t command;
  std::vector<uint8_t> payload;
  std::vector<uint8_t> data;  // for transactions and replies, the bytes they pointed at
};

struct Buffer {
  std::vector<uint8_t> data;
  std::vector<binder_size_t> offsets;
};

// One BINDER_WRITE_READ: the commands it wrote, and whether it read.
struct Exchange {
  std::vector<uint32_t> commands;
  bool read;
  bool operator==(const Exchange&) const = default;
};

struct Script {
  std::deque<std::vector<uint8_t>> reads;
  std::map<binder_uintptr_t, Buffer> buffers;  // what the "driver" delivered, by address
  std::vector<Written> written;
  std::vector<Exchange> exchanges;
  int pollFd = -1;  // what the channel gives to be polled: none unless a test sets one
  // When set, a read waits until it holds (30 s at most): a driver whose answer takes long.
  std::function<bool()> answerOnce;

  std::vector<uint32_t> commands() const {
    std::vector<uint32_t> codes;
    for (const Written& entry : written) codes.push_back(entry.command);
    return codes;
  }
  std::vector<binder_uintptr_t> freed() const {
    std::vector<binder_uintptr_t> buffers;
    for (const Written& entry : written) {
      if (entry.command != BC_FREE_BUFFER) continue;
      binder_uintptr_t buffer;
      std::memcpy(&buffer, entry.payload.data(), sizeof(buffer));
      buffers.push_back(buffer);
    }
    return buffers;
  }
  const Written* first(uint32_t command) const {
    for (const Written& entry : written) {
      if (entry.command == command) return &entry;
    }
    return nullptr;
  }
};

class ScriptedChannel : public BinderChannel {
 public:
  explicit ScriptedChannel(std::shared_ptr<Script> script) : script_(std::move(script)) {}

  int pollFd() const override { return script_->pollFd; }

  status_t writeRead(CommandWriter* out, std::vector<uint8_t>* in) override {
    // A read takes what made the channel poll readable (a byte of a test's pipe).
    char polled;
    if (in != nullptr && script_->pollFd >= 0) (void)::read(script_->pollFd, &polled, 1);
    const size_t before = script_->written.size();
    record(out->data(), out->size());
    Exchange exchange{{}, in != nullptr};
    for (size_t i = before; i < script_->written.size(); ++i) {
      exchange.commands.push_back(script_->written[i].command);
    }
    script_->exchanges.push_back(std::move(exchange));
    out->consume(out->size());
    if (in == nullptr) return OK;
    for (int i = 0; script_->answerOnce && !script_->answerOnce() && i < 3000; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (script_->reads.empty()) return -EBADF;  // as a closed device would answer
    *in = std::move(script_->reads.front());
    script_->reads.pop_front();
    return OK;
  }

  status_t received(const binder_transaction_data& transaction, const uint8_t** data,
                    std::vector<binder_size_t>* offsets) const override {
    auto found = script_->buffers.find(transaction.data.ptr.buffer);
    if (found == script_->buffers.end() || found->second.data.size() != transaction.data_size ||
        found->second.offsets.size() * sizeof(binder_size_t) != transaction.offsets_size) {
      return BAD_VALUE;
    }
    *data = found->second.data.data();
    *offsets = found->second.offsets;
    return OK;
  }

 private:
  // Splits what was written into commands, copying the bytes that transactions point at while
  // they are still alive.
  void record(const uint8_t* bytes, size_t size) {
    size_t at = 0;
    while (at + 4 <= size) {
      Written entry;
      std::memcpy(&entry.command, bytes + at, 4);
      const size_t payloadSize = _IOC_SIZE(entry.command);
      ASSERT_LE(at + 4 + payloadSize, size);
      entry.payload.assign(bytes + at + 4, bytes + at + 4 + payloadSize);
      if (entry.command == BC_TRANSACTION || entry.command == BC_REPLY) {
        binder_transaction_data transaction;
        std::memcpy(&transaction, entry.payload.data(), sizeof(transaction));
        const auto* data = reinterpret_cast<const uint8_t*>(transaction.data.ptr.buffer);
        if (transaction.data_size != 0) entry.data.assign(data, data + transaction.data_size);
      }
      script_->written.push_back(std::move(entry));
      at += 4 + payloadSize;
    }
    ASSERT_EQ(at, size);
  }

  std::shared_ptr<Script> script_;
};

// Builds return streams command by command.
class Stream {
 public:
  Stream& put(uint32_t command) {
    append(&command, sizeof(command));
    return *this;
  }
  template <typename T>
  Stream& put(uint32_t command, const T& payload) {
    put(command);
    append(&payload, sizeof(payload));
    return *this;
  }
  Stream& reply(binder_uintptr_t buffer, const Buffer& contents, uint32_t flags = 0) {
    return put(BR_REPLY, delivered(buffer, contents, flags));
  }
  Stream& call(binder_uintptr_t buffer, const Buffer& contents, uint64_t cookie, uint32_t flags) {
    binder_transaction_data transaction = delivered(buffer, contents, flags);
    transaction.cookie = cookie;
    transaction.code = IBinder::FIRST_CALL_TRANSACTION;
    transaction.sender_euid = 1000;
    transaction.sender_pid = 4242;
    return put(BR_TRANSACTION, transaction);
  }
  std::vector<uint8_t> bytes() const { return bytes_; }

 private:
  static binder_transaction_data delivered(binder_uintptr_t buffer, const Buffer& contents,
                                           uint32_t flags) {
    binder_transaction_data transaction{};
    transaction.flags = flags;
    transaction.data_size = contents.data.size();
    transaction.offsets_size = contents.offsets.size() * sizeof(binder_size_t);
    transaction.data.ptr.buffer = buffer;
    transaction.data.ptr.offsets = buffer + 0x800;
    return transaction;
  }
  void append(const void* data, size_t size) {
    const auto* at = static_cast<const uint8_t*>(data);
    bytes_.insert(bytes_.end(), at, at + size);
  }

  std::vector<uint8_t> bytes_;
};

// The process side with nothing of its own (no proxies, no local objects): every incoming call
// is for an object it does not have, and is recorded.
class NoObjects : public TransportHost {
 public:
  Arrived proxyForHandle(uint32_t handle) override { return proxies.get(handle); }
  sp<IBinder> localObject(uint64_t /*cookie*/) override { return nullptr; }
  status_t dispatch(uint64_t cookie, uint32_t /*code*/, const Parcel& /*data*/, Parcel* /*reply*/,
                    uint32_t /*flags*/, const CallerIdentity& caller) override {
    dispatched.push_back({cookie, caller.uid, caller.pid});
    return DEAD_OBJECT;
  }
  void beforeWait() override { ++told; }  // on the transport's watching thread
  bool holdsOutput() const override { return output; }
  void acquireLocal(uint64_t cookie) override { references.push_back({cookie, true}); }
  void releaseLocal(uint64_t cookie) override { references.push_back({cookie, false}); }

  struct Call {
    uint64_t cookie;
    uid_t uid;
    pid_t pid;
  };
  std::vector<Call> dispatched;
  std::vector<std::pair<uint64_t, bool>> references;  // acquired (true) and released, in order
  bool output = false;                                // what holdsOutput() answers
  std::atomic<int> told = 0;                          // calls of beforeWait()
  ArrivingProxies proxies;
};

Buffer statusBuffer(int32_t status) {
  Buffer buffer;
  buffer.data.resize(sizeof(status));
  std::memcpy(buffer.data.data(), &status, sizeof(status));
  return buffer;
}

class KernelTransportTest : public ::testing::Test {
 protected:
  KernelTransportTest()
      : script_(std::make_shared<Script>()),
        transport_(std::in_place, std::make_unique<ScriptedChannel>(script_), host_) {}

  ~KernelTransportTest() override {
    for (int fd : polled_) {
      if (fd >= 0) ::close(fd);
    }
  }

  // Closes the transport: what it still holds queued reaches the driver.
  void close() { transport_.reset(); }
  // Gives the channel a descriptor to be polled: a pipe, readable while it holds a byte (each
  // read of the channel takes one), empty at first.
  void pollable() {
    ASSERT_EQ(::pipe2(polled_, O_NONBLOCK), 0);
    script_->pollFd = polled_[0];
  }
  void makeReadable() { ASSERT_EQ(::write(polled_[1], "x", 1), 1); }

  void deliver(binder_uintptr_t address, Buffer contents) {
    script_->buffers[address] = std::move(contents);
  }
  void thenRead(const Stream& stream) { script_->reads.push_back(stream.bytes()); }

  status_t ping(Parcel* reply = nullptr, uint32_t flags = 0) {
    Parcel request;
    return transport_->transact(0, IBinder::PING_TRANSACTION, request, reply, flags);
  }

  std::shared_ptr<Script> script_;
  NoObjects host_;
  std::optional<KernelTransport> transport_;
  int polled_[2] = {-1, -1};
};

constexpr uint32_t kTransaction = BC_TRANSACTION;
constexpr uint32_t kFree = BC_FREE_BUFFER;

TEST_F(KernelTransportTest, ReplyIsCopiedAndFreed) {
  deliver(0x1000, Buffer{{1, 2, 3, 4, 5, 6, 7, 8}, {}});
  thenRead(Stream().put(BR_NOOP).put(BR_TRANSACTION_COMPLETE));
  thenRead(Stream().put(BR_NOOP).reply(0x1000, script_->buffers[0x1000]));
  Parcel reply;
  ASSERT_EQ(ping(&reply), OK);
  EXPECT_EQ(std::vector<uint8_t>(reply.data(), reply.data() + reply.dataSize()),
            (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  close();
  EXPECT_EQ(script_->commands(), (std::vector<uint32_t>{kTransaction, kFree}));
  EXPECT_EQ(script_->freed(), (std::vector<binder_uintptr_t>{0x1000}));
  binder_transaction_data sent;
  std::memcpy(&sent, script_->first(BC_TRANSACTION)->payload.data(), sizeof(sent));
  EXPECT_EQ(sent.target.handle, 0u);
  EXPECT_EQ(sent.code, IBinder::PING_TRANSACTION);
}

TEST_F(KernelTransportTest, AThreadsQueueIsItsOwnAndReachesTheDriverWhenTheThreadEnds) {
  deliver(0x1000, Buffer{{1, 2, 3, 4}, {}});
  thenRead(Stream().put(BR_NOOP).reply(0x1000, script_->buffers[0x1000]));
  std::thread([this] { EXPECT_EQ(ping(), OK); }).join();
  // The release of the reply's buffer, queued for the thread's next exchange, goes as it ends.
  EXPECT_EQ(script_->commands(), (std::vector<uint32_t>{kTransaction, kFree}));
}

TEST_F(KernelTransportTest, ReplyNotWantedIsStillFreed) {
  deliver(0x1000, Buffer{{9, 9, 9, 9}, {}});
  thenRead(
      Stream().put(BR_NOOP).put(BR_TRANSACTION_COMPLETE).reply(0x1000, script_->buffers[0x1000]));
  EXPECT_EQ(ping(), OK);
  close();
  EXPECT_EQ(script_->freed(), (std::vector<binder_uintptr_t>{0x1000}));
}

TEST_F(KernelTransportTest, StatusCodeReply) {
  deliver(0x2000, statusBuffer(INVALID_OPERATION));
  thenRead(Stream().put(BR_NOOP).put(BR_TRANSACTION_COMPLETE));
  thenRead(Stream().put(BR_NOOP).reply(0x2000, script_->buffers[0x2000], TF_STATUS_CODE));
  Parcel reply;
  EXPECT_EQ(ping(&reply), INVALID_OPERATION);
  EXPECT_EQ(reply.dataSize(), 0u);
  close();
  EXPECT_EQ(script_->freed(), (std::vector<binder_uintptr_t>{0x2000}));
}

TEST_F(KernelTransportTest, StatusCodeReplyTooShort) {
  deliver(0x2000, Buffer{{1, 0}, {}});
  thenRead(Stream().put(BR_NOOP).reply(0x2000, script_->buffers[0x2000], TF_STATUS_CODE));
  EXPECT_EQ(ping(), BAD_VALUE);
  close();
  EXPECT_EQ(script_->freed(), (std::vector<binder_uintptr_t>{0x2000}));
}

TEST_F(KernelTransportTest, DeadReply) {
  thenRead(Stream().put(BR_NOOP).put(BR_DEAD_REPLY));
  EXPECT_EQ(ping(), DEAD_OBJECT);
  EXPECT_EQ(script_->commands(), (std::vector<uint32_t>{kTransaction}));
}

TEST_F(KernelTransportTest, FailedAndFrozenReplies) {
  thenRead(Stream().put(BR_NOOP).put(BR_FAILED_REPLY));
  EXPECT_EQ(ping(), FAILED_TRANSACTION);
  thenRead(Stream().put(BR_NOOP).put(BR_FROZEN_REPLY));
  EXPECT_EQ(ping(), FAILED_TRANSACTION);
}

TEST_F(KernelTransportTest, ErrorReturnsItsCode) {
  thenRead(Stream().put(BR_NOOP).put(BR_ERROR, int32_t{-EINVAL}));
  EXPECT_EQ(ping(), BAD_VALUE);
}

TEST_F(KernelTransportTest, ReplyOutsideTheReceiveAreaIsFreed) {
  // The channel knows no buffer at 0x3000: the reply cannot be read, but goes back all the same.
  thenRead(Stream().put(BR_NOOP).reply(0x3000, Buffer{{1, 2, 3, 4}, {}}));
  Parcel reply;
  EXPECT_EQ(ping(&reply), BAD_VALUE);
  EXPECT_EQ(reply.dataSize(), 0u);
  close();
  EXPECT_EQ(script_->freed(), (std::vector<binder_uintptr_t>{0x3000}));
}

TEST_F(KernelTransportTest, ReplyWithBadObjectOffsetIsFreed) {
  deliver(0x4000, Buffer{std::vector<uint8_t>(24, 0), {2}});
  thenRead(Stream().put(BR_NOOP).reply(0x4000, script_->buffers[0x4000]));
  Parcel reply;
  EXPECT_EQ(ping(&reply), BAD_VALUE);
  EXPECT_EQ(reply.dataSize(), 0u);
  close();
  EXPECT_EQ(script_->freed(), (std::vector<binder_uintptr_t>{0x4000}));
}

TEST_F(KernelTransportTest, MalformedStream) {
  // A reply cut short: nothing can be trusted after the BR_NOOP.
  std::vector<uint8_t> cut = Stream().put(BR_NOOP).reply(0x1000, Buffer{}).bytes();
  cut.resize(cut.size() - 10);
  script_->reads.push_back(cut);
  EXPECT_EQ(ping(), FAILED_TRANSACTION);
}

TEST_F(KernelTransportTest, ChannelFailure) {
  EXPECT_EQ(ping(), -EBADF);
}

TEST_F(KernelTransportTest, ReferenceRequestsAreAnswered) {
  const binder_ptr_cookie object{0x5000, 0x5000};
  deliver(0x1000, Buffer{});
  thenRead(Stream()
               .put(BR_NOOP)
               .put(BR_INCREFS, object)
               .put(BR_ACQUIRE, object)
               .put(BR_RELEASE, object)
               .put(BR_TRANSACTION_COMPLETE));
  thenRead(Stream().put(BR_NOOP).reply(0x1000, Buffer{}));
  EXPECT_EQ(ping(), OK);
  // The host holds the object while the driver does.
  EXPECT_EQ(host_.references,
            (std::vector<std::pair<uint64_t, bool>>{{0x5000, true}, {0x5000, false}}));
  close();
  EXPECT_EQ(script_->commands(),
            (std::vector<uint32_t>{kTransaction, BC_INCREFS_DONE, BC_ACQUIRE_DONE, kFree}));
  binder_ptr_cookie answered;
  std::memcpy(&answered, script_->first(BC_ACQUIRE_DONE)->payload.data(), sizeof(answered));
  EXPECT_EQ(answered.ptr, 0x5000u);
  EXPECT_EQ(answered.cookie, 0x5000u);
}

TEST_F(KernelTransportTest, NestedCallIsAnsweredWhileWaiting) {
  // While the ping waits, a call arrives for an object this process never published: it is
  // refused with a status reply, its buffer freed, and the wait goes on to the ping's reply.
  deliver(0x6000, Buffer{{1, 0, 0, 0}, {}});
  deliver(0x7000, Buffer{});
  thenRead(Stream().put(BR_NOOP).put(BR_TRANSACTION_COMPLETE));
  thenRead(Stream().put(BR_NOOP).call(0x6000, script_->buffers[0x6000], 0xdead, 0));
  thenRead(Stream().put(BR_NOOP).put(BR_TRANSACTION_COMPLETE));
  thenRead(Stream().put(BR_NOOP).reply(0x7000, Buffer{}));
  EXPECT_EQ(ping(), OK);
  // The nested call's reply goes with the read of its confirmation; the ping's release waits
  // for the next exchange.
  EXPECT_EQ(script_->exchanges,
            (std::vector<Exchange>{
                {{kTransaction}, true}, {{}, true}, {{kFree, BC_REPLY}, true}, {{}, true}}));
  close();
  EXPECT_EQ(script_->commands(), (std::vector<uint32_t>{kTransaction, kFree, BC_REPLY, kFree}));
  EXPECT_EQ(script_->freed(), (std::vector<binder_uintptr_t>{0x6000, 0x7000}));
  const Written* answer = script_->first(BC_REPLY);
  binder_transaction_data reply;
  std::memcpy(&reply, answer->payload.data(), sizeof(reply));
  EXPECT_EQ(reply.flags, static_cast<uint32_t>(TF_STATUS_CODE));
  ASSERT_EQ(answer->data.size(), 4u);
  int32_t status;
  std::memcpy(&status, answer->data.data(), sizeof(status));
  EXPECT_EQ(status, DEAD_OBJECT);
  ASSERT_EQ(host_.dispatched.size(), 1u);
  EXPECT_EQ(host_.dispatched[0].cookie, 0xdeadu);
  EXPECT_EQ(host_.dispatched[0].uid, 1000u);
  EXPECT_EQ(host_.dispatched[0].pid, 4242);
}

TEST_F(KernelTransportTest, OneWayEndsWithItsCompletion) {
  // The confirmation of a reply written earlier comes first and does not end the call.
  deliver(0x6000, Buffer{});
  thenRead(Stream().put(BR_NOOP).call(0x6000, Buffer{}, 0xdead, 0));
  ASSERT_EQ(transport_->serve(), -EBADF);
  thenRead(Stream().put(BR_NOOP).put(BR_TRANSACTION_COMPLETE));
  thenRead(Stream().put(BR_NOOP).put(BR_TRANSACTION_COMPLETE));
  EXPECT_EQ(ping(nullptr, TF_ONE_WAY), OK);
  // Had the first confirmation ended the call, the second read would still be waiting.
  EXPECT_TRUE(script_->reads.empty());
}

TEST_F(KernelTransportTest, OneWayCallArrivingIsNotAnswered) {
  deliver(0x8000, Buffer{{1, 2, 3, 4}, {}});
  thenRead(Stream().put(BR_NOOP).call(0x8000, script_->buffers[0x8000], 0xdead, TF_ONE_WAY));
  EXPECT_EQ(transport_->serve(), -EBADF);
  close();
  EXPECT_EQ(script_->commands(), (std::vector<uint32_t>{BC_ENTER_LOOPER, kFree}));
}

TEST_F(KernelTransportTest, EventLoopServingGivesAOneWayBufferBackBeforeItReturns) {
  deliver(0x8000, Buffer{{1, 2, 3, 4}, {}});
  thenRead(Stream().put(BR_NOOP).call(0x8000, script_->buffers[0x8000], 0xdead, TF_ONE_WAY));
  pollable();
  makeReadable();  // until the call is read
  EXPECT_EQ(transport_->serveReady(), OK);
  EXPECT_EQ(script_->freed(), (std::vector<binder_uintptr_t>{0x8000}));
}

TEST_F(KernelTransportTest, HandleReferencesFollowProxies) {
  // Handle 7 arrives twice in one reply: only its new proxy takes a reference of its own. The
  // context manager's handle needs none.
  Buffer handles;
  ArrivingProxies::handlesParcel({7, 7, 0}, &handles.data, &handles.offsets);
  deliver(0x9000, handles);
  thenRead(Stream().put(BR_NOOP).reply(0x9000, handles));
  {
    Parcel reply;
    ASSERT_EQ(ping(&reply), OK);
  }
  transport_->releaseHandle(7);
  transport_->releaseHandle(0);
  thenRead(Stream().put(BR_NOOP).put(BR_DEAD_REPLY));
  EXPECT_EQ(ping(), DEAD_OBJECT);
  // Taken ahead of the free that ends the driver's hold; released ahead of the next call. Each
  // call is one exchange, and what the last left queued goes with it.
  EXPECT_EQ(script_->exchanges,
            (std::vector<Exchange>{{{kTransaction}, true},
                                   {{BC_ACQUIRE, kFree, BC_RELEASE, kTransaction}, true}}));
  uint32_t handle;
  std::memcpy(&handle, script_->first(BC_ACQUIRE)->payload.data(), sizeof(handle));
  EXPECT_EQ(handle, 7u);
}

TEST_F(KernelTransportTest, HeldOutputBoundsTheWait) {
  // Nothing held: the call and its wait are one exchange, and the host is not told of it.
  thenRead(Stream().put(BR_NOOP).put(BR_DEAD_REPLY));
  EXPECT_EQ(ping(), DEAD_OBJECT);
  EXPECT_EQ(host_.told, 0);
  // Output held: still one exchange, and a wait that lasts is told to the host while it lasts
  // (the driver answers only then), once.
  host_.output = true;
  script_->answerOnce = [this] { return host_.told > 0; };
  thenRead(Stream().put(BR_NOOP).put(BR_DEAD_REPLY));
  EXPECT_EQ(ping(), DEAD_OBJECT);
  EXPECT_EQ(host_.told, 1);
  EXPECT_EQ(script_->exchanges,
            (std::vector<Exchange>{{{kTransaction}, true}, {{kTransaction}, true}}));
}

TEST(KernelTransport, QueuedReleaseReachesTheDriverAtClose) {
  auto script = std::make_shared<Script>();
  NoObjects host;
  {
    KernelTransport transport(std::make_unique<ScriptedChannel>(script), host);
    transport.releaseHandle(9);
  }
  EXPECT_EQ(script->commands(), (std::vector<uint32_t>{BC_RELEASE}));
}

}  // namespace
}  // namespace android
