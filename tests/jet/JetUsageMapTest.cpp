#include <gtest/gtest.h>

#include <random>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/TestTools.h"
#include "jet/JetByteBuffer.h"
#include "jet/JetDatabase.h"
#include "jet/JetFormat.h"

namespace {

using namespace ax;

constexpr int32_t kPage = 4096;

// A Jet4 data page holding the given rows, row 0 at the end of the page.
TBytes DataPage(const std::vector<TBytes>& Rows) {
  TBytes P(kPage, 0);
  P[0] = 1;
  P[1] = 1;
  P[12] = static_cast<uint8_t>(Rows.size());
  int32_t End = kPage;
  for (size_t I = 0; I < Rows.size(); ++I) {
    int32_t Start = End - static_cast<int32_t>(Rows[I].size());
    std::copy(Rows[I].begin(), Rows[I].end(), P.begin() + Start);
    P[14 + 2 * I] = static_cast<uint8_t>(Start & 0xFF);
    P[15 + 2 * I] = static_cast<uint8_t>(Start >> 8);
    End = Start;
  }
  return P;
}

// An inline map row: type 0, start page, RowLength - 5 bitmap bytes.
TBytes InlineRow(int32_t RowLength, int32_t Start, std::initializer_list<int32_t> Pages) {
  TBytes R(static_cast<size_t>(RowLength), 0);
  for (int I = 0; I < 4; ++I) R[1 + I] = static_cast<uint8_t>(Start >> (8 * I));
  for (int32_t P : Pages) R[5 + (P - Start) / 8] |= static_cast<uint8_t>(1 << ((P - Start) % 8));
  return R;
}

TBytes ReferenceRow(std::initializer_list<int32_t> Pointers) {
  TBytes R{1};
  for (int32_t Q : Pointers)
    for (int I = 0; I < 4; ++I) R.push_back(static_cast<uint8_t>(Q >> (8 * I)));
  return R;
}

// A file of 12 Jet4 pages whose page 1 holds the map rows under test and a
// database object over it (not opened through the catalog).
class UsageMapTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(Dir.Path().empty()); }
  void TearDown() override { Db.reset(); }
  void Make(const std::vector<TBytes>& Page1Rows, std::vector<std::pair<int, TBytes>> Others = {}) {
    std::string Path = (Dir / "maps.bin").string();
    std::vector<TBytes> Pages(12, TBytes(kPage, 0));
    Pages[1] = DataPage(Page1Rows);
    for (auto& O : Others) Pages[static_cast<size_t>(O.first)] = O.second;
    std::ofstream F(Path, std::ios::binary);
    for (auto& P : Pages) F.write(reinterpret_cast<const char*>(P.data()), kPage);
    F.close();
    Db = std::make_unique<TJetDatabase>();
    Db->FileName = Path;
    Db->FileStream = std::make_unique<TJetFileChannel>(Path, fmOpenRead | fmShareDenyNone);
    Db->Format = std::make_unique<TJetFormat>(jtJet4);
    Db->PageChannel =
        std::make_unique<TJetPageChannel>(Db.get(), Db->FileStream.get(), Db->Format.get());
  }
  std::vector<int32_t> Walk(const TJetUsageMap& M, bool Forward) {
    std::vector<int32_t> R;
    int32_t P = Forward ? -1 : -2;
    for (int Guard = 0; Guard < 100000; ++Guard) {
      P = M.GetNextPage(P, Forward);
      if (P < 0) break;
      R.push_back(P);
    }
    return R;
  }
  testtools::TTempDir Dir{"ax-jetmap"};
  std::unique_ptr<TJetDatabase> Db;
};

TEST_F(UsageMapTest, InlineMapWindowMembershipAndWalks) {
  Make({InlineRow(64, 100, {100, 105, 571})});
  TJetUsageMap M;
  M.Read(Db.get(), 1, 0);
  EXPECT_EQ(M.MapType, 0);
  EXPECT_EQ(M.StartPage, 100);
  EXPECT_EQ(M.EndPage, 100 + 472);
  EXPECT_TRUE(M.ContainsPage(105));
  EXPECT_FALSE(M.ContainsPage(106));
  EXPECT_FALSE(M.ContainsPage(572));
  EXPECT_EQ(Walk(M, true), (std::vector<int32_t>{100, 105, 571}));
  EXPECT_EQ(Walk(M, false), (std::vector<int32_t>{571, 105, 100}));
  EXPECT_EQ(M.GetNextPage(571, true), -2);
  EXPECT_EQ(M.GetNextPage(100, false), -1);
  EXPECT_EQ(M.GetNextPage(5000, false), 571);

  M.RemovePage(100, false);
  EXPECT_EQ(M.GetNextPage(-1, true), 105);
  // The change is in the page: a fresh read sees it.
  TJetUsageMap Again;
  Again.Read(Db.get(), 1, 0);
  EXPECT_EQ(Walk(Again, true), (std::vector<int32_t>{105, 571}));
}

TEST_F(UsageMapTest, EmptyMapWalks) {
  Make({InlineRow(20, 0, {})});
  TJetUsageMap M;
  M.Read(Db.get(), 1, 0);
  EXPECT_EQ(M.GetNextPage(-1, true), -1);
  EXPECT_EQ(M.GetNextPage(-2, false), -1);
}

TEST_F(UsageMapTest, AddingAndRemovingTwice) {
  Make({InlineRow(64, 100, {105})});
  TJetUsageMap M;
  M.Read(Db.get(), 1, 0);
  M.AddPage(110);
  try {
    M.AddPage(110);
    FAIL();
  } catch (const EJetError& E) {
    EXPECT_EQ(E.Message(), "Page number 110 already added to usage map, expected range 100 to 572");
  }
  M.RemovePage(200, true);
  M.RemovePage(5000, true);
  try {
    M.RemovePage(200, false);
    FAIL();
  } catch (const EJetError& E) {
    EXPECT_EQ(E.Message(),
              "Page number 200 already removed from usage map, expected range 100 to 572");
  }
  TJetUsageMap Again;
  Again.Read(Db.get(), 1, 0);
  EXPECT_EQ(Walk(Again, true), (std::vector<int32_t>{105, 110}));
}

TEST_F(UsageMapTest, OutOfWindowPageMovesTheWindow) {
  Make({InlineRow(64, 0, {300 - 0})});
  TJetUsageMap M;
  M.Read(Db.get(), 1, 0);
  M.AddPage(600);  // span 296..600 fits in 472 pages
  EXPECT_EQ(M.MapType, 0);
  EXPECT_EQ(M.StartPage, 296);
  TJetUsageMap Again;
  Again.Read(Db.get(), 1, 0);
  EXPECT_EQ(Again.StartPage, 296);
  EXPECT_EQ(Walk(Again, true), (std::vector<int32_t>{300, 600}));
}

TEST_F(UsageMapTest, WideSpanPromotesToAReferenceMap) {
  Make({InlineRow(64, 100, {100})});
  TJetUsageMap M;
  M.Read(Db.get(), 1, 0);
  M.AddPage(1000);
  EXPECT_EQ(M.MapType, 1);
  EXPECT_EQ(M.StartPage, 0);
  EXPECT_TRUE(M.ContainsPage(100));
  EXPECT_TRUE(M.ContainsPage(1000));
  // The row now points at a new bitmap page at the end of the file.
  auto B = Db->PageChannel->NewPageBuffer();
  Db->PageChannel->ReadPage(*B, 1);
  int32_t Start, End;
  GetDataPageRowBounds(*B, *Db->Format, 0, Start, End);
  EXPECT_EQ(B->GetByteAt(Start), 1);
  int32_t Q = B->GetIntAt(Start + 1);
  EXPECT_EQ(Q, 12);
  EXPECT_EQ(B->GetIntAt(Start + 5), 0);
  Db->PageChannel->ReadPage(*B, Q);
  EXPECT_EQ(B->GetByteAt(0), 0x05);
  EXPECT_EQ(B->GetByteAt(1), 0x01);
  TJetUsageMap Again;
  Again.Read(Db.get(), 1, 0);
  EXPECT_EQ(Walk(Again, true), (std::vector<int32_t>{100, 1000}));
}

TEST_F(UsageMapTest, ReferenceMapPointers) {
  TBytes Bitmap(kPage, 0);
  Bitmap[0] = 0x05;
  Bitmap[1] = 0x01;
  Bitmap[4] = 0x81;                // pages 0 and 7 of the range
  Bitmap[4 + 10] = 0x02;           // page 81
  int32_t P = (kPage - 4) * 8;     // pages per bitmap page
  Make({ReferenceRow({0, 5, 0}), ReferenceRow({3})}, {{5, Bitmap}});
  TJetUsageMap M;
  M.Read(Db.get(), 1, 0);
  EXPECT_EQ(M.MapType, 1);
  EXPECT_EQ(M.EndPage, 3 * P);
  EXPECT_EQ(Walk(M, true), (std::vector<int32_t>{P, P + 7, P + 81}));
  EXPECT_THROW(M.AddPage(3 * P), EJetError);
  M.UpdatePage(3 * P, true, true);  // forced: passed over

  TJetUsageMap Bad;
  try {
    Bad.Read(Db.get(), 1, 1);  // points at page 3, which is no bitmap page
    FAIL();
  } catch (const EJetError& E) {
    EXPECT_EQ(E.Message(), "Looking for usage map at page 3 , but page type is 0");
  }
}

TEST_F(UsageMapTest, GlobalMapCountsPagesAboveItsWindowAsFree) {
  // Pages 20 and 40 lie above the end of the 12-page file.
  Make({InlineRow(13, 0, {20, 40}), InlineRow(13, 0, {})});
  TJetUsageMap M(true);
  M.Read(Db.get(), 1, 0);
  EXPECT_EQ(M.EndPage, 64);
  M.AddPage(80);  // above the window and the file: ignored
  EXPECT_FALSE(M.ContainsPage(80));
  M.RemovePage(100, false);  // allocation far above: the window moves around it
  EXPECT_EQ(M.MapType, 0);
  EXPECT_EQ(M.StartPage, 64);
  EXPECT_TRUE(M.ContainsPage(64));
  EXPECT_TRUE(M.ContainsPage(127));
  EXPECT_FALSE(M.ContainsPage(100));
  EXPECT_FALSE(M.ContainsPage(20));

  TJetUsageMap Empty(true);
  Empty.Read(Db.get(), 1, 1);
  Empty.RemovePage(200, false);  // an empty map: the whole new window is free
  EXPECT_EQ(Empty.StartPage, 200);
  EXPECT_FALSE(Empty.ContainsPage(200));
  EXPECT_TRUE(Empty.ContainsPage(201));
  EXPECT_TRUE(Empty.ContainsPage(263));
  EXPECT_FALSE(Empty.ContainsPage(264));
  TJetUsageMap Again(true);
  Again.Read(Db.get(), 1, 1);
  EXPECT_EQ(Walk(Again, true).size(), 63u);
}

// Free pages of the file are never dropped from the free-page map: moving
// the window past them, or freeing a page outside it, turns the map into a
// reference map that lists them (and none of the pages above the end of
// the file, nor the bitmap page it appends).
TEST_F(UsageMapTest, GlobalMapKeepsTheFreePagesOfTheFile) {
  Make({InlineRow(13, 0, {2, 3, 30}), InlineRow(13, 0, {20})});
  TJetUsageMap M(true);
  M.Read(Db.get(), 1, 0);
  M.RemovePage(100, false);
  EXPECT_EQ(M.MapType, 1);
  EXPECT_EQ(Walk(M, true), (std::vector<int32_t>{2, 3}));
  TJetUsageMap Again(true);
  Again.Read(Db.get(), 1, 0);
  EXPECT_EQ(Again.MapType, 1);
  EXPECT_EQ(Walk(Again, true), (std::vector<int32_t>{2, 3}));

  // A file of 200 pages whose map covers pages 0 to 63 (page 20 free):
  // page 150 freed.
  TJetUsageMap Out(true);
  Out.Read(Db.get(), 1, 1);
  Db->PageChannel->FileLength = 200LL * kPage;
  Out.AddPage(150);
  EXPECT_EQ(Out.MapType, 1);
  EXPECT_EQ(Walk(Out, true), (std::vector<int32_t>{20, 150}));
}

TEST_F(UsageMapTest, CorruptMapRowsRaiseTheEngineError) {
  TBytes BadType = InlineRow(20, 0, {});
  BadType[0] = 7;
  TBytes HugeStart = InlineRow(20, 0, {});
  HugeStart[1] = HugeStart[2] = HugeStart[3] = 0xFF;
  HugeStart[4] = 0x7F;
  TBytes Short{0, 1};
  Make({BadType, HugeStart, Short});
  struct {
    int32_t Page, Row;
    const char* Message;  // nullptr: any EJetError
  } Cases[] = {
      {1, 0, "Unrecognized map type 7"},
      {1, 1, "Invalid usage map start page 2147483647"},
      {1, 2, nullptr},
      {1, 3, nullptr},   // beyond the row table
      {1, -1, nullptr},
      {0, 0, "Invalid usage map page number 0"},
      {-4, 0, "Invalid usage map page number -4"},
      {99, 0, "Invalid page number 99"},
      {2, 0, nullptr},   // not a data page
  };
  for (const auto& C : Cases) {
    TJetUsageMap M;
    try {
      M.Read(Db.get(), C.Page, C.Row);
      ADD_FAILURE() << C.Page << "/" << C.Row;
    } catch (const EJetError& E) {
      if (C.Message) {
        EXPECT_EQ(E.Message(), C.Message);
      }
    }
  }
}

TEST_F(UsageMapTest, RowOffsetsOutsideThePageAreRefused) {
  TBytes P = DataPage({InlineRow(20, 0, {})});
  P[14] = 0xFF;  // row 0 starts at 0x1FFF & 0x1FFF = 8191 > page size
  P[15] = 0x1F;
  Make({}, {{2, P}});
  TJetUsageMap M;
  EXPECT_THROW(M.Read(Db.get(), 2, 0), EJetError);
}

TEST_F(UsageMapTest, ReadFromRowPointer) {
  Make({InlineRow(20, 8, {9}), InlineRow(20, 16, {20})});
  TJetByteBuffer Ptr(0);
  Ptr.PutInt((1 << 8) | 1);  // row 1 of page 1
  Ptr.Rewind();
  TJetUsageMap M;
  M.ReadFromRowPointer(Db.get(), Ptr);
  EXPECT_EQ(M.RowNumber, 1);
  EXPECT_EQ(Walk(M, true), (std::vector<int32_t>{20}));
}

TEST(JetBitSet, NextPrevAndCopy) {
  TJetBitSet S;
  S.SetSize(64);
  for (int I : {0, 9, 63}) S.SetBit(I, true);
  EXPECT_EQ(S.NextSetBit(-1), 0);
  EXPECT_EQ(S.NextSetBit(0), 9);
  EXPECT_EQ(S.NextSetBit(9), 63);
  EXPECT_EQ(S.NextSetBit(63), -1);
  EXPECT_EQ(S.PrevSetBit(64), 63);
  EXPECT_EQ(S.PrevSetBit(63), 9);
  EXPECT_EQ(S.PrevSetBit(0), -1);
  auto C = S.Copy(8, 10);
  EXPECT_EQ(C->Count, 16);
  EXPECT_TRUE(C->GetBit(1));
  EXPECT_FALSE(C->GetBit(0));
  EXPECT_THROW(S.SetBit(64, true), EJetError);
  S.Clear();
  EXPECT_EQ(S.NextSetBit(-1), -1);
}

// The word-at-a-time searches agree with a bit-by-bit walk on sparse and
// dense random sets of many sizes (fixed random start).
TEST(JetBitSet, SearchesAgreeWithABitWalk) {
  std::mt19937 Rng(31);
  for (int32_t Size : {8, 16, 64, 72, 128, 1000, 4096, 32736}) {
    for (double Density : {0.0, 0.0005, 0.05, 0.9}) {
      TJetBitSet S;
      S.SetSize(Size);
      std::vector<bool> Ref(static_cast<size_t>(Size));
      for (int32_t I = 0; I < Size; ++I)
        if (std::uniform_real_distribution<double>(0, 1)(Rng) < Density) {
          S.SetBit(I, true);
          Ref[static_cast<size_t>(I)] = true;
        }
      auto Next = [&](int32_t From) {
        for (int32_t I = std::max(From + 1, 0); I < Size; ++I)
          if (Ref[static_cast<size_t>(I)]) return I;
        return -1;
      };
      auto Prev = [&](int32_t From) {
        for (int32_t I = std::min(From - 1, Size - 1); I >= 0; --I)
          if (Ref[static_cast<size_t>(I)]) return I;
        return -1;
      };
      for (int32_t K = 0; K < 300; ++K) {
        int32_t From = std::uniform_int_distribution<int32_t>(-2, Size + 1)(Rng);
        ASSERT_EQ(S.NextSetBit(From), Next(From)) << Size << " " << From;
        ASSERT_EQ(S.PrevSetBit(From), Prev(From)) << Size << " " << From;
      }
    }
  }
}

}  // namespace
