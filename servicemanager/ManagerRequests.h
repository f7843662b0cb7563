// The service manager's answers to the transactions sent to handle 0, common to every
// transport. For each request the transport supplies a NodeBridge for the peer asking, which
// turns the binder objects in the request into registry nodes and nodes back into objects in
// the reply.
#pragma once

#include <linux/android/binder.h>

#include "platform/IBinder.h"
#include "platform/Parcel.h"
#include "servicemanager/Registry.h"

namespace qorvel {

class NodeBridge {
 public:
  virtual ~NodeBridge() = default;
  // The node for an object that the asking peer sent; false when it names no service.
  virtual bool nodeFromObject(const flat_binder_object& object, Registry::NodeKey* node) = 0;
  // Writes a reference to `node` for the asking peer into `reply`.
  virtual void writeNode(android::Parcel* reply, Registry::NodeKey node) = 0;
  // No name maps to `node` any more (a refused add, or its last name taken over): whatever the
  // transport holds for it may go.
  virtual void nodeUnnamed(Registry::NodeKey /*node*/) {}
};

// `owner` names the peer that sent the request (its connection, or its process on the driver):
// the names it adds are counted against it.
android::status_t handleManagerTransaction(Registry& registry, NodeBridge& bridge, uint32_t code,
                                           const android::Parcel& data, android::Parcel* reply,
                                           const android::CallerIdentity& caller, uint64_t owner);

}  // namespace qorvel
