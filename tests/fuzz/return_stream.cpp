// The kernel return-stream reader on arbitrary bytes, as if the driver had left them in the read
// buffer. The reader must walk whole commands only: each event moves the position by its code
// and the payload size that the code encodes, the stream ends exactly at its last byte, and a
// malformed rest leaves the position where it was.
#include <linux/android/binder.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "platform/kernel/ReturnStream.h"

using android::ReturnEvent;
using android::ReturnReader;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  ReturnReader reader(std::span<const uint8_t>(bytes, size));
  ReturnEvent event;
  for (;;) {
    const size_t before = reader.position();
    const ReturnReader::Step step = reader.next(&event);
    if (step == ReturnReader::Step::kEnd) {
      if (before != size || reader.position() != size) std::abort();
      return 0;
    }
    if (step == ReturnReader::Step::kMalformed) {
      if (reader.position() != before || before >= size) std::abort();
      return 0;
    }
    uint32_t code;
    std::memcpy(&code, bytes + before, sizeof(code));
    if (event.command != code || reader.position() != before + sizeof(code) + _IOC_SIZE(code) ||
        reader.position() > size) {
      std::abort();
    }
  }
}
