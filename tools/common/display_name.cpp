#include "common/display_name.h"

namespace qx::tools {

std::string DisplayName(std::string_view name) {
  std::string text;
  text.reserve(name.size());
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7F) {
      text += c;
      continue;
    }
    text += '\\';
    switch (byte) {
      case '\a': text += 'a'; break;
      case '\b': text += 'b'; break;
      case '\t': text += 't'; break;
      case '\n': text += 'n'; break;
      case '\v': text += 'v'; break;
      case '\f': text += 'f'; break;
      case '\r': text += 'r'; break;
      default:
        text += static_cast<char>('0' + (byte >> 6));
        text += static_cast<char>('0' + ((byte >> 3) & 7));
        text += static_cast<char>('0' + (byte & 7));
        break;
    }
  }
  return text;
}

}  // namespace qx::tools
