/*
 * Checks MatchPattern against shell-style glob cases, and PathMatchesPattern, which also accepts a
 * match on any trailing run of whole path components.
 */
#include "common/pattern.h"

#include <gtest/gtest.h>

namespace qx::tools {
namespace {

TEST(PatternTest, MatchesAsShellPatternsDo) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  // These cases fix the edge rules: * also crosses /, both ! and ^ negate a set, a ] right after [
  // is a member of it, a lone [ matches itself, a backslash makes * literal, and case matters.
  const Case cases[] = {
      {"*.o", "main.o", true},        {"*.o", "main.c", false},       {"*", "", true},
      {"a*b*c", "axxbyyc", true},     {"a*b*c", "axxbyy", false},     {"?.txt", "a.txt", true},
      {"?.txt", "ab.txt", false},     {"[abc].txt", "b.txt", true},   {"[a-c].txt", "d.txt", false},
      {"[!a-c].txt", "d.txt", true},  {"[^a].txt", "a.txt", false},   {"\\*.txt", "*.txt", true},
      {"\\*.txt", "a.txt", false},    {"[]]", "]", true},             {"[", "[", true},
      {"docs/*", "docs/a/b.txt", true}, {"*/b.txt", "docs/a/b.txt", true}, {"A.txt", "a.txt", false},
  };
  for (const Case& c : cases) EXPECT_EQ(MatchPattern(c.pattern, c.text), c.match) << c.pattern << " " << c.text;
}

TEST(PatternTest, PathsMatchAtAnyDepthAsTarHasIt) {
  // A pattern without / is tried against the last components at any depth.
  EXPECT_TRUE(PathMatchesPattern("*.o", "src/lib/x.o"));
  EXPECT_TRUE(PathMatchesPattern("build", "a/build"));
  EXPECT_TRUE(PathMatchesPattern("lib/x.o", "src/lib/x.o"));
  EXPECT_FALSE(PathMatchesPattern("rc/lib/x.o", "src/lib/x.o"));  // whole components only
  EXPECT_FALSE(PathMatchesPattern("build", "builds/a"));
}

}  // namespace
}  // namespace qx::tools
