#include "platform/ServiceManager.h"

#include <algorithm>
#include <cstddef>
#include <utility>

#include "platform/ManagerProtocol.h"
#include "platform/Parcel.h"
#include "platform/ProcessState.h"

namespace android {

using namespace managerproto;

sp<ServiceManager> defaultServiceManager() {
  ProcessState* process = ProcessState::self();
  if (process == nullptr) return nullptr;
  return sp<ServiceManager>::make(process->contextManager());
}

namespace {

// One look-up by name, which holds nothing after it.
sp<IBinder> lookUpByName(IBinder& remote, const String16& name, status_t* status) {
  Parcel request, reply;
  request.writeInterfaceToken(managerDescriptor());
  request.writeString16(name);
  sp<IBinder> service;
  status_t result = remote.sendTransaction(kGetService, request, &reply);
  if (result == OK) result = reply.readStrongBinder(&service);
  if (status != nullptr) *status = result;
  return result == OK ? service : nullptr;
}

}  // namespace

status_t joinServeLoop() {
  ProcessState* process = ProcessState::self();
  if (process == nullptr) return NO_INIT;
  return process->serve();
}

int serveFd() {
  ProcessState* process = ProcessState::self();
  return process == nullptr ? -1 : process->serveFd();
}

status_t serveReady() {
  ProcessState* process = ProcessState::self();
  return process == nullptr ? NO_INIT : process->serveReady();
}

sp<IBinder> ServiceManager::lookUpService(const String16& name, status_t* status) const {
  return lookUpByName(*remote_, name, status);
}

namespace {

// The end of a page of `count` names: whether more follow. A page that says so and has no name
// does not advance, and is refused.
status_t readPageEnd(const Parcel& reply, int32_t count, bool* more) {
  int32_t moreFlag = 0;
  if (status_t status = reply.readInt32(&moreFlag); status != OK) return status;
  if (moreFlag != 0 && count == 0) return BAD_VALUE;
  *more = moreFlag != 0;
  return OK;
}

// Reads one page of a listing into `names`: every name must sort after the one before it (the
// cursor first), so that a manager that answers the same page again cannot keep the caller
// looping, and all pages together stay within the listing's bounds, so that one that makes up
// new pages cannot make the caller hold without end. `more` is true while the manager says
// names remain; `units` counts the units of the names read.
status_t readPage(const Parcel& reply, Vector<String16>* names, size_t* units, bool* more) {
  int32_t count = 0;
  if (status_t status = reply.readInt32(&count); status != OK) return status;
  if (count < 0) return BAD_VALUE;
  for (int32_t i = 0; i < count; ++i) {
    String16 name;
    if (status_t status = reply.readString16(&name); status != OK) return status;
    if (!names->isEmpty() && !((*names)[names->size() - 1].units() < name.units())) {
      return BAD_VALUE;
    }
    *units += name.size();
    if (names->size() >= kMaxListingNames || *units > kMaxListingUnits) return NO_MEMORY;
    names->add(std::move(name));
  }
  return readPageEnd(reply, count, more);
}

}  // namespace

ServiceListing ServiceManager::listServices(status_t* status) const {
  ServiceListing listing(remote_);
  Vector<String16>& names = listing.names_;
  size_t units = 0;
  status_t result = OK;
  for (bool more = true; more && result == OK;) {
    Parcel request, reply;
    request.writeInterfaceToken(managerDescriptor());
    request.writeInt32(names.isEmpty() ? 0 : 1);
    if (!names.isEmpty()) request.writeString16(names[names.size() - 1]);
    result = remote_->sendTransaction(kListServices, request, &reply);
    if (result == OK) result = readPage(reply, &names, &units, &more);
  }
  if (status != nullptr) *status = result;
  return listing;
}

status_t ServiceListing::readEntries(const Parcel& reply, const std::u16string& first,
                                     std::vector<Entry>* entries) {
  int32_t count = 0;
  if (status_t status = reply.readInt32(&count); status != OK) return status;
  if (count < 0 || static_cast<uint32_t>(count) > kListBinderPageMost) return BAD_VALUE;
  for (int32_t i = 0; i < count; ++i) {
    String16 name;
    sp<IBinder> binder;
    if (status_t status = reply.readString16(&name); status != OK) return status;
    if (status_t status = reply.readStrongBinder(&binder); status != OK) return status;
    const std::u16string& after = entries->empty() ? first : entries->back().name.units();
    if (name.units() < after || (!entries->empty() && name.units() == after)) return BAD_VALUE;
    entries->push_back({std::move(name), std::move(binder)});
  }
  bool more = false;  // what follows is fetched from the name looked up then
  return readPageEnd(reply, count, &more);
}

sp<IBinder> ServiceListing::service(size_t index, status_t* status) {
  sp<IBinder> service;
  status_t result = BAD_VALUE;
  if (index < names_.size() && (!pagesAnswered_ || !fromPage(index, &service, &result))) {
    service = lookUpByName(*remote_, names_[index], &result);
  }
  if (status != nullptr) *status = result;
  return service;
}

bool ServiceListing::fromPage(size_t index, sp<IBinder>* service, status_t* status) {
  const std::u16string& name = names_[index].units();
  if (entries_.empty() || index < first_ || entries_.back().name.units() < name) {
    // The references of the page before go now, before the manager hands out the next ones.
    entries_.clear();
    Parcel request, reply;
    request.writeInterfaceToken(managerDescriptor());
    request.writeString16(names_[index]);
    // The more a page holds, the fewer round trips to the manager; an older manager reads no
    // count, and answers its own pages.
    request.writeInt32(static_cast<int32_t>(kListBinderPageMost));
    status_t result = remote_->sendTransaction(kListServiceBinders, request, &reply);
    if (result == UNKNOWN_TRANSACTION) {
      pagesAnswered_ = false;
      return false;
    }
    // Read apart, and kept only whole: a look-up made meanwhile (by a call served during the
    // wait) finds the page empty and fetches its own.
    std::vector<Entry> entries;
    if (result == OK) result = readEntries(reply, name, &entries);
    if (result != OK) {
      *status = result;
      return true;
    }
    entries_ = std::move(entries);
    first_ = index;
    next_ = 0;
  }
  // Handed over, so that the reference goes once the caller is done with it. Names are looked
  // up in the listing's order, so the next entry is tried first; else a binary search, the page
  // being in the order of the names (readEntries checks it).
  auto entry = entries_.begin() + static_cast<std::ptrdiff_t>(next_);
  if (entry == entries_.end() || entry->name.units() != name) {
    entry = std::lower_bound(entries_.begin(), entries_.end(), name,
                             [](const auto& listed, const std::u16string& units) {
                               return listed.name.units() < units;
                             });
  }
  if (entry != entries_.end() && entry->name.units() == name) {
    next_ = static_cast<size_t>(entry - entries_.begin()) + 1;
    // Handed over already (the name is looked up again): asked for by name.
    if (std::exchange(entry->handedOver, true)) return false;
    *service = std::move(entry->service);
  }
  *status = OK;
  return true;
}

status_t ServiceManager::registerService(const String16& name, const sp<IBinder>& service) {
  if (service == nullptr || service->localBinder() == nullptr) return BAD_VALUE;
  Parcel request, reply;
  request.writeInterfaceToken(managerDescriptor());
  request.writeString16(name);
  request.writeStrongBinder(service);
  return remote_->sendTransaction(kAddService, request, &reply);
}

}  // namespace android
