// The small class framework over the Python C API on which every Python type
// of the module stands: type-object classes that own one PyTypeObject and its
// method, member and get-set tables; implementing objects behind Python
// instances; the classification of Python values; sequences of arguments and
// results; and the helpers of reference counting and text.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <structmember.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "rtl/Exceptions.h"
#include "rtl/Object.h"

namespace ax {

class TPythonErrorHandler;
class TPythonModuleType;

// The kind of a Python value or type object.
enum TPythonType : uint8_t {
  ptUnknown,
  ptNone,
  ptType,
  ptLong,
  ptFloat,
  ptUnicode,
  ptBytes,
  ptBinary,
  ptDate,
  ptTime,
  ptDateTime,
  ptBool,
  ptTuple,
  ptList,
  ptDict,
  ptArray,
  ptDbType,
  ptDescription,
  ptCallable,
  ptIterator,
  ptSpecific,
  ptNaN,
  ptInfinity,
  ptNegInfinity,
  ptObject,
};

// Display names of the kinds, used in messages ("cannot add an item to the tuple").
const char* PythonTypeName(TPythonType Kind) noexcept;

// The families of dbtype objects; the ordinals are the family indexes.
enum TPythonDbType : uint8_t { pdString, pdBinary, pdNumber, pdDateTime, pdRowId, pdSpecific };

// An allocated copy of a C text that Python tables keep; nullptr stays nullptr.
// Freed with StrDispose.
char* StrNewCopy(const char* Text);
void StrDispose(char* Text) noexcept;

// ---------------------------------------------------------------------------
// Type-object classes

// Owner of a method table, which always ends in one all-zero record.
class TPythonCustomType : public TObject {
  AX_CLASS(TPythonCustomType, TObject)
 public:
  TPythonCustomType();
  ~TPythonCustomType() override;
  TPythonCustomType(const TPythonCustomType&) = delete;
  TPythonCustomType& operator=(const TPythonCustomType&) = delete;

  void AddMethod(const char* Name, PyCFunction Fn, int Flags, const char* Doc);
  PyMethodDef* Methods() noexcept { return FMethods.data(); }

 private:
  std::vector<PyMethodDef> FMethods;
};

class TPythonObject;

// Owner of one Python type. The type record and its tables live as long as
// this object, which the type registry keeps for the whole process.
class TPythonObjectType : public TPythonCustomType {
  AX_CLASS(TPythonObjectType, TPythonCustomType)
 public:
  explicit TPythonObjectType(TPythonModuleType* Owner);
  ~TPythonObjectType() override;

  TPythonModuleType* Owner() const noexcept { return FOwner; }
  PyTypeObject* TypeObject() const noexcept { return FTypeObject; }
  PyObject* TypeAsObject() const noexcept { return reinterpret_cast<PyObject*>(FTypeObject); }

  void AddMember(const char* Name, int Type, Py_ssize_t Offset, int Flags, const char* Doc);
  void AddGetSet(const char* Name, getter Get, setter Set, const char* Doc, void* Closure);

  // A new implementing object of this type's instance class (nullptr for a
  // type without implementing objects).
  virtual std::unique_ptr<TPythonObject> NewInstanceObject();
  // Fills the type record in descendants, then readies it; true when ready.
  virtual bool Ready(PyObject* Arg);
  // A new Python instance of Type (a subclass of this type that Python
  // passes to the type's __new__; nullptr for this type itself) with its
  // implementing object linked both ways; nullptr with a Python error set
  // when allocation fails.
  virtual PyObject* CreateInstance(PyTypeObject* Type);

 protected:
  // The zeroed record of a new instance of Type (nullptr: this type), made
  // by the type's own allocator, so that a subclass's record has room for
  // its attributes and takes part in cycle collection; nullptr with a
  // TypeError set for a type that is not this one or a subclass of it.
  PyObject* AllocInstance(PyTypeObject* Type);
  // Sets the name, basic size, flags, doc and the three tables.
  void FillType(const char* Name, Py_ssize_t BasicSize, const char* Doc);

 private:
  TPythonModuleType* FOwner = nullptr;
  PyTypeObject* FTypeObject = nullptr;
  std::vector<PyMemberDef> FMembers;
  std::vector<PyGetSetDef> FGetSets;
};

class TPythonSequenceType : public TPythonObjectType {
  AX_CLASS(TPythonSequenceType, TPythonObjectType)
 public:
  using TPythonObjectType::TPythonObjectType;

 protected:
  PySequenceMethods FSequenceMethods{};
};

// ---------------------------------------------------------------------------
// Implementing objects

class TPythonObject : public TObject {
  AX_CLASS(TPythonObject, TObject)
 public:
  TPythonObject() = default;
  ~TPythonObject() override = default;
  TPythonObject(const TPythonObject&) = delete;
  TPythonObject& operator=(const TPythonObject&) = delete;

  // The Python instance; borrowed, the Python side owns it.
  PyObject* GetPyObject() const noexcept { return FPyObject; }
  void SetPyObject(PyObject* Obj) noexcept { FPyObject = Obj; }

 private:
  PyObject* FPyObject = nullptr;
};

// An object that reports its failures through an error handler of its own.
class TPythonInformativeObject : public TPythonObject {
  AX_CLASS(TPythonInformativeObject, TPythonObject)
 public:
  TPythonInformativeObject();
  ~TPythonInformativeObject() override;
  TPythonErrorHandler* ErrorHandler() const noexcept { return FErrorHandler.get(); }
  // The Python connection and cursor that a failure of this object is
  // reported with to a Python error handler; borrowed, nullptr for None.
  virtual PyObject* ErrorConnection() const { return nullptr; }
  virtual PyObject* ErrorCursor() const { return nullptr; }

 private:
  std::unique_ptr<TPythonErrorHandler> FErrorHandler;
};

// An object that holds type-cast rules (the connection and the cursor).
class TPythonDbObject : public TPythonInformativeObject {
  AX_CLASS(TPythonDbObject, TPythonInformativeObject)
 public:
  virtual void AddTypeCast(uint16_t DBType, uint16_t DataType, int32_t Length);
  virtual void AddTypeCast(const std::string& ColumnName, uint16_t DataType, int32_t Length);
  virtual void ClearTypeCast();
};

// The record of a Python instance whose type reaches its implementing object:
// the standard header, one word whose use belongs to the type, and the
// implementing object.
struct TPyInstanceRecord {
  PyObject_HEAD
  void* Word;
  TPythonObject* Impl;
};
static_assert(sizeof(TPyInstanceRecord) == 32, "instance records are four words");
constexpr Py_ssize_t InstanceWordOffset = offsetof(TPyInstanceRecord, Word);

inline TPyInstanceRecord* InstanceRecord(PyObject* Obj) noexcept {
  return reinterpret_cast<TPyInstanceRecord*>(Obj);
}

// ---------------------------------------------------------------------------
// Classification

TPythonType GetPythonType(PyObject* Obj);
TPythonType GetPythonTypeOfType(PyTypeObject* Type);

// The body of the addtypecast method of a connection and of a cursor: rules
// from a code, a column name, a description item, a dbtype family, a tuple
// or list of those, or a dict of them to targets. None, or nullptr with a
// Python error set.
PyObject* ParseTypeCastArgs(TPythonDbObject* Object, PyObject* Args);

// ---------------------------------------------------------------------------
// Helpers

// Sets an attribute to a str built from 8-bit (UTF-8) text; a value that
// cannot be built leaves the attribute unset and no error pending.
void SetAttrText(PyObject* Obj, const char* Name, const std::string& Value);
// A new bytes object: the UTF-8 encoding of a str, the bytes object itself,
// nullptr for anything else.
PyObject* AsUtf8Bytes(PyObject* Obj);
// The UTF-8 text of a str or the bytes of a bytes object; empty otherwise.
std::string PyTextToString(PyObject* Obj);
// The message of the pending Python error (empty when it has none), which
// is cleared.
std::string TakePythonErrorText();

// An exception that the program's own Python code raised while the module ran
// it (a row's __len__, a mapping's keys, a value's __index__), taken out of
// the interpreter at once so that no other Python call sees it pending. The
// entry point gives it back to Python unchanged (RaiseCurrentException): the
// program catches its own error, or a refusal of the module raised inside that
// code, as the very object that was raised. Its message names the class.
class EPythonRaised : public Exception {
  AX_CLASS(EPythonRaised, Exception)
 public:
  // Takes the pending Python error; requires the interpreter lock.
  EPythonRaised();
  // Makes the exception the pending Python error again; true when it did so,
  // false when a copy of this object restored it already.
  bool Restore() const;
  // The exception taken (borrowed; nullptr once restored or when none).
  PyObject* Value() const noexcept;

 private:
  struct TState;
  std::shared_ptr<TState> FState;
};

// A reference the holder owns (nullptr allowed), released when the holder
// goes, on every path out of the scope that made it.
class TPythonOwned {
 public:
  explicit TPythonOwned(PyObject* Obj) noexcept : FObj(Obj) {}
  ~TPythonOwned() { Py_XDECREF(FObj); }
  TPythonOwned(const TPythonOwned&) = delete;
  TPythonOwned& operator=(const TPythonOwned&) = delete;
  PyObject* Get() const noexcept { return FObj; }

 private:
  PyObject* FObj;
};

// Throws the pending Python error as EPythonRaised.
[[noreturn]] void ThrowPythonError();
// The adjusted exponent of a finite decimal.Decimal (its own adjusted(): the
// power of ten of its first digit), held to the 64-bit range; what the
// method raises is thrown as EPythonRaised.
int64_t DecimalAdjustedExponent(PyObject* Obj);
// For a Python error that may only say "no" to a question put to an object
// (no buffer, no such attribute): an exception that is not an Exception
// (KeyboardInterrupt, SystemExit) is the program stopping, and a
// RecursionError says the question could not be put: both are thrown as
// EPythonRaised; any other is cleared.
void ClearUnlessStopping();

// Takes the interpreter lock back for a thread that let it go
// (PyEval_RestoreThread). Once the interpreter has begun to end, Python ends
// any other thread that asks for the lock by unwinding its stack
// (pthread_exit), which a C++ frame that may not throw (a destructor) turns
// into std::terminate, and which would run destructors that touch Python
// objects without the lock: such a thread instead stops here for good,
// touching nothing, until the process ends. Never returns without the lock.
void RestoreInterpreter(PyThreadState* State);
// PyGILState_Ensure under the same rule.
PyGILState_STATE EnsureInterpreter();
// First in a handler that catches everything: Python's unwind of a thread
// it ends (above) may also start inside the caller's code that a call runs
// (a generator of rows, a sequence's __getitem__) and reach the handler; it
// carries no C++ exception, and a handler that ends without passing it on
// aborts the process. Such a thread stops here for good, as above.
void StopIfThreadEnding();

// While it lives, the calling thread runs without the interpreter lock, so
// that other Python threads run meanwhile: nothing inside may touch a Python
// object or call the Python API. A callback of the engine that must reach
// Python (the signal check) takes the lock back itself (PyGILState_Ensure).
// Every call into the engine that can wait for a lock on a file shared
// through the cache runs so: the thread that holds that lock may be waiting
// for the interpreter lock in such a callback. A thread that does not hold
// the interpreter lock keeps running without it.
class TWithoutInterpreter {
 public:
  TWithoutInterpreter() : FState(PyGILState_Check() ? PyEval_SaveThread() : nullptr) {}
  ~TWithoutInterpreter() {
    if (FState) RestoreInterpreter(FState);
  }
  TWithoutInterpreter(const TWithoutInterpreter&) = delete;
  TWithoutInterpreter& operator=(const TWithoutInterpreter&) = delete;

 private:
  PyThreadState* FState;
};
// Positional plus keyword argument count; nullptr and None count as empty.
Py_ssize_t GetArgCount(PyObject* Args, PyObject* Kwds);

// ---------------------------------------------------------------------------
// Sequences

// A uniform view of a Python argument (tuple, list, dict, array, iterator or
// a single value) or of a result container the module fills.
class TPythonSequence : public TObject {
  AX_CLASS(TPythonSequence, TObject)
 public:
  // Wraps an argument; takes its own reference to Obj.
  explicit TPythonSequence(PyObject* Obj);
  // A new result container of Kind (tuple, list or dict).
  static std::unique_ptr<TPythonSequence> CreateNew(TPythonType Kind, Py_ssize_t Count,
                                                    Py_ssize_t RowSize);
  ~TPythonSequence() override;
  TPythonSequence(const TPythonSequence&) = delete;
  TPythonSequence& operator=(const TPythonSequence&) = delete;

  TPythonType Kind() const noexcept { return FKind; }
  PyObject* Obj() const noexcept { return FObj; }
  Py_ssize_t Count() const noexcept { return FCount; }
  Py_ssize_t RowSize() const noexcept { return FRowSize; }
  Py_ssize_t Position() const noexcept { return FPosition; }

  // A borrowed item; Key is the dict key's text for a dict (else empty).
  // None is returned with a new reference for ptNone.
  PyObject* GetItem(Py_ssize_t Index, std::string& Key);
  PyObject* GetValue(Py_ssize_t Index);
  // Each takes over the item's reference.
  void Append(PyObject* Item);
  void SetCell(Py_ssize_t Row, Py_ssize_t Column, PyObject* Item);
  void SetItemString(const std::string& Key, PyObject* Item);

 private:
  TPythonSequence() = default;

  TPythonType FKind = ptUnknown;
  PyObject* FObj = nullptr;
  Py_ssize_t FCount = 0;
  Py_ssize_t FRowSize = 0;
  Py_ssize_t FPosition = 0;
};

}  // namespace ax
