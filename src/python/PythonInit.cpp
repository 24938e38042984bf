// The building of the module: its type objects, its instance with the
// exception classes, constants and functions, and PyInit_access's InitModule.
#include "python/PythonModule.h"

#include "python/PythonErrors.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "access/JetVirtualDataTypeMap.h"
#include "jet/JetJournal.h"
#include "python/PythonConnection.h"
#include "python/PythonConverters.h"
#include "python/PythonCursor.h"
#include "python/PythonPool.h"
#include "python/PythonValues.h"
#include "rtl/FormatSettings.h"
#include "rtl/SysUtils.h"
#include "typemap/CRDataTypeMap.h"

namespace ax {

namespace {

TPythonModuleType* GTypeRegistry = nullptr;
TPythonModule* GModuleInstance = nullptr;

// ---------------------------------------------------------------------------
// Seconds with a fraction

// Whole seconds and microseconds of a number of seconds; the microseconds are
// rounded to the nearest (ties to even), and a fraction that rounds up to a
// whole second is carried into the seconds.
void SplitSeconds(double Seconds, int64_t& Whole, int32_t& Micro) {
  const double W = std::floor(Seconds);
  double Us = std::nearbyint((Seconds - W) * 1000000.0);
  Whole = int64_t(W);
  if (Us >= 1000000.0) {
    Us = 0;
    ++Whole;
  }
  Micro = int32_t(Us);
}

PyObject* CallType(PyObject* Type, PyObject* Args) {
  if (!Type) {
    PyErr_SetString(PyExc_ImportError, "the datetime module is not available");
    Py_XDECREF(Args);
    return nullptr;
  }
  if (!Args) return nullptr;
  PyObject* R = PyObject_CallObject(Type, Args);
  Py_DECREF(Args);
  return R;
}

TPythonDateTime_CAPI* DateTimeBinding() {
  TPythonModule* M = ModuleInstance();
  return M ? M->DateTime() : nullptr;
}

PyObject* ModuleDate(PyObject*, PyObject* Args) {
  int Y = 0, Mo = 0, D = 0;
  if (!PyArg_ParseTuple(Args, "iii", &Y, &Mo, &D)) return nullptr;
  TPythonDateTime_CAPI* B = DateTimeBinding();
  return CallType(B ? B->DateType : nullptr, Py_BuildValue("(iii)", Y, Mo, D));
}

PyObject* ModuleTime(PyObject*, PyObject* Args) {
  int H = 0, Mi = 0;
  double S = 0;
  PyObject* TZ = nullptr;
  if (!PyArg_ParseTuple(Args, "iid|O", &H, &Mi, &S, &TZ)) return nullptr;
  int64_t Whole = 0;
  int32_t Micro = 0;
  SplitSeconds(S, Whole, Micro);
  // A carried second that makes a full minute moves on into the minute and
  // the hour; a time past the day's end is left to the constructor to refuse.
  if (Whole == 60 && Micro == 0 && S < 60) {
    Whole = 0;
    if (++Mi == 60) {
      Mi = 0;
      ++H;
    }
  }
  TPythonDateTime_CAPI* B = DateTimeBinding();
  PyObject* A = TZ ? Py_BuildValue("(iiLiO)", H, Mi, (long long)Whole, Micro, TZ)
                   : Py_BuildValue("(iiLi)", H, Mi, (long long)Whole, Micro);
  return CallType(B ? B->TimeType : nullptr, A);
}

PyObject* ModuleTimestamp(PyObject*, PyObject* Args) {
  int Y = 0, Mo = 0, D = 0, H = 0, Mi = 0;
  double S = 0.0;
  PyObject* TZ = nullptr;
  if (!PyArg_ParseTuple(Args, "iii|iidO", &Y, &Mo, &D, &H, &Mi, &S, &TZ)) return nullptr;
  int64_t Whole = 0;
  int32_t Micro = 0;
  SplitSeconds(S, Whole, Micro);
  TPythonDateTime_CAPI* B = DateTimeBinding();
  if (!B || !B->DateTimeType || !B->DeltaType) return CallType(nullptr, nullptr);
  // A carried second that makes a full minute is added to 59 seconds, so it
  // moves on into the minute, hour and day.
  const bool Carry = Whole == 60 && Micro == 0 && S < 60;
  const long long Sec = Carry ? 59 : (long long)Whole;
  PyObject* A = TZ ? Py_BuildValue("(iiiiiLiO)", Y, Mo, D, H, Mi, Sec, Micro, TZ)
                   : Py_BuildValue("(iiiiiLi)", Y, Mo, D, H, Mi, Sec, Micro);
  PyObject* R = CallType(B->DateTimeType, A);
  if (!R || !Carry) return R;
  PyObject* Delta = CallType(B->DeltaType, Py_BuildValue("(ii)", 0, 1));
  if (!Delta) {
    Py_DECREF(R);
    return nullptr;
  }
  PyObject* Sum = PyNumber_Add(R, Delta);
  Py_DECREF(R);
  Py_DECREF(Delta);
  return Sum;
}

enum class TTicksKind { Date, Time, Timestamp };

// The local date and time of a number of seconds since the Unix epoch, by the
// UTC offset in force at that instant.
PyObject* FromTicks(PyObject* Args, TTicksKind Kind) {
  double Ticks = 0;
  if (!PyArg_ParseTuple(Args, "d", &Ticks)) return nullptr;
  if (!std::isfinite(Ticks) || std::fabs(Ticks) > 1e15) {
    RaiseError(ModuleErrorHandler(), "ProgrammingError", "Invalid argument to date encode");
    return nullptr;
  }
  int64_t Whole = 0;
  int32_t Micro = 0;
  SplitSeconds(Ticks, Whole, Micro);
  const time_t T = time_t(Whole);
  struct tm L {};
  if (!localtime_r(&T, &L)) {
    RaiseError(ModuleErrorHandler(), "ProgrammingError", "Invalid argument to date encode");
    return nullptr;
  }
  TPythonDateTime_CAPI* B = DateTimeBinding();
  switch (Kind) {
    case TTicksKind::Date:
      return CallType(B ? B->DateType : nullptr,
                      Py_BuildValue("(iii)", L.tm_year + 1900, L.tm_mon + 1, L.tm_mday));
    case TTicksKind::Time:
      return CallType(B ? B->TimeType : nullptr,
                      Py_BuildValue("(iiii)", L.tm_hour, L.tm_min, std::min(L.tm_sec, 59), Micro));
    default:
      return CallType(B ? B->DateTimeType : nullptr,
                      Py_BuildValue("(iiiiiii)", L.tm_year + 1900, L.tm_mon + 1, L.tm_mday,
                                    L.tm_hour, L.tm_min, std::min(L.tm_sec, 59), Micro));
  }
}

PyObject* ModuleDateFromTicks(PyObject*, PyObject* Args) { return FromTicks(Args, TTicksKind::Date); }
PyObject* ModuleTimeFromTicks(PyObject*, PyObject* Args) { return FromTicks(Args, TTicksKind::Time); }
PyObject* ModuleTimestampFromTicks(PyObject*, PyObject* Args) {
  return FromTicks(Args, TTicksKind::Timestamp);
}

PyObject* ModuleBinary(PyObject*, PyObject* Args) {
  TPythonModuleType* R = TypeRegistry();
  if (!R || !R->BinaryType()) return nullptr;
  return PyObject_CallObject(R->BinaryType()->TypeAsObject(), Args);
}

void ModuleFree(void*) {
  delete GModuleInstance;
  GModuleInstance = nullptr;
}

// The interpreter does not always free the module when it shuts down: a
// thread still running, or any object it leaks, can keep the module alive,
// and ModuleFree never runs. The idle pooled connections would then be closed
// by the destructors of static objects at exit, in an order no layer controls,
// after lists they still use (the SQL lexemes among them) are freed. So they
// are closed here, at the end of the interpreter's shutdown, while every
// layer is still up; the module's own free, when it comes first, leaves
// nothing to do.
void ClosePooledConnectionsAtExit() {
  CatchAll([] { FreePoolManagerList(); });
}

// The process-wide number and date settings of the module.
void InstallFormatSettings() {
  TFormatSettings& F = FormatSettings();
  F.ThousandSeparator = ' ';
  F.DecimalSeparator = '.';
  F.DateSeparator = '-';
  F.ShortDateFormat = "yyyy-mm-dd";
  F.TimeSeparator = ':';
  F.LongTimeFormat = "hh:mm:ss";
}

}  // namespace

TPythonModuleType* TypeRegistry() noexcept { return GTypeRegistry; }
TPythonModule* ModuleInstance() noexcept { return GModuleInstance; }
TPythonErrorHandler* ModuleErrorHandler() noexcept {
  return GModuleInstance ? GModuleInstance->ErrorHandler() : nullptr;
}

// ---------------------------------------------------------------------------
// The registry

TPythonModuleType::TPythonModuleType() {
  FModuleDef = static_cast<PyModuleDef*>(std::calloc(1, sizeof(PyModuleDef)));
  if (!FModuleDef) throw EOutOfMemory("Out of memory");
}

TPythonModuleType::~TPythonModuleType() {
  if (FModuleDef) {
    StrDispose(const_cast<char*>(FModuleDef->m_name));
    StrDispose(const_cast<char*>(FModuleDef->m_doc));
    std::free(FModuleDef);
  }
}

std::unique_ptr<TPythonModuleInfo> TPythonModuleType::GetModuleInfo() const {
  throw Exception("the TPythonModuleInfo.GetModuleName method must be overriden");
}

std::unique_ptr<TPythonModuleInfo> TPythonAccessModuleType::GetModuleInfo() const {
  return std::make_unique<TPythonAccessModuleInfo>();
}

void TPythonModuleType::Build() {
  FErrorType = std::make_unique<TPythonErrorType>(this);
  FConnectionType = std::make_unique<TPythonAccessConnectionType>(this);
  FDescriptionType = std::make_unique<TPythonDescriptionType>(this);
  FCursorType = std::make_unique<TPythonAccessCursorType>(this);
  FBinaryType = std::make_unique<TPythonBinaryType>(this);
  FDbTypesType = std::make_unique<TPythonDbTypesType>(this);
  FSpecificType = std::make_unique<TPythonSpecificType>(this);
  FNaNType = std::make_unique<TPythonNaNType>(this);
  FInfinityType = std::make_unique<TPythonInfinityType>(this);
  FNegInfinityType = std::make_unique<TPythonNegInfinityType>(this);
  FPoolType = std::make_unique<TPythonConnectionPoolType>(this);
  FPoolingType = std::make_unique<TPythonConnectionPoolingType>(this);
  InitModuleDef();
}

namespace {

PyObject* ModuleConnect(PyObject*, PyObject* Args, PyObject* Kwds) {
  TPythonModuleType* R = TypeRegistry();
  if (!R || !R->ConnectionType()) return nullptr;
  return PyObject_Call(R->ConnectionType()->TypeAsObject(), Args, Kwds);
}

// A path argument (str, bytes or os.PathLike) as the file system's bytes;
// false with a Python error set when it is none.
bool PathArgument(PyObject* Obj, std::string& Path) {
  PyObject* Bytes = nullptr;
  if (!PyUnicode_FSConverter(Obj, &Bytes)) return false;
  Path.assign(PyBytes_AS_STRING(Bytes), size_t(PyBytes_GET_SIZE(Bytes)));
  Py_DECREF(Bytes);
  return true;
}

// The roll-back of a kept journal on the user's word: the engine's own, as
// jetdump --roll-back-journal runs it, so that every proof it makes holds
// for a user of the module alone.
PyObject* ModuleRollBackJournal(PyObject*, PyObject* Args, PyObject* Kwds) {
  static const char* Keywords[] = {"database", "journal", nullptr};
  PyObject *DatabaseArg = nullptr, *JournalArg = Py_None;
  if (!PyArg_ParseTupleAndKeywords(Args, Kwds, "O|O:roll_back_journal",
                                   const_cast<char**>(Keywords), &DatabaseArg, &JournalArg))
    return nullptr;
  std::string Database, Journal;
  if (!PathArgument(DatabaseArg, Database)) return nullptr;
  if (JournalArg != Py_None && !PathArgument(JournalArg, Journal)) return nullptr;
  return GuardedCall([] { return ModuleErrorHandler(); }, "OperationalError", [&] {
    std::string Done;
    {
      // The file's locks may be waited for: other threads run meanwhile.
      TWithoutInterpreter Unlocked;
      Done = TJetJournal::RollBackOnRequest(Database, Journal);
    }
    return PyUnicode_DecodeFSDefaultAndSize(Done.data(), Py_ssize_t(Done.size()));
  });
}

}  // namespace

void TPythonModuleType::InitModuleDef() {
  AddMethod("connect", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(ModuleConnect)),
            METH_VARARGS | METH_KEYWORDS, PythonDoc(1));
  AddMethod("Date", ModuleDate, METH_VARARGS, PythonDoc(2));
  AddMethod("Time", ModuleTime, METH_VARARGS, PythonDoc(3));
  AddMethod("Timestamp", ModuleTimestamp, METH_VARARGS, PythonDoc(4));
  AddMethod("DateFromTicks", ModuleDateFromTicks, METH_VARARGS, PythonDoc(5));
  AddMethod("TimeFromTicks", ModuleTimeFromTicks, METH_VARARGS, PythonDoc(6));
  AddMethod("TimestampFromTicks", ModuleTimestampFromTicks, METH_VARARGS, PythonDoc(7));
  AddMethod("Binary", ModuleBinary, METH_VARARGS, PythonDoc(8));
  AddMethod("roll_back_journal",
            reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(ModuleRollBackJournal)),
            METH_VARARGS | METH_KEYWORDS, PythonDoc(87));
  PyModuleDef Def = {PyModuleDef_HEAD_INIT, nullptr, nullptr, -1, Methods(),
                     nullptr, nullptr, nullptr, ModuleFree};
  *FModuleDef = Def;
  const std::unique_ptr<TPythonModuleInfo> Info = GetModuleInfo();
  const std::string Name = Info->GetModuleName();
  if (Name.empty()) throw Exception("the TPythonModuleInfo.GetModuleName method must be overriden");
  FModuleDef->m_name = StrNewCopy(Name.c_str());
  FModuleDef->m_doc = StrNewCopy(Info->GetModuleDescription().c_str());
}

void TPythonModuleType::ReadyTypes() {
  struct TStep {
    TPythonObjectType* Type;
    const char* Name;
  };
  const TStep Steps[] = {
      {FErrorType.get(), "Error"},       {FConnectionType.get(), "connection"},
      {FCursorType.get(), "cursor"},     {FDescriptionType.get(), "description"},
      {FBinaryType.get(), "binary"},
      {FDbTypesType.get(), "typecast"},  {FSpecificType.get(), "specific"},
      {FNaNType.get(), "NaN"},           {FInfinityType.get(), "infinity"},
      {FNegInfinityType.get(), "neginfinity"},
      {FPoolType.get(), "connection_pool"},
      {FPoolingType.get(), "connection_pool"},
  };
  for (const TStep& S : Steps)
    if (!S.Type->Ready(nullptr)) {
      PyErr_Clear();
      throw Exception(Format("`%s` type object initialization failed", {std::string(S.Name)}));
    }
}

// ---------------------------------------------------------------------------
// The module instance

TPythonModule::TPythonModule() = default;

PyObject* TPythonModuleType::CursorTypeObject() const noexcept {
  return FCursorType ? FCursorType->TypeAsObject() : nullptr;
}

TPythonModule::~TPythonModule() {
  Py_XDECREF(FConnectionPooling);
  FreePoolManagerList();
  Py_XDECREF(FNaN);
  Py_XDECREF(FInfinity);
  Py_XDECREF(FNegInfinity);
}

void TPythonModule::Build(TPythonModuleType* Registry) {
  FRegistry = Registry;
  // The bindings come first: the classification of values, which the
  // attributes below already use, looks at their types.
  FDateTime = std::make_unique<TPythonDateTime_CAPI>();
  FArray = std::make_unique<TPythonArray_CAPI>();
  if (PyErr_Occurred()) return;
  GetPoolManagerList();
  CreateModule();
}

namespace {

// Adds Value (a new reference, taken over) to the module under Name.
void AddObject(PyObject* Module, const char* Name, PyObject* Value) {
  if (!Value) throw Exception(Format("cannot add the attribute %s", {std::string(Name)}));
  if (PyModule_AddObject(Module, Name, Value) < 0) {
    Py_DECREF(Value);
    throw Exception(Format("cannot add the attribute %s", {std::string(Name)}));
  }
}

}  // namespace

void TPythonModule::CreateModule() {
  PyObject* M = PyModule_Create2(FRegistry->ModuleDef(), 1013);
  SetPyObject(M);
  if (!M) return;
  try {
    AddExceptionClasses(M);
    AddTypeObjects(M);
    FConnectionPooling =
        PyObject_CallObject(FRegistry->ConnectionPoolingType()->TypeAsObject(), nullptr);
    if (FConnectionPooling) Py_INCREF(FConnectionPooling);
    AddObject(M, "connection_pool", FConnectionPooling);
    const std::string Version = FRegistry->GetModuleInfo()->GetVersion();
    if (PyModule_AddStringConstant(M, "apilevel", "2.0") < 0 ||
        PyModule_AddIntConstant(M, "threadsafety", 2) < 0 ||
        PyModule_AddStringConstant(M, "paramstyle", ParamStyleName(GetParamStyle())) < 0 ||
        PyModule_AddStringConstant(M, "version", Version.c_str()) < 0)
      throw Exception("cannot add the module constants");
  } catch (...) {
    StopIfThreadEnding();
    SetPyObject(nullptr);
    Py_DECREF(M);
    throw;
  }
}


void TPythonModule::AddExceptionClasses(PyObject* Module) {
  TPythonErrorType* E = FRegistry->ErrorType();
  for (int32_t I = 0; I < E->GetErrorClassCount(); ++I) {
    PyObject* C = E->GetErrorClassByIndex(I);
    Py_INCREF(C);
    AddObject(Module, E->GetErrorNameByIndex(I).c_str(), C);
  }
}

void TPythonModule::AddDbTypeObject(PyObject* Module, const char* Name,
                                    const std::vector<uint16_t>& Codes) {
  PyObject* Obj = PyObject_CallObject(FRegistry->DbTypesType()->TypeAsObject(), nullptr);
  if (!Obj) throw Exception(Format("cannot add the attribute %s", {std::string(Name)}));
  auto* Rec = reinterpret_cast<TPyDbTypesRecord*>(Obj);
  Rec->Values = PyDict_New();
  Rec->Name = Name;
  for (uint16_t Code : Codes) {
    TDBTypeInfo* Info = FindTypeInfo(Code);
    if (!Info) {
      Py_DECREF(Obj);
      throw Exception("cannot find type info for " + std::to_string(Code));
    }
    std::string Lower = Info->Name;
    for (char& C : Lower) C = char(std::tolower(static_cast<unsigned char>(C)));
    PyObject* K = PyLong_FromLong(Code);
    PyObject* V = PyUnicode_FromStringAndSize(Lower.data(), Py_ssize_t(Lower.size()));
    const int Rc = K && V && Rec->Values ? PyDict_SetItem(Rec->Values, K, V) : -1;
    Py_XDECREF(K);
    Py_XDECREF(V);
    if (Rc < 0) {
      Py_DECREF(Obj);
      throw Exception(Format("cannot add the attribute %s", {std::string(Name)}));
    }
  }
  AddObject(Module, Name, Obj);
}

void TPythonModule::AddTypeObjects(PyObject* Module) {
  static const char* const FamilyNames[] = {"STRING", "BINARY", "NUMBER", "DATETIME", "ROWID"};
  for (int F = pdString; F <= pdRowId; ++F)
    AddDbTypeObject(Module, FamilyNames[F], GetDbTypeFamily(TPythonDbType(F)));
  Py_INCREF(FRegistry->BinaryType()->TypeAsObject());
  AddObject(Module, "binary", FRegistry->BinaryType()->TypeAsObject());
  // The name must outlive the object, which keeps a pointer to it.
  static std::string SpecificName;
  SpecificName = FRegistry->SpecificType()->GetTypeName();
  for (char& C : SpecificName) C = char(std::toupper(static_cast<unsigned char>(C)));
  AddDbTypeObject(Module, SpecificName.c_str(), GetDbTypeFamily(pdSpecific));
  FNaN = PyObject_CallObject(FRegistry->NaNType()->TypeAsObject(), nullptr);
  if (FNaN) Py_INCREF(FNaN);
  AddObject(Module, "NaN", FNaN);
  FInfinity = PyObject_CallObject(FRegistry->InfinityType()->TypeAsObject(), nullptr);
  if (FInfinity) Py_INCREF(FInfinity);
  AddObject(Module, "Infinity", FInfinity);
  FNegInfinity = PyObject_CallObject(FRegistry->NegInfinityType()->TypeAsObject(), nullptr);
  if (!FNegInfinity) throw Exception("cannot create the negative infinity");
}

// ---------------------------------------------------------------------------

PyObject* InitModule() {
  std::string Message;
  PyObject* Result = nullptr;
  const bool Ok = CatchAll(
      [&] {
        if (!GTypeRegistry) {
          InstallFormatSettings();
          // The converters between text and the time layouts go into the
          // manager of the Access connection's mapping rules, once.
          TJetVirtualMapRules Rules;
          TPythonConverterManager::RegisterConverters(*Rules.GetConverterManager());
          auto R = std::make_unique<TPythonAccessModuleType>();
          R->Build();
          GTypeRegistry = R.release();
          // The registry and its type objects live for the rest of the
          // process: Python keeps pointers to the type records.
          GTypeRegistry->ReadyTypes();
          // Once per process; when the table of exit functions is full the
          // static destructors remain the last resort.
          Py_AtExit(ClosePooledConnectionsAtExit);
        }
        auto M = std::make_unique<TPythonAccessModule>();
        delete GModuleInstance;
        GModuleInstance = M.get();
        try {
          M->Build(GTypeRegistry);
        } catch (...) {
          StopIfThreadEnding();
          GModuleInstance = nullptr;
          throw;
        }
        Result = M->GetPyObject();
        if (!Result) GModuleInstance = nullptr;
        else M.release();
      },
      nullptr, &Message);
  if (!Ok) {
    PyErr_SetString(PyExc_ImportError, Message.c_str());
    return nullptr;
  }
  if (!Result && !PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, "cannot create the module");
  return Result;
}

}  // namespace ax
