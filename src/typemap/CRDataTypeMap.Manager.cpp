// The converter manager and its built-in table of on-demand conversions.
//
// The table is laid out by source type as groups of destinations; the get
// routine of a pair (A, B) is the routine that turns A into B and its put
// routine the one that turns B into A. Routines that serve several pairs
// (tcMoney through the tcReal64 ones, large objects sharing their byte and
// 8-bit text routines) are resolved in RoutineFor.
#include <algorithm>
#include <initializer_list>
#include <unordered_map>

#include "memdata/MemData.h"
#include "typemap/CRDataTypeMap.h"

namespace ax {

// A null routine gives an empty procedure. Otherwise the routine is paired with its own address as
// a const void*.
TConvertProcedure MakeConvertProcedure(TConvertStatus (*Fn)(TConvertInfo&)) {
  if (!Fn) return {};
  return TConvertProcedure(Fn, reinterpret_cast<const void*>(Fn));
}

TCalcSizeFunc MakeCalcSizeFunc(int32_t (*Fn)(int32_t)) {
  if (!Fn) return {};
  return TCalcSizeFunc(Fn, reinterpret_cast<const void*>(Fn));
}

namespace {

using TRoutine = TConvertStatus (*)(TConvertInfo&);
using TSizeRoutine = int32_t (*)(int32_t);

// Stands for any large-object source in the names of the routines shared by
// the three large-object types (LobToBinFixed ...).
constexpr uint16_t tcLob = 0xFFFF;

// The source goes in the high 16 bits and the destination in the low 16 bits, so (3, 7) gives
// 0x00030007.
uint32_t PairKey(uint16_t S, uint16_t D) { return uint32_t(S) << 16 | D; }

// Every class-level routine by the pair its name gives.
const std::unordered_map<uint32_t, TRoutine>& RoutinesByName() {
  // The map is built once, on first use, by a function-local static. emplace keeps the first
  // routine if two list entries give the same key.
  static const std::unordered_map<uint32_t, TRoutine> Map = [] {
    std::unordered_map<uint32_t, TRoutine> M;
#define AX_ROUTINE(S, D) \
  M.emplace(PairKey(tc##S, tc##D), static_cast<TRoutine>(&TDataConverters::S##To##D));
#define AX_INT_SOURCE(S) AX_INTEGER_OTHER_DESTS(AX_ROUTINE, S)
    AX_INTEGER_PAIRS(AX_ROUTINE)
    AX_INTEGER_TYPES(AX_INT_SOURCE)
    AX_FLOAT_ALL_CONVERTERS(AX_ROUTINE)
    AX_TB_ALL_CONVERTERS(AX_ROUTINE)
    AX_DV_ALL_CONVERTERS(AX_ROUTINE)
#undef AX_INT_SOURCE
#undef AX_ROUTINE
    return M;
  }();
  return Map;
}

bool IsLob(uint16_t T) { return T == tcLobBinary || T == tcLobAnsi || T == tcLobWide; }
bool IsBytes(uint16_t T) {
  return T == tcBinFixed || T == tcBinVar || T == tcBinFixedRef || T == tcBinVarRef;
}

// The routine that turns a value of type S into type D; nullptr when there
// is none.
TRoutine RoutineFor(uint16_t S, uint16_t D) {
  // A money amount is a double: one 8-byte copy between the two.
  if ((S == tcMoney && D == tcReal64) || (S == tcReal64 && D == tcMoney))
    return &TDataConverters::CopyValue8;
  // Large objects among themselves share the reference.
  if (IsLob(S) && IsLob(D)) return &TDataConverters::CopyBlobRef;
  // Money is mapped onto Real64 only after the two direct money/double copies above have been
  // ruled out.
  if (S == tcMoney) S = tcReal64;
  if (D == tcMoney) D = tcReal64;
  // The large-object to bytes routines are named with the tcLob placeholder, so any of the three
  // large-object sources finds them.
  if (IsLob(S) && IsBytes(D)) S = tcLob;
  // Binary large objects are read as 8-bit text by the 8-bit routines.
  if (S == tcLobBinary && (D == tcAnsiStr || D == tcAnsiStrRef)) S = tcLobAnsi;
  if ((S == tcAnsiStr || S == tcAnsiStrRef) && D == tcLobBinary) D = tcLobAnsi;
  // A byte value goes into any large object as its raw bytes.
  if (IsBytes(S) && (D == tcLobAnsi || D == tcLobWide)) D = tcLobBinary;
  // A pair left unmatched after the rewrites returns nullptr, which makes RegisterBuiltIn throw.
  const auto& M = RoutinesByName();
  auto It = M.find(PairKey(S, D));
  return It == M.end() ? nullptr : It->second;
}

// ---------------------------------------------------------------------------
// The table

using TTypes = std::initializer_list<uint16_t>;

// tcBool and tcMoney count as numeric here, so they get the same destination groups as the
// integers and floats.
const TTypes kNumeric = {tcBool,   tcSInt8,  tcUInt8,  tcSInt16, tcUInt16, tcSInt32, tcUInt32,
                         tcSInt64, tcUInt64, tcReal32, tcReal64, tcMoney,  tcReal80};
const TTypes kText = {tcAnsiStr, tcAnsiStrRef, tcWideStr, tcWideStrRef};
const TTypes kDateTime = {tcDate, tcTimeOfDay, tcDateTimeVal, tcSqlStamp, tcSqlStampTz};
const TTypes kBytes = {tcBinFixed, tcBinVar, tcBinFixedRef, tcBinVarRef};
// The byte types a value of most types converts into (all but tcBinFixedRef).
const TTypes kBytesNoFixedRef = {tcBinFixed, tcBinVar, tcBinVarRef};

// Linear search; the lists hold at most thirteen entries.
bool In(uint16_t T, TTypes L) { return std::find(L.begin(), L.end(), T) != L.end(); }
bool IsNumeric(uint16_t T) { return In(T, kNumeric); }
bool IsText(uint16_t T) { return In(T, kText); }
bool IsAnsiText(uint16_t T) { return T == tcAnsiStr || T == tcAnsiStrRef; }
bool IsDecimal(uint16_t T) { return T == tcBcd || T == tcBcdFmt; }

struct TRowGroup {
  uint16_t Source;
  std::vector<uint16_t> Dests;
};

// The destinations of each source, in the order of the sources.
std::vector<TRowGroup> BuiltInRows() {
  std::vector<TRowGroup> Rows;
  // A destination equal to its source is skipped unless the source is text, decimal or bytes. The
  // tcSInt8 row therefore omits tcSInt8, while the tcBcd row keeps tcBcd.
  auto Add = [&](uint16_t S, std::initializer_list<TTypes> Parts) {
    TRowGroup G{S, {}};
    for (TTypes P : Parts)
      for (uint16_t D : P)
        if (D != S || IsText(S) || IsDecimal(S) || IsBytes(S)) G.Dests.push_back(D);
    Rows.push_back(std::move(G));
  };
  for (uint16_t S : kNumeric)
    Add(S, {kNumeric, {tcBcd, tcBcdFmt}, kText, kBytesNoFixedRef, {tcVariantBox}});
  for (uint16_t S : {tcBcd, tcBcdFmt})
    Add(S, {kNumeric, {tcBcd, tcBcdFmt}, kText, kBytesNoFixedRef, {tcVariantBox}});
  for (uint16_t S : {tcDate, tcTimeOfDay})
    Add(S, {{tcDateTimeVal, tcSqlStamp, tcSqlStampTz}, kText, kBytesNoFixedRef, {tcVariantBox}});
  Add(tcDateTimeVal,
      {{tcDate, tcTimeOfDay, tcSqlStamp, tcSqlStampTz}, kText, kBytesNoFixedRef, {tcVariantBox}});
  // tcSqlStamp and tcSqlStampTz get no tcVariantBox destination, unlike tcDate, tcTimeOfDay and
  // tcDateTimeVal.
  Add(tcSqlStamp, {{tcDate, tcTimeOfDay, tcDateTimeVal, tcSqlStampTz}, kText, kBytesNoFixedRef});
  Add(tcSqlStampTz, {{tcDate, tcTimeOfDay, tcDateTimeVal, tcSqlStamp}, kText, kBytesNoFixedRef});
  for (uint16_t S : kText)
    Add(S, {kNumeric, {tcBcd, tcBcdFmt}, kDateTime, kText, {tcLobAnsi, tcLobWide},
            kBytesNoFixedRef, {tcVariantBox, tcGuidStr}});
  Add(tcLobAnsi, {kNumeric, {tcBcd, tcBcdFmt}, kDateTime, kText, {tcLobWide}, kBytes});
  Add(tcLobWide, {kNumeric, {tcBcd, tcBcdFmt}, kDateTime, kText, {tcLobAnsi}, kBytes});
  Add(tcLobBinary, {kNumeric, {tcBcd, tcBcdFmt}, kDateTime, kText, {tcLobAnsi, tcLobWide},
                    kBytesNoFixedRef, {tcVariantBox}});
  // Byte sources include tcBinFixedRef among their destinations, because they take the full kBytes
  // list.
  for (uint16_t S : kBytes)
    Add(S, {kNumeric, {tcBcd, tcBcdFmt}, kDateTime, kText, kBytes,
            {tcVariantBox, tcLobBinary, tcGuidStr}});
  Add(tcVariantBox, {kNumeric, {tcBcd, tcBcdFmt}, {tcDate, tcTimeOfDay, tcDateTimeVal}, kText,
                     kBytesNoFixedRef});
  Add(tcGuidStr, {kText, kBytesNoFixedRef});
  return Rows;
}

// The length and scale routines of a pair.
void SizeRoutines(uint16_t S, uint16_t D, TSizeRoutine& Length, TSizeRoutine& Scale) {
  Length = nullptr;
  Scale = nullptr;
  if (IsDecimal(D)) {
    if (IsDecimal(S)) {
      Length = Scale = &TSizeConverters::SameSize;
    } else if (IsNumeric(S) || IsText(S) || IsBytes(S)) {
      // Numeric, text and byte sources going to a decimal get ZeroSize for both length and scale.
      // Other sources leave both null.
      Length = Scale = &TSizeConverters::ZeroSize;
    }
  } else if (D == tcGuidStr) {
    if (IsText(S) || IsBytes(S)) Length = &TSizeConverters::Size38;
  } else if (S == tcGuidStr) {
    Length = &TSizeConverters::Size38;
  } else if (IsText(S) && IsText(D)) {
    Length = &TSizeConverters::SameSize;
  } else if (IsText(S) && IsBytes(D)) {
    Length = IsAnsiText(S) ? &TSizeConverters::SameSize : &TSizeConverters::DoubleSize;
  } else if (IsBytes(S) && IsText(D)) {
    Length = IsAnsiText(D) ? &TSizeConverters::SameSize : &TSizeConverters::HalfSize;
  } else if (IsBytes(S) && IsBytes(D)) {
    Length = &TSizeConverters::SameSize;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// TConverterManager

TConverterManager::TConverterManager()
    : FFetchConverters(std::make_unique<TFetchConverterDictionary>(256)),
      FOnDemandConverters(std::make_unique<TOnDemandConverterDictionary>(1024)) {
  // The built-in table is registered during construction, so a missing routine makes the
  // constructor throw.
  RegisterBuiltIn();
}

TConverterManager::~TConverterManager() {
  ClearFetchConverters();
  ClearOnDemandConverters();
}

// Every row and destination registers one converter whose get routine runs from the source to the
// destination. Its put routine runs the other way, looked up by RoutineFor with the arguments
// swapped.
void TConverterManager::RegisterBuiltIn() {
  for (const TRowGroup& G : BuiltInRows()) {
    for (uint16_t D : G.Dests) {
      TRoutine Get = RoutineFor(G.Source, D);
      TRoutine Put = RoutineFor(D, G.Source);
      // A money amount has its own routine to tcBcd (it tolerates the
      // double's rounding noise); the way back stays the tcReal64 one.
      if (G.Source == tcMoney && D == tcBcd) Get = &TDataConverters::MoneyToBcd;
      // Every pair in BuiltInRows needs routines in both directions. A gap throws
      // EDataTypeMappingError naming the two type codes.
      if (!Get || !Put)
        throw EDataTypeMappingError(ax::Format("No conversion routine for the pair (%d, %d)",
                                               {int32_t(G.Source), int32_t(D)}));
      TSizeRoutine Length, Scale;
      SizeRoutines(G.Source, D, Length, Scale);
      AddOnDemandConverter(G.Source, D, MakeConvertProcedure(Get), MakeConvertProcedure(Put),
                           MakeCalcSizeFunc(Length), MakeCalcSizeFunc(Scale));
    }
  }
}

TFetchConverter* TConverterManager::RegisterFetchConverter(
    std::unique_ptr<TFetchConverter>&& Converter) {
  return FFetchConverters->Add(std::move(Converter));
}

TFetchConverter* TConverterManager::AddFetchConverter(uint16_t DBType, uint16_t DataType) {
  // The length and scale bounds are all -1, the field type equals the data type, and both
  // procedures are empty.
  return AddFetchConverterRangeMethods(DBType, -1, -1, -1, -1, DataType, DataType, {}, {});
}

TFetchConverter* TConverterManager::AddFetchConverterMethods(uint16_t DBType, uint16_t DataType,
                                                             uint16_t FieldType,
                                                             TConvertProcedure GetConverter,
                                                             TConvertProcedure PutConverter) {
  return AddFetchConverterRangeMethods(DBType, -1, -1, -1, -1, DataType, FieldType,
                                       std::move(GetConverter), std::move(PutConverter));
}

TFetchConverter* TConverterManager::AddFetchConverterRange(uint16_t DBType, int32_t DBLengthMin,
                                                           int32_t DBLengthMax,
                                                           int32_t DBScaleMin,
                                                           int32_t DBScaleMax,
                                                           uint16_t DataType) {
  return AddFetchConverterRangeMethods(DBType, DBLengthMin, DBLengthMax, DBScaleMin, DBScaleMax,
                                       DataType, DataType, {}, {});
}

TFetchConverter* TConverterManager::AddFetchConverterRangeMethods(
    uint16_t DBType, int32_t DBLengthMin, int32_t DBLengthMax, int32_t DBScaleMin,
    int32_t DBScaleMax, uint16_t DataType, uint16_t FieldType, TConvertProcedure GetConverter,
    TConvertProcedure PutConverter) {
  return RegisterFetchConverter(std::make_unique<TFetchConverter>(
      DBType, DBLengthMin, DBLengthMax, DBScaleMin, DBScaleMax, DataType, FieldType,
      std::move(GetConverter), std::move(PutConverter)));
}

TFetchConverter* TConverterManager::FindFetchConverter(uint16_t DBType, int32_t Length,
                                                       int32_t Scale, uint16_t DataType) const {
  return FFetchConverters->Find(DBType, Length, Scale, DataType);
}

void TConverterManager::ClearFetchConverters() noexcept {
  // The null checks let the destructor and other callers clear without throwing, even when a
  // dictionary was never created.
  if (FFetchConverters) FFetchConverters->Clear();
}

TOnDemandConverter* TConverterManager::RegisterOnDemandConverter(
    std::unique_ptr<TOnDemandConverter>&& Converter) {
  return FOnDemandConverters->Add(std::move(Converter));
}

TOnDemandConverter* TConverterManager::AddOnDemandConverter(uint16_t SourceType,
                                                            uint16_t DestType,
                                                            TConvertProcedure GetConverter,
                                                            TConvertProcedure PutConverter,
                                                            TCalcSizeFunc LengthConverter,
                                                            TCalcSizeFunc ScaleConverter) {
  return RegisterOnDemandConverter(std::make_unique<TOnDemandConverter>(
      SourceType, DestType, std::move(GetConverter), std::move(PutConverter),
      std::move(LengthConverter), std::move(ScaleConverter)));
}

TOnDemandConverter* TConverterManager::FindOnDemandConverter(uint16_t SourceType,
                                                             uint16_t DestType) const {
  return FOnDemandConverters->Find(SourceType, DestType);
}

void TConverterManager::ClearOnDemandConverters() noexcept {
  if (FOnDemandConverters) FOnDemandConverters->Clear();
}

// These three methods forward to the on-demand dictionary, which does the copying of existing
// entries under new types.
void TConverterManager::CloneOnDemandWithSource(uint16_t SourceType, uint16_t DestType,
                                                uint16_t NewSourceType) {
  FOnDemandConverters->CloneWithSource(SourceType, DestType, NewSourceType);
}

void TConverterManager::CloneOnDemandWithDest(uint16_t SourceType, uint16_t DestType,
                                              uint16_t NewDestType) {
  FOnDemandConverters->CloneWithDest(SourceType, DestType, NewDestType);
}

void TConverterManager::CloneOnDemandForType(uint16_t OldType, uint16_t NewType) {
  FOnDemandConverters->CloneForType(OldType, NewType);
}

}  // namespace ax
