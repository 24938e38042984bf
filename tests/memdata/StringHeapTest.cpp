// The string heap and the block manager.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

#include "memdata/MemData.h"

using namespace ax;

TEST(StringHeap, SizeClassesAndReferenceWord) {
  TStringHeap H;
  EXPECT_TRUE(H.Empty);
  EXPECT_EQ(H.AllocBuf(0), nullptr);
  EXPECT_EQ(H.AllocBuf(-5), nullptr);
  struct {
    int32_t Request, Size;
  } Cases[] = {{1, 8}, {8, 8}, {9, 16}, {2000, 2000}, {1999, 2000}};
  for (auto C : Cases) {
    void* B = H.AllocBuf(C.Request);
    ASSERT_NE(B, nullptr);
    EXPECT_EQ(TStringHeap::BufSize(B), C.Size) << C.Request;
    EXPECT_EQ(TStringHeap::BufRefCount(B), 101);
    std::memset(B, 0xAB, size_t(C.Request));  // the whole request is usable
  }
  EXPECT_FALSE(H.Empty);
  EXPECT_FALSE(H.HasLarge);
  void* L = H.AllocBuf(2001);
  EXPECT_TRUE(H.HasLarge);
  EXPECT_EQ(TStringHeap::BufSize(L), 2001);  // not rounded
  std::memset(L, 1, 2001);
  H.DisposeBuf(L);
}

TEST(StringHeap, ReuseAndSharing) {
  TStringHeap H;
  void* A = H.AllocBuf(20);
  void* B = H.AllocBuf(20);
  EXPECT_NE(A, B);
  H.DisposeBuf(A);
  EXPECT_EQ(TStringHeap::BufRefCount(A), 100);
  EXPECT_EQ(H.AllocBuf(17), A);  // same class, head of the free list
  H.AddRefStr(B);
  EXPECT_EQ(TStringHeap::BufRefCount(B), 102);
  H.DisposeBuf(B);  // one owner left
  EXPECT_EQ(TStringHeap::BufRefCount(B), 101);
  EXPECT_NE(H.AllocBuf(20), B);
  H.DisposeBuf(B);
  EXPECT_THROW(H.DisposeBuf(B), EAssertionFailed);  // already free
  EXPECT_THROW(H.AddRefStr(B), EAssertionFailed);
  H.DisposeBuf(nullptr);
  H.AddRefStr(nullptr);
}

TEST(StringHeap, PageRemainderBecomesFreeBuffer) {
  TStringHeap H;
  // Fill the first page so that exactly 30 bytes remain: 1026 buffers of 8
  // bytes (14 with the header) and one of 1976 bytes take 16346 of 16376.
  for (int I = 0; I < 1026; ++I) H.AllocBuf(8);
  H.AllocBuf(1976);
  EXPECT_EQ(H.FreeSize, 30);
  uint8_t* FirstPage = H.Page;
  void* Big = H.AllocBuf(32);
  EXPECT_NE(H.Page, FirstPage);  // carved from a new page
  EXPECT_TRUE(Big > static_cast<void*>(H.Page) &&
              Big < static_cast<void*>(H.Page + StringHeapPageSize));
  // The 30 bytes became a free buffer of class 3 (24 bytes).
  void* Rest = H.SmallTab[2];
  ASSERT_NE(Rest, nullptr);
  EXPECT_EQ(TStringHeap::BufSize(Rest), 24);
  EXPECT_EQ(TStringHeap::BufRefCount(Rest), 100);
  EXPECT_EQ(H.AllocBuf(24), Rest);
}

TEST(StringHeap, NoPageKeepsFewerThan14Bytes) {
  TStringHeap H;
  std::set<void*> Seen;
  for (int I = 0; I < 5000; ++I) {
    const int32_t Size = 1 + (I * 37) % 300;
    void* B = H.AllocBuf(Size);
    ASSERT_TRUE(Seen.insert(B).second);
    std::memset(B, I & 0xFF, size_t(Size));
    ASSERT_GE(H.FreeSize, 14);
  }
}

TEST(StringHeap, ClearAndStrings) {
  TStringHeap H;
  char* S = H.AllocStr("hello", -1);
  EXPECT_STREQ(S, "hello");
  int32_t Len = 6;
  char* T = H.AllocTrimmedStr("ab  \0\0", Len);
  EXPECT_EQ(Len, 2);
  EXPECT_STREQ(T, "ab");
  Len = 3;
  char* E = H.AllocTrimmedStr("   ", Len);
  EXPECT_EQ(Len, 0);
  EXPECT_STREQ(E, "");
  char16_t* W = H.AllocWideStr(u"wide", -1);
  EXPECT_EQ(std::u16string(W), u"wide");
  EXPECT_EQ(TStringHeap::BufSize(W), 16);  // 2 x 4 + 2 rounded up
  Len = 4;
  char16_t* TW = H.AllocTrimmedWideStr(u"x \0 ", Len);
  EXPECT_EQ(Len, 1);
  EXPECT_EQ(std::u16string(TW), u"x");
  EXPECT_EQ(H.AllocStr(nullptr), nullptr);
  H.Clear();
  EXPECT_TRUE(H.Empty);
  EXPECT_EQ(H.Page, nullptr);
  EXPECT_EQ(H.FreeSize, StringHeapPageUsable);
  for (void* Head : H.SmallTab) EXPECT_EQ(Head, nullptr);
}

TEST(StringHeap, ResetKeepsTheNewestPageEmpty) {
  TStringHeap H;
  H.Reset();  // nothing to keep yet
  EXPECT_EQ(H.Page, nullptr);
  // Two pages: the remainder of the first becomes a free buffer.
  for (int I = 0; I < 1026; ++I) H.AllocBuf(8);
  H.AllocBuf(1976);
  void* First = H.AllocBuf(32);
  uint8_t* Newest = H.Page;
  H.DisposeBuf(First);
  H.Reset();
  EXPECT_TRUE(H.Empty);
  EXPECT_EQ(H.Page, Newest);
  EXPECT_EQ(H.FreeSize, StringHeapPageUsable);
  for (void* Head : H.SmallTab) EXPECT_EQ(Head, nullptr);
  // The next value is carved from the start of the kept page, whose link
  // to the freed page is gone.
  void* Next = H.AllocBuf(10);
  EXPECT_EQ(static_cast<uint8_t*>(Next), Newest + 8 + StringHeapBufHeader);
  void* Link = nullptr;
  std::memcpy(&Link, Newest, sizeof(Link));
  EXPECT_EQ(Link, nullptr);
  // Clear frees the kept page too, also when the heap is empty again.
  H.Reset();
  H.Clear();
  EXPECT_EQ(H.Page, nullptr);
}

// Each Reset empties the free lists that buffers returned to since the last
// one; a buffer handed out after a Reset comes from the kept page, never
// from a list of the values before it.
TEST(StringHeap, ResetsEmptyTheFreeListsOfEachRound) {
  TStringHeap H;
  for (int Round = 0; Round < 3; ++Round) {
    SCOPED_TRACE(Round);
    void* A = H.AllocBuf(40);
    void* B = H.AllocBuf(40);
    if (Round != 1) H.DisposeBuf(A);  // round 1 returns nothing
    H.Reset();
    for (void* Head : H.SmallTab) EXPECT_EQ(Head, nullptr);
    EXPECT_EQ(H.AllocBuf(40), static_cast<void*>(H.Page + 8 + StringHeapBufHeader));
    (void)B;
    H.Reset();
  }
}

TEST(StringHeap, ThreadSafeSwitch) {
  TStringHeap H;
  H.SetThreadSafe(true);
  EXPECT_TRUE(H.Lock);
  void* B = H.AllocBuf(10);
  H.DisposeBuf(B);
  H.SetThreadSafe(false);
  EXPECT_FALSE(H.Lock);
}

class BlockManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { M.RecordSize = 10; }
  TBlockManager M;
};

TEST_F(BlockManagerTest, ItemsComeFromBlocksOf25) {
  std::vector<PItemHeader> Items;
  for (int I = 0; I < 25; ++I) Items.push_back(M.AllocItem());
  ASSERT_NE(M.FirstBlock, nullptr);
  const PBlockHeader NextBlock = M.FirstBlock->Next;  // packed: copy before comparing
  EXPECT_EQ(NextBlock, nullptr);
  EXPECT_EQ(M.FirstBlock->UsedItems, 25);
  EXPECT_EQ(M.FirstFree, nullptr);
  // The last item of the block is handed out first.
  EXPECT_EQ(Items[0], M.ItemOfBlock(M.FirstBlock, 24));
  PBlockHeader First = M.FirstBlock;
  for (auto* I : Items) {
    EXPECT_EQ(I->Marker, ItemMarkerUsed);
    const PBlockHeader B = I->Block;
    EXPECT_EQ(B, First);
  }
  PItemHeader Extra = M.AllocItem();  // a second block
  const PBlockHeader ExtraBlock = Extra->Block;
  EXPECT_NE(ExtraBlock, First);
  EXPECT_EQ(M.FirstBlock, ExtraBlock);
  M.FreeItem(Extra);  // its block's last used item: the block goes
  EXPECT_EQ(M.FirstBlock, First);
  EXPECT_EQ(M.FirstFree, nullptr);

  // Freeing all but one returns them to the free list; the last frees the block.
  for (int I = 1; I < 25; ++I) M.FreeItem(Items[size_t(I)]);
  EXPECT_EQ(M.FirstBlock->UsedItems, 1);
  EXPECT_EQ(M.FirstFree, Items[24]);
  EXPECT_EQ(Items[24]->Marker, ItemMarkerFree);
  M.FreeItem(Items[0]);
  EXPECT_EQ(M.FirstBlock, nullptr);
  EXPECT_EQ(M.FirstFree, nullptr);
}

TEST_F(BlockManagerTest, RecordsAndMarkers) {
  PItemHeader A = M.AllocItem();
  PItemHeader B = M.AllocItem();
  const char Data[10] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};
  M.PutRecord(A, Data);
  M.CopyRecord(A, B);
  char Out[10] = {};
  M.GetRecord(B, Out);
  EXPECT_EQ(std::memcmp(Out, Data, 10), 0);
  EXPECT_EQ(TBlockManager::GetRecordPtr(A), reinterpret_cast<uint8_t*>(A) + sizeof(TItemHeader));
  M.FreeItem(A);
  EXPECT_THROW(M.FreeItem(A), EAssertionFailed);  // freed twice
  M.FreeItem(B);
}

TEST_F(BlockManagerTest, OversizedBlockIsRefused) {
  M.RecordSize = 100000;
  PBlockHeader B = nullptr;
  try {
    M.AllocItemBlock(B, 30000);
    FAIL() << "no exception";
  } catch (const Exception& E) {
    EXPECT_EQ(E.Message(), "Memory can't be allocated for 30000 rows, size of 100000 each");
  }
  EXPECT_EQ(B, nullptr);
}

TEST_F(BlockManagerTest, StandAloneAndReallocatedBlocks) {
  PBlockHeader S = nullptr;
  M.AllocItemBlock(S, 3, true);
  EXPECT_EQ(M.FirstBlock, nullptr);
  M.FreeBlock(S, true);
  PBlockHeader L = nullptr;
  M.AllocItemBlock(L, 2);
  M.ReallocItemBlock(L, 40);
  EXPECT_EQ(M.FirstBlock, L);
  EXPECT_EQ(L->ItemCount, 40);
  EXPECT_EQ(L->UsedItems, 0);
  std::memset(TBlockManager::GetRecordPtr(M.ItemOfBlock(L, 39)), 7, 10);  // all 40 items exist
  M.FreeAllBlocks();
  EXPECT_EQ(M.FirstBlock, nullptr);
}
