/*
 * Splits each argument at '=' with a strtok_r-style scanner into a key and a value, and stores
 * known keys in the record's optional fields. writeTo then emits the fields in a fixed order,
 * turning absent text into -1 through writeStringOrNull.
 */
#include "call/IntentRecord.h"

#include <string_view>

#include "call/ArgumentEncoder.h"
#include "call/NumberText.h"

namespace qorvel {

namespace {

// The next run of characters other than `delimiter` in `rest`, as strtok_r finds it; empty when
// none is left. `rest` moves past the run and the delimiter after it.
std::string_view nextToken(std::string_view& rest, char delimiter) {
  // Leading delimiters are skipped, so for "==a=b" start is 2, end is 3, the token is "a" and rest
  // becomes "b".
  const size_t start = rest.find_first_not_of(delimiter);
  if (start == std::string_view::npos) {
    rest = {};
    return {};
  }
  const size_t end = rest.find(delimiter, start);
  std::string_view token = rest.substr(start, end - start);
  rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
  return token;
}

std::optional<std::string> textValue(std::string_view value) {
  // An empty value, as in "action=", makes the field absent, so it is written as -1 rather than as
  // empty text.
  if (value.empty()) return std::nullopt;
  return std::string(value);
}

}  // namespace

size_t IntentRecord::parse(std::span<char* const> words) {
  *this = IntentRecord{};
  size_t consumed = 0;
  for (; consumed < words.size(); ++consumed) {
    std::string_view rest = words[consumed];
    const std::string_view key = nextToken(rest, '=');
    // A key is empty only for a word that is empty or all '=' characters; that word ends the run
    // unconsumed.
    if (key.empty()) break;
    // The value stops at the next '=', so "data=a=b" keeps only "a".
    const std::string_view value = nextToken(rest, '=');
    if (key == "action") {
      action = textValue(value);
    } else if (key == "data") {
      data = textValue(value);
    } else if (key == "type") {
      type = textValue(value);
    } else if (key == "launchFlags") {
      // The std::string copy gives parseInt32 a terminated string, which a string_view into the
      // word does not provide.
      launchFlags = parseInt32(std::string(value).c_str());
    } else if (key == "component") {
      component = textValue(value);
    }
  }
  return consumed;
}

void IntentRecord::writeTo(android::Parcel& request) const {
  auto text = [](const std::optional<std::string>& field) {
    return field ? field->c_str() : nullptr;
  };
  writeStringOrNull(request, text(action));
  writeStringOrNull(request, text(data));
  writeStringOrNull(request, text(type));
  request.writeInt32(launchFlags);
  writeStringOrNull(request, text(component));
  request.writeInt32(0);
  request.writeInt32(-1);
}

}  // namespace qorvel
