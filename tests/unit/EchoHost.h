// A transport host for the socket tests: object 7 echoes the request's bytes back, and every
// caller and every wait is counted.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "platform/Parcel.h"
#include "platform/Transport.h"
#include "tests/unit/ArrivingProxies.h"

namespace android {

class EchoHost : public TransportHost {
 public:
  Arrived proxyForHandle(uint32_t handle) override { return proxies.get(handle); }
  sp<IBinder> localObject(uint64_t /*cookie*/) override { return nullptr; }
  // Object 7 answers with the request's bytes; there is no other.
  status_t dispatch(uint64_t cookie, uint32_t /*code*/, const Parcel& data, Parcel* reply,
                    uint32_t /*flags*/, const CallerIdentity& caller) override {
    callers.push_back(caller);
    if (cookie != 7) return DEAD_OBJECT;
    if (object7) return object7(data, reply);
    reply->setData(data.data(), data.dataSize());
    return OK;
  }
  void beforeWait() override { ++waits; }
  void acquireLocal(uint64_t cookie) override { ++held[cookie]; }
  void releaseLocal(uint64_t cookie) override { --held[cookie]; }
  std::map<uint64_t, int> held;  // references other processes hold, by cookie
  // What object 7 does instead of echoing, when set.
  std::function<status_t(const Parcel& data, Parcel* reply)> object7;
  std::vector<CallerIdentity> callers;
  std::atomic<int> waits{0};
  ArrivingProxies proxies;
};

}  // namespace android
