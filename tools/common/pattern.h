// Shell patterns as tar's --exclude takes them, the same on every system.
#pragma once

#include <string_view>

namespace qx::tools {

// Whether text matches the whole of pattern: "*" any run of characters
// ("/" included), "?" one character, "[abc]", "[a-z]" and "[!x]" (or
// "[^x]") one of a set, "\" takes the next character as it is.
bool MatchPattern(std::string_view pattern, std::string_view text);

// Whether a relative path ("/" separated) is excluded by pattern: the
// pattern matches the whole path or the part behind any "/", so that
// "*.o" and "build" match at any depth, as tar's do.
bool PathMatchesPattern(std::string_view pattern, std::string_view path);

}  // namespace qx::tools
