// Binding of parameter rows: the values of each row by name or position,
// their declared inputs, runs of rows that bind alike, and each value
// turned into the variant of its parameter's data type.
#include "python/PythonCursor.h"  // Python.h first

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string_view>
#include <vector>

#include "python/PythonDateTime.h"

#include "core/CRTimeStamp.h"
#include "python/PythonConnection.h"
#include "python/PythonErrors.h"
#include "python/PythonModule.h"
#include "python/PythonValues.h"
#include "rtl/DateUtils.h"
#include "rtl/FormatSettings.h"
#include "rtl/SysUtils.h"

namespace ax {

TPythonInputSize TPythonCursor::GetInputSize(int32_t Index) {
  TPythonInputSize R;
  if (!FInputSizes) return R;
  PyObject* Item = FInputSizes->GetValue(Index);
  const TPythonType K = GetPythonType(Item);
  if (K == ptLong) {
    R.Kind = ptUnicode;
    R.Size = PyLong_AsLongLong(Item);
    if (PyErr_Occurred()) {
      PyErr_Clear();
      R.Size = 0;
    }
  } else if (K == ptType) {
    R.Kind = GetPythonTypeOfType(reinterpret_cast<PyTypeObject*>(Item));
  } else if (K != ptNone) {
    throw Exception("invalid inputsize, must be an `int` or Type Object");
  }
  return R;
}

namespace {

// A parameter name as the dict keys find it: ASCII letters folded, as
// TParamDescs::IndexOfParam compares.
std::string FoldedName(const std::string& Name) {
  std::string R = Name;
  for (char& C : R)
    if (C >= 'A' && C <= 'Z') C = char(C - 'A' + 'a');
  return R;
}

// The text of a dict key that names a parameter: a str as UTF-8, a bytes as
// it is, any other key as empty. A key whose text is empty names no
// parameter: it binds the parameter at its item's place among the items.
// A key as a refusal shows it between backquotes: as given, or escaped
// whole (EscapedText) when it holds a control character, a backquote or
// bytes that are no UTF-8 (a bytes key), which the message could not carry
// as they are.
std::string ShownKey(const std::string& Name) {
  for (size_t At = 0; At < Name.size();) {
    const detail::TUtf8Piece Piece = detail::DecodeUtf8(Name, At);
    if (Piece.Raw) return EscapedText(Name, '`');
    At += Piece.Len;
  }
  return NulEscaped(Name, '`');
}

// The places among a dict row's items whose names are kept from one row to
// the next (TPythonCursor::FKeysAtPlaces); a key past them is looked up.
constexpr size_t kKeysAtPlacesKept = 64;

std::string KeyText(PyObject* Key) {
  if (PyUnicode_Check(Key)) {
    Py_ssize_t N = 0;
    const char* S = PyUnicode_AsUTF8AndSize(Key, &N);
    if (!S) {
      PyErr_Clear();
      throw Exception("a parameter name is not valid Unicode");
    }
    return std::string(S, size_t(N));
  }
  return PyBytes_Check(Key) ? PyTextToString(Key) : std::string();
}

}  // namespace

void TPythonCursor::SetRowValues(TPythonParamRows& Rows, PyObject* Row, int32_t RowIndex) {
  TParamDescs& Params = FRecordSet->GetCommand()->GetParams();
  // A value's kind may take the program's code (its __index__), which may
  // have run another statement on the cursor: the statement's parameters
  // are then another's, and this execution stops.
  auto Set = [&](int32_t Target, PyObject* Value) {
    Rows.Params[size_t(Target)].Values[size_t(RowIndex)] =
        ParamValueOf(Value, Params.GetItem(Target)->GetName(), Rows);
    CheckExecutionGoesOn();
  };
  // The values are read from a copy of a list or dict row, or from a dict's
  // items taken with references of their own: the program's code that
  // reading a value runs may change or empty the row meanwhile, and the
  // values read before must stay until they are bound.
  if (PyDict_Check(Row)) {
    if (size_t(PyDict_GET_SIZE(Row)) != FParamIndex.size())
      throw Exception("incorrect number of parameter values");
    if (!PyDict_CheckExact(Row)) {
      // Copying a dict subclass asks its own keys().
      Row = PyDict_Copy(Row);
      if (!Row) ThrowPythonError();
      Rows.Keep(Row);
    }
    // A plain dict's items are taken, each key and value with a reference
    // of its own, before any value is read (walking a dict runs none of the
    // program's code); the values then come from these.
    const size_t Taken = Rows.Made.size();
    {
      Py_ssize_t Pos = 0;
      PyObject *Key = nullptr, *Value = nullptr;
      while (PyDict_Next(Row, &Pos, &Key, &Value)) {
        Py_INCREF(Key);
        Rows.Keep(Key);
        Py_INCREF(Value);
        Rows.Keep(Value);
      }
    }
    const size_t Items = (Rows.Made.size() - Taken) / 2;
    // A dict gives every parameter exactly one value. A name gives it to
    // every marker of that name; a key without a name gives it to the
    // parameter at the key's place among the items, that one alone, as a
    // tuple's item at that place would. Two keys reaching one parameter
    // (names differing in letter case, a place a name reaches too) are
    // refused, and so is a parameter that no key reached: never a value
    // bound by chance or a parameter left Null.
    // A bit for each parameter given, held in place for the few parameters
    // a statement mostly has.
    uint64_t GivenHere[4] = {};
    std::vector<uint64_t> GivenMore;
    uint64_t* Given = GivenHere;
    const size_t GivenWords = (size_t(Params.Count()) + 63) / 64;
    if (GivenWords > std::size(GivenHere)) {
      GivenMore.assign(GivenWords, 0);
      Given = GivenMore.data();
    }
    auto GiveOnce = [&](int32_t Target) {
      uint64_t& Word = Given[size_t(Target) / 64];
      const uint64_t Bit = uint64_t(1) << (size_t(Target) % 64);
      if (Word & Bit)
        throw Exception(Format("parameter `%s` given more than once",
                               {NulEscaped(Params.GetItem(Target)->GetName(), '`')}));
      Word |= Bit;
    };
    // A name gives its value to every parameter of that name.
    auto GiveNamed = [&](int32_t Target, PyObject* Value) {
      GiveOnce(Target);
      for (int32_t Same = FParamNextSameName[size_t(Target)]; Same >= 0;
           Same = FParamNextSameName[size_t(Same)]) {
        GiveOnce(Same);
        Set(Same, Value);
      }
      Set(Target, Value);
    };
    bool ByPlace = false;
    for (size_t Item = 0; Item < Items; ++Item) {
      // By index: reading a value may keep more objects, which moves them.
      PyObject* Key = Rows.Made[Taken + 2 * Item];
      PyObject* Value = Rows.Made[Taken + 2 * Item + 1];
      if (Item < FKeysAtPlaces.size() && PyUnicode_CheckExact(Key)) {
        // The name its place held last: no fold or look-up. A str's
        // UTF-8 form is kept with it, so reading it again copies nothing.
        Py_ssize_t N = 0;
        const char* S = PyUnicode_AsUTF8AndSize(Key, &N);
        if (!S) {
          PyErr_Clear();
          throw Exception("a parameter name is not valid Unicode");
        }
        const TKeyAtPlace& Known = FKeysAtPlaces[Item];
        if (Known.Target >= 0 && std::string_view(S, size_t(N)) == Known.Name) {
          GiveNamed(Known.Target, Value);
          continue;
        }
      }
      const std::string Name = KeyText(Key);
      if (Name.empty()) {
        // The items are as many as the names, which are no more than the
        // parameters.
        if (Item >= size_t(Params.Count())) throw Exception("incorrect number of parameter values");
        const int32_t Target = int32_t(Item);
        GiveOnce(Target);
        Set(Target, Value);
        ByPlace = true;
        continue;
      }
      auto It = FParamIndex.find(FoldedName(Name));
      // The key is the program's: shown whole, a NUL or a control character
      // in it escaped, not cutting the message short.
      if (It == FParamIndex.end())
        throw Exception(Format("parameter `%s` not found", {ShownKey(Name)}));
      const int32_t Target = It->second;
      // Kept before any value is read: reading one may run another
      // statement, which empties what is kept here.
      if (Item < kKeysAtPlacesKept) {
        if (FKeysAtPlaces.size() <= Item) FKeysAtPlaces.resize(Item + 1);
        FKeysAtPlaces[Item] = {Name, Target};
      }
      GiveNamed(Target, Value);
    }
    // Names alone, as many as the statement's names and none given twice,
    // reach every parameter; a place gives one marker of a name only, so
    // after one the parameters left without a value are looked for.
    if (ByPlace) {
      for (size_t W = 0; W < GivenWords; ++W) {
        const size_t Bits = std::min<size_t>(64, size_t(Params.Count()) - 64 * W);
        const uint64_t All = Bits == 64 ? ~uint64_t(0) : (uint64_t(1) << Bits) - 1;
        if (const uint64_t Missing = All & ~Given[W])
          throw Exception(Format("parameter `%s` not found",
                                 {NulEscaped(Params.GetItem(int32_t(64 * W) +
                                                            std::countr_zero(Missing))->GetName(),
                                            '`')}));
      }
    }
    return;
  }
  if (PyTuple_Check(Row) || PyList_Check(Row)) {
    const Py_ssize_t N = PySequence_Fast_GET_SIZE(Row);
    if (N != Params.Count()) throw Exception("incorrect number of parameter values");
    if (PyList_Check(Row)) {
      Row = PyList_AsTuple(Row);
      if (!Row) throw Exception(TakePythonErrorText());
      Rows.Keep(Row);
    }
    for (Py_ssize_t I = 0; I < N; ++I) Set(int32_t(I), PySequence_Fast_GET_ITEM(Row, I));
    return;
  }
  // Any other object is the one value of the row.
  if (Params.Count() != 1) throw Exception("incorrect number of parameter values");
  Set(0, Row);
}

PyObject* TPythonCursor::ReadParamRows(PyObject* It, int64_t Max, int64_t First) {
  PyObject* List = PyList_New(0);
  if (!List) throw Exception(TakePythonErrorText());
  for (int64_t N = 0; N < Max; ++N) {
    PyObject* Item = PyIter_Next(It);
    if (!Item) break;
    PyObject* Row = ParamRowObject(Item);
    // A class's name is the caller's text: escaped as a name between backquotes.
    const std::string Kind = NulEscaped(Py_TYPE(Item)->tp_name, '`');
    Py_DECREF(Item);
    const bool Appended = Row && PyList_Append(List, Row) == 0;
    Py_XDECREF(Row);
    if (!Appended) {
      Py_DECREF(List);
      // An error the iterable or the row raised reaches the program as it is.
      if (PyErr_Occurred()) ThrowPythonError();
      throw EPythonProgrammingError(
          Format("parameter row %d is neither a sequence nor a mapping but `%s`",
                 {First + N, Kind}));
    }
  }
  if (PyErr_Occurred()) {
    Py_DECREF(List);
    ThrowPythonError();
  }
  return List;
}

void TPythonCursor::PrepareParamRows(TPythonParamRows& Rows, PyObject* ParamsObj, bool Many,
                                     int64_t First) {
  // Reading the rows (an iterator, a row's __len__) ran the program's code.
  CheckExecutionGoesOn();
  TParamDescs& Params = FRecordSet->GetCommand()->GetParams();
  if (FInputSizes && FInputSizes->Count() != Params.Count())
    throw Exception(Format("incorrect number of inputsizes, expected %d", {Params.Count()}));
  // The names follow from the statement's text: they are looked up again
  // only when another text was set.
  if (!FParamIndexValid) {
    FParamIndex.clear();
    FKeysAtPlaces.clear();
    FParamNextSameName.assign(size_t(Params.Count()), -1);
    for (int32_t P = Params.Count() - 1; P >= 0; --P) {
      auto [It, Added] = FParamIndex.try_emplace(FoldedName(Params.GetItem(P)->GetName()), P);
      if (!Added) {
        FParamNextSameName[size_t(P)] = It->second;
        It->second = P;
      }
    }
    FParamIndexValid = true;
  }
  // executemany hands over a list of rows, each a dict, tuple or list.
  const Py_ssize_t Count = Many ? PyList_GET_SIZE(ParamsObj) : 1;
  Rows.RowCount = int32_t(Count);
  // Entries kept from earlier rows keep their memory.
  Rows.Params.resize(size_t(Params.Count()));
  for (int32_t P = 0; P < Params.Count(); ++P) {
    Rows.Params[size_t(P)].Input = GetInputSize(P);
    Rows.Params[size_t(P)].Values.assign(size_t(Rows.RowCount), TPythonParamValue{});
  }
  if (!Many) {
    SetRowValues(Rows, ParamsObj, 0);
    return;
  }
  for (Py_ssize_t I = 0; I < Count; ++I) {
    try {
      SetRowValues(Rows, PyList_GET_ITEM(ParamsObj, I), int32_t(I));
    } catch (Exception& E) {
      E.SetMessage(Format("parameter row %d: %s", {First + I, E.Message()}));
      throw;
    }
  }
}

std::vector<std::pair<int32_t, int32_t>> TPythonCursor::BindRuns(
    const TPythonParamRows& Rows) const {
  std::vector<std::pair<int32_t, int32_t>> Runs;
  const size_t NP = Rows.Params.size();
  // The kind each parameter has in the current run (ptUnknown: not fixed yet).
  std::vector<TPythonType> Kinds(NP, ptUnknown);
  std::vector<bool> Decimals(NP, false);
  std::vector<bool> Guids(NP, false);
  int32_t Start = 0;
  for (int32_t I = 0; I < Rows.RowCount; ++I) {
    bool Fits = true;
    for (size_t P = 0; P < NP && Fits; ++P) {
      const TPythonParamEntry& E = Rows.Params[P];
      const TPythonParamValue& V = E.Values[size_t(I)];
      // A declared input gives every value of the parameter its type.
      if (E.Input.Kind != ptUnknown || V.Kind == ptNone || V.Kind == ptUnknown) continue;
      Fits = Kinds[P] == ptUnknown ||
             (Kinds[P] == V.Kind && Decimals[P] == V.Decimal && Guids[P] == V.Guid);
    }
    if (!Fits) {
      Runs.emplace_back(Start, I - Start);
      Start = I;
      std::fill(Kinds.begin(), Kinds.end(), ptUnknown);
    }
    for (size_t P = 0; P < NP; ++P) {
      const TPythonParamValue& V = Rows.Params[P].Values[size_t(I)];
      if (Kinds[P] == ptUnknown && V.Kind != ptNone && V.Kind != ptUnknown) {
        Kinds[P] = V.Kind;
        Decimals[P] = V.Decimal;
        Guids[P] = V.Guid;
      }
    }
  }
  if (Rows.RowCount > Start) Runs.emplace_back(Start, Rows.RowCount - Start);
  return Runs;
}

void TPythonCursor::BindParameters(TPythonParamRows& Rows, int32_t First, int32_t Count) {
  TParamDescs& Params = FRecordSet->GetCommand()->GetParams();
  TPythonModule* M = ModuleInstance();
  const int32_t Items = std::max(Count, 1);
  const int32_t Last = std::min(First + Count, Rows.RowCount) - 1;
  for (int32_t P = 0; P < Params.Count(); ++P) {
    TParamDesc* Param = Params.GetItem(P);
    TPythonParamEntry* E = size_t(P) < Rows.Params.size() ? &Rows.Params[size_t(P)] : nullptr;
    TPythonType Kind = E ? E->Input.Kind : ptUnknown;
    uint16_t DataType = E ? E->Input.DataType : 0;
    int64_t Length = E && E->Input.Kind != ptUnknown && E->Input.Size > 0 ? E->Input.Size : 0;
    bool Decimal = false;
    bool Guid = false;
    for (int32_t I = First; E && I <= Last; ++I) {
      const TPythonParamValue& V = E->Values[size_t(I)];
      if (Kind == ptUnknown || (Kind == ptNone && V.Kind != ptUnknown)) {
        Kind = V.Kind;
        Decimal = V.Decimal;
        Guid = V.Guid;
      }
      Length = std::max(Length, V.Length);
    }
    uint16_t Sub = 0;
    if (DataType == 0 && Decimal) DataType = tcBcdFmt;
    if (DataType == 0 && Guid && Kind == ptUnicode && E->Input.Kind == ptUnknown) {
      // The GUID's text, bound as a text (sub data type 1). A declared
      // input types every value of the parameter alike: texts, then.
      DataType = tcGuidStr;
      Sub = 1;
    }
    if (DataType == 0 && M) {
      DataType = M->PythonTypeToDataType(Kind, Length, Sub);
      // Dates and times bind as full time stamps, in the text the engine
      // holds for stored values: a date is that day at midnight, a time
      // that time on day 0, so that both compare with what the file holds.
      if (Kind == ptDate || Kind == ptTime) {
        DataType = tcSqlStamp;
        Sub = 0;
      }
    }
    // Bytes beyond the reach of a 16-bit length travel as a large object.
    if (DataType == tcBinFixed && Length >= 65536) DataType = tcLobBinary;
    Param->SetDataType(DataType);
    Param->SetSubDataType(Sub);
    if (Param->GetArraySize() != Items) Param->SetArraySize(Items);
    // Every item starts Null; an item whose value follows is set below
    // anyway, so only the others are cleared here (a large object's item is
    // always cleared: its value is written into the item's blob).
    const bool Objects = Param->IsObjectDataType();
    for (int32_t I = 0; I < Items; ++I) {
      const int32_t Row = Items < 2 ? First : First + I;
      const bool Follows = E && Row <= Last && size_t(Row) < E->Values.size() && E->Values[size_t(Row)].Obj;
      if (Objects || !Follows) Param->SetItemNull(I, true);
    }
    for (int32_t I = First; E && I <= Last; ++I) {
      const TPythonParamValue& V = E->Values[size_t(I)];
      if (V.Obj) SetParamValue(*Param, Items < 2 ? 0 : I - First, V);
    }
  }
  // Converting the values may run the program's code (a value's __str__),
  // which may have closed the cursor or its connection, or run another
  // statement on the cursor.
  CheckExecutionGoesOn();
}
namespace {

// The variant of a Python value of a kind for a data type of the value's
// own; throws for a kind that no data type takes.
Variant PythonToVariant(PyObject* Obj, TPythonType Kind, uint16_t& ValueType) {
  switch (Kind) {
    case ptLong: {
      const long long N = PyLong_AsLongLong(Obj);
      if (N == -1 && PyErr_Occurred()) {
        const std::string Msg = TakePythonErrorText();
        throw EOverflow(Msg.empty() ? "int too big to convert" : Msg);
      }
      ValueType = tcSInt64;
      return Variant(int64_t(N));
    }
    case ptFloat:
      ValueType = tcReal64;
      return Variant(PyFloat_AsDouble(Obj));
    case ptUnicode:
      ValueType = tcAnsiStr;
      return Variant(PyTextToString(Obj));
    case ptBytes: {
      ValueType = tcBinFixed;
      if (PyBytes_Check(Obj))
        return VarArrayFromBytes(reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(Obj)),
                                 int32_t(PyBytes_GET_SIZE(Obj)));
      Py_buffer B;
      if (PyObject_GetBuffer(Obj, &B, PyBUF_SIMPLE) < 0) {
        ClearUnlessStopping();
        throw Exception("unsupported value type");
      }
      Variant V = VarArrayFromBytes(static_cast<const uint8_t*>(B.buf), int32_t(B.len));
      PyBuffer_Release(&B);
      return V;
    }
    case ptBinary: {
      ValueType = tcBinFixed;
      PyObject* B = BinaryBytes(Obj);
      return VarArrayFromBytes(
          B ? reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(B)) : nullptr,
          B ? int32_t(PyBytes_GET_SIZE(B)) : 0);
    }
    default:
      break;
  }
  throw Exception("unsupported value type");
}

// Whether a BCD number holds every digit of the fixed-point text S (a sign,
// digits, a point): at most 64 digits from the first that is not zero to
// the last, at most 63 of them past the point. A text beyond that would
// be rounded by the reading.
bool BcdHoldsEveryDigit(const std::string& S) {
  const size_t From = !S.empty() && S[0] == '-' ? 1 : 0;
  const size_t Point = std::min(S.find('.'), S.size());
  std::string Digits = S.substr(From, Point - From);
  const std::string Fraction = Point < S.size() ? S.substr(Point + 1) : std::string();
  const size_t Places = std::min(Fraction.find_last_not_of('0') + 1, Fraction.size());
  Digits += Fraction.substr(0, Places);
  const size_t First = std::min(Digits.find_first_not_of('0'), Digits.size());
  return Digits.size() - First <= size_t(MaxFMTBcdFractionSize) &&
         Places <= size_t(MaxFMTBcdPlaces);
}

// The exact BCD number of a finite decimal.Decimal.
Variant DecimalToVariant(PyObject* Obj) {
  // A subclass's own __str__: its error is the program's.
  auto OwnText = [Obj] {
    PyObject* Text = PyObject_Str(Obj);
    if (!Text) ThrowPythonError();
    const std::string T = PyTextToString(Text);
    Py_DECREF(Text);
    return Variant(T);
  };
  // A number whose first digit lies past what a BCD number holds, before 64
  // integer digits or after 63 places, is bound as its own text, which is
  // as short as its digits: its fixed-point text would write out every
  // zero of its exponent.
  const int64_t Adjusted = DecimalAdjustedExponent(Obj);
  if (Adjusted >= MaxFMTBcdFractionSize || Adjusted < -MaxFMTBcdPlaces) return OwnText();
  // Fixed-point text: str() would give an exponent for small and large values.
  PyObject* Fixed = nullptr;
  if (PyObject* Spec = PyUnicode_FromString("f")) {
    Fixed = PyObject_Format(Obj, Spec);
    Py_DECREF(Spec);
  }
  // The text comes from the value's own __format__, which a subclass of the
  // program's may define: its error reaches the program as itself.
  if (!Fixed) ThrowPythonError();
  const std::string S = PyTextToString(Fixed);
  Py_DECREF(Fixed);
  TBcd B;
  TFormatSettings F;
  F.DecimalSeparator = '.';
  // A number with more digits than a BCD number holds (1E+400, or 1 and
  // 1E-70, which would be rounded to 1), or one that is not zero but too
  // small for them (1E-400, which would become 0), is bound as its own text
  // instead: the column it is given for takes it or refuses it by its own
  // rules, on every digit.
  const bool Fits = BcdHoldsEveryDigit(S) && TryStrToBcd(S, B, F);
  if (!Fits) return OwnText();
  return VarFMTBcdCreate(B);
}

// The date and time fields of a date, datetime or time value (a field its
// kind lacks is 0). The standard types are read from the object's own
// fields: reading each attribute by name costs a lookup and a new integer,
// most of what a date parameter costs. A subclass, which may define the
// attributes anew, is read by attribute.
struct TStampFields {
  int64_t Year = 0, Month = 0, Day = 0, Hour = 0, Minute = 0, Second = 0, Micro = 0;
};

int64_t IntAttr(PyObject* Obj, const char* Name);

TStampFields StampFieldsOf(PyObject* Obj, TPythonType Kind) {
  TStampFields F;
  const bool Api = PyDateTimeAPI != nullptr;
  if (Api && PyDateTime_CheckExact(Obj)) {
    F.Year = PyDateTime_GET_YEAR(Obj);
    F.Month = PyDateTime_GET_MONTH(Obj);
    F.Day = PyDateTime_GET_DAY(Obj);
    F.Hour = PyDateTime_DATE_GET_HOUR(Obj);
    F.Minute = PyDateTime_DATE_GET_MINUTE(Obj);
    F.Second = PyDateTime_DATE_GET_SECOND(Obj);
    F.Micro = PyDateTime_DATE_GET_MICROSECOND(Obj);
    return F;
  }
  if (Api && PyDate_CheckExact(Obj)) {
    F.Year = PyDateTime_GET_YEAR(Obj);
    F.Month = PyDateTime_GET_MONTH(Obj);
    F.Day = PyDateTime_GET_DAY(Obj);
    return F;
  }
  if (Api && PyTime_CheckExact(Obj)) {
    F.Hour = PyDateTime_TIME_GET_HOUR(Obj);
    F.Minute = PyDateTime_TIME_GET_MINUTE(Obj);
    F.Second = PyDateTime_TIME_GET_SECOND(Obj);
    F.Micro = PyDateTime_TIME_GET_MICROSECOND(Obj);
    return F;
  }
  // A date and a datetime have their date fields, a time and a datetime
  // their time fields: only those are read.
  if (Kind != ptTime) {
    F.Year = IntAttr(Obj, "year");
    F.Month = IntAttr(Obj, "month");
    F.Day = IntAttr(Obj, "day");
  }
  if (Kind != ptDate) {
    F.Hour = IntAttr(Obj, "hour");
    F.Minute = IntAttr(Obj, "minute");
    F.Second = IntAttr(Obj, "second");
    F.Micro = IntAttr(Obj, "microsecond");
  }
  return F;
}

// A field of a date or time read by name. The value has the field: any
// error reading it (an AttributeError included) is the program's, and
// reaches it as itself. A field that is no int is -1, and an int past 64
// bits INT64_MAX: both are outside every field's range, and refused there.
int64_t IntAttr(PyObject* Obj, const char* Name) {
  const TPythonOwned A(PyObject_GetAttrString(Obj, Name));
  if (!A.Get()) ThrowPythonError();
  // No conversion (__index__) runs for an int.
  if (!PyLong_Check(A.Get())) return -1;
  int Overflow = 0;
  const long long V = PyLong_AsLongLongAndOverflow(A.Get(), &Overflow);
  if (Overflow != 0) return INT64_MAX;
  return V;
}

// Whether a datetime or time value carries a time zone. The standard types
// are read from the object's own field, as their date and time fields are;
// a subclass, which may define tzinfo anew, by attribute: the value has one,
// and an error reading it is the program's.
bool HasTimeZone(PyObject* Obj) {
#if defined(PyDateTime_DATE_GET_TZINFO) && defined(PyDateTime_TIME_GET_TZINFO)
  if (PyDateTimeAPI && PyDateTime_CheckExact(Obj)) return PyDateTime_DATE_GET_TZINFO(Obj) != Py_None;
  if (PyDateTimeAPI && PyTime_CheckExact(Obj)) return PyDateTime_TIME_GET_TZINFO(Obj) != Py_None;
#endif
  const TPythonOwned Zone(PyObject_GetAttrString(Obj, "tzinfo"));
  if (!Zone.Get()) ThrowPythonError();
  return Zone.Get() != Py_None;
}

// The time stamp a date, time or datetime value stands for: a date is that
// day at midnight, a time that time on day 0 (1899-12-30), with the
// microseconds given: a Date/Time Extended column keeps them, and a
// Date/Time column rounds them to its milliseconds where it stores or
// compares the value. A datetime with a time zone is taken in local time; a
// time with a time zone has no local meaning and is refused. A field outside
// its range (a subclass's property may give any number) is refused as an
// invalid date and time, never cut to fit.
TSQLTimeStamp StampOfValue(PyObject* Obj, TPythonType Kind) {
  TStampFields F;
  if ((Kind == ptDateTime || Kind == ptTime) && HasTimeZone(Obj)) {
    if (Kind == ptTime)
      throw Exception("a time with a time zone has no local time to bind; "
                      "bind a datetime or a time without tzinfo");
    // The datetime's own conversion to local time: a subclass (pandas)
    // may take astimezone() to mean something else. The zone's utcoffset
    // is the program's code.
    const TPythonOwned Local(PyObject_CallMethod(
        reinterpret_cast<PyObject*>(PyDateTimeAPI->DateTimeType), "astimezone", "O", Obj));
    if (!Local.Get()) ThrowPythonError();
    F = StampFieldsOf(Local.Get(), Kind);
  } else {
    F = StampFieldsOf(Obj, Kind);
  }
  const auto Within = [](int64_t V, int64_t Low, int64_t High) { return V >= Low && V <= High; };
  if (Kind != ptTime &&
      !(Within(F.Year, 1, 9999) && Within(F.Month, 1, 12) && Within(F.Day, 1, 31)))
    throw EConvertError(SInvalidSQLTimeStamp);
  if (Kind != ptDate && !(Within(F.Hour, 0, 23) && Within(F.Minute, 0, 59) &&
                          Within(F.Second, 0, 59) && Within(F.Micro, 0, 999999)))
    throw EConvertError(SInvalidSQLTimeStamp);
  TSQLTimeStamp TS;
  if (Kind == ptTime) {
    F.Year = 1899;
    F.Month = 12;
    F.Day = 30;
  }
  if (Kind == ptDate) F.Hour = F.Minute = F.Second = F.Micro = 0;
  EncodeDate(uint16_t(F.Year), uint16_t(F.Month), uint16_t(F.Day));  // raises for no date
  TS.Year = uint16_t(F.Year);
  TS.Month = uint16_t(F.Month);
  TS.Day = uint16_t(F.Day);
  TS.Hour = uint16_t(F.Hour);
  TS.Minute = uint16_t(F.Minute);
  TS.Second = uint16_t(F.Second);
  TS.Fraction = uint32_t(F.Micro);
  return TS;
}

}  // namespace

namespace {

// The longest text or bytes value a converted parameter takes, in bytes:
// its length, and the room its conversion needs, are 32-bit counts.
constexpr int32_t MaxParamValueLength = INT32_MAX - 1024;

// The bytes of a variant of a data type as the converters read them, in
// Buffer (text and bytes point at the variant's own storage instead).
const void* VariantToBuffer(const Variant& V, uint16_t DataType, std::vector<uint8_t>& Buffer,
                            std::string& Text, TBytes& Bytes, int32_t& Len) {
  Buffer.assign(std::max<size_t>(Buffer.size(), 64), 0);
  auto Put = [&](const auto& X) {
    std::memcpy(Buffer.data(), &X, sizeof(X));
    Len = int32_t(sizeof(X));
    return Buffer.data();
  };
  // A length is a 32-bit count for the converters: a longer text or bytes
  // value is refused, never handed on as a negative length.
  auto Count = [](size_t N) {
    if (N > size_t(MaxParamValueLength)) throw Exception("parameter value too long");
    return int32_t(N);
  };
  switch (DataType) {
    case tcSInt64: return Put(V.AsInt64());
    case tcReal64: return Put(V.AsDouble());
    case tcBool: return Put(int16_t(V.AsBoolean() ? 1 : 0));
    case tcAnsiStr:
      Text = V.AsString();
      Len = Count(Text.size());
      return Text.data();
    case tcBinFixed:
      Bytes = VarArrayToBytes(V);
      Len = Count(Bytes.size());
      return Bytes.data();
    case tcBcdFmt:
      return Put(VarToBcd(V));
    case tcDate:
      // The converters read a date as its day number.
      return Put(DateTimeToTimeStamp(V.AsDateTime()).Date);
    case tcSqlStamp:
    case tcSqlTimeInStamp:
      return Put(VariantToSQLTimeStamp(V));
    default:
      throw Exception("invalid param type");
  }
}

// A converter's result of a data type as the variant the parameter takes.
Variant BufferToParamVariant(TCRRecordSet& RS, const uint8_t* Data, int32_t Len,
                             uint16_t DataType) {
  Variant R;
  switch (DataType) {
    case tcDate: {
      TTimeStamp TS;
      std::memcpy(&TS.Date, Data, 4);
      return Variant::FromDate(TimeStampToDateTime(TS));
    }
    case tcTimeOfDay: {
      int32_t Ms = 0;
      std::memcpy(&Ms, Data, 4);
      return Variant::FromDate(double(Ms) / MSecsPerDay);
    }
    case tcDateTimeVal: {
      double Ms = 0;
      std::memcpy(&Ms, Data, 8);
      TTimeStamp TS;
      TS.Date = int32_t(Ms / MSecsPerDay);
      TS.Time = int32_t(Ms - double(TS.Date) * MSecsPerDay);
      return Variant::FromDate(TimeStampToDateTime(TS));
    }
    case tcSqlTime:
    case tcSqlTimeInStamp:
      RS.ValueToVariant(Data, uint16_t(Len), tcSqlStamp, 0, false, false, R, false);
      return R;
    // Text and bytes are taken whole: a value past a 16-bit length (one
    // bound into a large object) must not be cut at 65,535.
    case tcAnsiStr:
      return Variant(AnsiString(reinterpret_cast<const char*>(Data), size_t(std::max(Len, 0))));
    case tcBinFixed:
      return VarArrayFromBytes(Data, std::max(Len, 0));
    default:
      RS.ValueToVariant(Data, uint16_t(std::min<int32_t>(Len, 0xFFFF)), DataType, 0, false, false,
                        R, false);
      return R;
  }
}

}  // namespace

Variant TPythonCursor::ConvertParamValue(const Variant& Value, uint16_t ValueType,
                                         uint16_t ParamType) {
  TConverterManager* Manager =
      FRecordSet->GetMapRules() ? FRecordSet->GetMapRules()->GetConverterManager() : nullptr;
  TOnDemandConverter* Conv = Manager ? Manager->FindOnDemandConverter(ValueType, ParamType) : nullptr;
  if (!Conv || TParamDesc::IsObjectDataType(ParamType)) throw Exception("invalid param type");
  std::vector<uint8_t> Source;
  std::string Text;
  TBytes Bytes;
  int32_t Len = 0;
  const void* Src = VariantToBuffer(Value, ValueType, Source, Text, Bytes, Len);
  // The room is what the conversion can write: a text or bytes value makes
  // at most one byte, or one UTF-16 unit, per byte it has; every other
  // value, and every other destination, fits the fixed part. Only that
  // part is cleared: the converters of fixed-size values may write less
  // than is read back, a text or bytes result is read no further than
  // its length.
  const bool Wide = ParamType == tcWideStr || ParamType == tcWideStrRef;
  const size_t Fixed = 128;
  const size_t Size = size_t(std::max(Len, 0)) * (Wide ? 2 : 1) + Fixed;
  EnsureBuffer(Size);
  std::fill(FBuffer.begin(), FBuffer.begin() + ptrdiff_t(Fixed), uint8_t(0));
  TConvertInfo Info;
  Info.StringHeap = FRecordSet->StringHeap;
  Info.Source = const_cast<void*>(Src);
  Info.SourceLen = Len;
  Info.Dest = FBuffer.data();
  Info.DestLen = int32_t(std::min<size_t>(Size - 16, INT32_MAX) / (Wide ? 2 : 1));
  Info.FormatSettings = &FormatSettings();
  TConvertStatus St = csSuccess;
  try {
    St = Conv->GetConverter(Info);
  } catch (const std::exception&) {
    St = csInvalidDataMapping;
  }
  if (St != csSuccess) throw Exception("invalid parameter value");
  // A text result's length is the room left as the count written. Bytes
  // are the count written too: a copy of text or bytes sets it in the
  // room, a number, date or decimal delivered as its stored bytes leaves
  // the room alone and gives its width as the source's length.
  const bool Text8 = ParamType == tcAnsiStr || ParamType == tcAnsiStrRef;
  int32_t OutLen = Text8 || Wide ? Info.DestLen : 16;
  if (ParamType == tcBinFixed) OutLen = std::min(Info.DestLen, Info.SourceLen);
  return BufferToParamVariant(*FRecordSet, FBuffer.data(), OutLen, ParamType);
}

void TPythonCursor::SetParamValue(TParamDesc& Param, int32_t Item, const TPythonParamValue& V) {
  if (V.Kind == ptNone) {
    Param.SetItemNull(Item, true);
    return;
  }
  const uint16_t ParamType = Param.GetDataType();
  Variant Value;
  uint16_t ValueType = 0;
  switch (V.Kind) {
    case ptDate:
    case ptTime:
    case ptDateTime: {
      const TSQLTimeStamp TS = StampOfValue(V.Obj, V.Kind);
      ValueType = V.Kind == ptTime ? tcSqlTimeInStamp : tcSqlStamp;
      if (V.Kind == ptDate && ParamType != tcSqlStamp && ParamType != tcSqlTimeInStamp) {
        ValueType = tcDate;
        Value = Variant::FromDate(EncodeDate(TS.Year, TS.Month, TS.Day));
      } else {
        SQLTimeStampToVariant(Value, TS);
      }
      break;
    }
    case ptBool:
      ValueType = tcBool;
      Value = Variant(V.Obj == Py_True);
      break;
    case ptFloat:
      if (V.Decimal) {
        Value = DecimalToVariant(V.Obj);
        ValueType = tcBcdFmt;
        break;
      }
      [[fallthrough]];
    default:
      Value = PythonToVariant(V.Obj, V.Kind, ValueType);
  }
  // Reading the value ran the program's code (a date's fields by name, a
  // decimal's text), which may have closed the cursor or put another
  // statement, with parameters of its own, in place of this one's.
  CheckExecutionGoesOn();
  // A large object takes the value in the form of its short counterpart:
  // a value of another kind converts to that form as it would for a short
  // parameter, so that a declared type converts long values as short ones.
  if (ParamType == tcLobAnsi || ParamType == tcLobBinary) {
    const uint16_t Short = ParamType == tcLobAnsi ? tcAnsiStr : tcBinFixed;
    if (ValueType != Short) {
      Value = ConvertParamValue(Value, ValueType, Short);
      ValueType = Short;
    }
  }
  // Types that share their variant form with the parameter's need no
  // conversion: text into large text, bytes into large binaries, a time
  // into a time stamp.
  const bool Same = ValueType == ParamType ||
                    (ValueType == tcAnsiStr && ParamType == tcLobAnsi) ||
                    (ValueType == tcAnsiStr && ParamType == tcGuidStr && V.Guid) ||
                    (ValueType == tcBinFixed && ParamType == tcLobBinary) ||
                    (ValueType == tcSqlTimeInStamp && ParamType == tcSqlStamp) ||
                    (ValueType == tcSqlStamp && ParamType == tcSqlTimeInStamp);
  if (!Same) Value = ConvertParamValue(Value, ValueType, ParamType);
  Param.TakeItemValue(Item, std::move(Value));
}

}  // namespace ax
