// qorvel-microbench: the in-process work of one listed service, with no other process involved:
// building a look-up request, reading a look-up reply frame with its direct reference, and
// turning a name into display text. What is left of a list entry's cost beyond these is the
// system calls and the other processes (bench/run's table).
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "platform/ManagerProtocol.h"
#include "platform/Parcel.h"
#include "platform/ParcelObjects.h"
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

}  // namespace

BENCHMARK_MAIN();
