// qorvel against a service manager that is lost or lies: a manager of the test's own on the
// manager's socket, scripted in the socket frames (docs/protocol.md).
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "Hostile.h"
#include "RawPeer.h"
#include "platform/IBinder.h"
#include "platform/ManagerProtocol.h"
#include "platform/Parcel.h"
#include "platform/String16.h"
#include "platform/UniqueFd.h"
#include "platform/socket/Frames.h"

namespace qorvel::e2e {
namespace {

using namespace android;
using namespace android::socketproto;

// A service manager of the test's own, on the manager's socket: it answers the ping and hands
// every other request to `answer`, which writes what it likes on the connection (or closes it:
// returns false).
class FakeManager {
 public:
  using Answer = std::function<bool(int fd, uint32_t code, const std::string& data)>;
  explicit FakeManager(Answer answer) : answer_(std::move(answer)) {
    std::string path = kSocketPath;
    ::mkdir(path.substr(0, path.rfind('/')).c_str(), 0755);
    listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address = managerAddress();
    ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address));
    ::listen(listener_.get(), 8);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeManager() {
    ::shutdown(listener_.get(), SHUT_RDWR);
    thread_.join();
    ::unlink(kSocketPath);
  }

  static void reply(int fd, status_t status, const Parcel& data) {
    ReplyFields fields{status, static_cast<uint32_t>(data.dataSize()), 0, 0};
    std::string payload(reinterpret_cast<const char*>(&fields), sizeof(fields));
    payload.append(reinterpret_cast<const char*>(data.data()), data.dataSize());
    writeAll(fd, frameBytes(kReply, payload));
  }
  // A page of the listing; with `binders`, each name with a null binder, as services that have
  // gone since.
  static void page(int fd, const std::vector<std::string>& names, bool more, bool binders = false) {
    Parcel data;
    data.writeInt32(static_cast<int32_t>(names.size()));
    for (const std::string& name : names) {
      data.writeString16(String16(name.c_str()));
      if (binders) data.writeStrongBinder(nullptr);
    }
    data.writeInt32(more ? 1 : 0);
    reply(fd, OK, data);
  }
  static void notFound(int fd) {
    Parcel data;
    data.writeStrongBinder(nullptr);
    reply(fd, OK, data);
  }

 private:
  void serve() {
    for (;;) {
      UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn.valid()) return;
      for (;;) {
        FrameHeader header;
        if (!readExactly(conn.get(), &header, sizeof(header))) break;
        std::string payload(header.size, '\0');
        if (!readExactly(conn.get(), payload.data(), payload.size())) break;
        TransactionFields fields;
        std::memcpy(&fields, payload.data(), sizeof(fields));
        if (fields.code == IBinder::PING_TRANSACTION) {
          reply(conn.get(), OK, Parcel());
        } else if (!answer_(conn.get(), fields.code, payload.substr(sizeof(fields)))) {
          break;
        }
      }
    }
  }

  Answer answer_;
  UniqueFd listener_;
  std::thread thread_;
};

// qorvel wrote `out`, then said once that it lost the service manager, with status 20.
void expectLost(const Result& r, const std::string& out) {
  EXPECT_EQ(r.out, out);
  EXPECT_EQ(r.err, "qorvel: Lost the service manager\n");
  EXPECT_EQ(r.status, 20);
}

TEST_F(Hostile, ALostManagerIsNeverSuccess) {
  {  // closes while the list is being looked up: the lines so far, then status 20
    int lookUps = 0;
    FakeManager manager([&](int fd, uint32_t code, const std::string&) {
      if (code == managerproto::kListServices) {
        FakeManager::page(fd, {"a", "b", "c"}, false);
        return true;
      }
      if (++lookUps == 2) return false;
      FakeManager::page(fd, {"a"}, true, true);
      return true;
    });
    expectLost(qorvel({"list"}), "Found 3 services:\n0\ta: []\n");
  }
  {  // closes on every look-up: neither "found" nor "not found" is true
    FakeManager manager([](int, uint32_t, const std::string&) { return false; });
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"check", "a"}, std::vector<std::string>{"call", "a", "1"}}) {
      expectLost(qorvel(args), "");
    }
  }
  {  // stops reading after the listing: the next request meets a broken pipe, not a SIGPIPE
    FakeManager manager([&](int fd, uint32_t, const std::string&) {
      ::shutdown(fd, SHUT_RD);
      FakeManager::page(fd, {"a"}, false);
      return true;
    });
    expectLost(qorvel({"list"}), "Found 1 services:\n");
  }
  {  // answers the same page for ever: the listing stops and says so
    FakeManager manager([&](int fd, uint32_t code, const std::string&) {
      if (code != managerproto::kListServices) return false;
      FakeManager::page(fd, {"a"}, true);
      return true;
    });
    expectLost(qorvel({"list"}), "");
  }
  {  // makes up new pages for ever: the listing stops at its bound (2^24 units) and says that
    uint64_t next = uint64_t{1} << 40;
    FakeManager manager([&](int fd, uint32_t code, const std::string&) {
      if (code != managerproto::kListServices) return false;
      std::vector<std::string> names;
      for (uint32_t i = 0; i < managerproto::kListPageNames; ++i) {
        names.push_back(std::string(240, 'n') + std::to_string(next++));
      }
      FakeManager::page(fd, names, true);
      return true;
    });
    const Result r = qorvel({"list"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "qorvel: The service manager lists more than qorvel takes (1048576 names or "
              "16777216 units of names)\n");
    EXPECT_EQ(r.status, 20);
  }
}

}  // namespace
}  // namespace qorvel::e2e
