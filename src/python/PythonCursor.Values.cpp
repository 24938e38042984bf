// Field values of the record store as Python values.
#include <cstring>

#include "python/PythonCursor.h"  // Python.h first

#include <datetime.h>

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

[[noreturn]] PyObject* Unsupported() { throw Exception("unsupported value type"); }

// The datetime module's C interface, taken once (under the interpreter lock).
bool DateTimeApi() {
  if (!PyDateTimeAPI) PyDateTime_IMPORT;
  return PyDateTimeAPI != nullptr;
}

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
  if (Day < 1 || Day > MaxDayNumber) return false;
  TTimeStamp TS;
  TS.Date = int32_t(Day);
  TS.Time = 0;
  DecodeDate(TimeStampToDateTime(TS), Y, M, D);
  return true;
}

PyObject* Utf16ToPython(const char16_t* W, int64_t Len) {
  if (Len < 0) Len = 0;
  const std::string S = Utf16ToUtf8(W, size_t(Len));
  return PyUnicode_DecodeUTF8(S.data(), Py_ssize_t(S.size()), "replace");
}

PyObject* DecimalFromText(const std::string& Text) {
  static PyObject* DecimalClass = nullptr;  // kept for the life of the process
  if (!DecimalClass) {
    PyObject* M = PyImport_ImportModule("decimal");
    if (!M) return nullptr;
    DecimalClass = PyObject_GetAttrString(M, "Decimal");
    Py_DECREF(M);
    if (!DecimalClass) return nullptr;
  }
  return PyObject_CallFunction(DecimalClass, "s#", Text.data(), Py_ssize_t(Text.size()));
}

TBlob* BlobAt(const void* Value) {
  TSharedObject* Obj = TData::GetObjectFromBuf(Value);
  return Obj && Obj->Is<TBlob>() ? static_cast<TBlob*>(Obj) : nullptr;
}

PyObject* BytesToBinary(const char* Data, Py_ssize_t Len) {
  PyObject* B = PyBytes_FromStringAndSize(Data, Len < 0 ? 0 : Len);
  if (!B) return nullptr;
  TPythonModuleType* R = TypeRegistry();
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
      if (V.VarType() == (varArray | varByte)) {
        const TBytes B = VarArrayToBytes(V);
        return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(B.data()),
                                         Py_ssize_t(B.size()));
      }
      return Unsupported();
  }
}

}  // namespace

PyObject* BufferToPythonValue(TCRRecordSet&, const void* Value, TPythonType Kind,
                              uint16_t DataType, uint16_t, int64_t Len) {
  switch (Kind) {
    case ptUnknown:
    case ptNone:
      Py_RETURN_NONE;
    case ptLong:
      switch (DataType) {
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
          return PyFloat_FromDouble(double(X));
        }
        case tcBcd: {
          // A count of ten-thousandths, exactly, as a decimal number.
          const int64_t Raw = Load<int64_t>(Value);
          const bool Neg = Raw < 0;
          const uint64_t A = Neg ? uint64_t(0) - uint64_t(Raw) : uint64_t(Raw);
          std::string T = std::to_string(A / 10000) + "." + std::to_string(10000 + A % 10000).substr(1);
          return DecimalFromText((Neg ? "-" : "") + T);
        }
        case tcBcdFmt: {
          TBcd B;
          std::memcpy(&B, Value, sizeof(B));
          TFormatSettings F;
          F.DecimalSeparator = '.';
          F.ThousandSeparator = ',';
          return DecimalFromText(BcdToStr(B, F));
        }
        default: return CannotCreate("float");
      }
    case ptUnicode:
      switch (DataType) {
        case tcAnsiStr:
        case 5:
        case tcGuidStr:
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
          if (TData::ShortBlobData(Value, Short, Bytes))
            return PyUnicode_DecodeUTF8(static_cast<const char*>(Short), Py_ssize_t(Bytes), nullptr);
          TBlob* B = BlobAt(Value);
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
      if (N < 0) N = 0;
      if (Kind == ptBytes) return PyBytes_FromStringAndSize(Data ? Data : "", N);
      return BytesToBinary(Data ? Data : "", N);
    }
    case ptDate: {
      if (DataType != tcDate) return Unsupported();
      uint16_t Y, M, D;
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
          return MakeTime(TS.Hour, TS.Minute, TS.Second, int(TS.Fraction));
        }
        case tcSqlTime: {
          uint16_t H, Mi, S;
          std::memcpy(&H, Value, 2);
          std::memcpy(&Mi, static_cast<const char*>(Value) + 2, 2);
          std::memcpy(&S, static_cast<const char*>(Value) + 4, 2);
          const uint32_t F = Load<uint32_t>(static_cast<const char*>(Value) + 8);
          return MakeTime(H, Mi, S, int(F));
        }
        default: return Unsupported();
      }
    case ptDateTime:
      switch (DataType) {
        case tcDateTimeVal: {
          const double Ms = Load<double>(Value);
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
      return PyBool_FromLong(Load<int16_t>(Value) != 0);
    case ptObject: {
      if (DataType != tcVariantBox) return Unsupported();
      TSharedObject* Obj = TData::GetObjectFromBuf(Value);
      if (!Obj || !Obj->Is<TVariantObject>()) Py_RETURN_NONE;
      return EngineValueToPython(static_cast<TVariantObject*>(Obj)->Value);
    }
    default:
      return Unsupported();
  }
}

}  // namespace ax
