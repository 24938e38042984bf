#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "JetTestFiles.h"
#include "common/Samples.h"
#include "common/TestTools.h"
#include "core/CREncoding.h"
#include "jet/JetCursor.h"
#include "jet/JetDatabase.h"
#include "jet/JetTable.h"

namespace {

using namespace ax;
using namespace jettest;
namespace fs = std::filesystem;

// Rewrites bytes of a file's header page, which is stored masked.
void PatchHeader(const std::string& File, int32_t Offset, const TBytes& Plain, bool Masked) {
  TBytes Stored = Plain;
  for (size_t I = 0; I < Stored.size(); ++I) {
    const int32_t Pos = Offset + static_cast<int32_t>(I);
    if (Masked && Pos >= 24 && Pos < 24 + 126)
      Stored[I] ^= HeaderMaskTable()[static_cast<size_t>(Pos - 24)];
  }
  PatchFile(File, Offset, Stored);
}

std::string OpenError(const std::string& File) {
  TJetDatabase Db;
  try {
    Db.Open(File);
  } catch (const EJetError& E) {
    return E.Message();
  }
  return "";
}

TEST(JetDatabase, RefusesMissingEmptyEncryptedAndMsisamFiles) {
  ACCESS_REQUIRE_SAMPLES();
  testtools::TTempDir D("ax-jetdb");
  const std::string Missing = (D / "nope.mdb").string();
  EXPECT_EQ(OpenError(Missing), "Database file does not exist: " + Missing);

  std::string Empty = (D / "empty.mdb").string();
  std::ofstream(Empty).close();
  EXPECT_EQ(OpenError(Empty), "Empty database file");

  std::string V4 = CopyInto(D, Sample("V2000/testV2000.mdb"), "v4.mdb");
  PatchHeader(V4, 20, {4}, false);
  EXPECT_EQ(OpenError(V4), "Unsupported database verson");

  for (const char* Rel : {"V1997/testV1997.mdb", "V2000/testV2000.mdb", "V2010/testV2010.accdb"}) {
    std::string Enc = CopyInto(D, Sample(Rel), "enc_" + fs::path(Rel).filename().string());
    PatchHeader(Enc, 62, {0x01, 0x02, 0x03, 0x04}, true);
    EXPECT_EQ(OpenError(Enc), "Encrypted databases are not supported yet") << Rel;
  }

  std::string Msisam = CopyInto(D, Sample("V2000/testV2000.mdb"), "msisam.mdb");
  const char* Sig = "MSISAM Database";
  PatchHeader(Msisam, 4, TBytes(Sig, Sig + 15), false);
  EXPECT_EQ(OpenError(Msisam), "Unknown codec type");
}

// The user tables of every sample file are those mdbtools lists.
TEST(JetDatabase, ListsTheSameUserTablesAsMdbtools) {
  ACCESS_REQUIRE_SAMPLES();
  if (!testtools::RunCommand("command -v mdb-tables").Ok()) GTEST_SKIP() << "mdb-tables is not installed";
  for (const auto& Path : testdata::AllSampleFiles()) {
    const testtools::TCommandResult Listed = testtools::RunCommand("mdb-tables -1 '" + Path.string() + "'");
    EXPECT_TRUE(Listed.Ok()) << Path;
    std::set<std::string> Expected;
    for (const std::string& Name : testtools::SplitLines(Listed.Out))
      if (!Name.empty()) Expected.insert(Name);
    TJetDatabase Db;
    try {
      Db.Open(Path.string());
    } catch (const Exception& E) {
      ADD_FAILURE() << Path << ": " << E.Message();
      continue;
    }
    auto Names = Db.GetTableNames();
    std::set<std::string> Got(Names.begin(), Names.end());
    EXPECT_EQ(Got, Expected) << Path;
    EXPECT_EQ(Got.size(), Names.size()) << Path;
  }
}

TEST(JetDatabase, FindsTablesIgnoringCaseAndCachesThem) {
  ACCESS_REQUIRE_SAMPLES();
  for (const char* Rel : {"V1997/testV1997.mdb", "V2003/testV2003.mdb", "V2007/testV2007.accdb"}) {
    TJetDatabase Db;
    Db.Open(Sample(Rel).string());
    EXPECT_EQ(Db.UseCatalogScan, Db.Format->EngineType == jtJet3);
    EXPECT_NE(Db.TablesParentId, 0);
    ASSERT_NE(Db.CatalogTable, nullptr);
    TJetTable* A = Db.GetTable("Table1");
    TJetTable* B = Db.GetTable("TABLE1");
    TJetTable* C = Db.GetTable("table1");
    EXPECT_EQ(A, B);
    EXPECT_EQ(A, C);
    EXPECT_EQ(A->Name, "Table1");
    EXPECT_EQ(Db.TableCache->GetTable(A->GetDefinitionPage()), A);
    try {
      Db.GetTable("NoSuchTable");
      ADD_FAILURE();
    } catch (const EJetError& E) {
      EXPECT_EQ(E.Message(), "Table \"NoSuchTable\" is not found in the system catalog");
    }
  }
}

TEST(JetDatabase, HeaderSettingsAndCharacterSet) {
  ACCESS_REQUIRE_SAMPLES();
  TJetDatabase Db;
  Db.SetCharSet(acCP1251);
  EXPECT_EQ(Db.CodePage, 1251);
  Db.Open(Sample("V1997/testV1997.mdb").string());
  EXPECT_EQ(Db.HeaderCodePage, 1252);
  EXPECT_EQ(Db.SortOrder, General97SortOrder);
  // The connection's character set decides Jet3 text.
  EXPECT_EQ(Db.Format->CodePage, 1251);
  // Without one, the header's code page, not the system's.
  Db.SetCharSet(acDefault);
  EXPECT_EQ(Db.Format->CodePage, 1252);
  EXPECT_EQ(Db.Format->TextEncoding, Encoding::GetEncoding(1252));

  TJetDatabase Db4;
  Db4.SetCharSet(acCP1252);
  Db4.Open(Sample("V2010/testV2010.accdb").string());
  EXPECT_EQ(Db4.SortOrder, GeneralSortOrder);
  EXPECT_EQ(Db4.Format->TextEncoding, Encoding::GetUnicode());
}

// UTF-16 cannot be the text of a Jet3 file (one byte per character): asked
// for before the open or on the open file, it is refused; a Jet4 file takes
// it (its text is UTF-16 whatever is asked).
TEST(JetDatabase, UnicodeCharacterSetIsRefusedForJet3) {
  ACCESS_REQUIRE_SAMPLES();
  const std::string Path = Sample("V1997/testV1997.mdb").string();
  const std::string Message = "Charset acUNICODE does not apply to a Jet3 database, whose text "
                              "is stored in one byte per character: " + Path;
  TJetDatabase Before;
  Before.SetCharSet(acUNICODE);
  EXPECT_EQ(testtools::MessageOf<EJetError>([&] { Before.Open(Path, true); }), Message);

  TJetDatabase Open;
  Open.Open(Path, true);
  EXPECT_EQ(testtools::MessageOf<EJetError>([&] { Open.SetCharSet(acUNICODE); }), Message);
  EXPECT_EQ(Open.CharSet, acDefault);
  EXPECT_EQ(Open.Format->TextEncoding, Encoding::GetEncoding(1252));

  TJetDatabase Db4;
  Db4.SetCharSet(acUNICODE);
  Db4.Open(Sample("V2000/testV2000.mdb").string(), true);
  EXPECT_EQ(Db4.Format->TextEncoding, Encoding::GetUnicode());
}

// The "data" texts of Table11 of a Jet3 sample (1252 text: a, a\xA0a,
// a\xE4a ...) in a copy whose header names Page, by id.
std::map<std::string, std::string> Table11Texts(const testtools::TTempDir& Dir, uint16_t Page,
                                                int32_t* HeaderPage = nullptr,
                                                const Encoding** Used = nullptr) {
  const std::string File = CopyInto(Dir, Sample("V1997/testIndexCodesV1997.mdb"),
                                    "cp" + std::to_string(Page) + ".mdb");
  PatchHeader(File, 60, {uint8_t(Page & 0xFF), uint8_t(Page >> 8)}, true);
  TJetDatabase Db;
  Db.Open(File, true);
  if (HeaderPage) *HeaderPage = Db.HeaderCodePage;
  if (Used) *Used = Db.Format->TextEncoding;
  std::map<std::string, std::string> R;
  TJetCursor C(Db.GetTable("Table11"));
  while (C.Next()) {
    auto Row = C.GetCurrentRow(nullptr);
    std::string Id, Data;
    for (int32_t I = 0; I < Row->GetCount(); ++I) {
      if (Row->GetName(I) == "id") Id = Row->PeekValue(I)->GetAsString();
      if (Row->GetName(I) == "data") Data = Row->PeekValue(I)->GetAsString();
    }
    R[Id] = Data;
  }
  return R;
}

// The header's code page is an unsigned 16-bit number: a page from 32768
// up (UTF-8 65001, GB18030 54936) is looked up as the page it names. Text
// always reads as valid UTF-8: a page the system has no encoding for, and
// the UTF-8 page given bytes that are no UTF-8 text, read one byte per
// character, as an unknown page below 32768 does.
TEST(JetDatabase, HeaderCodePagesFrom32768AreLookedUp) {
  ACCESS_REQUIRE_SAMPLES();
  testtools::TTempDir D("ax-jetdb");
  const auto Unknown = Table11Texts(D, 228);
  ASSERT_FALSE(Unknown.empty());
  EXPECT_EQ(Unknown.at("48"), "a\xC3\xA4" "a");  // the byte E4 as U+00E4
  struct {
    uint16_t Page;
    bool OneBytePerCharacter;  // as the unknown page reads
  } Cases[] = {{65001, true}, {40000, true}, {32768, true}, {65535, true},
               {54936, false}, {50220, false}, {65000, false}};
  for (const auto& K : Cases) {
    SCOPED_TRACE(K.Page);
    int32_t Header = 0;
    const Encoding* Used = nullptr;
    const auto Texts = Table11Texts(D, K.Page, &Header, &Used);
    EXPECT_EQ(Header, K.Page);
    for (const auto& [Id, Text] : Texts) EXPECT_TRUE(IsWellFormedUtf8(Text)) << Id;
    if (K.OneBytePerCharacter)
      EXPECT_EQ(Texts, Unknown);
    else
      EXPECT_EQ(Used, Encoding::GetEncoding(K.Page));
  }
}

TEST(JetDatabase, LinkedTablesFindTheirFileBesideTheMainFile) {
  ACCESS_REQUIRE_SAMPLES();
  // The catalog names Z:\jackcess_test\linkeeTest.accdb; the file lies in
  // the main file's folder, here under another case.
  testtools::TTempDir D("ax-jetdb");
  std::string Main = CopyInto(D, Sample("V2007/linkerTestV2007.accdb"));
  std::string Other = CopyInto(D, Sample("V2007/linkeeTest.accdb"), "LINKEETEST.ACCDB");
  EXPECT_EQ(ResolveLinkedDatabasePath("Z:\\jackcess_test\\linkeeTest.accdb", Main), Other);
  EXPECT_EQ(ResolveLinkedDatabasePath("Z:\\x\\missing.accdb", Main), "Z:\\x\\missing.accdb");

  TJetDatabase Db;
  Db.Open(Main);
  TJetTable* Linked = Db.GetTable("Table2");
  ASSERT_NE(Linked, nullptr);
  EXPECT_TRUE(Linked->Is<TJetLinkedTable>());
  EXPECT_EQ(Linked->Database->FileName, Other);
  EXPECT_GT(Linked->GetColumnCount(), 0);
  EXPECT_EQ(Db.GetTable("table2"), Linked);
  // Only the main file's own tables are listed by default.
  auto Names = Db.GetTableNames(true);
  EXPECT_NE(std::find(Names.begin(), Names.end(), "Table2"), Names.end());
}

TEST(JetDatabase, MissingLinkedFileLeavesTheRestOpen) {
  ACCESS_REQUIRE_SAMPLES();
  testtools::TTempDir D("ax-jetdb");
  std::string Main = CopyInto(D, Sample("V2007/linkerTestV2007.accdb"));
  TJetDatabase Db;
  Db.Open(Main);
  TJetTable* Linked = Db.GetTable("Table2");
  ASSERT_NE(Linked, nullptr);
  EXPECT_EQ(Linked->GetColumnCount(), 0);
  try {
    Linked->Connect();
    ADD_FAILURE();
  } catch (const EJetError& E) {
    EXPECT_EQ(E.Message().rfind("Database file does not exist: ", 0), 0u) << E.Message();
  }
  EXPECT_NE(Db.GetTable("Table1"), nullptr);
}

TEST(JetDatabase, CloseAndReopen) {
  ACCESS_REQUIRE_SAMPLES();
  TJetDatabase Db;
  Db.Open(Sample("V2000/testV2000.mdb").string());
  TJetTable* T = Db.GetTable("Table1");
  ASSERT_NE(T, nullptr);
  Db.Close();
  EXPECT_EQ(Db.PageChannel, nullptr);
  EXPECT_EQ(Db.TableCache, nullptr);
  Db.Open(Sample("V2003/testV2003.mdb").string());
  EXPECT_NE(Db.GetTable("Table1"), nullptr);
  // Opening an opened database closes it first.
  Db.Open(Sample("V1997/testV1997.mdb").string());
  EXPECT_EQ(Db.Format->EngineType, jtJet3);
  EXPECT_NE(Db.GetTable("Table1"), nullptr);
}

// A scan of the big sample in exclusive read-only mode keeps no more pages
// than the cache size or the clean-page budget, whichever is more, and
// closing writes nothing (nor fails).
TEST(JetDatabase, ExclusiveReadOnlyScanKeepsTheCacheSize) {
  ACCESS_REQUIRE_SAMPLES();
  const fs::path Path = Sample("bench/bench200k_jet4.mdb");
  if (!fs::exists(Path)) GTEST_SKIP() << Path << " not found";
  // A copy of its own: exclusive sharing would collide with other readers
  // of the shared sample.
  testtools::TTempDir Dir("ax-jetscan");
  TJetDatabase Db;
  // A budget of far fewer pages than the file has.
  Db.CleanPageBudget = 2 * 1024 * 1024;
  Db.Open(CopyInto(Dir, Path), /*AReadOnly=*/true, /*AExclusiveLock=*/true);
  TJetCursor C(Db.GetTable("Big"));
  int32_t Rows = 0;
  while (C.MoveNext()) ++Rows;
  EXPECT_EQ(Rows, 200000);
  const TJetPageCache& Cache = *Db.PageChannel->Cache;
  const int64_t Bound =
      std::max<int64_t>(Db.CacheSize, Db.CleanPageBudget / Db.Format->PageSize);
  // The scan reads far more pages than the bound.
  ASSERT_GT(Db.PageChannel->GetPageCount(Db.PageChannel->FileLength), 2 * Bound);
  EXPECT_EQ(Cache.GetCount(), Bound);
  EXPECT_LE(Cache.Images.Capacity(), Bound * Db.Format->PageSize);
  EXPECT_NO_THROW(Db.Close());
}

// Two databases scanned in one process keep, together, no more pages read
// than the budget of the process beside their floors, each no more than a
// third of it once its statement ended, and closing one gives its share
// back.
TEST(JetDatabase, ScansOfTwoDatabasesShareTheBudgetOfTheProcess) {
  ACCESS_REQUIRE_SAMPLES();
  const fs::path Path = Sample("bench/bench200k_jet4.mdb");
  if (!fs::exists(Path)) GTEST_SKIP() << Path << " not found";
  testtools::TTempDir Dir("ax-jetshare");
  const int64_t Base = TJetPageCache::GetSharedCleanBytes();
  const int64_t SavedBudget = TJetPageCache::GetSharedCleanBudget();
  constexpr int64_t kBudget = 4 * 1024 * 1024;
  TJetPageCache::SetSharedCleanBudget(kBudget);
  {
    TJetDatabase First, Second;
    First.Open(CopyInto(Dir, Path, "first.mdb"), /*AReadOnly=*/true, /*AExclusiveLock=*/true);
    Second.Open(CopyInto(Dir, Path, "second.mdb"), /*AReadOnly=*/true, /*AExclusiveLock=*/true);
    const auto Scan = [](TJetDatabase& Db) {
      TJetCursor C(Db.GetTable("Big"));
      int32_t Rows = 0;
      while (C.MoveNext()) ++Rows;
      EXPECT_EQ(Rows, 200000);
    };
    Scan(First);
    Scan(Second);
    Scan(First);
    const int32_t PageSize = First.Format->PageSize;
    const int64_t Floors = 2 * First.CleanPageFloor / PageSize;
    const int32_t Kept = First.PageChannel->Cache->GetCleanCount() + Second.PageChannel->Cache->GetCleanCount();
    EXPECT_LE(Kept, kBudget / PageSize + Floors);
    // Each scan alone reads more than that.
    ASSERT_GT(First.PageChannel->GetPageCount(First.PageChannel->FileLength), 2 * (kBudget / PageSize + Floors));
    EXPECT_GE(First.PageChannel->Cache->GetCleanCount(), First.CleanPageFloor / PageSize);
    EXPECT_GE(Second.PageChannel->Cache->GetCleanCount(), Second.CleanPageFloor / PageSize);
    EXPECT_LE(TJetPageCache::GetSharedCleanBytes() - Base, kBudget);
    // Idle after their statements, each keeps a third of the budget (a
    // part is left for one more).
    First.EndStatement();
    Second.EndStatement();
    for (TJetDatabase* Db : {&First, &Second})
      EXPECT_LE(Db->PageChannel->Cache->GetCleanCount(), (Db->CleanPageFloor + kBudget / 3) / PageSize);
    Scan(Second);
    const int64_t SecondShare = int64_t(Second.PageChannel->Cache->GetSharedPages()) * PageSize;
    First.Close();
    EXPECT_EQ(TJetPageCache::GetSharedCleanBytes() - Base, SecondShare);
    // Its share is free for the other to take.
    Scan(Second);
    EXPECT_EQ(TJetPageCache::GetSharedCleanBytes() - Base, kBudget);
    EXPECT_EQ(Second.PageChannel->Cache->GetCleanCount(), (kBudget + Second.CleanPageFloor) / PageSize);
  }
  EXPECT_EQ(TJetPageCache::GetSharedCleanBytes(), Base);
  TJetPageCache::SetSharedCleanBudget(SavedBudget);
}

// A shared file's pages read in a statement are kept for the next one; in
// between, and once another writer changed the file, the file is read.
TEST(JetDatabase, SharedPagesAreKeptUntilTheFileChanges) {
  ACCESS_REQUIRE_SAMPLES();
  testtools::TTempDir Dir("ax-jetkeep");
  const std::string File = CopyInto(Dir, Sample("V2000/testV2000.mdb"));
  TJetDatabase Db;
  Db.Open(File, /*AReadOnly=*/true, /*AExclusiveLock=*/false);
  TJetPageChannel& Channel = *Db.PageChannel;
  const int32_t PageSize = Db.Format->PageSize;
  const int32_t Page = Channel.GetPageCount(Channel.FileLength) - 1;
  auto B = Channel.NewPageBuffer();
  Db.BeginStatement();
  Channel.ReadPage(*B, Page);
  const uint8_t Old = B->GetByteAt(100);
  Db.EndStatement();
  EXPECT_NE(Channel.Cache->Find(Page), nullptr);

  // Another writer changes the page and, as a commit does, moves the
  // file's modification time on.
  const int64_t At = int64_t(Page) * PageSize + 100;
  PatchFile(File, At, {static_cast<uint8_t>(Old ^ 0xFF)});
  struct stat St {};
  ASSERT_EQ(::stat(File.c_str(), &St), 0);
  const timespec Times[2] = {{0, UTIME_OMIT}, {St.st_mtim.tv_sec + 10, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, File.c_str(), Times, 0), 0);

  Channel.ReadPage(*B, Page);
  EXPECT_EQ(B->GetByteAt(100), Old ^ 0xFF);
  Db.BeginStatement();
  Channel.ReadPage(*B, Page);
  EXPECT_EQ(B->GetByteAt(100), Old ^ 0xFF);
  Db.EndStatement();
  Db.BeginStatement();
  Channel.ReadPage(*B, Page);
  EXPECT_EQ(B->GetByteAt(100), Old ^ 0xFF);
  Db.EndStatement();
}

// Closing a read-only database never writes, in either sharing mode, even
// after a caller tried to change a page.
TEST(JetDatabase, ReadOnlyIsHonouredInEverySharingMode) {
  ACCESS_REQUIRE_SAMPLES();
  testtools::TTempDir Dir("ax-jetro");
  for (bool Exclusive : {false, true}) {
    SCOPED_TRACE(Exclusive ? "exclusive" : "shared");
    const std::string File = CopyInto(Dir, Sample("V2000/testV2000.mdb"));
    const std::vector<uint8_t> Before = ReadFileBytes(File);
    {
      TJetDatabase Db;
      Db.Open(File, /*AReadOnly=*/true, Exclusive);
      auto B = Db.PageChannel->NewPageBuffer();
      Db.PageChannel->ReadPage(*B, 2);
      B->PutByteAt(1, 0x7E);
      EXPECT_THROW(Db.PageChannel->WritePage(*B, 2), EJetError);
      EXPECT_NO_THROW(Db.Close());
    }
    EXPECT_TRUE(ReadFileBytes(File) == Before);
  }
}

// Shared opens, writing or reading, admit each other (writers take turns
// through the file's locks); an exclusive open admits no other open.
TEST(JetDatabase, OpenModesAdmitSharedWritersAndOneExclusiveOpen) {
  ACCESS_REQUIRE_SAMPLES();
  testtools::TTempDir Dir("ax-jetshare");
  struct TMode {
    const char* Name;
    bool ReadOnly;
    bool Exclusive;
  };
  const TMode SharedRead{"shared read", true, false}, SharedWrite{"shared read-write", false, false},
      ExclRead{"exclusive read", true, true}, ExclWrite{"exclusive read-write", false, true};
  struct TCase {
    TMode First, Second;
    bool Admitted;
  } Cases[] = {
      {SharedRead, SharedRead, true},    {SharedRead, SharedWrite, true},
      {SharedWrite, SharedRead, true},   {SharedWrite, SharedWrite, true},
      {SharedWrite, ExclRead, false},    {ExclRead, SharedRead, false},
      {ExclWrite, SharedRead, false},    {ExclWrite, SharedWrite, false},
      {SharedRead, ExclWrite, false},
  };
  const std::string File = CopyInto(Dir, Sample("V2000/testV2000.mdb"));
  for (const TCase& C : Cases) {
    SCOPED_TRACE(std::string(C.First.Name) + " then " + C.Second.Name);
    TJetDatabase First, Second;
    First.Open(File, C.First.ReadOnly, C.First.Exclusive);
    std::string Error;
    try {
      Second.Open(File, C.Second.ReadOnly, C.Second.Exclusive);
    } catch (const EJetError& E) {
      Error = E.Message();
    }
    if (C.Admitted) {
      EXPECT_EQ(Error, "");
    } else {
      // The busy error names the file; the system's bare text does not reach
      // the caller.
      EXPECT_NE(Error.find("Database file \"" + File + "\" is busy: "), std::string::npos) << Error;
    }
  }
  // Once the exclusive open has closed, another may open the file for
  // writing.
  {
    TJetDatabase Writer;
    Writer.Open(File, false, true);
  }
  TJetDatabase Next;
  EXPECT_NO_THROW(Next.Open(File));
}

// A truncated copy of a file fails with the engine's error at open or when
// a table is read, never with anything else.
TEST(JetDatabase, TruncatedFilesFailWithTheEngineError) {
  ACCESS_REQUIRE_SAMPLES();
  testtools::TTempDir D("ax-jetdb");
  std::string Src = Sample("V2000/testV2000.mdb").string();
  for (int64_t Size : {21, 4096, 4096 * 2 + 100, 4096 * 3, 4096 * 5}) {
    std::string Cut = CopyInto(D, Src, "cut" + std::to_string(Size) + ".mdb");
    fs::resize_file(Cut, static_cast<uintmax_t>(Size));
    TJetDatabase Db;
    try {
      Db.Open(Cut);
      for (const auto& N : Db.GetTableNames()) Db.GetTable(N);
    } catch (const EJetError&) {
    } catch (const std::exception& E) {
      ADD_FAILURE() << Size << ": " << E.what();
    }
  }
}

}  // namespace
