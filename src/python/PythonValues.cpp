/*
 * Implements the module's value types: binary, a read-only holder of bytes that also offers the
 * buffer protocol; dbtype, a family of type codes and names backed by a dict that compares equal
 * to its members; the specific type; and the NaN, Infinity and -Infinity types. Each Ready adds
 * its table entries, then calls FillType, then sets the slots, and finally lets the base run
 * PyType_Ready. A binary instance keeps its value in the instance record's spare word, as a heap
 * Py_buffer owning one bytes object. Instances of binary and dbtype, and of their Python
 * subclasses, are created through their type object's CreateInstance. The datetime and array
 * helpers fetch the type objects of those standard modules.
 */
#include "python/PythonValues.h"

#include <structmember.h>

#include <cstring>
#include <string>

#include "python/PythonDateTime.h"
#include "python/PythonErrors.h"
#include "python/PythonModule.h"

namespace ax {

namespace {

std::string QualifiedName(const char* Name) {
  std::string Module = "access";
  // Without a registry the prefix is "access", giving names such as "access.binary".
  if (TPythonModuleType* R = TypeRegistry()) Module = R->GetModuleInfo()->GetModuleName();
  return Module + "." + Name;
}

// ---------------------------------------------------------------------------
// binary

Py_buffer*& BinaryView(PyObject* Self) {
  // The return is a reference to the spare word, so assigning through it stores the view pointer
  // in the record.
  return reinterpret_cast<Py_buffer*&>(InstanceRecord(Self)->Word);
}

void BinaryClear(PyObject* Self) {
  Py_buffer*& V = BinaryView(Self);
  // An empty binary has a null word, and clearing it again does nothing.
  if (!V) return;
  Py_XDECREF(V->obj);
  PyMem_Free(V);
  V = nullptr;
}

// Stores Bytes (a bytes object; the reference is taken over) as the held value.
int BinaryStoreBytes(PyObject* Self, PyObject* Bytes) {
  // The previous view must already be cleared, because this overwrites the word.
  auto* V = static_cast<Py_buffer*>(PyMem_Calloc(1, sizeof(Py_buffer)));
  if (!V) {
    Py_DECREF(Bytes);
    PyErr_NoMemory();
    return -1;
  }
  // The view owns the bytes reference, and BinaryClear releases it.
  V->obj = Bytes;
  V->buf = PyBytes_AS_STRING(Bytes);
  V->len = PyBytes_GET_SIZE(Bytes);
  V->itemsize = 1;
  V->readonly = 1;
  V->ndim = 1;
  BinaryView(Self) = V;
  return 0;
}

// The UTF-8 bytes of a str up to its first zero character.
PyObject* TextBytes(PyObject* Text) {
  Py_ssize_t N = 0;
  const char* S = PyUnicode_AsUTF8AndSize(Text, &N);
  if (!S) return nullptr;
  // Only the text before the first zero character is kept, so "ab\0c" gives b"ab".
  const void* Zero = std::memchr(S, 0, size_t(N));
  if (Zero) N = static_cast<const char*>(Zero) - S;
  return PyBytes_FromStringAndSize(S, N);
}

// A new bytes object holding Value's bytes (a str's as TextBytes gives
// them); nullptr with Python's error set when Value offers none.
PyObject* BytesOfValue(PyObject* Value) {
  if (PyUnicode_Check(Value)) return TextBytes(Value);
  Py_buffer Buf;
  // PyBUF_ND asks for a contiguous buffer. A value that cannot give one, such as an int, fails
  // here with Python's error set.
  if (PyObject_GetBuffer(Value, &Buf, PyBUF_ND) < 0) return nullptr;
  // The bytes are copied, so the buffer can be released at once.
  PyObject* B = PyBytes_FromStringAndSize(static_cast<const char*>(Buf.buf), Buf.len);
  PyBuffer_Release(&Buf);
  return B;
}

int BinaryAssign(PyObject* Self, PyObject* Value) {
  // The new bytes are read before the object is emptied: the value may be
  // the object itself (b.value = b), whose bytes emptying would lose. A
  // value that offers no bytes still leaves the object empty.
  PyObject* B = BytesOfValue(Value);
  BinaryClear(Self);
  // When B is null the error from BytesOfValue stays pending, and the init or setter returns -1
  // with it.
  return B ? BinaryStoreBytes(Self, B) : -1;
}

int BinaryInit(PyObject* Self, PyObject* Args, PyObject* Kwds) {
  // Exactly one argument is accepted, positional or as value=. binary() and binary(b"a", b"b")
  // raise ProgrammingError before parsing.
  if (GetArgCount(Args, Kwds) != 1) {
    RaiseError(ModuleErrorHandler(), "ProgrammingError", "incorrect number of arguments");
    return -1;
  }
  static const char* Keywords[] = {"value", nullptr};
  PyObject* Value = nullptr;
  if (!PyArg_ParseTupleAndKeywords(Args, Kwds, "O", const_cast<char**>(Keywords), &Value))
    return -1;
  return BinaryAssign(Self, Value);
}

// A subclass of binary is made as that subclass, so that Python runs its
// __init__, which stores the value.
PyObject* BinaryNew(PyTypeObject* Type, PyObject*, PyObject*) {
  TPythonModuleType* R = TypeRegistry();
  // When the type registry or its binary type is missing, no instance is made.
  if (!R || !R->BinaryType()) return nullptr;
  return R->BinaryType()->CreateInstance(Type);
}

void BinaryDealloc(PyObject* Self) {
  // The implementing object that CreateInstance attached is deleted before the record is freed.
  delete InstanceRecord(Self)->Impl;
  InstanceRecord(Self)->Impl = nullptr;
  BinaryClear(Self);
  // tp_free is taken from the instance's actual type, which may be a Python subclass.
  Py_TYPE(Self)->tp_free(Self);
}

PyObject* BinaryGetValue(PyObject* Self, void*) {
  PyObject* B = BinaryBytes(Self);
  // An empty binary reads as None. Either way a new reference is returned.
  if (!B) B = Py_None;
  Py_INCREF(B);
  return B;
}

int BinarySetValue(PyObject* Self, PyObject* Value, void*) {
  // A null Value means the attribute is being deleted, which is refused.
  if (!Value) {
    PyErr_SetString(PyExc_AttributeError, "cannot delete the value");
    return -1;
  }
  return BinaryAssign(Self, Value);
}

PyObject* BinaryRepr(PyObject* Self) {
  PyObject* B = BinaryBytes(Self);
  if (!B) return PyUnicode_FromFormat("<%s object at %p; value=b''>", Py_TYPE(Self)->tp_name, Self);
  // %S inserts str() of the bytes, for example value=b'ab'.
  return PyUnicode_FromFormat("<%s object at %p; value=%S>", Py_TYPE(Self)->tp_name, Self, B);
}

PyObject* BinaryStr(PyObject* Self) {
  PyObject* B = BinaryBytes(Self);
  if (!B) return PyUnicode_FromString("b''");
  return PyObject_Str(B);
}

PyObject* BinaryCompare(PyObject* Self, PyObject* Other, int Op) {
  // Returning NotImplemented for ordering lets Python try the other operand or raise TypeError.
  if (Op != Py_EQ && Op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
  PyObject* OtherBytes = nullptr;
  TPythonType K = GetPythonType(Other);
  if (K == ptUnicode) {
    // A str is compared through its UTF-8 bytes up to the first zero character, so binary(b"ab")
    // == "ab" is True.
    OtherBytes = TextBytes(Other);
    if (!OtherBytes) return nullptr;
  } else if (K == ptBytes) {
    OtherBytes = Other;
    Py_INCREF(OtherBytes);
  } else if (K == ptBinary) {
    OtherBytes = BinaryBytes(Other);
    // An empty binary compares as b"". The new empty bytes object is released below like the other
    // references.
    if (!OtherBytes) OtherBytes = PyBytes_FromStringAndSize("", 0);
    else Py_INCREF(OtherBytes);
  } else {
    Py_RETURN_NOTIMPLEMENTED;
  }
  PyObject* Mine = BinaryBytes(Self);
  // An empty Self is likewise compared as zero bytes.
  const char* A = Mine ? PyBytes_AS_STRING(Mine) : "";
  const Py_ssize_t LA = Mine ? PyBytes_GET_SIZE(Mine) : 0;
  const bool Equal = LA == PyBytes_GET_SIZE(OtherBytes) &&
                     std::memcmp(A, PyBytes_AS_STRING(OtherBytes), size_t(LA)) == 0;
  Py_DECREF(OtherBytes);
  return PyBool_FromLong((Op == Py_EQ) == Equal);
}

int BinaryGetBuffer(PyObject* Self, Py_buffer* View, int) {
  if (!View) {
    if (TPythonErrorHandler* H = ModuleErrorHandler())
      H->RaiseErrorText(PyExc_BufferError, "no buffer view given");
    else
      PyErr_SetString(PyExc_BufferError, "no buffer view given");
    return -1;
  }
  *View = Py_buffer{};
  PyObject* B = BinaryBytes(Self);
  if (!B) {
    // An empty binary still exports a valid zero-length buffer, backed by a fresh empty bytes
    // object.
    B = PyBytes_FromStringAndSize("", 0);
    if (!B) return -1;
  } else {
    Py_INCREF(B);
  }
  // View->obj holds its own reference, which PyBuffer_Release drops. Every view is read-only and
  // byte-sized, whatever flags were requested.
  View->obj = B;
  View->buf = PyBytes_AS_STRING(B);
  View->len = PyBytes_GET_SIZE(B);
  View->itemsize = 1;
  View->readonly = 1;
  View->ndim = 1;
  return 0;
}

// ---------------------------------------------------------------------------
// dbtype

TPyDbTypesRecord* DbTypes(PyObject* Self) { return reinterpret_cast<TPyDbTypesRecord*>(Self); }

// A subclass of the dbtype type is made as that subclass, so that Python
// runs its __init__ and finds its methods and attributes.
PyObject* DbTypesNew(PyTypeObject* Type, PyObject*, PyObject*) {
  TPythonModuleType* R = TypeRegistry();
  // When the registry or the dbtype type is missing, no instance is made, as in BinaryNew.
  if (!R || !R->DbTypesType()) return nullptr;
  return R->DbTypesType()->CreateInstance(Type);
}

void DbTypesDealloc(PyObject* Self) {
  // Values may be null, for example for a record that never received one.
  Py_XDECREF(DbTypes(Self)->Values);
  Py_TYPE(Self)->tp_free(Self);
}

Py_ssize_t DbTypesLength(PyObject* Self) {
  PyObject* D = DbTypes(Self)->Values;
  // The length is the number of entries in the backing dict, or 0 without one.
  return D ? PyDict_GET_SIZE(D) : 0;
}

PyObject* DbTypesItem(PyObject* Self, Py_ssize_t Index) {
  PyObject* D = DbTypes(Self)->Values;
  Py_ssize_t Pos = 0, I = 0;
  PyObject *K = nullptr, *V = nullptr;
  if (D && Index >= 0) {
    // Entries are walked in dict order, and the Index-th one is returned as a new (key, value)
    // tuple.
    while (PyDict_Next(D, &Pos, &K, &V))
      if (I++ == Index) return PyTuple_Pack(2, K, V);
  }
  PyErr_SetString(PyExc_IndexError, "index out of range");
  return nullptr;
}

int DbTypesContains(PyObject* Self, PyObject* Value) {
  PyObject* D = DbTypes(Self)->Values;
  const TPythonType K = GetPythonType(Value);
  // Integers and bools are looked up as dict keys, which are the family's type codes.
  if (K == ptLong || K == ptBool) return D ? PyDict_Contains(D, Value) : 0;
  if (K == ptUnicode) {
    Py_ssize_t Pos = 0;
    PyObject *Key = nullptr, *Name = nullptr;
    // Text is matched against the dict's values, the type names. An error from the comparison (-1)
    // is returned as it is.
    while (D && PyDict_Next(D, &Pos, &Key, &Name)) {
      const int Eq = PyObject_RichCompareBool(Name, Value, Py_EQ);
      if (Eq != 0) return Eq;
    }
    return 0;
  }
  // Any other kind of argument raises NotSupportedError.
  RaiseError(ModuleErrorHandler(), "NotSupportedError", "incorrect argument type");
  return -1;
}

// A family equals every type code and type name it holds, so that a
// description's type_code compares equal to its family.
PyObject* DbTypesCompare(PyObject* Self, PyObject* Other, int Op) {
  const TPythonType K = GetPythonType(Other);
  if ((Op != Py_EQ && Op != Py_NE) || (K != ptLong && K != ptUnicode)) Py_RETURN_NOTIMPLEMENTED;
  // For a family whose values are {1: "TEXT"}, both family == 1 and family == "TEXT" are True, and
  // family == 2 is False.
  const int In = DbTypesContains(Self, Other);
  if (In < 0) return nullptr;
  return PyBool_FromLong((Op == Py_EQ) == (In == 1));
}

PyObject* DbTypesStr(PyObject* Self) {
  PyObject* D = DbTypes(Self)->Values;
  // A family without values prints as an empty dict.
  if (!D) return PyUnicode_FromString("{}");
  return PyObject_Str(D);
}

// ---------------------------------------------------------------------------
// specific and the special numbers

PyObject* SpecialNew(PyTypeObject* Type, PyObject*, PyObject*) {
  // Arguments are ignored, and the instance is a zeroed record of the requested type.
  return PyType_GenericAlloc(Type, 0);
}

void SpecialDealloc(PyObject* Self) { Py_TYPE(Self)->tp_free(Self); }

PyObject* NaNCompare(PyObject* Self, PyObject* Other, int Op) {
  TPythonModule* M = ModuleInstance();
  // NaN equals only the module's own NaN object, and only when both sides are that object.
  const bool Same = M && Other == M->NaN() && Self == M->NaN();
  switch (Op) {
    case Py_EQ:
      return PyBool_FromLong(Same);
    case Py_NE:
      return PyBool_FromLong(!Same);
    default:
      // Every ordering comparison involving NaN is False.
      Py_RETURN_FALSE;
  }
}

PyObject* InfinityNegative(PyObject*) {
  TPythonModule* M = ModuleInstance();
  // Negating Infinity gives the module's -Infinity object, or None when the module has none.
  PyObject* R = M && M->NegInfinity() ? M->NegInfinity() : Py_None;
  Py_INCREF(R);
  return R;
}

}  // namespace

PyObject* BinaryBytes(PyObject* Binary) noexcept {
  Py_buffer* V = BinaryView(Binary);
  // The returned bytes object is borrowed from the view, and null means the binary is empty.
  return V ? V->obj : nullptr;
}

std::unique_ptr<TPythonObject> TPythonBinaryType::NewInstanceObject() {
  return std::make_unique<TPythonBinary>();
}

bool TPythonBinaryType::Ready(PyObject* Arg) {
  // The get-set entry is added before FillType, which records the table's address.
  AddGetSet("value", BinaryGetValue, BinarySetValue, PythonDoc(62), nullptr);
  FillType(QualifiedName("binary").c_str(), sizeof(TPyInstanceRecord), PythonDoc(61));
  PyTypeObject* T = TypeObject();
  T->tp_new = BinaryNew;
  T->tp_init = BinaryInit;
  T->tp_dealloc = BinaryDealloc;
  T->tp_repr = BinaryRepr;
  T->tp_str = BinaryStr;
  T->tp_richcompare = BinaryCompare;
  // The buffer slots live in this type-object class, so they last as long as the type they serve.
  FBufferProcs.bf_getbuffer = BinaryGetBuffer;
  T->tp_as_buffer = &FBufferProcs;
  return TPythonObjectType::Ready(Arg);
}

bool TPythonDbTypesType::Ready(PyObject* Arg) {
  // Both members are read-only attributes at fixed offsets in the dbtype record.
  AddMember("name", T_STRING, offsetof(TPyDbTypesRecord, Name), READONLY, nullptr);
  AddMember("values", T_OBJECT, offsetof(TPyDbTypesRecord, Values), READONLY, nullptr);
  FillType(QualifiedName("dbtype").c_str(), sizeof(TPyDbTypesRecord), PythonDoc(75));
  PyTypeObject* T = TypeObject();
  T->tp_new = DbTypesNew;
  T->tp_dealloc = DbTypesDealloc;
  T->tp_str = DbTypesStr;
  T->tp_richcompare = DbTypesCompare;
  // Without a hash next to the custom comparison, Python would make instances unhashable. Identity
  // hashing keeps them usable as dict keys and set members.
  T->tp_hash = PyBaseObject_Type.tp_hash;
  FSequenceMethods.sq_length = DbTypesLength;
  FSequenceMethods.sq_item = DbTypesItem;
  FSequenceMethods.sq_contains = DbTypesContains;
  T->tp_as_sequence = &FSequenceMethods;
  return TPythonObjectType::Ready(Arg);
}

bool TPythonCustomSpecificType::Ready(PyObject* Arg) {
  // The call is virtual, so a descendant such as TPythonSpecificType supplies its own doc.
  FillSpecificType(nullptr);
  TypeObject()->tp_new = SpecialNew;
  TypeObject()->tp_dealloc = SpecialDealloc;
  return TPythonObjectType::Ready(Arg);
}

void TPythonCustomSpecificType::FillSpecificType(const char* Doc) {
  std::string Name = GetTypeName();
  // The name is lowercased, so a type name "Foo" becomes "access.foo" under the default module
  // name.
  for (char& C : Name) C = char(std::tolower(static_cast<unsigned char>(C)));
  FillType(QualifiedName(Name.c_str()).c_str(), GetBasicSize(), Doc);
}

void TPythonSpecificType::FillSpecificType(const char*) {
  TPythonCustomSpecificType::FillSpecificType(PythonDoc(76));
}

bool TPythonSpecialNumberType::Ready(PyObject* Arg) {
  const TPythonType K = GetKind();
  // The document number is picked by kind, and any kind other than NaN or Infinity takes the
  // third.
  const int32_t Doc = K == ptNaN ? 77 : K == ptInfinity ? 78 : 79;
  // The basic size is a bare object header, because these instances carry no fields.
  FillType(QualifiedName(PythonTypeName(K)).c_str(), sizeof(PyObject), PythonDoc(Doc));
  PyTypeObject* T = TypeObject();
  T->tp_new = SpecialNew;
  T->tp_dealloc = SpecialDealloc;
  // Only NaN gets a comparison, and only Infinity gets negation.
  if (K == ptNaN) T->tp_richcompare = NaNCompare;
  if (K == ptInfinity) {
    FNumberMethods.nb_negative = InfinityNegative;
    T->tp_as_number = &FNumberMethods;
  }
  return TPythonObjectType::Ready(Arg);
}

// ---------------------------------------------------------------------------

namespace {

// Set once, by the first binding made (under the interpreter lock); the
// datetime module, which owns it, lives as long as the process.
PyDateTime_CAPI* gDateTimeInterface = nullptr;

}  // namespace

PyDateTime_CAPI* DateTimeInterface() noexcept { return gDateTimeInterface; }

TPythonDateTime_CAPI::TPythonDateTime_CAPI() {
  // If the import fails, the function returns early and no field is assigned.
  PyObject* M = PyImport_ImportModule("datetime");
  if (!M) return;
  // The capsule is fetched only once per process, and later bindings reuse it.
  if (!gDateTimeInterface) {
    gDateTimeInterface =
        static_cast<PyDateTime_CAPI*>(PyCapsule_Import(PyDateTime_CAPSULE_NAME, 0));
    if (!gDateTimeInterface) {
      Py_DECREF(M);
      return;
    }
  }
  PyObject** Fields[] = {&DateType, &DateTimeType, &TimeType, &DeltaType, &TZInfoType,
                         &TimeZoneType};
  const char* Names[] = {"date", "datetime", "time", "timedelta", "tzinfo", "timezone"};
  // Each field receives a new reference from PyObject_GetAttrString, released by the destructor.
  for (size_t I = 0; I < std::size(Names); ++I) *Fields[I] = PyObject_GetAttrString(M, Names[I]);
  // The fetched attributes hold their own references, so the module reference can be dropped.
  Py_DECREF(M);
}

TPythonDateTime_CAPI::~TPythonDateTime_CAPI() {
  for (PyObject* O : {DateType, DateTimeType, TimeType, DeltaType, TZInfoType, TimeZoneType})
    Py_XDECREF(O);
}

TPythonArray_CAPI::TPythonArray_CAPI() {
  PyObject* M = PyImport_ImportModule("array");
  if (!M) return;
  // This field also holds a new reference, released by the destructor.
  ArrayType = PyObject_GetAttrString(M, "array");
  Py_DECREF(M);
}

TPythonArray_CAPI::~TPythonArray_CAPI() { Py_XDECREF(ArrayType); }

}  // namespace ax
