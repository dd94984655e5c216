// Member names as Unicode text. An archive stores a member's name as the
// bytes of some code page; an installer that creates files through the
// wide functions of Windows decodes them first, so that a name comes out
// right whatever the ANSI code page of the machine is.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qx {

// The Windows number of UTF-8, the code page of names stored from Linux.
inline constexpr uint32_t kUtf8CodePage = 65001;

// Makes every path the library takes or gives as a std::string UTF-8 on
// Windows too (by default there it is in the ANSI code page); on other
// systems paths are UTF-8 already. Call it once at the start, before any
// thread runs.
void UseUtf8Paths();

// A member name stored in codePage as UTF-8 text, or nothing when its
// bytes are no text of that code page (then the archive was written in
// another one). UTF-8 names are only checked.
std::optional<std::string> MemberNameToUtf8(std::string_view name, uint32_t codePage);

}  // namespace qx
