/*
 * Provides the plumbing that every Python type of the module builds on. Type-object classes own a
 * heap-allocated PyTypeObject and their method, member and get-set tables, each kept
 * zero-terminated, and FillType points the record at those tables. CreateInstance allocates a
 * Python instance and links it both ways with a C++ implementing object. EPythonRaised carries a
 * taken Python error across C++ unwinding and can put it back. The interpreter-lock helpers park
 * threads that Python would end during shutdown. TPythonSequence gives one indexed view over
 * tuples, lists, dicts, arrays, iterators and single values.
 */
#include "python/PythonTypes.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <thread>

#include "rtl/SysUtils.h"

namespace ax {

namespace {

// The index of each name is the TPythonType ordinal it displays, so the order must follow the
// enum.
constexpr const char* TypeNames[] = {
    "Unknown", "None",     "type",      "int",          "float",        "Unicode",
    "bytes",   "binary",   "datetime.date", "datetime.time", "datetime.datetime", "bool",
    "tuple",   "list",     "dict",      "array.array",  "dbtype",       "description",
    "callable", "iterator", "specific", "NaN",          "Infinity",     "-Infinity",
    "Object"};
// Adding a kind to the enum without a name here fails the build, so the lookup below never runs
// off the table.
static_assert(std::size(TypeNames) == ptObject + 1);

// Frees the copied name and doc texts of a zero-terminated definition table, sentinel included,
// where both are null. It then empties the table.
template <class Rec>
void FreeTexts(std::vector<Rec>& Table) {
  for (auto& R : Table) {
    StrDispose(const_cast<char*>(R.name));
    StrDispose(const_cast<char*>(R.doc));
  }
  Table.clear();
}

}  // namespace

const char* PythonTypeName(TPythonType Kind) noexcept {
  // Any value past ptObject falls back to "Unknown" instead of indexing beyond the table.
  return Kind <= ptObject ? TypeNames[Kind] : TypeNames[ptUnknown];
}

char* StrNewCopy(const char* Text) {
  if (!Text) return nullptr;
  // The +1 copies the terminating zero as well.
  const size_t N = std::strlen(Text) + 1;
  char* R = static_cast<char*>(std::malloc(N));
  // A failed allocation becomes a C++ exception, so callers never receive a null for non-null
  // input.
  if (!R) throw EOutOfMemory("Out of memory");
  std::memcpy(R, Text, N);
  return R;
}

void StrDispose(char* Text) noexcept { std::free(Text); }

// ---------------------------------------------------------------------------

TPythonCustomType::TPythonCustomType() { FMethods.push_back(PyMethodDef{}); }

// The constructor's all-zero record ends the table, and Python scans the table until it reaches a
// null ml_name. Freeing that record's null texts is harmless.
TPythonCustomType::~TPythonCustomType() {
  for (auto& M : FMethods) {
    StrDispose(const_cast<char*>(M.ml_name));
    StrDispose(const_cast<char*>(M.ml_doc));
  }
}

void TPythonCustomType::AddMethod(const char* Name, PyCFunction Fn, int Flags, const char* Doc) {
  PyMethodDef M{};
  M.ml_name = StrNewCopy(Name);
  M.ml_meth = Fn;
  M.ml_flags = Flags;
  M.ml_doc = StrNewCopy(Doc);
  // Inserting before the last element keeps the zero record last. An insert may move the vector's
  // storage, so every AddMethod call must come before FillType takes Methods().
  FMethods.insert(FMethods.end() - 1, M);
}

TPythonObjectType::TPythonObjectType(TPythonModuleType* Owner) : FOwner(Owner) {
  // calloc leaves every slot of the record zero, as Python expects of a type filled by hand before
  // PyType_Ready.
  FTypeObject = static_cast<PyTypeObject*>(std::calloc(1, sizeof(PyTypeObject)));
  if (!FTypeObject) throw EOutOfMemory("Out of memory");
  // Both tables start with only their zero terminator, and AddMember and AddGetSet insert in front
  // of it.
  FMembers.push_back(PyMemberDef{});
  FGetSets.push_back(PyGetSetDef{});
}

TPythonObjectType::~TPythonObjectType() {
  for (auto& M : FMembers) {
    StrDispose(const_cast<char*>(M.name));
    StrDispose(const_cast<char*>(M.doc));
  }
  FreeTexts(FGetSets);
  // tp_name and tp_doc were copied by FillType with StrNewCopy, so they are released the same way
  // before the record itself.
  if (FTypeObject) {
    StrDispose(const_cast<char*>(FTypeObject->tp_name));
    StrDispose(const_cast<char*>(FTypeObject->tp_doc));
    std::free(FTypeObject);
  }
}

void TPythonObjectType::AddMember(const char* Name, int Type, Py_ssize_t Offset, int Flags,
                                  const char* Doc) {
  PyMemberDef M{};
  M.name = StrNewCopy(Name);
  M.type = Type;
  M.offset = Offset;
  M.flags = Flags;
  M.doc = StrNewCopy(Doc);
  // The insert goes before the terminator, as in AddMethod, so FillType must also follow every
  // AddMember call.
  FMembers.insert(FMembers.end() - 1, M);
}

void TPythonObjectType::AddGetSet(const char* Name, getter Get, setter Set, const char* Doc,
                                  void* Closure) {
  PyGetSetDef G{};
  G.name = StrNewCopy(Name);
  G.get = Get;
  G.set = Set;
  G.doc = StrNewCopy(Doc);
  G.closure = Closure;
  // The same ordering rule applies: FillType stores FGetSets.data(), which a later insert could
  // move.
  FGetSets.insert(FGetSets.end() - 1, G);
}

void TPythonObjectType::FillType(const char* Name, Py_ssize_t BasicSize, const char* Doc) {
  PyTypeObject* T = FTypeObject;
  // A type record that lives as long as the process, like a static type.
  reinterpret_cast<PyObject*>(T)->ob_refcnt = 1;
  T->tp_name = StrNewCopy(Name);
  T->tp_basicsize = BasicSize;
  // With BASETYPE set, Python code may subclass the type, which is why AllocInstance and the
  // tp_new functions accept a subclass.
  T->tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;
  T->tp_doc = StrNewCopy(Doc);
  // These three pointers refer into this object's vectors, so the type record is valid only while
  // this object lives and no further entries are added.
  T->tp_methods = Methods();
  T->tp_members = FMembers.data();
  T->tp_getset = FGetSets.data();
}

std::unique_ptr<TPythonObject> TPythonObjectType::NewInstanceObject() {
  // The base returns a plain TPythonObject, and descendants return their own instance class.
  return std::make_unique<TPythonObject>();
}

// PyType_Ready returns a negative value with a Python error set on failure. The argument is not
// used here.
bool TPythonObjectType::Ready(PyObject*) { return PyType_Ready(FTypeObject) >= 0; }

PyObject* TPythonObjectType::AllocInstance(PyTypeObject* Type) {
  // A null Type means this type itself.
  if (!Type) Type = FTypeObject;
  if (!PyType_IsSubtype(Type, FTypeObject)) {
    PyErr_Format(PyExc_TypeError, "%.100s is not a subtype of %.100s", Type->tp_name,
                 FTypeObject->tp_name);
    return nullptr;
  }
  // Allocating with the given type's tp_alloc sizes the record for that type, and it may be a
  // larger subclass.
  return Type->tp_alloc(Type, 0);
}

PyObject* TPythonObjectType::CreateInstance(PyTypeObject* Type) {
  // The implementing object is made first. If allocation then fails, the unique_ptr deletes it and
  // nothing leaks.
  std::unique_ptr<TPythonObject> Impl = NewInstanceObject();
  PyObject* Obj = AllocInstance(Type);
  if (!Obj) return nullptr;
  if (Impl) {
    Impl->SetPyObject(Obj);
    // From here the instance record owns the implementing object, and the type's dealloc has to
    // delete it.
    InstanceRecord(Obj)->Impl = Impl.release();
  }
  return Obj;
}

// ---------------------------------------------------------------------------

void TPythonDbObject::AddTypeCast(uint16_t, uint16_t, int32_t) {
  // The base class holds no rules, and classes that do hold them override all three methods.
  throw Exception("The AddTypeCast procedure must be overriden");
}

void TPythonDbObject::AddTypeCast(const std::string&, uint16_t, int32_t) {
  throw Exception("The AddTypeCast procedure must be overriden");
}

void TPythonDbObject::ClearTypeCast() {
  throw Exception("The ClearTypeCast procedure must be overriden");
}

// ---------------------------------------------------------------------------
// Helpers

void SetAttrText(PyObject* Obj, const char* Name, const std::string& Value) {
  // Both the conversion failure and the attribute failure are swallowed, so the caller never sees
  // a pending error from this helper.
  PyObject* S = PyUnicode_FromStringAndSize(Value.data(), Py_ssize_t(Value.size()));
  if (!S) {
    PyErr_Clear();
    return;
  }
  if (PyObject_SetAttrString(Obj, Name, S) < 0) PyErr_Clear();
  Py_DECREF(S);
}

PyObject* AsUtf8Bytes(PyObject* Obj) {
  // Both branches return a new reference. PyUnicode_AsUTF8String returns null with an error set
  // when the str cannot be encoded.
  if (Obj && PyUnicode_Check(Obj)) return PyUnicode_AsUTF8String(Obj);
  if (Obj && PyBytes_Check(Obj)) {
    Py_INCREF(Obj);
    return Obj;
  }
  return nullptr;
}

std::string PyTextToString(PyObject* Obj) {
  if (!Obj) return {};
  if (PyUnicode_Check(Obj)) {
    Py_ssize_t N = 0;
    // The pointer refers to UTF-8 text cached inside the str, and the length keeps any embedded
    // zero bytes when it is copied.
    const char* S = PyUnicode_AsUTF8AndSize(Obj, &N);
    if (!S) {
      PyErr_Clear();
      return {};
    }
    return std::string(S, size_t(N));
  }
  // A type that is neither str nor bytes yields empty text without raising.
  if (PyBytes_Check(Obj)) return std::string(PyBytes_AS_STRING(Obj), size_t(PyBytes_GET_SIZE(Obj)));
  return {};
}

std::string TakePythonErrorText() {
  PyObject *T = nullptr, *V = nullptr, *Tb = nullptr;
  // PyErr_Fetch hands over the three references and clears the indicator. With no error pending,
  // all three are null and the text stays empty.
  PyErr_Fetch(&T, &V, &Tb);
  std::string Text;
  if (V) {
    // Calling str() on the value can raise in turn. The PyErr_Clear below discards that error
    // along with the original.
    if (PyObject* S = PyObject_Str(V)) {
      Text = PyTextToString(S);
      Py_DECREF(S);
    }
  }
  PyErr_Clear();
  Py_XDECREF(T);
  Py_XDECREF(V);
  Py_XDECREF(Tb);
  return Text;
}

// The references of a taken Python error. The last copy of an EPythonRaised
// that still holds them may go away on any thread: it takes the interpreter
// lock to release them.
struct EPythonRaised::TState {
  // These three fields are owned references until Restore hands them back to Python and nulls
  // them.
  PyObject* Type = nullptr;
  PyObject* Value = nullptr;
  PyObject* Trace = nullptr;
  ~TState() {
    // After Restore, or when no error was pending, there is nothing to release, so the interpreter
    // lock is not taken.
    if (!Type && !Value && !Trace) return;
    const PyGILState_STATE G = EnsureInterpreter();
    Py_XDECREF(Type);
    Py_XDECREF(Value);
    Py_XDECREF(Trace);
    PyGILState_Release(G);
  }
};

// "Unknown error" remains the message when no error was pending or its type is not a type object.
EPythonRaised::EPythonRaised() : Exception("Unknown error"), FState(std::make_shared<TState>()) {
  PyErr_Fetch(&FState->Type, &FState->Value, &FState->Trace);
  // Normalizing turns a lazily-set error into an exception instance, so Value() returns an object
  // of the raised class.
  PyErr_NormalizeException(&FState->Type, &FState->Value, &FState->Trace);
  // The class name as the message, for whatever reports the failure in words:
  // the exception's text would run more of the program's code (its __str__).
  if (FState->Type && PyType_Check(FState->Type))
    SetMessage(std::string(reinterpret_cast<PyTypeObject*>(FState->Type)->tp_name) +
               " raised by the program's code");
  // Attaching the traceback to the value keeps it on the exception object that Value() exposes.
  if (FState->Trace && FState->Value) PyException_SetTraceback(FState->Value, FState->Trace);
}

bool EPythonRaised::Restore() const {
  if (!FState->Type) return false;
  // PyErr_Restore steals the three references. Nulling them makes TState's destructor skip them
  // and makes every copy sharing FState report false.
  PyErr_Restore(FState->Type, FState->Value, FState->Trace);
  FState->Type = FState->Value = FState->Trace = nullptr;
  return true;
}

PyObject* EPythonRaised::Value() const noexcept { return FState->Type ? FState->Value : nullptr; }

void ThrowPythonError() { throw EPythonRaised(); }

// For example, Decimal("123.45").adjusted() is 2 and Decimal("0.001").adjusted() is -3.
int64_t DecimalAdjustedExponent(PyObject* Obj) {
  const TPythonOwned Adjusted(PyObject_CallMethod(Obj, "adjusted", nullptr));
  if (!Adjusted.Get()) ThrowPythonError();
  int Overflow = 0;
  const long long Exponent = PyLong_AsLongLongAndOverflow(Adjusted.Get(), &Overflow);
  // On overflow the call returns -1 without an error, so -1 counts as a failure only when Overflow
  // is 0 and an error is pending.
  if (Overflow == 0 && Exponent == -1 && PyErr_Occurred()) ThrowPythonError();
  // An adjusted exponent beyond 64 bits is clamped to the nearest limit instead of failing.
  if (Overflow > 0) return std::numeric_limits<int64_t>::max();
  if (Overflow < 0) return std::numeric_limits<int64_t>::min();
  return Exponent;
}

namespace {

// A thread that the ending interpreter would end waits for the process to
// end instead.
[[noreturn]] void StopThreadForGood() {
  // The thread sleeps in hour-long steps forever, never returning into frames whose unwinding
  // Python started.
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace

// Python decides: the thread that ends the interpreter takes the lock as
// ever, any other one is ended by an unwind that starts inside the call.
// Leaving the handler would go on unwinding (or abort the process): the
// thread stays in it. The calls are C and raise no C++ exception, so the
// thread's forced unwind is the only thing that can arrive here, and there
// is nothing else to re-throw: it is caught with (...), which binds no
// reference to it (it has no C++ object, so a reference would be null).
void RestoreInterpreter(PyThreadState* State) {
  try {
    PyEval_RestoreThread(State);
  } catch (...) {
    StopThreadForGood();
  }
}

// A successful PyGILState_Ensure returns normally. Only Python's forced unwind of a thread that it
// ends leads into the handler.
PyGILState_STATE EnsureInterpreter() {
  try {
    return PyGILState_Ensure();
  } catch (...) {
    StopThreadForGood();
  }
}

void StopIfThreadEnding() {
  // Inside a catch-all handler, std::current_exception is empty only for the forced unwind, which
  // carries no C++ object. A real C++ exception returns here, and the handler proceeds.
  if (!std::current_exception()) StopThreadForGood();
}

void ClearUnlessStopping() {
  if (!PyErr_Occurred()) return;
  // RecursionError is a subclass of Exception, so it needs its own test. AttributeError is
  // cleared, while KeyboardInterrupt and RecursionError are thrown.
  if (!PyErr_ExceptionMatches(PyExc_Exception) || PyErr_ExceptionMatches(PyExc_RecursionError))
    ThrowPythonError();
  PyErr_Clear();
}

Py_ssize_t GetArgCount(PyObject* Args, PyObject* Kwds) {
  Py_ssize_t N = 0;
  // For example, the tuple (b"x",) with the dict {"value": y} gives 2.
  if (Args && Args != Py_None && PyTuple_Check(Args)) N += PyTuple_GET_SIZE(Args);
  if (Kwds && Kwds != Py_None && PyDict_Check(Kwds)) N += PyDict_GET_SIZE(Kwds);
  return N;
}

// ---------------------------------------------------------------------------
// Sequences

namespace {

[[noreturn]] void RaiseCannotAdd(TPythonType Kind) {
  // The pending Python error is cleared first, so none remains set while the C++ exception
  // unwinds.
  PyErr_Clear();
  throw Exception(Format("cannot add an item to the %s", {std::string(PythonTypeName(Kind))}));
}

}  // namespace

TPythonSequence::TPythonSequence(PyObject* Obj) : FObj(Obj) {
  // The view keeps its own reference for its whole life, and the destructor releases whatever FObj
  // holds by then.
  Py_XINCREF(FObj);
  FKind = GetPythonType(Obj);
  switch (FKind) {
    case ptUnknown:
      FCount = 0;
      break;
    case ptTuple:
    case ptList:
    case ptDict:
      // PyObject_Length counts entries for all three kinds, and for a dict that is its number of
      // keys.
      FCount = PyObject_Length(FObj);
      break;
    case ptArray: {
      // The array is replaced by a list of its items, so GetItem and Append can treat it as a
      // list. The array reference is released either way.
      PyObject* L = PyObject_CallMethod(FObj, "tolist", nullptr);
      Py_DECREF(FObj);
      FObj = L;
      if (!L) RaiseCannotAdd(FKind);
      FCount = PyList_GET_SIZE(L);
      break;
    }
    case ptIterator: {
      // Draining the iterator here fixes the count and allows random access, but it consumes the
      // caller's iterator.
      PyObject* L = PyList_New(0);
      if (!L) RaiseCannotAdd(FKind);
      // PyIter_Next returns null both at the end and on an error, so the error check follows the
      // loop.
      while (PyObject* Item = PyIter_Next(FObj)) {
        const int Rc = PyList_Append(L, Item);
        Py_DECREF(Item);
        if (Rc < 0) {
          Py_DECREF(L);
          RaiseCannotAdd(FKind);
        }
      }
      Py_DECREF(FObj);
      FObj = L;
      // The iterator's own error (its __next__ is the program's code)
      // reaches the program as itself.
      if (PyErr_Occurred()) {
        Py_CLEAR(FObj);
        ThrowPythonError();
      }
      FCount = PyList_GET_SIZE(L);
      break;
    }
    default:
      // Any other value, such as an int or a str, is a sequence of one item, itself.
      FCount = 1;
  }
}

std::unique_ptr<TPythonSequence> TPythonSequence::CreateNew(TPythonType Kind, Py_ssize_t Count,
                                                            Py_ssize_t RowSize) {
  std::unique_ptr<TPythonSequence> S(new TPythonSequence());
  S->FKind = Kind;
  // Negative row sizes become 0 and counts below 1 become 1. For example, Count 0 and RowSize -3
  // give one item with no row tuple.
  S->FRowSize = RowSize < 0 ? 0 : RowSize;
  S->FCount = Count < 1 ? 1 : Count;
  // With a row size of 0 every slot starts as None. Otherwise each slot starts as a fresh tuple of
  // RowSize empty slots for SetCell to fill.
  auto NewItem = [&]() -> PyObject* {
    if (S->FRowSize == 0) {
      Py_INCREF(Py_None);
      return Py_None;
    }
    return PyTuple_New(S->FRowSize);
  };
  switch (Kind) {
    case ptTuple:
    case ptList: {
      S->FObj = Kind == ptTuple ? PyTuple_New(S->FCount) : PyList_New(S->FCount);
      if (!S->FObj) RaiseCannotAdd(Kind);
      for (Py_ssize_t I = 0; I < S->FCount; ++I) {
        PyObject* Item = NewItem();
        if (!Item) RaiseCannotAdd(Kind);
        // The SET_ITEM macros steal Item's reference into the new container.
        if (Kind == ptTuple) PyTuple_SET_ITEM(S->FObj, I, Item);
        else PyList_SET_ITEM(S->FObj, I, Item);
      }
      break;
    }
    case ptDict:
      // A dict starts empty whatever Count is, and SetItemString fills it.
      S->FObj = PyDict_New();
      if (!S->FObj) RaiseCannotAdd(Kind);
      break;
    default:
      throw Exception("unsupported seqence type");
  }
  return S;
}

TPythonSequence::~TPythonSequence() { Py_XDECREF(FObj); }

// Key is cleared first, so it is empty for every kind except a dict.
PyObject* TPythonSequence::GetItem(Py_ssize_t Index, std::string& Key) {
  Key.clear();
  switch (FKind) {
    case ptNone:
      Py_INCREF(Py_None);
      return Py_None;
    case ptTuple:
      // An index outside the tuple returns null without setting a Python error.
      return Index >= 0 && Index < PyTuple_GET_SIZE(FObj) ? PyTuple_GET_ITEM(FObj, Index) : nullptr;
    case ptList:
    case ptArray:
    // Arrays and iterators are list-backed by the constructor, so the list macros apply to them
    // too.
    case ptIterator:
      return Index >= 0 && Index < PyList_GET_SIZE(FObj) ? PyList_GET_ITEM(FObj, Index) : nullptr;
    case ptDict: {
      Py_ssize_t Pos = 0, I = 0;
      PyObject *K = nullptr, *V = nullptr;
      // The dict is walked in insertion order until the Index-th entry, which takes time
      // proportional to Index.
      while (PyDict_Next(FObj, &Pos, &K, &V)) {
        if (I++ == Index) {
          Key = PyTextToString(K);
          return V;
        }
      }
      return nullptr;
    }
    default:
      // A single value answers every index with itself.
      return FObj;
  }
}

PyObject* TPythonSequence::GetValue(Py_ssize_t Index) {
  std::string Key;
  return GetItem(Index, Key);
}

void TPythonSequence::Append(PyObject* Item) {
  switch (FKind) {
    case ptTuple:
      // PyTuple_SetItem steals Item even when it fails and replaces the placeholder at FPosition.
      // Successive Appends therefore fill slots 0, 1, 2 and so on.
      if (PyTuple_SetItem(FObj, FPosition, Item) < 0) RaiseCannotAdd(FKind);
      break;
    case ptList:
    case ptArray:
    case ptIterator: {
      // PyList_Append does not steal, so the reference passed in is dropped after appending.
      const int Rc = PyList_Append(FObj, Item);
      Py_DECREF(Item);
      if (Rc < 0) RaiseCannotAdd(FKind);
      break;
    }
    default:
      // Other kinds discard the item, and FPosition stays unchanged.
      Py_XDECREF(Item);
      return;
  }
  ++FPosition;
}

void TPythonSequence::SetCell(Py_ssize_t Row, Py_ssize_t Column, PyObject* Item) {
  // Scalar kinds, which all come before ptTuple in the enum, and dicts take no cells, so their
  // item is dropped.
  if (FKind <= ptBool || FKind == ptDict) {
    Py_XDECREF(Item);
    return;
  }
  // With rows, Row selects the row tuple. Without rows, Column indexes the container itself, so
  // SetCell(0, 2, x) sets the third item.
  PyObject* Target = FRowSize != 0 ? GetValue(Row) : FObj;
  int Rc = -1;
  if (Target && PyTuple_Check(Target)) Rc = PyTuple_SetItem(Target, Column, Item);
  else if (Target && PyList_Check(Target)) Rc = PyList_SetItem(Target, Column, Item);
  else Py_XDECREF(Item);
  if (Rc < 0) RaiseCannotAdd(FKind);
  ++FPosition;
}

void TPythonSequence::SetItemString(const std::string& Key, PyObject* Item) {
  if (FKind == ptDict) {
    // PyDict_SetItemString does not steal, hence the release that follows.
    const int Rc = PyDict_SetItemString(FObj, Key.c_str(), Item);
    Py_DECREF(Item);
    if (Rc < 0) RaiseCannotAdd(FKind);
    return;
  }
  Py_XDECREF(Item);
}

}  // namespace ax
