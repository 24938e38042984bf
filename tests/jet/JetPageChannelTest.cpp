#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/TestTools.h"
#include "jet/JetByteBuffer.h"
#include "jet/JetDatabase.h"
#include "jet/JetFormat.h"

namespace {

using namespace ax;

constexpr int32_t kPage = 4096;

// A file of ten Jet4-sized pages, page n filled with the byte n + 1, and a
// database object (not opened) carrying the settings the channel reads.
class PageChannelTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    ASSERT_FALSE(Dir.Path().empty());
    Path = (Dir / "pages.bin").string();
    std::ofstream F(Path, std::ios::binary);
    for (int P = 0; P < 10; ++P) {
      std::string Page(kPage, static_cast<char>(P + 1));
      F.write(Page.data(), kPage);
    }
    F.close();
    Format = std::make_unique<TJetFormat>(jtJet4);
    Db = std::make_unique<TJetDatabase>();
    Db->FileName = Path;
    Db->ExclusiveLock = GetParam();
    Stream = std::make_unique<TJetFileChannel>(
        Path, Db->ExclusiveLock ? (fmOpenReadWrite | fmShareExclusive) : (fmOpenRead | fmShareDenyNone));
    Channel = std::make_unique<TJetPageChannel>(Db.get(), Stream.get(), Format.get());
  }
  void TearDown() override {
    Channel.reset();
    Stream.reset();
    Db.reset();
  }
  // A new channel over a cache of three pages and no budget of its own.
  void ChannelOfThreePages() {
    Channel.reset();
    Db->CacheSize = 3;
    Db->CleanPageBudget = 0;
    Channel = std::make_unique<TJetPageChannel>(Db.get(), Stream.get(), Format.get());
  }
  // Page P's bytes (each P + 1) are what the buffer holds.
  static void ExpectPageRead(TJetByteBuffer& B, int32_t P) {
    ASSERT_EQ(B.GetByteAt(0), P + 1) << P;
    ASSERT_EQ(B.GetByteAt(kPage - 1), P + 1) << P;
  }
  // The pages 1 to 9 the cache keeps, which must be Want in exclusive mode
  // and none when shared; the cache counts them as its clean pages.
  void ExpectKeptPages(const std::vector<int32_t>& Want) const {
    std::vector<int32_t> Kept;
    for (int32_t P = 1; P <= 9; ++P)
      if (Channel->Cache->Find(P)) Kept.push_back(P);
    EXPECT_EQ(Kept, GetParam() ? Want : std::vector<int32_t>{});
    EXPECT_EQ(Channel->Cache->GetCleanCount(), static_cast<int32_t>(Kept.size()));
  }
  // Bytes of the file as it is on disk now.
  std::string FileBytes() const {
    std::ifstream F(Path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(F), {});
  }
  void PatchFile(int64_t Offset, char Value) const {
    std::fstream F(Path, std::ios::binary | std::ios::in | std::ios::out);
    F.seekp(Offset);
    F.put(Value);
  }

  testtools::TTempDir Dir{"ax-jetchan"};
  std::string Path;
  std::unique_ptr<TJetFormat> Format;
  std::unique_ptr<TJetDatabase> Db;
  std::unique_ptr<TJetFileChannel> Stream;
  std::unique_ptr<TJetPageChannel> Channel;
};

// The slots of a cache keep their images while they grow past a block and
// shrink back; the memory held follows the size asked for.
TEST(PageSlots, ImagesStayWhileTheSlotsGrowAndShrink) {
  TJetPageSlots Slots(kPage);
  auto Fill = [&](int32_t From, int32_t To) {
    for (int32_t K = From; K < To; ++K) std::memset(Slots.At(int64_t(K) * kPage), K & 0xFF, kPage);
  };
  auto Holds = [&](int32_t K) {
    const uint8_t* P = Slots.At(int64_t(K) * kPage);
    return P[0] == (K & 0xFF) && P[kPage - 1] == (K & 0xFF);
  };
  Slots.SetSize(3 * int64_t(kPage));
  EXPECT_EQ(Slots.Capacity(), 3 * int64_t(kPage));
  Fill(0, 3);
  for (int32_t K = 3; K < 200; ++K) {
    Slots.SetSize(int64_t(K + 1) * kPage);
    Fill(K, K + 1);
  }
  for (int32_t K = 0; K < 200; ++K) ASSERT_TRUE(Holds(K)) << K;
  EXPECT_GE(Slots.Capacity(), 200 * int64_t(kPage));
  Slots.SetCapacity(70 * int64_t(kPage));
  EXPECT_EQ(Slots.Capacity(), 70 * int64_t(kPage));
  EXPECT_EQ(Slots.Size(), 70 * int64_t(kPage));
  for (int32_t K = 0; K < 70; ++K) ASSERT_TRUE(Holds(K)) << K;
  Slots.SetSize(71 * int64_t(kPage));
  Fill(70, 71);
  for (int32_t K = 0; K < 71; ++K) ASSERT_TRUE(Holds(K)) << K;
  Slots.Clear();
  EXPECT_EQ(Slots.Capacity(), 0);
  EXPECT_EQ(Slots.Size(), 0);
}

TEST_P(PageChannelTest, WritesStayInTheCacheUntilFlushed) {
  auto B = Channel->NewPageBuffer();
  Channel->ReadPage(*B, 3);
  EXPECT_EQ(B->GetByteAt(0), 4);
  EXPECT_EQ(B->Limit, kPage);
  B->FillFF(0, 16);
  Channel->WritePage(*B, 3);

  auto R = Channel->NewPageBuffer();
  Channel->ReadPage(*R, 3);
  EXPECT_EQ(R->GetByteAt(0), 0xFF);
  EXPECT_EQ(R->GetByteAt(16), 4);
  EXPECT_EQ(FileBytes()[3 * kPage], 4);  // not yet in the file

  Channel->Flush(0);
  EXPECT_EQ(static_cast<uint8_t>(FileBytes()[3 * kPage]), 0xFF);
  EXPECT_EQ(Channel->Cache->GetCount(), 0);
}

TEST_P(PageChannelTest, SharedModeRereadsTheFileExclusiveModeCaches) {
  auto B = Channel->NewPageBuffer();
  Channel->ReadPage(*B, 5);
  EXPECT_EQ(B->GetByteAt(100), 6);
  PatchFile(5 * kPage + 100, 42);
  Channel->ReadPage(*B, 5);
  EXPECT_EQ(B->GetByteAt(100), GetParam() ? 6 : 42);
}

TEST_P(PageChannelTest, AllocatedPagesReadBackAndReachTheFile) {
  EXPECT_EQ(Channel->AllocatePage(), 10);
  auto B = Channel->NewPageBuffer();
  B->FillFF(0, kPage);
  Channel->ReadPage(*B, 10);
  EXPECT_EQ(B->GetBytesAt(0, kPage), TBytes(kPage, 0));
  Channel->Flush(0);
  EXPECT_EQ(FileBytes().size(), size_t(11 * kPage));

  EXPECT_EQ(Channel->AllocatePage(), 11);
  Channel->DiscardChanges();
  // Counted in the channel's length but never written.
  try {
    Channel->ReadPage(*B, 11);
    FAIL();
  } catch (const EJetError& E) {
    EXPECT_EQ(E.Message(), "Failed attempting to read 4096 bytes from page 11, only read 0");
  }
}

// Allocated and freed pages start from one zero image: a page written
// after its allocation leaves the pages allocated or freed later zero.
TEST_P(PageChannelTest, PagesAllocatedOrFreedAfterAWriteAreZero) {
  auto B = Channel->NewPageBuffer();
  const int32_t First = Channel->AllocatePage();
  Channel->ReadPage(*B, First);
  B->FillFF(0, kPage);
  Channel->WritePage(*B, First);
  Channel->FreePage(3);
  const int32_t Second = Channel->AllocatePage();
  EXPECT_NE(Second, First);
  for (int32_t P : {Second, 3}) {
    Channel->ReadPage(*B, P);
    EXPECT_EQ(B->GetBytesAt(0, kPage), TBytes(kPage, 0)) << P;
  }
  Channel->ReadPage(*B, First);
  EXPECT_EQ(B->GetBytesAt(0, kPage), TBytes(kPage, 0xFF));
}

TEST_P(PageChannelTest, PageNumbersAndSizesAreChecked) {
  auto B = Channel->NewPageBuffer();
  // The last page is read; the page after it, and the highest number, are refused.
  Channel->ReadPage(*B, 9);
  EXPECT_EQ(B->GetByteAt(0), 10);
  for (int32_t Bad : {10, -1, 1 << 30, INT32_MAX}) {
    try {
      Channel->WritePage(*B, Bad);
      FAIL() << Bad;
    } catch (const EJetError& E) {
      EXPECT_EQ(E.Message(), "Invalid page number " + std::to_string(Bad));
    }
    EXPECT_THROW(Channel->ReadPage(*B, Bad), EJetError);
    EXPECT_THROW(Channel->FreePage(Bad), EJetError);
  }
  TJetByteBuffer Big(kPage + 1);
  try {
    Channel->WritePage(Big, 2);
    FAIL();
  } catch (const EJetError& E) {
    EXPECT_EQ(E.Message(), "Page buffer is too large, size 4097");
  }
}

TEST_P(PageChannelTest, DiscardDropsUnflushedWrites) {
  auto B = Channel->NewPageBuffer();
  Channel->ReadPage(*B, 2);
  B->PutByteAt(7, 99);
  Channel->WritePage(*B, 2);
  Channel->FreePage(4);
  Channel->DiscardChanges();
  Channel->ReadPage(*B, 2);
  EXPECT_EQ(B->GetByteAt(7), 3);
  Channel->ReadPage(*B, 4);
  EXPECT_EQ(B->GetByteAt(7), 5);
  // The cache works again after being emptied.
  B->PutByteAt(7, 98);
  Channel->WritePage(*B, 4);
  Channel->ReadPage(*B, 4);
  EXPECT_EQ(B->GetByteAt(7), 98);
}

TEST_P(PageChannelTest, HeaderPageIsMaskedInTheFileAndServedFromTheCacheOnceChanged) {
  auto B = Channel->NewPageBuffer();
  Channel->ReadPage(*B, 0);
  // The file's page 0 is all 0x01, so the unmasked image is 0x01 ^ mask.
  const auto& Mask = HeaderMaskTable();
  EXPECT_EQ(B->GetByteAt(24), 0x01 ^ Mask[0]);
  EXPECT_EQ(B->GetByteAt(23), 0x01);
  EXPECT_EQ(B->GetByteAt(24 + 128), 0x01);

  B->PutIntAt(62, 0x12345678);
  Channel->WritePage(*B, 0);
  EXPECT_EQ(B->GetIntAt(62), 0x12345678);  // the caller's buffer stays unmasked
  auto R = Channel->NewPageBuffer();
  Channel->ReadPage(*R, 0);
  EXPECT_EQ(R->GetIntAt(62), 0x12345678);

  Channel->Flush(0);
  std::string File = FileBytes();
  uint8_t Stored = static_cast<uint8_t>(File[62]);
  EXPECT_EQ(Stored, 0x78 ^ Mask[62 - 24]);
  Channel->ReadPage(*R, 0);
  EXPECT_EQ(R->GetIntAt(62), 0x12345678);
}

TEST_P(PageChannelTest, FlushLifetimeKeepsYoungPagesInExclusiveMode) {
  auto B = Channel->NewPageBuffer();
  Channel->ReadPage(*B, 1);
  Channel->WritePage(*B, 1);
  Channel->ReadPage(*B, 2);
  Channel->Flush(60000);
  int32_t Expected = GetParam() ? 2 : 0;  // exclusive: the read page too
  EXPECT_EQ(Channel->Cache->GetCount(), Expected);
  EXPECT_FALSE(Channel->Cache->IsModified(1));
  Channel->Flush(0);
  EXPECT_EQ(Channel->Cache->GetCount(), 0);
}

TEST_P(PageChannelTest, CleanPagesStayWithinTheCacheSizeAndTheBufferShrinksBack) {
  Channel.reset();
  Db->CacheSize = 3;
  Db->CleanPageBudget = 0;
  Channel = std::make_unique<TJetPageChannel>(Db.get(), Stream.get(), Format.get());
  const int64_t Slots3 = 3 * int64_t(kPage);
  auto B = Channel->NewPageBuffer();
  // Reads: in exclusive mode at most CacheSize of them stay, the first
  // (past them a page read once is not kept).
  for (int32_t P = 1; P <= 9; ++P) Channel->ReadPage(*B, P);
  EXPECT_EQ(Channel->Cache->GetCount(), GetParam() ? 3 : 0);
  EXPECT_LE(Channel->Cache->Images.Size(), Slots3);
  if (GetParam()) {
    EXPECT_NE(Channel->Cache->Find(1), nullptr);
    EXPECT_EQ(Channel->Cache->Find(9), nullptr);
  }
  // Writes stay, however many, until they are flushed.
  for (int32_t P = 1; P <= 9; ++P) {
    Channel->ReadPage(*B, P);
    B->PutByteAt(100, static_cast<uint8_t>(0xA0 + P));
    Channel->WritePage(*B, P);
  }
  EXPECT_EQ(Channel->Cache->GetCount(), 9);
  EXPECT_GE(Channel->Cache->Images.Size(), 9 * int64_t(kPage));
  // A flush that keeps young pages keeps no more clean ones than the size,
  // and gives the memory of the other slots back.
  Channel->Flush(60000);
  EXPECT_LE(Channel->Cache->GetCount(), 3);
  EXPECT_EQ(Channel->Cache->GetCleanCount(), Channel->Cache->GetCount());
  EXPECT_EQ(Channel->Cache->Images.Size(), Slots3);
  EXPECT_LE(Channel->Cache->Images.Capacity(), Slots3);
  const std::string File = FileBytes();
  for (int32_t P = 1; P <= 9; ++P) {
    EXPECT_EQ(static_cast<uint8_t>(File[size_t(P) * kPage + 100]), 0xA0 + P) << P;
    // Whether kept or dropped, each page reads back as written.
    Channel->ReadPage(*B, P);
    EXPECT_EQ(B->GetByteAt(100), 0xA0 + P) << P;
    EXPECT_EQ(B->GetByteAt(0), P + 1) << P;
  }
  EXPECT_LE(Channel->Cache->GetCount(), 3);
}

// A page kept from the file reads back byte for byte, whatever its bytes
// and wherever its slot lies among the blocks.
TEST_P(PageChannelTest, PagesKeptReadBackAsTheFileHoldsThem) {
  std::mt19937 Rng(7);
  {
    std::fstream F(Path, std::ios::binary | std::ios::in | std::ios::out);
    F.seekp(kPage);
    for (int64_t I = kPage; I < 10 * int64_t(kPage); ++I) F.put(static_cast<char>(Rng()));
  }
  Channel.reset();
  Db->CacheSize = 1;
  Db->CleanPageBudget = 100 * int64_t(kPage);
  Channel = std::make_unique<TJetPageChannel>(Db.get(), Stream.get(), Format.get());
  const std::string File = FileBytes();
  auto B = Channel->NewPageBuffer();
  for (int32_t Round = 0; Round < 3; ++Round)
    for (int32_t P = 1; P <= 9; ++P) {
      Channel->ReadPage(*B, P);
      ASSERT_EQ(B->Remaining(), kPage);
      EXPECT_EQ(std::memcmp(B->Data(), File.data() + size_t(P) * kPage, kPage), 0) << Round << " " << P;
    }
  EXPECT_EQ(Channel->Cache->GetCleanCount(), GetParam() ? 9 : 0);
}

TEST_P(PageChannelTest, PagesReadAreKeptUpToTheCacheSizeOrTheBudgetWhicheverIsMore) {
  struct {
    int32_t CacheSize;
    int64_t BudgetPages;
    int32_t Kept;
  } Cases[] = {{3, 0, 3}, {3, 5, 5}, {7, 5, 7}, {0, 5, 0}, {-1, 5, 0}, {2, 100, 9}};
  for (const auto& C : Cases) {
    Channel.reset();
    Db->CacheSize = C.CacheSize;
    Db->CleanPageBudget = C.BudgetPages * kPage + kPage / 2;
    Channel = std::make_unique<TJetPageChannel>(Db.get(), Stream.get(), Format.get());
    auto B = Channel->NewPageBuffer();
    for (int32_t P = 1; P <= 9; ++P) Channel->ReadPage(*B, P);
    const int32_t Want = GetParam() ? C.Kept : 0;
    EXPECT_EQ(Channel->Cache->GetCleanCount(), Want) << C.CacheSize << " " << C.BudgetPages;
    // The first stay: past them a page read once is not kept.
    if (Want > 0) EXPECT_NE(Channel->Cache->Find(1), nullptr) << C.CacheSize;
    if (Want > 0 && Want < 9) EXPECT_EQ(Channel->Cache->Find(Want + 1), nullptr) << C.CacheSize;
    // A flush that keeps young pages keeps no more.
    Channel->Flush(60000);
    EXPECT_LE(Channel->Cache->GetCleanCount(), Want) << C.CacheSize << " " << C.BudgetPages;
    for (int32_t P = 1; P <= 9; ++P) {
      Channel->ReadPage(*B, P);
      EXPECT_EQ(B->GetByteAt(0), P + 1) << P;
    }
  }
}

// Once the pages kept fill their room, a page read for the first time is
// not kept (a walk over many pages, each read once, would only churn the
// cache); a page read again while its number is remembered is kept in
// place of the oldest kept page.
TEST_P(PageChannelTest, PastAFullRoomAPageIsKeptOnlyWhenReadAgain) {
  struct {
    const char* Name;
    std::vector<int32_t> Reads;
    std::vector<int32_t> Kept;  // in exclusive mode
  } Cases[] = {
      {"one pass keeps the first", {1, 2, 3, 4, 5, 6, 7, 8, 9}, {1, 2, 3}},
      {"a page read again is kept", {1, 2, 3, 4, 5, 6, 7, 8, 9, 9}, {2, 3, 9}},
      {"each read again takes the oldest's place", {1, 2, 3, 4, 5, 6, 7, 8, 9, 9, 5}, {3, 5, 9}},
      {"a kept page read again stays", {1, 2, 3, 4, 5, 5, 5, 6}, {2, 3, 5}},
      // A page dropped from the cache is read for the first time again.
      {"a dropped page is not kept at once", {1, 2, 3, 4, 5, 6, 4, 5, 6, 1}, {4, 5, 6}},
      {"a dropped page read twice is kept", {1, 2, 3, 4, 5, 6, 4, 5, 6, 1, 1}, {1, 5, 6}},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    ChannelOfThreePages();
    auto B = Channel->NewPageBuffer();
    for (const int32_t P : C.Reads) {
      Channel->ReadPage(*B, P);
      ExpectPageRead(*B, P);
    }
    ExpectKeptPages(C.Kept);
  }
}

// A page whose reader keeps it in a form of its own (an index's decoded
// pages) is only remembered on its first read from the file, and kept when
// read again while remembered (its reader dropped it since), full room or
// not; the pages other readers keep share the room with it.
TEST_P(PageChannelTest, APageItsReaderKeepsIsKeptOnlyWhenReadAgain) {
  struct TRead {
    int32_t Page;
    TJetPageKeep Keep;
  };
  const TJetPageKeep A = pkAlways, N = pkNever, W = pkWhenReadAgain;
  struct {
    const char* Name;
    std::vector<TRead> Reads;
    std::vector<int32_t> Kept;  // in exclusive mode
  } Cases[] = {
      {"read once it is not kept", {{1, W}, {2, W}}, {}},
      {"read again it is kept", {{1, W}, {2, W}, {1, W}}, {1}},
      {"beside pages kept at once", {{1, A}, {2, W}, {3, A}, {2, W}}, {1, 2, 3}},
      {"read again past a full room it takes the oldest's place",
       {{1, A}, {2, A}, {3, A}, {4, W}, {4, W}}, {2, 3, 4}},
      {"a page read again by another reader is kept", {{5, W}, {5, A}}, {5}},
      {"a page never kept is not remembered", {{6, N}, {6, W}}, {}},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    ChannelOfThreePages();
    auto B = Channel->NewPageBuffer();
    for (const TRead& R : C.Reads) {
      Channel->ReadPageKept(*B, R.Page, R.Keep);
      ExpectPageRead(*B, R.Page);
    }
    ExpectKeptPages(C.Kept);
  }
}

// The pages read share the budget with the changed pages held in memory:
// they give way to them down to the floor, so that an update keeps no more
// memory than a small cache beside its changes.
TEST_P(PageChannelTest, PagesReadGiveWayToChangedPagesDownToTheFloor) {
  struct {
    int64_t FloorPages;
    int32_t NewPages;
    int32_t KeptBeside;
  } Cases[] = {{2, 3, 3}, {2, 5, 2}, {0, 6, 1}, {100, 5, 6}};
  for (const auto& C : Cases) {
    Channel.reset();
    Db->CacheSize = 1;
    Db->CleanPageBudget = 6 * int64_t(kPage);
    Db->CleanPageFloor = C.FloorPages * kPage;
    Channel = std::make_unique<TJetPageChannel>(Db.get(), Stream.get(), Format.get());
    TJetPageCache& Cache = *Channel->Cache;
    auto B = Channel->NewPageBuffer();
    for (int32_t P = 1; P <= 9; ++P) Channel->ReadPage(*B, P);
    EXPECT_EQ(Cache.GetCleanCount(), GetParam() ? 6 : 0) << C.FloorPages;
    // Pages added to the file are changed pages in slots of their own.
    std::vector<int32_t> Added;
    for (int32_t I = 0; I < C.NewPages; ++I) Added.push_back(Channel->AllocatePage());
    const int32_t Kept = GetParam() ? C.KeptBeside : 0;
    EXPECT_EQ(Cache.GetModifiedInMemory(), C.NewPages) << C.FloorPages;
    EXPECT_EQ(Cache.GetCleanCount(), Kept) << C.FloorPages << " " << C.NewPages;
    // Reading every page again keeps no more beside the changes.
    for (int32_t P = 1; P <= 9; ++P) {
      Channel->ReadPage(*B, P);
      EXPECT_EQ(B->GetByteAt(0), P + 1) << P;
    }
    EXPECT_EQ(Cache.GetCleanCount(), Kept) << C.FloorPages << " " << C.NewPages;
    // Once written, the pages are clean, and the budget is theirs again.
    Channel->Flush(60000);
    EXPECT_LE(Cache.GetCleanCount(), GetParam() ? 6 : 0) << C.FloorPages;
    for (int32_t P = 1; P <= 9; ++P) Channel->ReadPage(*B, P);
    EXPECT_EQ(Cache.GetCleanCount(), GetParam() ? 6 : 0) << C.FloorPages;
    EXPECT_EQ(Channel->GetPageCount(int64_t(FileBytes().size())), Added.back() + 1);
  }
}

TEST_P(PageChannelTest, AReadOnlyDatabaseWritesNothing) {
  Channel.reset();
  Stream.reset();
  Stream = std::make_unique<TJetFileChannel>(
      Path, GetParam() ? (fmOpenRead | fmShareExclusive) : (fmOpenRead | fmShareDenyNone));
  Db->ReadOnly = true;
  Channel = std::make_unique<TJetPageChannel>(Db.get(), Stream.get(), Format.get());
  const std::string Before = FileBytes();
  auto B = Channel->NewPageBuffer();
  Channel->ReadPage(*B, 2);
  B->PutByteAt(0, 0x55);
  EXPECT_THROW(Channel->WritePage(*B, 2), EJetError);
  EXPECT_THROW(Channel->WritePage(*B, 0), EJetError);
  EXPECT_THROW(Channel->AllocatePage(), EJetError);
  EXPECT_THROW(Channel->FreePage(3), EJetError);
  Channel->ReadPage(*B, 2);
  EXPECT_EQ(B->GetByteAt(0), 3);
  // Closing flushes: nothing to write, and no error.
  EXPECT_NO_THROW(Channel->Flush(0));
  EXPECT_EQ(FileBytes(), Before);
}

// The fill byte of every page as the channel reads it now (page 0, stored
// masked, is left out: the tests never write it).
std::vector<uint8_t> PageFills(TJetPageChannel& C) {
  std::vector<uint8_t> Fills;
  auto B = C.NewPageBuffer();
  for (int32_t P = 1; P < C.GetPageCount(C.FileLength); ++P) {
    C.ReadPage(*B, P);
    const uint8_t First = B->GetByteAt(0);
    if (std::memcmp(B->Data(), B->Data() + 1, kPage - 1) != 0)
      ADD_FAILURE() << "page " << P << " is not filled evenly";
    Fills.push_back(First);
  }
  return Fills;
}

// Seeded random writes, page allocations, reads, flushes and savepoints
// opened, released and rolled back to (in any order, not only the newest),
// against a model of the pages: after every step the channel reads what
// the model holds, and the file holds it after the last flush. With a
// spill budget of a few pages, most changed pages live in the spill file.
// ACCESS_SAVEPOINT_SEED sets the seed.
void RunSavepointModel(std::unique_ptr<TJetPageChannel>& Channel, std::unique_ptr<TJetFileChannel>& Stream,
                       TJetDatabase* Db, TJetFormat* Format, const std::string& Path, int64_t SpillBudget) {
  Channel->Cache->SetSpillBudget(SpillBudget);
  int32_t MostSpilled = 0;
  int32_t MostKept = 0;
  const char* SeedText = std::getenv("ACCESS_SAVEPOINT_SEED");
  const uint32_t Seed = SeedText ? uint32_t(std::strtoul(SeedText, nullptr, 10)) : 20261212u;
  std::mt19937 Rng(Seed);
  auto Pick = [&](int32_t N) { return int32_t(Rng() % uint32_t(N)); };
  std::vector<uint8_t> Model = PageFills(*Channel);  // pages 1 ..
  std::vector<std::pair<int64_t, std::vector<uint8_t>>> Open;  // oldest first
  std::vector<int64_t> Ended;
  auto B = Channel->NewPageBuffer();
  for (int32_t Step = 0; Step < 3000; ++Step) {
    SCOPED_TRACE("seed " + std::to_string(Seed) + ", step " + std::to_string(Step));
    const int32_t Op = Pick(100);
    if (Op < 40) {
      const int32_t P = 1 + Pick(int32_t(Model.size()));
      const uint8_t V = uint8_t(1 + Pick(255));
      std::memset(B->Data(), V, kPage);
      Channel->WritePage(*B, P);
      Model[size_t(P - 1)] = V;
    } else if (Op < 46 && Model.size() < 40) {
      EXPECT_EQ(Channel->AllocatePage(), int32_t(Model.size()) + 1);
      Model.push_back(0);
    } else if (Op < 58) {
      Channel->ReadPage(*B, 1 + Pick(int32_t(Model.size())));
    } else if (Op < 70) {
      Open.emplace_back(Channel->OpenSavepoint(), Model);
    } else if (Op < 80 && !Open.empty()) {
      const size_t K = size_t(Pick(int32_t(Open.size())));
      Channel->ReleaseSavepoint(Open[K].first);
      Ended.push_back(Open[K].first);
      Open.erase(Open.begin() + std::ptrdiff_t(K));
    } else if (Op < 97 && !Open.empty()) {
      const size_t K = size_t(Pick(int32_t(Open.size())));
      ASSERT_TRUE(Channel->RollbackToSavepoint(Open[K].first));
      Model = Open[K].second;
      for (size_t I = K + 1; I < Open.size(); ++I) Ended.push_back(Open[I].first);
      Open.resize(K + 1);
    } else if (Op >= 97) {
      Channel->Flush(Pick(2) ? 0 : 500);
      for (const auto& S : Open) Ended.push_back(S.first);
      Open.clear();
    }
    ASSERT_EQ(Channel->FileLength, int64_t(Model.size() + 1) * kPage);
    ASSERT_EQ(PageFills(*Channel), Model);
    ASSERT_EQ(Channel->Cache->GetSavepointCount(), int32_t(Open.size()));
    MostSpilled = std::max(MostSpilled, Channel->Cache->GetSpilledCount());
    // The pages savepoints keep as they were stay within their share of
    // the budget (one page past it at most); the rest wait in a file.
    ASSERT_LE(Channel->Cache->GetKeptInMemory(), std::max<int64_t>(SpillBudget / 4, kPage));
    MostKept = std::max(MostKept, Channel->Cache->GetKeptSpilled());
    if (Open.empty()) ASSERT_EQ(Channel->Cache->GetKeptSpilled(), 0);
  }
  if (SpillBudget < 8 * kPage) {
    EXPECT_GT(MostSpilled, 8);
    EXPECT_GT(MostKept, 0);
  }
  // A savepoint that ended is gone for good.
  for (int64_t Id : Ended) EXPECT_FALSE(Channel->RollbackToSavepoint(Id));
  Channel->Flush(0);
  EXPECT_EQ(Channel->Cache->GetSpilledCount(), 0);
  Channel.reset();
  Stream.reset();
  Stream = std::make_unique<TJetFileChannel>(Path, fmOpenRead | fmShareDenyNone);
  Channel = std::make_unique<TJetPageChannel>(Db, Stream.get(), Format);
  EXPECT_EQ(PageFills(*Channel), Model);
}

TEST_P(PageChannelTest, SavepointsReturnThePagesToTheirStateWhenOpened) {
  RunSavepointModel(Channel, Stream, Db.get(), Format.get(), Path, TJetPageCache::kDefaultSpillBudget);
}

TEST_P(PageChannelTest, SavepointsKeepTheirStateWhenChangedPagesAreSpilled) {
  RunSavepointModel(Channel, Stream, Db.get(), Format.get(), Path, 3 * kPage);
}

// More changed pages than the budget holds: the oldest go to the spill
// file, reads and rewrites find them there, the commit writes them all.
TEST_P(PageChannelTest, ChangedPagesBeyondTheBudgetAreSpilledAndWrittenAtTheFlush) {
  Channel->Cache->SetSpillBudget(4 * kPage);
  auto B = Channel->NewPageBuffer();
  auto Write = [&](int32_t P, uint8_t V) {
    std::memset(B->Data(), V, kPage);
    Channel->WritePage(*B, P);
  };
  std::vector<uint8_t> Want = PageFills(*Channel);
  for (int32_t N = 0; N < 40; ++N) {
    const int32_t P = Channel->AllocatePage();
    Write(P, uint8_t(0x40 + N));
    Want.push_back(uint8_t(0x40 + N));
    EXPECT_LE(Channel->Cache->GetModifiedInMemory(), 4);
  }
  EXPECT_GE(Channel->Cache->GetSpilledCount(), 36);
  // A spilled page written again, and one read (read back, left spilled).
  Write(12, 0x99);
  Want[11] = 0x99;
  EXPECT_TRUE(Channel->Cache->IsModified(13));
  EXPECT_EQ(PageFills(*Channel), Want);
  EXPECT_EQ(FileBytes().size(), size_t(10 * kPage));  // nothing in the file yet
  Channel->Flush(0);
  EXPECT_EQ(Channel->Cache->GetSpilledCount(), 0);
  const std::string File = FileBytes();
  ASSERT_EQ(File.size(), size_t(50 * kPage));
  for (int32_t P = 1; P < 50; ++P) EXPECT_EQ(uint8_t(File[size_t(P) * kPage]), Want[size_t(P - 1)]) << P;
  EXPECT_EQ(PageFills(*Channel), Want);
}

// The commit takes the changed pages by page number, those spilled among
// those in memory, however they were written.
TEST_P(PageChannelTest, ChangedPagesAreGivenByPageNumber) {
  Channel->Cache->SetSpillBudget(16 * kPage);
  auto B = Channel->NewPageBuffer();
  std::vector<int32_t> Pages;
  for (int32_t N = 0; N < 30; ++N) Pages.push_back(Channel->AllocatePage());
  for (int32_t P = 1; P < 10; ++P) Pages.push_back(P);
  std::shuffle(Pages.begin(), Pages.end(), std::mt19937(7));
  for (const int32_t P : Pages) {
    std::memset(B->Data(), P, kPage);
    Channel->WritePage(*B, P);
  }
  ASSERT_GT(Channel->Cache->GetSpilledCount(), 0);
  std::vector<int32_t> Given;
  for (const TJetJournalPage& P : Channel->Cache->ModifiedPages()) Given.push_back(P.Page);
  std::sort(Pages.begin(), Pages.end());
  EXPECT_EQ(Given, Pages);
}

// A spill file that cannot be made (no temporary folder): the changed pages
// stay in memory and the update goes on as without a budget.
TEST_P(PageChannelTest, ChangedPagesStayInMemoryWhenTheSpillFileCannotBeMade) {
  const char* Old = std::getenv("TMPDIR");
  const std::string Saved = Old ? Old : "";
  setenv("TMPDIR", (Dir / "no such folder").string().c_str(), 1);
  Channel->Cache->SetSpillBudget(2 * kPage);
  auto B = Channel->NewPageBuffer();
  std::vector<uint8_t> Want = PageFills(*Channel);
  for (int32_t N = 0; N < 9; ++N) {
    std::memset(B->Data(), 0x70 + N, kPage);
    Channel->WritePage(*B, N + 1);
    Want[size_t(N)] = uint8_t(0x70 + N);
  }
  if (Old) setenv("TMPDIR", Saved.c_str(), 1); else unsetenv("TMPDIR");
  EXPECT_EQ(Channel->Cache->GetSpilledCount(), 0);
  EXPECT_EQ(Channel->Cache->GetModifiedInMemory(), 9);
  EXPECT_EQ(PageFills(*Channel), Want);
  Channel->Flush(0);
  EXPECT_EQ(uint8_t(FileBytes()[9 * kPage]), 0x78);
}

// Pages anywhere in the range of page numbers, low ones in rising and in
// falling order and ones past any 2 GB file, are found with their own
// images while cached and not once freed or cleared; a page number below
// zero is never found.
TEST_P(PageChannelTest, CachedPagesAreFoundByAnyPageNumberUntilTheyLeave) {
  TJetPageCache& Cache = *Channel->Cache;
  auto B = Channel->NewPageBuffer();
  const std::vector<int32_t> Pages = {3, 1, 700, 2, 65536, (1 << 20) - 1, 1 << 20, (1 << 20) + 5,
                                      INT32_MAX - 1, 40};
  for (size_t I = 0; I < Pages.size(); ++I) {
    std::memset(B->Data(), int(0x20 + I), kPage);
    Cache.WritePage(Pages[I], *B);
  }
  auto Holds = [&](size_t I) {
    const uint8_t* Image = Cache.PeekPage(Pages[I]);
    return Image && Image[0] == 0x20 + I && Image[kPage - 1] == 0x20 + I;
  };
  for (size_t I = 0; I < Pages.size(); ++I) EXPECT_TRUE(Holds(I)) << Pages[I];
  for (int32_t Missing : {0, 4, 699, 701, 65535, (1 << 20) + 4, INT32_MAX, -1, INT32_MIN})
    EXPECT_EQ(Cache.Find(Missing), nullptr) << Missing;
  // Every other page leaves; its slot serves a page not cached before.
  for (size_t I = 0; I < Pages.size(); I += 2) Cache.FreeSlot(Pages[I]);
  for (size_t I = 0; I < Pages.size(); ++I)
    if (I % 2 == 0)
      EXPECT_EQ(Cache.Find(Pages[I]), nullptr) << Pages[I];
    else
      EXPECT_TRUE(Holds(I)) << Pages[I];
  std::memset(B->Data(), 0x7E, kPage);
  Cache.WritePage(5, *B);
  ASSERT_NE(Cache.PeekPage(5), nullptr);
  EXPECT_EQ(Cache.PeekPage(5)[0], 0x7E);
  EXPECT_THROW(Cache.FreeSlot(3), EJetError);
  Cache.Clear();
  for (int32_t P : Pages) EXPECT_EQ(Cache.Find(P), nullptr) << P;
  EXPECT_EQ(Cache.Find(5), nullptr);
}

// The lookup by page number takes memory by the pages cached, not by their
// numbers: a page near the end of the range of page numbers (a far page of
// a large file, or one a damaged pointer names) costs as much as page 1,
// and what it took goes back as the pages leave.
TEST_P(PageChannelTest, TheLookupOfPagesTakesMemoryByThePagesCachedNotByTheirNumbers) {
  TJetPageCache& Cache = *Channel->Cache;
  auto B = Channel->NewPageBuffer();
  // A table of a few dozen entries, and at most this much a page cached.
  constexpr size_t kFloor = 1024, kPerPage = 128;
  auto Bounded = [&] {
    return Cache.GetLookupBytes() <= std::max(kFloor, kPerPage * size_t(Cache.GetCount()));
  };
  const std::vector<int32_t> Far = {(1 << 20) - 1, 1 << 20, (1 << 20) + 1, INT32_MAX - 1, INT32_MAX,
                                    (1 << 19) - 1};
  for (size_t I = 0; I < Far.size(); ++I) {
    std::memset(B->Data(), int(0x30 + I), kPage);
    Cache.WritePage(Far[I], *B);
    EXPECT_TRUE(Bounded()) << Far[I] << ": " << Cache.GetLookupBytes();
  }
  for (size_t I = 0; I < Far.size(); ++I) {
    const uint8_t* Image = Cache.PeekPage(Far[I]);
    ASSERT_NE(Image, nullptr) << Far[I];
    EXPECT_EQ(Image[kPage - 1], 0x30 + I) << Far[I];
  }
  EXPECT_EQ(Cache.Find(-1), nullptr);
  EXPECT_EQ(Cache.Find(INT32_MIN), nullptr);
  EXPECT_EQ(Cache.Find(INT32_MAX - 2), nullptr);

  // Thousands of pages spread over the whole range, some falling on the
  // same places of a table of any size, come and go: each is found with
  // its image while cached and not after it left, and the lookup shrinks
  // back with them.
  std::mt19937 Rng(7);
  std::vector<int32_t> Many;
  for (int32_t I = 0; I < 3000; ++I)
    Many.push_back(I % 3 == 0 ? int32_t(Rng() & 0x7FFFFFFF) : (I % 3 == 1 ? (I << 12) : (1 << 20) + I * 64));
  std::sort(Many.begin(), Many.end());
  Many.erase(std::unique(Many.begin(), Many.end()), Many.end());
  for (int32_t P : Far) Many.erase(std::remove(Many.begin(), Many.end(), P), Many.end());
  for (int32_t P : Many) {
    std::memset(B->Data(), P & 0xFF, kPage);
    Cache.WritePage(P, *B);
  }
  EXPECT_TRUE(Bounded()) << Cache.GetLookupBytes();
  for (size_t I = 0; I < Many.size(); I += 2) Cache.FreeSlot(Many[I]);
  EXPECT_TRUE(Bounded()) << Cache.GetLookupBytes();
  for (size_t I = 0; I < Many.size(); ++I) {
    const uint8_t* Image = Cache.PeekPage(Many[I]);
    if (I % 2 == 0) {
      EXPECT_EQ(Image, nullptr) << Many[I];
    } else {
      ASSERT_NE(Image, nullptr) << Many[I];
      EXPECT_EQ(Image[0], Many[I] & 0xFF) << Many[I];
    }
  }
  for (size_t I = 1; I < Many.size(); I += 2) Cache.FreeSlot(Many[I]);
  EXPECT_TRUE(Bounded()) << Cache.GetLookupBytes();
  for (size_t I = 0; I < Far.size(); ++I) EXPECT_NE(Cache.PeekPage(Far[I]), nullptr) << Far[I];
  Cache.Clear();
  EXPECT_LE(Cache.GetLookupBytes(), kFloor);
  for (int32_t P : Far) EXPECT_EQ(Cache.Find(P), nullptr) << P;
}

TEST_P(PageChannelTest, ARollbackToASavepointKeepsWhatCameBeforeIt) {
  auto B = Channel->NewPageBuffer();
  auto Write = [&](int32_t P, uint8_t V) {
    std::memset(B->Data(), V, kPage);
    Channel->WritePage(*B, P);
  };
  Write(2, 0x20);
  const int64_t Outer = Channel->OpenSavepoint();
  Write(2, 0x21);
  Write(3, 0x31);
  const int32_t New = Channel->AllocatePage();
  const int64_t Inner = Channel->OpenSavepoint();
  Write(New, 0x41);
  Write(2, 0x22);
  EXPECT_TRUE(Channel->ChangedSinceSavepoint(Inner));
  ASSERT_TRUE(Channel->RollbackToSavepoint(Inner));
  EXPECT_FALSE(Channel->ChangedSinceSavepoint(Inner));
  EXPECT_EQ(PageFills(*Channel), (std::vector<uint8_t>{2, 0x21, 0x31, 5, 6, 7, 8, 9, 10, 0}));
  ASSERT_TRUE(Channel->RollbackToSavepoint(Outer));
  // Page 3 is read from the file again, the appended page is gone.
  EXPECT_FALSE(Channel->Cache->IsModified(3));
  EXPECT_EQ(Channel->FileLength, 10 * kPage);
  EXPECT_FALSE(Channel->RollbackToSavepoint(Inner));
  EXPECT_EQ(PageFills(*Channel), (std::vector<uint8_t>{2, 0x20, 4, 5, 6, 7, 8, 9, 10}));
  Channel->Flush(0);
  EXPECT_EQ(FileBytes().size(), size_t(10 * kPage));
  EXPECT_EQ(uint8_t(FileBytes()[2 * kPage]), 0x20);
  EXPECT_EQ(FileBytes()[3 * kPage], 4);
}

// A reader may hold a cached image in place across rows while the cache's
// change count stays: every change of an image, of the pages held or of
// their places moves it; reads do not.
TEST_P(PageChannelTest, TheChangeCountMovesWithEveryChangeOfACachedImageAndNotWithReads) {
  auto B = Channel->NewPageBuffer();
  auto Fill = [&](uint8_t V) {
    std::memset(B->Data(), V, kPage);
    return B.get();
  };
  struct {
    const char* Name;
    std::function<void()> Step;
  } Changes[] = {
      {"a page rewritten", [&] { Channel->WritePage(*Fill(0x51), 2); }},
      {"part of a changed page rewritten", [&] { Channel->WritePageRange(*Fill(0x52), 2, 8, 16); }},
      {"a page appended", [&] { Channel->AllocatePage(); }},
      {"a page freed", [&] { Channel->FreePage(3); }},
      {"a page leaving the cache", [&] { Channel->Cache->FreeSlot(2); }},
      {"a flush that keeps its young pages", [&] { Channel->Flush(60000); }},
      {"a flush that keeps nothing", [&] { Channel->Flush(0); }},
      {"changes discarded", [&] { Channel->DiscardChanges(); }},
      {"a rollback to a savepoint", [&] {
         const int64_t S = Channel->OpenSavepoint();
         const uint64_t Before = Channel->Cache->GetChanges();
         Channel->WritePage(*Fill(0x53), 2);
         ASSERT_NE(Channel->Cache->GetChanges(), Before);
         ASSERT_TRUE(Channel->RollbackToSavepoint(S));
       }},
      {"changed pages spilled", [&] {
         Channel->Cache->SetSpillBudget(kPage);
         Channel->WritePage(*Fill(0x54), 5);
       }},
  };
  for (const auto& C : Changes) {
    SCOPED_TRACE(C.Name);
    Channel->DiscardChanges();
    Channel->Cache->SetSpillBudget(0);
    Channel->WritePage(*Fill(0x41), 2);
    Channel->WritePage(*Fill(0x42), 3);
    // Reads of cached and uncached pages, kept or not, leave the count.
    const uint64_t Held = Channel->Cache->GetChanges();
    Channel->ReadPage(*B, 2);
    Channel->ReadPageKept(*B, 3, pkAlways);
    EXPECT_NE(Channel->Cache->PeekPage(2), nullptr);
    EXPECT_TRUE(Channel->Cache->IsModified(3));
    EXPECT_EQ(Channel->Cache->GetChanges(), Held);
    C.Step();
    EXPECT_NE(Channel->Cache->GetChanges(), Held);
  }
  // A page read from the file and kept enters the cache: the count moves
  // exactly when it does.
  Channel->DiscardChanges();
  const uint64_t Held = Channel->Cache->GetChanges();
  Channel->ReadPageKept(*B, 6, pkAlways);
  EXPECT_EQ(Channel->Cache->GetChanges() != Held, Channel->Cache->Find(6) != nullptr);
}

INSTANTIATE_TEST_SUITE_P(Modes, PageChannelTest, ::testing::Values(false, true),
                         [](const auto& I) { return I.param ? "Exclusive" : "Shared"; });

// The pages read that every cache of the process keeps beyond its floor
// come out of one budget of the process; the test sets it and puts it back.
class SharedBudgetScope {
 public:
  explicit SharedBudgetScope(int64_t Bytes) : Saved_(TJetPageCache::GetSharedCleanBudget()) {
    TJetPageCache::SetSharedCleanBudget(Bytes);
  }
  ~SharedBudgetScope() { TJetPageCache::SetSharedCleanBudget(Saved_); }

 private:
  int64_t Saved_;
};

// A file of Pages pages, page n filled with the byte n + 1 (mod 256), opened
// exclusively with a cache of CacheSize slots, a floor of FloorPages pages
// and a ceiling far above the shared budget.
struct CacheOnFile {
  CacheOnFile(const std::string& APath, int32_t Pages, int32_t CacheSize, int32_t FloorPages)
      : Path(APath), Format(jtJet4) {
    std::ofstream F(Path, std::ios::binary);
    for (int32_t P = 0; P < Pages; ++P) {
      std::string Page(kPage, static_cast<char>(P + 1));
      F.write(Page.data(), kPage);
    }
    F.close();
    Db.FileName = Path;
    Db.ExclusiveLock = true;
    Db.CacheSize = CacheSize;
    Db.CleanPageFloor = int64_t(FloorPages) * kPage;
    Stream = std::make_unique<TJetFileChannel>(Path, fmOpenReadWrite | fmShareExclusive);
    Channel = std::make_unique<TJetPageChannel>(&Db, Stream.get(), &Format);
    Buffer = Channel->NewPageBuffer();
  }
  // Reads the page and checks it holds what the file was made with.
  void Read(int32_t Page) {
    Channel->ReadPage(*Buffer, Page);
    ASSERT_EQ(Buffer->GetByteAt(0), uint8_t(Page + 1)) << Path << " page " << Page;
    ASSERT_EQ(Buffer->GetByteAt(kPage - 1), uint8_t(Page + 1)) << Path << " page " << Page;
  }
  int32_t Clean() const { return Channel->Cache->GetCleanCount(); }
  void Close() {
    Channel.reset();
    Stream.reset();
  }

  std::string Path;
  TJetFormat Format;
  TJetDatabase Db;
  std::unique_ptr<TJetFileChannel> Stream;
  std::unique_ptr<TJetPageChannel> Channel;
  std::unique_ptr<TJetByteBuffer> Buffer;
};

// Caches of several files read more pages than the budget of the process:
// together they keep no more than the budget beside their floors, each keeps
// its floor whatever the others hold, and a cache that ends gives its share
// to the others.
TEST(JetPageCacheBudget, PagesReadBeyondTheFloorsShareOneBudgetOfTheProcess) {
  constexpr int32_t kPages = 40;
  constexpr int32_t kBudgetPages = 8;
  struct {
    const char* Order;
    bool Interleaved;
  } Cases[] = {{"one after another", false}, {"interleaved", true}};
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Order);
    testtools::TTempDir Dir("ax-jetshare");
    const int64_t Base = TJetPageCache::GetSharedCleanBytes();
    SharedBudgetScope Budget(int64_t(kBudgetPages) * kPage);
    // Floors of 2, 2 and 5 pages (a CacheSize above the floor is the floor).
    std::vector<std::unique_ptr<CacheOnFile>> Caches;
    Caches.push_back(std::make_unique<CacheOnFile>((Dir / "a.bin").string(), kPages, 1, 2));
    Caches.push_back(std::make_unique<CacheOnFile>((Dir / "b.bin").string(), kPages, 1, 2));
    Caches.push_back(std::make_unique<CacheOnFile>((Dir / "c.bin").string(), kPages, 5, 2));
    const int32_t Floors[] = {2, 2, 5};
    const int32_t Bound = kBudgetPages + 2 + 2 + 5;
    const auto Total = [&] {
      int32_t N = 0;
      for (const auto& K : Caches)
        if (K) N += K->Clean();
      return N;
    };
    for (int32_t Round = 0; Round < 2; ++Round) {
      if (C.Interleaved) {
        for (int32_t P = 1; P < kPages; ++P)
          for (auto& K : Caches) K->Read(P);
      } else {
        for (auto& K : Caches)
          for (int32_t P = 1; P < kPages; ++P) K->Read(P);
      }
      EXPECT_LE(Total(), Bound) << "round " << Round;
      EXPECT_LE(TJetPageCache::GetSharedCleanBytes() - Base, int64_t(kBudgetPages) * kPage);
      for (size_t I = 0; I < Caches.size(); ++I) EXPECT_GE(Caches[I]->Clean(), Floors[I]) << I;
    }
    if (!C.Interleaved) {
      // The first reader took the whole budget; the others keep their floors.
      EXPECT_EQ(Caches[0]->Clean(), 2 + kBudgetPages);
      EXPECT_EQ(Caches[1]->Clean(), 2);
      EXPECT_EQ(Caches[2]->Clean(), 5);
    }
    // Closing a cache gives its share back: another can take it all.
    const int32_t SharedOfFirst = Caches[0]->Channel->Cache->GetSharedPages();
    Caches[0]->Close();
    Caches[0].reset();
    EXPECT_EQ(TJetPageCache::GetSharedCleanBytes() - Base,
              int64_t(kBudgetPages - SharedOfFirst) * kPage);
    for (int32_t P = 1; P < kPages; ++P) Caches[1]->Read(P);
    for (int32_t P = 1; P < kPages; ++P) Caches[2]->Read(P);
    EXPECT_EQ(Caches[1]->Clean() + Caches[2]->Clean(), 2 + 5 + kBudgetPages);
    // Pages written are clean once flushed: kept only within the floor and
    // what is left of the budget, and in the file.
    for (int32_t P = 1; P < kPages; ++P) {
      CacheOnFile& W = *Caches[2];
      W.Channel->ReadPage(*W.Buffer, P);
      W.Buffer->PutByteAt(100, uint8_t(0xA0 + P));
      W.Channel->WritePage(*W.Buffer, P);
    }
    Caches[2]->Channel->Flush(60000);
    EXPECT_LE(Caches[1]->Clean() + Caches[2]->Clean(), 2 + 5 + kBudgetPages);
    EXPECT_GE(Caches[2]->Clean(), 5);
    EXPECT_LE(TJetPageCache::GetSharedCleanBytes() - Base, int64_t(kBudgetPages) * kPage);
    Caches[2]->Channel->ReadPage(*Caches[2]->Buffer, 7);
    EXPECT_EQ(Caches[2]->Buffer->GetByteAt(100), 0xA0 + 7);
    Caches.clear();
    EXPECT_EQ(TJetPageCache::GetSharedCleanBytes(), Base);
  }
}

// When the other caches hold the budget of the process, a cache at its
// floor keeps a page read for the first time no more than a cache whose
// room is full: only a page read again takes the place of its oldest.
TEST(JetPageCacheBudget, PastASpentBudgetAPageIsKeptOnlyWhenReadAgain) {
  constexpr int32_t kBudgetPages = 4;
  testtools::TTempDir Dir("ax-jetshare");
  const int64_t Base = TJetPageCache::GetSharedCleanBytes();
  SharedBudgetScope Budget(int64_t(kBudgetPages) * kPage);
  CacheOnFile First((Dir / "a.bin").string(), 20, 1, 2);
  CacheOnFile Second((Dir / "b.bin").string(), 20, 1, 2);
  const auto Kept = [](const CacheOnFile& K) {
    std::vector<int32_t> Pages;
    for (int32_t P = 1; P < 20; ++P)
      if (K.Channel->Cache->Find(P)) Pages.push_back(P);
    return Pages;
  };
  for (int32_t P = 1; P < 20; ++P) First.Read(P);
  EXPECT_EQ(Kept(First), (std::vector<int32_t>{1, 2, 3, 4, 5, 6}));
  for (int32_t P = 1; P < 10; ++P) Second.Read(P);
  EXPECT_EQ(Kept(Second), (std::vector<int32_t>{1, 2}));
  Second.Read(7);
  Second.Read(7);
  EXPECT_EQ(Kept(Second), (std::vector<int32_t>{2, 7}));
  Second.Read(8);
  EXPECT_EQ(Kept(Second), (std::vector<int32_t>{7, 8}));
  EXPECT_EQ(Kept(First), (std::vector<int32_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(TJetPageCache::GetSharedCleanBytes() - Base, int64_t(kBudgetPages) * kPage);
}

// A cache going idle keeps no more than an equal part of the budget among
// the caches that draw on it and one more, and gives the memory of the rest
// back: a connection that reads after idle ones finds room and keeps pages
// between its statements. A cache alone keeps the whole budget.
TEST(JetPageCacheBudget, AnIdleCacheKeepsAnEqualPartOfTheBudget) {
  constexpr int32_t kPages = 40;
  constexpr int32_t kBudgetPages = 12;
  testtools::TTempDir Dir("ax-jetshare-idle");
  const int64_t Base = TJetPageCache::GetSharedCleanBytes();
  SharedBudgetScope Budget(int64_t(kBudgetPages) * kPage);
  const auto ReadAll = [&](CacheOnFile& K) {
    for (int32_t P = 1; P < kPages; ++P) K.Read(P);
  };
  const auto Idle = [](CacheOnFile& K) { K.Channel->Cache->KeepFairShare(); };
  auto A = std::make_unique<CacheOnFile>((Dir / "a.bin").string(), kPages, 1, 2);
  ReadAll(*A);
  Idle(*A);
  EXPECT_EQ(A->Clean(), 2 + kBudgetPages);  // alone: all of it
  auto B = std::make_unique<CacheOnFile>((Dir / "b.bin").string(), kPages, 1, 2);
  ReadAll(*B);
  EXPECT_EQ(B->Clean(), 2);  // A holds the whole budget until it runs again
  // Two caches: an idle one keeps a third (a part is left for a third).
  Idle(*A);
  EXPECT_EQ(A->Clean(), 2 + kBudgetPages / 3);
  EXPECT_LE(A->Channel->Cache->Images.Capacity(), int64_t(2 + kBudgetPages / 3) * kPage);
  ReadAll(*B);
  EXPECT_EQ(B->Clean(), 2 + kBudgetPages - kBudgetPages / 3);  // in a statement: what A leaves
  Idle(*B);
  EXPECT_EQ(B->Clean(), 2 + kBudgetPages / 3);
  // What is kept still reads as the file holds it.
  ReadAll(*A);
  Idle(*A);
  // A third cache opened after the others went idle finds its part.
  auto C = std::make_unique<CacheOnFile>((Dir / "c.bin").string(), kPages, 1, 2);
  ReadAll(*C);
  EXPECT_EQ(C->Clean(), 2 + kBudgetPages / 3);
  EXPECT_LE(A->Clean() + B->Clean() + C->Clean(), 3 * 2 + kBudgetPages);
  Idle(*C);
  EXPECT_EQ(C->Clean(), 2 + kBudgetPages / 4);
  A.reset();
  B.reset();
  C.reset();
  EXPECT_EQ(TJetPageCache::GetSharedCleanBytes(), Base);
}

// Caches used on several threads at once take and give back their shares
// without losing count: the budget holds throughout and all of it is given
// back at the end.
TEST(JetPageCacheBudget, CachesOnThreadsAtOnceKeepTheBudget) {
  constexpr int32_t kPages = 64;
  constexpr int32_t kBudgetPages = 24;
  constexpr int32_t kThreads = 4;
  testtools::TTempDir Dir("ax-jetshare-threads");
  const int64_t Base = TJetPageCache::GetSharedCleanBytes();
  SharedBudgetScope Budget(int64_t(kBudgetPages) * kPage);
  std::vector<std::unique_ptr<CacheOnFile>> Caches;
  for (int32_t T = 0; T < kThreads; ++T)
    Caches.push_back(
        std::make_unique<CacheOnFile>((Dir / ("t" + std::to_string(T) + ".bin")).string(), kPages, 1, 2));
  std::atomic<int64_t> Over{0};
  std::vector<std::thread> Threads;
  for (int32_t T = 0; T < kThreads; ++T)
    Threads.emplace_back([&, T] {
      CacheOnFile& K = *Caches[size_t(T)];
      std::mt19937 Rng(1234 + T);
      for (int32_t I = 0; I < 4000; ++I) {
        const int32_t P = 1 + int32_t(Rng() % (kPages - 1));
        if (I % 500 == 250) {
          // Now and then a page written and flushed: its page turns clean.
          K.Channel->ReadPage(*K.Buffer, P);
          K.Channel->WritePage(*K.Buffer, P);
          K.Channel->Flush(I % 1000 == 750 ? 0 : 60000);
        } else {
          K.Read(P);
        }
        if (TJetPageCache::GetSharedCleanBytes() - Base > int64_t(kBudgetPages) * kPage) ++Over;
        if (K.Clean() > 2 + K.Channel->Cache->GetSharedPages()) ++Over;
      }
    });
  for (auto& T : Threads) T.join();
  EXPECT_EQ(Over.load(), 0);
  int64_t Shares = 0;
  for (const auto& K : Caches) Shares += K->Channel->Cache->GetSharedPages();
  EXPECT_EQ(TJetPageCache::GetSharedCleanBytes() - Base, Shares * kPage);
  EXPECT_GT(Shares, 0);
  Caches.clear();
  EXPECT_EQ(TJetPageCache::GetSharedCleanBytes(), Base);
}

TEST(JetPageChannel, CopyAndExtendBuffers) {
  TJetFormat F(jtJet3);
  TJetPageChannel C(nullptr, nullptr, &F);
  auto B = C.NewBuffer(10, joBIG_ENDIAN);
  B->PutShortAt(2, 0x0102);
  B->SetPos(5);
  auto Copy = TJetPageChannel::CopyToBuffer(*B, 2, 4);
  EXPECT_EQ(B->GetPosition(), 5);
  EXPECT_EQ(Copy->ByteOrder, joBIG_ENDIAN);
  EXPECT_EQ(Copy->GetPosition(), 2);
  EXPECT_EQ(Copy->Limit, 4);
  EXPECT_EQ(Copy->GetShort(), 0x0102);
  Copy->ResetToMark();
  EXPECT_EQ(Copy->GetPosition(), 2);

  C.ExtendBuffer(B);
  EXPECT_EQ(B->GetBufferSize(), 10 + 2048 - 8);
  EXPECT_EQ(B->GetPosition(), 10);
  EXPECT_EQ(B->GetShortAt(2), 0x0102);
}

}  // namespace
