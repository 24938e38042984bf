// The argument forms of addtypecast, shared by the connection and the cursor.
#include "python/PythonCursor.h"
#include "python/PythonErrors.h"
#include "python/PythonModule.h"
#include "python/PythonValues.h"
#include "typemap/CRDataTypeMap.h"

namespace ax {

namespace {

constexpr const char* SInvalidPythonType = "invalid python type";

struct TTarget {
  uint16_t DataType = 0;
  // -1 means no length; only an int target sets one.
  int32_t Length = -1;
};

// An int n (at least 1): text of at most n characters; a type object: the
// data type of its Python kind. The message of the refusal of anything else
// (a type without a data type, a length that would cut every text), or
// nullptr.
const char* ParseTypeCastTarget(PyObject* Target, TTarget& Out) {
  // A missing second argument is a refusal that the caller overlooks only for a dict, whose values
  // give the targets.
  if (!Target) return SInvalidPythonType;
  TPythonModule* M = ModuleInstance();
  const TPythonType K = GetPythonType(Target);
  if (K == ptLong) {
    Out.DataType = 1;
    // addtypecast(x, 20) gives text of at most 20 characters; 0 or -3 is refused, and an int too
    // large for long sets an error that is cleared.
    Out.Length = int32_t(PyLong_AsLong(Target));
    if (PyErr_Occurred()) {
      PyErr_Clear();
      return SInvalidPythonType;
    }
    return Out.Length < 1 ? "a text length of a type cast is at least 1" : nullptr;
  }
  if (K == ptType && M) {
    uint16_t Sub = 0;
    // Size 0 is passed, so str maps to 1 and float to 16. A kind without a code, such as list,
    // gives 0 and is refused.
    Out.DataType = M->PythonTypeToDataType(
        GetPythonTypeOfType(reinterpret_cast<PyTypeObject*>(Target)), 0, Sub);
    Out.Length = -1;
    return Out.DataType != 0 ? nullptr : SInvalidPythonType;
  }
  return SInvalidPythonType;
}

bool IsKnownDbType(long Code) {
  TPythonModule* M = ModuleInstance();
  // The range is checked before the cast, so -1 or 70000 is refused rather than wrapped to a valid
  // 16-bit code.
  return Code >= 0 && Code <= 0xFFFF && M && M->FindTypeInfo(uint16_t(Code));
}

// False with the Python error set.
bool AddTypeCastItem(TPythonDbObject* D, PyObject* Item, const TTarget& T) {
  TPythonErrorHandler* H = D->ErrorHandler();
  TPythonType K = GetPythonType(Item);
  long Code = 0;
  if (K == ptDescription) {
    // A description carries its column's type code and is handled as that int from here on.
    Code = reinterpret_cast<TPyDescriptionRecord*>(Item)->TypeCode;
    K = ptLong;
  } else if (K == ptLong) {
    Code = PyLong_AsLong(Item);
    if (PyErr_Occurred()) {
      PyErr_Clear();
      // An unreadable int becomes -1, which IsKnownDbType refuses.
      Code = -1;
    }
  }
  try {
    if (K == ptLong) {
      if (!IsKnownDbType(Code)) {
        RaiseError(H, "ProgrammingError", "invalid database type");
        return false;
      }
      D->AddTypeCast(uint16_t(Code), T.DataType, T.Length);
      return true;
    }
    if (K == ptUnicode) {
      D->AddTypeCast(PyTextToString(Item), T.DataType, T.Length);
      return true;
    }
  } catch (...) {
    StopIfThreadEnding();
    RaiseCurrentException(H, "OperationalError");
    return false;
  }
  // Any other kind of item, such as a float, ends here.
  RaiseError(H, "ProgrammingError", "incorrect argument type");
  return false;
}

}  // namespace

PyObject* ParseTypeCastArgs(TPythonDbObject* D, PyObject* Args) {
  TPythonErrorHandler* H = D->ErrorHandler();
  const Py_ssize_t N = PyTuple_GET_SIZE(Args);
  if (N < 1 || N > 2) {
    RaiseError(H, "ProgrammingError", "incorrect number of arguments");
    return nullptr;
  }
  PyObject* First = PyTuple_GET_ITEM(Args, 0);
  PyObject* Second = N == 2 ? PyTuple_GET_ITEM(Args, 1) : nullptr;
  const TPythonType K = GetPythonType(First);
  TTarget T;
  const char* Refusal = ParseTypeCastTarget(Second, T);
  // A dict's values are its targets, so a second argument with a dict is ignored, even an invalid
  // one.
  if (Refusal && K != ptDict) {
    RaiseError(H, "ProgrammingError", Refusal);
    return nullptr;
  }
  switch (K) {
    case ptLong:
    case ptUnicode:
    case ptDescription:
      if (!AddTypeCastItem(D, First, T)) return nullptr;
      break;
    case ptTuple:
    case ptList: {
      const Py_ssize_t Count = PySequence_Fast_GET_SIZE(First);
      // Stops at the first bad item; casts added for earlier items stay.
      for (Py_ssize_t I = 0; I < Count; ++I)
        if (!AddTypeCastItem(D, PySequence_Fast_GET_ITEM(First, I), T)) return nullptr;
      break;
    }
    case ptDict: {
      Py_ssize_t Pos = 0;
      PyObject *Key = nullptr, *Value = nullptr;
      while (PyDict_Next(First, &Pos, &Key, &Value)) {
        TTarget ItemTarget;
        if (const char* ItemRefusal = ParseTypeCastTarget(Value, ItemTarget)) {
          RaiseError(H, "ProgrammingError", ItemRefusal);
          return nullptr;
        }
        if (!AddTypeCastItem(D, Key, ItemTarget)) return nullptr;
      }
      break;
    }
    case ptDbType: {
      PyObject* Codes = reinterpret_cast<TPyDbTypesRecord*>(First)->Values;
      Py_ssize_t Pos = 0;
      PyObject *Key = nullptr, *Value = nullptr;
      // The codes are the keys of the object's Values dict, and all of them get the same target. A
      // null Values adds nothing and still returns None.
      while (Codes && PyDict_Next(Codes, &Pos, &Key, &Value)) {
        const long Code = PyLong_AsLong(Key);
        if (!IsKnownDbType(Code)) {
          PyErr_Clear();
          RaiseError(H, "ProgrammingError", "invalid database type");
          return nullptr;
        }
        try {
          D->AddTypeCast(uint16_t(Code), T.DataType, T.Length);
        } catch (...) {
          StopIfThreadEnding();
          RaiseCurrentException(H, "OperationalError");
          return nullptr;
        }
      }
      break;
    }
    default:
      RaiseError(H, "ProgrammingError", "incorrect argument type");
      return nullptr;
  }
  Py_RETURN_NONE;
}

}  // namespace ax
