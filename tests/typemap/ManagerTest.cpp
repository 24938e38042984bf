// The converter manager: the built-in table of on-demand conversions (its
// pairs, routines and size rules) and conversions run through it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "memdata/MemData.h"
#include "typemap/CRDataTypeMap.h"

using namespace ax;

namespace {

using C = TDataConverters;
using TRoutine = TConvertStatus (*)(TConvertInfo&);

// Local stand-in for the routines shared by the three large-object types.
constexpr uint16_t tcLob = 0xFFFF;

// Built once on first use and shared by every test that only reads the table; tests that register
// pairs build their own manager, so this one keeps its built-in count of 756.
const TConverterManager& Manager() {
  static const TConverterManager M;
  return M;
}

// Wraps a raw routine pointer so it can be compared with == against the procedures stored in table
// entries.
TConvertProcedure P(TRoutine R) { return MakeConvertProcedure(R); }

// Walks every slot index up to Capacity(), not Count(), because entries sit in scattered slots of
// the dictionary; empty slots give null and are skipped. The result follows slot order, not
// registration order.
std::vector<const TOnDemandConverter*> AllConverters(const TConverterManager& M) {
  std::vector<const TOnDemandConverter*> All;
  const TOnDemandConverterDictionary& D = M.OnDemandConverters();
  for (int32_t I = 0; I < D.Capacity(); ++I)
    if (auto* Conv = static_cast<const TOnDemandConverter*>(D.SlotConverter(I)))
      All.push_back(Conv);
  return All;
}

// Every conversion routine of the class, by name.
std::map<std::string, TRoutine> AllRoutines() {
  // Builds the name-to-pointer map from the type-list macros, so a routine added to a list is
  // checked here without editing the test.
  std::map<std::string, TRoutine> M;
// Stringizing and token pasting give, for example, AX_NAME(SInt8, SInt16) the key "SInt8ToSInt16"
// and the value &C::SInt8ToSInt16; the static_cast makes a routine with a different signature fail
// to compile.
#define AX_NAME(S, D) M[#S "To" #D] = static_cast<TRoutine>(&C::S##To##D);
// Adapts the one-argument per-type list to the two-argument AX_NAME, pairing each integer source
// with its non-integer destinations.
#define AX_INT_SOURCE(S) AX_INTEGER_OTHER_DESTS(AX_NAME, S)
  AX_INTEGER_PAIRS(AX_NAME)
  AX_INTEGER_TYPES(AX_INT_SOURCE)
  AX_FLOAT_ALL_CONVERTERS(AX_NAME)
  AX_TB_ALL_CONVERTERS(AX_NAME)
  AX_DV_ALL_CONVERTERS(AX_NAME)
#undef AX_INT_SOURCE
#undef AX_NAME
  M["CopyValue8"] = &C::CopyValue8;
  // The two copy routines don't follow the SourceToDest naming, so they are added by hand.
  M["CopyBlobRef"] = &C::CopyBlobRef;
  return M;
}

}  // namespace

TEST(ConverterManager, BuiltInTableSize) {
  const TConverterManager& M = Manager();
  // Checked against both the class constant and the literal, so a change to either shows up as a
  // failure.
  EXPECT_EQ(M.OnDemandConverters().Count(), TConverterManager::BuiltInCount);
  EXPECT_EQ(M.OnDemandConverters().Count(), 756);
  // Sized so that the built-in pairs and the providers' additions never grow it.
  EXPECT_EQ(M.OnDemandConverters().Capacity(), 2048);
  // The grow threshold is half the capacity; 756 built-in entries plus a provider's additions stay
  // below it.
  EXPECT_EQ(M.OnDemandConverters().GrowThreshold(), 1024);
  // The fetch table has its own capacity and starts empty; only providers fill it.
  EXPECT_EQ(M.FetchConverters().Capacity(), 512);
  EXPECT_EQ(M.FetchConverters().Count(), 0);
  // A fresh manager has no provider and no date, time or date-time format set.
  EXPECT_EQ(M.GetDBProvider(), 0);
  EXPECT_EQ(M.GetDateFormat(), "");
  EXPECT_EQ(M.GetTimeFormat(), "");
  EXPECT_EQ(M.GetDateTimeFormat(), "");
}

// Lookup is directional and exact: each found entry must carry the requested source and
// destination in that order. Self pairs exist only for some codes, for example (tcAnsiStr,
// tcAnsiStr) but not (tcSInt8, tcSInt8).
TEST(ConverterManager, PairsPresentAndAbsent) {
  const TConverterManager& M = Manager();
  struct {
    uint16_t S, D;
    bool Present;
  } Cases[] = {
      {tcBool, tcSInt8, true},         {tcGuidStr, tcBinVarRef, true},
      {tcAnsiStr, tcAnsiStr, true},    {tcBinFixedRef, tcBinFixedRef, true},
      {tcLobBinary, tcLobAnsi, true},  {tcVariantBox, tcMoney, true},
      {tcDate, tcTimeOfDay, false},    {tcSqlStamp, tcVariantBox, false},
      {tcSInt8, tcBinFixedRef, false}, {tcGuidStr, tcLobAnsi, false},
      {tcNone, tcNone, false},         {tcSInt8, tcSInt8, false},
      {tcMoney, tcMoney, false},       {tcLobBinary, tcBinFixedRef, false},
      {tcAnsiStr, tcLobBinary, false}, {tcLobAnsi, tcVariantBox, false},
      {tcSqlTime, tcAnsiStr, false},   {tcAnsiStr, tcAnsiFixedStr, false},
  };
  for (auto& T : Cases) {
    const TOnDemandConverter* Conv = M.FindOnDemandConverter(T.S, T.D);
    EXPECT_EQ(Conv != nullptr, T.Present) << T.S << "," << T.D;
    if (Conv) {
      EXPECT_EQ(Conv->SourceType, T.S);
      EXPECT_EQ(Conv->DestType, T.D);
    }
  }
}

// The tallies of the table: self pairs, pairs registered both ways, size
// routines, and the codes the table covers.
TEST(ConverterManager, TableShape) {
  const TConverterManager& M = Manager();
  auto All = AllConverters(M);
  ASSERT_EQ(All.size(), 756u);
  // A self pair finds itself as its own reverse, so Reversed counts 10 self entries plus 644
  // entries of two-way pairs (322 pairs). That leaves 756 - 654 = 102 one-way entries.
  int32_t Self = 0, Reversed = 0, WithLength = 0, WithScale = 0;
  std::set<uint16_t> Codes;
  for (const TOnDemandConverter* Conv : All) {
    // Every entry, one-way ones included, must have both a get and a put routine.
    EXPECT_TRUE(bool(Conv->GetConverter)) << Conv->SourceType << "," << Conv->DestType;
    EXPECT_TRUE(bool(Conv->PutConverter)) << Conv->SourceType << "," << Conv->DestType;
    if (Conv->SourceType == Conv->DestType) ++Self;
    if (M.FindOnDemandConverter(Conv->DestType, Conv->SourceType)) ++Reversed;
    if (Conv->LengthConverter) ++WithLength;
    if (Conv->ScaleConverter) ++WithScale;
    // Codes are taken from both ends of each entry; 33 distinct codes appear in all.
    Codes.insert(Conv->SourceType);
    Codes.insert(Conv->DestType);
  }
  EXPECT_EQ(Self, 10);
  EXPECT_EQ(Reversed, 654);
  EXPECT_EQ(int32_t(All.size()) - Reversed, 102);
  EXPECT_EQ(WithLength, 121);
  EXPECT_EQ(WithScale, 46);
  EXPECT_EQ(Codes.size(), 33u);
  // These codes appear in no entry. Two of them, tcSqlTime and tcSqlTimeInStamp, are added to a
  // private manager in RegistrationErrors.
  for (uint16_t None : {tcNone, tcAnsiFixedStr, tcWideFixedStr, tcObject, tcReserved36, tcArray,
                        tcNestedTable, tcCursorRef, tcXmlDoc, tcSqlTime, tcSqlTimeInStamp})
    EXPECT_EQ(Codes.count(None), 0u) << None;
}

// Every conversion routine is handed out by some pair of the table.
TEST(ConverterManager, EveryRoutineIsReachable) {
  // For each named routine, all entries are scanned until one hands it out as its get or its put;
  // the break stops at the first match.
  std::set<std::string> Reached;
  auto Routines = AllRoutines();
  auto All = AllConverters(Manager());
  for (auto& [Name, Fn] : Routines) {
    TConvertProcedure Want = P(Fn);
    for (const TOnDemandConverter* Conv : All)
      if (Conv->GetConverter == Want || Conv->PutConverter == Want) {
        Reached.insert(Name);
        break;
      }
  }
  // Any routine no entry refers to shows up here by name.
  for (auto& [Name, Fn] : Routines) EXPECT_EQ(Reached.count(Name), 1u) << Name;
  // 8 x 7 integer pairs, 8 x 18 other integer routines, 155 from floats,
  // decimals and booleans, and the two plain copies at least.
  EXPECT_GT(Routines.size(), 56u + 144u + 155u);
}

// A pair registered both ways uses one routine per direction: the get of
// (A, B) is the put of (B, A). The one exception is the money routine to
// tcBcd, which is a get routine only.
TEST(ConverterManager, GetAndPutMirrorTheReversePair) {
  // For each entry that has a reverse, the get of (A, B) must be the same procedure as the put of
  // (B, A).
  const TConverterManager& M = Manager();
  int32_t Exceptions = 0;
  for (const TOnDemandConverter* Conv : AllConverters(M)) {
    const TOnDemandConverter* Back = M.FindOnDemandConverter(Conv->DestType, Conv->SourceType);
    if (!Back) continue;
    const bool GetMirrors = Conv->GetConverter == Back->PutConverter;
    // (tcMoney, tcBcd) gets with MoneyToBcd, while the put of (tcBcd, tcMoney) is Real64ToBcd, so
    // this is the single entry where the mirror fails.
    if (Conv->SourceType == tcMoney && Conv->DestType == tcBcd) {
      EXPECT_FALSE(GetMirrors);
      ++Exceptions;
    } else {
      EXPECT_TRUE(GetMirrors) << Conv->SourceType << "," << Conv->DestType;
    }
    // The same mismatch seen from the other side: the put of (tcBcd, tcMoney) is not the get of
    // (tcMoney, tcBcd).
    if (Conv->SourceType == tcBcd && Conv->DestType == tcMoney) {
      EXPECT_FALSE(Conv->PutConverter == Back->GetConverter);
    }
  }
  // Each entry is visited once, and only (tcMoney, tcBcd) takes the exception branch, so the count
  // is exactly 1.
  EXPECT_EQ(Exceptions, 1);
}

// The rows whose routines are shared or borrowed.
TEST(ConverterManager, SharedRoutines) {
  // Money entries borrow the 8-byte double routines, and blob pairs share CopyBlobRef or the Lob
  // and LobAnsi routines. This table pins which shared routine each such entry uses in each
  // direction.
  struct {
    uint16_t S, D;
    TRoutine Get, Put;
  } Cases[] = {
      {tcMoney, tcReal64, &C::CopyValue8, &C::CopyValue8},
      {tcReal64, tcMoney, &C::CopyValue8, &C::CopyValue8},
      {tcMoney, tcBcd, &C::MoneyToBcd, &C::BcdToReal64},
      {tcBcd, tcMoney, &C::BcdToReal64, &C::Real64ToBcd},
      {tcReal32, tcMoney, &C::Real32ToReal64, &C::Real64ToReal32},
      {tcMoney, tcReal80, &C::Real64ToReal80, &C::Real80ToReal64},
      {tcMoney, tcSInt16, &C::Real64ToSInt16, &C::SInt16ToReal64},
      {tcMoney, tcWideStrRef, &C::Real64ToWideStrRef, &C::WideStrRefToReal64},
      {tcBool, tcMoney, &C::BoolToReal64, &C::Real64ToBool},
      {tcBcdFmt, tcMoney, &C::BcdFmtToReal64, &C::Real64ToBcdFmt},
      {tcVariantBox, tcMoney, &C::VariantBoxToReal64, &C::Real64ToVariantBox},
      {tcLobAnsi, tcMoney, &C::LobAnsiToReal64, &C::Real64ToLobAnsi},
      {tcBinVarRef, tcMoney, &C::BinVarRefToReal64, &C::Real64ToBinVarRef},
      {tcBinFixedRef, tcMoney, &C::BinFixedRefToReal64, &C::Real64ToBinFixedRef},
      {tcLobAnsi, tcLobWide, &C::CopyBlobRef, &C::CopyBlobRef},
      {tcLobWide, tcLobAnsi, &C::CopyBlobRef, &C::CopyBlobRef},
      {tcLobBinary, tcLobAnsi, &C::CopyBlobRef, &C::CopyBlobRef},
      {tcLobBinary, tcLobWide, &C::CopyBlobRef, &C::CopyBlobRef},
      {tcLobAnsi, tcBinFixed, &C::LobToBinFixed, &C::BinFixedToLobBinary},
      {tcLobWide, tcBinVarRef, &C::LobToBinVarRef, &C::BinVarRefToLobBinary},
      {tcLobBinary, tcBinVar, &C::LobToBinVar, &C::BinVarToLobBinary},
      {tcLobAnsi, tcBinFixedRef, &C::LobToBinFixedRef, &C::BinFixedRefToLobBinary},
      {tcBinFixedRef, tcLobBinary, &C::BinFixedRefToLobBinary, &C::LobToBinFixedRef},
      {tcBinFixed, tcLobBinary, &C::BinFixedToLobBinary, &C::LobToBinFixed},
      {tcLobBinary, tcAnsiStr, &C::LobAnsiToAnsiStr, &C::AnsiStrToLobAnsi},
      {tcLobBinary, tcAnsiStrRef, &C::LobAnsiToAnsiStrRef, &C::AnsiStrRefToLobAnsi},
      {tcLobBinary, tcWideStr, &C::LobBinaryToWideStr, &C::WideStrToLobBinary},
      {tcLobBinary, tcWideStrRef, &C::LobBinaryToWideStrRef, &C::WideStrRefToLobBinary},
      {tcLobWide, tcAnsiStr, &C::LobWideToAnsiStr, &C::AnsiStrToLobWide},
      {tcAnsiStr, tcLobAnsi, &C::AnsiStrToLobAnsi, &C::LobAnsiToAnsiStr},
      {tcWideStrRef, tcLobWide, &C::WideStrRefToLobWide, &C::LobWideToWideStrRef},
      {tcBinFixedRef, tcSInt8, &C::BinFixedRefToSInt8, &C::SInt8ToBinFixedRef},
      {tcBinFixedRef, tcDate, &C::BinFixedRefToDate, &C::DateToBinFixedRef},
      {tcBinFixedRef, tcAnsiStr, &C::BinFixedRefToAnsiStr, &C::AnsiStrToBinFixedRef},
      {tcBinFixedRef, tcVariantBox, &C::BinFixedRefToVariantBox, &C::VariantBoxToBinFixedRef},
      {tcBinFixedRef, tcGuidStr, &C::BinFixedRefToGuidStr, &C::GuidStrToBinFixedRef},
      {tcBinVar, tcBinFixedRef, &C::BinVarToBinFixedRef, &C::BinFixedRefToBinVar},
      {tcLobBinary, tcVariantBox, &C::LobBinaryToVariantBox, &C::VariantBoxToLobBinary},
      {tcLobBinary, tcReal80, &C::LobBinaryToReal80, &C::Real80ToLobBinary},
      {tcLobWide, tcSqlStampTz, &C::LobWideToSqlStampTz, &C::SqlStampTzToLobWide},
      {tcAnsiStr, tcAnsiStr, &C::AnsiStrToAnsiStr, &C::AnsiStrToAnsiStr},
      {tcWideStrRef, tcWideStrRef, &C::WideStrRefToWideStrRef, &C::WideStrRefToWideStrRef},
      {tcAnsiStr, tcWideStrRef, &C::AnsiStrToWideStrRef, &C::WideStrRefToAnsiStr},
      {tcBcd, tcBcd, &C::BcdToBcd, &C::BcdToBcd},
      {tcBcd, tcBcdFmt, &C::BcdToBcdFmt, &C::BcdFmtToBcd},
      {tcGuidStr, tcWideStr, &C::GuidStrToWideStr, &C::WideStrToGuidStr},
      {tcDate, tcSqlStampTz, &C::DateToSqlStampTz, &C::SqlStampTzToDate},
      {tcSInt8, tcUInt64, &C::SInt8ToUInt64, &C::UInt64ToSInt8},
  };
  for (auto& T : Cases) {
    const TOnDemandConverter* Conv = Manager().FindOnDemandConverter(T.S, T.D);
    ASSERT_NE(Conv, nullptr) << T.S << "," << T.D;
    // Comparing through P means both sides are the same wrapped procedure type, so the check is on
    // the routine address.
    EXPECT_TRUE(Conv->GetConverter == P(T.Get)) << T.S << "," << T.D;
    EXPECT_TRUE(Conv->PutConverter == P(T.Put)) << T.S << "," << T.D;
  }
  (void)tcLob;
}

TEST(ConverterManager, SizeRules) {
  struct {
    uint16_t S, D;
    // Worked examples: tcWideStr to tcBinVar doubles 10 to 20; tcBinVar to tcWideStr halves 10 to
    // 5, and 11 to 5 because the division rounds down; GUID text is 38 whatever the input, 7 or
    // 16.
    int32_t In, Length, Scale;  // -1: no routine
  } Cases[] = {
      {tcWideStr, tcBinVar, 10, 20, -1},     {tcBinVar, tcWideStr, 10, 5, -1},
      {tcBinVarRef, tcWideStrRef, 11, 5, -1}, {tcAnsiStr, tcGuidStr, 7, 38, -1},
      {tcBinFixedRef, tcGuidStr, 16, 38, -1}, {tcGuidStr, tcBinVar, 38, 38, -1},
      {tcSInt32, tcBcd, 4, 0, 0},            {tcAnsiStr, tcBcdFmt, 30, 0, 0},
      {tcBcd, tcBcdFmt, 18, 18, 18},         {tcBcdFmt, tcBcdFmt, 9, 9, 9},
      {tcAnsiStr, tcWideStrRef, 12, 12, -1}, {tcAnsiStrRef, tcBinVarRef, 12, 12, -1},
      {tcBinFixed, tcBinFixedRef, 8, 8, -1}, {tcBinFixed, tcAnsiStr, 8, 8, -1},
      {tcLobAnsi, tcBcd, 8, -1, -1},         {tcBcd, tcAnsiStr, 8, -1, -1},
      {tcSInt32, tcAnsiStr, 8, -1, -1},      {tcVariantBox, tcBcd, 8, -1, -1},
      {tcDate, tcBinVar, 8, -1, -1},         {tcAnsiStr, tcLobWide, 8, -1, -1},
  };
  for (auto& T : Cases) {
    const TOnDemandConverter* Conv = Manager().FindOnDemandConverter(T.S, T.D);
    ASSERT_NE(Conv, nullptr) << T.S << "," << T.D;
    // A missing routine maps to -1, so one comparison checks both whether the routine is there and
    // the value it returns.
    EXPECT_EQ(Conv->LengthConverter ? Conv->LengthConverter(T.In) : -1, T.Length)
        << T.S << "," << T.D;
    EXPECT_EQ(Conv->ScaleConverter ? Conv->ScaleConverter(T.In) : -1, T.Scale)
        << T.S << "," << T.D;
  }
  // HalfSize truncates (7 gives 3), DoubleSize does not clamp negatives (-1 gives -2), and Size20
  // and Size32 ignore their argument.
  EXPECT_EQ(TSizeConverters::HalfSize(7), 3);
  EXPECT_EQ(TSizeConverters::DoubleSize(-1), -2);
  EXPECT_EQ(TSizeConverters::Size20(5), 20);
  EXPECT_EQ(TSizeConverters::Size32(5), 32);
}

TEST(ConverterManager, RegistrationErrors) {
  // A private manager, so adding and cloning don't change the shared table the other tests read.
  TConverterManager M;
  // Adding an existing pair throws even when the new routines are empty.
  EXPECT_THROW(M.AddOnDemandConverter(tcBool, tcSInt8, {}, {}), EDataTypeMappingError);
  try {
    M.AddOnDemandConverter(tcAnsiStr, tcAnsiStr, {}, {});
    FAIL();
  } catch (const EDataTypeMappingError& E) {
    EXPECT_EQ(E.Message(), "List does not allow duplicates");
  }
  // The failed adds left nothing behind.
  EXPECT_EQ(M.OnDemandConverters().Count(), 756);
  // A provider's own pairs go in beside the built-in ones.
  M.AddOnDemandConverter(tcSqlTime, tcAnsiStr, P(&C::TimeOfDayToAnsiStr),
                         P(&C::AnsiStrToTimeOfDay));
  const TOnDemandConverter* T = M.FindOnDemandConverter(tcSqlTime, tcAnsiStr);
  ASSERT_NE(T, nullptr);
  EXPECT_TRUE(T->GetConverter == P(&C::TimeOfDayToAnsiStr));
  // Copies under another code.
  M.CloneOnDemandWithSource(tcTimeOfDay, tcWideStr, tcSqlTime);
  // CloneOnDemandWithSource copies the (tcTimeOfDay, tcWideStr) entry, routines included, under
  // source tcSqlTime.
  ASSERT_NE(M.FindOnDemandConverter(tcSqlTime, tcWideStr), nullptr);
  EXPECT_TRUE(M.FindOnDemandConverter(tcSqlTime, tcWideStr)->GetConverter ==
              P(&C::TimeOfDayToWideStr));
  // CloneOnDemandWithDest copies the (tcAnsiStr, tcTimeOfDay) entry under destination
  // tcSqlTimeInStamp.
  M.CloneOnDemandWithDest(tcAnsiStr, tcTimeOfDay, tcSqlTimeInStamp);
  EXPECT_NE(M.FindOnDemandConverter(tcAnsiStr, tcSqlTimeInStamp), nullptr);
  // 756 plus one add and two clones gives 759; capacity stays at 2048.
  EXPECT_EQ(M.OnDemandConverters().Count(), 759);
  EXPECT_EQ(M.OnDemandConverters().Capacity(), 2048);
}

TEST(ConverterManager, FetchConverters) {
  // Fetch entries are found by the numeric code, a length, a scale and the requested type.
  TConverterManager M;
  M.AddFetchConverter(615, tcAnsiStr);
  M.AddFetchConverterRange(616, -1, 65535, -1, -1, tcBcd);
  M.AddFetchConverterRangeMethods(616, 65536, -1, -1, -1, tcBcd, tcBcdFmt, P(&C::BcdToBcdFmt),
                                  P(&C::BcdFmtToBcd));
  M.AddFetchConverterMethods(617, tcSInt32, tcSInt64, {}, {});
  // Registering the same code and type again throws, as on-demand duplicates do.
  EXPECT_THROW(M.AddFetchConverter(615, tcAnsiStr), EDataTypeMappingError);
  EXPECT_EQ(M.FetchConverters().Count(), 4);

  TFetchConverter* F = M.FindFetchConverter(615, 10, 0, tcAnsiStr);
  ASSERT_NE(F, nullptr);
  EXPECT_EQ(F->FieldType, tcAnsiStr);
  // Code 616 has two range entries; a length of 100 falls in the first one (tcBcd) and 70000 in
  // the second (tcBcdFmt, with its own routines).
  F = M.FindFetchConverter(616, 100, -1, tcBcd);
  ASSERT_NE(F, nullptr);
  EXPECT_EQ(F->FieldType, tcBcd);
  F = M.FindFetchConverter(616, 70000, -1, tcBcd);
  ASSERT_NE(F, nullptr);
  EXPECT_EQ(F->FieldType, tcBcdFmt);
  EXPECT_TRUE(F->GetConverter == P(&C::BcdToBcdFmt));
  F = M.FindFetchConverter(617, -1, -1, tcSInt32);
  ASSERT_NE(F, nullptr);
  EXPECT_EQ(F->FieldType, tcSInt64);
  // The requested type is part of the key, so code 615 asked for as tcWideStr finds nothing.
  EXPECT_EQ(M.FindFetchConverter(615, 10, 0, tcWideStr), nullptr);
  // Clearing empties only the fetch table.
  M.ClearFetchConverters();
  EXPECT_EQ(M.FindFetchConverter(615, 10, 0, tcAnsiStr), nullptr);
  // The on-demand table is not touched by it.
  EXPECT_EQ(M.OnDemandConverters().Count(), 756);
}

// ---------------------------------------------------------------------------
// Conversions through the manager

namespace {

struct Blob {
  // Slot holds a copy of the pointer, so the routines get &Slot, the address of a TBlob*, as
  // source or destination. The destructor releases the reference NewShared created.
  explicit Blob(bool Unicode = false) : B(NewShared<TBlob>(Unicode)), Slot(B) {}
  ~Blob() { B->Release(); }
  std::string Bytes() {
    TBytes Bs = B->GetAsBytes();
    return std::string(Bs.begin(), Bs.end());
  }
  TBlob* B;
  TBlob* Slot;
};

// Runs the get routine (Put false) or the put routine of the pair (S, D).
TConvertStatus Convert(uint16_t S, uint16_t D, bool Put, void* Source, int32_t SourceLen, void* Dest,
                   int32_t DestLen, TStringHeap* Heap = nullptr) {
  // A missing pair records a failure and returns csInvalidDataMapping, so the caller's ASSERT on
  // csSuccess fails too.
  const TOnDemandConverter* Conv = Manager().FindOnDemandConverter(S, D);
  if (!Conv) {
    ADD_FAILURE() << "no pair " << S << "," << D;
    return csInvalidDataMapping;
  }
  TConvertInfo I;
  // The heap is needed only by routines that allocate the destination, such as the put of
  // (tcBinFixedRef, tcMoney) below.
  I.StringHeap = Heap;
  I.Source = Source;
  I.SourceLen = SourceLen;
  I.Dest = Dest;
  I.DestLen = DestLen;
  I.FormatSettings = &FormatSettings();
  // The get converts a value of type S into D. The put goes the other way: Source holds a D value
  // and Dest receives an S value, as in the tcUInt8 cases below.
  return Put ? Conv->PutConverter(I) : Conv->GetConverter(I);
}

template <class T>
T As(const void* P) {
  T V;
  // memcpy reads the value from a byte buffer without alignment or aliasing problems.
  std::memcpy(&V, P, sizeof V);
  return V;
}

}  // namespace

// A few conversions per source family, each through the pair's get routine
// and, where it has one, back through the reverse pair's put routine.
TEST(ConverterManager, ConversionsByFamily) {
  char Text[64];
  // Integers.
  {
    int16_t V = -1234;
    ASSERT_EQ(Convert(tcSInt16, tcAnsiStr, false, &V, 0, Text, 63), csSuccess);
    EXPECT_STREQ(Text, "-1234");
    double D = 0;
    ASSERT_EQ(Convert(tcSInt16, tcMoney, false, &V, 0, &D, 0), csSuccess);
    EXPECT_EQ(D, -1234.0);
    uint8_t U = 0;
    // -1234 does not fit in an unsigned byte.
    EXPECT_EQ(Convert(tcSInt16, tcUInt8, false, &V, 0, &U, 0), csValueOutOfRange);
    // The put of (tcUInt8, tcSInt16) turns the 16-bit value into 8 bits.
    EXPECT_EQ(Convert(tcUInt8, tcSInt16, true, &V, 0, &U, 0), csValueOutOfRange);
    int16_t Small = 200;
    // 200 fits in 8 bits, so the put writes it to U.
    ASSERT_EQ(Convert(tcUInt8, tcSInt16, true, &Small, 0, &U, 0), csSuccess);
    EXPECT_EQ(U, 200);
  }
  // Floats and money.
  {
    double D = 1234.5;
    ASSERT_EQ(Convert(tcReal64, tcAnsiStr, false, &D, 0, Text, 63), csSuccess);
    EXPECT_STREQ(Text, "1234.5");
    // DestLen 3 is too short for "1234.5".
    EXPECT_EQ(Convert(tcReal64, tcAnsiStr, false, &D, 0, Text, 3), csValueOverflow);
    double Money = 0;
    ASSERT_EQ(Convert(tcReal64, tcMoney, false, &D, 0, &Money, 0), csSuccess);
    EXPECT_EQ(Money, 1234.5);
    int64_t Bcd = 0;
    double M = 1.23450005;  // noise beyond the fourth decimal of a money amount
    // MoneyToBcd keeps four decimals scaled by 10000, so 1.23450005 becomes 12345. The same scale
    // makes 1234500 below mean 123.45.
    ASSERT_EQ(Convert(tcMoney, tcBcd, false, &M, 0, &Bcd, 0), csSuccess);
    EXPECT_EQ(Bcd, 12345);
    // The put of (tcBcd, tcMoney) is the plain double routine, which keeps
    // every digit it drops in its status.
    EXPECT_EQ(Convert(tcBcd, tcMoney, true, &M, 0, &Bcd, 0), csFractionTruncated);
    float F = 0;
    // The put of (tcReal32, tcReal64) takes the double and writes a float.
    ASSERT_EQ(Convert(tcReal32, tcReal64, true, &D, 0, &F, 0), csSuccess);
    EXPECT_EQ(F, 1234.5f);
  }
  // Decimals.
  {
    int64_t V = 1234500;  // 123.45
    ASSERT_EQ(Convert(tcBcd, tcWideStr, false, &V, 0, Text, 30), csSuccess);
    // The routine wrote UTF-16 into Text, so it is read back as char16_t.
    EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(Text)), u"123.45");
    TBcd B;
    ASSERT_EQ(Convert(tcBcd, tcBcdFmt, false, &V, 0, &B, 0), csSuccess);
    EXPECT_EQ(BcdCompare(B, StrToBcd("123.45", FormatSettings())), 0);
    int64_t Back = 0;
    // The put of (tcBcd, tcBcdFmt) turns the decimal back into the scaled integer 1234500.
    ASSERT_EQ(Convert(tcBcd, tcBcdFmt, true, &B, 0, &Back, 0), csSuccess);
    EXPECT_EQ(Back, 1234500);
    int32_t I = 0;
    // 123.45 cannot become an integer without losing .45.
    EXPECT_EQ(Convert(tcBcdFmt, tcSInt32, false, &B, 0, &I, 0), csFractionTruncated);
  }
  // Booleans.
  {
    // True is stored as -1 in 16 bits, but converts to 1 in a 64-bit integer.
    int16_t T = -1;
    ASSERT_EQ(Convert(tcBool, tcAnsiStr, false, &T, 0, Text, 63), csSuccess);
    EXPECT_STREQ(Text, "True");
    int64_t L = 0;
    ASSERT_EQ(Convert(tcBool, tcSInt64, false, &T, 0, &L, 0), csSuccess);
    EXPECT_EQ(L, 1);
  }
  // Dates and time stamps.
  {
    int32_t Day = 693594 + 1;  // 1899-12-31
    double DT = 0;
    ASSERT_EQ(Convert(tcDate, tcDateTimeVal, false, &Day, 0, &DT, 0), csSuccess);
    // The date-time value counts milliseconds: 693595 days times 86,400,000.
    EXPECT_EQ(DT, 693595.0 * 86400000.0);
    TSQLTimeStamp TS{};
    ASSERT_EQ(Convert(tcDate, tcSqlStamp, false, &Day, 0, &TS, 0), csSuccess);
    EXPECT_EQ(TS.Year, 1899);
    EXPECT_EQ(TS.Month, 12);
    EXPECT_EQ(TS.Day, 31);
    int32_t Back = 0;
    ASSERT_EQ(Convert(tcSqlStamp, tcDate, false, &TS, 0, &Back, 0), csSuccess);
    EXPECT_EQ(Back, Day);
  }
  // 8-bit and UTF-16 text.
  {
    char Num[] = "42";
    int32_t I = 0;
    // SourceLen gives the length, 2 characters here.
    ASSERT_EQ(Convert(tcAnsiStr, tcSInt32, false, Num, 2, &I, 0), csSuccess);
    EXPECT_EQ(I, 42);
    char Bad[] = "4x2";
    // The stray 'x' makes the text fail integer parsing.
    EXPECT_EQ(Convert(tcAnsiStr, tcSInt32, false, Bad, 3, &I, 0), csInvalidIntegerValue);
    char16_t W[] = u"caf\u00e9";
    // SourceLen counts UTF-16 units (4); é becomes the two UTF-8 bytes C3 A9.
    ASSERT_EQ(Convert(tcWideStr, tcAnsiStr, false, W, 4, Text, 63), csSuccess);
    EXPECT_STREQ(Text, "caf\xC3\xA9");
    uint8_t Bytes[10] = {};
    // tcBinVar starts with a 2-byte length (8 = 4 units x 2 bytes), then the UTF-16 bytes low byte
    // first, so 'c' is at index 2 and é's 0xE9 at index 8.
    ASSERT_EQ(Convert(tcWideStr, tcBinVar, false, W, 4, Bytes, 8), csSuccess);
    EXPECT_EQ(As<uint16_t>(Bytes), 8);
    EXPECT_EQ(Bytes[2], 'c');
    EXPECT_EQ(Bytes[9], 0x00);
    EXPECT_EQ(Bytes[8], 0xE9);
  }
  // Large objects.
  {
    Blob Src;
    Src.B->SetAsString("12.5");
    double D = 0;
    // The blob's text "12.5" is parsed as money.
    ASSERT_EQ(Convert(tcLobAnsi, tcMoney, false, &Src.Slot, 0, &D, 0), csSuccess);
    EXPECT_EQ(D, 12.5);
    Blob Dst;
    double V = 0.25;
    // The put writes the double's text into the blob.
    ASSERT_EQ(Convert(tcLobAnsi, tcReal64, true, &V, 0, &Dst.Slot, 0), csSuccess);
    EXPECT_EQ(Dst.Bytes(), "0.25");
    // A byte value goes into a text blob as its raw bytes.
    Blob Raw;
    uint8_t B3[3] = {1, 2, 3};
    // The bytes go in as they are, with no text conversion.
    ASSERT_EQ(Convert(tcLobAnsi, tcBinFixed, true, B3, 3, &Raw.Slot, 0), csSuccess);
    EXPECT_EQ(Raw.Bytes(), std::string("\x01\x02\x03", 3));
    // Between large objects the reference is shared.
    TBlob* Copy = nullptr;
    // CopyBlobRef hands over the same TBlob pointer rather than copying contents.
    ASSERT_EQ(Convert(tcLobBinary, tcLobWide, false, &Src.Slot, 0, &Copy, 0), csSuccess);
    EXPECT_EQ(Copy, Src.B);
  }
  // Bytes.
  {
    uint8_t Img[8];
    double D = -2.5;
    std::memcpy(Img, &D, 8);
    double Out = 0;
    // Eight bytes are read as a double image; seven are rejected below.
    ASSERT_EQ(Convert(tcBinFixed, tcMoney, false, Img, 8, &Out, 0), csSuccess);
    EXPECT_EQ(Out, -2.5);
    EXPECT_EQ(Convert(tcBinFixed, tcMoney, false, Img, 7, &Out, 0), csInvalidBinaryValue);
    TStringHeap Heap;
    void* Slot = nullptr;
    // The put allocates an 8-byte buffer (DestLen) from Heap, stores its address in Slot, and
    // copies the double's bytes into it; it must be returned with DisposeBuf.
    ASSERT_EQ(Convert(tcBinFixedRef, tcMoney, true, &D, 0, &Slot, 8, &Heap), csSuccess);
    ASSERT_NE(Slot, nullptr);
    EXPECT_EQ(std::memcmp(Slot, Img, 8), 0);
    Heap.DisposeBuf(Slot);
    uint8_t G[16];
    // K * 17 gives bytes 0x00, 0x11, ... 0xFF, so the expected text lists them in order.
    for (int K = 0; K < 16; ++K) G[K] = uint8_t(K * 17);
    char Guid[40] = {};
    ASSERT_EQ(Convert(tcBinFixed, tcGuidStr, false, G, 16, Guid, 38), csSuccess);
    EXPECT_STREQ(Guid, "{00112233-4455-6677-8899-AABBCCDDEEFF}");
  }
  // Variants.
  {
    TVariantObject* Obj = NewShared<TVariantObject>();
    Obj->Value = Variant(int32_t(77));
    double D = 0;
    // The get reads the variant's value as a double.
    ASSERT_EQ(Convert(tcVariantBox, tcMoney, false, &Obj, 0, &D, 0), csSuccess);
    EXPECT_EQ(D, 77.0);
    double In = 3.5;
    // The put replaces the object's value in place.
    ASSERT_EQ(Convert(tcVariantBox, tcMoney, true, &In, 0, &Obj, 0), csSuccess);
    EXPECT_EQ(Obj->Value.AsDouble(), 3.5);
    Obj->Release();
  }
  // GUID text.
  {
    char Guid[] = "{00112233-4455-6677-8899-AABBCCDDEEFF}";
    uint8_t Bytes[18] = {};
    // Output is a 2-byte length (16) followed by the 16 GUID bytes, 0x00 first and 0xFF last.
    ASSERT_EQ(Convert(tcGuidStr, tcBinVar, false, Guid, 38, Bytes, 16), csSuccess);
    EXPECT_EQ(As<uint16_t>(Bytes), 16);
    EXPECT_EQ(Bytes[2], 0x00);
    EXPECT_EQ(Bytes[17], 0xFF);
    char Bad[] = "not a guid";
    char Out[40] = {};
    // The put of (tcGuidStr, tcAnsiStr) parses the text as a GUID and rejects it.
    EXPECT_EQ(Convert(tcGuidStr, tcAnsiStr, true, Bad, 10, Out, 38), csInvalidGUIDValue);
  }
}
