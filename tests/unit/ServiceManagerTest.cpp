// The client side of the service manager's interface against a manager scripted in this
// process.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <utility>

#include "platform/LocalBinder.h"
#include "platform/ManagerProtocol.h"
#include "platform/ServiceManager.h"

namespace android {
namespace {

using namespace managerproto;

class ScriptedManager : public LocalBinder {
 public:
  ScriptedManager() : LocalBinder(managerDescriptor()) {}
  std::function<status_t(uint32_t code, const Parcel& data, Parcel* reply)> answer;

 protected:
  status_t onTransaction(uint32_t code, const Parcel& data, Parcel* reply, uint32_t,
                         const CallerIdentity&) override {
    return answer(code, data, reply);
  }
};

TEST(ServiceManagerTest, AListingThatNeverEndsIsRefused) {
  auto manager = sp<ScriptedManager>::make();
  ServiceManager serviceManager(manager);
  int pages = 0;
  for (int32_t count : {1, 0}) {
    // Every page says more names follow: the same name again, or none.
    manager->answer = [&](uint32_t, const Parcel&, Parcel* reply) {
      if (++pages > 100) return UNKNOWN_ERROR;  // a client still asking has been fooled
      reply->writeInt32(count);
      if (count == 1) reply->writeString16(String16("a"));
      reply->writeInt32(1);
      return OK;
    };
    pages = 0;
    status_t status = OK;
    const Vector<String16> names = serviceManager.listServiceNames(&status);
    EXPECT_EQ(status, BAD_VALUE) << count;
    EXPECT_EQ(names.size(), static_cast<size_t>(count));
  }
}

TEST(ServiceManagerTest, AListingIsLookedUpAPageAtATime) {
  for (bool pages : {true, false}) {  // a manager that lists services with their binders, or not
    auto manager = sp<ScriptedManager>::make();
    ServiceManager serviceManager(manager);
    std::map<std::u16string, sp<IBinder>> services;
    for (int i = 0; i < 130; ++i) {
      const std::string name = "s" + std::to_string(1000 + i);
      services[String16(name.c_str()).units()] = sp<LocalBinder>::make(String16(name.c_str()));
    }
    std::vector<uint32_t> codes;
    manager->answer = [&](uint32_t code, const Parcel& data, Parcel* reply) -> status_t {
      codes.push_back(code);
      String16 from;
      int32_t asked = 0;
      if (code != kListServices &&
          (!data.enforceInterface(managerDescriptor()) || data.readString16(&from) != OK)) {
        return BAD_VALUE;
      }
      // A page may hold fewer than asked: this manager answers 64 of the 256.
      if (code == kListServiceBinders &&
          (data.readInt32(&asked) != OK || asked != static_cast<int32_t>(kListBinderPageMost))) {
        return BAD_VALUE;
      }
      auto it = code == kListServices ? services.begin() : services.lower_bound(from.units());
      if (code == kGetService)
        return reply->writeStrongBinder(it->first == from.units() ? it->second : nullptr);
      if (code == kListServiceBinders && !pages) return UNKNOWN_TRANSACTION;
      const size_t count = std::min<size_t>(std::distance(it, services.end()),
                                            code == kListServices ? 512 : kListBinderPageNames);
      reply->writeInt32(static_cast<int32_t>(count));
      for (size_t i = 0; i < count; ++i, ++it) {
        reply->writeString16(String16(it->first));
        if (code == kListServiceBinders) reply->writeStrongBinder(it->second);
      }
      return reply->writeInt32(it != services.end() ? 1 : 0);
    };
    status_t status = OK;
    ServiceListing listing = serviceManager.listServices(&status);
    const Vector<String16>& names = listing.names();
    const sp<IBinder> gone = services[names[5].units()];
    services.erase(names[5].units());  // between the listing and its line
    for (size_t i = 0; i < names.size(); ++i) {
      EXPECT_EQ(listing.service(i, &status), i == 5 ? nullptr : services[names[i].units()]);
      // Each reference goes once its name is done, and at most a page is held.
      const size_t held = std::count_if(services.begin(), services.end(), [](const auto& s) {
        return s.second->getStrongCount() > 1;
      });
      EXPECT_LE(held, kListBinderPageNames);
      EXPECT_TRUE(i == 5 || services[names[i].units()]->getStrongCount() == 1) << i;
    }
    EXPECT_EQ(gone->getStrongCount(), 1);
    const std::vector<uint32_t> paged{kListServices, kListServiceBinders, kListServiceBinders,
                                      kListServiceBinders};
    EXPECT_EQ(codes.size(), pages ? 4 : 2 + names.size()) << pages;
    if (pages) {
      EXPECT_EQ(codes, paged);
    }
    // A name looked up again is found again, by name; and the manager keeps no listing's state.
    EXPECT_EQ(listing.service(names.size() - 1), services[names[names.size() - 1].units()]);
    EXPECT_EQ(serviceManager.lookUpService(names[0]), services[names[0].units()]);
    EXPECT_EQ(codes.size(), (pages ? 4 : 2 + names.size()) + 2);
  }
}

TEST(ServiceManagerTest, ALookUpMadeWhileAnotherWaitsGetsItsOwnAnswer) {
  auto manager = sp<ScriptedManager>::make();
  ServiceManager serviceManager(manager);
  const auto outer = sp<LocalBinder>::make(String16("outer"));
  const auto inner = sp<LocalBinder>::make(String16("inner"));
  sp<IBinder> innerFound;
  bool nested = false;
  manager->answer = [&](uint32_t code, const Parcel& data, Parcel* reply) {
    EXPECT_EQ(code, kGetService);
    // While the first look-up waits, the process makes another one (a call it serves
    // meanwhile does): the manager reads the first request only after that.
    if (!std::exchange(nested, true)) innerFound = serviceManager.lookUpService(String16("inner"));
    String16 name;
    if (!data.enforceInterface(managerDescriptor()) || data.readString16(&name) != OK) {
      return BAD_VALUE;
    }
    reply->writeStrongBinder(name == String16("outer") ? outer : inner);
    return OK;
  };
  EXPECT_EQ(serviceManager.lookUpService(String16("outer")), outer);
  EXPECT_EQ(innerFound, inner);
}

TEST(ServiceManagerTest, ALookUpMadeWhileAPageIsFetchedGetsItsOwnAnswer) {
  auto manager = sp<ScriptedManager>::make();
  ServiceManager serviceManager(manager);
  const auto listed = sp<LocalBinder>::make(String16("a"));
  const auto other = sp<LocalBinder>::make(String16("b"));
  sp<IBinder> otherFound;
  bool nested = false;
  manager->answer = [&](uint32_t code, const Parcel&, Parcel* reply) -> status_t {
    if (code == kGetService) return reply->writeStrongBinder(other);
    reply->writeInt32(1);
    reply->writeString16(String16("a"));
    // A page of services: while it is fetched, the process looks another name up.
    if (code == kListServiceBinders) {
      if (!std::exchange(nested, true)) otherFound = serviceManager.lookUpService(String16("b"));
      reply->writeStrongBinder(listed);
    }
    return reply->writeInt32(0);
  };
  ServiceListing listing = serviceManager.listServices();
  EXPECT_EQ(listing.service(0), listed);
  EXPECT_EQ(otherFound, other);
}

}  // namespace
}  // namespace android
