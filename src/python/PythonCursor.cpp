#include "python/PythonCursor.h"

#include <algorithm>
#include <cstring>
#include <string_view>


#include "core/CRTimeStamp.h"
#include "python/PythonConnection.h"
#include "python/PythonErrors.h"
#include "python/PythonModule.h"
#include "python/PythonValues.h"
#include "rtl/DateUtils.h"
#include "rtl/FormatSettings.h"
#include "rtl/SysUtils.h"
#include "sqlite/LiteClassesVirtual.Command.h"
#include "sqlite/LiteClassesVirtual.Connection.h"

namespace ax {

namespace {

constexpr const char* StateNames[] = {"NEW",     "PREPARED", "PARAMETERS SET", "EXECUTED",
                                      "FETCHING", "FETCHED", "CLOSING",        "CLOSED"};

TPyCursorRecord* Rec(PyObject* Self) { return reinterpret_cast<TPyCursorRecord*>(Self); }

TPythonCursor* CursorOf(PyObject* Self) { return Rec(Self)->Impl; }

// The cursor's connection object, or nullptr once that object is being
// freed. A subclass of the connection type frees its attributes before the
// connection forgets its cursors, and code that this runs (a cursor's
// __del__) must not take a reference to an object whose count has reached
// zero: letting it go again would free the object a second time.
PyObject* ConnectionObject(PyObject* Self) noexcept {
  PyObject* C = Rec(Self)->Connection;
  return C && Py_REFCNT(C) > 0 ? C : nullptr;
}

TPythonErrorHandler* HandlerOf(PyObject* Self) {
  TPythonCursor* C = CursorOf(Self);
  return C ? C->ErrorHandler() : ModuleErrorHandler();
}

// The text of an operation with the characters of code 32 and below removed
// at both ends.
std::string_view TrimOperation(std::string_view Text) {
  size_t B = 0, E = Text.size();
  while (B < E && static_cast<unsigned char>(Text[B]) <= 32) ++B;
  while (E > B && static_cast<unsigned char>(Text[E - 1]) <= 32) --E;
  return Text.substr(B, E - B);
}

std::string TrimOperation(const std::string& Text) {
  return std::string(TrimOperation(std::string_view(Text)));
}

// The message of a call on a closed cursor; Why says why it was closed when
// the program did not close it itself (nullptr: nothing to add).
std::string ClosedCursorText(const char* Why) {
  return Why ? std::string("the cursor already closed: ") + Why : "the cursor already closed";
}

// The guard every entry point calls first. Kinds: 1 parameter declarations,
// 3 execution, 4 fetching, 7 closing and row-type changes.
bool CheckState(PyObject* Self, int Kind) {
  TPythonCursor* C = CursorOf(Self);
  // In a child made by fork while a thread of the parent was closing, no
  // such thread is left to wait for: the call goes on as any call on an
  // inherited connection does (a close returns quietly, the rest is refused).
  if (C && C->State() == psClosing && !Rec(Self)->Closed &&
      !(C->Connection() && C->Connection()->InUseAtFork())) {
    // Another thread is closing the cursor (its connection's close closes
    // it) and lets the interpreter go while it frees the results: nothing of
    // them is read before that close has ended. Waiting for the connection's
    // use waits for it; the call then fails as on a closed connection, or as
    // on a closed cursor when the connection stays open.
    try {
      TCursorUse Use(*C);
    } catch (...) {
      StopIfThreadEnding();
      RaiseCurrentException(C->ErrorHandler(), "InterfaceError");
      return false;
    }
  }
  if (!C || C->State() == psClosed || Rec(Self)->Closed) {
    RaiseError(HandlerOf(Self), "InterfaceError",
               ClosedCursorText(C && !Rec(Self)->Closed ? C->CloseReason() : nullptr));
    return false;
  }
  // A cursor whose __init__ never ran (made by __new__, or by a subclass
  // whose __init__ Python skips) or was refused has no results to work on.
  if (!C->Connection()) {
    RaiseError(HandlerOf(Self), "InterfaceError", "the cursor is not initialized");
    return false;
  }
  if (C->ClosePending()) {
    try {
      C->CheckNotClosed();
    } catch (...) {
      StopIfThreadEnding();
      RaiseCurrentException(C->ErrorHandler(), "InterfaceError");
    }
    return false;
  }
  if (Kind == 3 && !C->Name().empty() && C->State() >= psExecuted) {
    RaiseError(C->ErrorHandler(), "ProgrammingError",
               "named cursor can not be executed more than once");
    return false;
  }
  if (Kind == 4) {
    if (C->State() < psExecuted) {
      RaiseError(C->ErrorHandler(), "ProgrammingError",
                 "cannot fetch from a cursor which is not executed yet");
      return false;
    }
    if (!C->IsRowsReturned()) {
      RaiseError(C->ErrorHandler(), "ProgrammingError", "the cursor does not return rows");
      return false;
    }
  }
  return true;
}

// False with ProgrammingError when an operation text has no UTF-8 form (a
// lone surrogate): the engine would see other text than the program wrote.
bool CheckOperationText(TPythonCursor* C, PyObject* Op) {
  if (!PyUnicode_Check(Op) || PyUnicode_AsUTF8AndSize(Op, nullptr)) return true;
  RaiseError(C->ErrorHandler(), "ProgrammingError",
             "the statement is not valid Unicode: " + TakePythonErrorText());
  return false;
}

// Runs Fn; an exception becomes ErrorName through the cursor's handler.
template <class F>
PyObject* Guarded(PyObject* Self, const char* ErrorName, F&& Fn) {
  return GuardedCall([Self] { return HandlerOf(Self); }, ErrorName, std::forward<F>(Fn));
}

// The cursor's connection object, kept alive while an operation of the
// cursor runs the program's Python code: the cursor holds no counted
// reference to it, and that code may drop the program's last one.
class THeldConnection {
 public:
  explicit THeldConnection(PyObject* Self) : FConnection(ConnectionObject(Self)) {
    Py_XINCREF(FConnection);
  }
  ~THeldConnection() { Py_XDECREF(FConnection); }
  THeldConnection(const THeldConnection&) = delete;
  THeldConnection& operator=(const THeldConnection&) = delete;

 private:
  PyObject* FConnection;
};


// ---------------------------------------------------------------------------
// Python methods

PyObject* Execute(PyObject* Self, PyObject* Args, bool Proc) {
  if (!CheckState(Self, 3)) return nullptr;
  TPythonCursor* C = CursorOf(Self);
  const Py_ssize_t N = PyTuple_GET_SIZE(Args);
  if (N == 0) {
    RaiseError(C->ErrorHandler(), "ProgrammingError",
               Proc ? "no procedure specified" : "no query specified");
    return nullptr;
  }
  PyObject* Op = PyTuple_GET_ITEM(Args, 0);
  if (!CheckOperationText(C, Op)) return nullptr;
  // The text is read where the str keeps its UTF-8 form: the argument
  // tuple holds the str for the whole call, so no copy is made, and the
  // text is this call's own whatever another call on the cursor is given
  // meanwhile (a thread that shares the cursor, while this one waits for
  // the connection).
  std::string_view Text;
  if (PyUnicode_Check(Op)) {
    Py_ssize_t Length = 0;
    const char* Utf8 = PyUnicode_AsUTF8AndSize(Op, &Length);
    if (Utf8) Text = TrimOperation(std::string_view(Utf8, size_t(Length)));
    else PyErr_Clear();
  }
  if (Text.empty()) {
    RaiseError(C->ErrorHandler(), "ProgrammingError",
               Proc ? "invalid procedure specified" : "invalid query specified");
    return nullptr;
  }
  SetDescriptionMember(Self, Py_None);
  PyObject* Params = nullptr;
  PyObject* Owned = nullptr;
  THeldConnection Held(Self);
  if (N == 2) {
    Params = PyTuple_GET_ITEM(Args, 1);
  } else if (N > 2) {
    Owned = PyTuple_GetSlice(Args, 1, N);
    if (!Owned) return nullptr;
    Params = Owned;
  }
  PyObject* R = Guarded(Self, "OperationalError",
                        [&] { return C->ExecuteOperation(Text, Proc, Params, false); });
  Py_XDECREF(Owned);
  return R;
}

PyObject* CurExecute(PyObject* Self, PyObject* Args) { return Execute(Self, Args, false); }
PyObject* CurCallProc(PyObject* Self, PyObject* Args) { return Execute(Self, Args, true); }

PyObject* CurExecuteMany(PyObject* Self, PyObject* Args) {
  if (!CheckState(Self, 3)) return nullptr;
  PyObject *Op = nullptr, *Rows = nullptr;
  if (!PyArg_ParseTuple(Args, "OO", &Op, &Rows)) return nullptr;
  TPythonCursor* C = CursorOf(Self);
  SetDescriptionMember(Self, Py_None);
  if (!CheckOperationText(C, Op)) return nullptr;
  const std::string Text = TrimOperation(PyTextToString(Op));
  if (Text.empty()) {
    RaiseError(C->ErrorHandler(), "ProgrammingError",
               "cannot execute a cursor with an empty query");
    return nullptr;
  }
  // The rows' iterator, as iter() makes it: what the type's own __iter__
  // raises, a TypeError included, is the program's and reaches it as
  // itself; an object with no __iter__ that is no sequence, or an __iter__
  // that gives no iterator, is refused.
  PyObject* It = nullptr;
  if (!PyUnicode_Check(Rows) && !PyBytes_Check(Rows) && !PyByteArray_Check(Rows)) {
    const getiterfunc Iter = Py_TYPE(Rows)->tp_iter;
    bool Refused = false;
    if (Iter) {
      // A class whose __iter__ is None says that it has none. The name is
      // looked up in the dictionaries of the class's MRO, as the
      // interpreter finds a slot's method, so that no hook of a metaclass
      // runs (iter() runs none either).
      PyObject* Name = PyUnicode_InternFromString("__iter__");
      if (!Name) return nullptr;
      Refused = _PyType_Lookup(Py_TYPE(Rows), Name) == Py_None;
      Py_DECREF(Name);
    }
    if (Iter && !Refused) {
      It = Iter(Rows);
      if (!It) return nullptr;
      if (!PyIter_Check(It)) Py_CLEAR(It);
    } else if (!Iter && PySequence_Check(Rows)) {
      It = PySeqIter_New(Rows);
      if (!It) return nullptr;
    }
  }
  if (!It) {
    RaiseError(C->ErrorHandler(), "ProgrammingError",
               Format("executemany takes an iterable of parameter rows, not `%s`",
                      {NulEscaped(Py_TYPE(Rows)->tp_name, '`')}));
    return nullptr;
  }
  THeldConnection Held(Self);
  PyObject* R =
      Guarded(Self, "OperationalError", [&] { return C->ExecuteOperation(Text, false, It, true); });
  Py_DECREF(It);
  return R;
}

PyObject* CurSetInputSizes(PyObject* Self, PyObject* Args) {
  if (!CheckState(Self, 1)) return nullptr;
  return Guarded(Self, "OperationalError", [&]() -> PyObject* {
    TPythonCursor* C = CursorOf(Self);
    const Py_ssize_t N = PyTuple_GET_SIZE(Args);
    if (N == 0) {
      C->SetInputSizes(nullptr);
      Py_RETURN_NONE;
    }
    // A sequence (a tuple, a list, any other) given first is the sizes; the
    // arguments themselves are otherwise. Text and bytes are one size each,
    // and so is a dbtype: its type codes are no sizes.
    // The sizes are the items as they are now: a copy, which the program's
    // later changes to its list leave alone.
    PyObject* First = PyTuple_GET_ITEM(Args, 0);
    const bool Sequence = PySequence_Check(First) && !PyUnicode_Check(First) &&
                          !PyBytes_Check(First) && !PyByteArray_Check(First) &&
                          !PyMemoryView_Check(First) && GetPythonType(First) != ptDbType;
    PyObject* Sizes = PySequence_Tuple(Sequence ? First : Args);
    if (!Sizes) return nullptr;
    struct TRef {
      PyObject* Obj;
      ~TRef() { Py_DECREF(Obj); }
    } Held{Sizes};
    C->SetInputSizes(Sizes);
    Py_RETURN_NONE;
  });
}

PyObject* CurSetOutputSize(PyObject* Self, PyObject* Args) {
  if (!CheckState(Self, 1)) return nullptr;
  int Size = 0, Column = 0;
  if (!PyArg_ParseTuple(Args, "i|i", &Size, &Column)) return nullptr;
  Py_RETURN_NONE;
}

PyObject* CurClose(PyObject* Self, PyObject*) {
  if (!CheckState(Self, 7)) return nullptr;
  TPythonCursor* C = CursorOf(Self);
  return Guarded(Self, "ProgrammingError", [&]() -> PyObject* {
    C->Close();
    Rec(Self)->Closed = 1;
    Py_RETURN_NONE;
  });
}

PyObject* CurEnter(PyObject* Self, PyObject*) {
  if (!CheckState(Self, 7)) return nullptr;
  Py_INCREF(Self);
  return Self;
}

// Leaving a with block closes the cursor (unless it is closed already).
PyObject* CurExit(PyObject* Self, PyObject*) {
  TPythonCursor* C = CursorOf(Self);
  // A cursor that another thread is closing already needs no close of its own.
  if (C && C->State() < psClosing && !Rec(Self)->Closed) {
    PyObject* R = CurClose(Self, nullptr);
    if (!R) return nullptr;
    Py_DECREF(R);
  }
  Py_RETURN_FALSE;
}

PyObject* FetchOne(PyObject* Self) {
  TPythonCursor* C = CursorOf(Self);
  THeldConnection Held(Self);
  return Guarded(Self, "OperationalError", [&] { return C->FetchRows(fmOne, 1); });
}

PyObject* CurFetchOne(PyObject* Self, PyObject*) {
  if (!CheckState(Self, 4)) return nullptr;
  return FetchOne(Self);
}

PyObject* FetchList(PyObject* Self, TPythonCursorFetchMode Mode, int32_t Limit) {
  TPythonCursor* C = CursorOf(Self);
  THeldConnection Held(Self);
  return Guarded(Self, "OperationalError", [&] { return C->FetchRows(Mode, Limit); });
}

PyObject* CurFetchMany(PyObject* Self, PyObject* Args, PyObject* Kwds) {
  if (!CheckState(Self, 4)) return nullptr;
  static const char* Keywords[] = {"size", nullptr};
  int Size = 0;
  if (!PyArg_ParseTupleAndKeywords(Args, Kwds, "|i", const_cast<char**>(Keywords), &Size))
    return nullptr;
  if (Size == 0) {
    if (Rec(Self)->ArraySize <= 0) Rec(Self)->ArraySize = 1;
    Size = Rec(Self)->ArraySize;
  }
  if (Size < 1) Size = 1;
  return FetchList(Self, fmMany, Size);
}

PyObject* CurFetchAll(PyObject* Self, PyObject*) {
  if (!CheckState(Self, 4)) return nullptr;
  return FetchList(Self, fmAll, 0);
}

PyObject* CurIterNext(PyObject* Self) {
  if (!CheckState(Self, 4)) return nullptr;
  PyObject* R = FetchOne(Self);
  if (R == Py_None) {
    Py_DECREF(R);
    return nullptr;  // the end, without an exception
  }
  return R;
}

PyObject* CurNext(PyObject* Self, PyObject*) {
  if (!CheckState(Self, 4)) return nullptr;
  PyObject* R = FetchOne(Self);
  if (R == Py_None) {
    Py_DECREF(R);
    CursorOf(Self)->ErrorHandler()->RaiseErrorObject(PyExc_StopIteration, Self);
    return nullptr;
  }
  return R;
}

PyObject* CurIter(PyObject* Self) {
  if (!CheckState(Self, 4)) return nullptr;
  Py_INCREF(Self);
  return Self;
}

PyObject* CurScroll(PyObject* Self, PyObject* Args, PyObject* Kwds) {
  if (!CheckState(Self, 4)) return nullptr;
  static const char* Keywords[] = {"value", "mode", nullptr};
  int Value = 0;
  const char* Mode = nullptr;
  if (!PyArg_ParseTupleAndKeywords(Args, Kwds, "i|s", const_cast<char**>(Keywords), &Value, &Mode))
    return nullptr;
  TPythonCursor* C = CursorOf(Self);
  TPythonCursorScrollMode M = smRelative;
  if (Mode && std::strcmp(Mode, "absolute") == 0) M = smAbsolute;
  else if (Mode && std::strcmp(Mode, "relative") != 0) {
    RaiseError(C->ErrorHandler(), "ProgrammingError", "invalid scroll mode");
    return nullptr;
  }
  return Guarded(Self, "OperationalError", [&]() -> PyObject* {
    if (!C->ScrollCursor(Value, M)) {
      C->ErrorHandler()->RaiseErrorText(PyExc_IndexError, "invalid scroll value");
      return nullptr;
    }
    Py_INCREF(Self);
    return Self;
  });
}

PyObject* CurAddTypeCast(PyObject* Self, PyObject* Args) {
  if (!CheckState(Self, 1)) return nullptr;
  return ParseTypeCastArgs(CursorOf(Self), Args);
}

PyObject* CurClearTypeCast(PyObject* Self, PyObject*) {
  if (!CheckState(Self, 1)) return nullptr;
  return Guarded(Self, "OperationalError", [&]() -> PyObject* {
    CursorOf(Self)->ClearTypeCast();
    Py_RETURN_NONE;
  });
}

PyObject* CurGetConnection(PyObject* Self, void*) {
  PyObject* C = ConnectionObject(Self);
  if (!C) C = Py_None;
  Py_INCREF(C);
  return C;
}

PyObject* CurGetRowNumber(PyObject* Self, void*) {
  TPythonCursor* C = CursorOf(Self);
  if (!C || Rec(Self)->Closed || C->State() == psClosed || C->State() == psNew) Py_RETURN_NONE;
  // A scroll before the first fetch moves the row number too; a statement
  // prepared but not yet executed has none of its own.
  return PyLong_FromLong(C->State() >= psExecuted ? C->RowNumber() : 0);
}

PyObject* CurGetRowCount(PyObject* Self, void*) {
  TPythonCursor* C = CursorOf(Self);
  if (!C || Rec(Self)->Closed || C->State() >= psClosing) return PyLong_FromLong(-1);
  return Guarded(Self, "OperationalError", [&] { return PyLong_FromLong(C->CalcRowCount()); });
}

PyObject* CurGetLastRowId(PyObject* Self, void*) {
  TPythonCursor* C = CursorOf(Self);
  if (!C || Rec(Self)->Closed || C->State() >= psClosing || C->State() == psNew) Py_RETURN_NONE;
  return Guarded(Self, "OperationalError", [&] { return C->GetLastRowId(); });
}

PyObject* CurGetRowType(PyObject* Self, void*) {
  TPythonCursor* C = CursorOf(Self);
  PyObject* T = nullptr;
  switch (C ? C->RowType() : rtTuple) {
    case rtTuple: T = reinterpret_cast<PyObject*>(&PyTuple_Type); break;
    case rtList: T = reinterpret_cast<PyObject*>(&PyList_Type); break;
    case rtDict: T = reinterpret_cast<PyObject*>(&PyDict_Type); break;
    default:
      RaiseError(HandlerOf(Self), "ProgrammingError", "invalid row type");
      return nullptr;
  }
  Py_INCREF(T);
  return T;
}

int CurSetRowType(PyObject* Self, PyObject* Value, void*) {
  if (!CheckState(Self, 7)) return -1;
  TPythonCursor* C = CursorOf(Self);
  std::string Name;
  if (Value && PyType_Check(Value)) Name = reinterpret_cast<PyTypeObject*>(Value)->tp_name;
  else if (Value && PyUnicode_Check(Value)) Name = Trim(PyTextToString(Value));
  for (char& Ch : Name) Ch = char(std::tolower(static_cast<unsigned char>(Ch)));
  try {
    if (!Name.empty() && C->SetRowType(Name)) return 0;
  } catch (...) {
    StopIfThreadEnding();
    RaiseCurrentException(C->ErrorHandler(), "OperationalError");
    return -1;
  }
  RaiseError(C->ErrorHandler(), "ProgrammingError", "invalid row type");
  return -1;
}

// A subclass of the cursor type is made as that subclass, so that Python
// runs its __init__ and finds its methods and attributes.
PyObject* CurNew(PyTypeObject* Type, PyObject*, PyObject*) {
  TPythonModuleType* R = TypeRegistry();
  if (!R || !R->CursorType()) return nullptr;
  return Guarded(nullptr, "OperationalError",
                 [&] { return R->CursorType()->CreateInstance(Type); });
}

int CurInit(PyObject* Self, PyObject* Args, PyObject* Kwds) {
  static const char* Keywords[] = {"conn", "name", nullptr};
  PyObject* Conn = nullptr;
  PyObject* NameObj = nullptr;
  TPythonModuleType* R = TypeRegistry();
  if (!PyArg_ParseTupleAndKeywords(Args, Kwds, "O!|O", const_cast<char**>(Keywords),
                                   R->ConnectionType()->TypeObject(), &Conn, &NameObj))
    return -1;
  TPythonCursor* C = CursorOf(Self);
  if (!C || C->Connection()) {
    RaiseError(HandlerOf(Self), "ProgrammingError", "the cursor is already initialized");
    return -1;
  }
  std::string Name;
  if (NameObj && (PyUnicode_Check(NameObj) || PyBytes_Check(NameObj)))
    Name = PyTextToString(NameObj);
  SetDescriptionMember(Self, Py_None);
  Rec(Self)->ArraySize = 1;
  TPythonConnection* Impl = ConnectionOf(Conn);
  if (!Impl || !Impl->GetConnected()) {
    RaiseError(Impl ? Impl->ErrorHandler() : ModuleErrorHandler(), "InterfaceError",
               "connection is closed");
    return -1;
  }
  try {
    if (!C->Init(Impl, Name)) {
      RaiseError(HandlerOf(Self), "ProgrammingError", "the cursor is already initialized");
      return -1;
    }
    // Linked only once the cursor is in the connection's list: a link that
    // list does not know of would outlive the connection it names.
    Rec(Self)->Connection = Conn;
    // A cursor closed before is made anew: it works as a new cursor does.
    Rec(Self)->Closed = 0;
    C->ErrorHandler()->SetHandler(Impl->ErrorHandler()->Handler());
  } catch (...) {
    StopIfThreadEnding();
    RaiseCurrentException(C->ErrorHandler(), "OperationalError");
    return -1;
  }
  return 0;
}

void CurDealloc(PyObject* Self) {
  TPyCursorRecord* R = Rec(Self);
  R->Connection = nullptr;
  if (TPythonCursor* C = R->Impl) {
    R->Impl = nullptr;
    C->SetPyObject(nullptr);
    // A close that another thread runs (its connection's close) ends before
    // the cursor and its results are freed here.
    try {
      C->Close();
    } catch (...) {
      StopIfThreadEnding();
    }
    delete C;
  }
  Py_CLEAR(R->Description);
  Py_TYPE(Self)->tp_free(Self);
}

PyObject* CurRepr(PyObject* Self) {
  TPythonCursor* C = CursorOf(Self);
  const TPythonCursorState S = C ? C->State() : psClosed;
  return PyUnicode_FromFormat("<cursor object at %p; cursor state: %s>", Self, StateNames[S]);
}

// ---------------------------------------------------------------------------
// description

PyObject* DescNew(PyTypeObject*, PyObject*, PyObject*) {
  TPythonModuleType* R = TypeRegistry();
  PyObject* Obj = PyType_GenericAlloc(R->DescriptionType()->TypeObject(), 0);
  if (!Obj) return nullptr;
  TPyDescriptionRecord* D = DescriptionRecord(Obj);
  D->Name = nullptr;
  D->TypeCode = 0;
  for (PyObject** P : {&D->DisplaySize, &D->InternalSize, &D->Precision, &D->Scale, &D->NullOk}) {
    Py_INCREF(Py_None);
    *P = Py_None;
  }
  return Obj;
}

void DescDealloc(PyObject* Self) {
  TPyDescriptionRecord* D = DescriptionRecord(Self);
  StrDispose(D->Name);
  Py_CLEAR(D->DisplaySize);
  Py_CLEAR(D->InternalSize);
  Py_CLEAR(D->Precision);
  Py_CLEAR(D->Scale);
  Py_CLEAR(D->NullOk);
  Py_TYPE(Self)->tp_free(Self);
}

Py_ssize_t DescLength(PyObject*) { return 7; }

PyObject* DescItem(PyObject* Self, Py_ssize_t I) {
  TPyDescriptionRecord* D = DescriptionRecord(Self);
  PyObject* R = nullptr;
  switch (I) {
    case 0:
      return D->Name ? PyUnicode_FromString(D->Name) : (Py_INCREF(Py_None), Py_None);
    case 1: return PyLong_FromLong(D->TypeCode);
    case 2: R = D->DisplaySize; break;
    case 3: R = D->InternalSize; break;
    case 4: R = D->Precision; break;
    case 5: R = D->Scale; break;
    case 6: R = D->NullOk; break;
    default:
      PyErr_SetString(PyExc_IndexError, "index out of range");
      return nullptr;
  }
  if (!R) R = Py_None;
  Py_INCREF(R);
  return R;
}

// An item by index (negative from the end) or a slice, as of a tuple.
PyObject* DescSubscript(PyObject* Self, PyObject* Key) {
  if (PyIndex_Check(Key)) {
    Py_ssize_t I = PyNumber_AsSsize_t(Key, PyExc_IndexError);
    if (I == -1 && PyErr_Occurred()) return nullptr;
    if (I < 0) I += DescLength(Self);
    return DescItem(Self, I);
  }
  PyObject* Whole = PySequence_Tuple(Self);
  if (!Whole) return nullptr;
  PyObject* R = PyObject_GetItem(Whole, Key);
  Py_DECREF(Whole);
  return R;
}

std::string ObjText(PyObject* O) {
  if (!O || O == Py_None) return "None";
  PyObject* S = PyObject_Str(O);
  if (!S) {
    PyErr_Clear();
    return "None";
  }
  std::string T = PyTextToString(S);
  Py_DECREF(S);
  return T;
}

PyObject* DescRepr(PyObject* Self) {
  TPyDescriptionRecord* D = DescriptionRecord(Self);
  std::string TypeName;
  if (TPythonModule* M = ModuleInstance())
    if (D->TypeCode >= 0 && D->TypeCode <= 0xFFFF)
      if (TDBTypeInfo* Info = M->FindTypeInfo(uint16_t(D->TypeCode))) {
        TypeName = " (" + Info->Name + ")";
        for (char& C : TypeName) C = char(std::toupper(static_cast<unsigned char>(C)));
      }
  long Internal = D->InternalSize && PyLong_Check(D->InternalSize) ? PyLong_AsLong(D->InternalSize) : 0;
  const std::string Text = Format(
      "name=\"%s\", type_code=%d%s, display_size=%s, internal_size=%d, precision=%s, "
      "scale=%s, null_ok=%s",
      {NulEscaped(D->Name ? D->Name : ""), D->TypeCode, TypeName, ObjText(D->DisplaySize),
       int32_t(Internal), ObjText(D->Precision), ObjText(D->Scale),
       std::string(D->NullOk == Py_True ? "True" : "False")});
  return PyUnicode_FromFormat("<description object at %p; %s>", Self, Text.c_str());
}

}  // namespace

void SetDescriptionMember(PyObject* Self, PyObject* Value) {
  PyObject* Old = Rec(Self)->Description;
  Py_INCREF(Value);
  Rec(Self)->Description = Value;
  Py_XDECREF(Old);
}

// ---------------------------------------------------------------------------
// Types

std::unique_ptr<TPythonObject> TPythonCursorType::NewInstanceObject() {
  return std::make_unique<TPythonCursor>();
}

std::unique_ptr<TPythonObject> TPythonAccessCursorType::NewInstanceObject() {
  return std::make_unique<TPythonAccessCursor>();
}

PyObject* TPythonCursorType::CreateInstance(PyTypeObject* Type) {
  std::unique_ptr<TPythonObject> Impl = NewInstanceObject();
  PyObject* Obj = AllocInstance(Type);
  if (!Obj) return nullptr;
  Impl->SetPyObject(Obj);
  TPyCursorRecord* R = Rec(Obj);
  R->Impl = static_cast<TPythonCursor*>(Impl.release());
  Py_INCREF(Py_None);
  R->Description = Py_None;
  R->ArraySize = 1;
  return Obj;
}

void TPythonCursorType::AddCursorMethods() {
  AddMethod("setinputsizes", CurSetInputSizes, METH_VARARGS, PythonDoc(39));
  AddMethod("execute", CurExecute, METH_VARARGS, PythonDoc(32));
  AddMethod("executemany", CurExecuteMany, METH_VARARGS, PythonDoc(33));
  AddMethod("close", CurClose, METH_NOARGS, PythonDoc(31));
  AddMethod("fetchone", CurFetchOne, METH_NOARGS, PythonDoc(35));
  AddMethod("fetchmany", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(CurFetchMany)),
            METH_VARARGS | METH_KEYWORDS, PythonDoc(36));
  AddMethod("fetchall", CurFetchAll, METH_NOARGS, PythonDoc(37));
  AddMethod("next", CurNext, METH_NOARGS, PythonDoc(46));
  AddMethod("scroll", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(CurScroll)),
            METH_VARARGS | METH_KEYWORDS, PythonDoc(41));
  AddMethod("setoutputsize", CurSetOutputSize, METH_VARARGS, PythonDoc(40));
  AddMethod("addtypecast", CurAddTypeCast, METH_VARARGS, PythonDoc(42));
  AddMethod("cleartypecast", CurClearTypeCast, METH_NOARGS, PythonDoc(43));
  AddMethod("__enter__", CurEnter, METH_NOARGS, nullptr);
  AddMethod("__exit__", CurExit, METH_VARARGS, nullptr);
}

void TPythonAccessCursorType::AddCursorMethods() {
  AddMethod("callproc", CurCallProc, METH_VARARGS, PythonDoc(34));
  TPythonCursorType::AddCursorMethods();
}

bool TPythonCursorType::Ready(PyObject*) {
  AddCursorMethods();
  AddMember("arraysize", T_INT, offsetof(TPyCursorRecord, ArraySize), 0, PythonDoc(28));
  AddMember("description", T_OBJECT, offsetof(TPyCursorRecord, Description), READONLY,
            PythonDoc(25));
  AddGetSet("connection", CurGetConnection, nullptr, PythonDoc(24), nullptr);
  AddGetSet("rownumber", CurGetRowNumber, nullptr, PythonDoc(29), nullptr);
  AddGetSet("rowcount", CurGetRowCount, nullptr, PythonDoc(26), nullptr);
  AddGetSet("lastrowid", CurGetLastRowId, nullptr, PythonDoc(27), nullptr);
  AddGetSet("rowtype", CurGetRowType, CurSetRowType, PythonDoc(30), nullptr);
  FillType("cursor", sizeof(TPyCursorRecord), PythonDoc(23));
  PyTypeObject* T = TypeObject();
  T->tp_new = CurNew;
  T->tp_init = CurInit;
  T->tp_dealloc = CurDealloc;
  T->tp_repr = CurRepr;
  T->tp_iter = CurIter;
  T->tp_iternext = CurIterNext;
  return TPythonObjectType::Ready(nullptr);
}

bool TPythonDescriptionType::Ready(PyObject* Arg) {
  AddMember("name", T_STRING, offsetof(TPyDescriptionRecord, Name), READONLY, PythonDoc(68));
  AddMember("type_code", T_INT, offsetof(TPyDescriptionRecord, TypeCode), READONLY, PythonDoc(69));
  AddMember("display_size", T_OBJECT, offsetof(TPyDescriptionRecord, DisplaySize), READONLY,
            PythonDoc(70));
  AddMember("internal_size", T_OBJECT, offsetof(TPyDescriptionRecord, InternalSize), READONLY,
            PythonDoc(71));
  AddMember("precision", T_OBJECT, offsetof(TPyDescriptionRecord, Precision), READONLY,
            PythonDoc(72));
  AddMember("scale", T_OBJECT, offsetof(TPyDescriptionRecord, Scale), READONLY, PythonDoc(73));
  AddMember("null_ok", T_OBJECT, offsetof(TPyDescriptionRecord, NullOk), READONLY, PythonDoc(74));
  FillType("description", sizeof(TPyDescriptionRecord), PythonDoc(67));
  PyTypeObject* T = TypeObject();
  T->tp_new = DescNew;
  T->tp_dealloc = DescDealloc;
  T->tp_repr = DescRepr;
  FSequenceMethods.sq_length = DescLength;
  FSequenceMethods.sq_item = DescItem;
  T->tp_as_sequence = &FSequenceMethods;
  FMappingMethods.mp_length = DescLength;
  FMappingMethods.mp_subscript = DescSubscript;
  T->tp_as_mapping = &FMappingMethods;
  return TPythonObjectType::Ready(Arg);
}

// ---------------------------------------------------------------------------
// The cursor

TPythonCursor::TPythonCursor() { FBuffer.resize(FirstBufferSize); }

TPythonCursor::~TPythonCursor() {
  if (FRecordSet) {
    try {
      Close();
    } catch (...) {
      StopIfThreadEnding();
    }
  }
}

PyObject* TPythonCursor::ErrorConnection() const {
  PyObject* Self = GetPyObject();
  return Self ? ConnectionObject(Self) : nullptr;
}

std::unique_ptr<TCRRecordSet> TPythonCursor::NewRecordSet() {
  return FConnection->CoreConnection()->GetRecordSetClass().Create();
}

void TPythonCursor::SetRecordSetOptions(TCRRecordSet& RS) {
  RS.SetTrimFixedStrings(true);
  RS.SetProp(pcFlatBuffers, Variant(false));
  RS.SetProp(pcLongStrings, Variant(true));
  RS.SetProp(pcFetchAll, Variant(true));
}

bool TPythonCursor::Init(TPythonConnection* Connection, const std::string& Name) {
  TConnectionUse Use(Connection);
  // The wait for the connection's use lets other threads run: one may have
  // made this cursor another connection's meanwhile. Joining this one too
  // would leave it in two lists, closed and freed by the one it does not
  // name.
  if (FConnection) return false;
  // A cursor that failed to join the connection's list names no connection:
  // that list would not close it, and the connection could go before it.
  FConnection = Connection;
  try {
    FRecordSet = NewRecordSet();
    FRecordSet->SetConnection(Connection->CoreConnection());
    SetRecordSetOptions(*FRecordSet);
    Connection->ChangeCursorList(this, olAdd);
  } catch (...) {
    FRecordSet.reset();
    FConnection = nullptr;
    throw;
  }
  FName = Name;
  FCloseReason = nullptr;
  // A cursor made again after a close keeps nothing of the statement its
  // old record set held: the text it ran last is set and prepared anew.
  FSQL.clear();
  FStatementKnown = false;
  FDescribeOnOpen = false;
  FParamIndexValid = false;
  FPreparedCasts = -1;
  FPlanReady = false;
  FPlanFields = nullptr;
  FPlanFieldsVersion = -1;
  FDescriptionFields = nullptr;
  FDescriptionFieldsVersion = -1;
  FFetchCache = TFetchCache{};
  FLiteCommandOf = nullptr;
  FLiteCommand = nullptr;
  FColumnCount = 0;
  FLastRowId = 0;
  FRowCount = -1;
  FRowCountKnown = false;
  FRowNumber = 0;
  FRowType = rtTuple;
  FState = psNew;
  return true;
}

TCursorUse::TCursorUse(const TPythonCursor& Cursor) : FUse(Cursor.Connection()) {
  if (Cursor.State() >= psClosing)
    throw EPythonInterfaceError(ClosedCursorText(Cursor.CloseReason()));
  Cursor.CheckNotClosed();
}

void TPythonCursor::CheckNotClosed() const {
  if (FCloseDeferred) throw EPythonInterfaceError(ClosedCursorText(FCloseReason));
  if (FConnection && FConnection->CloseDeferred())
    throw EPythonInterfaceError(ClosedCursorText("its connection was closed"));
}

void TPythonCursor::RaiseExecutionStopped(const char* Reading) const {
  CheckNotClosed();
  throw EPythonProgrammingError(
      Format("another statement ran on the cursor while this one read %s", {Reading}));
}

TCursorBusy::TCursorBusy(TPythonCursor& Cursor, bool Executes)
    : FCursor(Cursor), FDepth(++Cursor.FBusy) {
  if (Executes && FDepth > 1)
    FCursor.FDisturbedDepth = std::max(FCursor.FDisturbedDepth, FDepth - 1);
}

TCursorBusy::~TCursorBusy() {
  if (FCursor.FDisturbedDepth >= FDepth) FCursor.FDisturbedDepth = FDepth - 1;
  if (--FCursor.FBusy > 0 || !FCursor.FCloseDeferred) return;
  FCursor.FCloseDeferred = false;
  try {
    FCursor.Close();
  } catch (...) {
    StopIfThreadEnding();
  }
}

void CloseCursorOfConnection(TPythonCursor* Cursor, const char* Reason) {
  Cursor->SetCloseReason(Reason);
  Cursor->Close();
}

void ForgetConnectionObject(TPythonCursor* Cursor) noexcept {
  if (PyObject* Self = Cursor->GetPyObject()) Rec(Self)->Connection = nullptr;
}

void TPythonCursor::Close() {
  if (FState == psClosed) return;
  // Taken before the state is looked at: another thread may be running this
  // cursor's statement, or closing the cursor with the interpreter let go
  // while it frees the results; this one waits until that thread is done.
  TConnectionUse Use(FConnection, ukClosing);
  if (FState == psClosed) return;
  // In a process that inherited the connection through fork while a thread
  // of the parent was inside it, that thread may have been running this
  // cursor's statement, reading its rows, or closing the cursor and freeing
  // its results: it never ends here.
  const bool LeftAtFork = FConnection && FConnection->InUseAtFork();
  // Another close of this process is under way on this thread. One that a
  // thread of the parent had under way at fork is finished here instead,
  // without the results that thread was freeing.
  if (FState == psClosing && !LeftAtFork) return;
  // Closed from Python code that an operation of this cursor runs: the
  // operation still uses the record set, which goes as it ends.
  if (FBusy > 0 && !LeftAtFork) {
    FCloseDeferred = true;
    return;
  }
  FState = psClosing;
  // Whatever closing the results raises, the cursor ends closed and out of
  // its connection's list, which holds no reference to it and must not
  // keep a cursor that may be freed.
  struct TFinish {
    TPythonCursor& C;
    ~TFinish() {
      C.FRecordSet.reset();
      C.FDescription.reset();
      C.FKeptRows.Clear();
      C.FInputSizes.reset();
      C.FState = psClosed;
      TPythonConnection* Conn = C.FConnection;
      C.FConnection = nullptr;
      if (PyObject* Self = C.GetPyObject()) Rec(Self)->Connection = nullptr;
      if (Conn) Conn->ChangeCursorList(&C, olRemove);
    }
  } Finish{*this};
  if (LeftAtFork) {
    // The results are left as that thread left them, with the connection's
    // engine (TPythonConnection::CloseConnection).
    static_cast<void>(FRecordSet.release());
    FRecBuf = nullptr;
    return;
  }
  if (FRecordSet) {
    if (FRecBuf) {
      FRecordSet->FreeRecBuf(FRecBuf);
      FRecBuf = nullptr;
    }
    TWithoutInterpreter Unlocked;
    FRecordSet->Close();
    FRecordSet->Unprepare();
  }
}

void TPythonCursor::AddTypeCast(uint16_t DBType, uint16_t DataType, int32_t Length) {
  TCursorUse Use(*this);
  ++FTypeCastVersion;
  FRecordSet->GetMapRules()->AddDBTypeRule("", DBType, -1, -1, -1, -1, DataType, Length, -1, true,
                                           "");
}

void TPythonCursor::AddTypeCast(const std::string& ColumnName, uint16_t DataType, int32_t Length) {
  TCursorUse Use(*this);
  ++FTypeCastVersion;
  FRecordSet->GetMapRules()->AddDBTypeRule(ColumnName, 0, -1, -1, -1, -1, DataType, Length, -1,
                                           true, "");
}

void TPythonCursor::ClearTypeCast() {
  TCursorUse Use(*this);
  ++FTypeCastVersion;
  FRecordSet->GetMapRules()->Clear();
}

bool TPythonCursor::IsRowsReturned() {
  if (!FRecordSet || !FRecordSet->GetCommand()) return false;
  TCRCommand* Cmd = FRecordSet->GetCommand();
  // A statement described when it opens was found to return rows when it
  // was prepared, whatever its first word (VALUES, EXPLAIN, any PRAGMA).
  if (FDescribeOnOpen || FRecordSet->IsCursorCommand()) return true;
  if (FStatementKnown) return FStatementRows;
  const TParsedSQLType T = Cmd->ParsedSQLType;
  return T == qtSelect || T == qtCursor || T == qtSelectProc;
}

PyObject* TPythonCursor::DescriptionTuple() const noexcept {
  return FDescription ? FDescription->Obj() : nullptr;
}

void TPythonCursor::ClearDescription() {
  FDescription.reset();
  FColumnCount = 0;
  FPlan.clear();
  FPlanReady = false;
}

void TPythonCursor::EnsureBuffer(size_t Size) {
  FBufferUsed = std::max(FBufferUsed, Size);
  if (FBuffer.size() < Size) FBuffer.resize(Size);
}

void TPythonCursor::ShrinkBuffer() noexcept {
  // What the values since the last call used stays: a statement run again
  // and again with one long value reuses its buffer.
  const size_t Keep = std::max(FBufferUsed, FirstBufferSize);
  FBufferUsed = 0;
  if (!HoldsSpareRoom(FBuffer.capacity(), Keep)) return;
  try {
    std::vector<uint8_t>(Keep).swap(FBuffer);
  } catch (const std::bad_alloc&) {
    // The buffer it has is kept.
  }
}

void TPythonCursor::SetInputSizes(PyObject* Sizes) {
  TCursorUse Use(*this);
  FInputSizes.reset();
  if (Sizes) FInputSizes = std::make_unique<TPythonSequence>(Sizes);
}

PyObject* TPythonCursor::GetLastRowId() {
  TCursorUse Use(*this);
  if (FLastRowId == 0) Py_RETURN_NONE;
  return PyLong_FromLongLong(FLastRowId);
}

int64_t TPythonCursor::InsertedRowId() { return 0; }

int64_t TPythonAccessCursor::InsertedRowId() {
  // The auto number the insert generated, as the core connection keeps it
  // (64-bit); the engine's row id of a virtual table is a page and slot
  // position, not a value of the row. 0 when no auto number was made.
  TPythonConnection* Conn = Connection();
  if (!Conn || !Conn->CoreConnection()) return 0;
  Variant V;
  Conn->CoreConnection()->GetProp(pcLastInsertId, V);
  return V.IsNull() || V.IsEmpty() ? 0 : V.AsInt64();
}

}  // namespace ax
