// Arguments encoded as `qorvel call` encodes them, and the request's bytes as hex, for the
// tests of the encoder and of the intent record.
#pragma once

#include <string>
#include <vector>

#include "call/ArgumentEncoder.h"
#include "platform/HexText.h"
#include "platform/Parcel.h"

namespace qorvel {

struct Encoded {
  bool ok;
  std::string hex;
};

inline Encoded encode(std::vector<std::string> args) {
  std::vector<char*> words;
  for (std::string& arg : args) words.push_back(arg.data());
  android::Parcel request;
  const bool ok = encodeArguments(request, words);
  return {ok, android::hexOf(request.data(), request.dataSize())};
}

inline const std::string kAbsent = "ffffffff";
inline const std::string kZero = "00000000";

}  // namespace qorvel
