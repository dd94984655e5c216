// The text of this program's paths and names on Windows, and the wide form
// the system's W functions take. The ANSI code page by default, as the A
// functions read it, so that the launcher and an installer hand on what
// they were given; UTF-8 once a tool has taken its command line as
// Unicode (CommandLineArguments), so that no name is limited to the
// characters of the ANSI code page.
#pragma once

#include <windows.h>

#include <string>

namespace qx::sys::win32 {

// CP_ACP, or CP_UTF8 after UseUtf8Names.
UINT NameCodePage();
void UseUtf8Names();

// A path in NameCodePage's text as the W functions take it, and back.
std::wstring WidePath(const std::string& path);
std::string NarrowPath(const wchar_t* text, size_t length);

}  // namespace qx::sys::win32
