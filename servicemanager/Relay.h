// The calls the daemon carries from a caller to a service and back on the socket, while the
// service has yet to answer. Each has a transaction id that the service quotes in its answer,
// and is charged to the caller's user until the service answers or goes, even when the caller
// has gone meanwhile: a user cannot leave more than kMaxPendingPerUid calls with services.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>

namespace qorvel {

class Relay {
 public:
  static constexpr size_t kMaxPendingPerUid = 4096;

  // Whether the user may leave one more call with a service.
  bool mayStart(uid_t uid) const;
  // A new call from the connection `client` of user `uid` to the connection `service`: its id.
  uint32_t start(uint64_t client, uid_t uid, uint64_t service);
  // The service `service` answers `txid`: the caller to pass the answer to (0 when it has
  // gone), or nothing when `txid` is no call of that service's.
  std::optional<uint64_t> answer(uint32_t txid, uint64_t service);
  // The caller of `txid` (0 when it has gone), while the call is the service `service`'s to
  // answer; nothing otherwise.
  std::optional<uint64_t> caller(uint32_t txid, uint64_t service) const;
  // The caller of `txid` has gone: the answer, when it comes, goes nowhere.
  void callerGone(uint32_t txid);
  // The service of `txid` has gone: the call ends unanswered, and its caller (0 when gone) is
  // returned.
  uint64_t serviceGone(uint32_t txid);

 private:
  struct Pending {
    uint64_t client;
    uint64_t service;
    uid_t uid;
  };
  uint64_t end(std::unordered_map<uint32_t, Pending>::iterator call);

  std::unordered_map<uint32_t, Pending> pending_;
  std::unordered_map<uid_t, size_t> ofUid_;
  uint32_t next_ = 1;
};

}  // namespace qorvel
