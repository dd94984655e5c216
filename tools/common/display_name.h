// Names from archives and file systems as they may be shown on a terminal.
#pragma once

#include <string>
#include <string_view>

namespace qx::tools {

// The name with its control bytes (00-1F, 7F) written as C escapes: \a \b
// \t \n \v \f \r, the others as \ooo in octal. Everything else, the
// backslash (the archive's separator) and bytes from 80 up included, stays
// as it is, so that a crafted name can neither drive the terminal nor fake
// a line. Applying it twice changes nothing more.
std::string DisplayName(std::string_view name);

}  // namespace qx::tools
