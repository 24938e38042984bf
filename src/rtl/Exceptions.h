// The run time's exception classes. Every exception of the system derives
// from ax::Exception, which carries a UTF-8 message and the run-time class
// information (ClassName) of the object model.
#pragma once

#include <exception>
#include <string>

#include "rtl/Object.h"

namespace ax {

class Exception : public std::exception, public TObject {
  AX_CLASS(Exception, TObject)
 public:
  Exception() = default;
  explicit Exception(std::string Msg) : Message_(std::move(Msg)) {}
  const std::string& Message() const noexcept { return Message_; }
  void SetMessage(std::string Msg) { Message_ = std::move(Msg); }
  const char* what() const noexcept override { return Message_.c_str(); }

 private:
  std::string Message_;
};

// Declares an exception class that adds nothing to its parent but its name.
#define AX_EXCEPTION(Name_, Parent_)   \
  class Name_ : public Parent_ {       \
    AX_CLASS(Name_, Parent_)           \
   public:                             \
    using Parent_::Parent_;            \
  };

AX_EXCEPTION(EAbort, Exception)
AX_EXCEPTION(EOutOfMemory, Exception)
AX_EXCEPTION(EAbstractError, Exception)       // "Abstract Error"
AX_EXCEPTION(EAssertionFailed, Exception)
AX_EXCEPTION(EConvertError, Exception)
AX_EXCEPTION(EIntOverflow, Exception)
AX_EXCEPTION(EDivByZero, Exception)
AX_EXCEPTION(EZeroDivide, Exception)
AX_EXCEPTION(EOverflow, Exception)
AX_EXCEPTION(EInvalidCast, Exception)         // "Invalid class typecast"
AX_EXCEPTION(EInvalidOperation, Exception)
AX_EXCEPTION(EInvalidPointer, Exception)
AX_EXCEPTION(ENotSupportedException, Exception)
AX_EXCEPTION(EArgumentException, Exception)
AX_EXCEPTION(EArgumentOutOfRangeException, EArgumentException)
AX_EXCEPTION(EVariantError, Exception)
AX_EXCEPTION(EVariantTypeCastError, EVariantError)  // "Invalid variant type cast"
AX_EXCEPTION(EVariantOverflowError, EVariantError)
AX_EXCEPTION(EVariantInvalidOpError, EVariantError)
AX_EXCEPTION(EListError, Exception)           // "List index (%d) out of bounds"
AX_EXCEPTION(EStringListError, Exception)
AX_EXCEPTION(EStreamError, Exception)
AX_EXCEPTION(EReadError, EStreamError)        // "Stream read error"
AX_EXCEPTION(EWriteError, EStreamError)       // "Stream write error"
AX_EXCEPTION(EFileStreamError, EStreamError)
AX_EXCEPTION(EFOpenError, EFileStreamError)   // "Cannot open file \"%s\". %s"
AX_EXCEPTION(EFCreateError, EFileStreamError) // "Cannot create file \"%s\". %s"
AX_EXCEPTION(EInOutError, Exception)
AX_EXCEPTION(EOSError, Exception)
AX_EXCEPTION(EBcdException, Exception)
AX_EXCEPTION(EBcdOverflowException, EBcdException)

// Raises EAbstractError for a method a descendant must supply.
[[noreturn]] void AbstractError();

// Runs Fn and turns any exception into a stored exception_ptr, so that no C++
// exception crosses a C boundary (SQLite callbacks, the VFS, the Python C
// API). Returns true when Fn completed; on false, Error holds what was thrown
// and Message its text.
template <class F>
bool CatchAll(F&& Fn, std::exception_ptr* Error = nullptr,
              std::string* Message = nullptr) noexcept {
  try {
    Fn();
    return true;
  } catch (const std::exception& E) {
    if (Error) *Error = std::current_exception();
    if (Message) {
      try { *Message = E.what(); } catch (...) {}
    }
  } catch (...) {
    if (Error) *Error = std::current_exception();
    if (Message) {
      try { *Message = "Unknown error"; } catch (...) {}
    }
  }
  return false;
}

}  // namespace ax
