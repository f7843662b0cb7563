// The service manager: the registry of named services that every process reaches first.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/Api.h"
#include "platform/Errors.h"
#include "platform/IBinder.h"
#include "platform/Parcel.h"
#include "platform/RefBase.h"
#include "platform/String16.h"
#include "platform/Vector.h"

namespace android {

// The registered services as a listing took them: every name, read whole when the listing is
// made, and each name's service, fetched with the services of the names after it, a page at a
// time (one round trip a page), as the caller walks the names in order. The caller holds the
// listing: the references of its page go as it walks on, and when it goes.
class QORVEL_API ServiceListing {
 public:
  // The names, in ascending order of UTF-16 units.
  const Vector<String16>& names() const { return names_; }
  // The service of names()[index], or null. `status`, when given, tells a name that is no
  // longer registered (OK, and null) from a manager that failed to answer (its status, and
  // null). In the names' order each page costs one round trip; out of order, one each.
  sp<IBinder> service(size_t index, status_t* status = nullptr);

 private:
  friend class ServiceManager;
  explicit ServiceListing(sp<IBinder> remote) : remote_(std::move(remote)) {}

  // Answers for names()[index] from the page, fetching the page from that name on when the
  // current one does not cover it. false when the manager does not list services with their
  // binders (an older one): the service is asked for by name.
  bool fromPage(size_t index, sp<IBinder>* service, status_t* status);

  sp<IBinder> remote_;
  Vector<String16> names_;
  bool pagesAnswered_ = true;  // false once the manager refused a page of services
  // The page: from names_[first_] on, the names the manager had, in order, each with its
  // service until it is handed over (none while empty); and the entry after the last looked up.
  struct Entry {
    String16 name;
    sp<IBinder> service;
    bool handedOver = false;
  };
  // Reads a page of services: names in ascending order from `first` on, each with its binder.
  static status_t readEntries(const Parcel& reply, const std::u16string& first,
                              std::vector<Entry>* entries);

  size_t first_ = 0;
  std::vector<Entry> entries_;
  size_t next_ = 0;
};

class QORVEL_API ServiceManager : public RefBase {
 public:
  explicit ServiceManager(sp<IBinder> remote) : remote_(std::move(remote)) {}

  // The service registered under exactly `name`, or null. Does not wait for it to appear.
  // `status`, when given, tells a name that is not registered (OK, and null) from a manager
  // that failed to answer (its status, and null).
  sp<IBinder> lookUpService(const String16& name, status_t* status = nullptr) const;
  // Every registered name, in ascending order of UTF-16 units, with their services to fetch as
  // the caller walks them (ServiceListing). When the manager fails or its pages do not make
  // sense (a name out of order, a page that does not advance), `status` is set to that failure
  // and the names read so far are listed; past 2^20 names or 2^24 units in all, to NO_MEMORY.
  ServiceListing listServices(status_t* status = nullptr) const;
  // The names of such a listing alone.
  Vector<String16> listServiceNames(status_t* status = nullptr) const {
    return listServices(status).names();
  }
  // Registers `service`, a local object of this process, under `name`. PERMISSION_DENIED when
  // a live service of another user holds the name; BAD_VALUE for an empty or too long name.
  status_t registerService(const String16& name, const sp<IBinder>& service);

 private:
  sp<IBinder> remote_;
};

// The service manager, or null when none can be reached. The first call opens the process's
// connection (the kernel driver when a manager answers there, else the manager's socket); a
// process that found none does not look again.
QORVEL_API sp<ServiceManager> defaultServiceManager();

// Serves the transactions that arrive for the local objects this process has handed out, one at
// a time on the calling thread, until the connection ends: on the socket when the service
// manager goes (DEAD_OBJECT); on the kernel driver only when the driver fails. NO_INIT when no
// service manager can be reached.
QORVEL_API status_t joinServeLoop();

// Serves on threads the library starts, beside any that call joinServeLoop: one at once, and
// more as calls arrive while every serving thread is busy, up to `maxThreads` in all (on the
// kernel driver, the driver asks for them). Returns at once: OK; BAD_VALUE for 0;
// INVALID_OPERATION once a pool has been started; NO_MEMORY when no thread can be started;
// NO_INIT when no service manager can be reached.
QORVEL_API status_t startThreadPool(size_t maxThreads);

// For a process that runs its own event loop (poll, epoll) instead of joinServeLoop: the
// descriptor to watch for being readable, -1 when no service manager can be reached. It stays
// the same for the process's life. Once it is readable, serveReady() serves the transactions
// that have come for this process's objects, on the calling thread, and returns without
// waiting for more: OK, or what joinServeLoop would have returned (the connection has ended;
// NO_INIT when no service manager can be reached).
QORVEL_API int serveFd();
QORVEL_API status_t serveReady();

}  // namespace android
