/*
 * Implements the connection_pool object and the pool objects it hands out, which share one record
 * layout (TPyPoolRecord). The pooling object owns a TPythonConnectionPooling holding Enabled and
 * the pool settings list. Indexing it (pooling[n]) makes a pool object that points at the same
 * settings and holds a counted reference to the pooling object. Every getter and setter looks the
 * settings up by the record's PoolId on each call. Setters check the Python kind first, then run
 * the C++ setter under SetGuarded. The pooling type reuses the pool type's setup after adding
 * "enabled", so it has every pool attribute too, acting on pool DefaultPoolId.
 */
#include "python/PythonPool.h"

#include "python/PythonErrors.h"
#include "python/PythonModule.h"
#include "rtl/SysUtils.h"

namespace ax {

namespace {

// Starts at -1 and is read and written here only through the pool manager's static accessors.
int32_t GPoolManagerIndex = -1;

// The record of pool and pooling objects: the pool id in the third word,
// the pooling settings (owned by the pooling object's record only) in the
// fourth.
struct TPyPoolRecord {
  PyObject_HEAD
  int32_t PoolId;
  int32_t Padding;
  TPythonConnectionPooling* Pooling;
  // A pool object keeps its pooling object alive (a counted reference), so
  // that its settings outlive it; nullptr in the pooling object itself.
  PyObject* Owner;
};

// A plain cast, meaningful for pool and pooling objects alike, since FillType sizes both types as
// TPyPoolRecord.
TPyPoolRecord* PoolRec(PyObject* Obj) { return reinterpret_cast<TPyPoolRecord*>(Obj); }

// The settings of the record's pool id, or nullptr with a Python error set.
TPythonConnectionPool* SettingsOf(PyObject* Self) {
  TPythonConnectionPooling* P = PoolRec(Self)->Pooling;
  // A pool object made by calling the type directly has no pooling (PoolNew zero-fills the
  // record), so its settings attributes raise InterfaceError.
  if (!P) {
    RaiseError(ModuleErrorHandler(), "InterfaceError", "the pool object belongs to no pooling");
    return nullptr;
  }
  // An id not yet seen gets default settings here, so reading pooling[7].max_size creates pool 7
  // with min 0, max 100, lifetime 0 and no validation.
  return P->GetPool(PoolRec(Self)->PoolId);
}

template <class F>
int SetGuarded(F&& Fn) {
  // Maps the outcome to the setter-slot convention: 0 on success, -1 with the caught exception
  // raised as OperationalError.
  try {
    Fn();
    return 0;
  } catch (...) {
    StopIfThreadEnding();
    RaiseCurrentException(ModuleErrorHandler(), "OperationalError");
    return -1;
  }
}

bool CheckKind(PyObject* Value, TPythonType Kind) {
  // A null Value means attribute deletion, which fails like a wrong kind. The match is exact, so
  // min_size = True is refused: a bool is ptBool, not ptLong.
  if (Value && GetPythonType(Value) == Kind) return true;
  RaiseError(ModuleErrorHandler(), "ProgrammingError", "invalid param type");
  return false;
}

PyObject* GetMinSize(PyObject* Self, void*) {
  TPythonConnectionPool* S = SettingsOf(Self);
  return S ? PyLong_FromLong(S->MinSize) : nullptr;
}

PyObject* GetMaxSize(PyObject* Self, void*) {
  TPythonConnectionPool* S = SettingsOf(Self);
  return S ? PyLong_FromLong(S->MaxSize) : nullptr;
}

PyObject* GetLifetime(PyObject* Self, void*) {
  TPythonConnectionPool* S = SettingsOf(Self);
  return S ? PyLong_FromLong(S->Lifetime) : nullptr;
}

PyObject* GetValidate(PyObject* Self, void*) {
  TPythonConnectionPool* S = SettingsOf(Self);
  return S ? PyBool_FromLong(S->Validate) : nullptr;
}

int32_t IntValue(PyObject* Value) {
  // Read as 64 bits so out-of-range values are refused, not wrapped: 2**31 is 2147483648 >
  // INT32_MAX and throws. A long long overflow's Python error is cleared and rethrown as C++, so
  // SetGuarded reports it.
  const long long V = PyLong_AsLongLong(Value);
  if (V == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    throw Exception("Invalid value");
  }
  if (V < INT32_MIN || V > INT32_MAX) throw Exception("Invalid value");
  return int32_t(V);
}

int SetMinSize(PyObject* Self, PyObject* Value, void*) {
  // The settings are looked up before the value is checked, so a pool without pooling reports
  // InterfaceError even for a bad value.
  TPythonConnectionPool* S = SettingsOf(Self);
  if (!S || !CheckKind(Value, ptLong)) return -1;
  return SetGuarded([&] { S->SetMinSize(IntValue(Value)); });
}

int SetMaxSize(PyObject* Self, PyObject* Value, void*) {
  TPythonConnectionPool* S = SettingsOf(Self);
  if (!S || !CheckKind(Value, ptLong)) return -1;
  return SetGuarded([&] { S->SetMaxSize(IntValue(Value)); });
}

int SetLifetime(PyObject* Self, PyObject* Value, void*) {
  TPythonConnectionPool* S = SettingsOf(Self);
  if (!S || !CheckKind(Value, ptLong)) return -1;
  return SetGuarded([&] { S->SetLifetime(IntValue(Value)); });
}

int SetValidate(PyObject* Self, PyObject* Value, void*) {
  TPythonConnectionPool* S = SettingsOf(Self);
  if (!S || !CheckKind(Value, ptBool)) return -1;
  return SetGuarded([&] { S->SetValidate(Value == Py_True); });
}

PyObject* GetEnabled(PyObject* Self, void*) {
  TPythonConnectionPooling* P = PoolRec(Self)->Pooling;
  // Reads False rather than raising when the record has no pooling.
  return PyBool_FromLong(P && P->Enabled);
}

int SetEnabled(PyObject* Self, PyObject* Value, void*) {
  TPythonConnectionPooling* P = PoolRec(Self)->Pooling;
  if (!P || !CheckKind(Value, ptBool)) return -1;
  P->Enabled = Value == Py_True;
  return 0;
}

PyObject* PoolNew(PyTypeObject* Type, PyObject*, PyObject*) {
  // Zero-filled: PoolId 0, Pooling and Owner null until PoolingItem fills them in.
  return PyType_GenericAlloc(Type, 0);
}

void PoolDealloc(PyObject* Self) {
  // Only the reference is dropped; the settings belong to the pooling object, whose dealloc may
  // run here if this was its last reference.
  Py_CLEAR(PoolRec(Self)->Owner);
  Py_TYPE(Self)->tp_free(Self);
}

PyObject* PoolRepr(PyObject* Self) {
  TPythonConnectionPool* S = SettingsOf(Self);
  if (!S) return nullptr;
  return PyUnicode_FromFormat("<connection_pool object at %p; size = %d, max_connections = %d, "
                              "lifetime = %d>",
                              Self, S->MinSize, S->MaxSize, S->Lifetime);
}

// A subclass of the pooling type is made as that subclass, so that Python
// runs its __init__ and finds its methods and attributes.
PyObject* PoolingNew(PyTypeObject* Type, PyObject*, PyObject*) {
  TPythonModuleType* R = TypeRegistry();
  // Without a registry or a pooling type, nothing is made.
  if (!R || !R->ConnectionPoolingType()) return nullptr;
  try {
    return R->ConnectionPoolingType()->CreateInstance(Type);
  } catch (...) {
    StopIfThreadEnding();
    RaiseCurrentException(ModuleErrorHandler(), "OperationalError");
    return nullptr;
  }
}

void PoolingDealloc(PyObject* Self) {
  TPyPoolRecord* R = PoolRec(Self);
  // Pool objects from this pooling hold a reference through Owner, so this only runs after all of
  // them are gone.
  delete R->Pooling;
  R->Pooling = nullptr;
  Py_TYPE(Self)->tp_free(Self);
}

PyObject* PoolingRepr(PyObject* Self) {
  TPythonConnectionPooling* P = PoolRec(Self)->Pooling;
  // This reads pool DefaultPoolId, set by CreateInstance, and P is non-null whenever S is, since
  // SettingsOf checks it first.
  TPythonConnectionPool* S = SettingsOf(Self);
  if (!S) return nullptr;
  return PyUnicode_FromFormat("<connection_pool object at %p; enabled=%s, size = %d, "
                              "max_connections = %d, lifetime = %d, validate = %s>",
                              Self, P->Enabled ? "True" : "False", S->MinSize, S->MaxSize,
                              S->Lifetime, S->Validate ? "True" : "False");
}

PyObject* PoolingItem(PyObject* Self, Py_ssize_t Index) {
  TPythonModuleType* R = TypeRegistry();
  // Each indexing makes a new pool object, so pooling[5] taken twice gives two objects sharing one
  // settings entry.
  PyObject* Pool = PyObject_CallObject(R->ConnectionPoolType()->TypeAsObject(), nullptr);
  if (!Pool) return nullptr;
  // Ids must fit the 32-bit PoolId; larger indexes are refused with IndexError.
  if (Index < INT32_MIN || Index > INT32_MAX) {
    Py_DECREF(Pool);
    PyErr_SetString(PyExc_IndexError, "pool id out of range");
    return nullptr;
  }
  PoolRec(Pool)->PoolId = int32_t(Index);
  PoolRec(Pool)->Pooling = PoolRec(Self)->Pooling;
  // Keeps this pooling object, and with it the shared settings, alive as long as the pool object.
  Py_INCREF(Self);
  PoolRec(Pool)->Owner = Self;
  return Pool;
}

}  // namespace

void TPythonConnectionPool::SetMinSize(int32_t Value) {
  // An unchanged value returns before any check. With MaxSize 100, 50 is taken and 150 throws.
  if (Value == MinSize) return;
  if (Value < 0 || Value > MaxSize) throw Exception("Invalid pool size");
  MinSize = Value;
}

void TPythonConnectionPool::SetMaxSize(int32_t Value) {
  if (Value == MaxSize) return;
  // With MinSize 10, a maximum of 5 throws.
  if (Value < 0 || Value < MinSize) throw Exception("Invalid value");
  MaxSize = Value;
}

void TPythonConnectionPool::SetLifetime(int32_t Value) {
  if (Value == Lifetime) return;
  if (Value < 0) throw Exception("Invalid connection lifetime");
  Lifetime = Value;
}

TPythonConnectionPool* TPythonConnectionPools::FindPool(int32_t Id) const {
  // Ids are unique because AddPool refuses duplicates.
  for (const auto& P : FItems)
    if (P->PoolId == Id) return P.get();
  return nullptr;
}

TPythonConnectionPool* TPythonConnectionPools::GetPool(int32_t Id) {
  if (TPythonConnectionPool* P = FindPool(Id)) return P;
  return AddPool(Id, DefaultMinPoolSize, DefaultMaxPoolSize, DefaultPoolLifetime,
                 DefaultPoolValidate);
}

TPythonConnectionPool* TPythonConnectionPools::AddPool(int32_t Id, int32_t MinSize,
                                                       int32_t MaxSize, int32_t Lifetime,
                                                       bool Validate) {
  // On a throw below, the unique_ptr frees the half-made pool, so nothing is added.
  if (FindPool(Id)) throw Exception(Format("A pool with PoolId = %d already exists", {Id}));
  auto P = std::make_unique<TPythonConnectionPool>(Id);
  // Maximum before minimum: a fresh pool has max 100, so AddPool(Id, 150, 200, …) works this way
  // but would throw if the minimum of 150 were set first.
  P->SetMaxSize(MaxSize);
  P->SetMinSize(MinSize);
  P->SetLifetime(Lifetime);
  P->SetValidate(Validate);
  FItems.push_back(std::move(P));
  return FItems.back().get();
}

// The pooling object's own settings (pool DefaultPoolId) exist from construction.
TPythonConnectionPooling::TPythonConnectionPooling() { Pools.GetPool(DefaultPoolId); }

int32_t TPythonConnectionPoolManager::GetPoolManagerIndex() { return GPoolManagerIndex; }
void TPythonConnectionPoolManager::SetPoolManagerIndex(int32_t Value) { GPoolManagerIndex = Value; }

void TPythonConnectionPoolType::SetupType() {
  // id is read straight from the record; the other attributes go through the shared settings.
  AddMember("id", T_INT, offsetof(TPyPoolRecord, PoolId), READONLY, PythonDoc(82));
  AddGetSet("min_size", GetMinSize, SetMinSize, PythonDoc(83), nullptr);
  AddGetSet("max_size", GetMaxSize, SetMaxSize, PythonDoc(84), nullptr);
  AddGetSet("lifetime", GetLifetime, SetLifetime, PythonDoc(85), nullptr);
  AddGetSet("validate", GetValidate, SetValidate, PythonDoc(86), nullptr);
  FillType("connection_pool", sizeof(TPyPoolRecord), PythonDoc(80));
  TypeObject()->tp_new = PoolNew;
  TypeObject()->tp_dealloc = PoolDealloc;
  TypeObject()->tp_repr = PoolRepr;
}

bool TPythonConnectionPoolType::Ready(PyObject* Arg) {
  // SetupType is virtual, so the pooling type's override runs here for it.
  SetupType();
  return TPythonObjectType::Ready(Arg);
}

void TPythonConnectionPoolingType::SetupType() {
  // Added before the base setup so it is among the attributes when FillType builds the type.
  AddGetSet("enabled", GetEnabled, SetEnabled, PythonDoc(81), nullptr);
  TPythonConnectionPoolType::SetupType();
  FSequenceMethods.sq_item = PoolingItem;
  PyTypeObject* T = TypeObject();
  // The type points into this type's own member, so the slots live as long as the type object.
  T->tp_as_sequence = &FSequenceMethods;
  T->tp_new = PoolingNew;
  T->tp_dealloc = PoolingDealloc;
  T->tp_repr = PoolingRepr;
}

std::unique_ptr<TPythonObject> TPythonConnectionPoolingType::NewInstanceObject() {
  return std::make_unique<TPythonConnectionPooling>();
}

PyObject* TPythonConnectionPoolingType::CreateInstance(PyTypeObject* Type) {
  // Made before allocation; if AllocInstance fails, the unique_ptr frees it.
  std::unique_ptr<TPythonObject> Impl = NewInstanceObject();
  PyObject* Obj = AllocInstance(Type);
  if (!Obj) return nullptr;
  Impl->SetPyObject(Obj);
  PoolRec(Obj)->PoolId = DefaultPoolId;
  // Ownership moves into the record; PoolingDealloc deletes it.
  PoolRec(Obj)->Pooling = static_cast<TPythonConnectionPooling*>(Impl.release());
  return Obj;
}

TPythonConnectionPooling* PoolingOf(PyObject* Obj) noexcept {
  // Works for pool and pooling objects alike; nullptr for a pool object that was never filled in.
  return Obj ? PoolRec(Obj)->Pooling : nullptr;
}

}  // namespace ax
