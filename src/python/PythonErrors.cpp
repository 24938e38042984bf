/*
 * Builds and keeps the module's DB API exception classes in a map keyed by short name with
 * case-insensitive order, and the map owns one reference to each class. TPythonErrorHandler can
 * send a raised error through a Python callable, passing it the connection, cursor, class and
 * value; without a callable the error is set directly. The free functions take the C++ exception
 * that is in flight and pick a class for it by name. They build a value that carries the message
 * and, for ECRError, an error_code attribute. A name that finds no class falls back to
 * ImportError, with text that names the missing class.
 */
#include "python/PythonErrors.h"

#include <strings.h>

#include <cstring>

#include <new>

#include "core/CRTypes.h"
#include "python/PythonModule.h"
#include "sqlite/LiteCallVirtual.h"

namespace ax {

bool TPythonErrorType::TNoCaseLess::operator()(const std::string& A,
                                               const std::string& B) const noexcept {
  // Names that differ only in case compare equal, so AddErrorClass rejects "error" once "Error"
  // exists.
  return strcasecmp(A.c_str(), B.c_str()) < 0;
}

TPythonErrorType::~TPythonErrorType() { ReleaseErrorClasses(); }

void TPythonErrorType::ReleaseErrorClasses() noexcept {
  // Drops the reference the map got from PyErr_NewExceptionWithDoc. Clearing the map afterwards
  // means a later call, such as the one in the destructor, cannot decrement a class twice.
  for (auto& [Name, Class] : FClasses) Py_XDECREF(Class);
  FClasses.clear();
}

PyObject* TPythonErrorType::AddErrorClass(const std::string& Name, PyObject* Base,
                                          const char* Doc) {
  // This is a C++ throw, not a Python error, unlike the nullptr return further down.
  if (FClasses.count(Name)) throw Exception("Duplicates not allowed");
  std::string ModuleName = "access";
  if (Owner()) ModuleName = Owner()->GetModuleInfo()->GetModuleName();
  // Python takes the part before the last dot as the class's __module__. With no owner, DataError
  // becomes "access.DataError".
  const std::string Full = ModuleName + "." + Name;
  PyObject* Class = PyErr_NewExceptionWithDoc(Full.c_str(), Doc, Base, nullptr);
  // A Python error is pending and nothing is stored.
  if (!Class) return nullptr;
  FClasses.emplace(Name, Class);
  return Class;
}

PyObject* TPythonErrorType::AddErrorClassOf(const std::string& Name, const std::string& BaseName,
                                            const char* Doc) {
  // The base must already be registered, so the order of Ready's entries matters.
  PyObject* Base = FindErrorClass(BaseName);
  if (!Base) return nullptr;
  return AddErrorClass(Name, Base, Doc);
}

PyObject* TPythonErrorType::FindErrorClass(const std::string& Name) const {
  auto It = FClasses.find(Name);
  return It == FClasses.end() ? nullptr : It->second;
}

PyObject* TPythonErrorType::GetErrorClassByIndex(int32_t Index) const {
  if (Index < 0 || Index >= GetErrorClassCount()) return nullptr;
  // The index follows case-insensitive sorted order, not the order of insertion. After Ready
  // alone, index 0 is DatabaseError and 9 is Warning. std::next walks the map, so each lookup is
  // linear in Index.
  return std::next(FClasses.begin(), Index)->second;
}

std::string TPythonErrorType::GetErrorNameByIndex(int32_t Index) const {
  if (Index < 0 || Index >= GetErrorClassCount()) return {};
  return std::next(FClasses.begin(), Index)->first;
}

// The module argument is ignored.
bool TPythonErrorType::Ready(PyObject*) {
  struct TEntry {
    const char* Name;
    const char* Base;  // nullptr: Python's Exception
    int32_t Doc;
  };
  // Every base is listed before the classes that derive from it, because AddErrorClassOf fails on
  // a base that is not yet present.
  static constexpr TEntry Entries[] = {
      {"Warning", nullptr, 47},           {"Error", nullptr, 48},
      {"InterfaceError", "Error", 49},    {"DatabaseError", "Error", 50},
      {"DataError", "DatabaseError", 51}, {"OperationalError", "DatabaseError", 52},
      {"IntegrityError", "DatabaseError", 53}, {"InternalError", "DatabaseError", 54},
      {"ProgrammingError", "DatabaseError", 55}, {"NotSupportedError", "DatabaseError", 56},
  };
  for (const TEntry& E : Entries) {
    PyObject* C = E.Base ? AddErrorClassOf(E.Name, E.Base, PythonDoc(E.Doc))
                         : AddErrorClass(E.Name, PyExc_Exception, PythonDoc(E.Doc));
    // Stops at the first failure, and classes added before it stay in the map.
    if (!C) return false;
  }
  return true;
}

namespace {

// A message as Python text: the bytes of a file name that are not UTF-8
// (any name the file system takes) become replacement characters rather
// than losing the whole message to a decoding error.
PyObject* MessageText(const char* Message, size_t Size) {
  return PyUnicode_DecodeUTF8(Message, Py_ssize_t(Size), "replace");
}

}  // namespace

PyObject* TPythonErrorType::CreateErrorValue(PyObject* Class, const std::exception& E) const {
  const char* What = E.what();
  // "N" hands the decoded text's reference to the call. A failed decode or construction leaves a
  // Python error set and returns nullptr.
  PyObject* Value = PyObject_CallFunction(Class, "N", MessageText(What, std::strlen(What)));
  if (!Value) return nullptr;
  if (const auto* CR = dynamic_cast<const ECRError*>(&E))
    SetAttrText(Value, "error_code", std::to_string(CR->ErrorCode));
  return Value;
}

// ---------------------------------------------------------------------------

TPythonErrorHandler::~TPythonErrorHandler() { Py_XDECREF(FHandler); }

void TPythonErrorHandler::SetHandler(PyObject* Callable) {
  // Passing None removes the handler.
  if (Callable == Py_None) Callable = nullptr;
  if (Callable == FHandler) return;
  // The increment comes before the decrement, so the old reference is dropped only after the new
  // one is held.
  Py_XINCREF(Callable);
  Py_XDECREF(FHandler);
  FHandler = Callable;
}

void TPythonErrorHandler::CallHandler(PyObject* Class, PyObject* Arg) {
  PyObject* Connection = Py_None;
  PyObject* Cursor = Py_None;
  // Owners that are not informative objects, or that return nullptr, pass None for both arguments.
  if (auto* Info = dynamic_cast<TPythonInformativeObject*>(FOwner)) {
    if (PyObject* C = Info->ErrorConnection()) Connection = C;
    if (PyObject* C = Info->ErrorCursor()) Cursor = C;
  }
  // The handler may replace itself; keep it alive for the call.
  PyObject* Handler = FHandler;
  Py_INCREF(Handler);
  // If the handler raises, R is null and the handler's own exception is the one left pending.
  PyObject* R = PyObject_CallFunctionObjArgs(Handler, Connection, Cursor, Class, Arg, nullptr);
  Py_DECREF(Handler);
  if (R) {
    Py_DECREF(R);
    // The handler returned normally: the failure still stands, so the DB API
    // exception is raised as without a handler.
    PyErr_SetObject(Class, Arg);
  }
}

void TPythonErrorHandler::RaiseErrorText(PyObject* Class, const std::string& Message) {
  PyObject* Text = MessageText(Message.data(), Message.size());
  // On a failed decode its Python error stays pending in place of the intended one.
  if (!Text) return;
  if (FHandler)
    CallHandler(Class, Text);
  else
    PyErr_SetObject(Class, Text);
  // PyErr_SetObject and the handler call hold their own references, so the text can be released
  // here.
  Py_DECREF(Text);
}

// Value stays owned by the caller.
void TPythonErrorHandler::RaiseErrorObject(PyObject* Class, PyObject* Value) {
  if (!FHandler) {
    PyErr_SetObject(Class, Value);
    return;
  }
  CallHandler(Class, Value);
}

// ---------------------------------------------------------------------------

// An object of the module with an error handler of its own.
TPythonInformativeObject::TPythonInformativeObject()
    : FErrorHandler(std::make_unique<TPythonErrorHandler>(this)) {}

TPythonInformativeObject::~TPythonInformativeObject() = default;

// ---------------------------------------------------------------------------

namespace {

// The class of a short name, or nullptr with Message replaced.
PyObject* FindClass(const std::string& Name, std::string& Message) {
  // ImportError is Python's own class and never a registered one.
  if (Name == "ImportError") return PyExc_ImportError;
  TPythonModuleType* R = TypeRegistry();
  TPythonErrorType* E = R ? R->ErrorType() : nullptr;
  PyObject* C = nullptr;
  if (E) {
    // The prefixed name is tried first, and the bare name is the fallback.
    C = E->FindErrorClass(E->GetErrorPrefix() + Name);
    if (!C) C = E->FindErrorClass(Name);
  }
  // The caller then raises ImportError with this text, and the original message is lost.
  if (!C) Message = "exception class \"" + Name + "\" does not exist";
  return C;
}

}  // namespace

void RaiseError(TPythonErrorHandler* Handler, const std::string& Name,
                const std::string& Message) {
  // A copy, because FindClass may overwrite it.
  std::string Text = Message;
  PyObject* C = FindClass(Name, Text);
  if (!C) C = PyExc_ImportError;
  if (Handler) Handler->RaiseErrorText(C, Text);
  else PyErr_SetString(C, Text.c_str());
}

void RaiseException(TPythonErrorHandler* Handler, const std::string& Name,
                    const std::exception& E) {
  std::string Text = E.what();
  // ImportError is raised as plain text, with no value object and no error_code.
  if (Name == "ImportError") {
    if (Handler) Handler->RaiseErrorText(PyExc_ImportError, Text);
    else PyErr_SetString(PyExc_ImportError, Text.c_str());
    return;
  }
  PyObject* C = FindClass(Name, Text);
  if (!C) {
    if (Handler) Handler->RaiseErrorText(PyExc_ImportError, Text);
    else PyErr_SetString(PyExc_ImportError, Text.c_str());
    return;
  }
  // FindClass found a class only through the registry's error type, so neither pointer is null
  // here.
  TPythonErrorType* ET = TypeRegistry()->ErrorType();
  if (PyObject* V = ET->CreateErrorValue(C, E)) {
    if (Handler) Handler->RaiseErrorObject(C, V);
    else PyErr_SetObject(C, V);
    Py_DECREF(V);
    return;
  }
  // Value construction failed. Its error is cleared and the plain message is raised instead,
  // without error_code.
  PyErr_Clear();
  if (Handler) Handler->RaiseErrorText(C, Text);
  else PyErr_SetString(C, Text.c_str());
}

// Memory that could not be had reads the same from every method, whichever
// part found it missing: the C++ library, the SQL engine, or the layers that
// say it themselves.
constexpr const char* kOutOfMemory = "Out of memory";

// Only instances of the module's Error whose args hold a single string are rewritten. For example,
// prefix "open: " and args ("no such table",) become ("open: no such table",).
void PrefixModuleErrorText(PyObject* Value, const std::string& Prefix) {
  std::string Unused;
  PyObject* Base = Value ? FindClass("Error", Unused) : nullptr;
  // An IsInstance result of -1 is an error, and it is cleared along with the other no-op cases.
  if (!Base || PyObject_IsInstance(Value, Base) != 1) {
    PyErr_Clear();
    return;
  }
  const TPythonOwned Args(PyObject_GetAttrString(Value, "args"));
  if (!Args.Get() || !PyTuple_Check(Args.Get()) || PyTuple_GET_SIZE(Args.Get()) != 1 ||
      !PyUnicode_Check(PyTuple_GET_ITEM(Args.Get(), 0))) {
    PyErr_Clear();
    return;
  }
  const TPythonOwned Head(MessageText(Prefix.data(), Prefix.size()));
  const TPythonOwned Text(Head.Get() ? PyUnicode_Concat(Head.Get(), PyTuple_GET_ITEM(Args.Get(), 0))
                                     : nullptr);
  const TPythonOwned NewArgs(Text.Get() ? PyTuple_Pack(1, Text.Get()) : nullptr);
  // Without memory for the longer text the error stays as it was.
  if (!NewArgs.Get() || PyObject_SetAttrString(Value, "args", NewArgs.Get()) < 0) PyErr_Clear();
}

void RaiseCurrentException(TPythonErrorHandler* Handler, const std::string& Name) {
  try {
    // Rethrows the exception being handled, so this must be called from inside a catch block.
    // Called elsewhere, std::terminate runs.
    throw;
  } catch (const EPythonRaised& E) {
    // The program's own exception goes back to it as it was raised.
    if (!E.Restore() && !PyErr_Occurred()) RaiseException(Handler, Name, E);
  } catch (const EPythonProgrammingError& E) {
    // These classes override Name. C++ takes the first handler that matches, so they come before
    // std::exception.
    RaiseException(Handler, "ProgrammingError", E);
  } catch (const EPythonDataError& E) {
    RaiseException(Handler, "DataError", E);
  } catch (const EPythonNotSupportedError& E) {
    RaiseException(Handler, "NotSupportedError", E);
  } catch (const EPythonInterfaceError& E) {
    RaiseException(Handler, "InterfaceError", E);
  } catch (const ESQLiteError& E) {
    if (E.IsOutOfMemory())
      RaiseException(Handler, Name, ESQLiteError(E.ErrorCode, kOutOfMemory));
    else
      // A value that its column cannot hold is a fault of the data,
      // whatever the failing operation would report otherwise.
      RaiseException(Handler, E.IsValueMismatch() ? "DataError" : Name, E);
  } catch (const std::bad_alloc&) {
    // A failed C++ allocation reads the same as an out-of-memory report from SQLite.
    RaiseException(Handler, Name, EOutOfMemory(kOutOfMemory));
  } catch (const std::exception& E) {
    RaiseException(Handler, Name, E);
  } catch (...) {
    StopIfThreadEnding();
    // An unknown thrown type carries no text, so a fixed message is raised under Name.
    RaiseError(Handler, Name, "Unknown error");
  }
}

}  // namespace ax
