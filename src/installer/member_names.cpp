/*
 * Forwards both jobs to the platform code page layer; a failed decoding becomes std::nullopt
 * rather than partial text.
 */
#include "installer/member_names.h"

#include "platform/codepage.h"

namespace qx {

void UseUtf8Paths() { sys::UseUtf8SystemNames(); }

std::optional<std::string> MemberNameToUtf8(std::string_view name, uint32_t codePage) {
  sys::TTextConversion text = sys::DecodeCodePage(name, codePage);
  if (!text.Ok) return std::nullopt;
  return std::move(text.Text);
}

}  // namespace qx
