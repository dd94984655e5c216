// The end-to-end time of the built Setup with an LH5 installer member, beside
// the in-process floor: copying the payload and extracting the member.
#pragma once

#include <string>

#include "bench_data.h"

namespace qxbench {

struct SetupTiming {
  size_t MemberSize = 0;
  size_t BodySize = 0;
  double ToInstallerMs = 0;  // Setup started → installer running
  double SetupExitMs = 0;    // Setup started → Setup ended
  double ToInstallerBusyMs = 0;  // the same two with a busy loop running beside
  double SetupExitBusyMs = 0;
  double FloorMs = 0;        // in-process copy of the payload + extraction into a file
  double CopyMs = 0;         // of which the copy
  double DecodeMs = 0;       // the member's decode alone, memory to memory
  std::string Failure;       // set when the setup could not be timed
};

// Builds a setup whose installer member is the benchmark installer padded
// with padding to MemberSize bytes, stored as LH5, and times it; medians of
// repetitions.
SetupTiming TimeSetup(const Bytes& padding, size_t MemberSize, int repetitions);

}  // namespace qxbench
