// The installer of the timed setups: writes the monotonic clock, in
// nanoseconds, to the file named by QX_BENCH_STAMP and exits at once.
#include <cstdio>
#include <cstdlib>
#include <ctime>

int main() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const char* path = std::getenv("QX_BENCH_STAMP");
  if (path == nullptr) return 2;
  std::FILE* out = std::fopen(path, "w");
  if (out == nullptr) return 2;
  std::fprintf(out, "%lld\n", static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
  return std::fclose(out) == 0 ? 0 : 2;
}
