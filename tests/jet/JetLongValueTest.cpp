// Long values read from LVAL rows of a small page file made here: one row,
// chains over several pages, and the corrupt chains a hostile file may hold.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "common/TestTools.h"
#include "jet/JetDatabase.h"
#include "jet/JetTable.Column.h"

using namespace ax;

namespace {

constexpr int kPage = 4096;

// A Jet4 LVAL page holding Rows, placed from the end of the page backwards.
TBytes LvalPage(const std::vector<TBytes>& Rows) {
  TBytes P(kPage, 0);
  P[0] = 1;
  P[1] = 1;
  std::memcpy(P.data() + 4, "LVAL", 4);
  P[12] = uint8_t(Rows.size());
  int End = kPage;
  for (size_t I = 0; I < Rows.size(); ++I) {
    int Start = End - int(Rows[I].size());
    std::memcpy(P.data() + Start, Rows[I].data(), Rows[I].size());
    P[14 + 2 * I] = uint8_t(Start);
    P[15 + 2 * I] = uint8_t(Start >> 8);
    End = Start;
  }
  return P;
}

TBytes ChainRow(int NextRow, int NextPage, const std::string& Data) {
  TBytes R(4 + Data.size());
  R[0] = uint8_t(NextRow);
  R[1] = uint8_t(NextPage);
  R[2] = uint8_t(NextPage >> 8);
  R[3] = uint8_t(NextPage >> 16);
  std::copy(Data.begin(), Data.end(), R.begin() + 4);
  return R;
}

TBytes Definition(uint32_t Length, uint8_t Kind, int Row, int Page) {
  return TBytes{uint8_t(Length), uint8_t(Length >> 8), uint8_t(Length >> 16), Kind,
                uint8_t(Row), uint8_t(Page), uint8_t(Page >> 8), uint8_t(Page >> 16), 0, 0, 0, 0};
}

// An open page channel over a file of the given pages (page 0 is empty).
class LongValues : public ::testing::Test {
 protected:
  void Build(const std::vector<TBytes>& Pages) {
    ASSERT_FALSE(Dir.Path().empty());
    Path = (Dir / "lval.bin").string();
    {
      TFileStream F(Path, fmCreate);
      TBytes Zero(kPage, 0);
      F.WriteBuffer(Zero);
      for (const auto& P : Pages) F.WriteBuffer(P);
    }
    Db.Format = std::make_unique<TJetFormat>(jtJet4);
    Db.Format->SetCodePage(0);
    Db.FileStream = std::make_unique<TJetFileChannel>(Path, fmOpenRead | fmShareDenyNone);
    Db.PageChannel = std::make_unique<TJetPageChannel>(&Db, Db.FileStream.get(), Db.Format.get());
    Memo = TJetColumn::CreateBare(nullptr, jdtMemo, Db.Format.get());
    Memo->Database = &Db;
    Memo->DataType = std::make_unique<TJetDataType>(jdtMemo, Db.Format.get());
  }
  void TearDown() override {
    Memo.reset();
    Db.PageChannel.reset();
    Db.FileStream.reset();
  }
  std::string Read(const TBytes& Def) {
    TBytes B = Memo->ReadLongValue(Def);
    return std::string(B.begin(), B.end());
  }

  testtools::TTempDir Dir{"ax-jetlv"};
  std::string Path;
  TJetDatabase Db;
  std::unique_ptr<TJetColumn> Memo;
};

}  // namespace

TEST_F(LongValues, SingleRowAndChains) {
  std::string Big(5000, 'x');
  Build({LvalPage({TBytes{'o', 'n', 'e'}, ChainRow(0, 2, "first-"), ChainRow(1, 2, "A")}),
         LvalPage({ChainRow(0, 0, "second"), ChainRow(0, 0, "B")})});
  EXPECT_EQ(Read(Definition(3, 0x40, 0, 1)), "one");
  // a single row shorter than the length claimed gives the row's bytes
  EXPECT_EQ(Read(Definition(100, 0x40, 0, 1)), "one");
  EXPECT_EQ(Read(Definition(12, 0x00, 1, 1)), "first-second");
  // the chain stops when the length is reached, even inside a row
  EXPECT_EQ(Read(Definition(8, 0x00, 1, 1)), "first-se");
  EXPECT_EQ(Read(Definition(2, 0x00, 2, 1)), "AB");
  EXPECT_EQ(Read(Definition(0, 0x00, 0, 0)), "");
  auto V = Memo->ReadValue(Definition(3, 0x40, 0, 1));
  EXPECT_EQ(V->DataType, jdtMemo);
  // the bytes 6F 6E are the one UTF-16 unit U+6E6F; the odd last byte is no character
  EXPECT_EQ(V->GetAsString(), "\xE6\xB9\xAF");
}

TEST_F(LongValues, CorruptChainsRaise) {
  Build({LvalPage({ChainRow(0, 1, "loop"), ChainRow(0, 0, "end"), TBytes{1, 2, 3}})});
  struct Case { const char* What; TBytes Def; } Cases[] = {
      {"a row that points to itself", Definition(50, 0x00, 0, 1)},
      {"a chain that ends before the length", Definition(50, 0x00, 1, 1)},
      {"a chain row without data", Definition(5, 0x00, 2, 1)},
      {"a row number past the page's rows", Definition(5, 0x00, 9, 1)},
      {"a page past the end of the file", Definition(5, 0x40, 0, 7)},
      {"the header page as an LVAL page", Definition(5, 0x40, 0, 0)},
      {"a definition of 11 bytes", TBytes(11, 0)},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.What);
    EXPECT_THROW(Memo->ReadLongValue(C.Def), EJetError);
  }
  // a chain claiming the largest length ends after one row: an error, and
  // no buffer of the claimed size is made up front
  TBytes Huge = Definition(0x3FFFFFFF, 0x00, 1, 1);
  EXPECT_THROW(Memo->ReadLongValue(Huge), EJetError);
}

TEST_F(LongValues, OnlyWholeChainsOnLongValuePagesAreFreed) {
  // Page 1 holds LVAL rows; page 2 is a data page of some table (no LVAL
  // tag) that a damaged definition may point into.
  TBytes Data = LvalPage({ChainRow(0, 0, "table row")});
  std::memcpy(Data.data() + 4, "\x05\x00\x00\x00", 4);
  Build({LvalPage({ChainRow(1, 1, "first-"), ChainRow(0, 0, "second"), ChainRow(0, 2, "hop-"),
                   TBytes{'o', 'n', 'e'}}),
         Data});
  std::vector<TJetRowId> Rows;
  ASSERT_TRUE(Memo->LongValueRowsToFree(Definition(12, 0x00, 0, 1), true, Rows));
  ASSERT_EQ(Rows.size(), 2u);
  EXPECT_EQ(Rows[0].Page, 1);
  EXPECT_EQ(Rows[0].Row, 0);
  EXPECT_EQ(Rows[1].Row, 1);
  ASSERT_TRUE(Memo->LongValueRowsToFree(Definition(3, 0x40, 3, 1), true, Rows));
  EXPECT_EQ(Rows.size(), 1u);
  struct Case { const char* What; TBytes Def; } Cases[] = {
      {"a chain that continues on another table's page", Definition(9, 0x00, 2, 1)},
      {"a single row on another table's page", Definition(5, 0x40, 0, 2)},
      {"a chain that ends before its length", Definition(50, 0x00, 0, 1)},
      {"a row past the page's rows", Definition(5, 0x40, 9, 1)},
      {"an inline value", TBytes{3, 0, 0, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 'a', 'b', 'c'}},
      {"an empty value", Definition(0, 0x40, 0, 1)},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.What);
    EXPECT_FALSE(Memo->LongValueRowsToFree(C.Def, true, Rows));
    EXPECT_TRUE(Rows.empty());
  }
}
