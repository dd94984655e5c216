// The system's own description of a Win32 error code, for error messages.
#pragma once

#include <cstdint>
#include <string>

namespace qx::sys {

// The text FormatMessageA gives for code, without the trailing line break;
// "System error <code>" when the system has none.
std::string SystemErrorText(uint32_t code);

}  // namespace qx::sys
