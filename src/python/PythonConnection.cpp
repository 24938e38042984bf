#include "python/PythonConnection.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "python/PythonErrors.h"
#include "python/PythonModule.h"
#include "python/PythonPool.h"
#include "provider/CRConnectionString.h"
#include "rtl/SysUtils.h"
#include "access/JetVirtualConnection.h"
#include "sqlite/LiteStaticVirtual.h"

namespace ax {

namespace {

const TEnumTypeInfo TimeKinds{{"tkLocal", "tkUTC"}};

// The value names of the character sets and of the partial-index choices,
// in the order of their enumerations.
const TEnumTypeInfo CharSets{{
    "acDefault", "acUNICODE", "acASCII", "acCP437", "acCP737", "acCP775",
    "acCP850", "acCP852", "acCP853", "acCP855", "acCP857", "acCP858",
    "acCP860", "acCP861", "acCP862", "acCP863", "acCP864", "acCP865",
    "acCP866", "acCP869", "acCP874", "acCP932", "acCP936", "acCP1250",
    "acCP1251", "acCP1252", "acCP1253", "acCP1254", "acCP1255", "acCP1256",
    "acCP1257", "acCP1258", "acLATIN1", "acLATIN2", "acLATIN3", "acLATIN4",
    "acLATIN5", "acLATIN6", "acLATINCYRILLIC", "acLATINARABIC", "acLATINHEBREW", "acISO8859_11",
    "kcISO8859_13", "acISO8859_14", "acISO8859_15", "acISO8859_16", "acKOREAN", "acJOHAB",
    "acBIG5", "acKOI8R", "acGREEK", "acCHINESE", "acJAPANESE", "acISO2022JP",
    "acISO2022KR", "acISO2022CN", "acEUCCN", "acEUCKR", "acEUCTW", "acGB18030"}};
const TEnumTypeInfo PartialIndexes{{"apFirstFound", "apSmallest", "apNotUsed"}};

// The keys of the Access connection, which its virtual connection takes.
class TPythonCoreConnectionStringBuilder : public TCRConnectionStringBuilder {
  AX_CLASS(TPythonCoreConnectionStringBuilder, TCRConnectionStringBuilder)
 public:
  using TCRConnectionStringBuilder::TCRConnectionStringBuilder;

 protected:
  void DeclareParams() override {
    AddParam(ppNormal, "Database", {}, pcDatabase, varString, Variant(""));
    AddParam(ppNormal, "ExclusiveLock", {"Exclusive Lock"}, pcAccessExclusiveLock, varBoolean,
             Variant(false));
    AddParam(ppNormal, "Charset", {"Character Set"}, pcAccessCharset, varEnum,
             Variant(int32_t(acDefault)), &CharSets);
    AddParam(ppNormal, "ReadOnly", {"Read Only"}, pcReadOnly, varBoolean, Variant(false));
    AddParam(ppNormal, "CacheSize", {"Cache Size"}, pcAccessCacheSize, varInteger,
             Variant(int32_t(50)));
    AddParam(ppNormal, "CacheLifetime", {"Cache Lifetime"}, pcAccessCacheLifetime, varInteger,
             Variant(int32_t(500)));
    AddParam(ppNormal, "PartialIndex", {"Partial Index"}, pcAccessPartialIndex, varEnum,
             Variant(int32_t(apFirstFound)), &PartialIndexes);
    AddParam(ppNormal, "LockTimeout", {"Lock Timeout"}, pcAccessLockTimeout, varInteger,
             Variant(int32_t(5000)));
    AddParam(ppNormal, "SoleProcess", {"Sole Process"}, pcAccessSoleProcess, varBoolean,
             Variant(false));
  }
};

// A boolean from a property value: True or False in any case, or a number
// (0 false); any other text gives Default.
bool TextToBool(const Variant& Value, bool Default, bool OtherTextGivesTrue) {
  if (Value.VarType() == varBoolean) return Value.AsBoolean();
  const std::string T = Trim(Value.AsString());
  if (SameText(T, "True")) return true;
  if (SameText(T, "False")) return false;
  int64_t N = 0;
  if (TryStrToInt64(T, N)) return N != 0;
  return OtherTextGivesTrue ? true : Default;
}

TPyInstanceRecord* Record(PyObject* Obj) { return InstanceRecord(Obj); }

char*& ConnectStringWord(PyObject* Obj) { return reinterpret_cast<char*&>(Record(Obj)->Word); }

TPythonErrorHandler* HandlerOf(PyObject* Self) {
  TPythonConnection* C = ConnectionOf(Self);
  return C ? C->ErrorHandler() : ModuleErrorHandler();
}

// Runs Fn; an exception becomes ErrorName through the connection's handler.
template <class F>
PyObject* Guarded(PyObject* Self, const char* ErrorName, F&& Fn) {
  return GuardedCall([Self] { return HandlerOf(Self); }, ErrorName, std::forward<F>(Fn));
}

// ---------------------------------------------------------------------------
// Python methods

PyObject* ConnClose(PyObject* Self, PyObject*) {
  TPythonConnection* C = ConnectionOf(Self);
  if (!C) {
    RaiseError(ModuleErrorHandler(), "InterfaceError", "connection is closed");
    return nullptr;
  }
  // No other thread finds the connection from here on; one working inside
  // it finishes first, those waiting for it leave as it closes, and then it
  // is freed.
  Record(Self)->Impl = nullptr;
  // Closed from Python code that an operation on it runs (a parameter row's
  // iterator): that operation fails as on a closed connection, and the
  // connection closes as it ends, not under it.
  if (C->DeferClose()) {
    C->SetPyObject(nullptr);
    Py_RETURN_NONE;
  }
  std::unique_ptr<TPythonConnection> Owned(C);
  try {
    C->CloseConnection();
  } catch (...) {
    StopIfThreadEnding();
    RaiseCurrentException(ModuleErrorHandler(), "OperationalError");
    return nullptr;
  }
  Py_RETURN_NONE;
}

PyObject* ConnCursor(PyObject* Self, PyObject* Args, PyObject* Kwds) {
  if (!CheckConnection(Self)) return nullptr;
  static const char* Keywords[] = {"name", nullptr};
  PyObject* Name = Py_None;
  if (!PyArg_ParseTupleAndKeywords(Args, Kwds, "|O", const_cast<char**>(Keywords), &Name))
    return nullptr;
  TPythonModuleType* R = TypeRegistry();
  return PyObject_CallFunctionObjArgs(R->CursorTypeObject(), Self, Name, nullptr);
}

PyObject* ConnCommit(PyObject* Self, PyObject*) {
  if (!CheckConnection(Self)) return nullptr;
  return Guarded(Self, "OperationalError", [&]() -> PyObject* {
    TPythonConnection* C = ConnectionOf(Self);
    C->CheckTransactionMayEnd("commit");
    TConnectionUse Use(C);
    if (C->InTransaction()) {
      TWithoutInterpreter Unlocked;
      C->Commit();
    }
    Py_RETURN_NONE;
  });
}

PyObject* ConnRollback(PyObject* Self, PyObject*) {
  if (!CheckConnection(Self)) return nullptr;
  return Guarded(Self, "OperationalError", [&]() -> PyObject* {
    TPythonConnection* C = ConnectionOf(Self);
    C->CheckTransactionMayEnd("roll back");
    TConnectionUse Use(C);
    if (C->InTransaction()) {
      TWithoutInterpreter Unlocked;
      C->Rollback();
    }
    Py_RETURN_NONE;
  });
}

PyObject* ConnAddTypeCast(PyObject* Self, PyObject* Args) {
  if (!CheckConnection(Self)) return nullptr;
  return ParseTypeCastArgs(ConnectionOf(Self), Args);
}

PyObject* ConnClearTypeCast(PyObject* Self, PyObject*) {
  if (!CheckConnection(Self)) return nullptr;
  return Guarded(Self, "OperationalError", [&]() -> PyObject* {
    ConnectionOf(Self)->ClearTypeCast();
    Py_RETURN_NONE;
  });
}

PyObject* ConnEnter(PyObject* Self, PyObject*) {
  if (!CheckConnection(Self)) return nullptr;
  Py_INCREF(Self);
  return Self;
}

// Leaving a with block commits (or rolls back when the block raised) and
// closes the connection.
PyObject* ConnExit(PyObject* Self, PyObject* Args) {
  PyObject* Type = Py_None;
  if (PyTuple_GET_SIZE(Args) > 0) Type = PyTuple_GET_ITEM(Args, 0);
  if (!ConnectionOf(Self)) Py_RETURN_FALSE;
  PyObject* R = Type == Py_None ? ConnCommit(Self, nullptr) : ConnRollback(Self, nullptr);
  if (!R) return nullptr;
  Py_DECREF(R);
  R = ConnClose(Self, nullptr);
  if (!R) return nullptr;
  Py_DECREF(R);
  Py_RETURN_FALSE;
}

PyObject* ConnGetAutocommit(PyObject* Self, void*) {
  TPythonConnection* C = ConnectionOf(Self);
  if (!C) Py_RETURN_NONE;
  return PyBool_FromLong(C->GetAutocommit());
}

int ConnSetAutocommit(PyObject* Self, PyObject* Value, void*) {
  if (!CheckConnection(Self)) return -1;
  TPythonConnection* C = ConnectionOf(Self);
  if (!Value || GetPythonType(Value) != ptBool) {
    RaiseError(C->ErrorHandler(), "ProgrammingError", "invalid param type");
    return -1;
  }
  try {
    // Switching it on commits, switching it off changes how the running
    // statement's transaction ends.
    if ((Value == Py_True) != C->GetAutocommit()) C->CheckTransactionMayEnd("change autocommit");
    C->SetAutocommit(Value == Py_True);
  } catch (...) {
    StopIfThreadEnding();
    RaiseCurrentException(C->ErrorHandler(), "OperationalError");
    return -1;
  }
  return 0;
}

PyObject* ConnGetId(PyObject* Self, void*) {
  TPythonConnection* C = ConnectionOf(Self);
  if (!C || !C->CoreConnection()) Py_RETURN_NONE;
  return PyLong_FromVoidPtr(C->CoreConnection());
}

PyObject* ConnGetPooled(PyObject* Self, void*) {
  TPythonConnection* C = ConnectionOf(Self);
  if (!C) Py_RETURN_NONE;
  return PyBool_FromLong(C->Pooled());
}

PyObject* ConnGetPoolId(PyObject* Self, void*) {
  TPythonConnection* C = ConnectionOf(Self);
  if (!C) Py_RETURN_NONE;
  return PyLong_FromLong(C->PoolId());
}

PyObject* ConnGetErrorClass(PyObject*, void* Closure) {
  PyObject* Class = static_cast<PyObject*>(Closure);
  Py_INCREF(Class);
  return Class;
}

// A subclass of the connection type is made as that subclass, so that
// Python runs its __init__ and finds its methods and attributes.
PyObject* ConnNew(PyTypeObject* Type, PyObject*, PyObject*) {
  TPythonModuleType* R = TypeRegistry();
  if (!R || !R->ConnectionType()) return nullptr;
  return Guarded(nullptr, "OperationalError",
                 [&] { return R->ConnectionType()->CreateInstance(Type); });
}

// The UTF-8 text of a Python string, refused as the positional connection
// string is: a lone surrogate raises UnicodeEncodeError and a NUL, which
// would cut the text short further down, ValueError.
bool ConnectionText(PyObject* Text, std::string& Out) {
  if (!PyUnicode_Check(Text)) {
    PyErr_Format(PyExc_TypeError, "connection parameter must be str, not %.100s",
                 Py_TYPE(Text)->tp_name);
    return false;
  }
  Py_ssize_t N = 0;
  const char* S = PyUnicode_AsUTF8AndSize(Text, &N);
  if (!S) return false;
  if (std::strlen(S) != size_t(N)) {
    PyErr_SetString(PyExc_ValueError, "embedded null character");
    return false;
  }
  Out.assign(S, size_t(N));
  return true;
}

using TKeywordPairs = std::vector<std::pair<std::string, std::string>>;

// The keyword arguments as (name, str(value)) pairs in dictionary order.
// str() runs the program's code, which may change the dictionary meanwhile:
// the pairs are read from a snapshot of its items, which holds its own
// references to every name and value.
bool KeywordPairs(PyObject* Dict, TKeywordPairs& Pairs) {
  PyObject* Items = PyDict_Items(Dict);
  if (!Items) return false;
  bool Ok = true;
  for (Py_ssize_t I = 0; Ok && I < PyList_GET_SIZE(Items); ++I) {
    PyObject* Item = PyList_GET_ITEM(Items, I);
    std::string Name, Value;
    Ok = ConnectionText(PyTuple_GET_ITEM(Item, 0), Name);
    if (!Ok) break;
    PyObject* S = PyObject_Str(PyTuple_GET_ITEM(Item, 1));
    Ok = S && ConnectionText(S, Value);
    Py_XDECREF(S);
    if (Ok) Pairs.emplace_back(std::move(Name), std::move(Value));
  }
  Py_DECREF(Items);
  return Ok;
}

int ConnInit(PyObject* Self, PyObject* Args, PyObject* Kwds) {
  TPythonConnection* C = ConnectionOf(Self);
  if (!C) {
    RaiseError(ModuleErrorHandler(), "InterfaceError", "connection is closed");
    return -1;
  }
  const Py_ssize_t NArgs = Args ? PyTuple_GET_SIZE(Args) : 0;
  const Py_ssize_t NKwds = Kwds && Kwds != Py_None ? PyDict_GET_SIZE(Kwds) : 0;
  if (NArgs == 0 && NKwds == 0) {
    RaiseError(C->ErrorHandler(), "ProgrammingError", "no arguments specified");
    return -1;
  }
  if (NArgs > 1) {
    RaiseError(C->ErrorHandler(), "ProgrammingError", "incorrect number of arguments");
    return -1;
  }
  std::string Text;
  if (NArgs == 1) {
    const char* S = nullptr;
    if (!PyArg_ParseTuple(Args, "s", &S)) return -1;
    Text = S;
  }
  TKeywordPairs Pairs;
  if (NKwds > 0 && !KeywordPairs(Kwds, Pairs)) return -1;
  // The program's str() may have closed the connection.
  C = ConnectionOf(Self);
  if (!C) {
    RaiseError(ModuleErrorHandler(), "InterfaceError", "connection is closed");
    return -1;
  }
  try {
    // While another thread opens or uses the connection this one waits;
    // waiting for the file or for a pooled connection, it lets the
    // others run.
    TConnectionUse Use(C);
    // An open connection keeps its file, settings, transaction and core
    // connection, on which its cursors stand; only an object whose
    // initialisation failed is initialised again.
    if (C->GetConnected()) throw EPythonProgrammingError("connection is already open");
    // Each value is quoted by the builder's rule so that a ";" or a quote
    // inside stays in its value.
    for (const auto& [Name, Value] : Pairs) {
      // A keyword's name goes into the text as it stands, so it must be a
      // plain name (letters, digits, blanks and "_", as every parameter's
      // name is): a ";", "=", quote or comment in it would add, set or
      // hide another parameter.
      const bool Plain = std::all_of(Name.begin(), Name.end(), [](unsigned char Ch) {
        return std::isalnum(Ch) || Ch == ' ' || Ch == '_' || Ch >= 0x80;
      });
      if (!Plain)
        throw EConnectionStringError(
            Format("Connection parameter name is unknown: %s", {ValueInMessage(Name)}));
      if (!Text.empty()) Text += ';';
      Text += Name + "=" + C->Builder().QuoteValueIfNeeded(Value);
    }
    StrDispose(ConnectStringWord(Self));
    ConnectStringWord(Self) = StrNewCopy(Text.c_str());
    C->SetConnectStringAndOpen(Text);
  } catch (...) {
    StopIfThreadEnding();
    // A thread that closed the connection while this one waited may have
    // freed its state by now: the handler is looked up again (the module's
    // once the object is gone).
    RaiseCurrentException(HandlerOf(Self), "OperationalError");
    return -1;
  }
  return C->WarnOfFiles() ? 0 : -1;
}

void ConnDealloc(PyObject* Self) {
  if (TPythonConnection* C = ConnectionOf(Self)) {
    C->SetFreed();
    PyObject *Type, *Value, *Trace;
    PyErr_Fetch(&Type, &Value, &Trace);
    if (!ConnClose(Self, nullptr)) PyErr_Clear();
    else Py_DECREF(Py_None);
    PyErr_Restore(Type, Value, Trace);
  }
  StrDispose(ConnectStringWord(Self));
  ConnectStringWord(Self) = nullptr;
  Py_TYPE(Self)->tp_free(Self);
}

PyObject* ConnRepr(PyObject* Self) {
  const char* Text = ConnectStringWord(Self);
  TPythonConnection* C = ConnectionOf(Self);
  // The string holds a path from anywhere: a control character in it is
  // shown escaped, never handed to the terminal that shows the repr.
  const std::string Shown = Text && *Text ? NulEscaped(Text) : "<unintialized>";
  return PyUnicode_FromFormat("<connection object at %p; connectstring=\"%s\", connected=%s>", Self,
                              Shown.c_str(), C && C->GetConnected() ? "True" : "False");
}

}  // namespace

// ---------------------------------------------------------------------------
// Builders

void TPythonConnectionStringBuilder::DeclareParams() {
  AddParam(ppLow, "DisablePooling", {"disable_pooling"}, pcPyDisablePooling, varBoolean,
           Variant(false));
  AddParam(ppLow, "PoolId", {"pool_id"}, pcPyPoolId, varInteger, Variant(int32_t(0)));
  if (SupportsAutocommit())
    AddParam(ppNormal, "Autocommit", {}, pcPyAutocommit, varBoolean, Variant(true));
  AddParam(ppNormal, "TimeKind", {}, pcTimeKind, varEnum, Variant(int32_t(tkLocal)), &TimeKinds,
           "tk");
}

bool TPythonConnectionStringBuilder::IsUnknownParamAccepted(const std::string& Name,
                                                            const std::string& Value) {
  if (!Value.empty()) return false;
  std::string U = Trim(Name);
  for (char& C : U) C = char(std::toupper(static_cast<unsigned char>(C)));
  return U == "DSN" || U == "HOST" || U == "PORT" || U == "USER" || U == "PASSWORD" ||
         U == "DATABASE";
}

void TPythonAccessConnectionStringBuilder::AfterConstruction() {
  TPythonConnectionStringBuilder::AfterConstruction();
  SetExtBuilderClass(ClassRefOf<TPythonCoreConnectionStringBuilder, TConnectionStringBuilder,
                                TGetConnectionStringParamMethod,
                                TSetConnectionStringParamMethod>());
}

// ---------------------------------------------------------------------------
// Threads inside a connection

namespace {

// Scopes of this thread in which a blocking wait may let the interpreter go.
thread_local int32_t tMayWait = 0;

void* BeginBlockingWait() {
  if (tMayWait == 0 || !Py_IsInitialized() || !PyGILState_Check()) return nullptr;
  return PyEval_SaveThread();
}

void EndBlockingWait(void* Token) { RestoreInterpreter(static_cast<PyThreadState*>(Token)); }

const bool gBlockingWaitHooksSet = [] {
  SetBlockingWaitHooks({&BeginBlockingWait, &EndBlockingWait});
  return true;
}();

}  // namespace

TConnectionUse::TConnectionUse(TPythonConnection* Connection, TConnectionUseKind Kind)
    : FConnection(Connection) {
  TPythonConnection* C = FConnection;
  if (!C) return;
  C->AdoptUseAfterFork();
  if (C->FInheritedFrom != 0) {
    // The connection is the parent's: a statement, a fetch of rows it holds
    // or an end of its transaction here would act on the parent's file and
    // transaction, or on what a thread of the parent left half done. An
    // object that never connected there holds none of these: it becomes
    // this process's and connects here as any other.
    if (!C->FUsedInParent && !C->GetConnected()) C->FInheritedFrom = 0;
    else if (Kind == ukOperation) C->RefuseInherited();
    // A thread of the parent inside is not in this process: closing waits
    // for nothing and takes no use, and leaves what that thread held alone.
    if (C->FUsedInParent) {
      FConnection = nullptr;
      return;
    }
  }
  const std::thread::id Me = std::this_thread::get_id();
  std::unique_lock<std::mutex> L(C->FUseLock);
  if (C->FUseDepth > 0 && C->FUser != Me) {
    // The thread inside is closing the connection, which it frees once no
    // thread waits: this one does not wait.
    if (C->FUseClosed) throw EPythonInterfaceError("connection is closed");
    // The thread inside may need the interpreter lock to finish (it takes
    // it back after a statement): it is let go while this one waits, and
    // taken back only once the mutex is left.
    ++C->FUseWaiters;
    PyThreadState* State = PyGILState_Check() ? PyEval_SaveThread() : nullptr;
    C->FUseFree.wait(L, [C] { return C->FUseDepth == 0 || C->FUseClosed; });
    --C->FUseWaiters;
    const bool Closed = C->FUseClosed;
    if (Closed) {
      C->FUseFree.notify_all();
    } else {
      ++C->FUseDepth;
      C->FUser = Me;
    }
    L.unlock();
    if (State) RestoreInterpreter(State);
    // Freed as soon as the closing thread has seen this one leave: not
    // touched again.
    if (Closed) throw EPythonInterfaceError("connection is closed");
  } else {
    FNested = C->FUseDepth > 0;
    ++C->FUseDepth;
    C->FUser = Me;
  }
  ++tMayWait;
}

TConnectionUse::~TConnectionUse() {
  TPythonConnection* C = FConnection;
  if (!C) return;
  C->AdoptUseAfterFork();
  --tMayWait;
  bool Finish = false;
  {
    std::lock_guard<std::mutex> L(C->FUseLock);
    if (C->FUseDepth == 1 && C->FCloseDeferred && !C->FUseClosed) {
      // The last use of a connection closed from within it ends: this
      // thread keeps it and closes it now, and no waiting thread gets in
      // before the close has let them all go.
      Finish = true;
    } else if (--C->FUseDepth == 0) {
      C->FUser = std::thread::id();
      // Every thread that waits for the use counts itself in FUseWaiters
      // under this lock: with none, there is no one to wake.
      if (C->FUseWaiters > 0) C->FUseFree.notify_all();
    }
  }
  if (Finish) C->FinishDeferredClose();
}

bool TPythonConnection::DeferClose() {
  AdoptUseAfterFork();
  std::lock_guard<std::mutex> L(FUseLock);
  // The use a thread of the parent had inside never ends here, whichever
  // thread of this process carries that thread's id now.
  if (FUsedInParent) return false;
  if (FUseDepth == 0 || FUser != std::this_thread::get_id()) return false;
  FCloseDeferred = true;
  return true;
}

bool TPythonConnection::OperationRunsHere() {
  AdoptUseAfterFork();
  std::lock_guard<std::mutex> L(FUseLock);
  return !FUsedInParent && FUseDepth > 0 && FUser == std::this_thread::get_id();
}

void TPythonConnection::CheckTransactionMayEnd(const std::string& What) {
  // A transaction inherited through fork is the parent's: ending it is
  // refused as every use of the connection is, whatever runs in it.
  AdoptUseAfterFork();
  if (FInheritedFrom != 0 && (FUsedInParent || GetConnected())) RefuseInherited();
  if (OperationRunsHere())
    throw EPythonProgrammingError(
        Format("cannot %s while an operation of the connection runs", {What}));
}

void TPythonConnection::FinishDeferredClose() noexcept {
  std::unique_ptr<TPythonConnection> Owned(this);
  // The program's close() has answered already: a failure now has no one
  // to go to, and the Python error of the operation that ends stays.
  const bool Python = PyGILState_Check();
  PyObject *Type = nullptr, *Value = nullptr, *Trace = nullptr;
  if (Python) PyErr_Fetch(&Type, &Value, &Trace);
  try {
    CloseConnection();
  } catch (...) {
    StopIfThreadEnding();
  }
  if (Python) PyErr_Restore(Type, Value, Trace);
}

void TPythonConnection::RefuseInherited() const {
  // The file's own refusal names it and the process that opened it.
  auto* Jet = dynamic_cast<TJetVirtualConnection*>(FCoreConnection.get());
  if (Jet && Jet->Databases)
    for (const auto& D : Jet->Databases->Items) D->CheckProcess();
  throw Exception(Format(
      "Cannot use the connection in process %d: it was opened in process %d, which this one was "
      "forked from; open a new connection in this process",
      {int64_t(::getpid()), int64_t(FInheritedFrom)}));
}

void TPythonConnection::AdoptUseAfterFork() {
  if (!FUseMadeIn.Inherited()) return;
  // The child's threads come here holding the interpreter lock, one at a
  // time. The copies are left without being destroyed: new ones take their
  // place. Threads that waited for the use are not in this process.
  new (&FUseLock) std::mutex();
  new (&FUseFree) std::condition_variable();
  FUseWaiters = 0;
  if (FUseDepth > 0 && FUser != std::this_thread::get_id()) {
    FUsedInParent = true;
    // The cursor list is changed only under the use: the thread inside may
    // have held its lock.
    new (&FCursorsLock) TCriticalSection();
  }
  if (FInheritedFrom == 0) FInheritedFrom = FUseMadeIn.Pid();
  FUseMadeIn.Take();
}

void TPythonConnection::EndUses() {
  AdoptUseAfterFork();
  std::unique_lock<std::mutex> L(FUseLock);
  FUseClosed = true;
  FUseFree.notify_all();
  if (FUseWaiters == 0) return;
  PyThreadState* State = PyGILState_Check() ? PyEval_SaveThread() : nullptr;
  FUseFree.wait(L, [this] { return FUseWaiters == 0; });
  L.unlock();
  if (State) RestoreInterpreter(State);
}

// ---------------------------------------------------------------------------
// The connection

void TPythonConnection::Build() {
  FUseMadeIn.Take();
  FCoreConnection = NewCoreConnection();
  FBuilder = GetConnectionStringBuilderClass().Create(
      TGetConnectionStringParamMethod(this, &TPythonConnection::BuilderGetProp),
      TSetConnectionStringParamMethod(this, &TPythonConnection::BuilderSetProp));
  FPoolParameters = std::make_unique<TCRConnectionParameters>();
}

TPythonConnection::~TPythonConnection() {
  AdoptUseAfterFork();
  FBuilder.reset();
  FPoolParameters.reset();
  if (FCoreConnection) {
    try {
      CloseConnection();
    } catch (...) {
      StopIfThreadEnding();
    }
  }
}

std::unique_ptr<TCRConnection> TPythonConnection::NewCoreConnection() {
  return New<TCRConnection>();
}

TConnectionStringBuilderClass TPythonConnection::GetConnectionStringBuilderClass() const {
  return ClassRefOf<TPythonConnectionStringBuilder, TConnectionStringBuilder,
                    TGetConnectionStringParamMethod, TSetConnectionStringParamMethod>();
}

std::unique_ptr<TCRConnection> TPythonAccessConnection::NewCoreConnection() {
  return New<TJetVirtualConnection>();
}

TConnectionStringBuilderClass TPythonAccessConnection::GetConnectionStringBuilderClass() const {
  return ClassRefOf<TPythonAccessConnectionStringBuilder, TConnectionStringBuilder,
                    TGetConnectionStringParamMethod, TSetConnectionStringParamMethod>();
}

Variant TPythonConnection::GetProp(int32_t Prop) {
  switch (Prop) {
    case pcPyAutocommit: return Variant(std::string(FAutocommit ? "True" : "False"));
    case pcPyDisablePooling: return Variant(std::string(FDisablePooling ? "True" : "False"));
    case pcPyPoolId: return Variant(FPoolId);
    default: {
      Variant V;
      FCoreConnection->GetProp(Prop, V);
      return V;
    }
  }
}

void TPythonConnection::SetProp(int32_t Prop, const Variant& Value) {
  // Counts and identifiers have no meaning below 0: a negative one is a
  // mistake, not a setting.
  if ((Prop == pcAccessCacheSize || Prop == pcAccessCacheLifetime || Prop == pcPyPoolId) &&
      !Value.IsNull() && !Value.IsEmpty() && Value.AsInt64() < 0)
    throw Exception(Format("%s is out of range: the value must be 0 or more",
                           {Value.AsString()}));
  switch (Prop) {
    case pcPyAutocommit:
      SetAutocommit(TextToBool(Value, true, true));
      break;
    case pcPyDisablePooling:
      FDisablePooling = TextToBool(Value, false, false);
      break;
    case pcPyPoolId:
      FPoolId = Value.AsInteger();
      break;
    default:
      FCoreConnection->SetProp(Prop, Value);
  }
}

std::string TPythonConnection::GetConnectString() { return FBuilder->GetConnectionString(); }

void TPythonConnection::SetConnectString(const std::string& Text) {
  FBuilder->SetConnectionString(Text);
}

bool TPythonConnection::WarnOfFiles() {
  // Asked after every execution: the class chain's test, not a cast that
  // searches the type's whole hierarchy.
  TCRConnection* Core = FCoreConnection.get();
  auto* Jet = Core && Core->Is<TJetVirtualConnection>() ? static_cast<TJetVirtualConnection*>(Core)
                                                        : nullptr;
  if (!Jet || !Jet->Databases) return true;
  // The warnings are taken first: a warning runs the program's code, which
  // may close this connection and free its databases.
  std::vector<std::string> Texts;
  for (const auto& D : Jet->Databases->Items) {
    std::string Text = D->TakeJournalWarning();
    if (!Text.empty()) Texts.push_back(std::move(Text));
  }
  for (const std::string& Text : Texts)
    if (PyErr_WarnEx(PyExc_RuntimeWarning, Text.c_str(), 1) < 0) return false;
  return true;
}

void TPythonConnection::SetConnectStringAndOpen(const std::string& Text) {
  SetConnectString(Text);
  OpenConnection();
  Connect();
}

namespace {

// A core connection that never connected is of no use to its pool: it
// leaves it, free to join another pool or to be freed.
void LeavePoolUnconnected(TCRConnection& Core) {
  if (!Core.Pool || Core.GetConnected()) return;
  Core.Pool->ForgetConnection(&Core);
  Core.Pool = nullptr;
}

// Whether the core connection's file was opened in a process this one was
// forked from: it shares that process's open file, locks and transaction.
bool OpenedBeforeFork(TCRConnection& Core) {
  auto* Jet = Core.Is<TJetVirtualConnection>() ? static_cast<TJetVirtualConnection*>(&Core)
                                               : nullptr;
  if (!Jet || !Jet->Databases) return false;
  for (const auto& D : Jet->Databases->Items)
    if (D->Inherited()) return true;
  return false;
}

// A pooled connection handed out that this process cannot use leaves its
// pool, which no longer counts it, and is closed (writing nothing).
void DropFromPool(std::unique_ptr<TCRConnection> Core) {
  if (Core->Pool) {
    Core->Pool->ForgetConnection(Core.get());
    Core->Pool = nullptr;
  }
  TWithoutInterpreter Unlocked;
  try {
    Core->Disconnect();
  } catch (...) {
    StopIfThreadEnding();
  }
}

}  // namespace

void TPythonConnection::OpenConnection() {
  TPythonModule* M = ModuleInstance();
  TPythonConnectionPooling* Pooling = M ? PoolingOf(M->ConnectionPooling()) : nullptr;
  // The core connection of a failed initialisation may still be linked to
  // the pool of that attempt's text.
  LeavePoolUnconnected(*FCoreConnection);
  if (Pooling && Pooling->Enabled && !FDisablePooling) {
    // Pools are told apart by their parameters: the keys that differ from
    // their defaults, the pool id and the pool's settings.
    FPoolParameters->ConnectionString = GetConnectString();
    const TPythonConnectionPool* Settings = Pooling->GetPool(FPoolId);
    FPoolParameters->PoolId = FPoolId;
    FPoolParameters->MinPoolSize = Settings->MinSize;
    FPoolParameters->MaxPoolSize = Settings->MaxSize;
    FPoolParameters->ConnectionLifeTime = uint32_t(Settings->Lifetime);
    FPoolParameters->Validate = Settings->Validate;
    std::unique_ptr<TCRConnection> Taken = TCRConnectionPoolManager::GetConnection(
        PoolManagerClassOf<TPythonConnectionPoolManager>(), *FPoolParameters);
    // In a child made by fork the idle connections of the pool are the
    // parent's: each such one taken leaves the pool (the take ends once the
    // pool has no idle one left), and a connection of this process serves.
    while (Taken && OpenedBeforeFork(*Taken)) {
      DropFromPool(std::move(Taken));
      Taken = TCRConnectionPoolManager::GetConnection(
          PoolManagerClassOf<TPythonConnectionPoolManager>(), *FPoolParameters);
    }
    if (Taken) {
      FCoreConnection = std::move(Taken);
      FPooled = true;
    } else if (FPoolParameters->OverflowPool) {
      // The pool gave none: this connection joins it and goes to it on close.
      FPoolParameters->OverflowPool->AdoptConnection(FCoreConnection.get(),
                                                     FPoolParameters->OverflowPoolVersion);
    }
  }
}

bool TPythonConnection::InTransaction() {
  return FCoreConnection->GetInternalTransaction()->GetInTransaction();
}

void TPythonConnection::StartTransaction() {
  TWithoutInterpreter Unlocked;
  FCoreConnection->GetInternalTransaction()->StartTransaction();
}

void TPythonConnection::Connect() {
  // A connection from a pool is connected already.
  if (!FCoreConnection->GetConnected()) {
    try {
      FCoreConnection->Connect("");
    } catch (...) {
      StopIfThreadEnding();
      // A connect that failed half way leaves nothing open: such a core
      // connection must neither serve this object nor go to a pool.
      try {
        FCoreConnection->Disconnect();
      } catch (...) {
        StopIfThreadEnding();
      }
      throw;
    }
  }
  ResetTypeCasts();
}

void TPythonConnection::Disconnect() {
  TWithoutInterpreter Unlocked;
  FCoreConnection->Disconnect();
}

void TPythonConnection::Commit() {
  TWithoutInterpreter Unlocked;
  FCoreConnection->GetInternalTransaction()->Commit();
}

void TPythonConnection::Rollback() {
  TWithoutInterpreter Unlocked;
  FCoreConnection->GetInternalTransaction()->Rollback();
}

void TPythonConnection::SetAutocommit(bool Value) {
  TConnectionUse Use(this);
  if (Value == FAutocommit) return;
  if (Value && FCoreConnection && FCoreConnection->GetConnected() && InTransaction()) Commit();
  FAutocommit = Value;
}

bool TPythonConnection::BeginImplicitTransaction(bool MayWrite) {
  if (FAutocommit || InTransaction()) return false;
  // An attached file is held from the first statement that reads it until
  // commit() or rollback(): the transaction that the read begins keeps the
  // file's lock, so that another program neither commits rows between two
  // reads of the transaction nor changes the file's key under it. A read of
  // the Access tables alone takes no transaction.
  if (!MayWrite) {
    auto* Lite = dynamic_cast<TSQLiteConnection*>(FCoreConnection.get());
    if (!Lite || Lite->FileDatabases().empty()) return false;
  }
  StartTransaction();
  return true;
}

void TPythonConnection::AfterExecute() {
  // A transaction begun here stays open until commit, rollback, closing or
  // switching Autocommit on.
}

void TPythonConnection::AfterExecuteError(bool Many) {
  // A statement that failed by its FAIL clause keeps the rows it wrote
  // before the failing one: the transaction begun for it holds them.
  auto* Jet = dynamic_cast<TJetVirtualConnection*>(FCoreConnection.get());
  if (!Many && Jet && Jet->FailedStatementKeptWrites() && InTransaction()) return;
  Rollback();
}

void TPythonConnection::AddTypeCast(uint16_t DBType, uint16_t DataType, int32_t Length) {
  TConnectionUse Use(this);
  ++FTypeCastVersion;
  TCRMapRules* Rules = FCoreConnection->GetMapRules();
  TCRMapRule* R = Rules->AddDBTypeRule("", DBType, -1, -1, -1, -1, DataType, Length, -1, true, "");
  if (R) R->SetIndex(std::max(0, Rules->Count() - FBaseRuleCount - 1));
}

void TPythonConnection::AddTypeCast(const std::string& ColumnName, uint16_t DataType,
                                    int32_t Length) {
  TConnectionUse Use(this);
  ++FTypeCastVersion;
  TCRMapRules* Rules = FCoreConnection->GetMapRules();
  TCRMapRule* R =
      Rules->AddDBTypeRule(ColumnName, 0, -1, -1, -1, -1, DataType, Length, -1, true, "");
  if (R) R->SetIndex(std::max(0, Rules->Count() - FBaseRuleCount - 1));
}

void TPythonConnection::ClearTypeCast() {
  TConnectionUse Use(this);
  FCoreConnection->GetMapRules()->Clear();
  ResetTypeCasts();
}

void TPythonConnection::ResetTypeCasts() {
  ++FTypeCastVersion;
  FCoreConnection->GetMapRules()->Clear();
  FBaseRuleCount = FCoreConnection->GetMapRules()->Count();
}

void TPythonConnection::ChangeCursorList(TPythonCursor* Cursor, TPythonListOperation Operation) {
  std::lock_guard<TCriticalSection> G(FCursorsLock);
  // The list holds no reference to the cursors' Python objects: a cursor
  // that the program drops is freed with its results at once (it leaves the
  // list as it closes), not when the connection closes.
  auto Place = FCursorPlaces.find(Cursor);
  if (Operation == olAdd && Place == FCursorPlaces.end()) {
    FCursors.push_back(Cursor);
    try {
      FCursorPlaces.emplace(Cursor, std::prev(FCursors.end()));
    } catch (...) {
      FCursors.pop_back();
      throw;
    }
  } else if (Operation == olRemove && Place != FCursorPlaces.end()) {
    FCursors.erase(Place->second);
    FCursorPlaces.erase(Place);
  }
}

void TPythonConnection::SetFreed() {
  AdoptUseAfterFork();
  FFreed = true;
  std::lock_guard<TCriticalSection> G(FCursorsLock);
  for (TPythonCursor* Cursor : FCursors) ForgetConnectionObject(Cursor);
}

void TPythonConnection::CloseConnection() {
  TConnectionUse Use(this, ukClosing);
  // Before this thread leaves (whatever closing raises), the threads that
  // wait for the connection leave too: none gets into a closed connection,
  // and none touches it once it may be freed. Until then they wait, so that
  // a cursor that one of them frees is still in the list closed here.
  struct TEnd {
    TPythonConnection& C;
    ~TEnd() { C.EndUses(); }
  } End{*this};
  if (PyObject* Obj = GetPyObject()) Record(Obj)->Impl = nullptr;
  {
    std::lock_guard<TCriticalSection> G(FCursorsLock);
    while (!FCursors.empty()) {
      TPythonCursor* Cursor = FCursors.front();
      CloseCursorOfConnection(Cursor, FFreed
                                          ? "its connection was freed, as no reference to it was left"
                                          : "its connection was closed");
      // A cursor that failed to leave the list is dropped from it here.
      if (!FCursors.empty() && FCursors.front() == Cursor) {
        FCursorPlaces.erase(Cursor);
        FCursors.pop_front();
      }
    }
  }
  if (!FCoreConnection) return;
  auto* Lite = dynamic_cast<TSQLiteConnection*>(FCoreConnection.get());
  if (InUseAtFork() ||
      (FInheritedFrom != 0 && Lite && Lite->GetConnected() && Lite->GetDatabaseHandle() &&
       WritesALog(Lite->GetDatabaseHandle()))) {
    // A thread of the parent was inside: the engine is half way through
    // that thread's work, and freeing it could wait for that thread's locks
    // for ever or walk structures it had half changed. Or the parent was
    // writing a write-ahead log: the engine's rollback at its close would
    // rewrite entries of the log's index, which is memory shared with the
    // parent. This process lets it be; it goes with the process. The
    // shared indexes it maps go, so that the child's own connections get
    // theirs from the files once the parent has ended those logs.
    sqlite3* Engine = FInheritedFrom != 0 && Lite ? Lite->GetDatabaseHandle() : nullptr;
    static_cast<void>(FCoreConnection.release());
    LetGoOfInheritedIndexes(Engine);
    return;
  }
  if (FInheritedFrom != 0) {
    // The transaction and the files are the parent's: no rollback is asked
    // for. The engine is still closed, so that its memory and descriptors
    // go (the locks it believed held were taken out of this process's count
    // at the fork). The writes its close tries (a rollback, the end of a
    // log) fail without changing a byte of the parent's files; the errors
    // they bring are its own, and the close stays quiet.
    DropFromPool(std::move(FCoreConnection));
    return;
  }
  std::unique_ptr<TCRConnection> Core = std::move(FCoreConnection);
  if (Core->GetConnected() && Core->GetInternalTransaction()->GetInTransaction()) {
    TWithoutInterpreter Unlocked;
    Core->GetInternalTransaction()->Rollback();
  }
  LeavePoolUnconnected(*Core);
  if (Core->Pool) {
    Core.release()->ReturnToPool();
  } else {
    TWithoutInterpreter Unlocked;
    Core->Disconnect();
  }
}

// ---------------------------------------------------------------------------
// The type

std::unique_ptr<TPythonObject> TPythonConnectionType::NewInstanceObject() {
  auto C = std::make_unique<TPythonConnection>();
  C->Build();
  return C;
}

std::unique_ptr<TPythonObject> TPythonAccessConnectionType::NewInstanceObject() {
  auto C = std::make_unique<TPythonAccessConnection>();
  C->Build();
  return C;
}

bool TPythonConnectionType::Ready(PyObject*) {
  AddMethod("close", ConnClose, METH_NOARGS, PythonDoc(10));
  AddMethod("cursor", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(ConnCursor)),
            METH_VARARGS | METH_KEYWORDS, PythonDoc(11));
  AddMethod("commit", ConnCommit, METH_NOARGS, PythonDoc(12));
  AddMethod("rollback", ConnRollback, METH_NOARGS, PythonDoc(13));
  AddMethod("addtypecast", ConnAddTypeCast, METH_VARARGS, PythonDoc(19));
  AddMethod("cleartypecast", ConnClearTypeCast, METH_NOARGS, PythonDoc(20));
  AddMethod("__enter__", ConnEnter, METH_NOARGS, nullptr);
  AddMethod("__exit__", ConnExit, METH_VARARGS, nullptr);
  AddMember("connectstring", T_STRING, InstanceWordOffset, READONLY, PythonDoc(17));
  AddGetSet("autocommit", ConnGetAutocommit, ConnSetAutocommit, PythonDoc(18), nullptr);
  AddGetSet("id", ConnGetId, nullptr, PythonDoc(14), nullptr);
  AddGetSet("pooled", ConnGetPooled, nullptr, PythonDoc(15), nullptr);
  AddGetSet("pool_id", ConnGetPoolId, nullptr, PythonDoc(16), nullptr);
  static const char* const Errors[] = {"Warning",          "Error",          "InterfaceError",
                                       "DatabaseError",    "DataError",      "OperationalError",
                                       "IntegrityError",   "InternalError",  "ProgrammingError",
                                       "NotSupportedError"};
  TPythonErrorType* E = Owner()->ErrorType();
  for (size_t I = 0; I < std::size(Errors); ++I) {
    PyObject* Class = E->FindErrorClass(Errors[I]);
    if (!Class) return false;
    AddGetSet(Errors[I], ConnGetErrorClass, nullptr, PythonDoc(int32_t(47 + I)), Class);
  }
  FillType("connection", sizeof(TPyInstanceRecord), PythonDoc(9));
  PyTypeObject* T = TypeObject();
  T->tp_new = ConnNew;
  T->tp_init = ConnInit;
  T->tp_dealloc = ConnDealloc;
  T->tp_repr = ConnRepr;
  return TPythonObjectType::Ready(nullptr);
}

TPythonConnection* ConnectionOf(PyObject* Obj) noexcept {
  if (!Obj) return nullptr;
  TPythonModuleType* R = TypeRegistry();
  if (!R || !R->ConnectionType() ||
      !PyObject_TypeCheck(Obj, R->ConnectionType()->TypeObject()))
    return nullptr;
  return static_cast<TPythonConnection*>(Record(Obj)->Impl);
}

bool CheckConnection(PyObject* Obj) {
  TPythonConnection* C = ConnectionOf(Obj);
  if (C && C->GetConnected()) return true;
  RaiseError(C ? C->ErrorHandler() : ModuleErrorHandler(), "InterfaceError",
             "connection is closed");
  return false;
}

}  // namespace ax
