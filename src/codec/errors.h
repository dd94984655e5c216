// The archive component's exception classes and their fixed messages, in
// one place. They live in the codec layer because the codecs raise three of
// them and the archive component, which raises the rest, sits on top.
#pragma once

#include "platform/exceptions.h"

namespace qx {

inline constexpr const char* kMsgBadDecodeTable = "Bad decode table in archive!";
inline constexpr const char* kMsgUnableToCompress = "Could not compress data";
inline constexpr const char* kMsgRleCompressionDisabled = "RLE compression disabled in this build";
inline constexpr const char* kMsgInvalidHeaderArchiveType = "Archive type must be caMulti";
inline constexpr const char* kMsgInvalidHeader = "Can't recognize compressed file header";
inline constexpr const char* kMsgBadChecksum = "Bad checksum during expansion -- data may be invalid";
inline constexpr const char* kMsgInvalidKey = "File locked -- valid key required";

#define QX_DECLARE_FIXED_EXCEPTION(Name, Text)                          \
  class Name : public Exception {                                       \
   public:                                                              \
    Name() : Exception(Text) {}                                         \
    explicit Name(std::string message) : Exception(std::move(message)) {} \
    const char* ClassName() const noexcept override { return #Name; }   \
  }

QX_DECLARE_FIXED_EXCEPTION(ELZHBadDecodeTable, kMsgBadDecodeTable);
QX_DECLARE_FIXED_EXCEPTION(EUnableToCompress, kMsgUnableToCompress);
// Its message is built from the method id (see RecognizeMethod), or is the
// fixed "RLE compression disabled in this build".
QX_DECLARE_FIXED_EXCEPTION(EUnrecognizedCompressionMethod, kMsgRleCompressionDisabled);
QX_DECLARE_FIXED_EXCEPTION(EInvalidHeaderArchiveType, kMsgInvalidHeaderArchiveType);
QX_DECLARE_FIXED_EXCEPTION(EInvalidHeader, kMsgInvalidHeader);
QX_DECLARE_FIXED_EXCEPTION(EBadChecksum, kMsgBadChecksum);
QX_DECLARE_FIXED_EXCEPTION(EInvalidKey, kMsgInvalidKey);

#undef QX_DECLARE_FIXED_EXCEPTION

}  // namespace qx

namespace qx {

// A damaged archive the walk cannot pass safely (negative sizes, a body that
// runs past the end of the file). The fixed classes above cover only what a
// well-formed archive can raise; this one names the damage.
QX_DECLARE_EXCEPTION(EArchiveDamaged, Exception);

}  // namespace qx
