// kv-watch KEY VALUE: hands kv a listener (code 3), then stores VALUE under KEY (code 1). kv calls
// the listener back with the key before it answers the store, and this process, which waits
// for that answer, runs the call meanwhile.
#include <qorvel/qorvel.h>

#include <cstdio>

using namespace android;

class Listener : public LocalBinder {
 public:
  Listener() : LocalBinder(String16("example.IKeyListener")) {}

 protected:
  status_t onTransaction(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags,
                         const CallerIdentity& caller) override {
    String16 key;
    if (code != 1) return LocalBinder::onTransaction(code, data, reply, flags, caller);
    if (data.readString16(&key) != OK) return BAD_VALUE;
    std::printf("changed: %s\n", key.toUtf8().c_str());
    return OK;
  }
};

int main(int argc, char** argv) {
  sp<ServiceManager> manager = defaultServiceManager();
  sp<IBinder> kv = manager != nullptr ? manager->lookUpService(String16("kv")) : nullptr;
  if (argc != 3 || kv == nullptr) {
    std::fprintf(stderr, "usage: kv-watch KEY VALUE, with kv running\n");
    return 2;
  }
  Parcel watch, store;
  watch.writeInterfaceToken(String16("example.IKeyValue"));
  watch.writeStrongBinder(sp<Listener>::make());
  store.writeInterfaceToken(String16("example.IKeyValue"));
  store.writeString16(String16(argv[1]));
  store.writeString16(String16(argv[2]));
  if (status_t status = kv->sendTransaction(3, watch, nullptr); status != OK) return 1;
  return kv->sendTransaction(1, store, nullptr) == OK ? 0 : 1;
}
