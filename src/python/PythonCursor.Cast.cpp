// One Python value as another kind (the type casts of text columns).
#include "python/PythonCursor.h"  // Python.h first

#include "python/PythonDateTime.h"

#include "python/PythonModule.h"
#include "python/PythonValues.h"
#include "rtl/DateUtils.h"
#include "rtl/FormatSettings.h"
#include "rtl/SysUtils.h"

namespace ax {

namespace {

// The text as an int, its base taken from its prefix (0x, 0o, 0b); a
// decimal with leading zeros ("007") is read in base 10.
PyObject* IntOfText(PyObject* Text) {
  const std::string T = Trim(PyTextToString(Text));
  size_t I = !T.empty() && (T[0] == '-' || T[0] == '+') ? 1 : 0;
  bool Decimal = I < T.size() && T[I] == '0';
  for (size_t J = I; Decimal && J < T.size(); ++J) Decimal = T[J] >= '0' && T[J] <= '9';
  return PyLong_FromUnicodeObject(Text, Decimal ? 10 : 0);
}

// The date, time or datetime of a text in the process-wide formats
// (yyyy-mm-dd hh:mm:ss); for a time and a datetime a fraction after the
// last "." gives the microseconds (padded with zeros to six digits).
PyObject* DateTimeOfText(PyObject* Value, TPythonType To) {
  std::string Text = Trim(PyTextToString(Value));
  int Micro = 0;
  const size_t Dot = Text.rfind('.');
  if (To != ptDate && Dot != std::string::npos && Text.find(':') != std::string::npos &&
      Dot > Text.rfind(':')) {
    std::string Digits = Text.substr(Dot + 1);
    bool AllDigits = !Digits.empty();
    for (char C : Digits) AllDigits = AllDigits && C >= '0' && C <= '9';
    if (AllDigits) {
      Digits = (Digits + "000000").substr(0, 6);
      Micro = std::stoi(Digits);
      Text.erase(Dot);
    }
  }
  TDateTime D = 0;
  if (Text.empty() || !TryStrToDateTime(Text, D, FormatSettings())) {
    PyErr_Format(PyExc_ValueError, "invalid %s text: '%s'", PythonTypeName(To),
                 PyTextToString(Value).c_str());
    return nullptr;
  }
  uint16_t Y, Mo, Dd, H, Mi, S, Ms;
  DecodeDateTime(D, Y, Mo, Dd, H, Mi, S, Ms);
  if (To == ptDate) return PyDate_FromDate(Y, Mo, Dd);
  if (To == ptTime) return PyTime_FromTime(H, Mi, S, Micro);
  return PyDateTime_FromDateAndTime(Y, Mo, Dd, H, Mi, S, Micro);
}

PyObject* BytesOf(PyObject* Value) {
  if (PyUnicode_Check(Value)) return PyUnicode_AsUTF8String(Value);
  return PyObject_Bytes(Value);
}

}  // namespace

PyObject* TPythonCursor::CastPythonValue(PyObject* Value, TPythonType From, TPythonType To) {
  if (From == To) {
    Py_INCREF(Value);
    return Value;
  }
  const bool Text = From == ptUnicode && PyUnicode_Check(Value);
  switch (To) {
    case ptLong:
      return Text ? IntOfText(Value) : nullptr;
    case ptFloat:
      return Text ? PyFloat_FromString(Value) : nullptr;
    case ptDate:
    case ptTime:
    case ptDateTime:
      return Text ? DateTimeOfText(Value, To) : nullptr;
    case ptUnicode:
      return PyObject_Str(Value);
    case ptBytes:
      return BytesOf(Value);
    case ptBinary: {
      PyObject* B = BytesOf(Value);
      if (!B) return nullptr;
      TPythonModuleType* R = TypeRegistry();
      PyObject* Result = PyObject_CallFunctionObjArgs(R->BinaryType()->TypeAsObject(), B, nullptr);
      Py_DECREF(B);
      return Result;
    }
    default:
      return nullptr;
  }
}

}  // namespace ax
