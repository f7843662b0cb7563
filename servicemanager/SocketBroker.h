// The service manager on a Unix stream socket. One thread, one epoll loop: it answers the
// transactions sent to handle 0 itself and carries every other transaction to the process that
// serves the object and the answer back, so that no peer can stall it. A peer that breaks the
// protocol or vanishes is dropped alone: its pending callers get DEAD_OBJECT, its services leave
// the registry.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/Parcel.h"
#include "platform/SocketProtocol.h"
#include "platform/UniqueFd.h"
#include "servicemanager/ManagerService.h"
#include "servicemanager/Registry.h"

namespace qorvel {

class SocketBroker : private NodeBridge {
 public:
  // `listener` is a bound, listening socket; the loop ends when `stopFd` becomes readable.
  SocketBroker(android::UniqueFd listener, int stopFd);
  // Serves until stopped. false if the loop itself failed.
  bool run();

 private:
  struct Node {
    uint64_t id;
    uint64_t ownerId;  // 0 once the serving process has gone
    uint64_t cookie;
  };
  struct HandleRef {
    std::shared_ptr<Node> node;
    uint32_t count;
  };
  struct Connection {
    uint64_t id;
    android::UniqueFd fd;
    uid_t uid;
    pid_t pid;
    std::vector<uint8_t> in;
    std::vector<uint8_t> out;
    size_t outSent = 0;
    bool wantsWrite = false;
    bool broken = false;
    // As a client: handles to other processes' objects, and the transaction it waits on.
    std::unordered_map<uint32_t, HandleRef> handles;
    std::unordered_map<uint64_t, uint32_t> handleOfNode;
    uint32_t nextHandle = 1;
    std::optional<uint32_t> outstanding;
    // As a service: its objects by cookie, and the transactions it has yet to answer.
    std::unordered_map<uint64_t, std::shared_ptr<Node>> owned;
    std::unordered_set<uint32_t> owed;
  };
  struct Pending {
    uint64_t clientId;  // 0 once the caller has gone
    uint64_t serviceId;
  };

  void accept();
  bool readFrom(Connection& conn);  // false when nothing more could be read
  void writeTo(Connection& conn);
  bool handleFrame(Connection& conn, uint32_t type, const uint8_t* payload, size_t size);
  bool handleTransaction(Connection& conn, const uint8_t* payload, size_t size);
  bool handleServeReply(Connection& conn, const uint8_t* payload, size_t size);
  bool handleRelease(Connection& conn, const uint8_t* payload, size_t size);
  void sendReply(Connection& conn, android::status_t status, const android::Parcel* reply);
  void queue(Connection& conn, uint32_t type, const void* fields, size_t fieldsSize,
             const void* data, size_t dataSize, const void* extra, size_t extraSize);
  void drop(uint64_t id);
  void dropBroken();
  Connection* find(uint64_t id);

  // NodeBridge, for the connection whose manager request is being answered.
  bool nodeFromObject(const flat_binder_object& object, Registry::NodeKey* node) override;
  void writeNode(android::Parcel* reply, Registry::NodeKey node) override;

  android::UniqueFd listener_;
  android::UniqueFd epoll_;
  int stopFd_;
  Registry registry_;
  std::unordered_map<uint64_t, std::unique_ptr<Connection>> connections_;
  std::unordered_map<uint64_t, std::shared_ptr<Node>> liveNodes_;
  std::unordered_map<uint32_t, Pending> pending_;
  std::vector<uint64_t> brokenIds_;
  Connection* caller_ = nullptr;
  uint64_t nextConnectionId_ = 2;  // 0 is the listener and 1 the stop descriptor
  uint64_t nextNodeId_ = 1;
  uint32_t nextTxid_ = 1;
};

}  // namespace qorvel
