// The intent record: a fixed record of five fields, filled from the key=value arguments that
// follow the type word "intent", and written into the request as seven items:
//   action, data, type      the text, or the 32-bit -1 when absent
//   launchFlags             a 32-bit integer (0 when not given, or given without a value)
//   component               the text, or -1
//   0, -1                   fixed
// Keys are "action", "data", "type", "launchFlags", "component" and "categories"; any other key
// is ignored. A later key replaces an earlier one. "categories" takes a comma-separated list
// whose names are split apart but not carried in the record.
#pragma once

#include <optional>
#include <string>

#include "cli/RunState.h"
#include "platform/Parcel.h"

namespace qorvel {

struct IntentRecord {
  std::optional<std::string> action;
  std::optional<std::string> data;
  std::optional<std::string> type;
  int32_t launchFlags = 0;
  std::optional<std::string> component;

  // Reads key=value arguments from the cursor until the end, or an argument with no key (empty
  // or only "="), which it leaves unconsumed.
  void parse(RunState& state);
  void writeTo(android::Parcel& request) const;
};

}  // namespace qorvel
