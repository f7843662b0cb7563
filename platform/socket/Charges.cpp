/*
 * Keeps an account per connection and totals per user in step. hold and setPayer change what a
 * connection holds and who pays for it, and each change goes through recount. recount moves the
 * account's charge within its user's held total and keeps holders_ equal to the number of users
 * whose held is nonzero. A user's totals are erased once its connections, held and waiting are all
 * zero. close unwinds a connection through the same calls before erasing it.
 */
#include "platform/socket/Charges.h"

#include <algorithm>
#include <cassert>

namespace android::socketproto {

namespace {

template <typename Table, typename Key>
size_t valueOr0(const Table& table, const Key& key) {
  auto found = table.find(key);
  return found == table.end() ? 0 : found->second;
}

}  // namespace

void Charges::open(Id id, uid_t uid) {
  accounts_.emplace(id, Account{id, uid, 0, 0, Payer::connection(id), 0, 0, {}});
  ++ofUid_[uid].connections;
}

std::vector<Charges::Id> Charges::close(Id id) {
  std::vector<Id> unpaid;
  auto found = accounts_.find(id);
  if (found == accounts_.end()) return unpaid;
  Account& account = found->second;
  // Holding zero takes its input and replies out of held_ and out of any carrier, so only what it
  // carries stays charged.
  hold(id, 0, 0);
  // A copy is walked because taken erases entries from account.waiting.
  for (const auto& [uid, bytes] : std::unordered_map<uid_t, size_t>(account.waiting)) {
    taken(id, uid, bytes);
  }
  // What others carry for it is charged to nobody until the server says who pays now.
  if (account.carried != 0) {
    for (auto& [other, of] : accounts_) {
      if (other != id && of.payer == Payer::connection(id)) {
        of.payer = Payer::nobody();
        recount(of);
        unpaid.push_back(other);
      }
    }
    account.carried = 0;
    recount(account);
  }
  // With input, replies and carried all zero, recount has charged nothing.
  assert(account.charged == 0);
  OfUid& ofUid = ofUid_[account.uid];
  if (--ofUid.connections == 0 && ofUid.held == 0 && ofUid.waiting == 0) ofUid_.erase(account.uid);
  accounts_.erase(found);
  return unpaid;
}

Charges::Account* Charges::carrier(const Account& account) {
  if (!account.payer.id) return nullptr;
  auto found = accounts_.find(*account.payer.id);
  // Null for nobody, for a payer already closed, and for a connection paying for itself.
  return found == accounts_.end() || &found->second == &account ? nullptr : &found->second;
}

void Charges::hold(Id id, size_t input, size_t replies) {
  Account& account = accounts_.at(id);
  assert(held_ >= account.input + account.replies);
  // If input 100 and replies 20 are held and then hold(id, 50, 0) is called, held_ drops by 120
  // and gains 50.
  held_ = held_ - account.input - account.replies + input + replies;
  Account* payer = carrier(account);
  if (payer != nullptr) {
    assert(payer->carried >= account.input);
    // A carrier carries only input; replies stay charged to their own connection.
    payer->carried = payer->carried - account.input + input;
  }
  account.input = input;
  account.replies = replies;
  recount(account);
  if (payer != nullptr) recount(*payer);
}

void Charges::setPayer(Id id, Payer payer) {
  Account& account = accounts_.at(id);
  if (payer == account.payer) return;
  // A payer that has gone pays nothing: the connection pays for itself.
  if (payer.id && accounts_.count(*payer.id) == 0) payer = Payer::connection(id);
  if (Account* old = carrier(account)) {
    assert(old->carried >= account.input);
    old->carried -= account.input;
    recount(*old);
  }
  account.payer = payer;
  if (Account* now = carrier(account)) {
    now->carried += account.input;
    recount(*now);
  }
  recount(account);
}

Charges::Payer Charges::payer(Id id) const {
  return accounts_.at(id).payer;
}

void Charges::recount(Account& account) {
  const bool own = account.payer == Payer::connection(account.id);
  // Replies 10, carried 300 and its own input 40 make 350; if another connection pays the input,
  // 310.
  const size_t charged = account.replies + account.carried + (own ? account.input : 0);
  OfUid& ofUid = ofUid_[account.uid];
  const size_t before = ofUid.held;
  assert(ofUid.held >= account.charged);
  ofUid.held = ofUid.held - account.charged + charged;
  account.charged = charged;
  // holders_ changes only when the user's total crosses zero.
  if (before == 0 && ofUid.held != 0) ++holders_;
  if (before != 0 && ofUid.held == 0) --holders_;
}

const Charges::OfUid& Charges::of(uid_t uid) const {
  static const OfUid kNothing;
  auto found = ofUid_.find(uid);
  return found == ofUid_.end() ? kNothing : found->second;
}

std::optional<Charges::Id> Charges::overCap(uid_t uid) const {
  if (heldBy(uid) <= limits_.heldPerUid) return std::nullopt;
  // The user's own connection charged the most pays, not the one that happened to pass the cap,
  // and never a connection of another user that carries something for it.
  std::optional<Id> most;
  size_t mostCharged = 0;
  for (const auto& [id, account] : accounts_) {
    // Strictly more, so a connection charged nothing is never chosen and the first found wins a
    // tie.
    if (account.uid == uid && account.charged > mostCharged) {
      most = id;
      mostCharged = account.charged;
    }
  }
  return most;
}

bool Charges::mayRead(Id id) const {
  const Account& account = accounts_.at(id);
  // Input paid for by another connection or by nobody is read, and so is every connection while
  // the total is under the limit.
  if (account.payer.id != id || held_ < limits_.held) return true;
  if (account.input + account.replies < limits_.alwaysHeld) return true;
  // A total limit of 1000 with 4 users charged gives each a share of 250; max keeps an empty
  // holders_ from dividing by zero.
  return heldBy(account.uid) < limits_.held / std::max<size_t>(holders_, 1);
}

std::optional<uid_t> Charges::roomFrom(uid_t uid, size_t places) const {
  const auto privileged = [this](uid_t user) { return user == 0 || user == ownUid_; };
  // A newcomer's user that is not yet connected is counted too: 12 places among 3 users give a
  // share of 4.
  size_t users = connections(uid) == 0 ? 1 : 0;
  for (const auto& [other, of] : ofUid_) users += of.connections != 0;
  const size_t share = places / std::max<size_t>(users, 1);
  if (!privileged(uid) && connections(uid) >= share) return std::nullopt;
  std::optional<uid_t> most;
  // Root and the server's own user get room from anyone above two.
  size_t mostConnections = privileged(uid) ? kKeptConnections : std::max(share, kKeptConnections);
  for (const auto& [other, of] : ofUid_) {
    // Strictly more than the bar, so a tie keeps the first found, and a privileged user never
    // gives up a place.
    if (other != uid && !privileged(other) && of.connections > mostConnections) {
      most = other;
      mostConnections = of.connections;
    }
  }
  return most;
}

void Charges::queued(Id to, uid_t uid, size_t bytes) {
  accounts_.at(to).waiting[uid] += bytes;
  ofUid_[uid].waiting += bytes;
}

void Charges::taken(Id to, uid_t uid, size_t bytes) {
  Account& account = accounts_.at(to);
  auto waiting = account.waiting.find(uid);
  assert(waiting != account.waiting.end() && waiting->second >= bytes);
  if ((waiting->second -= bytes) == 0) account.waiting.erase(waiting);
  OfUid& ofUid = ofUid_.at(uid);
  ofUid.waiting -= bytes;
  if (ofUid.connections == 0 && ofUid.held == 0 && ofUid.waiting == 0) ofUid_.erase(uid);
}

size_t Charges::waitingFrom(uid_t uid, Id to) const {
  auto found = accounts_.find(to);
  return found == accounts_.end() ? 0 : valueOr0(found->second.waiting, uid);
}

}  // namespace android::socketproto
