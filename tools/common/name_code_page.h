// Member names in the code page the installer reads them in. The archive
// has no field for it: whoever writes or reads an archive names it
// (--codepage), and without one names are stored and read as the bytes
// they are.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/exceptions.h"

namespace qx::tools {

// A name that cannot be converted; the message says which character or
// bytes, and in which code page.
QX_DECLARE_EXCEPTION(ENameNotConverted, Exception);

class TNameCodePage {
 public:
  // Names as their bytes are.
  TNameCodePage() = default;
  explicit TNameCodePage(uint32_t codePage) : codePage_(codePage) {}

  bool Converts() const { return codePage_.has_value(); }
  // "code page 1252", "UTF-8".
  std::string Label() const;

  // A name as it is checked and compared: decoded (UTF-8) with a code page,
  // so that separators, ":" and ".." are found on characters and never on
  // the trail byte of a double-byte character; the bytes without one.
  struct TName {
    std::string Stored;   // the bytes the archive holds
    std::string Decoded;  // the text the checks see
  };
  // A name as this system gives it (components joined with "\") for a new
  // member. Raises ENameNotConverted for a name that is not valid text here
  // or holds a character the code page lacks.
  TName Store(const std::string& systemName) const;
  // The text the checks see for a stored name; raises ENameNotConverted
  // when the bytes do not decode.
  std::string Decode(const std::string& stored) const;
  // Text typed here (a member asked for by name) as Decode gives names.
  std::string DecodeSystemText(const std::string& systemText) const;
  // The path a member is extracted to, relative to the target directory:
  // the rules of MemberRelativePath applied to the decoded name. Raises
  // EUnsafeMemberName or ENameNotConverted.
  std::filesystem::path RelativePath(const std::string& decoded) const;
  // A stored name for the terminal: its text here when it decodes, else its
  // bytes from 80 up escaped as \ooo. To be printed through DisplayName.
  std::string Shown(const std::string& stored) const;

 private:
  std::string SystemText(const std::string& decoded) const;

  std::optional<uint32_t> codePage_;
};

// The text with every byte from 80 up written as \ooo.
std::string EscapeHighBytes(const std::string& text);

}  // namespace qx::tools
