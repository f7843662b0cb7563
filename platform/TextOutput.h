// Text streams: aout on standard output (results) and aerr on standard error (diagnostics).
//
//   aout << "Result: " << reply << endl;     // a parcel is written as Parcel::print renders it
//   aerr << "kv: no such key " << 7 << endl;
//
// Each operation appends to the stream and returns it, so a line is a chain of pieces ending in
// endl: text (const char*, std::string_view), integers in decimal, a Parcel. aout collects its
// text and writes it out when its buffer fills, at each end of line when standard output is a
// terminal, and at process exit. aerr writes each line as it ends, after writing out whatever
// aout holds, so the two keep their order when they share a file. A failed write is kept
// (error()), not thrown.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/Api.h"

namespace android {

class Parcel;

class QORVEL_API TextOutput {
 public:
  // A stream writing on `fd`: line by line when `isErrorStream`, else buffered as aout is;
  // `flushFirst`, when given, is written out before each of its writes. aout and aerr are the
  // two a program needs.
  TextOutput(int fd, bool isErrorStream, TextOutput* flushFirst);
  ~TextOutput();
  TextOutput(const TextOutput&) = delete;
  TextOutput& operator=(const TextOutput&) = delete;

  TextOutput& print(const char* text, size_t length);
  TextOutput& print(std::string_view text) { return print(text.data(), text.size()); }
  TextOutput& endLine();
  void flush();
  // Whether text waits in the stream's buffer for its next flush.
  bool pending() const { return !buffer_.empty(); }
  // The reason (an errno value) the first failed write gave, or 0. Once a write has failed the
  // stream drops what it is given, so a half-written line is never followed by more text.
  int error() const { return error_; }
  // The stream's descriptor was closed when the process started (and was opened on /dev/null
  // since): its first write fails with EBADF, as it would have, so that lost output is
  // reported rather than dropped in silence.
  void startedClosed() { closed_ = true; }

 private:
  const int fd_;
  const bool lineBuffered_;
  TextOutput* const flushFirst_;
  std::string buffer_;
  int error_ = 0;
  bool closed_ = false;
};

QORVEL_API extern TextOutput& aout;
QORVEL_API extern TextOutput& aerr;

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that nothing a process
// opens later (a socket to the service manager, say) takes the place of a standard stream and
// receives what is written there. A closed standard output makes aout fail its first write
// (startedClosed). Called first thing in main.
QORVEL_API void openClosedStandardDescriptors();

inline TextOutput& operator<<(TextOutput& to, const char* text) {
  return to.print(text, std::strlen(text));
}
inline TextOutput& operator<<(TextOutput& to, std::string_view text) {
  return to.print(text);
}

// Integers in decimal, with a sign only when negative and no leading zeros.
template <typename T>
requires std::is_integral_v<T> &&(!std::is_same_v<T, char>)&&(!std::is_same_v<T, bool>)TextOutput&
operator<<(TextOutput& to, T value) {
  char digits[24];
  auto result = std::to_chars(digits, digits + sizeof(digits), value);
  return to.print(digits, static_cast<size_t>(result.ptr - digits));
}

QORVEL_API TextOutput& operator<<(TextOutput& to, const Parcel& parcel);

// End of line: the single byte "\n".
inline TextOutput& endl(TextOutput& to) {
  return to.endLine();
}
inline TextOutput& operator<<(TextOutput& to, TextOutput& (*manipulator)(TextOutput&)) {
  return manipulator(to);
}

}  // namespace android
