// What the two table programs (qorvel-bench on this machine, qorvel-vmbench in the test VM)
// share: the clock, medians, the rows they print for bench/run's table, CPU pinning, the direct
// and relayed round trips between processes, and what /proc tells of another process.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

namespace qorvel::bench {

// CLOCK_MONOTONIC in microseconds.
double nowMicros();

// The median of the samples (the mean of the middle two for an even count); NaN when empty.
double median(std::vector<double> samples);

// One line of bench/run's table, printed on standard output as
//   @row|FIGURE|VALUE|UNIT|RATIO|AGAINST
// VALUE is printed with `decimals` digits after the point; RATIO is value / reference with two
// digits ("-" when the reference is missing or not positive, or the value is NaN). bench/run
// aligns the columns. Figures that failed are printed as "failed".
void row(const std::string& figure, double value, const std::string& unit, int decimals,
         double ratio, const std::string& against);
// A row whose ratio is not against anything.
void row(const std::string& figure, double value, const std::string& unit, int decimals);
// value / reference, or NaN when either is missing or the reference is not positive.
double ratio(double value, double reference);
// "FIGURE, N=COUNT", the count with its thousands grouped ("N=10,000").
std::string withCount(const std::string& figure, long count);
// A line printed under the table: "@note|TEXT".
void note(const std::string& text);
// A heading over the rows that follow: "@section|TEXT".
void section(const std::string& text);

// Pins this process (and so what it starts afterwards) to CPU 0, or gives it back every CPU it
// had at the first call. False if the kernel refuses.
bool pinToCpu0(bool pinned);

// The sizes of a descriptor query frame and of its reply carrying `descriptor`, as the socket
// transport sends them to and from the serving process.
struct MessageSizes {
  size_t request = 0;
  size_t reply = 0;
};
MessageSizes descriptorQuerySizes(const char* descriptor);

// The mean time of one round trip, in microseconds, over `rounds` (after `rounds` / 10 untimed):
// this process writes a request of `sizes.request` bytes on a Unix stream socket, a forked peer
// reads it whole and answers `sizes.reply` bytes, in the `shape` given. NaN on failure.
enum class RoundTrip {
  kDirect,     // the peer blocks in read
  kRelayed,    // through a forked epoll relay that passes every byte on as it comes
  kEventLoop,  // the peer waits in epoll_wait first, the caller reads with a time limit
};
double roundTripMicros(RoundTrip shape, int rounds, const MessageSizes& sizes);

// utime + stime of a process from /proc/PID/stat, in seconds; NaN if unknown.
double cpuSeconds(pid_t pid);

}  // namespace qorvel::bench
