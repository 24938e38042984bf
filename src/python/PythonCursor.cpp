#include "python/PythonCursor.h"

#include <cstring>
#include <string_view>

#include <datetime.h>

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

// A text of more than one statement given to execute: the caller's mistake.
AX_EXCEPTION(ESeveralStatements, Exception)

// The type code of a result column whose type the engine could not tell
// when the statement was prepared.
constexpr int16_t UntypedColumnCode = 5040;

constexpr const char* StateNames[] = {"NEW",     "PREPARED", "PARAMETERS SET", "EXECUTED",
                                      "FETCHING", "FETCHED", "CLOSING",        "CLOSED"};

TPyCursorRecord* Rec(PyObject* Self) { return reinterpret_cast<TPyCursorRecord*>(Self); }

TPythonCursor* CursorOf(PyObject* Self) { return Rec(Self)->Impl; }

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

// The guard every entry point calls first. Kinds: 1 parameter declarations,
// 3 execution, 4 fetching, 7 closing and row-type changes.
bool CheckState(PyObject* Self, int Kind) {
  TPythonCursor* C = CursorOf(Self);
  if (!C || C->State() == psClosed || Rec(Self)->Closed) {
    RaiseError(HandlerOf(Self), "InterfaceError", "the cursor already closed");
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

// Runs Fn inside the cursor's connection (one thread at a time); an
// exception becomes ErrorName through the cursor's handler.
template <class F>
PyObject* Guarded(PyObject* Self, const char* ErrorName, F&& Fn) {
  return GuardedCall([Self] { return HandlerOf(Self); }, ErrorName, [&]() -> PyObject* {
    TPythonCursor* C = Self ? CursorOf(Self) : nullptr;
    TPythonConnection::TUse Use(C ? C->Connection() : nullptr);
    return Fn();
  });
}

void SetDescriptionMember(PyObject* Self, PyObject* Value) {
  PyObject* Old = Rec(Self)->Description;
  Py_INCREF(Value);
  Rec(Self)->Description = Value;
  Py_XDECREF(Old);
}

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
  // The text goes into the cursor's own buffer: a loop that executes one
  // statement again and again makes no new string each time.
  std::string& Text = C->OperationText();
  Text.clear();
  if (PyUnicode_Check(Op)) {
    Py_ssize_t Length = 0;
    const char* Utf8 = PyUnicode_AsUTF8AndSize(Op, &Length);
    if (Utf8) Text.assign(TrimOperation(std::string_view(Utf8, size_t(Length))));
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

// The parameter rows of executemany as a list of dicts, tuples and lists:
// any iterable of sequences or mappings. nullptr with ProgrammingError for
// anything else (an error the iterable itself raises passes unchanged).
PyObject* ParamRowList(TPythonCursor* C, PyObject* Rows) {
  PyObject* It = nullptr;
  if (!PyUnicode_Check(Rows) && !PyBytes_Check(Rows) && !PyByteArray_Check(Rows))
    It = PyObject_GetIter(Rows);
  if (!It) {
    PyErr_Clear();
    RaiseError(C->ErrorHandler(), "ProgrammingError",
               Format("executemany takes an iterable of parameter rows, not `%s`",
                      {std::string(Py_TYPE(Rows)->tp_name)}));
    return nullptr;
  }
  PyObject* List = PyList_New(0);
  Py_ssize_t N = 0;
  while (List) {
    PyObject* Item = PyIter_Next(It);
    if (!Item) break;
    PyObject* Row = ParamRowObject(Item);
    if (!Row && !PyErr_Occurred())
      RaiseError(C->ErrorHandler(), "ProgrammingError",
                 Format("parameter row %d is neither a sequence nor a mapping but `%s`",
                        {int64_t(N), std::string(Py_TYPE(Item)->tp_name)}));
    Py_DECREF(Item);
    if (!Row || PyList_Append(List, Row) < 0) Py_CLEAR(List);
    Py_XDECREF(Row);
    ++N;
  }
  Py_DECREF(It);
  if (List && PyErr_Occurred()) Py_CLEAR(List);
  return List;
}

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
  PyObject* List = ParamRowList(C, Rows);
  if (!List) return nullptr;
  PyObject* R =
      Guarded(Self, "OperationalError", [&] { return C->ExecuteOperation(Text, false, List, true); });
  Py_DECREF(List);
  return R;
}

PyObject* CurSetInputSizes(PyObject* Self, PyObject* Args) {
  if (!CheckState(Self, 1)) return nullptr;
  return Guarded(Self, "OperationalError", [&]() -> PyObject* {
    TPythonCursor* C = CursorOf(Self);
    const Py_ssize_t N = PyTuple_GET_SIZE(Args);
    if (N == 0) C->SetInputSizes(nullptr);
    else if (PyTuple_Check(PyTuple_GET_ITEM(Args, 0))) C->SetInputSizes(PyTuple_GET_ITEM(Args, 0));
    else C->SetInputSizes(Args);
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
  if (C && C->State() != psClosed && !Rec(Self)->Closed) {
    PyObject* R = CurClose(Self, nullptr);
    if (!R) return nullptr;
    Py_DECREF(R);
  }
  Py_RETURN_FALSE;
}

PyObject* FetchOne(PyObject* Self) {
  TPythonCursor* C = CursorOf(Self);
  return Guarded(Self, "OperationalError", [&] { return C->FetchRows(fmOne, 1); });
}

PyObject* CurFetchOne(PyObject* Self, PyObject*) {
  if (!CheckState(Self, 4)) return nullptr;
  return FetchOne(Self);
}

PyObject* FetchList(PyObject* Self, TPythonCursorFetchMode Mode, int32_t Limit) {
  TPythonCursor* C = CursorOf(Self);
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
  PyObject* C = Rec(Self)->Connection;
  if (!C) C = Py_None;
  Py_INCREF(C);
  return C;
}

PyObject* CurGetRowNumber(PyObject* Self, void*) {
  TPythonCursor* C = CursorOf(Self);
  if (!C || Rec(Self)->Closed || C->State() == psClosed || C->State() == psNew) Py_RETURN_NONE;
  return PyLong_FromLong(C->State() >= psFetching ? C->RowNumber() : 0);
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
    RaiseCurrentException(C->ErrorHandler(), "OperationalError");
    return -1;
  }
  RaiseError(C->ErrorHandler(), "ProgrammingError", "invalid row type");
  return -1;
}

PyObject* CurNew(PyTypeObject*, PyObject*, PyObject*) {
  TPythonModuleType* R = TypeRegistry();
  if (!R || !R->CursorType()) return nullptr;
  return Guarded(nullptr, "OperationalError", [&] { return R->CursorType()->CreateInstance(); });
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
  Rec(Self)->Connection = Conn;
  Rec(Self)->ArraySize = 1;
  TPythonConnection* Impl = ConnectionOf(Conn);
  if (!Impl || !Impl->GetConnected()) {
    RaiseError(Impl ? Impl->ErrorHandler() : ModuleErrorHandler(), "InterfaceError",
               "connection is closed");
    return -1;
  }
  try {
    C->Init(Impl, Name);
    C->ErrorHandler()->SetHandler(Impl->ErrorHandler()->Handler());
  } catch (...) {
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
    try {
      if (C->State() < psClosing) {
        // Another thread may be working inside the connection (an open
        // cursor's connection is open).
        TPythonConnection::TUse Use(C->Connection());
        if (C->State() < psClosing) C->Close();
      }
    } catch (...) {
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

TPyDescriptionRecord* Desc(PyObject* Self) { return reinterpret_cast<TPyDescriptionRecord*>(Self); }

PyObject* DescNew(PyTypeObject*, PyObject*, PyObject*) {
  TPythonModuleType* R = TypeRegistry();
  PyObject* Obj = PyType_GenericAlloc(R->DescriptionType()->TypeObject(), 0);
  if (!Obj) return nullptr;
  TPyDescriptionRecord* D = Desc(Obj);
  D->Name = nullptr;
  D->TypeCode = 0;
  for (PyObject** P : {&D->DisplaySize, &D->InternalSize, &D->Precision, &D->Scale, &D->NullOk}) {
    Py_INCREF(Py_None);
    *P = Py_None;
  }
  return Obj;
}

void DescDealloc(PyObject* Self) {
  TPyDescriptionRecord* D = Desc(Self);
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
  TPyDescriptionRecord* D = Desc(Self);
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
  TPyDescriptionRecord* D = Desc(Self);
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
      {std::string(D->Name ? D->Name : ""), D->TypeCode, TypeName, ObjText(D->DisplaySize),
       int32_t(Internal), ObjText(D->Precision), ObjText(D->Scale),
       std::string(D->NullOk == Py_True ? "True" : "False")});
  return PyUnicode_FromFormat("<description object at %p; %s>", Self, Text.c_str());
}

}  // namespace

// ---------------------------------------------------------------------------
// Types

std::unique_ptr<TPythonObject> TPythonCursorType::NewInstanceObject() {
  return std::make_unique<TPythonCursor>();
}

std::unique_ptr<TPythonObject> TPythonAccessCursorType::NewInstanceObject() {
  return std::make_unique<TPythonAccessCursor>();
}

PyObject* TPythonCursorType::CreateInstance() {
  std::unique_ptr<TPythonObject> Impl = NewInstanceObject();
  PyObject* Obj = PyType_GenericAlloc(TypeObject(), 0);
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

TPythonCursor::TPythonCursor() { FBuffer.resize(1024); }

TPythonCursor::~TPythonCursor() {
  if (FRecordSet) {
    try {
      Close();
    } catch (...) {
    }
  }
}

PyObject* TPythonCursor::ErrorConnection() const {
  PyObject* Self = GetPyObject();
  return Self ? Rec(Self)->Connection : nullptr;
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

void TPythonCursor::Init(TPythonConnection* Connection, const std::string& Name) {
  FName = Name;
  FConnection = Connection;
  FRecordSet = NewRecordSet();
  FRecordSet->SetConnection(Connection->CoreConnection());
  SetRecordSetOptions(*FRecordSet);
  FRowCount = -1;
  FRowCountKnown = false;
  FRowNumber = 0;
  Connection->ChangeCursorList(this, olAdd);
  FState = psNew;
}

void TPythonCursor::Close() {
  if (FState == psClosing || FState == psClosed) return;
  FState = psClosing;
  // Whatever closing the results raises, the cursor ends closed and out of
  // its connection's list, which holds no reference to it and must not
  // keep a cursor that may be freed.
  struct TFinish {
    TPythonCursor& C;
    ~TFinish() {
      C.FRecordSet.reset();
      C.FDescription.reset();
      C.FInputSizes.reset();
      C.FState = psClosed;
      TPythonConnection* Conn = C.FConnection;
      C.FConnection = nullptr;
      if (PyObject* Self = C.GetPyObject()) Rec(Self)->Connection = nullptr;
      if (Conn) Conn->ChangeCursorList(&C, olRemove);
    }
  } Finish{*this};
  if (FRecordSet) {
    if (FRecBuf) {
      FRecordSet->FreeRecBuf(FRecBuf);
      FRecBuf = nullptr;
    }
    FRecordSet->Close();
    FRecordSet->Unprepare();
  }
}

void TPythonCursor::AddTypeCast(uint16_t DBType, uint16_t DataType, int32_t Length) {
  ++FTypeCastVersion;
  FRecordSet->GetMapRules()->AddDBTypeRule("", DBType, -1, -1, -1, -1, DataType, Length, -1, true,
                                           "");
}

void TPythonCursor::AddTypeCast(const std::string& ColumnName, uint16_t DataType, int32_t Length) {
  ++FTypeCastVersion;
  FRecordSet->GetMapRules()->AddDBTypeRule(ColumnName, 0, -1, -1, -1, -1, DataType, Length, -1,
                                           true, "");
}

void TPythonCursor::ClearTypeCast() {
  ++FTypeCastVersion;
  FRecordSet->GetMapRules()->Clear();
}

bool TPythonCursor::IsRowsReturned() {
  if (!FRecordSet || !FRecordSet->GetCommand()) return false;
  TCRCommand* Cmd = FRecordSet->GetCommand();
  // A statement described when it opens was found to return rows when it
  // was prepared, whatever its first word (VALUES, EXPLAIN, any PRAGMA).
  if (FDescribeOnOpen || FRecordSet->IsCursorCommand()) return true;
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
  if (FBuffer.size() < Size) FBuffer.resize(Size);
}

void TPythonCursor::SetInputSizes(PyObject* Sizes) {
  FInputSizes.reset();
  if (Sizes) FInputSizes = std::make_unique<TPythonSequence>(Sizes);
}

PyObject* TPythonCursor::GetLastRowId() {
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

// ---------------------------------------------------------------------------
// The execute road

void TPythonCursor::PrepareSQL(const std::string& SQL) {
  const int64_t Casts = FTypeCastVersion + (FConnection ? FConnection->TypeCastVersion() : 0);
  if (SQL == FSQL && (FRecordSet->Prepared || FDescribeOnOpen) && Casts == FPreparedCasts) {
    // The same text again runs on its prepared statement; a result of the
    // previous execution is closed first (the statement stays prepared, and
    // the record buffer stays while its fields do).
    if (FRecordSet->Active) FRecordSet->Close();
    if (FDescribeOnOpen) ClearDescription();
  } else {
    if (FRecBuf) {
      FRecordSet->FreeRecBuf(FRecBuf);
      FRecBuf = nullptr;
    }
    FRecordSet->Close();
    FRecordSet->Unprepare();
    ClearDescription();
    FSQL = SQL;
    FParamIndexValid = false;
    FPreparedCasts = Casts;
    FRecordSet->SetSQL(SQL);
    FRecordSet->Prepare();
    // One execution gives one statement's result: a text of several
    // statements would run them all and describe the first statement's
    // columns over the last one's rows.
    auto* Cmd = dynamic_cast<TSQLiteCommand*>(FRecordSet->GetCommand());
    if (Cmd && Cmd->HasStatementAfterPrepared()) {
      FRecordSet->Unprepare();
      FSQL.clear();
      throw ESeveralStatements("You can only execute one statement at a time.");
    }
    // A column without a declared type (an expression) is described when
    // the result opens, with its first row read, so that it takes the type
    // of its values: such a statement is opened unprepared each time.
    FDescribeOnOpen = false;
    if (IsRowsReturned() && FRecordSet->FieldDescs) {
      for (int32_t I = 0; I < FRecordSet->FieldDescs->Count(); ++I) {
        auto* F = dynamic_cast<TCRFieldDesc*>(FRecordSet->FieldDescs->GetItems(I));
        if (F && F->DBType == UntypedColumnCode) FDescribeOnOpen = true;
      }
    }
    if (FDescribeOnOpen) {
      FRecordSet->Unprepare();
      ClearDescription();
    }
  }
  FState = psPrepared;
}

TPythonInputSize TPythonCursor::GetInputSize(int32_t Index) {
  TPythonInputSize R;
  if (!FInputSizes) return R;
  PyObject* Item = FInputSizes->GetValue(Index);
  const TPythonType K = GetPythonType(Item);
  if (K == ptLong) {
    R.Kind = ptUnicode;
    R.Size = PyLong_AsLongLong(Item);
    if (PyErr_Occurred()) {
      PyErr_Clear();
      R.Size = 0;
    }
  } else if (K == ptType) {
    R.Kind = GetPythonTypeOfType(reinterpret_cast<PyTypeObject*>(Item));
  } else if (K != ptNone) {
    throw Exception("invalid inputsize, must be an `int` or Type Object");
  }
  return R;
}

namespace {

// A parameter name as the dict keys find it: ASCII letters folded, as
// TParamDescs::IndexOfParam compares.
std::string FoldedName(const std::string& Name) {
  std::string R = Name;
  for (char& C : R)
    if (C >= 'A' && C <= 'Z') C = char(C - 'A' + 'a');
  return R;
}

// The text of a dict key that names a parameter: a str as UTF-8, a bytes as
// it is, any other key as empty (it binds by position).
std::string KeyText(PyObject* Key) {
  if (PyUnicode_Check(Key)) {
    Py_ssize_t N = 0;
    const char* S = PyUnicode_AsUTF8AndSize(Key, &N);
    if (!S) {
      PyErr_Clear();
      throw Exception("a parameter name is not valid Unicode");
    }
    return std::string(S, size_t(N));
  }
  return PyBytes_Check(Key) ? PyTextToString(Key) : std::string();
}

}  // namespace

void TPythonCursor::SetRowValues(TPythonParamRows& Rows, PyObject* Row, int32_t RowIndex) {
  TParamDescs& Params = FRecordSet->GetCommand()->GetParams();
  auto Set = [&](int32_t Target, PyObject* Value) {
    Rows.Params[size_t(Target)].Values[size_t(RowIndex)] =
        ParamValueOf(Value, Params.GetItem(Target)->GetName(), Rows);
  };
  if (PyDict_Check(Row)) {
    if (PyDict_GET_SIZE(Row) != Params.Count())
      throw Exception("incorrect number of parameter values");
    Py_ssize_t Pos = 0;
    int32_t I = 0;
    PyObject *Key = nullptr, *Value = nullptr;
    while (PyDict_Next(Row, &Pos, &Key, &Value)) {
      const std::string Name = KeyText(Key);
      int32_t Target = I++;
      if (!Name.empty()) {
        auto It = FParamIndex.find(FoldedName(Name));
        if (It == FParamIndex.end()) throw Exception(Format("parameter `%s` not found", {Name}));
        Target = It->second;
      }
      Set(Target, Value);
    }
    return;
  }
  if (PyTuple_Check(Row) || PyList_Check(Row)) {
    const Py_ssize_t N = PySequence_Fast_GET_SIZE(Row);
    if (N != Params.Count()) throw Exception("incorrect number of parameter values");
    for (Py_ssize_t I = 0; I < N; ++I) Set(int32_t(I), PySequence_Fast_GET_ITEM(Row, I));
    return;
  }
  // Any other object is the one value of the row.
  if (Params.Count() != 1) throw Exception("incorrect number of parameter values");
  Set(0, Row);
}

void TPythonCursor::PrepareParamRows(TPythonParamRows& Rows, PyObject* ParamsObj, bool Many) {
  TParamDescs& Params = FRecordSet->GetCommand()->GetParams();
  if (FInputSizes && FInputSizes->Count() != Params.Count())
    throw Exception(Format("incorrect number of inputsizes, expected %d", {Params.Count()}));
  // The names follow from the statement's text: they are looked up again
  // only when another text was set.
  if (!FParamIndexValid) {
    FParamIndex.clear();
    for (int32_t P = Params.Count() - 1; P >= 0; --P)
      FParamIndex[FoldedName(Params.GetItem(P)->GetName())] = P;
    FParamIndexValid = true;
  }
  // executemany hands over a list of rows, each a dict, tuple or list.
  const Py_ssize_t Count = Many ? PyList_GET_SIZE(ParamsObj) : 1;
  Rows.RowCount = int32_t(Count);
  Rows.Params.assign(size_t(Params.Count()), TPythonParamEntry{});
  for (int32_t P = 0; P < Params.Count(); ++P) {
    Rows.Params[size_t(P)].Input = GetInputSize(P);
    Rows.Params[size_t(P)].Values.assign(size_t(Rows.RowCount), TPythonParamValue{});
  }
  if (!Many) {
    SetRowValues(Rows, ParamsObj, 0);
    return;
  }
  for (Py_ssize_t I = 0; I < Count; ++I)
    SetRowValues(Rows, PyList_GET_ITEM(ParamsObj, I), int32_t(I));
}

std::vector<std::pair<int32_t, int32_t>> TPythonCursor::BindRuns(
    const TPythonParamRows& Rows) const {
  std::vector<std::pair<int32_t, int32_t>> Runs;
  const size_t NP = Rows.Params.size();
  // The kind each parameter has in the current run (ptUnknown: not fixed yet).
  std::vector<TPythonType> Kinds(NP, ptUnknown);
  std::vector<bool> Decimals(NP, false);
  int32_t Start = 0;
  for (int32_t I = 0; I < Rows.RowCount; ++I) {
    bool Fits = true;
    for (size_t P = 0; P < NP && Fits; ++P) {
      const TPythonParamEntry& E = Rows.Params[P];
      const TPythonParamValue& V = E.Values[size_t(I)];
      // A declared input gives every value of the parameter its type.
      if (E.Input.Kind != ptUnknown || V.Kind == ptNone || V.Kind == ptUnknown) continue;
      Fits = Kinds[P] == ptUnknown || (Kinds[P] == V.Kind && Decimals[P] == V.Decimal);
    }
    if (!Fits) {
      Runs.emplace_back(Start, I - Start);
      Start = I;
      std::fill(Kinds.begin(), Kinds.end(), ptUnknown);
    }
    for (size_t P = 0; P < NP; ++P) {
      const TPythonParamValue& V = Rows.Params[P].Values[size_t(I)];
      if (Kinds[P] == ptUnknown && V.Kind != ptNone && V.Kind != ptUnknown) {
        Kinds[P] = V.Kind;
        Decimals[P] = V.Decimal;
      }
    }
  }
  if (Rows.RowCount > Start) Runs.emplace_back(Start, Rows.RowCount - Start);
  return Runs;
}

void TPythonCursor::BindParameters(TPythonParamRows& Rows, int32_t First, int32_t Count) {
  TParamDescs& Params = FRecordSet->GetCommand()->GetParams();
  TPythonModule* M = ModuleInstance();
  const int32_t Items = std::max(Count, 1);
  const int32_t Last = std::min(First + Count, Rows.RowCount) - 1;
  for (int32_t P = 0; P < Params.Count(); ++P) {
    TParamDesc* Param = Params.GetItem(P);
    TPythonParamEntry* E = size_t(P) < Rows.Params.size() ? &Rows.Params[size_t(P)] : nullptr;
    TPythonType Kind = E ? E->Input.Kind : ptUnknown;
    uint16_t DataType = E ? E->Input.DataType : 0;
    int64_t Length = E && E->Input.Kind != ptUnknown && E->Input.Size > 0 ? E->Input.Size : 0;
    bool Decimal = false;
    for (int32_t I = First; E && I <= Last; ++I) {
      const TPythonParamValue& V = E->Values[size_t(I)];
      if (Kind == ptUnknown || (Kind == ptNone && V.Kind != ptUnknown)) {
        Kind = V.Kind;
        Decimal = V.Decimal;
      }
      Length = std::max(Length, V.Length);
    }
    uint16_t Sub = 0;
    if (DataType == 0 && Decimal) DataType = tcBcdFmt;
    if (DataType == 0 && M) DataType = M->PythonTypeToDataType(Kind, Length, Sub);
    // Bytes beyond the reach of a 16-bit length travel as a large object.
    if (DataType == tcBinFixed && Length >= 65536) DataType = tcLobBinary;
    Param->SetDataType(DataType);
    Param->SetSubDataType(Sub);
    if (Param->GetArraySize() != Items) Param->SetArraySize(Items);
    // Every item starts Null; an item whose value follows is set below
    // anyway, so only the others are cleared here (a large object's item is
    // always cleared: its value is written into the item's blob).
    const bool Objects = Param->IsObjectDataType();
    for (int32_t I = 0; I < Items; ++I) {
      const int32_t Row = Items < 2 ? First : First + I;
      const bool Follows = E && Row <= Last && size_t(Row) < E->Values.size() && E->Values[size_t(Row)].Obj;
      if (Objects || !Follows) Param->SetItemNull(I, true);
    }
    for (int32_t I = First; E && I <= Last; ++I) {
      const TPythonParamValue& V = E->Values[size_t(I)];
      if (V.Obj) SetParamValue(*Param, Items < 2 ? 0 : I - First, V);
    }
  }
}
namespace {

// The variant of a Python value of a kind for a data type of the value's
// own; throws for a kind that no data type takes.
Variant PythonToVariant(PyObject* Obj, TPythonType Kind, uint16_t& ValueType) {
  switch (Kind) {
    case ptLong: {
      const long long N = PyLong_AsLongLong(Obj);
      if (N == -1 && PyErr_Occurred()) {
        const std::string Msg = TakePythonErrorText();
        throw EOverflow(Msg.empty() ? "int too big to convert" : Msg);
      }
      ValueType = tcSInt64;
      return Variant(int64_t(N));
    }
    case ptFloat:
      ValueType = tcReal64;
      return Variant(PyFloat_AsDouble(Obj));
    case ptUnicode:
      ValueType = tcAnsiStr;
      return Variant(PyTextToString(Obj));
    case ptBytes: {
      ValueType = tcBinFixed;
      if (PyBytes_Check(Obj))
        return VarArrayFromBytes(reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(Obj)),
                                 int32_t(PyBytes_GET_SIZE(Obj)));
      Py_buffer B;
      if (PyObject_GetBuffer(Obj, &B, PyBUF_SIMPLE) < 0) {
        PyErr_Clear();
        throw Exception("unsupported value type");
      }
      Variant V = VarArrayFromBytes(static_cast<const uint8_t*>(B.buf), int32_t(B.len));
      PyBuffer_Release(&B);
      return V;
    }
    case ptBinary: {
      ValueType = tcBinFixed;
      PyObject* B = BinaryBytes(Obj);
      return VarArrayFromBytes(
          B ? reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(B)) : nullptr,
          B ? int32_t(PyBytes_GET_SIZE(B)) : 0);
    }
    default:
      break;
  }
  throw Exception("unsupported value type");
}

// The exact BCD number of a finite decimal.Decimal.
Variant DecimalToVariant(PyObject* Obj) {
  // Fixed-point text: str() would give an exponent for small and large values.
  PyObject* Fixed = nullptr;
  if (PyObject* Spec = PyUnicode_FromString("f")) {
    Fixed = PyObject_Format(Obj, Spec);
    Py_DECREF(Spec);
  }
  if (!Fixed) {
    PyErr_Clear();
    throw Exception("unsupported value type");
  }
  const std::string S = PyTextToString(Fixed);
  Py_DECREF(Fixed);
  TBcd B;
  TFormatSettings F;
  F.DecimalSeparator = '.';
  if (!TryStrToBcd(S, B, F))
    throw Exception(Format("the decimal %s has more digits than a BCD number holds", {S}));
  return VarFMTBcdCreate(B);
}

// The date and time fields of a date, datetime or time value (a field the
// value lacks is 0). The standard types are read from the object's own
// fields: reading each attribute by name costs a lookup and a new integer,
// most of what a date parameter costs. A subclass, which may define the
// attributes anew, and any other object are read by attribute.
struct TStampFields {
  int32_t Year = 0, Month = 0, Day = 0, Hour = 0, Minute = 0, Second = 0, Micro = 0;
};

int32_t IntAttr(PyObject* Obj, const char* Name);

TStampFields StampFieldsOf(PyObject* Obj) {
  if (!PyDateTimeAPI) {
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI) PyErr_Clear();
  }
  TStampFields F;
  const bool Api = PyDateTimeAPI != nullptr;
  if (Api && PyDateTime_CheckExact(Obj)) {
    F.Year = PyDateTime_GET_YEAR(Obj);
    F.Month = PyDateTime_GET_MONTH(Obj);
    F.Day = PyDateTime_GET_DAY(Obj);
    F.Hour = PyDateTime_DATE_GET_HOUR(Obj);
    F.Minute = PyDateTime_DATE_GET_MINUTE(Obj);
    F.Second = PyDateTime_DATE_GET_SECOND(Obj);
    F.Micro = PyDateTime_DATE_GET_MICROSECOND(Obj);
  } else if (Api && PyDate_CheckExact(Obj)) {
    F.Year = PyDateTime_GET_YEAR(Obj);
    F.Month = PyDateTime_GET_MONTH(Obj);
    F.Day = PyDateTime_GET_DAY(Obj);
  } else if (Api && PyTime_CheckExact(Obj)) {
    F.Hour = PyDateTime_TIME_GET_HOUR(Obj);
    F.Minute = PyDateTime_TIME_GET_MINUTE(Obj);
    F.Second = PyDateTime_TIME_GET_SECOND(Obj);
    F.Micro = PyDateTime_TIME_GET_MICROSECOND(Obj);
  } else {
    F.Year = IntAttr(Obj, "year");
    F.Month = IntAttr(Obj, "month");
    F.Day = IntAttr(Obj, "day");
    F.Hour = IntAttr(Obj, "hour");
    F.Minute = IntAttr(Obj, "minute");
    F.Second = IntAttr(Obj, "second");
    F.Micro = IntAttr(Obj, "microsecond");
  }
  return F;
}

int32_t IntAttr(PyObject* Obj, const char* Name) {
  PyObject* A = PyObject_GetAttrString(Obj, Name);
  if (!A) {
    PyErr_Clear();
    return 0;
  }
  const long V = PyLong_AsLong(A);
  Py_DECREF(A);
  if (PyErr_Occurred()) PyErr_Clear();
  return int32_t(V);
}

}  // namespace

namespace {

// The bytes of a variant of a data type as the converters read them, in
// Buffer (text and bytes point at the variant's own storage instead).
const void* VariantToBuffer(const Variant& V, uint16_t DataType, std::vector<uint8_t>& Buffer,
                            std::string& Text, TBytes& Bytes, int32_t& Len) {
  Buffer.assign(std::max<size_t>(Buffer.size(), 64), 0);
  auto Put = [&](const auto& X) {
    std::memcpy(Buffer.data(), &X, sizeof(X));
    Len = int32_t(sizeof(X));
    return Buffer.data();
  };
  switch (DataType) {
    case tcSInt64: return Put(V.AsInt64());
    case tcReal64: return Put(V.AsDouble());
    case tcBool: return Put(int16_t(V.AsBoolean() ? 1 : 0));
    case tcAnsiStr:
      Text = V.AsString();
      Len = int32_t(Text.size());
      return Text.data();
    case tcBinFixed:
      Bytes = VarArrayToBytes(V);
      Len = int32_t(Bytes.size());
      return Bytes.data();
    case tcBcdFmt:
      return Put(VarToBcd(V));
    case tcDate:
      // The converters read a date as its day number.
      return Put(DateTimeToTimeStamp(V.AsDateTime()).Date);
    case tcSqlStamp:
    case tcSqlTimeInStamp:
      return Put(VariantToSQLTimeStamp(V));
    default:
      throw Exception("invalid param type");
  }
}

// A converter's result of a data type as the variant the parameter takes.
Variant BufferToParamVariant(TCRRecordSet& RS, const uint8_t* Data, int32_t Len,
                             uint16_t DataType) {
  Variant R;
  switch (DataType) {
    case tcDate: {
      TTimeStamp TS;
      std::memcpy(&TS.Date, Data, 4);
      return Variant::FromDate(TimeStampToDateTime(TS));
    }
    case tcTimeOfDay: {
      int32_t Ms = 0;
      std::memcpy(&Ms, Data, 4);
      return Variant::FromDate(double(Ms) / MSecsPerDay);
    }
    case tcDateTimeVal: {
      double Ms = 0;
      std::memcpy(&Ms, Data, 8);
      TTimeStamp TS;
      TS.Date = int32_t(Ms / MSecsPerDay);
      TS.Time = int32_t(Ms - double(TS.Date) * MSecsPerDay);
      return Variant::FromDate(TimeStampToDateTime(TS));
    }
    case tcSqlTime:
    case tcSqlTimeInStamp:
      RS.ValueToVariant(Data, uint16_t(Len), tcSqlStamp, 0, false, false, R, false);
      return R;
    default:
      RS.ValueToVariant(Data, uint16_t(std::min<int32_t>(Len, 0xFFFF)), DataType, 0, false, false,
                        R, false);
      return R;
  }
}

}  // namespace

Variant TPythonCursor::ConvertParamValue(const Variant& Value, uint16_t ValueType,
                                         uint16_t ParamType) {
  TConverterManager* Manager =
      FRecordSet->GetMapRules() ? FRecordSet->GetMapRules()->GetConverterManager() : nullptr;
  TOnDemandConverter* Conv = Manager ? Manager->FindOnDemandConverter(ValueType, ParamType) : nullptr;
  if (!Conv || TParamDesc::IsObjectDataType(ParamType)) throw Exception("invalid param type");
  std::vector<uint8_t> Source;
  std::string Text;
  TBytes Bytes;
  int32_t Len = 0;
  const void* Src = VariantToBuffer(Value, ValueType, Source, Text, Bytes, Len);
  const bool Wide = ParamType == tcWideStr || ParamType == tcWideStrRef;
  const size_t Size = size_t(std::max(Len, 0)) * (Wide ? 2 : 4) + 64;
  EnsureBuffer(Size);
  std::fill(FBuffer.begin(), FBuffer.begin() + ptrdiff_t(Size), uint8_t(0));
  TConvertInfo Info;
  Info.StringHeap = FRecordSet->StringHeap;
  Info.Source = const_cast<void*>(Src);
  Info.SourceLen = Len;
  Info.Dest = FBuffer.data();
  Info.DestLen = int32_t(std::min<size_t>(Size - 16, INT32_MAX) / (Wide ? 2 : 1));
  Info.FormatSettings = &FormatSettings();
  TConvertStatus St = csSuccess;
  try {
    St = Conv->GetConverter(Info);
  } catch (const std::exception&) {
    St = csInvalidDataMapping;
  }
  if (St != csSuccess) throw Exception("invalid parameter value");
  const bool Text8 = ParamType == tcAnsiStr || ParamType == tcAnsiStrRef;
  const int32_t OutLen = Text8 || Wide || ParamType == tcBinFixed ? Info.DestLen : 16;
  return BufferToParamVariant(*FRecordSet, FBuffer.data(), OutLen, ParamType);
}

void TPythonCursor::SetParamValue(TParamDesc& Param, int32_t Item, const TPythonParamValue& V) {
  if (V.Kind == ptNone) {
    Param.SetItemNull(Item, true);
    return;
  }
  const uint16_t ParamType = Param.GetDataType();
  Variant Value;
  uint16_t ValueType = 0;
  switch (V.Kind) {
    case ptDate: {
      ValueType = tcDate;
      const TStampFields F = StampFieldsOf(V.Obj);
      const TDateTime D = EncodeDate(uint16_t(F.Year), uint16_t(F.Month), uint16_t(F.Day));
      if (ParamType == tcSqlStamp) {
        TSQLTimeStamp TS;
        TS.Year = uint16_t(F.Year);
        TS.Month = uint16_t(F.Month);
        TS.Day = uint16_t(F.Day);
        SQLTimeStampToVariant(Value, TS);
        ValueType = tcSqlStamp;
      } else {
        Value = Variant::FromDate(D);
      }
      break;
    }
    case ptTime:
    case ptDateTime: {
      TSQLTimeStamp TS;
      const TStampFields F = StampFieldsOf(V.Obj);
      if (V.Kind == ptTime) {
        TS.Year = 1;
        TS.Month = 1;
        TS.Day = 1;
        ValueType = tcSqlTimeInStamp;
      } else {
        TS.Year = uint16_t(F.Year);
        TS.Month = uint16_t(F.Month);
        TS.Day = uint16_t(F.Day);
        ValueType = tcSqlStamp;
      }
      TS.Hour = uint16_t(F.Hour);
      TS.Minute = uint16_t(F.Minute);
      TS.Second = uint16_t(F.Second);
      TS.Fraction = uint32_t(F.Micro);
      SQLTimeStampToVariant(Value, TS);
      break;
    }
    case ptBool:
      ValueType = tcBool;
      Value = Variant(V.Obj == Py_True);
      break;
    case ptFloat:
      if (V.Decimal) {
        Value = DecimalToVariant(V.Obj);
        ValueType = tcBcdFmt;
        break;
      }
      [[fallthrough]];
    default:
      Value = PythonToVariant(V.Obj, V.Kind, ValueType);
  }
  // Types that share their variant form with the parameter's need no
  // conversion: text into large text, bytes into large binaries, a time
  // into a time stamp.
  const bool Same = ValueType == ParamType ||
                    (ValueType == tcAnsiStr && ParamType == tcLobAnsi) ||
                    (ValueType == tcBinFixed && ParamType == tcLobBinary) ||
                    (ValueType == tcSqlTimeInStamp && ParamType == tcSqlStamp) ||
                    (ValueType == tcSqlStamp && ParamType == tcSqlTimeInStamp);
  if (!Same) Value = ConvertParamValue(Value, ValueType, ParamType);
  Param.SetItemValue(Item, Value);
}

void TPythonCursor::ExecuteStatement(TPythonParamRows& Rows) {
  FRowCount = -1;
  FRowCountKnown = false;
  FRowNumber = 0;
  FLastRowId = 0;
  TCRCommand* Cmd = FRecordSet->GetCommand();
  if (IsRowsReturned()) {
    BindParameters(Rows, 0, 1);
    FRecordSet->Open();
    if (!FDescription) FillDescription();
    // A result of the fields the column readers and the record buffer were
    // made for reads through them again; other fields choose them anew
    // when the result is first read.
    if (!FPlanReady || FRecordSet->FieldsVersion() != FPlanFieldsVersion ||
        FRecordSet->FieldDescs != FPlanFields) {
      FPlanReady = false;
      if (FRecBuf) {
        FRecordSet->FreeRecBuf(FRecBuf);
        FRecBuf = nullptr;
      }
    }
    FFetchCache = TFetchCache{};
    FFetchCache.Store = FRecordSet.get();
    FState = psExecuted;
    return;
  }
  int64_t Affected = 0;
  auto RowsAffected = [&] {
    Variant V;
    Cmd->GetProp(pcRowsAffected, V);
    return V.IsNull() || V.IsEmpty() ? int64_t(0) : V.AsInt64();
  };
  const int32_t N = Rows.RowCount;
  if (N >= 2 && Cmd->IsValidBatchSQL()) {
    // One batch per run of rows whose values bind alike, so that each value
    // keeps its own type. Every run is bound once before the first executes:
    // a value that cannot be bound then fails before any row is written.
    const auto Runs = BindRuns(Rows);
    auto RunAll = [&] {
      for (const auto& R : Runs) {
        BindParameters(Rows, R.first, R.second);
        FRecordSet->ExecCommand(R.second, 0);
        Affected += RowsAffected();
      }
    };
    if (Runs.size() == 1) {
      RunAll();
    } else {
      for (const auto& R : Runs) BindParameters(Rows, R.first, R.second);
      // The runs are one statement to the program: all rows or none, as the
      // one batch of a single run is.
      TCRTransaction* Trans = FConnection->CoreConnection()->GetInternalTransaction();
      const bool InTrans = Trans->GetInTransaction();
      const std::string Savepoint = "SAVEPOINT_RUNS";
      if (InTrans) Trans->Savepoint(Savepoint);
      else Trans->StartTransaction();
      try {
        RunAll();
      } catch (...) {
        try {
          if (InTrans) Trans->RollbackToSavepoint(Savepoint);
          else if (Trans->GetInTransaction()) Trans->Rollback();
        } catch (...) {
        }
        throw;
      }
      if (!InTrans) Trans->Commit();
    }
  } else {
    for (int32_t I = 0; I < std::max(N, 1); ++I) {
      BindParameters(Rows, I, 1);
      FRecordSet->ExecCommand(1, 0);
      Affected += RowsAffected();
    }
  }
  FRowCount = int32_t(Affected);
  FRowCountKnown = true;
  // Only an insert has a row id to report; after an update or a delete the
  // connection may still hold the id of an earlier insert.
  const TParsedSQLType Kind = Cmd->ParsedSQLType;
  if (Affected > 0 && (Kind == qtInsert || Kind == qtInsertReturning ||
                       Kind == qtInsertOnConflict || Kind == qtInsertOnConflictReturning))
    FLastRowId = InsertedRowId();
  FState = psExecuted;
}

namespace {

// The number of the engine's virtual machine steps between two looks for a
// pending signal: often enough that Ctrl-C ends a statement at once, rarely
// enough to cost nothing measurable.
constexpr int kSignalCheckSteps = 10000;

// A pending signal (Ctrl-C) ends the statement: Python's handler raises its
// exception (KeyboardInterrupt), the engine stops with "interrupted". Runs
// with the interpreter lock held: the module gives it up only while a call
// waits for the file or for a pooled connection, never while the engine steps.
int CheckSignals(void*) { return PyErr_CheckSignals() < 0 ? 1 : 0; }

// While it lives, the statements of a connection look for signals.
class TSignalWatch {
 public:
  explicit TSignalWatch(TCRConnection* Core)
      : FConnection(dynamic_cast<TSQLiteConnection*>(Core)) {
    if (Linked()) Call(kSignalCheckSteps, CheckSignals);
  }
  ~TSignalWatch() {
    if (Linked()) Call(0, nullptr);
  }
  TSignalWatch(const TSignalWatch&) = delete;
  TSignalWatch& operator=(const TSignalWatch&) = delete;

 private:
  bool Linked() const {
    return FConnection && FConnection->GetAPI() && FConnection->GetDatabaseHandle() &&
           IsEntryLinked(FConnection->GetAPI()->sqlite3_progress_handler);
  }
  void Call(int Steps, int (*Fn)(void*)) {
    FConnection->GetAPI()->sqlite3_progress_handler(FConnection->GetDatabaseHandle(), Steps, Fn,
                                                    nullptr);
  }
  TSQLiteConnection* FConnection;
};

}  // namespace

PyObject* TPythonCursor::ExecuteOperation(const std::string& SQL, bool IsProc, PyObject* Params,
                                          bool Many) {
  TPythonConnection* Conn = FConnection;
  bool Implicit = false;
  bool Done = false;
  PyObject* Result = nullptr;
  try {
    std::string ProcText;
    if (IsProc) ProcText = FRecordSet->GetCommand()->CreateProcCall(SQL, false, false);
    PrepareSQL(IsProc ? ProcText : SQL);
    // Every execution of a statement that returns no rows runs inside the
    // implicit transaction when Autocommit is off, the repeated ones too.
    if (!IsRowsReturned()) Implicit = Conn->BeginImplicitTransaction();
    TPythonParamRows Rows;
    Rows.RowCount = 1;
    if (Params && Many) {
      PrepareParamRows(Rows, Params, true);
    } else if (Params) {
      // An iterator is read to its end and an array.array taken as its
      // values; any other sequence or mapping is a row, anything else the
      // one value of the row.
      const TPythonType K = GetPythonType(Params);
      PyObject* Row = nullptr;
      if (K == ptIterator || K == ptArray) {
        TPythonSequence Seq(Params);
        Row = Seq.Obj();
        Py_XINCREF(Row);
      } else if (PyDict_Check(Params) || PyTuple_Check(Params) || PyList_Check(Params)) {
        // The caller's own row, alive for the whole call: used as it is.
        PrepareParamRows(Rows, Params, false);
        Row = nullptr;
      } else {
        Row = ParamRowObject(Params);
        if (!Row && PyErr_Occurred()) throw Exception(TakePythonErrorText());
        if (!Row) {
          Row = Params;
          Py_INCREF(Row);
        }
      }
      if (Row) {
        Rows.Keep(Row);
        PrepareParamRows(Rows, Row, false);
      }
    }
    TSignalWatch Watch(Conn->CoreConnection());
    if (Many && Rows.RowCount == 0) {
      // Nothing to execute.
      FColumnCount = 0;
      FRowCount = 0;
      FRowCountKnown = true;
      FRowNumber = 0;
      FState = psExecuted;
    } else {
      ExecuteStatement(Rows);
    }
    if (IsRowsReturned() && FDescription) {
      if (PyObject* Self = GetPyObject()) SetDescriptionMember(Self, FDescription->Obj());
    }
    Result = GetPyObject();
    Py_XINCREF(Result);
    Done = true;
  } catch (const ESeveralStatements& E) {
    RaiseException(ErrorHandler(), "ProgrammingError", E);
  } catch (...) {
    // A statement that a signal ended reports the signal's exception (a
    // KeyboardInterrupt), not the engine's "interrupted".
    if (!PyErr_Occurred()) RaiseCurrentException(ErrorHandler(), "OperationalError");
  }
  if (Implicit) {
    try {
      if (Done) Conn->AfterExecute();
      else Conn->AfterExecuteError();
    } catch (...) {
      if (Done) {
        Py_CLEAR(Result);
        RaiseCurrentException(ErrorHandler(), "OperationalError");
      }
    }
  }
  return Result;
}

int32_t TPythonCursor::CalcRowCount() {
  if (IsRowsReturned() && !FRowCountKnown) {
    Variant V;
    FRecordSet->GetProp(pcFetchAll, V);
    if (V.AsBoolean()) FRowCount = FRecordSet->GetRecordCount();
    else FRowCount = -1;
  }
  return FRowCount;
}

// ---------------------------------------------------------------------------
// Description and fetching

int32_t TPythonCursor::DisplayLength(const TFieldDesc& F) const {
  // 8-bit text of the engine is UTF-8: a field of a declared length reserves
  // up to four bytes for each declared character, but shows the characters.
  const bool Utf8 = F.DataType == tcAnsiStr || F.DataType == tcAnsiStrRef || F.DataType == 5;
  auto* Declared = dynamic_cast<const TCRFieldDesc*>(&F);
  auto* C = dynamic_cast<TSQLiteConnection*>(FConnection ? FConnection->CoreConnection() : nullptr);
  if (Utf8 && Declared && Declared->DBLength > 0 && C && !C->UseUnicode && F.Length > 0)
    return (F.Length + 3) / 4;
  return F.Length;
}

void TPythonCursor::FillDescriptionItem(TFieldDesc& F, PyObject* Item) {
  TPyDescriptionRecord* D = Desc(Item);
  StrDispose(D->Name);
  D->Name = StrNewCopy(F.Name.c_str());
  auto* CF = dynamic_cast<TCRFieldDesc*>(&F);
  D->TypeCode = CF ? CF->DBType : 0;
  auto Set = [](PyObject*& Slot, PyObject* Value) {
    Py_XDECREF(Slot);
    Slot = Value;
  };
  const uint16_t T = F.DataType;
  if ((T >= 1 && T <= 6) || T == 27 || T == 29 || T == 39)
    Set(D->DisplaySize, PyLong_FromLong(DisplayLength(F)));
  if (T == 19 || T == 20) {
    Set(D->Precision, PyLong_FromLong(F.Length));
    Set(D->Scale, PyLong_FromLong(F.Scale));
  }
  Set(D->InternalSize, PyLong_FromLong(F.Size));
  Set(D->NullOk, PyBool_FromLong(!F.Required));
}

void TPythonCursor::FillDescription() {
  TFieldDescs* Fields = FRecordSet->FieldDescs;
  const int32_t N = Fields ? Fields->Count() : 0;
  auto Seq = TPythonSequence::CreateNew(ptTuple, std::max(N, 1), 0);
  TPythonModuleType* R = TypeRegistry();
  FColumnCount = 0;
  for (int32_t I = 0; I < N; ++I) {
    TFieldDesc* F = Fields->GetItems(I);
    if (F->Hidden) continue;
    PyObject* Item = PyObject_CallObject(R->DescriptionType()->TypeAsObject(), nullptr);
    if (!Item) {
      PyErr_Clear();
      throw Exception("cannot create a description item");
    }
    FillDescriptionItem(*F, Item);
    Seq->SetCell(0, FColumnCount, Item);
    ++FColumnCount;
  }
  FDescription = std::move(Seq);
}

void TPythonCursor::BuildPlan() {
  FPlan.clear();
  FFetchCache = TFetchCache{};
  FFetchCache.Store = FRecordSet.get();
  TFieldDescs* Fields = FRecordSet->FieldDescs;
  TPythonModule* M = ModuleInstance();
  for (int32_t I = 0; Fields && I < Fields->Count(); ++I) {
    TFieldDesc* F = Fields->GetItems(I);
    if (F->Hidden) continue;
    TColumnPlan P;
    P.Field = F;
    P.DataType = F->DataType;
    auto* CF = dynamic_cast<TCRFieldDesc*>(F);
    if (CF && CF->MapRule) {
      P.Mapped = true;
      P.MapLength = CF->GetMapLength();
      P.DataType = CF->GetMapDataType();
    }
    P.Kind = M ? M->DataTypeToPythonType(P.DataType, F->SubDataType) : ptUnknown;
    // A cast to bytes of a column read as a large object keeps the large
    // object (an inline buffer would cut it) but still hands out bytes.
    if (CF && !CF->MapRule && P.Kind == ptBinary) {
      const TCRMapRule* Rule =
          FRecordSet->FindMapRule(CF->Name, CF->DBType, CF->DBLength, CF->DBScale);
      if (Rule && M && M->DataTypeToPythonType(Rule->FieldType, 0) == ptBytes) P.Kind = ptBytes;
    }
    // A stored field of its own type whose null flag alone tells a null
    // (a blob's content may make it non-null, a child lives in its parent)
    // is read straight from the record buffer.
    if (!P.Mapped && !F->HasParent && !F->IsBlob) {
      P.Reader = StoredValueReader(P.Kind, P.DataType);
      if (P.Reader) {
        P.NullOffset = FRecordSet->NullFlagOffset(*F);
        P.DataOffset = F->DataOffset;
        P.LenOffset = F->HasValueLen ? F->Offset : -1;
      }
    }
    FPlan.push_back(P);
  }
  FPlanFieldsVersion = FRecordSet->FieldsVersion();
  FPlanFields = FRecordSet->FieldDescs;
  FPlanReady = true;
}

PyObject* TPythonCursor::FieldValue(const TColumnPlan& C, void* RecBuf) {
  TFieldDesc& F = *C.Field;
  if (FRecordSet->IsFieldNull(F, RecBuf)) Py_RETURN_NONE;
  const void* Data = nullptr;
  int64_t Len = 0;
  if (C.Mapped || C.DataType == 21 || C.DataType == 22 || C.DataType == 23) {
    // Mapped values and dates arrive through the record set's reading in
    // their external form, in the cursor's buffer.
    if (C.Mapped) {
      // Room for the mapped value in its own layout (text at up to four
      // bytes a character), whatever the mapping's length.
      const int32_t L = std::max<int32_t>(C.MapLength, 0);
      EnsureBuffer(size_t(std::max(TData::GetFieldDataSize(C.DataType, L), F.Size)) +
                   size_t(L) * 4 + 64);
    }
    uint16_t L = 0;
    bool Blank = false;
    FRecordSet->ReadField(F, RecBuf, FBuffer.data(), L, C.Mapped, Blank);
    Data = FBuffer.data();
    Len = L;
  } else {
    uint16_t* LenWord = nullptr;
    Data = FRecordSet->GetFieldValueAddr(RecBuf, F, LenWord);
    // The length word of a packed record need not be aligned.
    uint16_t L = 0;
    if (LenWord) std::memcpy(&L, LenWord, sizeof(L));
    Len = L;
  }
  return BufferToPythonValue(*FRecordSet, Data, C.Kind, C.DataType, F.SubDataType, Len);
}

inline PyObject* TPythonCursor::ColumnValue(const TColumnPlan& C, const uint8_t* RecBuf) {
  if (!C.Reader) return FieldValue(C, const_cast<uint8_t*>(RecBuf));
  if (RecBuf[C.NullOffset] == 1) Py_RETURN_NONE;
  uint16_t Len = 0;
  // The length word of a packed record need not be aligned.
  if (C.LenOffset >= 0) std::memcpy(&Len, RecBuf + C.LenOffset, sizeof(Len));
  return C.Reader(RecBuf + C.DataOffset, Len, FFetchCache);
}

int TPythonCursor::ReadRow(PyObject*& Row) {
  Row = nullptr;
  if (FRecordSet->IsEof()) return 0;
  FRecordSet->GetNextRecord(FRecBuf);
  if (FRecordSet->IsEof()) return 0;
  const auto* RecBuf = static_cast<const uint8_t*>(FRecBuf);
  const Py_ssize_t Count = Py_ssize_t(FPlan.size());
  // The row owns the values put into it so far, whatever fails next.
  struct TRowRef {
    PyObject* Obj;
    ~TRowRef() { Py_XDECREF(Obj); }
  } R{nullptr};
  // Tuple and list rows: each value goes into its slot, which takes it over.
  auto FillSlots = [&](auto PutSlot) {
    for (Py_ssize_t I = 0; I < Count; ++I) {
      PyObject* V = ColumnValue(FPlan[size_t(I)], RecBuf);
      if (!V) return false;
      PutSlot(R.Obj, I, V);
    }
    return true;
  };
  switch (FRowType) {
    case rtList:
      R.Obj = PyList_New(Count);
      if (!R.Obj ||
          !FillSlots([](PyObject* L, Py_ssize_t I, PyObject* V) { PyList_SET_ITEM(L, I, V); }))
        return -1;
      break;
    case rtDict:
      // A later column of the same name replaces an earlier one.
      R.Obj = PyDict_New();
      if (!R.Obj) return -1;
      for (const TColumnPlan& C : FPlan) {
        PyObject* V = ColumnValue(C, RecBuf);
        if (!V) return -1;
        const int Rc = PyDict_SetItemString(R.Obj, C.Field->Name.c_str(), V);
        Py_DECREF(V);
        if (Rc < 0) return -1;
      }
      break;
    default:
      R.Obj = PyTuple_New(Count);
      if (!R.Obj ||
          !FillSlots([](PyObject* T, Py_ssize_t I, PyObject* V) { PyTuple_SET_ITEM(T, I, V); }))
        return -1;
      break;
  }
  ++FRowNumber;
  std::swap(Row, R.Obj);
  return 1;
}

PyObject* TPythonCursor::FetchRows(TPythonCursorFetchMode Mode, int32_t Limit) {
  if (!FRecBuf) FRecBuf = FRecordSet->AllocRecBuf();
  if (!FPlanReady) BuildPlan();
  if (Mode == fmOne) {
    PyObject* Row = nullptr;
    const int Rc = ReadRow(Row);
    if (Rc < 0) return nullptr;
    FState = FRecordSet->IsEof() ? psFetched : psFetching;
    if (Rc == 0) Py_RETURN_NONE;
    return Row;
  }
  // The rows are gathered first and moved into a list of their number:
  // the rows still held in the record set tell how many to expect.
  struct TRows {
    std::vector<PyObject*> Items;
    ~TRows() {
      for (PyObject* Obj : Items) Py_XDECREF(Obj);
    }
  } Rows;
  const int64_t Left = int64_t(FRecordSet->GetRecordCount()) - FRowNumber;
  int64_t Expected = Left > 0 ? Left : 0;
  if (Mode == fmMany) Expected = std::min<int64_t>(Expected, Limit);
  Rows.Items.reserve(size_t(Expected));
  while (Mode == fmAll || int64_t(Rows.Items.size()) < Limit) {
    Rows.Items.push_back(nullptr);
    const int Rc = ReadRow(Rows.Items.back());
    if (Rc < 0) return nullptr;
    if (Rc == 0) {
      Rows.Items.pop_back();
      break;
    }
  }
  PyObject* List = PyList_New(Py_ssize_t(Rows.Items.size()));
  if (!List) return nullptr;
  for (size_t I = 0; I < Rows.Items.size(); ++I) PyList_SET_ITEM(List, Py_ssize_t(I), Rows.Items[I]);
  Rows.Items.clear();
  FState = FRecordSet->IsEof() ? psFetched : psFetching;
  return List;
}

bool TPythonCursor::SetRowType(const std::string& Name) {
  if (Name == "tuple") FRowType = rtTuple;
  else if (Name == "list") FRowType = rtList;
  else if (Name == "dict") FRowType = rtDict;
  else if (Name == "object" && SupportsObjectRows()) FRowType = rtObject;
  else return false;
  return true;
}

bool TPythonCursor::ScrollCursor(int32_t Value, TPythonCursorScrollMode Mode) {
  const int64_t Target = Mode == smRelative ? int64_t(FRowNumber) + Value : Value;
  if (Target < 0) return false;
  if (!FRecBuf) FRecBuf = FRecordSet->AllocRecBuf();
  if (Target == 0) {
    FRecordSet->SetToBegin();
    FRowNumber = 0;
    return true;
  }
  if (!FRowCountKnown) CalcRowCount();
  if (FRowCount >= 0) {
    if (Target >= FRowCount) return false;
    if (Target == FRowCount - 1) {
      FRecordSet->SetToEnd();
      FRecordSet->GetPriorRecord(FRecBuf);
      FRecordSet->GetPriorRecord(FRecBuf);
      FRowNumber = FRowCount - 1;
      return true;
    }
    int64_t Steps = Mode == smAbsolute ? Value - int64_t(FRowNumber) : Value;
    for (; Steps < 0; ++Steps, --FRowNumber) FRecordSet->GetPriorRecord(FRecBuf);
    for (; Steps > 0; --Steps, ++FRowNumber) FRecordSet->GetNextRecord(FRecBuf);
    return true;
  }
  return false;
}

}  // namespace ax
