// Preloaded into a program under test: counts its sched_yield calls (without
// yielding) and, as it ends, appends the count and a line end to the file
// that QX_YIELD_COUNT_FILE names.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace {

std::atomic<long> g_yields{0};

__attribute__((destructor)) void ReportYields() {
  const char* path = std::getenv("QX_YIELD_COUNT_FILE");
  if (path == nullptr) return;
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  char line[32];
  const int n = std::snprintf(line, sizeof line, "%ld\n", g_yields.load());
  if (n > 0) static_cast<void>(::write(fd, line, static_cast<size_t>(n)));
  ::close(fd);
}

}  // namespace

extern "C" int sched_yield() noexcept {
  g_yields.fetch_add(1);
  return 0;
}
