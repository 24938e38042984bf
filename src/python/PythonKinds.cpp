// The kind of a Python value or type object (GetPythonType): the built-in
// types, the standard library's dates and arrays, and the module's own
// types, which this unit, above all of them, knows.
#include "python/PythonTypes.h"

#include "python/PythonCursor.h"
#include "python/PythonModule.h"
#include "python/PythonValues.h"

namespace ax {

namespace {

bool IsSubtype(PyTypeObject* Type, PyObject* Of) {
  return Of && PyType_Check(Of) && PyType_IsSubtype(Type, reinterpret_cast<PyTypeObject*>(Of));
}

bool IsSubtype(PyTypeObject* Type, TPythonObjectType* Of) {
  return Of && PyType_IsSubtype(Type, Of->TypeObject());
}

}  // namespace

TPythonType GetPythonType(PyObject* Obj) {
  if (!Obj) return ptUnknown;
  if (Obj == Py_None) return ptNone;
  if (TPythonModule* M = ModuleInstance()) {
    if (Obj == M->NaN()) return ptNaN;
    if (Obj == M->Infinity()) return ptInfinity;
    if (Obj == M->NegInfinity()) return ptNegInfinity;
  }
  TPythonType K = GetPythonTypeOfType(Py_TYPE(Obj));
  if (K == ptUnknown && PyObject_HasAttrString(Obj, "__call__")) K = ptCallable;
  return K;
}

TPythonType GetPythonTypeOfType(PyTypeObject* T) {
  if (!T) return ptUnknown;
  // The built-in types themselves, as every parameter value asks, without
  // the walk over their bases below.
  if (T == &PyLong_Type) return ptLong;
  if (T == &PyUnicode_Type) return ptUnicode;
  if (T == &PyFloat_Type) return ptFloat;
  if (T == &PyBool_Type) return ptBool;
  if (T == &PyDict_Type) return ptDict;
  if (T == &PyTuple_Type) return ptTuple;
  if (T == &PyList_Type) return ptList;
  if (T == &PyBytes_Type) return ptBytes;
  if (PyType_IsSubtype(T, &PyType_Type)) return ptType;
  if (PyType_IsSubtype(T, &PyBool_Type)) return ptBool;
  if (PyType_IsSubtype(T, &PyLong_Type)) return ptLong;
  if (PyType_IsSubtype(T, &PyUnicode_Type)) return ptUnicode;
  if (PyType_IsSubtype(T, &PyFloat_Type)) return ptFloat;
  if (PyType_IsSubtype(T, &PyTuple_Type)) return ptTuple;
  if (PyType_IsSubtype(T, &PyList_Type)) return ptList;
  if (PyType_IsSubtype(T, &PyDict_Type)) return ptDict;
  if (PyType_IsSubtype(T, &PyBytes_Type)) return ptBytes;
  TPythonModuleType* R = TypeRegistry();
  TPythonModule* M = ModuleInstance();
  if (R && IsSubtype(T, R->BinaryType())) return ptBinary;
  if (M && M->Array() && IsSubtype(T, M->Array()->ArrayType)) return ptArray;
  if (M && M->DateTime()) {
    const TPythonDateTime_CAPI* D = M->DateTime();
    if (IsSubtype(T, D->DateTimeType)) return ptDateTime;
    if (IsSubtype(T, D->DateType)) return ptDate;
    if (IsSubtype(T, D->TimeType)) return ptTime;
  }
  if (R && IsSubtype(T, R->DbTypesType())) return ptDbType;
  if (R && IsSubtype(T, R->DescriptionType())) return ptDescription;
  if (R && IsSubtype(T, R->SpecificType())) return ptSpecific;
  if (M) {
    if (M->NaN() && T == Py_TYPE(M->NaN())) return ptNaN;
    if (M->Infinity() && T == Py_TYPE(M->Infinity())) return ptInfinity;
    if (M->NegInfinity() && T == Py_TYPE(M->NegInfinity())) return ptNegInfinity;
  }
  // A class of the program's without __next__ has the slot too, filled with
  // the routine that refuses: its objects are no iterators.
  if (T->tp_iternext && T->tp_iternext != &_PyObject_NextNotImplemented) return ptIterator;
  return ptUnknown;
}

}  // namespace ax
