// Code page conversions through the C library's iconv. The code pages go by
// their "CPnnn" names: "SHIFT_JIS" would map 5C to the yen sign, and no
// "//TRANSLIT" is ever asked for, so that nothing is replaced by a
// look-alike.
#include <iconv.h>
#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/codepage.h"
#include "platform/exceptions.h"

namespace qx::sys {

namespace {

std::string IconvName(uint32_t codePage) {
  return codePage == kCodePageUtf8 ? std::string("UTF-8") : "CP" + std::to_string(codePage);
}

class TConverter {
 public:
  TConverter(uint32_t to, uint32_t from) : cd_(iconv_open(IconvName(to).c_str(), IconvName(from).c_str())) {
    if (cd_ == reinterpret_cast<iconv_t>(-1)) {
      const int error = errno;
      throw EOSError("conversions between " + IconvName(from) + " and " + IconvName(to) +
                     " are not available on this system: " + std::strerror(error));
    }
  }
  ~TConverter() { iconv_close(cd_); }
  TConverter(const TConverter&) = delete;
  TConverter& operator=(const TConverter&) = delete;

  // The whole input converted, or the offset where conversion stopped.
  // faultLength gives the length of the character that failed there.
  template <typename FaultLength>
  TTextConversion Run(std::string_view input, FaultLength faultLength) {
    std::string output(input.size() * 4 + 16, '\0');
    char* in = const_cast<char*>(input.data());
    size_t inLeft = input.size();
    size_t done = 0;
    for (bool flushing = false;;) {
      char* out = output.data() + done;
      size_t outLeft = output.size() - done;
      // A null input flushes what a stateful converter (1258 composes
      // characters) still holds.
      const size_t result = flushing ? iconv(cd_, nullptr, nullptr, &out, &outLeft) : iconv(cd_, &in, &inLeft, &out, &outLeft);
      done = output.size() - outLeft;
      if (result != static_cast<size_t>(-1)) {
        if (flushing) break;
        flushing = true;
        continue;
      }
      if (errno == E2BIG) {
        output.resize(output.size() * 2);
        continue;
      }
      const size_t offset = input.size() - inLeft;
      const size_t length = errno == EINVAL ? inLeft : faultLength(offset);
      return {false, {}, offset, length};
    }
    output.resize(done);
    return {true, std::move(output), 0, 0};
  }

 private:
  iconv_t cd_;
};

bool DoubleByte(uint32_t codePage) { return codePage == 932 || codePage == 936 || codePage == 949 || codePage == 950; }

}  // namespace

TTextConversion DecodeCodePage(std::string_view bytes, uint32_t codePage) {
  if (codePage == kCodePageUtf8) return CheckUtf8(bytes);
  TConverter converter(kCodePageUtf8, codePage);
  TTextConversion result = converter.Run(bytes, [&](size_t offset) {
    return DoubleByte(codePage) && offset + 1 < bytes.size() && static_cast<unsigned char>(bytes[offset]) >= 0x80 ? 2 : 1;
  });
  if (!result.Ok) return result;
  // The C library refuses the bytes that other systems read as C1 controls;
  // should one come through all the same, it is refused here.
  for (size_t at = 0; at + 1 < result.Text.size(); ++at) {
    const auto lead = static_cast<unsigned char>(result.Text[at]);
    const auto next = static_cast<unsigned char>(result.Text[at + 1]);
    if (lead == 0xC2 && next >= 0x80 && next <= 0x9F) return {false, {}, 0, bytes.size()};
  }
  return result;
}

TTextConversion EncodeCodePage(std::string_view utf8, uint32_t codePage) {
  TTextConversion valid = CheckUtf8(utf8);
  if (!valid.Ok || codePage == kCodePageUtf8) return valid;
  for (size_t at = 0; at + 1 < utf8.size(); ++at) {
    const auto lead = static_cast<unsigned char>(utf8[at]);
    const auto next = static_cast<unsigned char>(utf8[at + 1]);
    if (lead == 0xC2 && next >= 0x80 && next <= 0x9F) return {false, {}, at, 2};
  }
  TConverter converter(codePage, kCodePageUtf8);
  return converter.Run(utf8, [&](size_t offset) { return std::max<size_t>(1, Utf8SequenceLength(utf8, offset)); });
}

TTextConversion SystemTextToUtf8(std::string_view text) { return CheckUtf8(text); }

TTextConversion Utf8ToSystemText(std::string_view utf8) { return CheckUtf8(utf8); }

std::string UpperCaseUtf8(std::string_view utf8) {
  // A locale of its own: the program's stays "C", whose case mapping knows
  // a-z alone.
  static const locale_t locale = [] {
    locale_t l = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (l == static_cast<locale_t>(0)) l = ::newlocale(LC_CTYPE_MASK, "C.utf8", static_cast<locale_t>(0));
    return l;
  }();
  if (!CheckUtf8(utf8).Ok) return std::string(utf8);
  std::string upper;
  char32_t code = 0;
  for (size_t at = 0; at < utf8.size();) {
    at += DecodeUtf8(utf8, at, code);
    if (locale != static_cast<locale_t>(0)) {
      code = static_cast<char32_t>(::towupper_l(static_cast<wint_t>(code), locale));
    } else if (code >= 'a' && code <= 'z') {
      code -= 'a' - 'A';
    }
    upper += EncodeUtf8(code);
  }
  return upper;
}

void UseUtf8SystemNames() {}

std::string SystemEncodingLabel() { return "UTF-8"; }

std::string SystemPathText(const std::filesystem::path& path) { return path.native(); }

std::filesystem::path SystemPath(const std::string& text) { return std::filesystem::path(text); }

std::optional<uint32_t> DefaultNameCodePage() { return std::nullopt; }

}  // namespace qx::sys
