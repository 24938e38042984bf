// Converter records and dictionaries, and the database type registry.
#include <gtest/gtest.h>

#include "memdata/MemData.h"
#include "typemap/CRDataTypeMap.h"

using namespace ax;

namespace {

// Builds a converter between two type codes with empty get and put procedures, which is enough for
// tests that look only at keys.
std::unique_ptr<TOnDemandConverter> OnDemand(uint16_t S, uint16_t D) {
  return std::make_unique<TOnDemandConverter>(S, D, TConvertProcedure{}, TConvertProcedure{});
}

std::unique_ptr<TFetchConverter> Fetch(uint16_t DB, int32_t LMin, int32_t LMax, uint16_t Data,
                                       uint16_t Field) {
  // The two -1 values are the scale bounds, so these converters match any scale.
  return std::make_unique<TFetchConverter>(DB, LMin, LMax, -1, -1, Data, Field);
}

}  // namespace

TEST(ConvertStatus, MessagesByStatus) {
  // Index 0 (csSuccess) is the only message without a %s; the loop from 1 checks that every other
  // message takes the value.
  EXPECT_STREQ(ConvertStatusMessages[csSuccess], "");
  EXPECT_STREQ(ConvertStatusMessages[csStringTruncated], "String value is too long: %s");
  EXPECT_STREQ(ConvertStatusMessages[csInvalidValueScale], "%s has invalid scale");
  EXPECT_STREQ(ConvertStatusMessages[csInvalidNumericValue], "%s is an invalid numeric value");
  for (size_t I = 1; I < ConvertStatusMessages.size(); ++I)
    EXPECT_NE(std::string(ConvertStatusMessages[I]).find("%s"), std::string::npos) << I;
  // For this pair of statuses, MaxStatus yields csValueOutOfRange.
  EXPECT_EQ(TDataConverters::MaxStatus(csFractionTruncated, csValueOutOfRange), csValueOutOfRange);
}

TEST(HashTypePair, KnownValues) {
  struct {
    uint16_t A, B;
    uint32_t H;
  } Cases[] = {{0, 0, 43}, {1, 0, 4162}, {0, 1, 522}, {1, 1, 4681}, {26, 7, 108710},
               {7, 26, 17678}};
  // The hash values are pinned here because slot positions depend on them, and
  // ProbeWrapsToSlotZero's setup relies on them too.
  for (auto& C : Cases) EXPECT_EQ(HashTypePair(C.A, C.B), C.H) << C.A << "," << C.B;
}

TEST(ConverterDictionary, CapacityRounding) {
  struct {
    int32_t Requested, Slots;
  } Cases[] = {{0, 0}, {3, 4}, {4, 8}, {6, 8}, {7, 16}, {256, 512}, {1024, 2048}};
  for (auto& C : Cases) {
    TOnDemandConverterDictionary D(C.Requested);
    EXPECT_EQ(D.Capacity(), C.Slots) << C.Requested;
    EXPECT_EQ(D.GrowThreshold(), C.Slots / 2) << C.Requested;
  }
  EXPECT_THROW(TOnDemandConverterDictionary(-1), EDataTypeMappingError);
}

TEST(ConverterDictionary, GrowsBeforeThirdAddition) {
  TOnDemandConverterDictionary D;
  EXPECT_EQ(D.Capacity(), 0);
  EXPECT_EQ(D.Find(1, 2), nullptr);
  EXPECT_EQ(D.IndexOf(1, 2), TConverterDictionary::NoSlots);
  // The first Add on an empty dictionary allocates 4 slots with a threshold of 2.
  D.Add(OnDemand(1, 2));
  EXPECT_EQ(D.Capacity(), 4);
  EXPECT_EQ(D.GrowThreshold(), 2);
  D.Add(OnDemand(2, 1));
  EXPECT_EQ(D.Capacity(), 4);
  // A third entry would pass the threshold of 2, so the table doubles to 8 before storing it.
  D.Add(OnDemand(3, 1));
  EXPECT_EQ(D.Capacity(), 8);
  EXPECT_EQ(D.Count(), 3);
  for (auto P : {std::pair{1, 2}, {2, 1}, {3, 1}}) {
    TOnDemandConverter* C = D.Find(P.first, P.second);
    ASSERT_NE(C, nullptr);
    EXPECT_EQ(C->SourceType, P.first);
    EXPECT_EQ(C->DestType, P.second);
  }
  EXPECT_EQ(D.Find(1, 3), nullptr);
  // Shrinking below the count is refused and changes nothing.
  EXPECT_THROW(D.SetCapacity(2), EDataTypeMappingError);
  EXPECT_EQ(D.Capacity(), 8);
  // Clear releases the slots as well as the entries.
  D.Clear();
  EXPECT_EQ(D.Capacity(), 0);
  EXPECT_EQ(D.Count(), 0);
}

TEST(ConverterDictionary, ManyPairsStayFindable) {
  TOnDemandConverterDictionary D;
  for (uint16_t S = 1; S <= 41; ++S)
    for (uint16_t T = 1; T <= 41; T += 3) D.Add(OnDemand(S, T));
  // After every growth the load stays at most half the slots.
  EXPECT_LE(D.Count(), D.Capacity() / 2);
  for (uint16_t S = 1; S <= 41; ++S)
    for (uint16_t T = 1; T <= 41; ++T) {
      TOnDemandConverter* C = D.Find(S, T);
      if ((T - 1) % 3 == 0) {
        ASSERT_NE(C, nullptr);
        EXPECT_TRUE(C->SourceType == S && C->DestType == T);
      } else {
        EXPECT_EQ(C, nullptr);
      }
    }
}

TEST(ConverterDictionary, ProbeWrapsToSlotZero) {
  TOnDemandConverterDictionary D(3);  // 4 slots, mask 3
  // Find pairs whose hash starts at the last slot.
  std::vector<std::pair<uint16_t, uint16_t>> Last;
  for (uint16_t A = 1; A < 200 && Last.size() < 2; ++A)
    if ((HashTypePair(A, 0) & 3) == 3) Last.push_back({A, 0});
  ASSERT_EQ(Last.size(), 2u);
  D.Add(OnDemand(Last[0].first, Last[0].second));
  D.Add(OnDemand(Last[1].first, Last[1].second));
  EXPECT_EQ(D.IndexOf(Last[0].first, 0), 3);
  // The second pair collides at slot 3, and probing wraps to slot 0; Find must follow the same
  // wrap.
  EXPECT_EQ(D.IndexOf(Last[1].first, 0), 0);
  EXPECT_NE(D.Find(Last[1].first, 0), nullptr);
}

TEST(ConverterDictionary, DuplicateOnDemandStaysWithCaller) {
  TOnDemandConverterDictionary D;
  D.Add(OnDemand(tcSInt32, tcAnsiStr));
  auto Dup = OnDemand(tcSInt32, tcAnsiStr);
  try {
    D.Add(std::move(Dup));
    FAIL() << "duplicate accepted";
  } catch (const EDataTypeMappingError& E) {
    EXPECT_EQ(E.Message(), "List does not allow duplicates");
  }
  // When Add throws, the refused converter stays owned by the caller and the dictionary keeps one
  // entry.
  EXPECT_NE(Dup, nullptr);
  EXPECT_EQ(D.Count(), 1);
}

TEST(FetchConverterDictionary, BoundsSelectConverter) {
  TFetchConverterDictionary D;
  TFetchConverter* Small = D.Add(Fetch(615, -1, 65535, 1, 2));
  TFetchConverter* Large = D.Add(Fetch(615, 65536, -1, 1, 4));
  // Small covers lengths up to 65535 and Large from 65536 up, both bounds inclusive; a -1 bound
  // means open on that side.
  EXPECT_EQ(D.Find(615, 100, -1, 1), Small);
  EXPECT_EQ(D.Find(615, 70000, -1, 1), Large);
  EXPECT_EQ(D.Find(615, 65536, -1, 1), Large);
  // A length of -1 matches any bounds, so either converter may be returned.
  TFetchConverter* Any = D.Find(615, -1, -1, 1);
  EXPECT_TRUE(Any == Small || Any == Large);
  EXPECT_EQ(D.Find(615, 100, -1, 2), nullptr);
  EXPECT_EQ(D.Find(616, 100, -1, 1), nullptr);
  // Same key and bounds: refused; other bounds: stored.
  EXPECT_THROW(D.Add(Fetch(615, -1, 65535, 1, 9)), EDataTypeMappingError);
  EXPECT_NO_THROW(D.Add(Fetch(615, 10, 20, 1, 9)));
  EXPECT_EQ(D.Count(), 3);
  // Scale bounds 0 to 4 mean scale 2 matches, 5 does not, and -1 matches any.
  auto Scaled = std::make_unique<TFetchConverter>(2107, -1, -1, 0, 4, 19, 19);
  D.Add(std::move(Scaled));
  EXPECT_NE(D.Find(2107, -1, 2, 19), nullptr);
  EXPECT_EQ(D.Find(2107, -1, 5, 19), nullptr);
  EXPECT_NE(D.Find(2107, -1, -1, 19), nullptr);
}

TEST(OnDemandConverterDictionary, Clones) {
  TOnDemandConverterDictionary D;
  int32_t Calls = 0;
  TConvertProcedure Get([&](TConvertInfo&) { ++Calls; return csSuccess; });
  D.Add(std::make_unique<TOnDemandConverter>(tcAnsiStr, tcSInt32, Get, TConvertProcedure{},
                                             TCalcSizeFunc([](int32_t L) { return L * 2; })));
  D.Add(OnDemand(tcSInt32, tcAnsiStr));
  D.Add(OnDemand(tcAnsiStr, tcAnsiStr));
  // Copies (AnsiStr, SInt32) under source AnsiStrRef with its procedures. The copy's get procedure
  // is the counted one, and its length function still doubles.
  D.CloneWithSource(tcAnsiStr, tcSInt32, tcAnsiStrRef);
  TOnDemandConverter* C = D.Find(tcAnsiStrRef, tcSInt32);
  ASSERT_NE(C, nullptr);
  TConvertInfo Info;
  C->GetConverter(Info);
  EXPECT_EQ(Calls, 1);
  EXPECT_EQ(C->LengthConverter(5), 10);
  D.CloneWithDest(tcSInt32, tcAnsiStr, tcWideStr);
  EXPECT_NE(D.Find(tcSInt32, tcWideStr), nullptr);
  // Cloning a pair that is not present adds nothing and does not throw.
  D.CloneWithDest(tcSInt16, tcAnsiStr, tcWideStr);  // absent: nothing
  int32_t Before = D.Count();
  D.CloneForType(tcAnsiStr, tcGuidStr);
  // Each pair with AnsiStr on either side is copied: (AnsiStr, SInt32), (SInt32, AnsiStr) and
  // (AnsiStr, AnsiStr), three new entries.
  EXPECT_EQ(D.Count(), Before + 3);
  EXPECT_NE(D.Find(tcGuidStr, tcSInt32), nullptr);
  EXPECT_NE(D.Find(tcSInt32, tcGuidStr), nullptr);
  EXPECT_NE(D.Find(tcGuidStr, tcAnsiStr), nullptr);  // Old to Old becomes New to Old
  // (AnsiStr, AnsiStr) yields only (GuidStr, AnsiStr), never AnsiStr as source with GuidStr as
  // destination.
  EXPECT_EQ(D.Find(tcAnsiStr, tcGuidStr), nullptr);
}

TEST(OnDemandConverterDictionary, CloneForTypeStopsAtDuplicate) {
  TOnDemandConverterDictionary D;
  D.Add(OnDemand(10, 1));
  D.Add(OnDemand(10, 2));
  D.Add(OnDemand(10, 3));
  D.Add(OnDemand(20, 2));  // the copy of (10, 2) collides with it
  // Copies made before the collision stay. Which of (20, 1) and (20, 3) get made depends on slot
  // order, so 0, 1 or 2 copies are all accepted.
  EXPECT_THROW(D.CloneForType(10, 20), EDataTypeMappingError);
  int32_t Copies = (D.Find(20, 1) != nullptr) + (D.Find(20, 3) != nullptr);
  EXPECT_EQ(D.Count(), 4 + Copies);
  EXPECT_LT(Copies, 2 + 1);
}

// ---------------------------------------------------------------------------

TEST(DBTypeInfos, RegistrationAndLookup) {
  TDBTypeInfos R;
  R.Add(601, "TEXT", true, false);
  R.Add(2103, "Short Text", true, false);
  // A second Add for a code already registered is ignored, so 2103 keeps "Short Text" with length
  // allowed; the same name under another code is still stored.
  R.Add(2103, "Other", false, true);
  R.Add(5010, "Short Text", false, false);
  EXPECT_EQ(R.GetCount(), 3);
  TDBTypeInfo* I = R.FindTypeInfo(2103);
  ASSERT_NE(I, nullptr);
  EXPECT_EQ(I->Name, "Short Text");
  EXPECT_TRUE(I->LengthAllowed);
  EXPECT_FALSE(I->ScaleAllowed);
  // Name lookup trims whitespace and ignores case. The second argument limits the search to one
  // provider, and 0 means any provider.
  EXPECT_EQ(R.FindTypeInfoByName("  short text\t", 2100), I);
  EXPECT_EQ(R.FindTypeInfoByName("short text", 600), nullptr);
  EXPECT_EQ(R.FindTypeInfoByName("short text", 0), I);
  // With provider 5000, the same name resolves to 5010 instead.
  EXPECT_EQ(R.FindTypeInfoByName("short text", 5000)->DBType, 5010);
  EXPECT_EQ(R.FindTypeInfo(9999), nullptr);
  // Index 3 is past the three entries.
  EXPECT_THROW(R.GetItem(3), Exception);
  R.Delete(0);
  EXPECT_EQ(R.GetCount(), 2);
  EXPECT_EQ(R.GetItem(0)->DBType, 2103);
  // The provider is the code rounded down to its hundred: 635 gives 600, 2153 gives 2100, and 99
  // gives 0.
  for (auto [Code, Base] : {std::pair{635, 600}, {2153, 2100}, {5040, 5000}, {99, 0}})
    EXPECT_EQ(TDBTypeInfo(uint16_t(Code), "", false, false).GetProvider(), Base);
}

TEST(DBTypeInfos, ValidateMapping) {
  TDBTypeInfos R;
  R.Add(2103, "Short Text", true, false);
  R.Add(2105, "Yes/No", false, false);
  struct {
    uint16_t Type;
    int32_t LMin, LMax, SMin, SMax;
    bool NoFieldName;
    const char* Message;  // nullptr: valid
  } Cases[] = {
      {0, -1, -1, -1, -1, true, "Database type is not defined"},
      {0, 10, 20, -1, -1, false, nullptr},
      {9999, -1, -1, -1, -1, false, "Unsupported database type: 9999"},
      {2103, 1, 50, -1, -1, true, nullptr},
      {2103, -1, -1, 0, 4, true, "Scale can't be specified for the \"Short Text\" database type"},
      {2103, -1, 50, 0, 4, true, "Scale can't be specified for the \"Short Text\" database type"},
      {2105, 1, -1, 0, -1, true, "Length can't be specified for the \"Yes/No\" database type"},
      {2105, -1, -1, -1, -1, true, nullptr},
  };
  // Type 0 is refused only when NoFieldName is set. Scale on a type without ScaleAllowed is
  // refused even when a length is given. For Yes/No with both length and scale, the length message
  // is the one reported.
  for (auto& C : Cases) {
    // nullptr means the mapping is accepted; otherwise the returned error carries the message.
    auto E = R.ValidateDBTypeMapping(C.Type, C.LMin, C.LMax, C.SMin, C.SMax, C.NoFieldName);
    if (!C.Message) {
      EXPECT_EQ(E, nullptr) << C.Type;
    } else {
      ASSERT_NE(E, nullptr) << C.Type;
      EXPECT_EQ(E->Message(), C.Message);
    }
  }
}

TEST(DBTypeInfos, GlobalRegistryExists) {
  // The global registry must be available without any registration done by the test.
  ASSERT_NE(DBTypeInfos(), nullptr);
}
