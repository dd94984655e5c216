// Base exception class of the system and the stream layer's errors.
#pragma once

#include <exception>
#include <string>

namespace qx {

// Every failure of the system is an Exception: a fixed English message plus
// the name of its own class, which the unhandled-exception report shows.
class Exception : public std::exception {
 public:
  explicit Exception(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& Message() const noexcept { return message_; }
  virtual const char* ClassName() const noexcept { return "Exception"; }

 private:
  std::string message_;
};

#define QX_DECLARE_EXCEPTION(Name, Base)                                    \
  class Name : public Base {                                                \
   public:                                                                  \
    using Base::Base;                                                       \
    const char* ClassName() const noexcept override { return #Name; }       \
  }

// Stream errors keep the file name (empty for memory streams) in a field of
// their own, so that a program can say which file failed, and, when the
// system refused the operation, the system's error code and its text, so
// that it can say why ("No space left on device").
class EStreamError : public Exception {
 public:
  EStreamError(std::string message, std::string fileName = {}, int systemError = 0, std::string systemReason = {})
      : Exception(std::move(message)),
        fileName_(std::move(fileName)),
        systemReason_(std::move(systemReason)),
        systemError_(systemError) {}
  const std::string& FileName() const noexcept { return fileName_; }
  // The system's code: errno where the C library or a POSIX call failed, the
  // Win32 error code where a Win32 call did; 0 when the system was not asked.
  int SystemError() const noexcept { return systemError_; }
  // The system's description of SystemError(); empty when it is 0.
  const std::string& SystemReason() const noexcept { return systemReason_; }
  const char* ClassName() const noexcept override { return "EStreamError"; }

 private:
  std::string fileName_;
  std::string systemReason_;
  int systemError_;
};

// A short read-all ("Stream read error") or write-all ("Stream write error").
QX_DECLARE_EXCEPTION(EReadError, EStreamError);
QX_DECLARE_EXCEPTION(EWriteError, EStreamError);
// A file that could not be opened or created; the message names the path and
// the system's reason.
QX_DECLARE_EXCEPTION(EFOpenError, EStreamError);
QX_DECLARE_EXCEPTION(EFCreateError, EStreamError);

// Failures of the platform services (temporary path, temporary name, ...).
QX_DECLARE_EXCEPTION(EOSError, Exception);

}  // namespace qx
