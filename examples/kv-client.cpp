// kv-client KEY [VALUE]: stores VALUE under KEY in the kv service, or prints the value of KEY.
#include <qorvel/qorvel.h>

#include <cstdio>

using namespace android;

// Looks up the kv service and sends it one transaction, code 1 carrying the key and value to
// store, or code 2 carrying the key alone to read, then prints the value read. Every failure goes
// through fail, which prints the status's name, or "error" when the status has none, and exits 1;
// a wrong argument count exits 2.
int fail(const char* what, status_t status) {
  const char* name = statusName(status);
  std::fprintf(stderr, "kv-client: %s: %s (%d)\n", what, name ? name : "error", int(status));
  return 1;
}

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: kv-client KEY [VALUE]\n");
    return 2;
  }
  sp<ServiceManager> manager = defaultServiceManager();
  if (manager == nullptr) return fail("no service manager", NO_INIT);
  sp<IBinder> kv = manager->lookUpService(String16("kv"));
  if (kv == nullptr) return fail("no service kv", NAME_NOT_FOUND);

  Parcel request, reply;
  request.writeInterfaceToken(String16("example.IKeyValue"));
  request.writeString16(String16(argv[1]));
  if (argc == 3) request.writeString16(String16(argv[2]));
  // The code is 1 when VALUE is given and 2 otherwise; the reply of a store is never read.
  if (status_t status = kv->sendTransaction(argc == 3 ? 1 : 2, request, &reply); status != OK) {
    return fail(argv[1], status);
  }
  String16 value;
  if (argc == 2 && reply.readString16(&value) != OK) return fail("bad reply", BAD_VALUE);
  if (argc == 2) std::printf("%s\n", value.toUtf8().c_str());
  return 0;
}
