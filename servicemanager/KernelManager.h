// The service manager on the kernel binder driver. The process becomes the driver's context
// manager, so that handle 0 in every other process reaches it, and answers the manager
// protocol there. A service arrives as a handle that the driver made for this process; the
// manager keeps a strong reference to it and a death notice on it while it holds names, and
// frees the names when the driver reports the service dead.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "platform/kernel/BinderDevice.h"
#include "platform/kernel/DriverConnection.h"
#include "servicemanager/ManagerRequests.h"
#include "servicemanager/Registry.h"

namespace qorvel {

class KernelManager : private android::IncomingCalls, private NodeBridge {
 public:
  enum class Claim { kClaimed, kBusy, kFailed };

  // Opens the binder device; null when there is none (the daemon then uses its socket).
  static std::unique_ptr<KernelManager> open();

  const char* devicePath() const { return device_.path(); }
  // Becomes the context manager. kBusy when another process holds that role; kFailed, with
  // errno set, on any other refusal.
  Claim becomeContextManager();
  // Serves until `stopFd` becomes readable. false if waiting on the device failed.
  bool run(int stopFd);

 private:
  explicit KernelManager(std::unique_ptr<android::BinderDevice> device)
      : device_(*device), driver_(std::move(device), *this) {}

  // Requests keep their objects as plain records: a handle in an add request becomes a node
  // through the bridge, which takes the references the manager keeps.
  android::status_t readRequest(const uint8_t* data, size_t size,
                                const std::vector<binder_size_t>& offsets,
                                android::Parcel* request) override;
  android::status_t onTransaction(const binder_transaction_data& transaction,
                                  const android::Parcel& request, android::Parcel* reply) override;
  void onDeadBinder(binder_uintptr_t cookie, android::CommandWriter& out) override;
  // A node is the same handle whichever process sent or receives it: the driver translates.
  bool nodeFromObject(const flat_binder_object& object, Registry::NodeKey* node) override;
  void writeNode(android::Parcel* reply, Registry::NodeKey node) override;
  // Gives back the handle's reference and death notice.
  void nodeUnnamed(Registry::NodeKey node) override;

  android::BinderDevice& device_;  // owned by driver_
  android::DriverConnection driver_;
  Registry registry_;
  // The handles held, each with the cookie of its death notice. A handle number is reused by
  // the driver once released, so the cookie also carries a generation: a late notice for an
  // earlier holder of the number does not touch the current one.
  std::unordered_map<uint32_t, binder_uintptr_t> held_;
  uint32_t generation_ = 0;
};

}  // namespace qorvel
