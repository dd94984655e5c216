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
// their own, so that a program can say which file failed.
class EStreamError : public Exception {
 public:
  EStreamError(std::string message, std::string fileName = {})
      : Exception(std::move(message)), fileName_(std::move(fileName)) {}
  const std::string& FileName() const noexcept { return fileName_; }
  const char* ClassName() const noexcept override { return "EStreamError"; }

 private:
  std::string fileName_;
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
