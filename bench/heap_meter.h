// Memory of a run: the heap bytes it holds at its peak (this binary counts
// every operator new and delete), and the peak resident size of a process.
#pragma once

#include <cstddef>

namespace qxbench {

// Counts the heap bytes allocated between its construction and Peak(), above
// what was held at its construction.
class HeapMeter {
 public:
  HeapMeter();
  size_t Peak() const;

 private:
  size_t base_;
};

// Peak resident set of this process in KiB (VmHWM), or 0 where unknown.
size_t PeakResidentKiB();

}  // namespace qxbench
