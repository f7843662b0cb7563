// kv-follow KEY VALUE...: follows kv (code 4) with a listener of its own, stores each VALUE under
// KEY (code 1), and prints the notices kv sends the listener one-way, one for each store, then
// exits; kv drops the follower when it learns that this process has gone.
#include <poll.h>
#include <qorvel/qorvel.h>

#include <cstdio>

using namespace android;

class Follower : public LocalBinder {
 public:
  Follower() : LocalBinder(String16("example.IKeyListener")) {}
  int told = 0;

 protected:
  status_t onTransaction(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags,
                         const CallerIdentity& caller) override {
    String16 key;
    if (code != 1) return LocalBinder::onTransaction(code, data, reply, flags, caller);
    if (data.readString16(&key) != OK) return BAD_VALUE;
    std::printf("changed: %s\n", key.toUtf8().c_str());
    ++told;
    return OK;
  }
};

int main(int argc, char** argv) {
  sp<ServiceManager> manager = defaultServiceManager();
  sp<IBinder> kv = manager != nullptr ? manager->lookUpService(String16("kv")) : nullptr;
  if (argc < 3 || kv == nullptr) {
    std::fprintf(stderr, "usage: kv-follow KEY VALUE..., with kv running\n");
    return 2;
  }
  sp<Follower> follower = sp<Follower>::make();
  Parcel follow;
  follow.writeInterfaceToken(String16("example.IKeyValue"));
  follow.writeStrongBinder(follower);
  if (kv->sendTransaction(4, follow, nullptr) != OK) return 1;
  const int stores = argc - 2;
  for (int i = 0; i < stores; ++i) {
    Parcel store;
    store.writeInterfaceToken(String16("example.IKeyValue"));
    store.writeString16(String16(argv[1]));
    store.writeString16(String16(argv[2 + i]));
    if (kv->sendTransaction(1, store, nullptr) != OK) return 1;
  }
  // The notices come one-way, some maybe while a store waited for its answer: the rest are
  // served here as they come.
  pollfd calls{serveFd(), POLLIN, 0};
  while (follower->told < stores) {
    if (::poll(&calls, 1, 10000) != 1 || serveReady() != OK) return 1;
  }
  return 0;
}
