// The call command: the request bytes that reach the service, the reply's rendering, and every
// failure path.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Harness.h"
#include "platform/Errors.h"
#include "platform/HexText.h"

namespace qorvel::e2e {
namespace {

std::string hexInt(uint32_t value) {
  uint8_t bytes[4];
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
  return android::hexOf(bytes, sizeof(bytes));
}

// A string item of ASCII text: count, UTF-16LE units, a 0 unit, padding.
std::string hexString(const std::string& ascii) {
  std::string out = hexInt(static_cast<uint32_t>(ascii.size()));
  std::string units;
  for (char c : ascii) units += hexInt(static_cast<uint8_t>(c)).substr(0, 4);
  units += "0000";
  while (units.size() % 8 != 0) units += "00";
  return out + units;
}

const std::string kToken = hexString("qorvel.test.IEcho");
const std::string kNullBinder = "852a6273" + std::string(40, '0');
const std::string kAbsent = "ffffffff";
const std::string kDescriptorQuery = "code=1598968902 flags=0 data=\n";

class Call : public World {
 protected:
  void SetUp() override {
    World::SetUp();
    if (HasFatalFailure()) return;
    startManager();
    log_ = scratch("echo.log");
    startService({"--log", log_, "echo"});
  }

  // The data that the service logged for the call transaction of `args` (after "call echo").
  std::string sentData(const std::vector<std::string>& args, uint32_t code = 7) {
    std::vector<std::string> full{"call", "echo", std::to_string(code)};
    full.insert(full.end(), args.begin(), args.end());
    ::truncate(log_.c_str(), 0);
    Result r = qorvel(full);
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string log = readFile(log_);
    const std::string prefix = kDescriptorQuery + "code=" + std::to_string(code) + " flags=0 data=";
    if (log.rfind(prefix, 0) != 0 || log.back() != '\n') {
      ADD_FAILURE() << "unexpected log: " << log;
      return "";
    }
    return log.substr(prefix.size(), log.size() - prefix.size() - 1);
  }

  // The int32 words of the reply to a call of `service` (a forwarding qorvel-testservice) with
  // `words` after its token.
  std::vector<int32_t> verb(const std::string& service, const std::vector<std::string>& words) {
    std::vector<std::string> args{"call", service, "1"};
    for (const std::string& word : words) {
      const bool number =
          std::all_of(word.begin(), word.end(), [](char c) { return std::isdigit(c); });
      args.insert(args.end(), {number ? "i32" : "s16", word});
    }
    const Result r = qorvel(args, std::chrono::seconds(20));
    EXPECT_EQ(r.status, 0) << r.err;
    // "Result: Parcel(8 bytes)\n  0x00000000: 000003e8 00000000 ..."
    std::vector<int32_t> got;
    for (size_t at = r.out.find(": ", r.out.find('\n')); at != std::string::npos;
         at = r.out.find("\n  0x", at) == std::string::npos ? std::string::npos
                                                            : r.out.find(": ", at + 1)) {
      for (at += 2; at + 8 <= r.out.size() && std::isxdigit(r.out[at]); at += 9) {
        got.push_back(static_cast<int32_t>(std::stoul(r.out.substr(at, 8), nullptr, 16)));
      }
    }
    return got;
  }

  // Whether a service may be run where no direct call reaches it (a network of its own, under
  // `unshare --net`), so that its calls come through the daemon.
  bool relayable() {
    return socketTransport() && runProgram({"/usr/bin/unshare", "--net", "/bin/true"}).status == 0;
  }

  std::string log_;
};

TEST_F(Call, IntegerItems) {
  EXPECT_EQ(sentData({"i32", "1"}), kToken + hexInt(1));
  EXPECT_EQ(sentData({"i32", "-7"}), kToken + hexInt(static_cast<uint32_t>(-7)));
  EXPECT_EQ(sentData({"i32", "12abc"}), kToken + hexInt(12));
  EXPECT_EQ(sentData({"i32", "abc"}), kToken + hexInt(0));
  EXPECT_EQ(sentData({"i32", "s16"}), kToken + hexInt(0));  // a value is taken as it is
  EXPECT_EQ(sentData({"i32", " +42"}), kToken + hexInt(42));
  // Out of the 32-bit range, numbers wrap modulo 2^32.
  EXPECT_EQ(sentData({"i32", "4294967295"}), kToken + hexInt(0xFFFFFFFF));
  EXPECT_EQ(sentData({"i32", "4294967298"}), kToken + hexInt(2));
  EXPECT_EQ(sentData({"i32", "-2147483649"}), kToken + hexInt(0x7FFFFFFF));
}

TEST_F(Call, StringAndNullItems) {
  EXPECT_EQ(sentData({"i32", "1", "s16", "abc"}),
            kToken + "01000000" + "03000000" + "61006200" + "63000000");
  EXPECT_EQ(sentData({"s16", ""}), kToken + "00000000" + "00000000");
  EXPECT_EQ(sentData({"s16", "i32"}), kToken + hexString("i32"));
  // U+00E9 and U+1F600, the second as a surrogate pair.
  EXPECT_EQ(sentData({"s16", "\xc3\xa9\xf0\x9f\x98\x80"}),
            kToken + "03000000" + "e9003dd8" + "00de0000");
  EXPECT_EQ(sentData({"null", "null"}), kToken + kNullBinder + kNullBinder);
  EXPECT_EQ(sentData({}), kToken);
}

TEST_F(Call, IntentRecords) {
  const std::string tail = hexInt(0) + kAbsent;
  EXPECT_EQ(sentData({"intent"}),
            kToken + kAbsent + kAbsent + kAbsent + hexInt(0) + kAbsent + tail);
  EXPECT_EQ(sentData({"intent", "launchFlags=16", "component=x/y"}),
            kToken + kAbsent + kAbsent + kAbsent + hexInt(16) + hexString("x/y") + tail);
  EXPECT_EQ(sentData({"intent", "launchFlags=0x10"}),
            kToken + kAbsent + kAbsent + kAbsent + hexInt(0) + kAbsent + tail);
  EXPECT_EQ(sentData({"intent", "launchFlags"}),
            kToken + kAbsent + kAbsent + kAbsent + hexInt(0) + kAbsent + tail);
  // A second "intent" is a key of the first; later keys replace earlier ones.
  EXPECT_EQ(sentData({"intent", "action=A", "intent", "action=B"}),
            kToken + hexString("B") + kAbsent + kAbsent + hexInt(0) + kAbsent + tail);
  EXPECT_EQ(sentData({"intent", "action=a=b", "data==d", "type=", "action"}),
            kToken + kAbsent + hexString("d") + kAbsent + hexInt(0) + kAbsent + tail);
  EXPECT_EQ(sentData({"intent", "action=a=b", "type=t"}),
            kToken + hexString("a") + kAbsent + hexString("t") + hexInt(0) + kAbsent + tail);
  // The intent swallows every later argument that has a key.
  EXPECT_EQ(sentData({"i32", "3", "intent", "action=A", "i32", "5"}),
            kToken + hexInt(3) + hexString("A") + kAbsent + kAbsent + hexInt(0) + kAbsent + tail);
  // Categories of any number are taken apart and carried nowhere.
  std::string many = "categories=";
  for (int i = 0; i < 1000; ++i) many += "c" + std::to_string(i) + ",,";
  EXPECT_EQ(sentData({"intent", many, "categories", "data=D"}),
            kToken + kAbsent + hexString("D") + kAbsent + hexInt(0) + kAbsent + tail);
}

TEST_F(Call, CodeConversion) {
  for (const auto& [text, code] : std::vector<std::pair<std::string, uint32_t>>{
           {"1", 1}, {"abc", 0}, {"-1", 4294967295u}, {"4294967296", 0}, {" 9z", 9}}) {
    ::truncate(log_.c_str(), 0);
    Result r = qorvel({"call", "echo", text});
    EXPECT_EQ(r.status, 0) << text;
    EXPECT_EQ(readFile(log_),
              kDescriptorQuery + "code=" + std::to_string(code) + " flags=0 data=" + kToken + "\n")
        << text;
  }
}

TEST_F(Call, ReplyRendering) {
  Result r = qorvel({"call", "echo", "1", "i32", "1", "s16", "abc"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "Result: Parcel(56 bytes)\n"
            "  0x00000000: 00000011 006f0071 00760072 006c0065 '....q.o.r.v.e.l.'\n"
            "  0x00000010: 0074002e 00730065 002e0074 00450049 '..t.e.s.t...I.E.'\n"
            "  0x00000020: 00680063 0000006f 00000001 00000003 'c.h.o...........'\n"
            "  0x00000030: 00620061 00000063                   'a.b.c...'\n");
}

TEST_F(Call, BadArgumentsSendNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"i32"}, "qorvel: no integer supplied for 'i32'\n"},
      {{"s16", "x", "s16"}, "qorvel: no string supplied for 's16'\n"},
      {{"I32", "1"}, "qorvel: unknown option I32\n"},
      {{"i32", "1", "bogus", "i32", "2"}, "qorvel: unknown option bogus\n"},
      {{"intent", "action=A", ""}, "qorvel: unknown option \n"},
      {{"intent", "==", "i32", "1"}, "qorvel: unknown option ==\n"},
  };
  for (const Case& c : cases) {
    ::truncate(log_.c_str(), 0);
    std::vector<std::string> args{"call", "echo", "3"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Result r = qorvel(args);
    EXPECT_EQ(r.status, 10) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, kUsage);  // no "Result: " line
    EXPECT_EQ(readFile(log_), kDescriptorQuery);
  }
}

TEST_F(Call, MissingServices) {
  startService({"--descriptor", "", "blank"});
  startService({"--behavior", "fail", "failing"});
  for (const std::string name : {"nope", "blank", "failing"}) {
    // The missing service is reported before the bad argument, with no usage text.
    Result r = qorvel({"call", name, "1", "bogus"});
    EXPECT_EQ(r.status, 10) << name;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "qorvel: Service " + name + " does not exist\n");
  }
}

TEST_F(Call, FailedTransactionsAreReported) {
  const std::string failLog = scratch("fail.log");
  startService({"--behavior", "fail-calls", "--log", failLog, "refuser"});
  Result r = qorvel({"call", "refuser", "2", "i32", "5"});
  EXPECT_EQ(r.status, 10);
  EXPECT_EQ(r.out, "Result: Parcel(empty)\n");
  EXPECT_EQ(r.err, "qorvel: Transaction failed with status -38 (INVALID_OPERATION)\n");
  EXPECT_EQ(readFile(failLog),
            kDescriptorQuery + "code=2 flags=0 data=" + kToken + hexInt(5) + "\n");

  Process& quitter = startService({"--behavior", "exit", "quitter"});
  r = qorvel({"call", "quitter", "2"});
  EXPECT_EQ(r.status, 10);
  EXPECT_EQ(r.out, "Result: Parcel(empty)\n");
  EXPECT_EQ(r.err, "qorvel: Transaction failed with status -32 (DEAD_OBJECT)\n");
  EXPECT_EQ(quitter.wait(std::chrono::seconds(10)), 0);
  // The dead service's name is gone.
  EXPECT_EQ(qorvel({"check", "quitter"}).out, "Service quitter: not found\n");
}

// Calls made inside the calls they serve, and objects in calls and replies, of the shapes binder
// services take, between three processes ({a, b}, {c}, which serves from its own event loop,
// and {d}): every row ends at an echo of
// `i32 7`, so its answer is the echo service's own. On the socket the rows run twice: with the
// forwarding services reachable directly, and each in a network namespace of its own, where
// nothing reaches them but through the manager.
TEST_F(Call, CallsInsideCallsAndObjectsInAnyTransaction) {
  const std::string expected = qorvel({"call", "echo", "1", "i32", "7"}).out;
  struct Row {
    const char* shape;
    std::vector<std::string> words;  // after "call a 1"
  };
  const Row rows[] = {
      {"a call to the object itself", {"s16", "a"}},
      {"a call to a sibling object of the same process", {"s16", "b"}},
      {"a call to another process", {"s16", "c"}},
      {"a call back to the caller's process, which calls on",
       {"s16", "c", "s16", "a", "s16", "echo"}},
      {"the same, calling the process that waits on it", {"s16", "c", "s16", "a", "s16", "c"}},
      {"an object in a reply, called after the answer", {"s16", "c", "s16", "+use", "s16", "a"}},
      {"an object in a call, called back before the answer",
       {"s16", "c", "s16", "+give", "s16", "a"}},
      {"an object in a call, called after the answer", {"s16", "c", "s16", "+lend", "s16", "a"}},
      {"a reference passed on to a third process",
       {"s16", "c", "s16", "+pass", "s16", "a", "s16", "d"}},
      {"a reference passed back to its own process",
       {"s16", "c", "s16", "+pass", "s16", "a", "s16", "b"}},
  };
  const bool relayable = this->relayable();
  for (const bool relayed : {false, true}) {
    if (relayed && !relayable) continue;
    std::vector<std::unique_ptr<Process>> services;
    for (const std::vector<std::string>& names :
         {std::vector<std::string>{"a", "b"}, {"c"}, {"d"}}) {
      std::vector<std::string> argv{binary("qorvel-testservice"), "--behavior", "forward"};
      if (relayed) argv.insert(argv.begin(), {"/usr/bin/unshare", "--net"});
      // {c} serves from an event loop of its own.
      if (names[0] == "c") argv.push_back("--event-loop");
      argv.insert(argv.end(), names.begin(), names.end());
      services.push_back(std::make_unique<Process>(argv));
      ASSERT_TRUE(services.back()->waitReady());
    }
    for (const Row& row : rows) {
      std::vector<std::string> args{"call", "a", "1"};
      args.insert(args.end(), row.words.begin(), row.words.end());
      args.insert(args.end(), {"i32", "7"});
      const Result r = qorvel(args, std::chrono::seconds(10));
      EXPECT_EQ(r.out, expected) << row.shape << (relayed ? ", relayed: " : ": ") << r.err;
    }
  }
}

// One-way calls, sent by a service from inside the call it serves (the verbs of a forwarding
// qorvel-testservice): "+oneway N NAME" and "+flood NAME" answer with the calls handed over and
// the last status.
TEST_F(Call, OneWayCalls) {
  startService({"--behavior", "forward", "from"});
  startService({"--behavior", "hang", "stuck"});
  const auto handedOver = [this](const std::vector<std::string>& words) {
    const std::vector<int32_t> got = verb("from", words);
    return got.size() == 2 ? std::pair{got[0], got[1]} : std::pair{-1, -1};
  };

  // 1,000 of them reach the object, in the order they were sent.
  ::truncate(log_.c_str(), 0);
  EXPECT_EQ(handedOver({"+oneway", "1000", "echo"}), std::pair(1000, 0));
  std::string expected;
  for (uint32_t i = 0; i < 1000; ++i) {
    expected += "code=1 flags=1 data=" + kToken + hexInt(i) + "\n";
  }
  EXPECT_TRUE(waitUntil([&] { return readFile(log_).size() >= expected.size(); },
                        std::chrono::seconds(30)));
  EXPECT_EQ(readFile(log_), expected);
  // One to an object that never answers returns once handed over.
  EXPECT_EQ(handedOver({"+oneway", "1", "stuck"}), std::pair(1, 0));
  // A flood of them, while that one runs, is refused once the receiving side holds enough.
  const auto [sent, status] = handedOver({"+flood", "stuck"});
  EXPECT_GT(sent, 0);
  EXPECT_LT(sent, 4096);
  EXPECT_TRUE(status == android::WOULD_BLOCK || status == android::FAILED_TRANSACTION) << status;
  // And the rest of the world goes on.
  EXPECT_EQ(qorvel({"check", "echo"}).out, "Service echo: found\n");
}

// Serving threads (a forwarding qorvel-testservice with a pool of --threads 2 beside its main
// thread, so three in all once it grows): two calls that block in their handlers leave the third
// thread to serve the calls that let them go, whether the calls come straight or through the
// daemon. And while two of its threads wait on services that never answer, each inside a call it
// serves, a third serves a third call.
TEST_F(Call, ServingThreadsServeWhileOthersWait) {
  const std::string pooledLog = scratch("pooled.log");
  startService({"--behavior", "forward", "--threads", "2", "--log", pooledLog, "pooled"});
  std::vector<std::unique_ptr<Process>> relayed;
  const std::string relayedLog = scratch("relayed.log");
  if (relayable()) {
    relayed.push_back(std::make_unique<Process>(std::vector<std::string>{
        "/usr/bin/unshare", "--net", binary("qorvel-testservice"), "--behavior", "forward",
        "--threads", "2", "--log", relayedLog, "relayed"}));
    ASSERT_TRUE(relayed.back()->waitReady());
  }
  const auto lines = [this](const std::string& path) {
    const std::string log = readFile(path);
    return std::count(log.begin(), log.end(), '\n');
  };
  for (const auto& [pool, log] : {std::pair{"pooled", pooledLog}, {"relayed", relayedLog}}) {
    if (pool == std::string("relayed") && relayed.empty()) continue;
    const ptrdiff_t before = lines(log);
    std::vector<std::unique_ptr<Process>> blocked;
    for (int calls = 0; calls < 2; ++calls) {
      blocked.push_back(
          std::make_unique<Process>(qorvelCommand({"call", pool, "1", "s16", "+wait"})));
    }
    // Each qorvel call asks for the descriptor first: two lines a call.
    EXPECT_TRUE(waitUntil([&] { return lines(log) == before + 4; })) << pool;
    int released = 0;
    EXPECT_TRUE(waitUntil([&] {
      const std::vector<int32_t> got = verb(pool, {"+release"});
      released += got.empty() ? 0 : got[0];
      return released == 2;
    })) << pool;
    for (const auto& call : blocked) {
      EXPECT_EQ(call->readAll(std::chrono::seconds(10)), "Result: Parcel(empty)\n") << pool;
    }
  }
  const std::string stuckLog = scratch("stuck.log");
  for (const char* stuck : {"stuck1", "stuck2"}) {
    startService({"--behavior", "hang", "--log", stuckLog, stuck});
  }
  std::vector<std::unique_ptr<Process>> waiting;
  for (size_t calls = 1; calls <= 2; ++calls) {
    waiting.push_back(std::make_unique<Process>(qorvelCommand(
        {"call", "pooled", "1", "s16", "stuck" + std::to_string(calls), "i32", "7"})));
    EXPECT_TRUE(waitUntil([&] { return lines(stuckLog) == static_cast<ptrdiff_t>(calls); }));
  }
  EXPECT_EQ(qorvel({"call", "pooled", "1", "i32", "7"}, std::chrono::seconds(10)).out,
            qorvel({"call", "echo", "1", "i32", "7"}).out);
}

// Death notices that a service asks for (the death verbs of a forwarding qorvel-testservice,
// each answering with an int32).
TEST_F(Call, DeathNotices) {
  startService({"--behavior", "forward", "watcher"});
  Process& doomed = startService({"e1", "e2"});
  Process& gone = startService({"f1"});
  EXPECT_EQ(verb("watcher", {"+watch", "e1"}), std::vector<int32_t>{android::OK});
  EXPECT_EQ(verb("watcher", {"+watch", "e2"}), std::vector<int32_t>{android::OK});
  EXPECT_EQ(verb("watcher", {"+unwatch", "e2"}), std::vector<int32_t>{android::OK});
  EXPECT_EQ(verb("watcher", {"+hold", "f1"}), std::vector<int32_t>{android::OK});
  doomed.stop(SIGKILL);
  gone.stop(SIGKILL);
  // Told once the object's process has gone; never after the recipient was unlinked.
  EXPECT_TRUE(waitUntil(
      [&] {
        return verb("watcher", {"+died", "e1"}) == std::vector{1};
      },
      std::chrono::seconds(10)));
  EXPECT_EQ(verb("watcher", {"+died", "e2"}), std::vector{0});
  // Linking to an object whose process has gone fails at once.
  EXPECT_TRUE(waitUntil(
      [&] {
        return qorvel({"check", "f1"}).out == "Service f1: not found\n";
      },
      std::chrono::seconds(10)));
  EXPECT_EQ(verb("watcher", {"+watch", "f1"}), std::vector<int32_t>{android::DEAD_OBJECT});
}

}  // namespace
}  // namespace qorvel::e2e
