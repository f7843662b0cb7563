// Turns the typed arguments of a call into request items, left to right:
//   i32 INT      a 32-bit integer
//   s16 STR      a UTF-16 string
//   null         a null binder reference
//   intent K=V…  an intent record (it takes every following argument that has a key)
// Type words are matched exactly and case-sensitively; a value is taken whatever it looks like.
#pragma once

#include <span>

#include "platform/Parcel.h"

namespace qorvel {

// Appends the items of `words`. On a bad argument (an unknown word, or a type word with no
// value) it writes the diagnostic and returns false at once, leaving the items before it in the
// request; the caller must then not send it.
bool encodeArguments(android::Parcel& request, std::span<char* const> words);

// Writes `text` as a string item, or the 32-bit -1 when it is null.
void writeStringOrNull(android::Parcel& request, const char* text);

}  // namespace qorvel
