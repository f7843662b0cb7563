// qorvel-microbench: the in-process work of one listed service, with no other process involved:
// building a look-up request, reading a look-up reply frame with its direct reference, and
// turning a name into display text. What is left of a list entry's cost beyond these is the
// system calls and the other processes (bench/run's table). And the kernel transport's own work
// for an echo call, on each side, over a channel that answers at once from memory: what the
// library adds to the driver's round trip, which the VM's emulation magnifies.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "platform/ManagerProtocol.h"
#include "platform/Parcel.h"
#include "platform/ParcelObjects.h"
#include "platform/kernel/KernelTransport.h"
#include "platform/socket/Frames.h"
#include "queries/DisplayText.h"

namespace {

using namespace android;
using namespace android::socketproto;

void BM_LookUpRequest(benchmark::State& state) {
  const String16 name("svc1234");
  for (auto _ : state) {
    Parcel request;
    request.writeInterfaceToken(managerproto::managerDescriptor());
    request.writeString16(name);
    benchmark::DoNotOptimize(request.data());
  }
}
BENCHMARK(BM_LookUpRequest);

void BM_LookUpReplyFrame(benchmark::State& state) {
  Parcel reply;
  flat_binder_object object{};
  object.hdr.type = BINDER_TYPE_HANDLE;
  object.handle = 7;
  ParcelObjects::writeFlatObject(reply, object);
  DirectRef ref{};
  ref.handle = 7;
  ref.addressSize = 6;
  std::vector<uint8_t> bytes;
  OutFrame::reply(OK, &reply, {&ref, 1}).appendTo(&bytes);
  const std::span<const uint8_t> payload = std::span<const uint8_t>(bytes).subspan(8);
  std::vector<binder_size_t> offsets;
  for (auto _ : state) {
    InFrame<ReplyFields> frame;
    parseReply(payload, &frame);
    copyOffsets(frame.offsets, &offsets);
    Parcel got;
    ParcelObjects::setDataAndObjects(got, frame.data.data(), frame.data.size(), offsets.data(),
                                     offsets.size());
    benchmark::DoNotOptimize(directRef(frame.extra, 0));
  }
}
BENCHMARK(BM_LookUpReplyFrame);

void BM_NameForDisplay(benchmark::State& state) {
  const String16 name("svc1234");
  for (auto _ : state) benchmark::DoNotOptimize(qorvel::narrowForDisplay(name));
}
BENCHMARK(BM_NameForDisplay);

// A driver that answers from memory: to a caller, each read brings the confirmation and the
// reply; to a server, a read after its reply brings the reply's confirmation, and the next one
// the next call. Both carry the echo request's bytes.
class AnsweringChannel : public BinderChannel {
 public:
  explicit AnsweringChannel(bool serving) : serving_(serving) {
    Parcel request;
    request.writeInterfaceToken(String16("qorvel.test.IEcho"));
    request.writeInt32(7);
    bytes_.assign(request.data(), request.data() + request.dataSize());
  }
  status_t writeRead(CommandWriter* out, std::vector<uint8_t>* in) override {
    out->consume(out->size());
    if (in == nullptr) return OK;
    if (rounds_ == 0) return -EBADF;  // ends a serving loop
    uint8_t read[256];
    size_t at = 0;
    auto put = [&](const void* data, size_t size) {
      std::memcpy(read + at, data, size);
      at += size;
    };
    binder_transaction_data transaction{};
    transaction.data_size = bytes_.size();
    transaction.data.ptr.buffer = reinterpret_cast<uintptr_t>(bytes_.data());
    transaction.cookie = 1;
    put(&kNoop, 4);
    if (serving_ && (confirm_ = !confirm_)) {
      put(&kComplete, 4);
    } else {
      --rounds_;
      if (!serving_) put(&kComplete, 4);
      put(serving_ ? &kTransaction : &kReply, 4);
      put(&transaction, sizeof(transaction));
    }
    in->assign(read, read + at);
    return OK;
  }
  status_t received(const binder_transaction_data& transaction, const uint8_t** data,
                    std::vector<binder_size_t>* offsets) const override {
    *data = reinterpret_cast<const uint8_t*>(transaction.data.ptr.buffer);
    offsets->clear();
    return OK;
  }
  void allow(size_t rounds) { rounds_ = rounds; }

 private:
  static constexpr uint32_t kNoop = BR_NOOP, kComplete = BR_TRANSACTION_COMPLETE,
                            kTransaction = BR_TRANSACTION, kReply = BR_REPLY;
  const bool serving_;
  bool confirm_ = true;
  size_t rounds_ = 0;
  std::vector<uint8_t> bytes_;
};

// Serves the echo, as the test service does.
class EchoingHost : public TransportHost {
 public:
  Arrived proxyForHandle(uint32_t) override { return {}; }
  sp<IBinder> localObject(uint64_t) override { return nullptr; }
  status_t dispatch(uint64_t, uint32_t, const Parcel& data, Parcel* reply, uint32_t,
                    const CallerIdentity&) override {
    reply->setData(data.data(), data.dataSize());
    return OK;
  }
};

void BM_DriverCall(benchmark::State& state) {
  EchoingHost host;
  auto channel = std::make_unique<AnsweringChannel>(false);
  AnsweringChannel& answers = *channel;
  KernelTransport transport(std::move(channel), host);
  const String16 token("qorvel.test.IEcho");
  answers.allow(SIZE_MAX);
  for (auto _ : state) {
    Parcel request, reply;
    request.writeInterfaceToken(token);
    request.writeInt32(7);
    benchmark::DoNotOptimize(
        transport.transact(5, IBinder::FIRST_CALL_TRANSACTION, request, &reply, 0));
  }
}
BENCHMARK(BM_DriverCall);

void BM_DriverServedCall(benchmark::State& state) {
  EchoingHost host;
  auto channel = std::make_unique<AnsweringChannel>(true);
  AnsweringChannel& answers = *channel;
  KernelTransport transport(std::move(channel), host);
  // Served in batches: a serving loop ends when the channel stops answering.
  for (auto _ : state) {
    answers.allow(1000);
    benchmark::DoNotOptimize(transport.serve());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 1000);
}
BENCHMARK(BM_DriverServedCall);

}  // namespace

BENCHMARK_MAIN();
