/*
 * Walks the type words left to right with one index that each branch moves past the words it used:
 * two for i32 and s16, one for null, and for intent one plus however many key=value words the
 * intent record took.
 */
#include "call/ArgumentEncoder.h"

#include <cstring>

#include "call/IntentRecord.h"
#include "call/NumberText.h"
#include "platform/TextOutput.h"

namespace qorvel {

using namespace android;

void writeStringOrNull(Parcel& request, const char* text) {
  if (text == nullptr) {
    request.writeInt32(-1);
  } else {
    request.writeString16(String16(text));
  }
}

bool encodeArguments(Parcel& request, std::span<char* const> words) {
  size_t i = 0;
  while (i < words.size()) {
    const char* word = words[i];
    if (std::strcmp(word, "i32") == 0) {
      // The value is the next word, so a type word in last place has nothing to read, and checking
      // first keeps words[i + 1] in range.
      if (i + 1 == words.size()) {
        aerr << "qorvel: no integer supplied for 'i32'" << endl;
        return false;
      }
      request.writeInt32(parseInt32(words[i + 1]));
      i += 2;
    } else if (std::strcmp(word, "s16") == 0) {
      if (i + 1 == words.size()) {
        aerr << "qorvel: no string supplied for 's16'" << endl;
        return false;
      }
      request.writeString16(String16(words[i + 1]));
      i += 2;
    } else if (std::strcmp(word, "null") == 0) {
      request.writeStrongBinder(nullptr);
      ++i;
    } else if (std::strcmp(word, "intent") == 0) {
      IntentRecord intent;
      ++i;
      // parse may consume zero words, and the loop resumes at the first word without a key, which
      // must then be another type word.
      i += intent.parse(words.subspan(i));
      intent.writeTo(request);
    } else {
      aerr << "qorvel: unknown option " << word << endl;
      return false;
    }
  }
  return true;
}

}  // namespace qorvel
