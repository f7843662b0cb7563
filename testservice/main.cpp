// qorvel-testservice: serves test objects under the given names, for the demo, the tests and
// the benchmarks.
//
//   qorvel-testservice [--descriptor TEXT]
//                      [--behavior echo|fail|fail-calls|hang|exit|forward]
//                      [--count N] [--log FILE] [--event-loop | --threads N] NAME...
//
// Registers every NAME (NAME0 … NAME(N-1) with --count N), prints "ready", and serves until
// SIGTERM or SIGINT. Behaviours, for every code but the descriptor query unless said:
//   echo        status 0, and a reply holding the request's data byte for byte
//   fail        every transaction fails, the descriptor query included
//   fail-calls  every transaction but the descriptor query fails
//   hang        never answers
//   exit        the process exits at once without answering
//   forward     a request whose interface token is followed by the name of a registered service
//               (a string16) is sent to that service, with the same code, the token and the rest
//               of the request, and its status and reply are the answer; any other request is
//               echoed. So a call can be made to go from service to service, this one included,
//               each call made inside the call it serves. A word that begins with "+" in the
//               name's place sends objects instead, each call's last request the token and the
//               rest (so that an echo answers it as this service would):
//                 +make            the reply is a new echo object of this process
//                 +use NAME        asks NAME to +make, and calls the object it answers with
//                 +give NAME       calls NAME with +call and a new echo object of this process
//                 +lend NAME       calls NAME with +keep and a new echo object, then with +kept
//                 +pass NAME NEXT  calls NEXT with +call and the object of NAME
//                 +call OBJECT     calls OBJECT, before answering
//                 +keep OBJECT     keeps OBJECT (the reply is empty); +kept calls it
//                 +oneway N NAME   sends NAME N one-way calls, each the token and its number
//                                  (int32, from 0)
//                 +flood NAME      sends NAME one-way calls of 64 KiB until one is refused, at
//                                  most 4096
//               The last two answer with the calls handed over and the last status (int32s).
//                 +watch NAME      links a death recipient to NAME's object (the status of the
//                                  link); +unwatch NAME unlinks it; +hold NAME keeps the object
//                                  unlinked; +died NAME answers 1 once NAME's recipient has been
//                                  told, else 0 (int32s)
//                 +wait            answers once a +release has come since it began (empty)
//                 +release         lets every +wait go, and answers with how many waited (an
//                                  int32): with --threads, another thread serves it
// --log FILE appends "code=C flags=F data=HEX" for every transaction received, before answering.
// --event-loop serves from an epoll loop of the process's own (serveFd, serveReady) instead of
// joinServeLoop. --threads N starts the library's pool of at most N threads (startThreadPool)
// before it registers the names; the main thread then joins the serving threads.
#include <fcntl.h>
#include <getopt.h>
#include <signal.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/HexText.h"
#include "platform/LocalBinder.h"
#include "platform/Parcel.h"
#include "platform/ParcelObjects.h"
#include "platform/ProcessState.h"
#include "platform/ServiceManager.h"
#include "platform/TextOutput.h"
#include "platform/UniqueFd.h"

namespace {

using namespace android;

enum class Behavior { kEcho, kFail, kFailCalls, kHang, kExit, kForward };

// Status of every transaction that a failing behaviour refuses.
constexpr status_t kRefused = INVALID_OPERATION;

class TestObject : public LocalBinder {
 public:
  TestObject(String16 descriptor, Behavior behavior, int logFd)
      : LocalBinder(std::move(descriptor)), behavior_(behavior), logFd_(logFd) {}

  // The object +keep keeps, for +kept.
  static inline sp<IBinder> kept;
  // What the death verbs hold, by name, and the names whose recipient has been told.
  struct Watched {
    sp<IBinder> object;
    sp<IBinder::DeathRecipient> recipient;
  };
  static inline std::map<std::u16string, Watched> watched;
  static inline std::set<std::u16string> died;
  // Over kept, watched and died: with --threads, calls run at once.
  static inline std::recursive_mutex verbsLock;

 protected:
  status_t onTransaction(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags,
                         const CallerIdentity& caller) override {
    log(code, flags, data);
    if (behavior_ == Behavior::kFail) return kRefused;
    if (code == INTERFACE_TRANSACTION) {
      return LocalBinder::onTransaction(code, data, reply, flags, caller);
    }
    switch (behavior_) {
      case Behavior::kEcho:
        reply->setData(data.data(), data.dataSize());
        return OK;
      case Behavior::kHang:
        for (;;) ::pause();  // until a signal ends the process
      case Behavior::kExit:
        ::_exit(0);
      case Behavior::kForward:
        return forward(code, data, reply);
      default:
        return kRefused;
    }
  }

 private:
  // The request is the interface token, a name (or a word of the object verbs) and the rest;
  // the call that goes on is the token and the rest.
  status_t forward(uint32_t code, const Parcel& data, Parcel* reply) {
    String16 token, word;
    size_t tokenEnd = 0;
    if (data.readString16(&token) == OK) {
      tokenEnd = data.dataPosition();
      if (data.readString16(&word) == OK && !word.units().empty() && word.units()[0] == u'+') {
        return objectVerb(code, word, data, tokenEnd, reply);
      }
    }
    sp<IBinder> next = tokenEnd != 0 ? lookUp(word) : nullptr;
    if (next == nullptr) {
      reply->setData(data.data(), data.dataSize());
      return OK;
    }
    return next->sendTransaction(code, rest(data, tokenEnd), reply);
  }

  static sp<IBinder> lookUp(const String16& name) {
    sp<ServiceManager> manager = defaultServiceManager();
    return manager == nullptr ? nullptr : manager->lookUpService(name);
  }

  // The token (the request's first `tokenEnd` bytes), then what is left of the request after
  // its read position, with `between` written between them.
  static Parcel rest(const Parcel& data, size_t tokenEnd,
                     const std::function<void(Parcel&)>& between = nullptr) {
    Parcel onward;
    onward.setData(data.data(), tokenEnd);
    onward.setDataPosition(tokenEnd);
    if (between) between(onward);
    std::vector<uint8_t> bytes(onward.data(), onward.data() + onward.dataSize());
    bytes.insert(bytes.end(), data.data() + data.dataPosition(), data.data() + data.dataSize());
    Parcel whole;
    ParcelObjects::setDataAndObjects(whole, bytes.data(), bytes.size(),
                                     ParcelObjects::objects(onward).data(),
                                     ParcelObjects::objects(onward).size());
    for (const ParcelObjects::Attached& attached : ParcelObjects::attached(onward)) {
      ParcelObjects::attachBinder(whole, attached.offset, attached.binder);
    }
    return whole;
  }

  status_t objectVerb(uint32_t code, const String16& verb, const Parcel& data, size_t tokenEnd,
                      Parcel* reply) {
    const auto is = [&verb](const char* word) { return verb == String16(word); };
    const sp<IBinder> made = sp<TestObject>::make(descriptor(), Behavior::kEcho, logFd_);
    const auto words = [](std::initializer_list<const char*> verbWords, sp<IBinder> object) {
      return [verbWords, object](Parcel& onward) {
        for (const char* word : verbWords) onward.writeString16(String16(word));
        if (object != nullptr) onward.writeStrongBinder(object);
      };
    };
    String16 name, next;
    if (is("+make")) return reply->writeStrongBinder(made);
    if (is("+call") || is("+keep")) {
      sp<IBinder> object;
      if (data.readStrongBinder(&object) != OK || object == nullptr) return BAD_TYPE;
      if (is("+keep")) {
        const std::lock_guard<std::recursive_mutex> lock(verbsLock);
        kept = object;
        return OK;
      }
      return object->sendTransaction(code, rest(data, tokenEnd), reply);
    }
    if (is("+kept")) {
      sp<IBinder> object;
      {
        const std::lock_guard<std::recursive_mutex> lock(verbsLock);
        object = kept;
      }
      return object == nullptr ? DEAD_OBJECT
                               : object->sendTransaction(code, rest(data, tokenEnd), reply);
    }
    if (is("+watch") || is("+unwatch") || is("+hold") || is("+died")) {
      return deathVerb(verb, data, reply);
    }
    if (is("+wait") || is("+release")) return gateVerb(is("+wait"), reply);
    int32_t count = 0;
    if (is("+oneway") && data.readInt32(&count) != OK) return BAD_VALUE;
    if (is("+flood")) count = 4096;
    if (data.readString16(&name) != OK) return BAD_VALUE;
    const sp<IBinder> named = lookUp(name);
    if (named == nullptr) return NAME_NOT_FOUND;
    if (is("+oneway") || is("+flood")) {
      int32_t sent = 0;
      status_t status = OK;
      for (; sent < count && status == OK; sent += status == OK) {
        Parcel call;
        call.setData(data.data(), tokenEnd);
        if (is("+oneway")) call.writeInt32(sent);
        for (int i = 0; is("+flood") && i < 16384; ++i) call.writeInt32(0);
        status = named->sendTransaction(code, call, nullptr, FLAG_ONEWAY);
      }
      reply->writeInt32(sent);
      return reply->writeInt32(status);
    }
    if (is("+use")) {
      Parcel answer;
      sp<IBinder> object;
      status_t status =
          named->sendTransaction(code, rest(data, tokenEnd, words({"+make"}, nullptr)), &answer);
      if (status == OK) status = answer.readStrongBinder(&object);
      if (status != OK || object == nullptr) return status != OK ? status : BAD_TYPE;
      return object->sendTransaction(code, rest(data, tokenEnd), reply);
    }
    if (is("+give")) {
      return named->sendTransaction(code, rest(data, tokenEnd, words({"+call"}, made)), reply);
    }
    if (is("+lend")) {
      Parcel answer;
      const status_t status =
          named->sendTransaction(code, rest(data, tokenEnd, words({"+keep"}, made)), &answer);
      if (status != OK) return status;
      return named->sendTransaction(code, rest(data, tokenEnd, words({"+kept"}, nullptr)), reply);
    }
    if (is("+pass") && data.readString16(&next) == OK) {
      const sp<IBinder> target = lookUp(next);
      if (target == nullptr) return NAME_NOT_FOUND;
      return target->sendTransaction(code, rest(data, tokenEnd, words({"+call"}, named)), reply);
    }
    return BAD_VALUE;
  }

  class Notice : public IBinder::DeathRecipient {
   public:
    explicit Notice(std::u16string name) : name_(std::move(name)) {}
    void binderDied(const sp<IBinder>& /*who*/) override {
      const std::lock_guard<std::recursive_mutex> lock(verbsLock);
      died.insert(name_);
    }

   private:
    const std::u16string name_;
  };

  // +wait and +release: the releases so far, and the calls waiting for the next.
  static status_t gateVerb(bool wait, Parcel* reply) {
    static std::mutex lock;
    static std::condition_variable released;
    static uint64_t releases = 0;
    static int32_t waiting = 0;
    std::unique_lock<std::mutex> hold(lock);
    if (!wait) {
      ++releases;
      released.notify_all();
      return reply->writeInt32(std::exchange(waiting, 0));
    }
    ++waiting;
    const uint64_t before = releases;
    released.wait(hold, [&] { return releases != before; });
    return OK;
  }

  static status_t deathVerb(const String16& verb, const Parcel& data, Parcel* reply) {
    const std::lock_guard<std::recursive_mutex> lock(verbsLock);
    String16 name;
    if (data.readString16(&name) != OK) return BAD_VALUE;
    const std::u16string& key = name.units();
    if (verb == String16("+died")) return reply->writeInt32(died.count(key) != 0 ? 1 : 0);
    Watched& entry = watched[key];
    if (entry.object == nullptr) entry.object = lookUp(name);
    if (entry.object == nullptr) return NAME_NOT_FOUND;
    if (entry.recipient == nullptr) entry.recipient = sp<Notice>::make(key);
    if (verb == String16("+hold")) return reply->writeInt32(OK);
    return reply->writeInt32(verb == String16("+watch")
                                 ? entry.object->linkToDeath(entry.recipient)
                                 : entry.object->unlinkToDeath(entry.recipient));
  }

  void log(uint32_t code, uint32_t flags, const Parcel& data) const {
    if (logFd_ < 0) return;
    std::string line = "code=" + std::to_string(code) + " flags=" + std::to_string(flags) +
                       " data=" + hexOf(data.data(), data.dataSize()) + "\n";
    // Written in one call on an O_APPEND descriptor, the line lands whole; a write cut short
    // (a signal, a full disk) goes on with the rest.
    const char* at = line.data();
    size_t left = line.size();
    while (left > 0) {
      ssize_t written = ::write(logFd_, at, left);
      if (written <= 0) return;
      at += written;
      left -= static_cast<size_t>(written);
    }
  }

  const Behavior behavior_;
  const int logFd_;
};

constexpr char kUsage[] =
    "usage: qorvel-testservice [--descriptor TEXT]\n"
    "                          [--behavior echo|fail|fail-calls|hang|exit|forward]\n"
    "                          [--count N] [--log FILE] [--event-loop | --threads N]\n"
    "                          [--] NAME...\n";

[[noreturn]] void usage(const char* problem) {
  std::fprintf(stderr, "qorvel-testservice: %s\n%s", problem, kUsage);
  std::exit(2);
}

[[noreturn]] void help() {
  std::printf(
      "%s\nRegisters a test object under every NAME (NAME0 ... NAME(N-1) with --count N),\n"
      "prints \"ready\" and serves until SIGTERM or SIGINT. --behavior says how a call is\n"
      "answered: echo (the request's bytes), fail (everything fails), fail-calls (all but the\n"
      "descriptor query fail), hang (never answers), exit (exits without answering),\n"
      "forward (a request that begins with a registered name goes on to that service; with a\n"
      "word that begins with \"+\" instead, objects are sent). --log FILE appends a line for\n"
      "every transaction received; --event-loop serves from an epoll loop of its own;\n"
      "--threads N serves on a pool of at most N threads beside the main one. See\n"
      "qorvel-testservice(1).\n",
      kUsage);
  std::exit(0);
}

bool parseBehavior(const std::string& text, Behavior* behavior) {
  static const std::pair<const char*, Behavior> kNames[] = {
      {"echo", Behavior::kEcho}, {"fail", Behavior::kFail}, {"fail-calls", Behavior::kFailCalls},
      {"hang", Behavior::kHang}, {"exit", Behavior::kExit}, {"forward", Behavior::kForward}};
  for (const auto& [name, value] : kNames) {
    if (text == name) {
      *behavior = value;
      return true;
    }
  }
  return false;
}

// Serves from an epoll loop of this process's own until the connection ends.
void serveInOwnLoop() {
  const UniqueFd loop(::epoll_create1(EPOLL_CLOEXEC));
  epoll_event calls{};
  calls.events = EPOLLIN;
  if (!loop.valid() || ::epoll_ctl(loop.get(), EPOLL_CTL_ADD, serveFd(), &calls) != 0) return;
  for (;;) {
    epoll_event event;
    if (::epoll_wait(loop.get(), &event, 1, -1) == 1 && serveReady() != OK) return;
  }
}

void stopOnSignal(int) {
  ::_exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  openClosedStandardDescriptors();
  std::string descriptor = "qorvel.test.IEcho";
  Behavior behavior = Behavior::kEcho;
  long count = -1;
  std::string logPath;
  bool eventLoop = false;
  long threads = 0;
  std::vector<std::string> names;

  static const option kOptions[] = {{"descriptor", required_argument, nullptr, 'd'},
                                    {"behavior", required_argument, nullptr, 'b'},
                                    {"count", required_argument, nullptr, 'c'},
                                    {"log", required_argument, nullptr, 'l'},
                                    {"event-loop", no_argument, nullptr, 'e'},
                                    {"threads", required_argument, nullptr, 't'},
                                    {"help", no_argument, nullptr, 'h'},
                                    {nullptr, 0, nullptr, 0}};
  opterr = 0;  // the problems are told here, with the usage
  for (int option; (option = ::getopt_long(argc, argv, ":h", kOptions, nullptr)) != -1;) {
    const std::string value = optarg != nullptr ? optarg : "";
    switch (option) {
      case 'h':
        help();
      case 'd':
        descriptor = value;
        break;
      case 'b':
        if (!parseBehavior(value, &behavior)) usage("unknown behavior");
        break;
      case 'c': {
        char* end = nullptr;
        count = std::strtol(value.c_str(), &end, 10);
        if (value.empty() || *end != '\0' || count < 0 || count > 1000000) usage("bad --count");
        break;
      }
      case 'e':
        eventLoop = true;
        break;
      case 't': {
        char* end = nullptr;
        threads = std::strtol(value.c_str(), &end, 10);
        if (value.empty() || *end != '\0' || threads < 1 || threads > 64) usage("bad --threads");
        break;
      }
      case 'l':
        logPath = value;
        if (logPath.empty()) usage("--log needs a file name");
        break;
      case ':':
        usage((std::string(argv[optind - 1]) + " needs a value").c_str());
      default:
        // A name that begins with "-" goes after "--".
        usage(("unknown option " + std::string(argv[optind - 1])).c_str());
    }
  }
  names.assign(argv + optind, argv + argc);
  if (names.empty()) usage("no service name given");
  if (eventLoop && threads != 0) usage("--event-loop and --threads do not go together");

  UniqueFd log;
  if (!logPath.empty()) {
    log.reset(::open(logPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    if (!log.valid()) {
      std::fprintf(stderr, "qorvel-testservice: cannot open %s: %s\n", logPath.c_str(),
                   std::strerror(errno));
      return 1;
    }
  }
  ::signal(SIGTERM, stopOnSignal);
  ::signal(SIGINT, stopOnSignal);

  sp<ServiceManager> serviceManager = defaultServiceManager();
  if (serviceManager == nullptr) {
    std::fprintf(stderr, "qorvel-testservice: no service manager\n");
    return 1;
  }
  // The pool serves from before the names are registered, as a service's usually does: the
  // main thread registers while a serving thread waits for work.
  if (threads != 0) {
    if (const status_t status = startThreadPool(static_cast<size_t>(threads)); status != OK) {
      std::fprintf(stderr, "qorvel-testservice: cannot start threads: %s\n", statusName(status));
      return 1;
    }
  }
  const String16 descriptor16(descriptor);
  auto registerOne = [&](const std::string& name) {
    sp<IBinder> object = sp<TestObject>::make(descriptor16, behavior, log.get());
    status_t status = serviceManager->registerService(String16(name), object);
    if (status != OK) {
      const char* statusText = statusName(status);
      std::fprintf(stderr, "qorvel-testservice: cannot register %s: %s\n", name.c_str(),
                   statusText != nullptr ? statusText : std::to_string(status).c_str());
      std::exit(1);
    }
  };
  for (const std::string& name : names) {
    if (count < 0) {
      registerOne(name);
    } else {
      for (long i = 0; i < count; ++i) registerOne(name + std::to_string(i));
    }
  }
  std::printf("ready\n");
  std::fflush(stdout);

  if (eventLoop) {
    serveInOwnLoop();
  } else {
    joinServeLoop();
  }
  std::fprintf(stderr, "qorvel-testservice: the service manager has gone\n");
  return 1;
}
