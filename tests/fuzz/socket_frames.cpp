// The service manager daemon's frame handling, in process: one SocketBroker serves the whole
// fuzzing run on a private abstract-namespace socket, and each input is sent to it by up to
// three client connections.
//
// Input: a mode byte, then the bytes for each connection, separated by kSeparator (a fourth
// separator and what follows stay in the third connection's bytes). The mode's bits:
//   0  clear: every connection is open while the bytes go out, so that one may register a
//      service and another call it; set: one connection after the other, each closed before
//      the next opens.
//   1  the first connection serves: it answers every incoming call with a serve reply quoting
//      its txid (which a fixed input cannot know), echoing the request's data, and stays open
//      until the other connections have closed.
//   2  those answers are failures (INVALID_OPERATION) instead.
// Each client writes its bytes and waits for a reply to each whole transaction frame among
// them, unless the daemon drops it first (a client that is called and does not serve stops
// waiting, so that no two clients wait for each other); then it shuts down its sending side and
// reads until the daemon closes the connection, which it must do once it has read the end of
// the stream. A connection still open after kPatience is a hang, a transaction never answered
// included: the target aborts with a message, so that the fuzzer keeps the input.
//
// What comes back must be whole, well-formed frames of the kinds the daemon sends (a frame may
// be cut short only at the close), and no more replies than transactions.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/Errors.h"
#include "platform/UniqueFd.h"
#include "platform/socket/Frames.h"
#include "servicemanager/SocketBroker.h"

using android::UniqueFd;
using namespace android::socketproto;

namespace {

constexpr std::string_view kSeparator = "\xfe\xfe\xfe\xfe";
constexpr size_t kMaxConnections = 3;
// Twice the daemon's own deadline for a frame to arrive whole, after which it drops the peer.
constexpr auto kPatience = std::chrono::seconds(20);

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "socket_frames: %s\n", what);
  std::abort();
}

sockaddr_un brokerAddress(socklen_t* length) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string name = "qorvel-fuzz-broker-" + std::to_string(::getpid());
  std::memcpy(address.sun_path + 1, name.data(), name.size());  // sun_path[0] = 0: abstract
  *length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return address;
}

// The broker and its thread, for the life of the process; stopped through the eventfd by an
// exit handler, which runs before this object's own destructor since it is registered later.
struct Daemon {
  UniqueFd stop;
  std::unique_ptr<qorvel::SocketBroker> broker;
  std::thread thread;
};
std::optional<Daemon> running;

void stopDaemon() {
  const uint64_t one = 1;
  if (::write(running->stop.get(), &one, sizeof(one)) != sizeof(one))
    fail("cannot stop the broker");
  running->thread.join();
  running.reset();
}

void startDaemon() {
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  socklen_t length;
  const sockaddr_un address = brokerAddress(&length);
  if (!listener.valid() ||
      ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
      ::listen(listener.get(), SOMAXCONN) != 0) {
    fail("cannot listen");
  }
  running.emplace();
  running->stop.reset(::eventfd(0, EFD_CLOEXEC));
  if (!running->stop.valid()) fail("cannot make the stop eventfd");
  running->broker =
      std::make_unique<qorvel::SocketBroker>(std::move(listener), running->stop.get());
  qorvel::SocketBroker* broker = running->broker.get();
  running->thread = std::thread([broker] {
    if (!broker->run()) fail("the broker's loop failed");
  });
  std::atexit(stopDaemon);
}

struct Client {
  UniqueFd fd;
  std::string out;
  size_t sent = 0;
  bool answers = false;
  int32_t answerStatus = 0;
  size_t transactions = 0;  // the whole transaction frames in its bytes
  bool endsWhole = true;    // its bytes end on a frame boundary
  size_t replies = 0;
  bool called = false;  // an incoming call arrived
  bool shut = false;
  bool closed = false;
  std::vector<uint8_t> in;
  size_t parsed = 0;
};

// The whole transaction frames in `bytes`; `whole` tells whether they end on a frame boundary.
size_t countTransactions(std::string_view bytes, bool* whole) {
  size_t count = 0;
  while (bytes.size() >= sizeof(FrameHeader)) {
    FrameHeader header;
    std::memcpy(&header, bytes.data(), sizeof(header));
    if (bytes.size() - sizeof(header) < header.size) break;
    if (header.type == kTransaction) ++count;
    bytes.remove_prefix(sizeof(header) + header.size);
  }
  *whole = bytes.empty();
  return count;
}

UniqueFd connectToDaemon() {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  socklen_t length;
  const sockaddr_un address = brokerAddress(&length);
  if (!fd.valid() ||
      ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    fail("cannot connect to the broker");
  }
  // Writing and reading go through poll from here on, so that a full socket never blocks us.
  if (::fcntl(fd.get(), F_SETFL, O_NONBLOCK) != 0) fail("cannot make the socket non-blocking");
  return fd;
}

void shutDown(Client& client) {
  ::shutdown(client.fd.get(), SHUT_WR);
  client.shut = true;
}

template <typename T>
void append(std::string& out, const T& value) {
  out.append(reinterpret_cast<const char*>(&value), sizeof(value));
}

// Checks the frames that have arrived whole (the daemon sends only replies, incoming calls,
// forgets and death notices, each adding up to its size), and has a serving client answer the
// incoming ones.
void takeFrames(Client& client) {
  while (client.in.size() - client.parsed >= sizeof(FrameHeader)) {
    FrameHeader header;
    std::memcpy(&header, client.in.data() + client.parsed, sizeof(header));
    if (header.size > kMaxPayload) fail("the broker sent a frame over the size limit");
    if (client.in.size() - client.parsed - sizeof(header) < header.size) return;
    const uint8_t* payload = client.in.data() + client.parsed + sizeof(header);
    client.parsed += sizeof(header) + header.size;
    if (header.type == kReply || header.type == kReplyTo) {
      // A kReplyTo is a kReply after the call id it quotes.
      const size_t to = header.type == kReplyTo ? sizeof(ReplyToFields) : 0;
      ReplyFields fields;
      if (header.size < to + sizeof(fields)) fail("a reply frame too short for its fields");
      std::memcpy(&fields, payload + to, sizeof(fields));
      if (header.size != to + sizeof(fields) + size_t{fields.dataSize} +
                             size_t{fields.objectCount} * 8 +
                             size_t{fields.directCount} * sizeof(DirectRef)) {
        fail("a reply frame whose fields do not add up to its size");
      }
      if (++client.replies > client.transactions) fail("a reply to no transaction");
    } else if (header.type == kIncoming || header.type == kIncomingObjects) {
      // kIncomingObjects: a kIncoming's fields, then the counts of offsets and direct
      // references that follow the data.
      IncomingObjectsFields all{};
      const size_t fieldBytes =
          header.type == kIncoming ? sizeof(IncomingFields) : sizeof(IncomingObjectsFields);
      if (header.size < fieldBytes) fail("an incoming frame too short for its fields");
      std::memcpy(&all, payload, fieldBytes);
      const IncomingFields& fields = all.call;
      if (header.size != fieldBytes + size_t{fields.dataSize} + size_t{all.objectCount} * 8 +
                             size_t{all.directCount} * sizeof(DirectRef)) {
        fail("an incoming frame whose fields do not add up to its size");
      }
      client.called = true;
      if (client.answers && !client.shut) {
        const bool ok = client.answerStatus == 0;
        const ServeReplyFields answer{fields.txid, client.answerStatus, ok ? fields.dataSize : 0,
                                      0};
        append(client.out,
               FrameHeader{kServeReply, static_cast<uint32_t>(sizeof(answer) + answer.dataSize)});
        append(client.out, answer);
        if (ok)
          client.out.append(reinterpret_cast<const char*>(payload + fieldBytes), fields.dataSize);
      }
    } else if (header.type == kForget) {
      if (header.size != sizeof(ForgetFields)) fail("a forget frame of the wrong size");
    } else if (header.type == kDead) {
      if (header.size != sizeof(HandleFields)) fail("a dead frame of the wrong size");
    } else {
      fail("the broker sent a frame of a type it never sends");
    }
  }
}

// Writes what each client has to say, then reads until the daemon has closed every one.
void exchange(const std::vector<Client*>& clients) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  for (;;) {
    bool callersOpen = false;
    for (const Client* client : clients) callersOpen |= !client->answers && !client->closed;
    std::vector<pollfd> polls;
    std::vector<Client*> polled;
    for (Client* client : clients) {
      if (client->closed) continue;
      const bool written = client->sent == client->out.size();
      // A client that is called and does not serve stops waiting for its own replies: its
      // caller may be waiting for it, and learns from its close that it died.
      const bool waiting =
          client->replies < client->transactions && (client->answers || !client->called);
      if (!client->shut && written && !waiting && !(client->answers && callersOpen)) {
        shutDown(*client);
      }
      const bool writing = !client->shut && !written;
      polls.push_back(
          pollfd{client->fd.get(), static_cast<short>(writing ? POLLIN | POLLOUT : POLLIN), 0});
      polled.push_back(client);
    }
    if (polls.empty()) return;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) fail("the broker kept a connection open after its peer had finished");
    if (::poll(polls.data(), polls.size(), static_cast<int>(left.count())) < 0 && errno != EINTR) {
      fail("poll");
    }
    for (size_t i = 0; i < polls.size(); ++i) {
      Client& client = *polled[i];
      if ((polls[i].revents & POLLOUT) && !client.shut) {
        const ssize_t sent = ::send(client.fd.get(), client.out.data() + client.sent,
                                    client.out.size() - client.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
          client.sent += static_cast<size_t>(sent);
        } else if (sent < 0 && errno != EAGAIN && errno != EINTR) {
          shutDown(client);  // dropped already: it broke the protocol
        }
      }
      if (polls[i].revents & (POLLIN | POLLHUP | POLLERR)) {
        uint8_t buffer[64 * 1024];
        const ssize_t got = ::recv(client.fd.get(), buffer, sizeof(buffer), MSG_DONTWAIT);
        if (got > 0) {
          client.in.insert(client.in.end(), buffer, buffer + got);
          takeFrames(client);
        } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
          client.closed = true;
          if (!client.shut) shutDown(client);
        }
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  startDaemon();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = bytes[0];
  std::string_view rest(reinterpret_cast<const char*>(bytes) + 1, size - 1);
  std::vector<Client> clients(1);
  for (;;) {
    const size_t separator = rest.find(kSeparator);
    if (separator == std::string_view::npos || clients.size() == kMaxConnections) break;
    clients.back().out = rest.substr(0, separator);
    rest.remove_prefix(separator + kSeparator.size());
    clients.emplace_back();
  }
  clients.back().out = rest;
  for (Client& client : clients) {
    client.transactions = countTransactions(client.out, &client.endsWhole);
  }
  // Answers sent after a partial frame would only be taken as the rest of it.
  clients.front().answers = (mode & 2) != 0 && clients.front().endsWhole;
  clients.front().answerStatus = (mode & 4) != 0 ? android::INVALID_OPERATION : android::OK;

  if ((mode & 1) != 0) {
    for (Client& client : clients) {
      client.fd = connectToDaemon();
      exchange({&client});
    }
  } else {
    std::vector<Client*> all;
    for (Client& client : clients) {
      client.fd = connectToDaemon();
      all.push_back(&client);
    }
    exchange(all);
  }
  return 0;
}
