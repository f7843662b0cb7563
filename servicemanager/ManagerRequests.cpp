/*
 * Decodes one manager transaction and answers it from the Registry, going through the NodeBridge
 * for every binder object it reads or writes. Ping and interface queries pass without the
 * interface token; every other code must carry it. Lookups and the two listings only read the
 * registry, while an add changes it and then tells the bridge of any node it left without a name.
 */
#include "servicemanager/ManagerRequests.h"

#include <algorithm>

#include "platform/ManagerProtocol.h"
#include "platform/ParcelObjects.h"

namespace qorvel {

using namespace android;
using namespace android::managerproto;

status_t handleManagerTransaction(Registry& registry, NodeBridge& bridge, uint32_t code,
                                  const Parcel& data, Parcel* reply, const CallerIdentity& caller,
                                  uint64_t owner) {
  const String16& descriptor = managerDescriptor();
  if (code == IBinder::PING_TRANSACTION) return OK;
  if (code == IBinder::INTERFACE_TRANSACTION) return reply->writeString16(descriptor);
  // A code the manager does not know still needs the token: it is refused PERMISSION_DENIED before
  // reaching UNKNOWN_TRANSACTION.
  if (!data.enforceInterface(descriptor)) return PERMISSION_DENIED;

  switch (code) {
    case kGetService: {
      String16 name;
      if (data.readString16(&name) != OK) return BAD_VALUE;
      if (auto node = registry.find(name.units())) {
        bridge.writeNode(reply, *node);
      } else {
        // An unknown name is no error: the reply holds a null binder and the status is OK.
        reply->writeStrongBinder(nullptr);
      }
      return OK;
    }
    case kListServices: {
      int32_t hasCursor = 0;
      String16 cursor;
      if (data.readInt32(&hasCursor) != OK) return BAD_VALUE;
      if (hasCursor != 0 && data.readString16(&cursor) != OK) return BAD_VALUE;
      bool more = false;
      // Names after the cursor, the cursor itself excluded, so a client resumes from the last name
      // of its previous page.
      auto names = registry.page(hasCursor != 0 ? &cursor.units() : nullptr, kListPageNames, &more);
      reply->writeInt32(static_cast<int32_t>(names.size()));
      for (const auto& [name, node] : names) reply->writeString16(String16(*name));
      reply->writeInt32(more ? 1 : 0);
      return OK;
    }
    case kListServiceBinders: {
      String16 first;
      if (data.readString16(&first) != OK) return BAD_VALUE;
      int32_t asked = kListBinderPageNames;
      // The page size is read only when bytes remain after the name; when present it must be
      // positive, and it is capped at kListBinderPageMost, so a large request still gets at most
      // that many entries.
      if (data.dataPosition() < data.dataSize() && (data.readInt32(&asked) != OK || asked <= 0)) {
        return BAD_VALUE;
      }
      bool more = false;
      auto entries = registry.pageFrom(
          first.units(), std::min(static_cast<uint32_t>(asked), kListBinderPageMost), &more);
      reply->writeInt32(static_cast<int32_t>(entries.size()));
      for (const auto& [name, node] : entries) {
        reply->writeString16(String16(*name));
        bridge.writeNode(reply, node);
      }
      reply->writeInt32(more ? 1 : 0);
      return OK;
    }
    case kAddService: {
      String16 name;
      flat_binder_object object;
      Registry::NodeKey node;
      if (data.readString16(&name) != OK || ParcelObjects::readFlatObject(data, &object) != OK ||
          !bridge.nodeFromObject(object, &node)) {
        return BAD_VALUE;
      }
      // Read before add, which may move the name off this node.
      const std::optional<Registry::NodeKey> previous = registry.find(name.units());
      const status_t status = registry.add(name.units(), node, caller.uid, owner);
      // Only the two nodes involved can have lost their names here.
      if (previous && *previous != node && !registry.hasNode(*previous)) {
        bridge.nodeUnnamed(*previous);
      }
      // After a refused add, a node with no other name still gets its hold given back to the
      // bridge.
      if (!registry.hasNode(node)) bridge.nodeUnnamed(node);
      // The add's own status is returned, refused or not, once the bridge is told.
      return status;
    }
    default:
      return UNKNOWN_TRANSACTION;
  }
}

}  // namespace qorvel
