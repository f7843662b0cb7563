// The service manager's answers to the transactions sent to handle 0, common to every
// transport. The transport supplies a NodeBridge that turns the binder objects in a request
// into registry nodes and nodes back into objects in a reply.
#pragma once

#include <linux/android/binder.h>

#include "platform/IBinder.h"
#include "platform/Parcel.h"
#include "servicemanager/Registry.h"

namespace qorvel {

class NodeBridge {
 public:
  virtual ~NodeBridge() = default;
  // The node for an object that the peer `owner` sent; false when it names no service.
  virtual bool nodeFromObject(const flat_binder_object& object, uint64_t owner,
                              Registry::NodeKey* node) = 0;
  // Writes a reference to `node` for the peer `owner` into `reply`.
  virtual void writeNode(android::Parcel* reply, Registry::NodeKey node, uint64_t owner) = 0;
  // No name maps to `node` any more (a refused add, or its last name taken over): whatever the
  // transport holds for it may go.
  virtual void nodeUnnamed(Registry::NodeKey /*node*/) {}
};

// `owner` names the peer that sent the request (its connection, or its process on the driver):
// the names it adds are counted against it, and the bridge translates objects for it.
android::status_t handleManagerTransaction(Registry& registry, NodeBridge& bridge, uint32_t code,
                                           const android::Parcel& data, android::Parcel* reply,
                                           const android::CallerIdentity& caller, uint64_t owner);

}  // namespace qorvel
