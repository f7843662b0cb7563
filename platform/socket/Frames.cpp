#include "platform/socket/Frames.h"

#include <cstring>

#include "platform/Parcel.h"

namespace android::socketproto {
namespace {

std::span<const uint8_t> dataOf(const Parcel& parcel) {
  return {parcel.data(), parcel.dataSize()};
}

std::span<const uint8_t> offsetsOf(const Parcel& parcel) {
  return {reinterpret_cast<const uint8_t*>(parcel.objects().data()),
          parcel.objects().size() * sizeof(binder_size_t)};
}

template <typename Fields>
bool readFields(std::span<const uint8_t> payload, Fields* fields) {
  if (payload.size() < sizeof(Fields)) return false;
  std::memcpy(fields, payload.data(), sizeof(Fields));
  return true;
}

// Splits what follows the fields into `dataSize` bytes and `objectCount` offsets, which must
// fill the payload exactly.
template <typename Fields>
bool split(std::span<const uint8_t> payload, uint32_t dataSize, uint32_t objectCount,
           InFrame<Fields>* frame) {
  if (dataSize > kMaxParcelBytes || objectCount > kMaxObjects) return false;
  const size_t objectBytes = size_t{objectCount} * sizeof(binder_size_t);
  if (payload.size() - sizeof(Fields) != size_t{dataSize} + objectBytes) return false;
  frame->data = payload.subspan(sizeof(Fields), dataSize);
  frame->offsets = payload.subspan(sizeof(Fields) + dataSize);
  return true;
}

}  // namespace

bool socketAddress(const char* path, sockaddr_un* address) {
  *address = sockaddr_un{};
  address->sun_family = AF_UNIX;
  const size_t length = std::strlen(path);
  if (length >= sizeof(address->sun_path)) return false;
  std::memcpy(address->sun_path, path, length);
  return true;
}

template <typename Fields>
OutFrame::OutFrame(FrameType type, const Fields& fields, std::span<const uint8_t> data,
                   std::span<const uint8_t> offsets)
    : type_(type), data_(data), offsets_(offsets) {
  static_assert(sizeof(FrameHeader) + sizeof(Fields) <= sizeof(head_));
  const FrameHeader header{type,
                           static_cast<uint32_t>(sizeof(Fields) + data.size() + offsets.size())};
  std::memcpy(head_, &header, sizeof(header));
  std::memcpy(head_ + sizeof(header), &fields, sizeof(fields));
  headSize_ = sizeof(header) + sizeof(fields);
}

void OutFrame::appendTo(std::vector<uint8_t>* out) const {
  out->insert(out->end(), head_, head_ + headSize_);
  out->insert(out->end(), data_.begin(), data_.end());
  out->insert(out->end(), offsets_.begin(), offsets_.end());
}

OutFrame OutFrame::transaction(uint32_t handle, uint32_t code, uint32_t flags, const Parcel& data) {
  const TransactionFields fields{handle,
                                 code,
                                 flags,
                                 static_cast<uint32_t>(data.dataSize()),
                                 static_cast<uint32_t>(data.objects().size()),
                                 0};
  return OutFrame(kTransaction, fields, dataOf(data), offsetsOf(data));
}

OutFrame OutFrame::reply(status_t status, const Parcel* reply) {
  if (status != OK || reply == nullptr) {
    return OutFrame(kReply, ReplyFields{status, 0, 0, 0}, {}, {});
  }
  const ReplyFields fields{OK, static_cast<uint32_t>(reply->dataSize()),
                           static_cast<uint32_t>(reply->objects().size()), 0};
  return OutFrame(kReply, fields, dataOf(*reply), offsetsOf(*reply));
}

OutFrame OutFrame::forwardedReply(std::span<const uint8_t> data) {
  return OutFrame(kReply, ReplyFields{OK, static_cast<uint32_t>(data.size()), 0, 0}, data, {});
}

OutFrame OutFrame::incoming(const IncomingFields& fields, std::span<const uint8_t> data) {
  return OutFrame(kIncoming, fields, data, {});
}

OutFrame OutFrame::serveReply(uint32_t txid, status_t status, const Parcel& reply) {
  const ServeReplyFields fields{txid, status, static_cast<uint32_t>(reply.dataSize()), 0};
  return OutFrame(kServeReply, fields, dataOf(reply), {});
}

OutFrame OutFrame::release(uint32_t handle, uint32_t count) {
  return OutFrame(kRelease, ReleaseFields{handle, count}, {}, {});
}

std::vector<binder_size_t> objectOffsets(std::span<const uint8_t> offsets) {
  std::vector<binder_size_t> values(offsets.size() / sizeof(binder_size_t));
  if (!values.empty()) std::memcpy(values.data(), offsets.data(), offsets.size());
  return values;
}

bool parseTransaction(std::span<const uint8_t> payload, InFrame<TransactionFields>* frame) {
  return readFields(payload, &frame->fields) &&
         split(payload, frame->fields.dataSize, frame->fields.objectCount, frame);
}

bool parseReply(std::span<const uint8_t> payload, InFrame<ReplyFields>* frame) {
  return readFields(payload, &frame->fields) &&
         split(payload, frame->fields.dataSize, frame->fields.objectCount, frame);
}

bool parseIncoming(std::span<const uint8_t> payload, InFrame<IncomingFields>* frame) {
  return readFields(payload, &frame->fields) && split(payload, frame->fields.dataSize, 0, frame);
}

bool parseServeReply(std::span<const uint8_t> payload, InFrame<ServeReplyFields>* frame) {
  return readFields(payload, &frame->fields) && split(payload, frame->fields.dataSize, 0, frame);
}

bool parseRelease(std::span<const uint8_t> payload, ReleaseFields* fields) {
  return payload.size() == sizeof(ReleaseFields) && readFields(payload, fields);
}

}  // namespace android::socketproto
