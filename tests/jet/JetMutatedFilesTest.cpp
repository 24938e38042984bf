// Damaged copies of sample files (truncated, or with bytes flipped) either
// read or fail with EJetError: never another error, a crash or a hang. The
// copies are made in a temporary folder with a fixed random start, so a failure
// names the mutation that caused it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <random>
#include <string>
#include <vector>

#include "JetTestFiles.h"
#include "JetWriteTools.h"
#include "common/Samples.h"
#include "jet/JetCursor.h"
#include "jet/JetDatabase.h"
#include "jet/JetTable.h"

using namespace ax;
namespace fs = std::filesystem;

namespace {

void WriteAll(const fs::path& P, const std::vector<uint8_t>& Bytes, size_t Length) {
  std::ofstream Out(P, std::ios::binary | std::ios::trunc);
  Out.write(reinterpret_cast<const char*>(Bytes.data()), static_cast<std::streamsize>(Length));
}

// Opens the file and reads every row of every table, the catalog included.
// Returns "" when everything read, the EJetError message when the engine
// refused the file, and a description of any other failure.
std::string OpenAndReadAll(const fs::path& P) {
  return jettest::EngineOutcome([&] {
    jettest::TOpenDb O(P);
    TJetDatabase* Db = O.Db;
    std::vector<std::string> Names = Db->GetTableNames(true);
    Names.push_back("MSysObjects");
    for (const std::string& Name : Names) {
      TJetTable* T = Db->GetTable(Name);
      TJetCursor C(T);
      while (C.Next()) C.GetCurrentRow(nullptr);
    }
    for (auto& Q : Db->Queries) {
      try {
        Q->GetSQL();
      } catch (const EJetError&) {
      }
    }
  });
}

// The random start of the damage, and the number of damaged copies:
// ACCESS_MUTATION_SEED and ACCESS_MUTATION_ROUNDS replace the fixed ones.
uint32_t MutationSeed(uint32_t Fixed) {
  const char* Text = std::getenv("ACCESS_MUTATION_SEED");
  return Text ? static_cast<uint32_t>(std::strtoul(Text, nullptr, 10)) : Fixed;
}

int32_t MutationRounds(int32_t Fixed) {
  const char* Text = std::getenv("ACCESS_MUTATION_ROUNDS");
  return Text ? std::atoi(Text) : Fixed;
}

bool IsEngineOutcome(const std::string& R) { return R.empty() || R.rfind("EJetError: ", 0) == 0; }

// One small file of each row layout and page size.
const char* const kFiles[] = {
    "V1997/testV1997.mdb",
    "V2000/overflowTestV2000.mdb",
    "V2007/linkeeTest.accdb",
    "V2010/calcFieldTestV2010.accdb",
};

}  // namespace

TEST(JetMutatedFiles, TruncatedCopies) {
  ACCESS_REQUIRE_SAMPLES();
  testtools::TTempDir Dir("ax-jetmut");
  for (const char* F : kFiles) {
    std::vector<uint8_t> Bytes = jettest::ReadFileBytes(jettest::Sample(F));
    ASSERT_FALSE(Bytes.empty()) << F;
    const size_t Page = Bytes[20] == 0 ? 2048 : 4096;
    std::vector<size_t> Lengths = {0, 20, 21, 512, Page - 1, Page, Page + 7, 2 * Page, 3 * Page + 100};
    for (size_t K = 4; K < Bytes.size() / Page; K += 7) Lengths.push_back(K * Page);
    Lengths.push_back(Bytes.size() - 1);
    for (size_t L : Lengths) {
      if (L > Bytes.size()) continue;
      fs::path P = Dir / "truncated.mdb";
      WriteAll(P, Bytes, L);
      std::string R = OpenAndReadAll(P);
      EXPECT_TRUE(IsEngineOutcome(R)) << F << " cut to " << L << " bytes: " << R;
      if (L <= 20) {
        EXPECT_EQ(R, "EJetError: Empty database file") << F;
      }
    }
  }
}

TEST(JetMutatedFiles, BitFlippedCopies) {
  ACCESS_REQUIRE_SAMPLES();
  testtools::TTempDir Dir("ax-jetmut");
  // A fixed random start gives the same copies every run; ACCESS_MUTATION_SEED and
  // ACCESS_MUTATION_ROUNDS allow longer runs with other copies by hand.
  std::mt19937 Rng(MutationSeed(20240611u));
  const int32_t Rounds = MutationRounds(60);
  int32_t Refused = 0, Read = 0;
  for (const char* F : kFiles) {
    const std::vector<uint8_t> Original = jettest::ReadFileBytes(jettest::Sample(F));
    const size_t Page = Original[20] == 0 ? 2048 : 4096;
    const size_t Pages = Original.size() / Page;
    for (int32_t Round = 0; Round < Rounds; ++Round) {
      std::vector<uint8_t> Bytes = Original;
      // Damage one page: the header, the catalog's definition and the first
      // pages are where structure lies, so they are picked more often.
      size_t P = Round % 3 == 0 ? Rng() % 4 : Rng() % Pages;
      int32_t Flips = 1 + static_cast<int32_t>(Rng() % 8);
      std::string What;
      for (int32_t I = 0; I < Flips; ++I) {
        size_t At = P * Page + Rng() % Page;
        uint8_t Mask = static_cast<uint8_t>(1u << (Rng() % 8));
        if (Rng() % 4 == 0) Mask = static_cast<uint8_t>(Rng() | 1);
        Bytes[At] ^= Mask;
        What += " " + std::to_string(At) + "^" + std::to_string(Mask);
      }
      fs::path Path = Dir / "flipped.mdb";
      WriteAll(Path, Bytes, Bytes.size());
      std::string R = OpenAndReadAll(Path);
      EXPECT_TRUE(IsEngineOutcome(R)) << F << " with" << What << ": " << R;
      (R.empty() ? Read : Refused) += 1;
    }
  }
  // Both outcomes occur: the damage is neither always harmless nor always fatal.
  EXPECT_GT(Refused, 0);
  EXPECT_GT(Read, 0);
}

namespace {

// Every row of every user table as text, sorted per table ("table|v|v|..."),
// or "refused: <message>" when the engine cannot read them all.
struct TRowsVerdict {
  std::string Refused;
  std::multiset<std::string> Rows;
};

std::string RowLine(const std::string& Table, TJetColumnSet& Row) {
  std::string Line = Table;
  for (int32_t I = 0; I < Row.GetCount(); ++I) {
    TJetValue* X = Row.PeekValue(I);
    Line += "|" + (X && !X->IsNull() ? X->GetAsString() : std::string("<null>"));
  }
  return Line;
}

TRowsVerdict ReadRows(const fs::path& P) {
  TRowsVerdict V;
  std::multiset<std::string> Rows;
  const std::string R = jettest::EngineOutcome([&] {
    jettest::TOpenDb O(P);
    for (const std::string& Name : O.Db->GetTableNames(false)) {
      TJetCursor C(O.Db->GetTable(Name));
      while (C.Next()) {
        Rows.insert(RowLine(Name, *C.GetCurrentRow(nullptr)));
      }
    }
  });
  if (R.empty())
    V.Rows = std::move(Rows);
  else
    V.Refused = R;
  return V;
}

// jetdump's index check passes on the file.
bool IndexesCheckOut(const fs::path& P) {
#ifdef JETDUMP_PATH
  return testtools::RunCommand(std::string(JETDUMP_PATH) + " --check-indexes '" + P.string() + "' >/dev/null 2>&1").Ok();
#else
  (void)P;
  return true;
#endif
}

// The data pages a table owns, by its usage map.
std::vector<int32_t> OwnedDataPages(const fs::path& P, const std::string& Table) {
  std::vector<int32_t> Pages;
  jettest::TOpenDb O(P);
  TJetTable* T = O.Db->GetTable(Table);
  T->Connect();
  auto Page = O.Db->AcquireBuffer();
  for (int32_t N = T->OwnedPages->GetNextPage(-1, true); N >= 0 && Pages.size() < 64;
       N = T->OwnedPages->GetNextPage(N, true)) {
    O.Db->PageChannel->ReadPage(*Page, N);
    if (Page->GetByteAt(0) == 1) Pages.push_back(N);
  }
  O.Db->ReleaseBuffer(std::move(Page));
  return Pages;
}

}  // namespace

// Writes on damaged copies never make a file worse: a write either is
// refused with an engine error, leaving the file byte for byte as it was,
// or it succeeds and every row it did not touch reads as before (when the
// rows read before), and jetdump's index check passes afterwards when it
// passed before. The damage is aimed at the pages a write uses: the data
// pages of the table written (their header, their row count, or any bytes),
// its usage maps (listing another table's page) and its definition.
// ACCESS_MUTATION_SEED and ACCESS_MUTATION_ROUNDS give other and longer runs.
TEST(JetMutatedFiles, WritesOnDamagedCopies) {
  ACCESS_REQUIRE_SAMPLES();
  testtools::TTempDir Dir("ax-jetmutw");
  std::mt19937 Rng(MutationSeed(20261212u));
  const int32_t Rounds = MutationRounds(40);
  int32_t Refused = 0, Written = 0;
  for (const char* F : {"V1997/indexTestV1997.mdb", "V2003/indexTestV2003.mdb", "V2010/indexTestV2010.accdb"}) {
    const fs::path Sample = jettest::Sample(F);
    const std::vector<uint8_t> Original = jettest::ReadFileBytes(Sample);
    const size_t Page = Original[20] == 0 ? 2048 : 4096;
    const char* const Tables[] = {"Table1", "Table2", "Table3"};
    std::map<std::string, std::vector<int32_t>> DataPages;
    std::map<std::string, int32_t> Definitions;
    {
      jettest::TOpenDb O(Sample);
      for (const char* T : Tables) Definitions[T] = O.Db->GetTable(T)->DefinitionPage;
    }
    for (const char* T : Tables) DataPages[T] = OwnedDataPages(Sample, T);
    for (int32_t Round = 0; Round < Rounds; ++Round) {
      const std::string Table = Tables[Rng() % 3];
      std::vector<uint8_t> Bytes = Original;
      const std::vector<int32_t>& Own = DataPages[Table];
      std::string What = Table;
      const int32_t Kind = static_cast<int32_t>(Rng() % 5);
      const size_t P = Kind == 3 || Own.empty() ? size_t(Definitions[Table]) : size_t(Own[Rng() % Own.size()]);
      const fs::path Path = Dir / "damaged.mdb";
      if (Kind == 0) {
        // the table's usage maps list another table's data page (written
        // by the engine itself, through the maps of the table)
        std::vector<std::string> Others;
        for (const char* X : Tables)
          if (Table != X) Others.push_back(X);
        const std::string U = Others[Rng() % Others.size()];
        const int32_t Foreign = DataPages[U].empty() ? -1 : DataPages[U][0];
        WriteAll(Path, Bytes, Bytes.size());
        if (Foreign >= 0) {
          jettest::TWritableDb W(Path.string());
          TJetTable* T = W.Db->GetTable(Table);
          T->Connect();
          W.Db->BeginUpdate(true);
          T->OwnedPages->AddPage(Foreign);
          T->FreeSpacePages->AddPage(Foreign);
          W.Db->CommitUpdate();
          W.Db->Close();
        }
        Bytes = jettest::ReadFileBytes(Path);
        What += " lists page " + std::to_string(Foreign) + " of " + U;
      } else if (Kind == 4) {
        // a row count lowered by one: the last row drops out of the table
        const size_t At = P * Page + (Page == 2048 ? 8 : 12);
        if (Bytes[At] > 0) --Bytes[At];
        What += " page " + std::to_string(P) + " row count lowered";
      } else {
        // bytes of the page's header and row offsets (kind 1) or anywhere
        const int32_t Flips = 1 + static_cast<int32_t>(Rng() % 4);
        for (int32_t I = 0; I < Flips; ++I) {
          const size_t At = P * Page + (Kind == 1 ? Rng() % 24 : Rng() % Page);
          const uint8_t Mask = static_cast<uint8_t>(Rng() | 1);
          Bytes[At] ^= Mask;
          What += " " + std::to_string(At) + "^" + std::to_string(Mask);
        }
      }
      WriteAll(Path, Bytes, Bytes.size());
      const TRowsVerdict Before = ReadRows(Path);
      const bool CleanBefore = IndexesCheckOut(Path);
      // The write: an add, an update of a column outside every key, or a
      // delete of a row nothing refers to (the table's first row).
      const int32_t Op = static_cast<int32_t>(Rng() % 3);
      const std::string Id = std::to_string(500 + Round);
      char Did = 0;  // 'a' added, 'u' updated, 'd' deleted, 0 no row to change
      std::string Touched;
      const std::string Outcome = jettest::EngineOutcome([&] {
        jettest::TWritableDb W(Path.string());
        TJetTable* T = W.Db->GetTable(Table);
        // A damaged column name leaves nothing for the write to set.
        bool Named = false;
        for (TJetColumn* C : T->GetColumns()->Items) Named = Named || C->Name == "data";
        if (!Named) return;
        if (Op == 0 || (Op == 2 && Table != "Table1")) {
          auto Row = Table == "Table1"
                         ? jettest::RowSet(T, {{"id", Id}, {"otherfk1", "0"}, {"otherfk2", "10"},
                                               {"otherfk3", "0"}, {"data", "written " + Id}})
                         : jettest::RowSet(T, {{"id", Id}, {"data", "written " + Id}});
          T->AddRow(*Row);
          Did = 'a';
        } else {
          TJetCursor C(T);
          if (!C.Next()) return;
          Touched = RowLine(Table, *C.GetCurrentRow(nullptr));
          if (Op == 1) {
            T->UpdateRow(C.CurrentRowId, *jettest::RowSet(T, {{"data", "written " + Id}}, true));
            Did = 'u';
          } else {
            T->DeleteRow(C.CurrentRowId);
            Did = 'd';
          }
        }
        W.Db->Close();
      });
      SCOPED_TRACE(std::string(F) + " round " + std::to_string(Round) + " op " + std::to_string(Op) + ": " + What);
      ASSERT_TRUE(IsEngineOutcome(Outcome)) << Outcome;
      if (!Outcome.empty()) {
        ++Refused;
        EXPECT_TRUE(jettest::ReadFileBytes(Path) == Bytes) << "refused (" << Outcome << ") but changed";
        continue;
      }
      ++Written;
      const TRowsVerdict After = ReadRows(Path);
      if (Before.Refused.empty()) {
        EXPECT_EQ(After.Refused, "") << "the rows read before the write";
        std::multiset<std::string> Expected = Before.Rows;
        if (!Touched.empty() && Expected.count(Touched)) Expected.erase(Expected.find(Touched));
        for (const std::string& R : Expected)
          EXPECT_EQ(After.Rows.count(R), Expected.count(R)) << "untouched row " << R;
        // and what the write reported done is there to be read
        if (Did) {
          EXPECT_EQ(After.Rows.size() + (Did == 'd' ? 1 : 0), Before.Rows.size() + (Did == 'a' ? 1 : 0));
          bool Found = Did == 'd';
          for (const std::string& R : After.Rows) Found = Found || R.find("written " + Id) != std::string::npos;
          EXPECT_TRUE(Found) << "the row written";
        }
      }
      if (CleanBefore) EXPECT_TRUE(IndexesCheckOut(Path)) << "the index check passed before the write";
    }
  }
  EXPECT_GT(Refused, 0);
  EXPECT_GT(Written, 0);
}

// The check a write makes of a page before using it refuses no page of the
// sample files: every data page a table's usage map lists is its own and
// has a sound header.
TEST(JetMutatedFiles, EverySampleDataPagePassesTheWriteCheck) {
  ACCESS_REQUIRE_SAMPLES();
  int32_t Checked = 0;
  for (const fs::path& F : jettest::SampleFilesButBench()) {
    SCOPED_TRACE(F.string());
    std::string R = jettest::EngineOutcome([&] {
      jettest::TOpenDb O(F);
      std::vector<std::string> Names = O.Db->GetTableNames(true);
      Names.push_back("MSysObjects");
      for (const std::string& Name : Names) {
        TJetTable* T = O.Db->GetTable(Name);
        T->Connect();
        if (!T->OwnedPages) continue;
        auto Page = O.Db->AcquireBuffer();
        for (int32_t N = T->OwnedPages->GetNextPage(-1, true); N >= 0; N = T->OwnedPages->GetNextPage(N, true)) {
          O.Db->PageChannel->ReadPage(*Page, N);
          if (Page->GetByteAt(0) != 1) continue;  // usage maps may list other pages
          T->CheckPageForWrite(*Page, N, true);
          ++Checked;
        }
        O.Db->ReleaseBuffer(std::move(Page));
        T->CheckDefinitionForWrite();
      }
    });
    EXPECT_EQ(R, "");
  }
  EXPECT_GT(Checked, 100);
}

// A row count lowered by damage hides the page's last rows; a new row would
// be put over them. The write is refused and the file stays as it was, so
// that the rows can still be recovered.
TEST(JetMutatedFiles, AWriteOnAPageWithALoweredRowCountIsRefused) {
  ACCESS_REQUIRE_SAMPLES();
  for (const char* F : {"V1997/indexTestV1997.mdb", "V2003/indexTestV2003.mdb"}) {
    SCOPED_TRACE(F);
    testtools::TTempDir Dir("ax-jetmutc");
    const std::string Path = jettest::CopyInto(Dir, jettest::Sample(F));
    const int32_t P = OwnedDataPages(Path, "Table3").at(0);
    const bool Jet3 = std::string(F).find("1997") != std::string::npos;
    const int64_t At = int64_t(P) * (Jet3 ? 2048 : 4096) + (Jet3 ? 8 : 12);
    const uint8_t Count = jettest::ReadFileBytes(Path)[size_t(At)];
    ASSERT_EQ(Count, 4);
    jettest::PatchFile(Path, At, {uint8_t(Count - 1)});
    const auto Before = jettest::ReadFileBytes(Path);
    const std::string Outcome = jettest::EngineOutcome([&] {
      jettest::TWritableDb W(Path);
      TJetTable* T = W.Db->GetTable("Table3");
      T->AddRow(*jettest::RowSet(T, {{"id", "77"}, {"data", "new"}}));
      W.Db->Close();
    });
    EXPECT_EQ(Outcome, "EJetError: Database corrupted, data page " + std::to_string(P) +
                           " of table \"Table3\" has a damaged free space count");
    EXPECT_TRUE(jettest::ReadFileBytes(Path) == Before);
  }
}

// A variable column whose offset-table entry is damaged would have its new
// values written where no reader finds them: the write is refused and the
// file stays as it was.
TEST(JetMutatedFiles, AWriteToATableWithADamagedColumnLayoutIsRefused) {
  ACCESS_REQUIRE_SAMPLES();
  for (const char* F : {"V1997/indexTestV1997.mdb", "V2003/indexTestV2003.mdb", "V2010/indexTestV2010.accdb"}) {
    SCOPED_TRACE(F);
    testtools::TTempDir Dir("ax-jetmutl");
    const std::string Path = jettest::CopyInto(Dir, jettest::Sample(F));
    const jettest::TColumnDescriptorAt D = jettest::ColumnDescriptorAt(Path, "Table2", "data");
    ASSERT_GE(D.Descriptor, 0);
    jettest::PatchFile(Path, D.Descriptor + D.VarIndexOffset, {0x00, 0x01});
    const auto Before = jettest::ReadFileBytes(Path);
    for (int32_t Op = 0; Op < 2; ++Op) {
      const std::string Outcome = jettest::EngineOutcome([&] {
        jettest::TWritableDb W(Path);
        TJetTable* T = W.Db->GetTable("Table2");
        if (Op == 0) {
          T->AddRow(*jettest::RowSet(T, {{"id", "77"}, {"data", "new"}}));
        } else {
          TJetCursor C(T);
          ASSERT_TRUE(C.Next());
          T->UpdateRow(C.CurrentRowId, *jettest::RowSet(T, {{"data", "changed"}}, true));
        }
        W.Db->Close();
      });
      EXPECT_EQ(Outcome, "EJetError: Database corrupted, column \"data\" of table \"Table2\" has a damaged layout");
      EXPECT_TRUE(jettest::ReadFileBytes(Path) == Before);
    }
  }
}

namespace {

// The index pages of a table's indexes (their usage maps), root first for
// each index, and the file's empty leaf pages of other tables' indexes.
struct TIndexPages {
  std::vector<int32_t> Roots;
  std::vector<int32_t> Others;       // every index page of the table but the roots
  std::vector<int32_t> EmptyLeaves;  // of other tables
};

TIndexPages IndexPagesOf(const fs::path& P, const std::string& Table, size_t PageSize) {
  TIndexPages R;
  const std::vector<uint8_t> Bytes = jettest::ReadFileBytes(P);
  jettest::TOpenDb O(P);
  TJetTable* T = O.Db->GetTable(Table);
  T->Connect();
  std::set<int32_t> Own;
  for (const auto& D : T->IndexDatas) {
    R.Roots.push_back(D->RootPage);
    for (int32_t N = D->OwnedPages->GetNextPage(-1, true); N >= 0; N = D->OwnedPages->GetNextPage(N, true))
      if (N != D->RootPage && (Bytes[size_t(N) * PageSize] == 3 || Bytes[size_t(N) * PageSize] == 4))
        Own.insert(N);
  }
  R.Others.assign(Own.begin(), Own.end());
  const int32_t Mask = PageSize == 2048 ? 22 : 27, MaskSize = PageSize == 2048 ? 226 : 453;
  for (size_t N = 1; N < Bytes.size() / PageSize; ++N) {
    const uint8_t* Page = &Bytes[N * PageSize];
    if (Page[0] != 4 || Own.count(int32_t(N))) continue;
    bool Empty = true;
    for (int32_t I = 0; I < MaskSize && Empty; ++I) Empty = Page[Mask + I] == 0;
    if (Empty) R.EmptyLeaves.push_back(int32_t(N));
  }
  return R;
}

}  // namespace

// Writes through damaged index pages never crash and never make a file
// worse: an index grown to several levels has one of its pages overwritten
// with another page of the table's indexes or with an empty leaf of another
// table (one page copied over another), or has bytes of one of its pages
// flipped; then a row is added, changed in its indexed column, or deleted.
// The write is refused with an engine error and leaves the file byte for
// byte as it was, or succeeds with the row written. ACCESS_MUTATION_SEED and
// ACCESS_MUTATION_ROUNDS give other and longer runs.
TEST(JetMutatedFiles, WritesThroughDamagedIndexPages) {
  ACCESS_REQUIRE_SAMPLES();
  testtools::TTempDir Dir("ax-jetmuti");
  std::mt19937 Rng(MutationSeed(20261213u));
  const int32_t Rounds = MutationRounds(40);
  int32_t Refused = 0, Written = 0, Corrupted = 0;
  for (const char* F : {"V1997/testV1997.mdb", "V2010/testV2010.accdb"}) {
    // The Table1 of the sample, its text index B grown to three levels by
    // rows with long values.
    const fs::path Grown = Dir / ("grown-" + fs::path(F).filename().string());
    fs::copy_file(jettest::Sample(F), Grown, fs::copy_options::overwrite_existing);
    fs::permissions(Grown, fs::perms::owner_read | fs::perms::owner_write);
    const bool Jet3 = std::string(F).find("1997") != std::string::npos;
    const size_t Page = Jet3 ? 2048 : 4096;
    // B holds 100 bytes: 100 characters in Jet3, 50 in later versions; a
    // written value adds up to 6 characters to the row's text.
    const int32_t Rows = Jet3 ? 400 : 3000;
    const size_t Length = Jet3 ? 90 : 42;
    auto LongText = [Length](int32_t N) {
      std::string S = "b" + std::to_string(100000 + (N * 7919) % 100000);
      return S + std::string(Length - S.size(), 'x');
    };
    {
      jettest::TWritableDb W(Grown.string());
      TJetTable* T = W.Db->GetTable("Table1");
      W.Db->BeginUpdate(true);
      for (int32_t N = 0; N < Rows; ++N)
        T->AddRow(*jettest::RowSet(T, {{"A", "a" + std::to_string(N)}, {"B", LongText(N)}}));
      W.Db->CommitUpdate();
      W.Db->Close();
    }
    const TIndexPages Pages = IndexPagesOf(Grown, "Table1", Page);
    ASSERT_GT(Pages.Others.size(), 20u) << F;
    ASSERT_FALSE(Pages.EmptyLeaves.empty()) << F;
    const std::vector<uint8_t> Original = jettest::ReadFileBytes(Grown);
    for (int32_t Round = 0; Round < Rounds; ++Round) {
      std::vector<uint8_t> Bytes = Original;
      const int32_t Target = Pages.Others[Rng() % Pages.Others.size()];
      const int32_t Kind = static_cast<int32_t>(Rng() % 3);
      std::string What = "page " + std::to_string(Target);
      if (Kind < 2) {
        const std::vector<int32_t>& From = Kind == 0 ? Pages.Others : Pages.EmptyLeaves;
        const int32_t Source = From[Rng() % From.size()];
        std::copy_n(Original.begin() + ptrdiff_t(size_t(Source) * Page), Page, Bytes.begin() + ptrdiff_t(size_t(Target) * Page));
        What += " overwritten with page " + std::to_string(Source);
      } else {
        const int32_t Flips = 1 + static_cast<int32_t>(Rng() % 4);
        for (int32_t I = 0; I < Flips; ++I) {
          const size_t At = size_t(Target) * Page + Rng() % Page;
          const uint8_t Mask = static_cast<uint8_t>(Rng() | 1);
          Bytes[At] ^= Mask;
          What += " " + std::to_string(At) + "^" + std::to_string(Mask);
        }
      }
      const fs::path Path = Dir / "damaged.mdb";
      WriteAll(Path, Bytes, Bytes.size());
      // An add, a change of the indexed text, or a delete, at a key spread
      // over the index.
      const int32_t Op = static_cast<int32_t>(Rng() % 3);
      const int32_t Key = static_cast<int32_t>(Rng() % uint32_t(Rows));
      const std::string Marker = "w" + std::to_string(Round);
      bool Did = false;
      const std::string Outcome = jettest::EngineOutcome([&] {
        jettest::TWritableDb W(Path.string());
        TJetTable* T = W.Db->GetTable("Table1");
        if (Op == 0) {
          T->AddRow(*jettest::RowSet(T, {{"A", Marker}, {"B", LongText(Key) + "y"}}));
        } else {
          TJetCursor C(T);
          bool Found = false;
          while (!Found && C.Next()) {
            auto Row = C.GetCurrentRow(nullptr);
            const TJetValue* A = Row->FindValue("A");
            Found = A && !A->IsNull() && A->GetAsString() == "a" + std::to_string(Key);
          }
          if (!Found) return;
          if (Op == 1)
            T->UpdateRow(C.CurrentRowId, *jettest::RowSet(T, {{"B", Marker + LongText(Key)}}, true));
          else
            T->DeleteRow(C.CurrentRowId);
        }
        Did = true;
        W.Db->Close();
      });
      SCOPED_TRACE(std::string(F) + " round " + std::to_string(Round) + " op " + std::to_string(Op) + " key " +
                   std::to_string(Key) + ": " + What);
      ASSERT_TRUE(IsEngineOutcome(Outcome)) << Outcome;
      if (!Outcome.empty()) {
        ++Refused;
        if (Outcome.find("Database corrupted") != std::string::npos) ++Corrupted;
        EXPECT_TRUE(jettest::ReadFileBytes(Path) == Bytes) << "refused (" << Outcome << ") but changed";
        continue;
      }
      if (!Did) continue;
      ++Written;
      // What the write reported done is there to be read.
      const TRowsVerdict After = ReadRows(Path);
      ASSERT_EQ(After.Refused, "");
      const std::string Row = "|a" + std::to_string(Key) + "|";
      bool Found = false, KeyFound = false;
      for (const std::string& R : After.Rows) {
        Found = Found || R.find(Marker) != std::string::npos;
        KeyFound = KeyFound || R.find(Row) != std::string::npos;
      }
      if (Op == 2)
        EXPECT_FALSE(KeyFound) << "the row deleted";
      else
        EXPECT_TRUE(Found) << "the row written";
    }
  }
  EXPECT_GT(Refused, 0);
  EXPECT_GT(Corrupted, 0);
  EXPECT_GT(Written, 0);
}
