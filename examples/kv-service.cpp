// kv-service: keeps a map of strings. Code 1 (key, value) stores; code 2 (key) answers the value;
// code 3 (an object) makes that object the listener, called with the key of every store.
#include <qorvel/qorvel.h>

#include <cstdio>
#include <map>

using namespace android;

class KeyValueService : public LocalBinder {
  std::map<String16, String16> values_;  // touched only on the serve loop's thread
  sp<IBinder> listener_;

 public:
  KeyValueService() : LocalBinder(String16("example.IKeyValue")) {}

 protected:
  status_t onTransaction(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags,
                         const CallerIdentity& caller) override {
    if (code < 1 || code > 3) return LocalBinder::onTransaction(code, data, reply, flags, caller);
    if (!data.enforceInterface(descriptor())) return BAD_VALUE;
    if (code == 3) return data.readStrongBinder(&listener_);
    String16 key, value;
    if (data.readString16(&key) != OK) return BAD_VALUE;
    if (code == 1) {
      if (data.readString16(&value) != OK) return BAD_VALUE;
      values_[key] = value;
      Parcel note;
      note.writeString16(key);
      // A listener whose process has gone is dropped.
      if (listener_ != nullptr && listener_->sendTransaction(1, note, nullptr) == DEAD_OBJECT) {
        listener_ = nullptr;
      }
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
