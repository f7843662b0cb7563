// Load: many callers at once, through the manager and directly, lose and misroute nothing, and
// clients that come and go leave nothing behind.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Hostile.h"
#include "RawPeer.h"
#include "platform/IBinder.h"
#include "platform/Parcel.h"
#include "platform/UniqueFd.h"
#include "platform/socket/Frames.h"

namespace qorvel::e2e {
namespace {

using namespace android;
using namespace android::socketproto;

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
