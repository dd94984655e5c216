// What a codec run takes from the component that starts it: the key, the
// progress handler and the output limit. Public: the component and the
// archive writer take these types.
#pragma once

#include <cstdint>
#include <functional>

namespace qx {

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
};

}  // namespace qx
