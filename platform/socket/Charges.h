// Who pays for what a server's connections make it hold, and the rules that follow from it: which
// connection goes when a user passes its cap, which connections are read while the total is
// high, and whose connection gives up its place to a newcomer. Plain bookkeeping, without
// sockets: the StreamServer tells it what each connection holds and acts on its answers.
//
// Each connection is charged to its own user for its input buffer and its unread replies, except
// that its input may be carried for another connection (a service's answer, while it arrives, is
// its caller's to pay), or for nobody for a moment (the connection that paid has closed, and the
// server has yet to say who pays now). Output queued for a connection on another user's behalf
// (a call relayed to a service) is counted apart, as what waits for that connection from that
// user.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

namespace android::socketproto {

class Charges {
 public:
  using Id = uint64_t;

  struct Limits {
    size_t heldPerUid;  // past it, the user's own connection charged the most is closed
    size_t held;        // past it, connections holding more than their share are not read
    size_t alwaysHeld;  // what one connection may always hold: it is read whatever others do
  };

  // Who pays for a connection's input: a connection, or nobody yet.
  struct Payer {
    std::optional<Id> id;
    static Payer connection(Id id) { return Payer{id}; }
    static Payer nobody() { return Payer{std::nullopt}; }
    bool operator==(const Payer&) const = default;
  };

  Charges(const Limits& limits, uid_t ownUid) : limits_(limits), ownUid_(ownUid) {}

  // A new connection of `uid`, paying for itself.
  void open(Id id, uid_t uid);
  // `id` goes: nothing it holds counts any more. The connections whose input it paid for are
  // returned: nobody pays for theirs until setPayer says who does.
  std::vector<Id> close(Id id);

  // What `id` holds now: its input buffer and its unread replies.
  void hold(Id id, size_t input, size_t replies);
  void setPayer(Id id, Payer payer);
  Payer payer(Id id) const;

  size_t connections(uid_t uid) const { return of(uid).connections; }
  // What is charged to `uid`.
  size_t heldBy(uid_t uid) const { return of(uid).held; }
  size_t held() const { return held_; }

  // The connection to close while `uid` is over its cap: its own connection charged the most;
  // none within the cap.
  std::optional<Id> overCap(uid_t uid) const;
  // Whether `id` may be read now. Input carried for another connection always is, and so is a
  // connection that holds less than `alwaysHeld` itself; past the total, the rest are read
  // while their user is charged less than an equal share of it among the users charged
  // anything.
  bool mayRead(Id id) const;

  // Every place taken, whose connection makes room for a newcomer of `uid`: the user holding
  // the most connections, when it holds more than its fair share of `places` (an equal share
  // among the users connected, the newcomer's counted) and more than kKeptConnections. The
  // newcomer's user must be within its own share, unless it is root or the server's own user,
  // which get room from anyone above two and never give up a connection. None: the newcomer is
  // refused.
  std::optional<uid_t> roomFrom(uid_t uid, size_t places) const;
  static constexpr size_t kKeptConnections = 2;

  // Output queued for `to` on behalf of `uid`, and taken by its peer (or dropped with it).
  void queued(Id to, uid_t uid, size_t bytes);
  void taken(Id to, uid_t uid, size_t bytes);
  // What waits for peers on behalf of `uid`, in all and for connection `to`.
  size_t waitingFrom(uid_t uid) const { return of(uid).waiting; }
  size_t waitingFrom(uid_t uid, Id to) const;

 private:
  struct Account {
    Id id;
    uid_t uid;
    size_t input = 0;
    size_t replies = 0;
    Payer payer;
    size_t carried = 0;                         // other connections' input that it pays for
    size_t charged = 0;                         // what its user is charged for it
    std::unordered_map<uid_t, size_t> waiting;  // output queued for it, by the user it is for
  };
  struct OfUid {
    size_t connections = 0;
    size_t held = 0;
    size_t waiting = 0;
  };
  // What `uid` holds; nothing for a user unknown here.
  const OfUid& of(uid_t uid) const;
  Account* carrier(const Account& account);
  void recount(Account& account);

  const Limits limits_;
  const uid_t ownUid_;
  std::unordered_map<Id, Account> accounts_;
  std::unordered_map<uid_t, OfUid> ofUid_;
  size_t held_ = 0;     // all input buffers and unread replies
  size_t holders_ = 0;  // users charged anything
};

}  // namespace android::socketproto
