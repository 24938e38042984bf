// Statuses, converter records, converter dictionaries and the database type
// registry of the conversion unit.
#include "typemap/CRDataTypeMap.h"

#include "rtl/Classes.h"

namespace ax {

// Entry 0 is empty and every other entry holds exactly one %s, which takes the text of the value
// the message is about.
const std::array<const char*, 18> ConvertStatusMessages = {
    "",
    "Binary value is too long: %s",
    "String value is too long: %s",
    "Date or time value was truncated: %s",
    "Fractional part was truncated: %s",
    "Invalid binary value: %s",
    "Invalid blob value: %s",
    "Value can't be converted: %s",
    "%s has invalid scale",
    "Value is too long: %s",
    "Value is out of range: %s",
    "%s is an invalid boolean value",
    "%s is an invalid GUID value",
    "%s is an invalid Interval value",
    "%s is an invalid date or time value",
    "%s is an invalid SQLTimeStamp value",
    "%s is an invalid integer value",
    "%s is an invalid numeric value",
};

namespace {
// Thrown by TConverterDictionary for a negative capacity, a capacity below the current count, or a
// table that would grow past its size limits.
constexpr const char* SListCapacityError = "List capacity out of bounds";
// Thrown by both Add methods when an entry with the same key is already stored.
constexpr const char* SDuplicateItem = "List does not allow duplicates";
}  // namespace

// ---------------------------------------------------------------------------
// Converters

TFetchConverter::TFetchConverter(uint16_t ADBType, int32_t ADBLengthMin, int32_t ADBLengthMax,
                                 int32_t ADBScaleMin, int32_t ADBScaleMax, uint16_t ADataType,
                                 uint16_t AFieldType, TConvertProcedure AGetConverter,
                                 TConvertProcedure APutConverter)
    : DBType(ADBType),
      DBLengthMin(ADBLengthMin),
      DBLengthMax(ADBLengthMax),
      DBScaleMin(ADBScaleMin),
      DBScaleMax(ADBScaleMax),
      DataType(ADataType),
      FieldType(AFieldType),
      GetConverter(std::move(AGetConverter)),
      PutConverter(std::move(APutConverter)) {}

// Parameter order (get and put procedures before length and scale functions) differs from member
// order, so Clone passes them back in this parameter order.
TOnDemandConverter::TOnDemandConverter(uint16_t ASourceType, uint16_t ADestType,
                                       TConvertProcedure AGetConverter,
                                       TConvertProcedure APutConverter,
                                       TCalcSizeFunc ALengthConverter,
                                       TCalcSizeFunc AScaleConverter)
    : SourceType(ASourceType),
      DestType(ADestType),
      LengthConverter(std::move(ALengthConverter)),
      ScaleConverter(std::move(AScaleConverter)),
      GetConverter(std::move(AGetConverter)),
      PutConverter(std::move(APutConverter)) {}

std::unique_ptr<TOnDemandConverter> TOnDemandConverter::Clone() const {
  return std::make_unique<TOnDemandConverter>(SourceType, DestType, GetConverter, PutConverter,
                                              LengthConverter, ScaleConverter);
}

// Mixes both 16-bit types into a positive 31-bit value that is never 0, because Hash == 0 marks an
// empty dictionary slot. The largest Base is below 2^28, so Base + 1 never reaches the mask.
// Example: A = 1, B = 0 gives 1 ^ 64 ^ 4096 = 4161, and the result is 4162; the pair (0, 0) gives
// 43.
uint32_t HashTypePair(uint16_t A, uint16_t B) noexcept {
  uint32_t X = A, Y = B;
  uint32_t Base = (X == 0 && Y == 0)
                      ? 42u
                      : ((X ^ Y) ^ (Y << 3) ^ (X << 6) ^ (Y << 9) ^ (X << 12));
  return (Base + 1) & 0x7FFFFFFFu;
}

// ---------------------------------------------------------------------------
// Dictionaries

TConverterDictionary::TConverterDictionary(int32_t ACapacity) {
  if (ACapacity < 0) throw EDataTypeMappingError(SListCapacityError);
  SetCapacity(ACapacity);
}

TConverterDictionary::~TConverterDictionary() { Clear(); }

void TConverterDictionary::SetCapacity(int32_t ACapacity) {
  // Rejects a capacity smaller than the stored count. So when 0 is requested the table is already
  // empty, and Clear only frees the storage.
  if (ACapacity == Capacity()) return;
  if (ACapacity < FCount) throw EDataTypeMappingError(SListCapacityError);
  if (ACapacity == 0) {
    Clear();
    return;
  }
  // Keep the table at most three quarters full for the requested count.
  if (ACapacity > (1 << 29)) throw EDataTypeMappingError(SListCapacityError);
  // Takes the smallest power of two, at least 4, that holds ACapacity, and doubles it once more if
  // three quarters of it is still too small. Example: 7 gives 8, 6 < 7 so 16; 6 gives 8.
  int32_t P = 4;
  while (P < ACapacity) P <<= 1;
  if (P / 2 + P / 4 < ACapacity) P <<= 1;
  Rehash(P);
}

void TConverterDictionary::Grow() {
  // Stopping at 2^30 keeps Cap * 2 inside int32_t.
  int32_t Cap = Capacity();
  if (Cap >= (1 << 30)) throw EDataTypeMappingError(SListCapacityError);
  Rehash(Cap == 0 ? 4 : Cap * 2);
}

void TConverterDictionary::Rehash(int32_t NewCapacity) {
  // Stored hashes are reused, not recomputed. Only the unique_ptr holders move, so converter
  // addresses returned by Add stay valid across a rehash.
  TConverterDictionaryItemArray Old = std::move(FItems);
  FItems = TConverterDictionaryItemArray(size_t(NewCapacity));
  // Growth starts once the count reaches half the slot count, which keeps free slots for probing
  // to end on.
  FGrowThreshold = NewCapacity >> 1;
  for (TConverterDictionaryItem& It : Old) {
    if (It.Hash == 0) continue;
    // A failed probe returns the bitwise complement of the free slot it reached; ~ turns it back
    // into an index.
    int32_t Slot = ~FindFreeSlot(It.Hash);
    FItems[size_t(Slot)].Hash = It.Hash;
    FItems[size_t(Slot)].Converter = std::move(It.Converter);
  }
}

int32_t TConverterDictionary::FindFreeSlot(uint32_t Hash) const noexcept {
  // The predicate never matches, so the probe always ends on an empty slot and returns it
  // complemented.
  return Probe(Hash, [](const TObject*) { return false; });
}

void TConverterDictionary::Clear() noexcept {
  // Leaves capacity and threshold at 0, so the next Add grows the table to 4 slots.
  FItems.clear();
  FItems.shrink_to_fit();
  FCount = 0;
  FGrowThreshold = 0;
}

void TConverterDictionary::StoreAt(int32_t Index, uint32_t Hash,
                                   std::unique_ptr<TObject> Converter) {
  // Index must be the negative result of a probe made on the current table. Both Add methods
  // therefore grow before probing, not between probing and storing.
  int32_t Slot = ~Index;
  FItems[size_t(Slot)].Hash = Hash;
  FItems[size_t(Slot)].Converter = std::move(Converter);
  ++FCount;
}

int32_t TFetchConverterDictionary::IndexOfExact(uint16_t DBType, int32_t DBLengthMin,
                                                int32_t DBLengthMax, int32_t DBScaleMin,
                                                int32_t DBScaleMax, uint16_t DataType) const {
  // The hash uses only DBType and DataType, so entries that differ just in length or scale bounds
  // share one probe chain. This compares all six fields to tell them apart.
  return Probe(HashTypePair(DBType, DataType), [&](const TObject* O) {
    auto* C = static_cast<const TFetchConverter*>(O);
    return C->DBType == DBType && C->DataType == DataType && C->DBLengthMin == DBLengthMin &&
           C->DBLengthMax == DBLengthMax && C->DBScaleMin == DBScaleMin &&
           C->DBScaleMax == DBScaleMax;
  });
}

namespace {
// -1 means "not given". A value of -1 matches any range, and a bound of -1 leaves that side open.
// Example: V = 10, Min = 1, Max = -1 is true; V = 0 with Min = 1 is false.
bool Within(int32_t V, int32_t Min, int32_t Max) {
  return V == -1 || ((Min == -1 || V >= Min) && (Max == -1 || V <= Max));
}
}  // namespace

int32_t TFetchConverterDictionary::IndexOf(uint16_t DBType, int32_t Length, int32_t Scale,
                                           uint16_t DataType) const {
  // When several stored ranges accept the same length and scale, the first one met in probe order
  // wins.
  return Probe(HashTypePair(DBType, DataType), [&](const TObject* O) {
    auto* C = static_cast<const TFetchConverter*>(O);
    return C->DBType == DBType && C->DataType == DataType &&
           Within(Length, C->DBLengthMin, C->DBLengthMax) &&
           Within(Scale, C->DBScaleMin, C->DBScaleMax);
  });
}

TFetchConverter* TFetchConverterDictionary::Add(std::unique_ptr<TFetchConverter>&& Converter) {
  if (!Converter) throw EDataTypeMappingError("Invalid converter");
  // Growing before the lookup keeps the free-slot index from IndexOfExact valid for StoreAt.
  if (FCount >= FGrowThreshold) Grow();
  TFetchConverter& C = *Converter;
  int32_t I = IndexOfExact(C.DBType, C.DBLengthMin, C.DBLengthMax, C.DBScaleMin, C.DBScaleMax,
                           C.DataType);
  // On this throw, and on the null check above, Converter is not moved from, so the caller still
  // owns it.
  if (I >= 0) throw EDataTypeMappingError(SDuplicateItem);
  StoreAt(I, HashTypePair(C.DBType, C.DataType), std::move(Converter));
  // The object is now owned by the dictionary; the pointer stays valid until the dictionary is
  // cleared or destroyed.
  return &C;
}

TFetchConverter* TFetchConverterDictionary::Find(uint16_t DBType, int32_t Length, int32_t Scale,
                                                 uint16_t DataType) const {
  int32_t I = IndexOf(DBType, Length, Scale, DataType);
  // Returns nullptr when no entry accepts the length and scale.
  return I >= 0 ? static_cast<TFetchConverter*>(FItems[size_t(I)].Converter.get()) : nullptr;
}

int32_t TOnDemandConverterDictionary::IndexOf(uint16_t SourceType, uint16_t DestType) const {
  return Probe(HashTypePair(SourceType, DestType), [&](const TObject* O) {
    auto* C = static_cast<const TOnDemandConverter*>(O);
    // One entry per (source, dest) pair; there are no ranges here.
    return C->SourceType == SourceType && C->DestType == DestType;
  });
}

TOnDemandConverter* TOnDemandConverterDictionary::Add(
    std::unique_ptr<TOnDemandConverter>&& Converter) {
  if (!Converter) throw EDataTypeMappingError("Invalid converter");
  // Grows before the lookup, for the same reason as the fetch dictionary's Add.
  if (FCount >= FGrowThreshold) Grow();
  TOnDemandConverter& C = *Converter;
  int32_t I = IndexOf(C.SourceType, C.DestType);
  if (I >= 0) throw EDataTypeMappingError(SDuplicateItem);
  StoreAt(I, HashTypePair(C.SourceType, C.DestType), std::move(Converter));
  return &C;
}

TOnDemandConverter* TOnDemandConverterDictionary::Find(uint16_t SourceType,
                                                       uint16_t DestType) const {
  int32_t I = IndexOf(SourceType, DestType);
  return I >= 0 ? static_cast<TOnDemandConverter*>(FItems[size_t(I)].Converter.get()) : nullptr;
}

void TOnDemandConverterDictionary::CloneWithSource(uint16_t SourceType, uint16_t DestType,
                                                   uint16_t NewSourceType) {
  TOnDemandConverter* C = Find(SourceType, DestType);
  // Does nothing when the pair is not registered. If the new pair already exists, Add throws.
  if (!C) return;
  auto Copy = C->Clone();
  Copy->SourceType = NewSourceType;
  Add(std::move(Copy));
}

void TOnDemandConverterDictionary::CloneWithDest(uint16_t SourceType, uint16_t DestType,
                                                 uint16_t NewDestType) {
  TOnDemandConverter* C = Find(SourceType, DestType);
  if (!C) return;
  auto Copy = C->Clone();
  Copy->DestType = NewDestType;
  Add(std::move(Copy));
}

void TOnDemandConverterDictionary::CloneForType(uint16_t OldType, uint16_t NewType) {
  // Copies first, so that adding (which may rehash) does not disturb the walk.
  std::vector<std::unique_ptr<TOnDemandConverter>> Copies;
  for (const TConverterDictionaryItem& It : FItems) {
    if (It.Hash == 0) continue;
    auto* C = static_cast<const TOnDemandConverter*>(It.Converter.get());
    // An entry whose source and dest are both OldType gets only its source replaced. If a copy's
    // pair already exists, Add throws and copies added earlier stay in place.
    if (C->SourceType != OldType && C->DestType != OldType) continue;
    auto Copy = C->Clone();
    if (Copy->SourceType == OldType)
      Copy->SourceType = NewType;
    else
      Copy->DestType = NewType;
    Copies.push_back(std::move(Copy));
  }
  for (auto& Copy : Copies) Add(std::move(Copy));
}

// ---------------------------------------------------------------------------
// Database type registry

TDBTypeInfo* TDBTypeInfos::GetItem(int32_t Index) const {
  // The list holds untyped pointers; every item is put there by Add as a TDBTypeInfo.
  return static_cast<TDBTypeInfo*>(FTypeInfos.Get(Index));
}

void TDBTypeInfos::Add(uint16_t DBType, const std::string& Name, bool LengthAllowed,
                       bool ScaleAllowed) {
  // A DBType is registered once; later calls with the same type are ignored, even with a different
  // name or flags.
  if (FindTypeInfo(DBType)) return;
  auto Info = std::make_unique<TDBTypeInfo>(DBType, Name, LengthAllowed, ScaleAllowed);
  FTypeInfos.Add(Info.get());
  // Released only after FTypeInfos.Add returns, so a throw from that Add frees the new object.
  Info.release();
}

void TDBTypeInfos::Delete(int32_t Index) { FTypeInfos.Delete(Index); }

void TDBTypeInfos::Clear() { FTypeInfos.Clear(); }

// Linear search by DBType; Add keeps DBType unique, so at most one entry matches.
TDBTypeInfo* TDBTypeInfos::FindTypeInfo(uint16_t DBType) const {
  for (int32_t I = 0; I < FTypeInfos.Count(); ++I) {
    TDBTypeInfo* Info = GetItem(I);
    if (Info->DBType == DBType) return Info;
  }
  return nullptr;
}

TDBTypeInfo* TDBTypeInfos::FindTypeInfoByName(const std::string& Name, uint16_t Provider) const {
  // Only the query is trimmed; stored names are compared upper-cased but untrimmed. A Provider of
  // 0 matches any provider.
  std::string Key = AnsiUpperCase(Trim(Name));
  for (int32_t I = 0; I < FTypeInfos.Count(); ++I) {
    TDBTypeInfo* Info = GetItem(I);
    if (Provider != 0 && Info->GetProvider() != Provider) continue;
    if (AnsiUpperCase(Info->Name) == Key) return Info;
  }
  return nullptr;
}

std::unique_ptr<EInvalidDBTypeMapping> TDBTypeInfos::ValidateDBTypeMapping(
    uint16_t DBType, int32_t DBLengthMin, int32_t DBLengthMax, int32_t DBScaleMin,
    int32_t DBScaleMax, bool NoFieldName) const {
  // Returns an error object instead of throwing; nullptr means the mapping is accepted. A DBType
  // of 0 is an error only when NoFieldName is set.
  if (DBType == 0) {
    if (NoFieldName) return std::make_unique<EInvalidDBTypeMapping>("Database type is not defined");
    return nullptr;
  }
  TDBTypeInfo* Info = FindTypeInfo(DBType);
  if (!Info)
    return std::make_unique<EInvalidDBTypeMapping>(
        ax::Format("Unsupported database type: %s", {IntToStr(DBType)}));
  // -1 in both bounds means no length was given, which every type accepts.
  if ((DBLengthMin != -1 || DBLengthMax != -1) && !Info->LengthAllowed)
    return std::make_unique<EInvalidDBTypeMapping>(
        ax::Format("Length can't be specified for the \"%s\" database type", {Info->Name}));
  if ((DBScaleMin != -1 || DBScaleMax != -1) && !Info->ScaleAllowed)
    return std::make_unique<EInvalidDBTypeMapping>(
        ax::Format("Scale can't be specified for the \"%s\" database type", {Info->Name}));
  return nullptr;
}

// ---------------------------------------------------------------------------
// Unit

namespace {
// Created by InitCRDataTypeMap and destroyed by DoneCRDataTypeMap; DBTypeInfos() returns nullptr
// outside that span.
std::unique_ptr<TDBTypeInfos> gDBTypeInfos;
}  // namespace

TDBTypeInfos* DBTypeInfos() noexcept { return gDBTypeInfos.get(); }

void InitCRDataTypeMapSettings();  // CRDataTypeMap.Date.cpp
void DoneCRDataTypeMapSettings();

void InitCRDataTypeMap() {
  // A second call keeps the existing registry and its entries, but runs the settings
  // initialisation again.
  if (!gDBTypeInfos) gDBTypeInfos = std::make_unique<TDBTypeInfos>();
  InitCRDataTypeMapSettings();
}

void DoneCRDataTypeMap() {
  // Settings are shut down before the registry is destroyed, the reverse of the order
  // InitCRDataTypeMap sets them up.
  DoneCRDataTypeMapSettings();
  gDBTypeInfos.reset();
}

}  // namespace ax
