#include "installer/file_io.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <optional>
#include <string>

#include "support/test_util.h"

namespace qx {
namespace {

#ifndef _WIN32
// Runs with TZ set to a zone with daylight saving time (a rule, so that no
// zone file is needed), and puts the machine's back afterwards.
class TZoneWithDst {
 public:
  explicit TZoneWithDst(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~TZoneWithDst() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

uint32_t PackDos(int year, int month, int day, int hour, int minute, int second) {
  return static_cast<uint32_t>((year - 1980) << 25 | month << 21 | day << 16 | hour << 11 | minute << 5 | second / 2);
}

// Setting a file's time from a local DOS stamp must give what mktime gives
// for it, also on the days the clocks change (a missing hour in spring, one
// that comes twice in autumn) and for a day out of range (31 February).
TEST(FileTime, SetsTheTimeThatMktimeGivesInEveryHourOfAYearWithClockChanges) {
  // The third shifts by two hours: a guard looking no further than an hour
  // from the time would miss its change.
  for (const char* zone : {"CET-1CEST,M3.5.0,M10.5.0/3", "EST5EDT,M3.2.0,M11.1.0", "UTC0TRS-2,M3.5.0/1,M10.5.0/3",
                           "UTC0"}) {
    TZoneWithDst inZone(zone);
    test::ScratchDir dir("qxtime");
    const auto file = dir.Path() / "f";
    std::ofstream(file) << "x";
    for (int month = 1; month <= 12; ++month) {
      for (int day = 1; day <= 31; ++day) {
        for (int hour = 0; hour < 24; ++hour) {
          const uint32_t stamp = PackDos(2026, month, day, hour, 30, 58);
          std::tm local{};
          local.tm_year = 126;
          local.tm_mon = month - 1;
          local.tm_mday = day;
          local.tm_hour = hour;
          local.tm_min = 30;
          local.tm_sec = 58;
          local.tm_isdst = -1;
          const std::time_t expected = std::mktime(&local);
          SetFileDosTime(file, stamp);
          struct stat st {};
          ASSERT_EQ(::stat(file.c_str(), &st), 0);
          ASSERT_EQ(st.st_mtime, expected)
              << zone << " 2026-" << month << "-" << day << " " << hour << ":30:58";
        }
      }
    }
  }
}
#endif

}  // namespace
}  // namespace qx
