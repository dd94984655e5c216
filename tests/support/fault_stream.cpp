/*
 * Implements the fault-injecting wrappers and a count of open descriptors. TFaultStream logs each
 * call before it decides whether to fail. The logs therefore include failed calls, and their
 * length decides when failing starts.
 */
#include "support/fault_stream.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace qx::test {

TFaultStream::Call TFaultStream::Record(int32_t count) {
  return {inner_.Position(), count, Watch != nullptr ? Watch->Size() : -1};
}

int32_t TFaultStream::Read(void* buffer, int32_t count) {
  reads_.push_back(Record(count));
  // reads_ already holds this call. With FailRead 3, the first two reads pass and the third and
  // every later one fail.
  if (FailRead > 0 && static_cast<int>(reads_.size()) >= FailRead) {
    if (Kind == FaultKind::Raise) throw EReadError("Stream read error", StreamName());
    return 0;
  }
  return inner_.Read(buffer, count);
}

int32_t TFaultStream::Write(const void* buffer, int32_t count) {
  writes_.push_back(Record(count));
  if (FailWrite > 0 && static_cast<int>(writes_.size()) >= FailWrite) {
    if (Kind == FaultKind::Raise) throw EWriteError("Stream write error", StreamName());
    // Only the first failing write gets part of its bytes through.
    const bool first = static_cast<int>(writes_.size()) == FailWrite;
    return first ? inner_.Write(buffer, std::min(count, PartialWrite)) : 0;
  }
  return inner_.Write(buffer, count);
}

int32_t TShortReadStream::Read(void* buffer, int32_t count) {
  // Takes the limits in turn, and a limit of 0 or less counts as 1. A read therefore never returns
  // 0 while the inner stream still has data.
  const int32_t limit = std::max(1, limits_[next_++ % limits_.size()]);
  return inner_.Read(buffer, std::min(count, limit));
}

int OpenFileCount() {
  std::error_code ec;
  int count = 0;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) ++count;
  // Any error while opening or stepping through the listing gives -1, not a partial count.
  return ec ? -1 : count;
}

}  // namespace qx::test
