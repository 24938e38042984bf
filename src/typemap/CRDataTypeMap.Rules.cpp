// Mapping rules: which result fields are presented as another data type,
// found by field name or by database type within length and scale bounds.
#include "memdata/MemData.h"
#include "typemap/CRDataTypeMap.h"

namespace ax {

namespace {

// Mapping rules say how a result field is presented as another field type, chosen either by field
// name or by database type within length and scale bounds. AssignTo copies the shared rule fields
// between rules, and TCRMapRule also copies its FieldType when the target is a TCRMapRule. The
// finders scan the collection in order and return the first rule that fits. AddDBTypeRule checks
// the bounds against the DBTypeInfos registry before it builds a rule. It fills an empty Format
// from the converter manager by field type, and the base GetConverterManager only throws.
void CopyRule(const TMapRule& From, TMapRule& To) {
  To.FieldName = From.FieldName;
  To.DBType = From.DBType;
  To.DBLengthMin = From.DBLengthMin;
  To.DBLengthMax = From.DBLengthMax;
  To.DBScaleMin = From.DBScaleMin;
  To.DBScaleMax = From.DBScaleMax;
  To.FieldLength = From.FieldLength;
  To.FieldScale = From.FieldScale;
  To.Format = From.Format;
  To.IgnoreErrors = From.IgnoreErrors;
}

// A bound of -1 is open; a value of -1 matches any bounds.
bool InBounds(int32_t Value, int32_t Min, int32_t Max) {
  // E.g. Min -1, Max 10: a Value of 5 passes, 12 fails, and -1 passes whatever the bounds.
  return Value == -1 || ((Min == -1 || Min <= Value) && (Max == -1 || Max >= Value));
}

}  // namespace

void TMapRule::AssignTo(TPersistent* Dest) const {
  // A Dest that is not a TMapRule is left untouched without an error.
  if (auto* R = dynamic_cast<TMapRule*>(Dest)) CopyRule(*this, *R);
}

void TCRMapRule::AssignTo(TPersistent* Dest) const {
  // A plain TMapRule target falls through to the base copy, which does not carry FieldType.
  if (auto* R = dynamic_cast<TCRMapRule*>(Dest)) {
    CopyRule(*this, *R);
    R->FieldType = FieldType;
    return;
  }
  TMapRule::AssignTo(Dest);
}

TCollectionItemClass TCRMapRules::GetMapRuleClass() {
  return ClassRefOf<TCRMapRule, TCollectionItem, TCollection*>();
}

TConverterManager* TCRMapRules::GetConverterManager() const {
  // Always throws here, so GetDefaultFormat fails for date and time types unless a derived class
  // supplies a manager.
  throw Exception(ax::Format("The %s function must be overriden",
                             {std::string("TCRMapRules.GetConverterManager")}));
}

bool TCRMapRules::RuleMatches(const TMapRule& Rule, uint16_t DBType, int32_t Length,
                              int32_t Scale) {
  // DBType must be equal; length and scale are each tested by InBounds, so a rule with all bounds
  // -1 fits any size of its type.
  return Rule.DBType == DBType && InBounds(Length, Rule.DBLengthMin, Rule.DBLengthMax) &&
         InBounds(Scale, Rule.DBScaleMin, Rule.DBScaleMax);
}

TCRMapRule* TCRMapRules::FindFieldRule(const std::string& FieldName, uint16_t DBType,
                                       int32_t Length, int32_t Scale) const {
  // Both sides are uppercased, so "Price" and "PRICE" match.
  const std::string Key = AnsiUpperCase(FieldName);
  for (int32_t I = 0; I < Count(); ++I) {
    TCRMapRule* Rule = GetItem(I);
    if (Rule->FieldName.empty() || AnsiUpperCase(Rule->FieldName) != Key) continue;
    // A name rule with DBType 0 applies to the field whatever its type; otherwise the type and
    // bounds must also fit. The first such rule in collection order wins.
    if (Rule->DBType == 0 || RuleMatches(*Rule, DBType, Length, Scale)) return Rule;
  }
  return nullptr;
}

TCRMapRule* TCRMapRules::FindDBTypeRule(uint16_t DBType, int32_t Length, int32_t Scale) const {
  for (int32_t I = 0; I < Count(); ++I) {
    TCRMapRule* Rule = GetItem(I);
    // Rules with DBType 0 are name-only and never chosen by type.
    if (Rule->DBType != 0 && RuleMatches(*Rule, DBType, Length, Scale)) return Rule;
  }
  return nullptr;
}

std::string TCRMapRules::GetDefaultFormat(const TCRMapRule& Rule,
                                          const std::string& Format) const {
  // An explicit format always wins. Otherwise only the date, time and timestamp types get a
  // default, and every other type gets an empty format.
  if (!Format.empty()) return Format;
  switch (Rule.FieldType) {
    case tcDate:
      return GetConverterManager()->GetDateFormat();
    case tcTimeOfDay:
      return GetConverterManager()->GetTimeFormat();
    case tcDateTimeVal:
    case tcSqlStamp:
    case tcSqlStampTz:
      return GetConverterManager()->GetDateTimeFormat();
    default:
      return {};
  }
}

TCRMapRule* TCRMapRules::AddDBTypeRule(const std::string& FieldName, uint16_t DBType,
                                       int32_t DBLengthMin, int32_t DBLengthMax,
                                       int32_t DBScaleMin, int32_t DBScaleMax,
                                       uint16_t FieldType, int32_t FieldLength,
                                       int32_t FieldScale, bool IgnoreErrors,
                                       const std::string& Format) {
  TDBTypeInfos* Registry = DBTypeInfos();
  // Without the registry no mapping can be validated.
  if (!Registry) throw EDataTypeMappingError();  // the unit is not started
  std::unique_ptr<EInvalidDBTypeMapping> Error = Registry->ValidateDBTypeMapping(
      DBType, DBLengthMin, DBLengthMax, DBScaleMin, DBScaleMax, FieldName.empty());
  if (Error) {
    // With IgnoreInvalidRules set, an invalid rule is dropped silently: nullptr is returned and
    // the collection is unchanged.
    if (IgnoreInvalidRules) return nullptr;
    throw EInvalidDBTypeMapping(*Error);
  }
  // The rule is made apart and appended only when complete, so that a
  // failure leaves the collection as it was.
  std::unique_ptr<TCollectionItem> Item = ItemClass().Create(this);
  auto* Rule = dynamic_cast<TCRMapRule*>(Item.get());
  // If the item class does not yield a TCRMapRule, the unique_ptr frees the item as the exception
  // leaves.
  if (!Rule) throw EDataTypeMappingError();
  Rule->FieldName = FieldName;
  Rule->DBType = DBType;
  Rule->DBLengthMin = DBLengthMin;
  Rule->DBLengthMax = DBLengthMax;
  Rule->DBScaleMin = DBScaleMin;
  Rule->DBScaleMax = DBScaleMax;
  Rule->FieldType = FieldType;
  Rule->FieldLength = FieldLength;
  Rule->FieldScale = FieldScale;
  Rule->IgnoreErrors = IgnoreErrors;
  // FieldType must already be set here, because GetDefaultFormat chooses by it; a throw from it
  // still leaves the collection unchanged.
  Rule->Format = GetDefaultFormat(*Rule, Format);
  AddItem(std::move(Item));
  // The collection owns the rule after AddItem; the returned pointer is only a reference to it.
  return Rule;
}

}  // namespace ax
