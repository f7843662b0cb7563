// The typed-argument encoder, the intent record included, on arbitrary argument vectors: the
// input split at NUL bytes into words (a last empty word is dropped), as the words after
// `qorvel call SERVICE CODE`.
//
// On success every word has been consumed and the request reads back item by item as the words
// name them: i32 and s16 values exactly, null as a null object, an intent (which takes all the
// words after it) as its seven items. On failure the encoder stops at a word of the vector, or at
// its end. Diagnostics go to standard error; tests/fuzz/run runs this target with -close_fd_mask=2.
#include <linux/android/binder.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "call/ArgumentEncoder.h"
#include "call/NumberText.h"
#include "platform/Parcel.h"
#include "platform/ParcelObjects.h"

using namespace android;

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

// A string item, or the int32 -1 that stands for a missing one.
void readStringOrNull(const Parcel& request) {
  const size_t start = request.dataPosition();
  if (request.readInt32() == -1) return;
  request.setDataPosition(start);
  String16 text;
  check(request.readString16(&text) == OK);
}

void readBack(const Parcel& request, const std::vector<char*>& words) {
  request.setDataPosition(0);
  for (size_t i = 0; i < words.size(); ++i) {
    const char* word = words[i];
    if (std::strcmp(word, "i32") == 0) {
      check(++i < words.size());
      int32_t value;
      check(request.readInt32(&value) == OK && value == qorvel::parseInt32(words[i]));
    } else if (std::strcmp(word, "s16") == 0) {
      check(++i < words.size());
      String16 value;
      check(request.readString16(&value) == OK && value == String16(words[i]));
    } else if (std::strcmp(word, "null") == 0) {
      flat_binder_object object;
      check(ParcelObjects::readFlatObject(request, &object) == OK &&
            object.hdr.type == BINDER_TYPE_BINDER && object.binder == 0 && object.cookie == 0);
    } else {
      check(std::strcmp(word, "intent") == 0);
      for (int field = 0; field < 3; ++field) readStringOrNull(request);
      int32_t launchFlags;
      check(request.readInt32(&launchFlags) == OK);
      readStringOrNull(request);
      check(request.readInt32() == 0);
      check(request.readInt32() == -1);
      break;  // the intent took the rest
    }
  }
  check(request.dataPosition() == request.dataSize());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  std::vector<std::string> text;
  size_t start = 0;
  for (size_t i = 0; i <= size; ++i) {
    if (i == size || bytes[i] == 0) {
      if (i < size || i > start)
        text.emplace_back(reinterpret_cast<const char*>(bytes) + start, i - start);
      start = i + 1;
    }
  }
  std::vector<char*> words;
  for (std::string& word : text) words.push_back(word.data());

  Parcel request;
  if (qorvel::encodeArguments(request, words)) readBack(request, words);
  check(request.dataSize() % 4 == 0);
  return 0;
}
