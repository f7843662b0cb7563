/*
 * Supplies the shared measurement and reporting helpers for the benchmark programs. Output lines
 * start with "@row", "@note" or "@section", use '|' between fields and are flushed as soon as they
 * are written. Round trips run over Unix stream sockets between this process and forked children:
 * a peer that answers fixed-size requests, and optionally a relay child that forwards bytes
 * between two socket pairs. A failure travels as NaN and is printed as "failed". The CPU set is
 * captured once, on the first call to originalCpus, so that pinToCpu0(false) can restore it after
 * pinning.
 */
#include "bench/Measure.h"

#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <sstream>

#include "platform/IBinder.h"
#include "platform/Parcel.h"
#include "platform/Transport.h"
#include "platform/socket/Frames.h"

namespace qorvel::bench {

namespace {

// NaN marks a failed figure; ratio and row test for it with isnan.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Rounds to `decimals` digits; for example, fixed(3.14159, 2) gives "3.14".
std::string fixed(double value, int decimals) {
  if (std::isnan(value)) return "failed";
  char text[64];
  std::snprintf(text, sizeof(text), "%.*f", decimals, value);
  return text;
}

// Keeps a text on its line and out of the separators.
std::string oneLine(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r' || c == '|') c = ' ';
  }
  return text;
}

// Retries on EINTR. It returns false on end of stream or error, so a peer that closes partway
// through a message ends the caller's loop.
bool readExactly(int fd, char* buffer, size_t size) {
  while (size > 0) {
    const ssize_t got = ::read(fd, buffer, size);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    buffer += got;
    size -= static_cast<size_t>(got);
  }
  return true;
}

bool writeAll(int fd, const char* buffer, size_t size) {
  while (size > 0) {
    const ssize_t put = ::write(fd, buffer, size);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    buffer += put;
    size -= static_cast<size_t>(put);
  }
  return true;
}

// The peer: reads each request whole and answers it, until the other end closes. `inLoop`
// waits in epoll_wait before each request, as a server of many connections does.
[[noreturn]] void answer(int fd, const MessageSizes& sizes, bool inLoop) {
  // The epoll instance exists only when inLoop is set; otherwise the value is -1 and is never
  // used.
  const int poller = inLoop ? ::epoll_create1(EPOLL_CLOEXEC) : -1;
  epoll_event event{};
  event.events = EPOLLIN;
  if (inLoop && ::epoll_ctl(poller, EPOLL_CTL_ADD, fd, &event) != 0) ::_exit(1);
  std::vector<char> request(sizes.request), reply(sizes.reply, 'r');
  for (;;) {
    // The wait only stands in for a server's event loop. After an EINTR the code still goes on to
    // the blocking read.
    if (inLoop && ::epoll_wait(poller, &event, 1, -1) < 0 && errno != EINTR) ::_exit(1);
    // Any failed or short transfer, including the caller closing its end, ends the child with
    // status 0.
    if (!readExactly(fd, request.data(), request.size()) ||
        !writeAll(fd, reply.data(), reply.size())) {
      ::_exit(0);
    }
  }
}

// The relay: passes on whatever arrives on one socket to the other, as a broker's event loop
// does, until either closes.
[[noreturn]] void relay(int a, int b) {
  const int poller = ::epoll_create1(EPOLL_CLOEXEC);
  for (int fd : {a, b}) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = fd;
    if (::epoll_ctl(poller, EPOLL_CTL_ADD, fd, &event) != 0) ::_exit(1);
  }
  // A single read takes at most 64 KiB. A larger message is forwarded in several pieces, each
  // written out as it arrives.
  char buffer[65536];
  for (;;) {
    epoll_event events[2];
    const int ready = ::epoll_wait(poller, events, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) ::_exit(1);
    for (int i = 0; i < ready; ++i) {
      const int from = events[i].data.fd;
      // Each ready socket is read once per wake. Epoll is level-triggered here, so any bytes left
      // over are reported again on the next wait.
      const ssize_t got = ::read(from, buffer, sizeof(buffer));
      // End of stream or an error on either side ends the relay. Its exit closes both sockets, so
      // the other side sees end of stream too.
      if (got <= 0) ::_exit(0);
      if (!writeAll(from == a ? b : a, buffer, static_cast<size_t>(got))) ::_exit(0);
    }
  }
}

// In the child, the ends it does not use are closed (-1 skips a slot), so the parent's final close
// reaches the child as end of stream. The child then never returns. The parent gets the child's
// pid, or -1 if fork failed.
pid_t forkRunning(int keep1, int keep2, int closeFd1, int closeFd2, bool isRelay,
                  const MessageSizes& sizes, bool inLoop = false) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  if (closeFd1 >= 0) ::close(closeFd1);
  if (closeFd2 >= 0) ::close(closeFd2);
  if (isRelay) relay(keep1, keep2);
  answer(keep1, sizes, inLoop);
}

// A pid of zero or less means no child was started, so there is nothing to wait for.
void reap(pid_t pid) {
  if (pid <= 0) return;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// The static is filled on the first call, before any pinning. If the kernel refuses the query, the
// saved set is CPU 0 alone.
cpu_set_t& originalCpus() {
  static cpu_set_t cpus = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof(set), &set) != 0) CPU_SET(0, &set);
    return set;
  }();
  return cpus;
}

}  // namespace

double nowMicros() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
}

// The vector is taken by value, so sorting leaves the caller's copy untouched. For {5,1,3,2}, the
// sorted order is {1,2,3,5} and the result is (2+3)/2 = 2.5.
double median(std::vector<double> samples) {
  if (samples.empty()) return kNaN;
  std::sort(samples.begin(), samples.end());
  const size_t n = samples.size();
  return n % 2 == 1 ? samples[n / 2] : (samples[n / 2 - 1] + samples[n / 2]) / 2;
}

// A comma goes before digit i whenever the number of digits from i to the end is a multiple of 3.
// For 10000 that happens at i=2, giving "10,000".
std::string withCount(const std::string& figure, long count) {
  const std::string digits = std::to_string(count);
  std::string grouped;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) grouped += ',';
    grouped += digits[i];
  }
  return figure + ", N=" + grouped;
}

double ratio(double value, double reference) {
  if (std::isnan(value) || std::isnan(reference) || reference <= 0) return kNaN;
  return value / reference;
}

void row(const std::string& figure, double value, const std::string& unit, int decimals,
         double ratioValue, const std::string& against) {
  // The ratio column shows "-" when no ratio is given, for example from the four-argument
  // overload.
  const std::string ratioText = std::isnan(ratioValue) ? "-" : fixed(ratioValue, 2);
  // Text fields go through oneLine so that a '|' or a newline cannot split the row. The value
  // field needs no cleaning, since fixed yields only a number or "failed".
  std::printf("@row|%s|%s|%s|%s|%s\n", oneLine(figure).c_str(), fixed(value, decimals).c_str(),
              oneLine(unit).c_str(), ratioText.c_str(), oneLine(against).c_str());
  std::fflush(stdout);
}

void row(const std::string& figure, double value, const std::string& unit, int decimals) {
  row(figure, value, unit, decimals, kNaN, "");
}

void note(const std::string& text) {
  std::printf("@note|%s\n", oneLine(text).c_str());
  std::fflush(stdout);
}

void section(const std::string& text) {
  std::printf("@section|%s\n", oneLine(text).c_str());
  std::fflush(stdout);
}

bool pinToCpu0(bool pinned) {
  cpu_set_t& all = originalCpus();
  // Pid 0 means the calling thread. Children forked afterwards inherit the affinity that is set
  // here.
  if (!pinned) return ::sched_setaffinity(0, sizeof(all), &all) == 0;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(0, &one);
  return ::sched_setaffinity(0, sizeof(one), &one) == 0;
}

// The frames are built only so that their encoded sizes can be measured. The request is an
// INTERFACE_TRANSACTION call frame with an empty parcel.
MessageSizes descriptorQuerySizes(const char* descriptor) {
  using android::socketproto::OutFrame;
  const android::Parcel empty;
  android::Parcel reply;
  reply.writeString16(android::String16(descriptor));
  MessageSizes sizes;
  // The query goes straight to the serving process, as a call frame.
  android::socketproto::CallFields call{};
  call.code = android::IBinder::INTERFACE_TRANSACTION;
  sizes.request = OutFrame::call(call, {empty.data(), empty.dataSize()}).size();
  sizes.reply = OutFrame::reply(android::OK, &reply).size();
  return sizes;
}

double roundTripMicros(RoundTrip shape, int rounds, const MessageSizes& sizes) {
  const bool relayed = shape == RoundTrip::kRelayed;
  const bool inLoop = shape == RoundTrip::kEventLoop;
  // This must run before any pinning, because the static set is filled on the first call.
  originalCpus();  // remembered before anyone pins
  int near[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, near) != 0) return kNaN;
  int far[2] = {-1, -1};
  if (relayed && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, far) != 0) {
    ::close(near[0]);
    ::close(near[1]);
    return kNaN;
  }
  pid_t peer = -1, relayPid = -1;
  if (relayed) {
    // The relay holds near[1] and far[0], and the peer holds far[1]. The caller keeps only
    // near[0], so closing it sends end of stream down the chain.
    relayPid = forkRunning(near[1], far[0], near[0], far[1], true, sizes);
    peer = forkRunning(far[1], -1, near[0], far[0], false, sizes);
    ::close(near[1]);
    ::close(far[0]);
    ::close(far[1]);
  } else {
    peer = forkRunning(near[1], -1, near[0], -1, false, sizes, inLoop);
    ::close(near[1]);
  }
  const int fd = near[0];
  if (inLoop) {
    // A caller that must notice a slow answer (to write out what it has meanwhile) reads with
    // a time limit, which arms a timer at each wait.
    timeval limit{0, android::kQuickAnswerMs * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  }
  std::vector<char> request(sizes.request, 'q'), reply(sizes.reply);
  auto once = [&] {
    return writeAll(fd, request.data(), request.size()) &&
           readExactly(fd, reply.data(), reply.size());
  };
  bool ok = peer > 0 && (!relayed || relayPid > 0);
  // A tenth of the rounds run untimed as warm-up; for 1000 rounds, that is 100. The first failure
  // stops both loops.
  for (int i = 0; ok && i < rounds / 10; ++i) ok = once();
  const double begin = nowMicros();
  for (int i = 0; ok && i < rounds; ++i) ok = once();
  const double elapsed = nowMicros() - begin;
  ::close(fd);
  reap(peer);
  reap(relayPid);
  // The result is the mean per round; for example, 20000 µs over 1000 rounds gives 20 µs. It is
  // NaN if any round failed or if rounds is 0.
  return ok && rounds > 0 ? elapsed / rounds : kNaN;
}

double cpuSeconds(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(file, text)) return kNaN;
  // The command name, in parentheses, may hold spaces: the fields are counted after it.
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return kNaN;
  // Skipping ") " makes the first token field 3. Field 2 is the command name, which may itself
  // contain spaces or parentheses.
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  // Fields 3 onwards; utime and stime are fields 14 and 15.
  for (int index = 3; index <= 15 && fields >> field; ++index) {
    if (index >= 14) ticks += std::stod(field);
  }
  const long perSecond = ::sysconf(_SC_CLK_TCK);
  // Ticks are converted to seconds; for example, 250 ticks at 100 per second gives 2.5 s.
  return perSecond > 0 ? ticks / static_cast<double>(perSecond) : kNaN;
}

}  // namespace qorvel::bench
