// kv-service: keeps a map of strings. Code 1 (key, value) stores; code 2 (key) answers the value.
#include <qorvel/qorvel.h>

#include <cstdio>
#include <map>

using namespace android;

class KeyValueService : public LocalBinder {
  std::map<String16, String16> values_;  // touched only on the serve loop's thread

 public:
  KeyValueService() : LocalBinder(String16("example.IKeyValue")) {}

 protected:
  status_t onTransaction(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags,
                         const CallerIdentity& caller) override {
    if (code != 1 && code != 2) return LocalBinder::onTransaction(code, data, reply, flags, caller);
    String16 key, value;
    if (!data.enforceInterface(descriptor()) || data.readString16(&key) != OK) return BAD_VALUE;
    if (code == 1) {
      if (data.readString16(&value) != OK) return BAD_VALUE;
      values_[key] = value;
      return OK;
    }
    auto found = values_.find(key);
    if (found == values_.end()) return NAME_NOT_FOUND;
    return reply->writeString16(found->second);
  }
};

int main() {
  sp<ServiceManager> manager = defaultServiceManager();
  if (manager == nullptr ||
      manager->registerService(String16("kv"), sp<KeyValueService>::make()) != OK) {
    std::fprintf(stderr, "kv-service: cannot register with the service manager\n");
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  joinServeLoop();  // returns when the service manager goes
  return 1;
}
