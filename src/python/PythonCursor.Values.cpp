// Field values of the record store as Python values.
#include <cstring>

#include "python/PythonCursor.h"  // Python.h first

#include "python/PythonDateTime.h"

#include "core/CREncoding.h"
#include "core/CRTimeStamp.h"
#include "python/PythonCursor.h"
#include "python/PythonModule.h"
#include "python/PythonValues.h"
#include "rtl/Bcd.h"
#include "rtl/DateUtils.h"
#include "rtl/FormatSettings.h"

namespace ax {

namespace {

// Reads a T from a buffer that may be unaligned by copying its bytes, so no misaligned pointer
// cast is needed; P must hold at least sizeof(T) bytes.
template <class T>
T Load(const void* P) {
  T V;
  std::memcpy(&V, P, sizeof(V));
  return V;
}

// Conversion failures of the module itself are plain exceptions, which the
// fetch road reports as OperationalError; a refusal of a Python constructor
// stays the Python error it is.
[[noreturn]] PyObject* CannotCreate(const char* Name) {
  throw Exception(std::string("cannot create `") + Name + "` from the value");
}

// Declared as returning PyObject* although it always throws, so a converter can write `return
// Unsupported();` in any branch that must produce a value.
[[noreturn]] PyObject* Unsupported() { throw Exception("unsupported value type"); }

// The datetime module's C interface, which the module took when it started.
bool DateTimeApi() {
  // PyDateTimeAPI is the datetime capsule pointer. When it is null, an ImportError is set and
  // false is returned, so each Make* function returns nullptr with a Python error set instead of
  // throwing.
  if (PyDateTimeAPI) return true;
  PyErr_SetString(PyExc_ImportError, "the datetime module's C interface is not loaded");
  return false;
}

// Each Make* function leaves range checks to the datetime constructors, which set a Python error
// and return null on values such as month 13 or hour 24.
PyObject* MakeDate(int Y, int M, int D) {
  if (!DateTimeApi()) return nullptr;
  return PyDate_FromDate(Y, M, D);
}

PyObject* MakeTime(int H, int Mi, int S, int Us) {
  if (!DateTimeApi()) return nullptr;
  return PyTime_FromTime(H, Mi, S, Us);
}

PyObject* MakeDateTime(int Y, int M, int D, int H, int Mi, int S, int Us) {
  if (!DateTimeApi()) return nullptr;
  return PyDateTime_FromDateAndTime(Y, M, D, H, Mi, S, Us);
}

// A day number (day 1 = 0001-01-01) as year, month and day.
bool DayNumberToDate(int64_t Day, uint16_t& Y, uint16_t& M, uint16_t& D) {
  // The range is checked on the 64-bit value before narrowing to int32_t. Day 0, negative days and
  // anything past MaxDayNumber return false without touching Y, M or D.
  if (Day < 1 || Day > MaxDayNumber) return false;
  DecodeDayNumber(int32_t(Day), Y, M, D);
  return true;
}

// The same through the cache of the last day decoded.
bool CachedDate(TFetchCache& C, int64_t Day) {
  // Consecutive rows on the same day skip decoding. DayNumber is written only after a successful
  // decode, so a refused day leaves the previous Year, Month and Day in place.
  if (Day != C.DayNumber) {
    if (!DayNumberToDate(Day, C.Year, C.Month, C.Day)) return false;
    C.DayNumber = int32_t(Day);
  }
  return true;
}

// UTF-16 text as a str: a surrogate pair is one character, an unpaired
// surrogate gives nothing (as in the text's UTF-8 form). Text without
// surrogates is taken by Python as it is, which picks the narrowest form.
PyObject* Utf16ToPython(const char16_t* W, int64_t Len) {
  // A null pointer or a non-positive length gives an empty str.
  if (!W || Len <= 0) return PyUnicode_New(0, 0);
  const size_t N = size_t(Len);
  bool Surrogates = false;
  // Masking with 0xF800 matches every unit from 0xD800 to 0xDFFF, high and low surrogates alike.
  for (size_t I = 0; I < N; ++I) Surrogates |= (W[I] & 0xF800) == 0xD800;
  // Without surrogates, the units are handed to Python directly and no intermediate buffer is
  // built.
  if (!Surrogates) return PyUnicode_FromKindAndData(PyUnicode_2BYTE_KIND, W, Py_ssize_t(N));
  std::vector<Py_UCS4> Chars;
  Chars.reserve(N);
  for (size_t I = 0; I < N; ++I) {
    const char32_t C = W[I];
    // A high surrogate counts only when a low one follows. For example, D83D DE00 gives 0x10000 +
    // (0x3D << 10) + 0x200 = 0x1F600, and the low unit is skipped by ++I.
    if (C >= 0xD800 && C <= 0xDBFF && I + 1 < N && W[I + 1] >= 0xDC00 && W[I + 1] <= 0xDFFF) {
      Chars.push_back(0x10000 + ((C - 0xD800) << 10) + (W[I + 1] - 0xDC00));
      ++I;
    } else if (C < 0xD800 || C > 0xDFFF) {
      Chars.push_back(C);
    }
  }
  // PyUnicode_FromKindAndData still narrows the result if every code point fits a smaller kind.
  return PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, Chars.data(), Py_ssize_t(Chars.size()));
}

PyObject* DecimalFromText(const std::string& Text) {
  // The first call imports decimal. The class reference is never released, so later calls skip the
  // import. If the import fails, the null stays and the next call tries again.
  static PyObject* DecimalClass = nullptr;  // kept for the life of the process
  if (!DecimalClass) {
    PyObject* M = PyImport_ImportModule("decimal");
    if (!M) return nullptr;
    DecimalClass = PyObject_GetAttrString(M, "Decimal");
    Py_DECREF(M);
    if (!DecimalClass) return nullptr;
  }
  // "s#" passes the text with its length as UTF-8, so Decimal parses the exact digits with no
  // binary float in between.
  return PyObject_CallFunction(DecimalClass, "s#", Text.data(), Py_ssize_t(Text.size()));
}

TBlob* BlobAt(const void* Value) {
  // Returns null both for an empty slot and for an object of another type. Callers turn that into
  // None.
  TSharedObject* Obj = TData::GetObjectFromBuf(Value);
  return Obj && Obj->Is<TBlob>() ? static_cast<TBlob*>(Obj) : nullptr;
}

PyObject* BytesToBinary(const char* Data, Py_ssize_t Len) {
  // A negative length is clamped to zero.
  PyObject* B = PyBytes_FromStringAndSize(Data, Len < 0 ? 0 : Len);
  if (!B) return nullptr;
  TPythonModuleType* R = TypeRegistry();
  // The bytes object is passed to the registered Binary type's constructor. Its own reference is
  // dropped whether or not the call succeeded.
  PyObject* Result = PyObject_CallFunctionObjArgs(R->BinaryType()->TypeAsObject(), B, nullptr);
  Py_DECREF(B);
  return Result;
}

// A value as the engine held it (integer, double, UTF-8 text, bytes) as the
// Python value of its own type.
PyObject* EngineValueToPython(const Variant& V) {
  switch (V.VarType()) {
    case varEmpty:
    case varNull: Py_RETURN_NONE;
    case varInt64: return PyLong_FromLongLong(V.AsInt64());
    case varDouble: return PyFloat_FromDouble(V.AsDouble());
    case varString: {
      const std::string& S = V.VString();
      return PyUnicode_DecodeUTF8(S.data(), Py_ssize_t(S.size()), nullptr);
    }
    default:
      // Only arrays of bytes are accepted. Any other array or variant type throws.
      if (V.VarType() == (varArray | varByte)) {
        const TBytes B = VarArrayToBytes(V);
        return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(B.data()),
                                         Py_ssize_t(B.size()));
      }
      return Unsupported();
  }
}

// The value a slot of data type 34 holds (a result column without a
// declared type), None when it holds none.
PyObject* BoxedValueToPython(const void* Value) {
  TSharedObject* Obj = TData::GetObjectFromBuf(Value);
  // An empty slot or an object that is not a variant gives None.
  if (!Obj || !Obj->Is<TVariantObject>()) Py_RETURN_NONE;
  return EngineValueToPython(static_cast<TVariantObject*>(Obj)->Value);
}

// -- Readers of plain stored values (StoredValueReader)

template <class T>
PyObject* ReadSigned(const uint8_t* V, uint16_t, TFetchCache&) {
  return PyLong_FromLongLong(Load<T>(V));
}

template <class T>
PyObject* ReadUnsigned(const uint8_t* V, uint16_t, TFetchCache&) {
  // Going through unsigned long long keeps a uint64 above INT64_MAX positive.
  return PyLong_FromUnsignedLongLong(Load<T>(V));
}

PyObject* ReadReal32(const uint8_t* V, uint16_t, TFetchCache&) {
  return PyFloat_FromDouble(Load<float>(V));
}

PyObject* ReadReal64(const uint8_t* V, uint16_t, TFetchCache&) {
  return PyFloat_FromDouble(Load<double>(V));
}

PyObject* ReadBool(const uint8_t* V, uint16_t, TFetchCache&) {
  // A boolean is stored in 16 bits, and any nonzero value is True.
  return PyBool_FromLong(Load<int16_t>(V) != 0);
}

PyObject* ReadAnsi(const uint8_t* V, uint16_t Len, TFetchCache&) {
  // Len counts bytes. The null errors argument means strict decoding, so invalid UTF-8 raises
  // UnicodeDecodeError and yields null.
  return PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(V), Py_ssize_t(Len), nullptr);
}

PyObject* ReadAnsiRef(const uint8_t* V, uint16_t Len, TFetchCache&) {
  // The slot holds a pointer to the text rather than the text itself. A null pointer gives an
  // empty str whatever Len says.
  const char* P = Load<const char*>(V);
  return PyUnicode_DecodeUTF8(P ? P : "", P ? Py_ssize_t(Len) : 0, nullptr);
}

PyObject* ReadWide(const uint8_t* V, uint16_t Len, TFetchCache&) {
  // Here Len counts UTF-16 units, not bytes.
  return Utf16ToPython(reinterpret_cast<const char16_t*>(V), Len);
}

PyObject* ReadWideRef(const uint8_t* V, uint16_t Len, TFetchCache&) {
  const char16_t* P = Load<const char16_t*>(V);
  return Utf16ToPython(P, P ? Len : 0);
}

// Dates take the record store's external form of the stored value, as its
// field reading gives it. A stored value that is a time stamp is split into
// its day and millisecond here, as every store's external forms split it
// (the store's reading is asked only for the values it may refuse).
bool StoredTimeStamp(const uint8_t* V, TTimeStamp& TS) {
  // False when the stored value does not convert to a time stamp. Callers then ask the store for
  // its external form.
  return TryDateTimeToTimeStamp(Load<TDateTime>(V), TS);
}

PyObject* ReadDate(const uint8_t* V, uint16_t, TFetchCache& C) {
  TTimeStamp TS;
  int32_t Day = 0;
  // If the store's conversion writes nothing, Day stays 0 and CachedDate refuses it.
  if (StoredTimeStamp(V, TS)) Day = TS.Date;
  else C.Store->StoredDateTimeToExternal(V, &Day, false, dfDate);
  if (!CachedDate(C, Day)) return CannotCreate("date");
  return MakeDate(C.Year, C.Month, C.Day);
}

PyObject* ReadTimeOfDay(const uint8_t* V, uint16_t, TFetchCache& C) {
  TTimeStamp TS;
  int32_t Ms = 0;
  if (StoredTimeStamp(V, TS)) Ms = TS.Time;
  else C.Store->StoredDateTimeToExternal(V, &Ms, false, dfTime);
  // For example, Ms = 45296789 splits into 12 h, 34 min, 56 s and 789000 µs. Ms is not
  // range-checked here, so MakeTime rejects an hour of 24 or more.
  return MakeTime(Ms / 3600000, Ms / 60000 % 60, Ms / 1000 % 60, Ms % 1000 * 1000);
}

PyObject* ReadDateTime(const uint8_t* V, uint16_t, TFetchCache& C) {
  TTimeStamp TS;
  if (StoredTimeStamp(V, TS)) {
    // The day and millisecond of the external form (its count of
    // milliseconds from day 0), with its bounds: day 1 to the last day.
    if (!CachedDate(C, TS.Date)) return CannotCreate("datetime");
    const int32_t T = TS.Time;
    return MakeDateTime(C.Year, C.Month, C.Day, T / 3600000, T / 60000 % 60, T / 1000 % 60,
                        T % 1000 * 1000);
  }
  double Ms = 0;
  C.Store->StoredDateTimeToExternal(V, &Ms, false, dfMSecs);
  // !(Ms >= 0) also catches NaN. A value under one full day gives day 0, which CachedDate refuses.
  // For example, 2 × 86400000 + 3723000 ms is day 2 at 01:02:03.
  if (!(Ms >= 0) || Ms > double(MaxDayNumber + 1) * MSecsPerDay) return CannotCreate("datetime");
  const int64_t Whole = int64_t(Ms);
  if (!CachedDate(C, Whole / MSecsPerDay)) return CannotCreate("datetime");
  const int64_t T = Whole % MSecsPerDay;
  return MakeDateTime(C.Year, C.Month, C.Day, int(T / 3600000), int(T / 60000 % 60),
                      int(T / 1000 % 60), int(T % 1000 * 1000));
}

// Same result as tcVariantBox in BufferToPythonValue.
PyObject* ReadBoxed(const uint8_t* V, uint16_t, TFetchCache&) { return BoxedValueToPython(V); }

}  // namespace

// Picks a reader by Python kind and data type. tcMoney is read as a double, like tcReal64. Every
// pair not listed yields nullptr.
TStoredValueReader StoredValueReader(TPythonType Kind, uint16_t DataType) {
  switch (Kind) {
    case ptLong:
      switch (DataType) {
        case tcSInt8: return ReadSigned<int8_t>;
        case tcSInt16: return ReadSigned<int16_t>;
        case tcSInt32: return ReadSigned<int32_t>;
        case tcSInt64: return ReadSigned<int64_t>;
        case tcUInt8: return ReadUnsigned<uint8_t>;
        case tcUInt16: return ReadUnsigned<uint16_t>;
        case tcUInt32: return ReadUnsigned<uint32_t>;
        case tcUInt64: return ReadUnsigned<uint64_t>;
        default: return nullptr;
      }
    case ptFloat:
      switch (DataType) {
        case tcReal32: return ReadReal32;
        case tcReal64:
        case tcMoney: return ReadReal64;
        default: return nullptr;
      }
    case ptUnicode:
      switch (DataType) {
        case tcAnsiStr:
        case tcAnsiFixedStr:
        case tcGuidStr: return ReadAnsi;
        case tcAnsiStrRef: return ReadAnsiRef;
        case tcWideStr:
        case tcWideFixedStr: return ReadWide;
        case tcWideStrRef: return ReadWideRef;
        default: return nullptr;
      }
    case ptBool: return DataType == tcBool ? ReadBool : nullptr;
    case ptDate: return DataType == tcDate ? ReadDate : nullptr;
    case ptTime: return DataType == tcTimeOfDay ? ReadTimeOfDay : nullptr;
    case ptDateTime: return DataType == tcDateTimeVal ? ReadDateTime : nullptr;
    case ptObject: return DataType == tcVariantBox ? ReadBoxed : nullptr;
    default: return nullptr;
  }
}

namespace {

// A decimal text without the zeros it has past Scale places: a Decimal
// column's value reads with no more places than the column has (its record
// form may carry more, a currency-sized one always four), and no digit that
// tells the value is dropped.
std::string WithinScale(std::string Text, int32_t Scale) {
  // No point or a negative Scale leaves the text unchanged. For example, "12.3400" with Scale 2
  // becomes "12.34", "5.0000" with Scale 0 becomes "5", and "1.2345" with Scale 2 is unchanged.
  const size_t Point = Text.find('.');
  if (Point == std::string::npos || Scale < 0) return Text;
  size_t End = Text.size();
  while (End > Point + 1 + size_t(Scale) && Text[End - 1] == '0') --End;
  // When every fractional digit was dropped, the bare point goes too.
  if (End == Point + 1) End = Point;
  Text.resize(End);
  return Text;
}

}  // namespace

// Converts a field buffer to a new Python reference. ptUnknown and ptNone give None. A pair it
// cannot convert throws, while a refusal by a Python constructor returns null with the Python
// error set.
PyObject* BufferToPythonValue(TCRRecordSet&, const void* Value, TPythonType Kind,
                              uint16_t DataType, uint16_t, int64_t Len, int32_t Scale) {
  switch (Kind) {
    case ptUnknown:
    case ptNone:
      Py_RETURN_NONE;
    case ptLong:
      switch (DataType) {
        // The 8-, 16- and 32-bit types fit in a C long, so PyLong_FromLong is enough for them.
        case tcSInt8: return PyLong_FromLong(Load<int8_t>(Value));
        case tcSInt16: return PyLong_FromLong(Load<int16_t>(Value));
        case tcSInt32: return PyLong_FromLong(Load<int32_t>(Value));
        case tcSInt64: return PyLong_FromLongLong(Load<int64_t>(Value));
        case tcUInt8: return PyLong_FromUnsignedLong(Load<uint8_t>(Value));
        case tcUInt16: return PyLong_FromUnsignedLong(Load<uint16_t>(Value));
        case tcUInt32: return PyLong_FromUnsignedLong(Load<uint32_t>(Value));
        case tcUInt64: return PyLong_FromUnsignedLongLong(Load<uint64_t>(Value));
        default: return CannotCreate("int");
      }
    case ptFloat:
      switch (DataType) {
        case tcReal32: return PyFloat_FromDouble(Load<float>(Value));
        case tcReal64:
        case tcMoney: return PyFloat_FromDouble(Load<double>(Value));
        case tcReal80: {
          long double X = 0;
          std::memcpy(&X, Value, 10);
          // Narrowing to double drops the extra precision of the extended value.
          return PyFloat_FromDouble(double(X));
        }
        case tcBcd: {
          // A count of ten-thousandths, exactly, as a decimal number.
          const int64_t Raw = Load<int64_t>(Value);
          const bool Neg = Raw < 0;
          const uint64_t A = Neg ? uint64_t(0) - uint64_t(Raw) : uint64_t(Raw);
          // For example, Raw = -1234567 gives A = 1234567 and "-123.4567". Adding 10000 before
          // substr(1) pads the fraction, so 5 becomes "0005". Negating in unsigned arithmetic also
          // covers INT64_MIN.
          std::string T = std::to_string(A / 10000) + "." + std::to_string(10000 + A % 10000).substr(1);
          return DecimalFromText(WithinScale((Neg ? "-" : "") + T, Scale));
        }
        case tcBcdFmt: {
          TBcd B;
          std::memcpy(&B, Value, sizeof(B));
          TFormatSettings F;
          // The separators are fixed, so the text always has the form Decimal parses, whatever the
          // default format settings are.
          F.DecimalSeparator = '.';
          F.ThousandSeparator = ',';
          return DecimalFromText(WithinScale(BcdToStr(B, F), Scale));
        }
        default: return CannotCreate("float");
      }
    case ptUnicode:
      switch (DataType) {
        case tcAnsiStr:
        case 5:
        case tcGuidStr:
          // Len is the byte count of the UTF-8 text.
          return PyUnicode_DecodeUTF8(static_cast<const char*>(Value), Py_ssize_t(Len), nullptr);
        case tcAnsiStrRef: {
          const char* P = Load<const char*>(Value);
          return PyUnicode_DecodeUTF8(P ? P : "", P ? Py_ssize_t(Len) : 0, nullptr);
        }
        case tcWideStr:
        case 6:
          return Utf16ToPython(static_cast<const char16_t*>(Value), Len);
        case tcWideStrRef: {
          const char16_t* P = Load<const char16_t*>(Value);
          return Utf16ToPython(P, P ? Len : 0);
        }
        case tcLobAnsi: {
          // A short value the store keeps in its string heap is read there.
          const void* Short = nullptr;
          int32_t Bytes = 0;
          // True when the value is kept inline. Bytes is a byte count, so the wide case halves it
          // to get UTF-16 units.
          if (TData::ShortBlobData(Value, Short, Bytes))
            return PyUnicode_DecodeUTF8(static_cast<const char*>(Short), Py_ssize_t(Bytes), nullptr);
          TBlob* B = BlobAt(Value);
          // A slot holding no blob object gives None.
          if (!B) Py_RETURN_NONE;
          const std::string S = B->GetAsAnsiString();
          return PyUnicode_DecodeUTF8(S.data(), Py_ssize_t(S.size()), nullptr);
        }
        case tcLobWide: {
          const void* Short = nullptr;
          int32_t Bytes = 0;
          if (TData::ShortBlobData(Value, Short, Bytes))
            return Utf16ToPython(static_cast<const char16_t*>(Short), Bytes / 2);
          TBlob* B = BlobAt(Value);
          if (!B) Py_RETURN_NONE;
          const std::u16string W = B->GetAsWideString();
          return Utf16ToPython(W.data(), int64_t(W.size()));
        }
        default: return CannotCreate("Unicode");
      }
    case ptBytes:
    case ptBinary: {
      const char* Data = nullptr;
      Py_ssize_t N = 0;
      // Owned keeps the blob's bytes alive until the Python object is built, because Data points
      // into it.
      TBytes Owned;
      switch (DataType) {
        case tcBinFixed:
        case tcBinVar:
          Data = static_cast<const char*>(Value);
          N = Py_ssize_t(Len);
          break;
        case tcBinVarRef:
          Data = Load<const char*>(Value);
          N = Data ? Py_ssize_t(Len) : 0;
          break;
        case tcLobBinary: {
          const void* Short = nullptr;
          int32_t Bytes = 0;
          if (TData::ShortBlobData(Value, Short, Bytes)) {
            Data = static_cast<const char*>(Short);
            N = Py_ssize_t(Bytes);
            break;
          }
          TBlob* B = BlobAt(Value);
          if (!B) Py_RETURN_NONE;
          Owned = B->GetAsBytes();
          Data = reinterpret_cast<const char*>(Owned.data());
          N = Py_ssize_t(Owned.size());
          break;
        }
        default:
          return CannotCreate(Kind == ptBytes ? "bytes" : "Binary");
      }
      // A negative Len from the fixed or variable cases is clamped to zero.
      if (N < 0) N = 0;
      if (Kind == ptBytes) return PyBytes_FromStringAndSize(Data ? Data : "", N);
      return BytesToBinary(Data ? Data : "", N);
    }
    case ptDate: {
      if (DataType != tcDate) return Unsupported();
      uint16_t Y, M, D;
      // The slot holds the day number itself as an int32.
      if (!DayNumberToDate(Load<int32_t>(Value), Y, M, D)) return CannotCreate("date");
      return MakeDate(Y, M, D);
    }
    case ptTime:
      switch (DataType) {
        case tcTimeOfDay: {
          const int32_t Ms = Load<int32_t>(Value);
          return MakeTime(Ms / 3600000, Ms / 60000 % 60, Ms / 1000 % 60, Ms % 1000 * 1000);
        }
        case tcSqlStamp:
        case tcSqlTimeInStamp: {
          const auto TS = Load<TSQLTimeStamp>(Value);
          // Only the clock fields of the stamp are used. Its year, month and day are ignored.
          return MakeTime(TS.Hour, TS.Minute, TS.Second, int(TS.Fraction));
        }
        case tcSqlTime: {
          uint16_t H, Mi, S;
          std::memcpy(&H, Value, 2);
          std::memcpy(&Mi, static_cast<const char*>(Value) + 2, 2);
          std::memcpy(&S, static_cast<const char*>(Value) + 4, 2);
          // Hour, minute and second sit at offsets 0, 2 and 4. The fraction is read at offset 8,
          // so bytes 6 and 7 are skipped.
          const uint32_t F = Load<uint32_t>(static_cast<const char*>(Value) + 8);
          return MakeTime(H, Mi, S, int(F));
        }
        default: return Unsupported();
      }
    case ptDateTime:
      switch (DataType) {
        case tcDateTimeVal: {
          const double Ms = Load<double>(Value);
          // The same bounds and split as ReadDateTime, but without the day cache.
          if (!(Ms >= 0) || Ms > double(MaxDayNumber + 1) * MSecsPerDay) return CannotCreate("datetime");
          const int64_t Whole = int64_t(Ms);
          uint16_t Y, M, D;
          if (!DayNumberToDate(Whole / MSecsPerDay, Y, M, D)) return CannotCreate("datetime");
          const int64_t T = Whole % MSecsPerDay;
          return MakeDateTime(Y, M, D, int(T / 3600000), int(T / 60000 % 60), int(T / 1000 % 60),
                              int(T % 1000 * 1000));
        }
        case tcSqlStamp: {
          const auto TS = Load<TSQLTimeStamp>(Value);
          return MakeDateTime(TS.Year, TS.Month, TS.Day, TS.Hour, TS.Minute, TS.Second,
                              int(TS.Fraction));
        }
        default: return Unsupported();
      }
    case ptBool:
      if (DataType != tcBool) return CannotCreate("bool");
      // A 16-bit boolean, as in ReadBool.
      return PyBool_FromLong(Load<int16_t>(Value) != 0);
    case ptObject:
      if (DataType != tcVariantBox) return Unsupported();
      // Same result as ReadBoxed.
      return BoxedValueToPython(Value);
    default:
      return Unsupported();
  }
}

}  // namespace ax
