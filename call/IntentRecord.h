// The intent record: a fixed record of five fields, filled from the key=value arguments that
// follow the type word "intent", and written into the request as seven items:
//   action, data, type      the text, or the 32-bit -1 when absent
//   launchFlags             a 32-bit integer (0 when not given, or given without a value)
//   component               the text, or -1
//   0, -1                   fixed
// Keys are "action", "data", "type", "launchFlags" and "component"; a later one replaces an
// earlier one. Any other key, "categories" among them, is accepted and ignored: the record has
// no room for categories.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>

#include "platform/Parcel.h"

namespace qorvel {

struct IntentRecord {
  std::optional<std::string> action;
  std::optional<std::string> data;
  std::optional<std::string> type;
  int32_t launchFlags = 0;
  std::optional<std::string> component;

  // Starts afresh and reads key=value arguments from the start of `words` until their end, or an
  // argument with no key (empty, or nothing but "="), which it leaves unconsumed. Returns the
  // number of words it consumed.
  size_t parse(std::span<char* const> words);
  void writeTo(android::Parcel& request) const;
};

}  // namespace qorvel
