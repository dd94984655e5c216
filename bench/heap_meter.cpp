/*
 * Replaces the plain and array forms of global operator new and delete, so that those allocations
 * go through shared counters of the usable bytes in use and their peak. HeapMeter records the
 * in-use count and resets the peak to it, so Peak reports the highest growth since construction;
 * constructing another meter resets that shared peak.
 */
#include "heap_meter.h"

#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// The benchmark is single-threaded; plain counters suffice.
size_t gHeapInUse = 0;
size_t gHeapPeak = 0;

void* CountedAlloc(size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  // malloc_usable_size counts the real block, which may exceed the request.
  gHeapInUse += malloc_usable_size(p);
  if (gHeapInUse > gHeapPeak) gHeapPeak = gHeapInUse;
  return p;
}

void CountedFree(void* p) {
  if (p == nullptr) return;
  gHeapInUse -= malloc_usable_size(p);
  std::free(p);
}

}  // namespace

void* operator new(size_t size) { return CountedAlloc(size); }
void* operator new[](size_t size) { return CountedAlloc(size); }
void operator delete(void* p) noexcept { CountedFree(p); }
void operator delete[](void* p) noexcept { CountedFree(p); }
void operator delete(void* p, size_t) noexcept { CountedFree(p); }
void operator delete[](void* p, size_t) noexcept { CountedFree(p); }

namespace qxbench {

HeapMeter::HeapMeter() : base_(gHeapInUse) { gHeapPeak = gHeapInUse; }

size_t HeapMeter::Peak() const { return gHeapPeak - base_; }

size_t PeakResidentKiB() {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return 0;
  char line[256];
  size_t kib = 0;
  while (std::fgets(line, sizeof line, f) != nullptr)
    if (std::strncmp(line, "VmHWM:", 6) == 0) kib = std::strtoull(line + 6, nullptr, 10);
  std::fclose(f);
  return kib;
}

}  // namespace qxbench
