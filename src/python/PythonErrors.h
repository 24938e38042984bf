// The DB API exception classes of the module and the one road by which a
// failure inside the module reaches Python: the error handler that the module
// instance, every connection and every cursor own.
#pragma once

#include <exception>
#include <map>
#include <string>
#include <utility>

#include "python/PythonTypes.h"
#include "rtl/Exceptions.h"

namespace ax {

// Owner of the exception classes; readying it creates them.
class TPythonErrorType : public TPythonObjectType {
  AX_CLASS(TPythonErrorType, TPythonObjectType)
 public:
  explicit TPythonErrorType(TPythonModuleType* Owner) : TPythonObjectType(Owner) {}
  ~TPythonErrorType() override;

  // Text tried before a bare class name when looking a class up.
  virtual std::string GetErrorPrefix() const { return {}; }
  bool Ready(PyObject* Arg) override;

  // Creates the class "<module>.<Name>" on Base; returns it (borrowed).
  PyObject* AddErrorClass(const std::string& Name, PyObject* Base, const char* Doc);
  PyObject* AddErrorClassOf(const std::string& Name, const std::string& BaseName,
                            const char* Doc);
  // Borrowed class object, or nullptr; names compare without regard to case.
  PyObject* FindErrorClass(const std::string& Name) const;
  int32_t GetErrorClassCount() const noexcept { return int32_t(FClasses.size()); }
  // In the list's order (sorted by name without regard to case); nullptr or
  // empty outside the list.
  PyObject* GetErrorClassByIndex(int32_t Index) const;
  std::string GetErrorNameByIndex(int32_t Index) const;
  // A new exception value of Class for a caught exception (with error_code
  // for data-access errors), or nullptr when calling the class failed.
  PyObject* CreateErrorValue(PyObject* Class, const std::exception& E) const;
  void ReleaseErrorClasses() noexcept;

 private:
  struct TNoCaseLess {
    bool operator()(const std::string& A, const std::string& B) const noexcept;
  };
  std::map<std::string, PyObject*, TNoCaseLess> FClasses;
};

class TPythonErrorHandler : public TObject {
  AX_CLASS(TPythonErrorHandler, TObject)
 public:
  explicit TPythonErrorHandler(TPythonObject* Owner) : FOwner(Owner) {}
  ~TPythonErrorHandler() override;
  TPythonErrorHandler(const TPythonErrorHandler&) = delete;
  TPythonErrorHandler& operator=(const TPythonErrorHandler&) = delete;

  TPythonObject* Owner() const noexcept { return FOwner; }
  // Borrowed; None when no handler is set.
  PyObject* Handler() const noexcept { return FHandler ? FHandler : Py_None; }
  void SetHandler(PyObject* Callable);

  void RaiseErrorText(PyObject* Class, const std::string& Message);
  void RaiseErrorObject(PyObject* Class, PyObject* Value);
  void RaiseErrorClass(PyObject* Class, const std::string& Message) {
    RaiseErrorText(Class, Message);
  }
  void RaiseErrorValue(PyObject* Class, PyObject* Value) { RaiseErrorObject(Class, Value); }

 private:
  // Calls the Python handler with the owner's connection and cursor, the
  // class and Arg. When the handler returns without raising, the DB API
  // exception itself is raised, so the call never fails without an
  // exception set.
  void CallHandler(PyObject* Class, PyObject* Arg);

  TPythonObject* FOwner = nullptr;
  PyObject* FHandler = nullptr;
};

// Failures that are the program's own mistake or its data's, raised as the
// DB API class they name whatever class the entry point raises otherwise.
AX_EXCEPTION(EPythonDbError, Exception)
AX_EXCEPTION(EPythonProgrammingError, EPythonDbError)
AX_EXCEPTION(EPythonDataError, EPythonDbError)
AX_EXCEPTION(EPythonNotSupportedError, EPythonDbError)
AX_EXCEPTION(EPythonInterfaceError, EPythonDbError)

// Raise the class named Name (a short name, or "ImportError") with a text, or
// for a caught exception. A name that is not a class of the module gives
// ImportError "exception class "<Name>" does not exist".
void RaiseError(TPythonErrorHandler* Handler, const std::string& Name,
                const std::string& Message);
void RaiseException(TPythonErrorHandler* Handler, const std::string& Name,
                    const std::exception& E);
// The same for the exception being handled (call inside a catch block).
void RaiseCurrentException(TPythonErrorHandler* Handler, const std::string& Name);
// Puts Prefix before the text of Value when it is one of the module's own
// errors of a single text (a DataError of a value read), so that it says
// where it happened; the program's own exceptions are left as raised.
void PrefixModuleErrorText(PyObject* Value, const std::string& Prefix);

// Runs Fn and returns its result. An exception from it is raised as the class
// named ErrorName through the handler HandlerFor() gives (asked only then),
// and the result is nullptr.
template <class THandlerFor, class F>
PyObject* GuardedCall(THandlerFor&& HandlerFor, const char* ErrorName, F&& Fn) {
  try {
    return Fn();
  } catch (...) {
    RaiseCurrentException(HandlerFor(), ErrorName);
    return nullptr;
  }
}

}  // namespace ax
