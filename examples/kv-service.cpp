// kv-service: keeps a map of strings. Code 1 (key, value) stores; code 2 (key) answers the value;
// code 3 (an object) makes that object the listener, called with the key of every store before
// the store is answered; code 4 (an object) adds a follower, told the key of every store one-way
// (kv waits for none of them), and dropped when its process dies.
#include <qorvel/qorvel.h>

#include <cstdio>
#include <map>
#include <vector>

using namespace android;

class KeyValueService : public LocalBinder, public IBinder::DeathRecipient {
  // Touched only on the serve loop's thread, where binderDied runs too.
  std::map<String16, String16> values_;
  sp<IBinder> listener_;
  std::vector<sp<IBinder>> followers_;

 public:
  KeyValueService() : LocalBinder(String16("example.IKeyValue")) {}

 protected:
  status_t onTransaction(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags,
                         const CallerIdentity& caller) override {
    if (code < 1 || code > 4) return LocalBinder::onTransaction(code, data, reply, flags, caller);
    if (!data.enforceInterface(descriptor())) return BAD_VALUE;
    if (code == 3) return data.readStrongBinder(&listener_);
    if (code == 4) {
      sp<IBinder> follower;
      if (data.readStrongBinder(&follower) != OK || follower == nullptr) return BAD_VALUE;
      // binderDied(follower) once its process goes; DEAD_OBJECT if it has gone already.
      if (status_t status = follower->linkToDeath(this); status != OK) return status;
      followers_.push_back(follower);
      return OK;
    }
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
      for (const sp<IBinder>& follower : followers_) {
        follower->sendTransaction(1, note, nullptr, IBinder::FLAG_ONEWAY);
      }
      return OK;
    }
    auto found = values_.find(key);
    if (found == values_.end()) return NAME_NOT_FOUND;
    return reply->writeString16(found->second);
  }

  void binderDied(const sp<IBinder>& who) override { std::erase(followers_, who); }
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
