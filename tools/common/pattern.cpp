/*
 * Matches shell patterns one character at a time: MatchSet reads a bracket expression for
 * MatchPattern, and PathMatchesPattern retries the whole match on each part of a path that follows
 * a "/".
 */
#include "common/pattern.h"

namespace qx::tools {

namespace {

// Matches one bracket expression at pattern[p] against c; sets next to the
// index behind it. A "[" without its "]" is taken as itself.
bool MatchSet(std::string_view pattern, size_t p, char c, size_t& next, bool& matched) {
  size_t i = p + 1;
  // A "!" or "^" right after "[" negates the set.
  const bool negated = i < pattern.size() && (pattern[i] == '!' || pattern[i] == '^');
  if (negated) ++i;
  bool found = false;
  bool first = true;
  // The first character of the set is a member even when it is "]", so "[]a]" holds "]" and "a".
  while (i < pattern.size() && (first || pattern[i] != ']')) {
    first = false;
    char low = pattern[i];
    if (low == '\\' && i + 1 < pattern.size()) low = pattern[++i];
    char high = low;
    // A range needs a character after "-" that is not "]": "[a-]" holds "a" and "-".
    if (i + 2 < pattern.size() && pattern[i + 1] == '-' && pattern[i + 2] != ']') {
      high = pattern[i + 2];
      if (high == '\\' && i + 3 < pattern.size()) high = pattern[++i + 2];
      i += 2;
    }
    const auto u = static_cast<unsigned char>(c);
    if (static_cast<unsigned char>(low) <= u && u <= static_cast<unsigned char>(high)) found = true;
    ++i;
  }
  // The caller then takes the "[" as a literal character.
  if (i >= pattern.size()) return false;  // no closing "]"
  next = i + 1;
  // A negated set matches when c was not found.
  matched = found != negated;
  return true;
}

}  // namespace

bool MatchPattern(std::string_view pattern, std::string_view text) {
  // Iterative matching with one backtrack point: the last "*".
  size_t p = 0;
  size_t t = 0;
  size_t starP = std::string_view::npos;
  size_t starT = 0;
  while (t < text.size()) {
    if (p < pattern.size()) {
      const char c = pattern[p];
      if (c == '*') {
        // The star first matches nothing; starT records where the text stood so that a mismatch
        // can retry.
        starP = ++p;
        starT = t;
        continue;
      }
      if (c == '?') {
        ++p;
        ++t;
        continue;
      }
      if (c == '[') {
        size_t next = 0;
        bool matched = false;
        if (MatchSet(pattern, p, text[t], next, matched)) {
          if (matched) {
            p = next;
            ++t;
            continue;
          }
        } else if (text[t] == '[') {
          ++p;
          ++t;
          continue;
        }
      } else {
        // A "\" at the very end of the pattern stands for itself.
        const bool escaped = c == '\\' && p + 1 < pattern.size();
        const char literal = escaped ? pattern[p + 1] : c;
        if (literal == text[t]) {
          p += escaped ? 2 : 1;
          ++t;
          continue;
        }
      }
    }
    // On a mismatch, the last star takes one more text character. For "*.o" against "a.o", "."
    // fails against "a", so the match restarts from text index 1 and succeeds.
    if (starP == std::string_view::npos) return false;
    p = starP;
    t = ++starT;
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool PathMatchesPattern(std::string_view pattern, std::string_view path) {
  if (MatchPattern(pattern, path)) return true;
  // "build" against "src/build": the whole path fails, then the part after the first "/" matches.
  for (size_t at = path.find('/'); at != std::string_view::npos; at = path.find('/', at + 1)) {
    if (MatchPattern(pattern, path.substr(at + 1))) return true;
  }
  return false;
}

}  // namespace qx::tools
