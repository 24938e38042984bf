// TCRRecordSet and TCRFieldDesc: data-type mapping of result fields.
#include <cstring>

#include "core/CRMemory.h"
#include "core/CRTimeStampFormat.h"
#include "provider/CRAccess.h"
#include "rtl/FormatSettings.h"
#include "rtl/SysUtils.h"

namespace ax {

int32_t TCRFieldDesc::GetMapLength() const { return MapConverter ? MapLength : Length; }

uint16_t TCRFieldDesc::GetMapDataType() const {
  return MapConverter ? MapConverter->DestType : DataType;
}

// Throws EAssertionFailed before copying anything when the source is not a TCRFieldDesc, so a
// failed Assign leaves this descriptor unchanged. MapLength is taken through GetMapLength, so a
// source without a converter passes on its Length rather than its raw MapLength. The rule and
// converter pointers are copied as they are, so both descriptors then refer to the same rule and
// converter objects.
void TCRFieldDesc::Assign(const TFieldDesc& Source) {
  auto* S = dynamic_cast<const TCRFieldDesc*>(&Source);
  if (!S) throw EAssertionFailed("TCRFieldDesc.Assign: the source is no TCRFieldDesc");
  TFieldDesc::Assign(Source);
  DBType = S->DBType;
  DBLength = S->DBLength;
  DBScale = S->DBScale;
  MapRule = S->MapRule;
  MapLength = S->GetMapLength();
  MapScale = S->MapScale;
  MapHasValueLen = S->MapHasValueLen;
  MapConverter = S->MapConverter;
}

// ---------------------------------------------------------------------------
// Rules

TCRMapRule* TCRRecordSet::FindMapRule(const std::string& Name, int32_t DBType, int32_t DBLength,
                                      int32_t DBScale) const {
  // Field-name rules are tried before data-type rules, and at each level the record set's own
  // rules come before the connection's. Example: the own set has only a type rule for DBType and
  // the connection has a field rule for Name; the connection's field rule wins, because its lookup
  // runs before the own type lookup. Either set may be absent, and the result is null when nothing
  // matches.
  TCRConnection* C = GetCommandConnection();
  TCRMapRules* Own = MapRules.get();
  TCRMapRules* Conn = C ? C->GetMapRules() : nullptr;
  const uint16_t T = uint16_t(DBType);
  TCRMapRule* R = nullptr;
  if (Own) R = Own->FindFieldRule(Name, T, DBLength, DBScale);
  if (!R && Conn) R = Conn->FindFieldRule(Name, T, DBLength, DBScale);
  if (!R && Own) R = Own->FindDBTypeRule(T, DBLength, DBScale);
  if (!R && Conn) R = Conn->FindDBTypeRule(T, DBLength, DBScale);
  return R;
}

// The rule may come from the connection, but the converter is always looked up in the record set's
// own converter manager. So when the record set has no rule set, the result is null even if a
// connection rule matched.
TFetchConverter* TCRRecordSet::FindFetchConverterForColumn(const std::string& Name,
                                                           int32_t DBType, int32_t DBLength,
                                                           int32_t DBScale) const {
  TCRMapRule* R = FindMapRule(Name, DBType, DBLength, DBScale);
  if (!R || !MapRules) return nullptr;
  return MapRules->GetConverterManager()->FindFetchConverter(uint16_t(DBType), DBLength, DBScale,
                                                             R->FieldType);
}

namespace {

// A field already holds what a rule asks for when it is of the rule's kind:
// text in any of its buffers and widths (inline, referenced or a large
// object; UTF-8 or UTF-16), bytes likewise. Converting a large object to the rule's inline type would cut it.
bool TypeFits(uint16_t RuleType, uint16_t DataType) noexcept {
  switch (RuleType) {
    case tcAnsiStr:
    case tcWideStr:
      return DataType == tcAnsiStr || DataType == tcAnsiStrRef || DataType == tcLobAnsi ||
             DataType == tcWideStr || DataType == tcWideStrRef || DataType == tcLobWide;
    case tcBinFixed:
    case tcBinVar:
      return DataType == tcBinFixed || DataType == tcBinVar || DataType == tcBinVarRef ||
             DataType == tcLobBinary;
    // Any type outside the text and byte groups fits only itself.
    default: return RuleType == DataType;
  }
}

bool IsLargeObject(uint16_t T) noexcept {
  return T == tcLobBinary || T == tcLobAnsi || T == tcLobWide;
}

// These are the inline and referenced text and byte kinds, whose rule length is compared with the
// field's Length. Large objects are left out on purpose, because BuildFieldDescs handles them
// separately.
bool HasLengthRule(uint16_t T) noexcept {
  return T == tcAnsiStr || T == tcAnsiStrRef || T == tcWideStr || T == tcWideStrRef ||
         T == tcBinFixed || T == tcBinVar || T == tcBinVarRef;
}

}  // namespace

// Rule is an out parameter. It is cleared when the field already fits: the type fits, and the
// rule's length and scale are -1 or equal to the DB values. A caller then sees a null Rule as "no
// mapping". Otherwise Rule stays set, even when no converter is returned.
TOnDemandConverter* TCRRecordSet::GetFieldType(const std::string& Name, uint16_t DataType,
                                               int32_t DBType, int32_t DBLength,
                                               int32_t DBScale, TCRMapRule*& Rule) {
  Rule = FindMapRule(Name, DBType, DBLength, DBScale);
  if (!Rule) return nullptr;
  if (TypeFits(Rule->FieldType, DataType) &&
      (Rule->FieldLength == -1 || Rule->FieldLength == DBLength) &&
      (Rule->FieldScale == -1 || Rule->FieldScale == DBScale)) {
    Rule = nullptr;
    return nullptr;
  }
  // Variable-length byte kinds are looked up under their fixed-length counterparts, so the
  // converter manager is only ever asked about the fixed kinds.
  uint16_t Source = DataType;
  if (Source == tcBinVar) Source = tcBinFixed;
  if (Source == tcBinVarRef) Source = tcBinFixedRef;
  // Without an own rule set, Rule stays set but no converter is found.
  if (!MapRules) return nullptr;
  return MapRules->GetConverterManager()->FindOnDemandConverter(Source, Rule->FieldType);
}

TOnDemandConverter* TCRRecordSet::GetFieldDescType(const TCRFieldDesc& Field, TCRMapRule*& Rule) {
  return GetFieldType(Field.Name, Field.DataType, Field.DBType, Field.DBLength, Field.DBScale,
                      Rule);
}

// Depends on the numeric order of the type constants: tcAnsiStr..tcWideStrRef and
// tcBinVarRef..tcLobWide are taken as ranges. A constant added inside either range changes the
// answer.
bool TCRRecordSet::IsStringOrBlobType(uint16_t DataType) const {
  return (DataType >= tcAnsiStr && DataType <= tcWideStrRef) || DataType == tcBinVar ||
         (DataType >= tcBinVarRef && DataType <= tcLobWide);
}

// After the base builds the descriptors, each TCRFieldDesc is reset and evaluated again. Mapping
// is skipped entirely when the own rule set is missing or disabled, or when both the own and the
// connection sets are empty. Disabling the own set therefore also silences the connection's rules.
void TCRRecordSet::BuildFieldDescs() {
  TMemData::BuildFieldDescs();
  TCRConnection* C = GetCommandConnection();
  TCRMapRules* Conn = C ? C->GetMapRules() : nullptr;
  if (!MapRules || !MapRules->Enabled) return;
  if (MapRules->Count() == 0 && !(Conn && Conn->Count() > 0)) return;
  for (int32_t I = 0; I < FieldDescs->Count(); ++I) {
    auto* F = dynamic_cast<TCRFieldDesc*>(FieldDescs->GetItems(I));
    if (!F) continue;
    // Cleared first so that a rebuild never keeps the mapping from an earlier layout.
    F->MapRule = nullptr;
    F->MapConverter = nullptr;
    TCRMapRule* Rule = nullptr;
    TOnDemandConverter* Conv = GetFieldDescType(*F, Rule);
    if (!Rule) continue;
    // This second check compares against the field's built Length and Scale, not the DB values.
    // For a large object, a rule that gives any length counts as a change.
    if (TypeFits(Rule->FieldType, F->DataType)) {
      bool Same = true;
      if (HasLengthRule(F->DataType))
        Same = Rule->FieldLength == -1 || Rule->FieldLength == F->Length;
      else if (IsLargeObject(F->DataType))
        Same = Rule->FieldLength == -1;
      else if (F->DataType == tcBcd || F->DataType == tcBcdFmt)
        Same = (Rule->FieldLength == -1 || Rule->FieldLength == F->Length) &&
               (Rule->FieldScale == -1 || Rule->FieldScale == F->Scale);
      if (Same) continue;
    }
    // The rule is recorded even without a converter. MapConverter then stays null, and value
    // transfers take the unconverted base path.
    F->MapRule = Rule;
    if (!Conv) continue;
    F->MapConverter = Conv;
    F->MapHasValueLen = TypeHasLengthWord(Conv->DestType);
    // The mapped length is chosen in this order: the rule's explicit length, then the converter's
    // LengthConverter applied to the field length, then 32 for a destination type with a length
    // word, and otherwise the field length. Example: rule length -1, no LengthConverter,
    // destination with a length word gives MapLength 32.
    if (Rule->FieldLength >= 0)
      F->MapLength = Rule->FieldLength;
    else if (Conv->LengthConverter)
      F->MapLength = Conv->LengthConverter(F->Length);
    else if (F->MapHasValueLen)
      F->MapLength = 32;
    else
      F->MapLength = F->Length;
    // The scale follows the same order, without the fixed fallback.
    if (Rule->FieldScale >= 0)
      F->MapScale = Rule->FieldScale;
    else if (Conv->ScaleConverter)
      F->MapScale = Conv->ScaleConverter(F->Scale);
    else
      F->MapScale = F->Scale;
  }
}

// ---------------------------------------------------------------------------
// External buffers of date and time values

namespace {

// Only these three date and time kinds have a separate external buffer: 4 bytes for a date or a
// time, 8 for a date-time.
bool DateFormatOf(uint16_t DataType, TDateFormat& Fmt, size_t& Size) noexcept {
  switch (DataType) {
    case tcDate: Fmt = dfDate; Size = 4; return true;
    case tcTimeOfDay: Fmt = dfTime; Size = 4; return true;
    case tcDateTimeVal: Fmt = dfMSecs; Size = 8; return true;
    default: return false;
  }
}

}  // namespace

// For types without an external form, this returns Value itself and allocates nothing. Callers
// compare the result with the pointer they passed to decide whether to free it. For date kinds it
// returns a zeroed buffer of the kind's size, filled only when Convert is set, and the buffer is
// freed before a conversion error is rethrown.
void* TCRRecordSet::GetFieldBuffer(const void* Value, uint16_t DataType, bool Flag, bool Convert) {
  TDateFormat Fmt;
  size_t Size;
  if (!DateFormatOf(DataType, Fmt, Size)) return const_cast<void*>(Value);
  void* Buf = Marshal::AllocMemory(Size);
  std::memset(Buf, 0, Size);
  if (Convert) {
    try {
      StoredDateTimeToExternal(Value, Buf, Flag, Fmt);
    } catch (...) {
      Marshal::FreeMemory(Buf);
      throw;
    }
  }
  return Buf;
}

// Does nothing for non-date kinds, since GetFieldBuffer handed back the stored pointer itself and
// the data is already in place.
void TCRRecordSet::PutFieldBuffer(const void* External, void* Stored, uint16_t DataType, bool Flag) {
  TDateFormat Fmt;
  size_t Size;
  if (!DateFormatOf(DataType, Fmt, Size)) return;
  ExternalDateTimeToStored(Stored, External, Flag, Fmt);
}

// ---------------------------------------------------------------------------
// Value conversion

void TCRRecordSet::RaiseMappingError(const TCRFieldDesc& Field, TConvertStatus Status,
                                     const std::string& ValueText) {
  // Only the status text is a format: a field name is data, and a "%" in it
  // must come out as it stands.
  const char* Msg = ConvertStatusMessages[size_t(Status) < ConvertStatusMessages.size()
                                              ? size_t(Status)
                                              : size_t(csInvalidDataMapping)];
  // A status outside the message table falls back to the csInvalidDataMapping text. The field name
  // goes through NulEscaped and is concatenated, and the value text is the only format argument.
  throw EDataMappingError("Field: " + NulEscaped(Field.Name) + "\r\n" + Format(Msg, {ValueInMessage(ValueText)}));
}

namespace {

// The text of a value for an error message; empty when it has none.
std::string StoredValueText(TData& Data, const TCRFieldDesc& Field, const void* Value,
                            uint16_t Len, uint16_t DataType, const std::string& Fmt) {
  // Any std::exception thrown while describing the value yields empty text, so a failure here
  // never replaces the mapping error about to be raised.
  try {
    if (DataType == tcSqlStamp) {
      TSQLTimeStamp TS;
      // Copying into a local avoids relying on how Value is aligned.
      std::memcpy(&TS, Value, sizeof(TS));
      std::string Text;
      FormatSQLTimeStamp(Text, Fmt, TS, FormatSettings());
      return Text;
    }
    Variant V;
    Data.ValueToVariant(Value, Len, DataType, Field.SubDataType, Field.HasParent, Field.Fixed, V,
                        false);
    return V.AsString();
  } catch (const std::exception&) {
    return std::string();
  }
}

}  // namespace

// Read direction. The stored value is moved into an external date buffer when the field is a date
// kind, and GetConverter then writes the mapped form into Dest. On entry Len is the stored length
// word; on return it is the converted length, or 0 when the mapped type has no length word. The
// trailing type parameter is not used.
void TCRRecordSet::ConvertMapped(const TCRFieldDesc& Field, const void* Stored, uint16_t& Len,
                                 void* Dest, uint16_t) {
  void* Source = GetFieldBuffer(Stored, Field.DataType, false, true);
  struct TFreeGuard {
    void* P;
    const void* Keep;
    ~TFreeGuard() {
      if (P != Keep) Marshal::FreeMemory(P);
    }
  } Guard{Source, Stored};
  // ConvertInfo is a member reused across calls, so every field is set each time; otherwise values
  // from an earlier conversion would carry over.
  TConvertInfo& CI = ConvertInfo;
  CI.StringHeap = StringHeap;
  CI.Source = Source;
  CI.SourceOffset = 0;
  // For types without a length word, the declared field length stands in as the source length.
  CI.SourceLen = TypeHasLengthWord(Field.DataType) ? int32_t(Len) : int32_t(Field.Length);
  CI.SourceScale = Field.Scale;
  CI.Dest = Dest;
  CI.DestOffset = 0;
  CI.DestLen = Field.GetMapLength();
  CI.DestScale = Field.MapScale;
  CI.IgnoreConvertErrors = Field.MapRule ? Field.MapRule->IgnoreErrors : false;
  CI.Format = Field.MapRule ? Field.MapRule->Format : std::string();
  CI.FormatSettings = &FormatSettings();
  const TConvertStatus St = Field.MapConverter->GetConverter(CI);
  // The stored length is saved for the message, and Len is zeroed so the caller does not keep a
  // stale length when the error propagates.
  if (St != csSuccess && !CI.IgnoreConvertErrors) {
    const uint16_t StoredLen = Len;
    Len = 0;
    RaiseMappingError(Field, St,
                      StoredValueText(*this, Field, Stored, StoredLen, Field.DataType,
                                      CI.Format));
  }
  // Example: the mapped type has a length word and the converter set DestLen to 5, so Len becomes
  // 5.
  Len = Field.MapHasValueLen ? uint16_t(CI.DestLen) : uint16_t(0);
}

void TCRRecordSet::StorageToExternal(const TFieldDesc& Field, const void* StoredValue,
                                     uint16_t& Len, void* Dest, bool NeedConvert) {
  auto* F = dynamic_cast<const TCRFieldDesc*>(&Field);
  // Falls back to the base when no conversion is asked for, when the field is not a TCRFieldDesc,
  // or when no converter was attached.
  if (!NeedConvert || !F || !F->MapConverter) {
    TMemData::StorageToExternal(Field, StoredValue, Len, Dest, NeedConvert);
    return;
  }
  ConvertMapped(*F, StoredValue, Len, Dest, F->GetMapDataType());
}

// Returns a new buffer of at least 8 bytes, sized for the mapped type and length. It sets DataType
// to the mapped type and sets NoFree to false, so the caller owns and frees the buffer. On any
// failure the buffer is freed before rethrowing.
const void* TCRRecordSet::MapStoredValue(const TFieldDesc& Field, const void* Value,
                                         uint16_t& Len, uint16_t& DataType, bool HasParent,
                                         bool Fixed, bool& NoFree) {
  auto* F = dynamic_cast<const TCRFieldDesc*>(&Field);
  if (!F || !F->MapConverter)
    return TMemData::MapStoredValue(Field, Value, Len, DataType, HasParent, Fixed, NoFree);
  const uint16_t MapType = F->GetMapDataType();
  const int32_t MapLen = F->GetMapLength();
  int32_t Size = GetFieldDataSize(MapType, MapLen);
  if (Size < 8) Size = 8;
  void* Buf = Marshal::AllocMemory(size_t(Size));
  std::memset(Buf, 0, size_t(Size));
  try {
    TDateFormat Fmt;
    size_t ExtSize;
    if (DateFormatOf(MapType, Fmt, ExtSize)) {
      // The converter writes the external form; the buffer gets the stored one.
      void* Ext = GetFieldBuffer(Buf, MapType, false, false);
      try {
        ConvertMapped(*F, Value, Len, Ext, MapType);
        PutFieldBuffer(Ext, Buf, MapType, false);
      } catch (...) {
        Marshal::FreeMemory(Ext);
        throw;
      }
      Marshal::FreeMemory(Ext);
    } else {
      ConvertMapped(*F, Value, Len, Buf, MapType);
    }
  } catch (...) {
    Marshal::FreeMemory(Buf);
    throw;
  }
  DataType = MapType;
  NoFree = false;
  return Buf;
}

// Write direction, the reverse of ConvertMapped. A value in the mapped type goes through
// PutConverter into the field's stored type. The source length is Len when the mapped type has a
// length word, and otherwise the mapped length; the destination takes the field's own length and
// scale.
void TCRRecordSet::ExternalToStorage(const TFieldDesc& Field, void* StoredValue, void* LenWord,
                                     const void* Source, uint16_t Len, bool NeedConvert,
                                     bool Exact) {
  auto* F = dynamic_cast<const TCRFieldDesc*>(&Field);
  if (!NeedConvert || !F || !F->MapConverter) {
    TMemData::ExternalToStorage(Field, StoredValue, LenWord, Source, Len, NeedConvert, Exact);
    return;
  }
  // For a date kind, the converter writes into a temporary external buffer that PutFieldBuffer
  // copies into StoredValue at the end. For other kinds it writes straight into StoredValue.
  void* Target = GetFieldBuffer(StoredValue, F->DataType, false, false);
  struct TFreeGuard {
    void* P;
    const void* Keep;
    ~TFreeGuard() {
      if (P != Keep) Marshal::FreeMemory(P);
    }
  } Guard{Target, StoredValue};
  TConvertInfo& CI = ConvertInfo;
  CI.StringHeap = StringHeap;
  CI.Source = const_cast<void*>(Source);
  CI.SourceOffset = 0;
  CI.SourceLen = F->MapHasValueLen ? int32_t(Len) : F->GetMapLength();
  CI.SourceScale = F->MapScale;
  CI.Dest = Target;
  CI.DestOffset = 0;
  CI.DestLen = F->Length;
  CI.DestScale = F->Scale;
  CI.IgnoreConvertErrors = F->MapRule ? F->MapRule->IgnoreErrors : false;
  CI.Format = F->MapRule ? F->MapRule->Format : std::string();
  CI.FormatSettings = &FormatSettings();
  const TConvertStatus St = F->MapConverter->PutConverter(CI);
  const bool LengthWord = TypeHasLengthWord(F->DataType);
  if (St != csSuccess && !CI.IgnoreConvertErrors) {
    // On failure the stored length reads 0 before the error is raised. When errors are ignored,
    // the length word still receives DestLen below.
    if (LengthWord && LenWord) std::memset(LenWord, 0, 2);
    // The incoming value, in its mapped type, is what the message shows.
    RaiseMappingError(*F, St,
                      StoredValueText(*this, *F, Source, Len, F->GetMapDataType(), CI.Format));
  }
  if (LengthWord && LenWord) {
    // The length word is 2 bytes, so DestLen is narrowed to 16 bits.
    const uint16_t L = uint16_t(CI.DestLen);
    std::memcpy(LenWord, &L, 2);
  }
  // Not reached when an error is raised; the guard then frees any temporary buffer.
  PutFieldBuffer(Target, StoredValue, F->DataType, false);
}

}  // namespace ax
