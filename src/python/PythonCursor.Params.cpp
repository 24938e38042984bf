// Parameter values and rows as the cursor binds them: the kind of each
// value, numbers of types other than int and float taken as the numbers they
// are, and parameter rows of any sequence or mapping type.
#include "python/PythonCursor.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "python/PythonErrors.h"
#include "rtl/DecimalText.h"
#include "rtl/SysUtils.h"

namespace ax {

namespace {

// A class of a Python module, looked up once and kept for the life of the
// process (under the interpreter lock). With Loaded, only a module that the
// program has imported already is looked at: the module never imports numpy
// itself. nullptr (no error set) when there is none.
PyObject* ModuleClass(const char* Module, const char* Name, bool Loaded, PyObject*& Cache) {
  if (Cache) return Cache;
  PyObject* M = nullptr;
  if (Loaded) {
    M = PyDict_GetItemString(PyImport_GetModuleDict(), Module);  // borrowed
    Py_XINCREF(M);
  } else {
    M = PyImport_ImportModule(Module);
  }
  if (!M) {
    PyErr_Clear();
    return nullptr;
  }
  PyObject* C = PyObject_GetAttrString(M, Name);
  Py_DECREF(M);
  if (!C || !PyType_Check(C)) {
    PyErr_Clear();
    Py_XDECREF(C);
    return nullptr;
  }
  Cache = C;
  return C;
}

bool IsInstance(PyObject* Obj, PyObject* Class) {
  if (!Class) return false;
  const int R = PyObject_IsInstance(Obj, Class);
  if (R < 0) ClearUnlessStopping();
  return R > 0;
}

PyObject* DecimalClass() {
  static PyObject* Cache = nullptr;
  return ModuleClass("decimal", "Decimal", false, Cache);
}

PyObject* RealClass() {
  static PyObject* Cache = nullptr;
  return ModuleClass("numbers", "Real", false, Cache);
}

PyObject* NumpyBoolClass() {
  static PyObject* Cache = nullptr;
  return ModuleClass("numpy", "bool_", true, Cache);
}

PyObject* NumpyDateTimeClass() {
  static PyObject* Cache = nullptr;
  return ModuleClass("numpy", "datetime64", true, Cache);
}

PyObject* NumpyTimeDeltaClass() {
  static PyObject* Cache = nullptr;
  return ModuleClass("numpy", "timedelta64", true, Cache);
}

PyObject* UuidClass() {
  static PyObject* Cache = nullptr;
  return ModuleClass("uuid", "UUID", true, Cache);
}

// A value the execute road cannot bind is an OperationalError, as every
// failure to convert a parameter value is (a plain Exception is reported
// as that class).
[[noreturn]] void Unbindable(PyObject* Obj, const std::string& ParamName) {
  throw Exception(Format("unsupported value type `%s` of parameter `%s`",
                         {NulEscaped(Py_TYPE(Obj)->tp_name, '`'), NulEscaped(ParamName, '`')}));
}

// The byte length of a bytes-like value (0 when it offers no buffer).
int64_t BufferLength(PyObject* Obj) {
  if (PyBytes_Check(Obj)) return PyBytes_GET_SIZE(Obj);
  Py_buffer B;
  if (PyObject_GetBuffer(Obj, &B, PyBUF_SIMPLE) < 0) {
    ClearUnlessStopping();
    return 0;
  }
  const int64_t N = B.len;
  PyBuffer_Release(&B);
  return N;
}

// Whether a buffer holds bytes: items of one byte (unsigned, signed or
// char) in one dimension, in one piece or not. Numbers, dates and arrays of
// wider items offer buffers too, but their bytes are not what they mean.
bool IsByteBuffer(PyObject* Obj) {
  Py_buffer B;
  if (PyObject_GetBuffer(Obj, &B, PyBUF_FORMAT | PyBUF_STRIDES) < 0) {
    ClearUnlessStopping();
    return false;
  }
  const char* F = B.format ? B.format : "B";
  if (*F == '@' || *F == '=' || *F == '<' || *F == '>' || *F == '!') ++F;
  const bool Bytes = B.itemsize == 1 && B.ndim <= 1 && (!strcmp(F, "B") || !strcmp(F, "b") ||
                                                        !strcmp(F, "c"));
  PyBuffer_Release(&B);
  return Bytes;
}

// Whether a buffer's bytes lie in one piece, in order.
bool ContiguousBuffer(PyObject* Obj) {
  Py_buffer B;
  if (PyObject_GetBuffer(Obj, &B, PyBUF_SIMPLE) < 0) {
    ClearUnlessStopping();
    return false;
  }
  PyBuffer_Release(&B);
  return true;
}

// Whether a numpy datetime64 kept its count when converted to microseconds
// (Micro). A count of a unit coarser than microseconds (years, hours) that
// microseconds cannot hold is wrapped round by numpy, to a date near 1970,
// without a word: converted back to its own unit it is another count. A
// finer unit (ns) only loses its digits past the microsecond, and NaT stays
// NaT.
bool KeptInMicroseconds(PyObject* Obj, PyObject* Micro) {
  const TPythonOwned Type(PyObject_GetAttrString(Obj, "dtype"));
  const TPythonOwned Code(Type.Get() ? PyObject_GetAttrString(Type.Get(), "str") : nullptr);
  if (!Code.Get()) ThrowPythonError();
  // "<M8[10Y]": the unit in brackets, after its multiple; none for NaT.
  const std::string Text = PyTextToString(Code.Get());
  const size_t Open = Text.find('['), Close = Text.rfind(']');
  if (Open == std::string::npos || Close == std::string::npos || Close < Open) return true;
  const size_t Start = Text.find_first_not_of("0123456789", Open + 1);
  const std::string Unit = Start < Close ? Text.substr(Start, Close - Start) : std::string();
  if (Unit == "ns" || Unit == "ps" || Unit == "fs" || Unit == "as") return true;
  const TPythonOwned Back(PyObject_CallMethod(Micro, "astype", "O", Type.Get()));
  const TPythonOwned Count(Back.Get() ? PyObject_CallMethod(Back.Get(), "astype", "s", "int64")
                                      : nullptr);
  const TPythonOwned Own(Count.Get() ? PyObject_CallMethod(Obj, "astype", "s", "int64") : nullptr);
  if (!Own.Get()) ThrowPythonError();
  const int Same = PyObject_RichCompareBool(Count.Get(), Own.Get(), Py_EQ);
  if (Same < 0) ThrowPythonError();
  return Same == 1;
}

// A numpy datetime64 as the datetime it holds (microseconds, whatever its
// unit), None for NaT; throws naming the parameter for one outside the
// years a datetime holds. Its astype and item may be the program's code
// (an object numpy's class claims): what they raise reaches it as itself.
TPythonParamValue NumpyDateTimeValue(PyObject* Obj, const std::string& ParamName,
                                     TPythonParamRows& Rows) {
  const TPythonOwned Micro(PyObject_CallMethod(Obj, "astype", "s", "datetime64[us]"));
  PyObject* Item = Micro.Get() ? PyObject_CallMethod(Micro.Get(), "item", nullptr) : nullptr;
  if (!Item) ThrowPythonError();
  Rows.Keep(Item);
  TPythonParamValue V;
  V.Obj = Item;
  V.Kind = GetPythonType(Item);
  if ((V.Kind != ptNone && V.Kind != ptDateTime) || !KeptInMicroseconds(Obj, Micro.Get()))
    throw Exception(
        Format("the numpy.datetime64 of parameter `%s` is outside the years a date holds",
               {NulEscaped(ParamName, '`')}));
  return V;
}

// Whether a finite decimal is zero, asked of its own is_zero.
bool DecimalIsZero(PyObject* Obj) {
  PyObject* Zero = PyObject_CallMethod(Obj, "is_zero", nullptr);
  if (!Zero) ThrowPythonError();
  const bool IsZero = Zero == Py_True;
  Py_DECREF(Zero);
  return IsZero;
}

// A decimal.Decimal binds as the number it is: an integer within 64 bits as
// an int; a value that a double holds as its shortest text (12.3456, 0.1,
// 0.30000000000000004) as a float, so that expressions compute with it as a
// number; NaN and the infinities as floats; any other value (more digits
// than a double carries) as an exact BCD number. A decimal of 16 or 17
// digits that is a double's shortest text stands for that double: a column
// given it takes what the double reads as; but where that double is the
// midpoint past the largest Single, whose side only the digits tell, the
// decimal is bound as the number it is. A subclass may define the
// methods asked here (is_finite, __eq__ ...): what they raise is the
// program's, and reaches it as itself.
TPythonParamValue DecimalValue(PyObject* Obj, TPythonParamRows& Rows) {
  TPythonParamValue V;
  PyObject* Finite = PyObject_CallMethod(Obj, "is_finite", nullptr);
  if (!Finite) ThrowPythonError();
  const bool IsFinite = Finite == Py_True;
  Py_DECREF(Finite);
  auto Same = [&](PyObject* Number) {
    const int R = PyObject_RichCompareBool(Number, Obj, Py_EQ);
    if (R < 0) ThrowPythonError();
    return R == 1;
  };
  // An integer within 64 bits has at most 19 digits: one with more is not
  // made whole, a work that grows with the square of its exponent.
  if (IsFinite && (DecimalIsZero(Obj) || DecimalAdjustedExponent(Obj) < 19)) {
    PyObject* Whole = PyNumber_Long(Obj);
    if (!Whole) ThrowPythonError();
    Rows.Keep(Whole);
    int Overflow = 0;
    PyLong_AsLongLongAndOverflow(Whole, &Overflow);
    if (Overflow == 0 && Same(Whole)) {
      V.Obj = Whole;
      V.Kind = ptLong;
      return V;
    }
  }
  // A signaling NaN is a NaN, as the quiet one is.
  PyObject* F = nullptr;
  if (!IsFinite) {
    PyObject* Signaling = PyObject_CallMethod(Obj, "is_snan", nullptr);
    if (!Signaling) ThrowPythonError();
    const bool IsSignaling = Signaling == Py_True;
    Py_DECREF(Signaling);
    if (IsSignaling) F = PyFloat_FromDouble(std::numeric_limits<double>::quiet_NaN());
  }
  if (!F) F = PyNumber_Float(Obj);
  if (!F) ThrowPythonError();
  V.Obj = Rows.Keep(F);
  V.Kind = ptFloat;
  if (!IsFinite) return V;
  if (std::fabs(PyFloat_AS_DOUBLE(F)) == kSingleOverflowMidpoint) {
    V.Obj = Obj;
    V.Decimal = true;
    return V;
  }
  // The decimal of the double's shortest text, compared with the value.
  char* Text = PyOS_double_to_string(PyFloat_AS_DOUBLE(F), 'r', 0, 0, nullptr);
  if (!Text) ThrowPythonError();
  PyObject* Back = PyObject_CallFunction(DecimalClass(), "s", Text);
  PyMem_Free(Text);
  if (!Back) ThrowPythonError();
  Rows.Keep(Back);
  if (!Same(Back)) {
    V.Obj = Obj;
    V.Decimal = true;
  }
  return V;
}

// The decimal of a number whose float is an infinity though the number is
// finite (a numpy long double of 1e4000, past any double's range): it binds
// as that decimal, which a number column refuses as out of range as it
// refuses the int or decimal of that number, instead of as the infinity.
// Nil for a true infinity, and for an object that does not compare with
// the infinities or whose text is no number: it binds as its float. Its
// comparisons and __str__ are the program's code.
PyObject* DecimalPastDouble(PyObject* Obj, TPythonParamRows& Rows) {
  auto Float = [&](double X) {
    PyObject* F = PyFloat_FromDouble(X);
    if (!F) ThrowPythonError();
    return Rows.Keep(F);
  };
  PyObject* Inf = Float(std::numeric_limits<double>::infinity());
  PyObject* NegInf = Float(-std::numeric_limits<double>::infinity());
  auto Holds = [&](PyObject* Bound, int Op) {
    const int R = PyObject_RichCompareBool(Obj, Bound, Op);
    if (R < 0) {
      if (!PyErr_ExceptionMatches(PyExc_TypeError)) ThrowPythonError();
      PyErr_Clear();
    }
    return R == 1;
  };
  if (!Holds(Inf, Py_LT) || !Holds(NegInf, Py_GT)) return nullptr;
  PyObject* Text = PyObject_Str(Obj);
  if (!Text) ThrowPythonError();
  Rows.Keep(Text);
  PyObject* Decimal = PyObject_CallOneArg(DecimalClass(), Text);
  if (!Decimal) {
    if (!PyErr_ExceptionMatches(PyExc_ArithmeticError)) ThrowPythonError();
    PyErr_Clear();
    return nullptr;
  }
  Rows.Keep(Decimal);
  PyObject* Finite = PyObject_CallMethod(Decimal, "is_finite", nullptr);
  if (!Finite) ThrowPythonError();
  const bool IsFinite = Finite == Py_True;
  Py_DECREF(Finite);
  return IsFinite ? Decimal : nullptr;
}

// An int binds as itself; one past 64 bits as the decimal number it is
// (numpy.uint64 and other objects with __index__ come here as their int).
TPythonParamValue IntegerValue(PyObject* Int, TPythonParamRows& Rows) {
  int Overflow = 0;
  PyLong_AsLongLongAndOverflow(Int, &Overflow);
  if (Overflow == 0) {
    if (PyErr_Occurred()) ThrowPythonError();
    TPythonParamValue V;
    V.Obj = Int;
    V.Kind = ptLong;
    return V;
  }
  // An int of more digits than the interpreter writes out (its guard on
  // turning an int into text, sys.set_int_max_str_digits) is refused as
  // str() refuses it: every conversion of its digits takes time growing
  // with the square of their count, so that one parameter would hold the
  // connection for minutes.
  PyObject* Text = PyObject_Str(Int);
  if (!Text) ThrowPythonError();
  Py_DECREF(Text);
  PyObject* Number = PyObject_CallOneArg(DecimalClass(), Int);
  if (!Number) ThrowPythonError();
  return DecimalValue(Rows.Keep(Number), Rows);
}

}  // namespace

void TPythonParamRows::Release() {
  // A release may run the program's code, which may keep objects in Made
  // again: the list is taken out first.
  std::vector<PyObject*> Taken;
  Taken.swap(Made);
  for (PyObject* O : Taken) Py_DECREF(O);
  // Its memory serves the next rows.
  Taken.clear();
  if (Made.empty()) Made.swap(Taken);
  // No value outlives the call that bound it.
  for (TPythonParamEntry& E : Params) E.Values.clear();
  RowCount = 0;
  First = 0;
}

PyObject* TPythonParamRows::Keep(PyObject* Obj) {
  Made.push_back(Obj);
  return Obj;
}

TPythonParamValue ParamValueOf(PyObject* Obj, const std::string& ParamName,
                               TPythonParamRows& Rows) {
  TPythonParamValue V;
  V.Obj = Obj;
  V.Kind = GetPythonType(Obj);
  switch (V.Kind) {
    case ptLong:
      return IntegerValue(Obj, Rows);
    case ptNone:
    case ptFloat:
    case ptBinary:
    case ptDate:
    case ptTime:
    case ptDateTime:
      // pandas' missing time stamp is a datetime without a date.
      if (std::strcmp(Py_TYPE(Obj)->tp_name, "NaTType") == 0) V.Kind = ptNone;
      break;
    case ptBool:
      break;
    case ptUnicode: {
      // Text goes to the engine as UTF-8; a lone surrogate has no UTF-8 form.
      Py_ssize_t N = 0;
      if (!PyUnicode_AsUTF8AndSize(Obj, &N))
        throw EPythonDataError(Format("the text of parameter `%s` is not valid Unicode: %s",
                                      {NulEscaped(ParamName, '`'), TakePythonErrorText()}));
      V.Length = N;
      break;
    }
    case ptBytes:
      V.Length = BufferLength(Obj);
      break;
    case ptArray:
      // An array.array of bytes is those bytes; an array of wider items has
      // no meaning as one value.
      if (!IsByteBuffer(Obj)) Unbindable(Obj, ParamName);
      V.Kind = ptBytes;
      V.Length = BufferLength(Obj);
      break;
    case ptSpecific:
    case ptNaN:
    case ptInfinity:
    case ptNegInfinity:
      Unbindable(Obj, ParamName);
    default:
      if (IsInstance(Obj, NumpyDateTimeClass())) {
        V = NumpyDateTimeValue(Obj, ParamName, Rows);
      } else if (IsInstance(Obj, NumpyTimeDeltaClass())) {
        // A duration counted in some unit: no date, no number.
        Unbindable(Obj, ParamName);
      } else if (IsInstance(Obj, UuidClass())) {
        // A GUID binds in the text the file's GUID values have. A
        // subclass's own __str__ gives it: its error is the program's.
        PyObject* Hex = PyObject_Str(Obj);
        if (!Hex) ThrowPythonError();
        const std::string Text = "{" + UpperCase(PyTextToString(Hex)) + "}";
        Py_DECREF(Hex);
        PyObject* Braced = PyUnicode_FromStringAndSize(Text.data(), Py_ssize_t(Text.size()));
        if (!Braced) ThrowPythonError();
        V.Obj = Rows.Keep(Braced);
        V.Kind = ptUnicode;
        V.Length = int64_t(Text.size());
        V.Guid = true;
      } else if (IsInstance(Obj, NumpyBoolClass())) {
        const int Truth = PyObject_IsTrue(Obj);
        if (Truth < 0) ThrowPythonError();
        V.Obj = Truth ? Py_True : Py_False;
        V.Kind = ptBool;
      } else if (IsInstance(Obj, DecimalClass())) {
        V = DecimalValue(Obj, Rows);
      } else if (PyIndex_Check(Obj)) {
        // A numpy array of more than one item offers __index__ but is no
        // one number: its TypeError says so. Any other error is the
        // program's own, and reaches it as itself.
        PyObject* I = PyNumber_Index(Obj);
        if (!I) {
          if (!PyErr_ExceptionMatches(PyExc_TypeError)) ThrowPythonError();
          PyErr_Clear();
          Unbindable(Obj, ParamName);
        }
        V = IntegerValue(Rows.Keep(I), Rows);
      } else if (IsInstance(Obj, RealClass())) {
        // Its __float__ is the program's code.
        PyObject* F = PyNumber_Float(Obj);
        if (!F) ThrowPythonError();
        V.Obj = Rows.Keep(F);
        V.Kind = ptFloat;
        if (std::isinf(PyFloat_AS_DOUBLE(F))) {
          if (PyObject* Past = DecimalPastDouble(Obj, Rows)) V = DecimalValue(Past, Rows);
        }
      } else if (PyObject_CheckBuffer(Obj) && IsByteBuffer(Obj)) {
        V.Kind = ptBytes;
        if (!ContiguousBuffer(Obj)) {
          // Bytes that do not lie in one piece (a memoryview with a step)
          // bind as a copy of them in order.
          PyObject* Copy = PyBytes_FromObject(Obj);
          if (!Copy) ThrowPythonError();
          V.Obj = Rows.Keep(Copy);
        }
        V.Length = BufferLength(V.Obj);
      } else {
        Unbindable(Obj, ParamName);
      }
  }
  return V;
}

PyObject* ParamRowObject(PyObject* Row) {
  if (PyDict_Check(Row) || PyTuple_Check(Row) || PyList_Check(Row)) {
    Py_INCREF(Row);
    return Row;
  }
  // Text and bytes are sequences to Python, but values here.
  if (PyUnicode_Check(Row) || PyBytes_Check(Row) || PyByteArray_Check(Row) ||
      PyMemoryView_Check(Row) || GetPythonType(Row) == ptBinary)
    return nullptr;
  if (PyMapping_Check(Row) && PyObject_HasAttrString(Row, "keys")) {
    PyObject* D = PyDict_New();
    if (D && PyDict_Merge(D, Row, 1) < 0) Py_CLEAR(D);
    return D;
  }
  if (PySequence_Check(Row)) return PySequence_Tuple(Row);
  return nullptr;
}

}  // namespace ax
