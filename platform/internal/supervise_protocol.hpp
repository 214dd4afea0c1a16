// How the process layer (platform/process.cpp) and the supervisor it starts every child under
// (platform/bin/supervise_main.cpp) speak: the descriptors the supervisor finds in place when it
// starts, and the format of what it writes back. Both sides include this header, so the numbers
// and the formats are written once. Header-only and needing nothing but the C++ library: the
// supervisor is linked statically and small.
#pragma once

#include <array>

namespace kelvra::platform::internal::supervise {

// The program's file name, beside the library that starts it or where the build put it.
inline constexpr const char* kProgramName = "kelvra_code_supervise";

// The read end of the engine's lifeline: a pipe whose write end only the engine holds, so that
// the supervisor reads end of file once the engine's process is gone, however it ended.
inline constexpr int kLifelineFd = 3;
// A close-on-exec status pipe: end of file once the program runs, or the errno of a failed exec
// (one int, native order).
inline constexpr int kStatusFd = 4;
// Optional, the report pipe: when it is open, what the program leaves running in the background
// lives on, and the supervisor writes one Report here as soon as the program ends.
inline constexpr int kReportFd = 5;
// With the report pipe, the read ends of the program's stdout and stderr pipes, which the
// supervisor drains once its owner has let go of the command (SIGUSR1), so that what the tree
// writes on costs the owner no descriptor.
inline constexpr int kDrainOutFd = 6;
inline constexpr int kDrainErrFd = 7;

// The first descriptor that is not part of the protocol: without the report pipe, and with it.
inline constexpr int kFirstFreeFd = kReportFd;
inline constexpr int kFirstFreeKeepingFd = kDrainErrFd + 1;

// What the report pipe carries: the program's wait status, and whether processes it left live on.
struct Report {
  int wait_status = 0;
  bool left_running = false;
};

// A Report as it goes through the pipe: two ints, native order (the second 1 or 0).
using ReportBytes = std::array<int, 2>;

inline ReportBytes encode_report(const Report& report) {
  return {report.wait_status, report.left_running ? 1 : 0};
}

inline Report decode_report(const ReportBytes& bytes) { return {bytes[0], bytes[1] != 0}; }

}  // namespace kelvra::platform::internal::supervise
