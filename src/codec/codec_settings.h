// What a codec run takes from the component that starts it: the key, the
// progress handler and the output limit. Public: the component and the
// archive writer take these types.
#pragma once

#include <cstdint>
#include <functional>

namespace qx {

class TCodecWorkspace;  // codec tables a tool hands from one run to the next

// Gives up the rest of the time slice (the system's call; the default
// yield of every run).
void DefaultYieldTimeSlice();

// Progress handler: receives the percentage done; setting it to -1 stops the
// input.
using TShowProgressEvent = std::function<void(int32_t& PercentageDone)>;

struct TCodecSettings {
  int32_t Key = 0;
  TShowProgressEvent OnShowProgress;
  int32_t CompressMargin = 0;
  // Compress mode only: lift the output limit, so that a body of any size is
  // written (the archive tool's raw encoder uses this).
  bool UnlimitedOutput = false;
  // Called after each block read and before each block write to give up
  // the rest of the time slice, so that a host's other threads get a turn
  // during long runs; empty: no yields. The component keeps it; a
  // command-line tool, which has nothing else to run, leaves it empty (on a
  // busy machine each yield can cost a scheduler turn).
  using TYieldProc = void (*)();
  TYieldProc YieldTimeSlice = DefaultYieldTimeSlice;
  // Expand mode only: a decoder that needs input past SourceSize (bits it
  // would read as zeros, beyond its bit reader's look-ahead) fails the run
  // with EArchiveDamaged instead of expanding zeros, for readers that check
  // what they expand. Off: the component's own rule, which reads on.
  bool RefuseReadPastInput = false;
  // Tables to take over from the run before; empty: the run allocates its
  // own and releases them at its end.
  TCodecWorkspace* Workspace = nullptr;
};

}  // namespace qx
