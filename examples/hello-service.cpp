// hello-service: answers code 1 (a name) with "hello, NAME". It serves in an event loop of its
// own, beside a timer: serveFd() in epoll, and serveReady() when it is readable. A minute
// without a call ends it.
#include <qorvel/qorvel.h>
#include <sys/epoll.h>
#include <sys/timerfd.h>

#include <cstdio>
#include <string>

using namespace android;

class HelloService : public LocalBinder {
 public:
  HelloService() : LocalBinder(String16("example.IHello")) {}
  int calls = 0;

 protected:
  status_t onTransaction(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags,
                         const CallerIdentity& caller) override {
    if (code != 1) return LocalBinder::onTransaction(code, data, reply, flags, caller);
    String16 name;
    if (!data.enforceInterface(descriptor()) || data.readString16(&name) != OK) return BAD_VALUE;
    ++calls;
    return reply->writeString16(String16(("hello, " + name.toUtf8()).c_str()));
  }
};

int main() {
  sp<ServiceManager> manager = defaultServiceManager();
  auto service = sp<HelloService>::make();
  if (manager == nullptr || manager->registerService(String16("hello"), service) != OK) {
    std::fprintf(stderr, "hello-service: cannot register with the service manager\n");
    return 1;
  }
  const itimerspec idle{{0, 0}, {60, 0}};  // armed again at every call
  const int timer = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
  const int loop = epoll_create1(EPOLL_CLOEXEC);
  epoll_event calls{}, tick{};
  calls.events = tick.events = EPOLLIN;
  calls.data.fd = serveFd();
  tick.data.fd = timer;
  if (timer < 0 || loop < 0 || timerfd_settime(timer, 0, &idle, nullptr) != 0 ||
      epoll_ctl(loop, EPOLL_CTL_ADD, calls.data.fd, &calls) != 0 ||
      epoll_ctl(loop, EPOLL_CTL_ADD, timer, &tick) != 0) {
    std::perror("hello-service");
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) {
    epoll_event event;
    if (epoll_wait(loop, &event, 1, -1) != 1) continue;  // a signal
    if (event.data.fd == timer) return 0;                // a minute without a call
    const int before = service->calls;
    if (serveReady() != OK) return 1;  // the service manager has gone
    if (service->calls != before) timerfd_settime(timer, 0, &idle, nullptr);
  }
}
