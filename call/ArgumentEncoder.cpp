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

bool encodeArguments(Parcel& request, RunState& state) {
  while (!state.atEnd()) {
    const char* word = state.current();
    ++state.cursor;
    if (std::strcmp(word, "i32") == 0) {
      if (state.atEnd()) {
        aerr << "qorvel: no integer supplied for 'i32'" << endl;
        return false;
      }
      request.writeInt32(parseInt32(state.current()));
      ++state.cursor;
    } else if (std::strcmp(word, "s16") == 0) {
      if (state.atEnd()) {
        aerr << "qorvel: no string supplied for 's16'" << endl;
        return false;
      }
      request.writeString16(String16(state.current()));
      ++state.cursor;
    } else if (std::strcmp(word, "null") == 0) {
      request.writeStrongBinder(nullptr);
    } else if (std::strcmp(word, "intent") == 0) {
      IntentRecord intent;
      intent.parse(state);
      intent.writeTo(request);
    } else {
      --state.cursor;  // the cursor rests on the word it stopped at
      aerr << "qorvel: unknown option " << word << endl;
      return false;
    }
  }
  return true;
}

}  // namespace qorvel
