// Mapping rules: matching by field name and by database type, validation
// against the type registry, default formats and copying.
#include <gtest/gtest.h>

#include "memdata/MemData.h"
#include "typemap/CRDataTypeMap.h"

using namespace ax;

namespace {

// A provider's rules: a manager with a date format of its own.
class TTestManager : public TConverterManager {
  AX_CLASS(TTestManager, TConverterManager)
 public:
  std::string GetDateFormat() const override { return "yyyy-mm-dd"; }
  std::string GetTimeFormat() const override { return "hh:nn:ss"; }
  std::string GetDateTimeFormat() const override { return "yyyy-mm-dd hh:nn:ss"; }
  uint16_t GetDBProvider() const override { return 2100; }
};

class TTestRules : public TCRMapRules {
  AX_CLASS(TTestRules, TCRMapRules)
 public:
  TConverterManager* GetConverterManager() const override {
    static TTestManager M;
    return &M;
  }
};

// Database types of the tests, in the registry of the unit.
void RegisterTypes() {
  TDBTypeInfos* R = DBTypeInfos();
  ASSERT_NE(R, nullptr);
  R->Add(2109, "Long Integer", false, false);
  R->Add(2110, "Short Text", true, false);
  R->Add(2111, "Decimal", true, true);
}

// A rule appended with the defaults and the given database side.
TCRMapRule* AddRule(TCRMapRules& Rules, const std::string& Name, uint16_t DBType,
                    int32_t LMin = -1, int32_t LMax = -1, int32_t SMin = -1, int32_t SMax = -1,
                    uint16_t FieldType = tcAnsiStr) {
  return Rules.AddDBTypeRule(Name, DBType, LMin, LMax, SMin, SMax, FieldType, -1, -1, true, "");
}

}  // namespace

TEST(MapRules, FieldRuleBeforeTypeRule) {
  RegisterTypes();
  TCRMapRules Rules;
  EXPECT_TRUE(Rules.Enabled);
  EXPECT_FALSE(Rules.IgnoreInvalidRules);
  TCRMapRule* A = AddRule(Rules, "ID", 0);
  TCRMapRule* B = AddRule(Rules, "", 2109);
  ASSERT_NE(A, nullptr);
  ASSERT_NE(B, nullptr);
  EXPECT_EQ(Rules.Count(), 2);
  EXPECT_EQ(Rules.GetItem(0), A);
  // The search order of the provider framework: by name, then by type.
  auto Find = [&](const std::string& Name, uint16_t DBType, int32_t Length) {
    TCRMapRule* R = Rules.FindFieldRule(Name, DBType, Length, -1);
    return R ? R : Rules.FindDBTypeRule(DBType, Length, -1);
  };
  EXPECT_EQ(Find("id", 2109, 4), A);
  EXPECT_EQ(Find("CODE", 2109, 4), B);
  EXPECT_EQ(Find("CODE", 2110, 4), nullptr);
  // A trailing blank is another name.
  EXPECT_EQ(Rules.FindFieldRule("ID ", 2109, 4, -1), nullptr);
  EXPECT_EQ(Rules.FindFieldRule("", 2109, 4, -1), nullptr);
}

TEST(MapRules, BoundsOfFieldAndTypeRules) {
  RegisterTypes();
  TCRMapRules Rules;
  TCRMapRule* Named = AddRule(Rules, "ID", 2110, 1, 4);
  TCRMapRule* Typed = AddRule(Rules, "", 2110, 5, -1);
  // Length 10 is beyond the named rule: the search goes on by type.
  EXPECT_EQ(Rules.FindFieldRule("ID", 2110, 10, -1), nullptr);
  EXPECT_EQ(Rules.FindDBTypeRule(2110, 10, -1), Typed);
  EXPECT_EQ(Rules.FindFieldRule("id", 2110, 3, -1), Named);
  // A rule that names a field is found by type too when it comes first.
  EXPECT_EQ(Rules.FindDBTypeRule(2110, 3, -1), Named);
  // The first of two matching rules wins.
  EXPECT_EQ(Rules.FindDBTypeRule(2110, -1, -1), Named);
  EXPECT_EQ(Rules.FindDBTypeRule(2109, -1, -1), nullptr);
}

TEST(MapRules, RuleMatches) {
  TCRMapRules Rules;
  TCRMapRule R(&Rules);
  R.DBType = 2111;
  R.DBLengthMin = 5;
  R.DBLengthMax = 10;
  R.DBScaleMin = 0;
  R.DBScaleMax = 2;
  struct {
    uint16_t DBType;
    int32_t Length, Scale;
    bool Match;
  } Cases[] = {
      {2111, -1, -1, true}, {2111, 5, 0, true},   {2111, 10, 2, true}, {2111, 4, 0, false},
      {2111, 11, 0, false}, {2111, 7, 3, false},  {2111, 7, -1, true}, {2110, 7, 1, false},
  };
  for (auto& C : Cases)
    EXPECT_EQ(TCRMapRules::RuleMatches(R, C.DBType, C.Length, C.Scale), C.Match)
        << C.DBType << " " << C.Length << " " << C.Scale;
  // Open bounds admit every length.
  R.DBLengthMin = R.DBLengthMax = -1;
  EXPECT_TRUE(TCRMapRules::RuleMatches(R, 2111, 1000000, 1));
}

TEST(MapRules, Validation) {
  RegisterTypes();
  TCRMapRules Rules;
  struct {
    const char* Name;
    uint16_t DBType;
    int32_t LMin, LMax, SMin, SMax;
    const char* Message;  // nullptr: valid
  } Cases[] = {
      {"", 0, -1, -1, -1, -1, "Database type is not defined"},
      {"X", 0, 10, 20, -1, -1, nullptr},
      {"", 9999, -1, -1, -1, -1, "Unsupported database type: 9999"},
      {"", 2110, 1, 50, -1, -1, nullptr},
      {"", 2110, -1, 50, 0, 4, "Scale can't be specified for the \"Short Text\" database type"},
      {"", 2109, 1, -1, 0, -1, "Length can't be specified for the \"Long Integer\" database type"},
      {"", 2111, 1, 18, 0, 4, nullptr},
  };
  for (auto& C : Cases) {
    SCOPED_TRACE(C.DBType);
    const int32_t Before = Rules.Count();
    if (C.Message) {
      try {
        AddRule(Rules, C.Name, C.DBType, C.LMin, C.LMax, C.SMin, C.SMax);
        ADD_FAILURE() << "no error";
      } catch (const EInvalidDBTypeMapping& E) {
        EXPECT_EQ(E.Message(), C.Message);
      }
      EXPECT_EQ(Rules.Count(), Before);
      Rules.IgnoreInvalidRules = true;
      EXPECT_EQ(AddRule(Rules, C.Name, C.DBType, C.LMin, C.LMax, C.SMin, C.SMax), nullptr);
      EXPECT_EQ(Rules.Count(), Before);
      Rules.IgnoreInvalidRules = false;
    } else {
      EXPECT_NE(AddRule(Rules, C.Name, C.DBType, C.LMin, C.LMax, C.SMin, C.SMax), nullptr);
      EXPECT_EQ(Rules.Count(), Before + 1);
    }
  }
}

TEST(MapRules, FieldsAndDefaultFormats) {
  RegisterTypes();
  TTestRules Rules;
  TCRMapRule* R = Rules.AddDBTypeRule("Price", 2111, 1, 18, 0, 4, tcBcdFmt, 20, 2, false, "#.00");
  ASSERT_NE(R, nullptr);
  EXPECT_EQ(R->FieldName, "Price");
  EXPECT_EQ(R->DBType, 2111);
  EXPECT_EQ(R->DBLengthMin, 1);
  EXPECT_EQ(R->DBLengthMax, 18);
  EXPECT_EQ(R->DBScaleMin, 0);
  EXPECT_EQ(R->DBScaleMax, 4);
  EXPECT_EQ(R->FieldType, tcBcdFmt);
  EXPECT_EQ(R->FieldLength, 20);
  EXPECT_EQ(R->FieldScale, 2);
  EXPECT_FALSE(R->IgnoreErrors);
  EXPECT_EQ(R->Format, "#.00");
  EXPECT_EQ(R->GetProvider(), 2100);
  struct {
    uint16_t FieldType;
    const char* Format;
  } Cases[] = {{tcDate, "yyyy-mm-dd"},          {tcTimeOfDay, "hh:nn:ss"},
               {tcDateTimeVal, "yyyy-mm-dd hh:nn:ss"}, {tcSqlStamp, "yyyy-mm-dd hh:nn:ss"},
               {tcSqlStampTz, "yyyy-mm-dd hh:nn:ss"}, {tcSInt32, ""}};
  for (auto& C : Cases)
    EXPECT_EQ(Rules.AddDBTypeRule("", 2109, -1, -1, -1, -1, C.FieldType, -1, -1, true, "")->Format,
              C.Format)
        << C.FieldType;
  // A format given is kept.
  EXPECT_EQ(Rules.AddDBTypeRule("", 2109, -1, -1, -1, -1, tcDate, -1, -1, true, "dd.mm")->Format,
            "dd.mm");
}

TEST(MapRules, BaseClassHasNoManager) {
  RegisterTypes();
  TCRMapRules Rules;
  try {
    Rules.GetConverterManager();
    FAIL();
  } catch (const Exception& E) {
    EXPECT_EQ(E.Message(), "The TCRMapRules.GetConverterManager function must be overriden");
  }
  // A rule that needs the manager's date format fails before it is added.
  EXPECT_THROW(AddRule(Rules, "", 2109, -1, -1, -1, -1, tcDate), Exception);
  EXPECT_EQ(Rules.Count(), 0);
  // Other field types do not ask the manager.
  EXPECT_NE(AddRule(Rules, "", 2109, -1, -1, -1, -1, tcSInt32), nullptr);
  EXPECT_NE(Rules.AddDBTypeRule("", 2109, -1, -1, -1, -1, tcDate, -1, -1, true, "d/m/y"),
            nullptr);
}

TEST(MapRules, AssignAndMove) {
  RegisterTypes();
  TCRMapRules Rules;
  TCRMapRule* A = Rules.AddDBTypeRule("A", 2110, 1, 5, -1, -1, tcWideStr, 10, -1, true, "f");
  TCRMapRule* B = AddRule(Rules, "", 2109);
  B->Assign(A);
  EXPECT_EQ(B->FieldName, "A");
  EXPECT_EQ(B->DBType, 2110);
  EXPECT_EQ(B->DBLengthMax, 5);
  EXPECT_EQ(B->FieldType, tcWideStr);
  EXPECT_EQ(B->FieldLength, 10);
  EXPECT_EQ(B->Format, "f");
  // Into a plain rule every field but the data type is copied.
  TMapRules Plain(ClassRefOf<TMapRule, TCollectionItem, TCollection*>());
  auto* P = static_cast<TMapRule*>(Plain.Add());
  P->Assign(A);
  EXPECT_EQ(P->FieldName, "A");
  EXPECT_EQ(P->FieldLength, 10);
  // Rules may be moved in the collection; the first in order wins.
  B->DBType = 2109;
  B->SetIndex(0);
  EXPECT_EQ(Rules.GetItem(0), B);
  Rules.SetItem(1, B);
  EXPECT_EQ(Rules.GetItem(1)->DBType, 2109);
  EXPECT_EQ(Rules.FindFieldRule("a", 2109, -1, -1), B);
}

TEST(MapRules, ErrorClasses) {
  EDataTypeMappingError E;
  EXPECT_EQ(E.Message(), "Unexpected data type mapping error");
  EDataMappingError M("Field: X\r\nValue is out of range: 7");
  EXPECT_TRUE(M.Is<EDataTypeMappingError>());
  EXPECT_TRUE(EInvalidMapRuleExpression().Is<EDataTypeMappingError>());
  EXPECT_TRUE(EUnsupportedDataTypeMapping().Is<EDataTypeMappingError>());
  EXPECT_TRUE(EInvalidFieldTypeMapping().Is<EDataTypeMappingError>());
  EXPECT_EQ(EInvalidDBTypeMapping().Message(), "Unexpected data type mapping error");
}
