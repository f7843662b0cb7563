// The service manager: the registry of named services that every process reaches first.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/Errors.h"
#include "platform/IBinder.h"
#include "platform/Parcel.h"
#include "platform/RefBase.h"
#include "platform/String16.h"
#include "platform/Vector.h"

namespace android {

class ServiceManager : public RefBase {
 public:
  explicit ServiceManager(sp<IBinder> remote) : remote_(std::move(remote)) {}

  // The service registered under exactly `name`, or null. Does not wait for it to appear.
  // `status`, when given, tells a name that is not registered (OK, and null) from a manager
  // that failed to answer (its status, and null).
  //
  // After listServiceNames, the names of the listing are looked up page by page: a look-up
  // for one of them fetches, in one round trip, the services of the next names too (up to
  // 64, held here until each is looked up or the next page comes), and the look-ups that
  // follow in order are answered from that page. A name of that page that is not in it was not
  // registered when the page was read.
  sp<IBinder> lookUpService(const String16& name, status_t* status = nullptr) const;
  // Every registered name, in ascending order of UTF-16 units. When the manager fails or its
  // pages do not make sense (a name out of order, a page that does not advance), `status` is
  // set to that failure and the names read so far are returned; past 2^20 names or 2^24 units
  // in all, to NO_MEMORY.
  Vector<String16> listServiceNames(status_t* status = nullptr) const;
  // Registers `service`, a local object of this process, under `name`. PERMISSION_DENIED when
  // a live service of another user holds the name; BAD_VALUE for an empty or too long name.
  status_t registerService(const String16& name, const sp<IBinder>& service);

 private:
  // One page of the listing with the services beside the names: it answers for the names from
  // `first` to the last of `entries` (for none while it is empty).
  struct Page {
    std::u16string first;
    std::vector<std::pair<String16, sp<IBinder>>> entries;
    size_t next = 0;  // the entry after the one looked up last: the listing's order
    bool covers(const std::u16string& name) const;
  };
  // Answers a look-up of `name` from the page, fetching the page from `name` on when the
  // current one does not cover it. false when the manager does not list services with their
  // binders (an older one): the look-up asks for the name alone.
  bool lookUpListed(const String16& name, sp<IBinder>* service, status_t* status) const;

  sp<IBinder> remote_;
  // Set by listServiceNames: its names are looked up next.
  mutable bool listed_ = false;
  mutable bool pagesAnswered_ = true;  // false once the manager refused a page of services
  mutable Page page_;
};

// The service manager, or null when none can be reached. The first call opens the process's
// connection (the kernel driver when a manager answers there, else the manager's socket); a
// process that found none does not look again.
sp<ServiceManager> defaultServiceManager();

// Serves the transactions that arrive for the local objects this process has handed out, one at
// a time on the calling thread, until the connection ends: on the socket when the service
// manager goes (DEAD_OBJECT); on the kernel driver only when the driver fails. NO_INIT when no
// service manager can be reached.
status_t joinServeLoop();

}  // namespace android
