/*
 * Tests the core types: error classes with codes and default messages, an object list that owns
 * its entries, keyed string lists holding int or string values with change events, and a buffered
 * file stream over temporary files. Each TEST builds its own objects. Small subclasses and a
 * handler struct watch from outside: TTracked records when it is destroyed, TCountingList counts
 * Changed calls, TEvents counts OnChange calls and TRefusingList rejects items. TempFile and
 * ReadAll let the stream tests compare what the stream reports with the bytes actually on disk.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "core/CRTypes.h"
#include "rtl/SysUtils.h"

namespace {

using namespace ax;

// ECRError keeps the signed code as given and returns its message unchanged; Is<> checks the class
// chain, here against Exception and below against ESafeArrayError.
TEST(CRErrors, CodesAndMessages) {
  ECRError E(-17, "bad thing");
  EXPECT_EQ(E.ErrorCode, -17);
  EXPECT_EQ(E.Message(), "bad thing");
  EXPECT_TRUE(E.Is<Exception>());
  ESafeArrayBoundsError B(int32_t(0x8002000B), "Variant array bounds error");
  EXPECT_EQ(B.Message(), "Variant array bounds error");
  EXPECT_TRUE(B.Is<ESafeArrayError>());
  // With an empty message the class builds a default text ending in '$' and the code as eight hex
  // digits, so 0x8002000A gives "$8002000A".
  ESafeArrayError D(int32_t(0x8002000A), "");
  EXPECT_EQ(D.Message(), "Unexpected variant or safe array error: $8002000A");
  // The code is stored signed, so 0x8002000A, above INT32_MAX, reads back negative and is cast to
  // uint32_t for the comparison.
  EXPECT_EQ(uint32_t(D.ErrorCode), 0x8002000Au);
}

// Appends its Id to the shared log when destroyed, so a test can read which objects a list freed
// and in what order; the log must outlive every instance.
class TTracked : public TObject {
  AX_CLASS(TTracked, TObject)
 public:
  TTracked(std::vector<int>* Log, int Id) : Log_(Log), Id_(Id) {}
  ~TTracked() override { Log_->push_back(Id_); }

 private:
  std::vector<int>* Log_;
  int Id_;
};

TEST(CRObjectList, OwnsWhatItHolds) {
  std::vector<int> Freed;
  auto* Kept = new TTracked(&Freed, 9);
  {
    TCRObjectList L;
    for (int I = 0; I < 4; ++I) L.Add(new TTracked(&Freed, I));
    // A null entry takes a slot like any other and adds nothing to the log when the list is
    // cleared.
    L.Add(nullptr);
    L.Add(Kept);
    L.Delete(0);  // deletion frees
    EXPECT_EQ(Freed, std::vector<int>({0}));
    // Extract hands Kept back without freeing it, so the test deletes it itself at the end.
    EXPECT_EQ(L.Extract(Kept), Kept);  // extraction does not
    L.Put(0, new TTracked(&Freed, 5));  // replacement frees the old entry
    EXPECT_EQ(Freed, std::vector<int>({0, 1}));
    // After the steps above the list is [5, 2, 3, null], so Get(1) is the object with id 2, which
    // Remove frees.
    L.Remove(L.Get(1));
    EXPECT_EQ(Freed, std::vector<int>({0, 1, 2}));
    L.Add(new TTracked(&Freed, 6));
    // The list is now [5, 3, null, 6]; freeing from the end logs 6, 3, 5 in that order.
    L.Clear();  // from the last entry to the first
    EXPECT_EQ(Freed, std::vector<int>({0, 1, 2, 6, 3, 5}));
    L.Add(new TTracked(&Freed, 7));
  }  // destruction frees
  // Seven frees in all: 0, 1, 2, 6, 3, 5 and then 7 from the destructor; Kept, id 9, is not among
  // them.
  EXPECT_EQ(Freed.back(), 7);
  EXPECT_EQ(Freed.size(), 7u);
  delete Kept;
}

// Putting the pointer already held in a slot must not free it, or the list would keep a freed
// object and free it again when destroyed.
TEST(CRObjectList, StoringTheSameEntryAgainKeepsIt) {
  std::vector<int> Freed;
  {
    TCRObjectList L;
    L.Add(new TTracked(&Freed, 1));
    L.Add(nullptr);
    L.Put(0, L.Get(0));  // no replacement: the object stays alive and owned
    L.Put(1, nullptr);
    EXPECT_TRUE(Freed.empty());
    EXPECT_EQ(L.Get(0)->ClassName(), "TTracked");
  }
  EXPECT_EQ(Freed, std::vector<int>({1}));  // freed once, by the list
}

// The cases fix CompareText's order: ASCII letters ignore case ("Z" after "a"), other bytes
// compare unsigned (0xFF after "a"), the two-byte sequences differing only in 0xA9 against 0x89
// are not case-folded, and a prefix sorts first.
TEST(KeyedLists, KeyComparison) {
  struct {
    const char *A, *B;
    int Sign;
  } Cases[] = {
      {"abc", "ABC", 0}, {"\xc3\xa9", "\xc3\x89", 1}, {"ab", "abc", -1},
      {"A]", "a_", -1},  {"", "", 0},                 {"a", "", 1},
      {"Z", "a", 1},     {"\xff", "a", 1},
  };
  for (const auto& C : Cases) {
    int R = CompareText(C.A, C.B);  // the keyed lists' key order
    // CompareText may return any magnitude, so the result is reduced to -1, 0 or 1 before
    // comparing with Sign.
    EXPECT_EQ((R > 0) - (R < 0), C.Sign) << C.A << " vs " << C.B;
  }
}

// Counts every Changed notification, then calls the base so the list's own change handling still
// runs.
class TCountingList : public TIntValueStringList {
  AX_CLASS(TCountingList, TIntValueStringList)
 public:
  int Changes = 0;

 protected:
  void Changed() override {
    ++Changes;
    TIntValueStringList::Changed();
  }
};

TEST(KeyedLists, IntValueList) {
  TCountingList L;
  L.Add("b", 2);
  L.Add("B", 3);  // unsorted: a second item
  // IndexOf ignores case and returns the first of the two matching keys, index 0.
  EXPECT_EQ(L.IndexOf("b"), 0);
  EXPECT_EQ(L.GetCount(), 2);
  L.Delete(1);
  L.Add("d", 4);
  // The list holds b and d; after Sort, Find does a sorted lookup and Add inserts in key order.
  L.Sort();
  EXPECT_TRUE(L.Sorted());
  int32_t Index = 99;
  struct {
    const char* Key;
    bool Found;
    int32_t Index;
  } Finds[] = {{"A", false, 0}, {"b", true, 0}, {"C", false, 1}, {"D", true, 1}, {"e", false, 2}};
  // A miss reports the insertion point: "A" before b is 0, "C" between b and d is 1, "e" after
  // both is 2; a hit reports the item's own position.
  for (const auto& F : Finds) {
    EXPECT_EQ(L.Find(F.Key, Index), F.Found) << F.Key;
    EXPECT_EQ(Index, F.Index) << F.Key;
  }
  EXPECT_EQ(L.Add("c", 5), 1);  // in key order
  EXPECT_EQ(L.GetKey(1), "c");
  try {
    // On a sorted list a duplicate key is refused regardless of case, and the message quotes the
    // key; the count stays 3.
    L.Add("C", 6);
    FAIL();
  } catch (const Exception& E) {
    EXPECT_EQ(E.Message(), "String \"C\" is already in the list");
  }
  EXPECT_EQ(L.GetCount(), 3);
  int32_t V = -1;
  // On a miss TryGetValue resets V to 0 instead of leaving -1.
  EXPECT_FALSE(L.TryGetValue("zz", V));
  EXPECT_EQ(V, 0);
  EXPECT_TRUE(L.TryGetValue("D", V));
  EXPECT_EQ(V, 4);
  int Before = L.Changes;
  L.SetValue(0, 42);  // no change event
  EXPECT_EQ(L.Changes, Before);
  // GetKey(3) is one past the last of three items; index -1 and an insert at 5 are rejected with
  // EListError too.
  EXPECT_THROW(L.GetKey(3), EListError);
  EXPECT_THROW(L.Insert(5, "x", 0), EListError);
  EXPECT_THROW(L.Delete(-1), EListError);
  TIntValueStringList Unsorted;
  Unsorted.Add("x", 1);
  // An unsorted list gives -1 for a miss, where a sorted one gives the insertion point.
  EXPECT_FALSE(Unsorted.Find("q", Index));
  EXPECT_EQ(Index, -1);
  L.Assign(Unsorted);  // this list's order rules apply
  EXPECT_EQ(L.GetCount(), 1);
  EXPECT_TRUE(L.Sorted());
  // ClassRefOf pairs the derived class with its base; Create through it builds a TCountingList, as
  // ClassName shows.
  auto Ref = ClassRefOf<TCountingList, TIntValueStringList>();
  EXPECT_EQ(Ref.Create()->ClassName(), "TCountingList");
}

struct TEvents {
  int N = 0;
  void OnChange(TObject*) { ++N; }
};

TEST(KeyedLists, StrValueListEvents) {
  TEvents Ev;
  TStrValueStringList L;
  L.OnChange = TMethod<void(TObject*)>(&Ev, &TEvents::OnChange);
  L.Add("Data Source", "x.mdb");
  EXPECT_EQ(Ev.N, 1);
  // Name lookup ignores case, so "DATA SOURCE" replaces the value of "Data Source" instead of
  // adding an item, and fires one event.
  L.SetValueByName("DATA SOURCE", "y.mdb");
  EXPECT_EQ(L.GetValue(0), "y.mdb");
  EXPECT_EQ(Ev.N, 2);
  // Between BeginUpdate and EndUpdate no event fires; EndUpdate then fires a single one for both
  // writes.
  L.BeginUpdate();
  L.SetValueByName("User", "me");
  L.SetValue(1, "you");
  EXPECT_EQ(Ev.N, 2);
  L.EndUpdate();
  EXPECT_EQ(Ev.N, 3);
  L.Sort();  // no event
  EXPECT_EQ(Ev.N, 3);
  // After Sort the keys are Data Source and User, so "Password" lands between them at index 1.
  L.SetValueByName("Password", "p");  // sorted: inserted in order
  EXPECT_EQ(L.GetKey(1), "Password");
  EXPECT_EQ(L.GetValueByName("user"), "you");
  // A missing name yields an empty string, and TryGetValue clears the caller's string on a miss.
  EXPECT_EQ(L.GetValueByName("nope"), "");
  std::string V = "junk";
  EXPECT_FALSE(L.TryGetValue("nope", V));
  EXPECT_EQ(V, "");
  // Removing an absent name does nothing; removal by name ignores case, leaving two items.
  L.Remove("nope");
  L.Remove("PASSWORD");
  EXPECT_EQ(L.GetCount(), 2);

  TStrValueStringList Copy;
  TEvents CopyEv;
  Copy.OnChange = TMethod<void(TObject*)>(&CopyEv, &TEvents::OnChange);
  // Copy's own item is replaced by Assign, so afterwards it holds L's two items with L's first
  // key.
  Copy.Add("old", "1");
  CopyEv.N = 0;
  Copy.Assign(&L);  // one change event for the whole copy
  EXPECT_EQ(CopyEv.N, 1);
  EXPECT_EQ(Copy.GetCount(), 2);
  EXPECT_EQ(Copy.GetKey(0), "Data Source");
  TStringList Other;
  // A plain TStringList and a TStrValueStringList refuse to assign to each other in either
  // direction.
  EXPECT_THROW(Other.Assign(&L), EConvertError);
  EXPECT_THROW(L.Assign(&Other), EConvertError);
  TStringList Lines;
  Lines.Add("a=1=2");
  Lines.Add("plain");
  Lines.Add("=v");
  TStrValueStringList FromLines;
  // Each line is split at its first '=': "a=1=2" gives key a and value "1=2", "=v" an empty key
  // and value v.
  FromLines.AddStrings(Lines);
  ASSERT_EQ(FromLines.GetCount(), 3);
  EXPECT_EQ(FromLines.GetValue(0), "1=2");
  EXPECT_EQ(FromLines.GetKey(1), "");
  EXPECT_EQ(FromLines.GetValue(1), "");
  EXPECT_EQ(FromLines.GetValue(2), "v");
}

// Rejects any item whose name is empty by throwing from ValidateItem.
class TRefusingList : public TStrValueStringList {
  AX_CLASS(TRefusingList, TStrValueStringList)
 protected:
  void ValidateItem(const std::string& Name, const std::string&) override {
    if (Name.empty()) throw Exception("empty name");
  }
};

TEST(KeyedLists, ValidateAndAddListKeepUpdateBalanced) {
  TRefusingList L;
  TEvents Ev;
  L.OnChange = TMethod<void(TObject*)>(&Ev, &TEvents::OnChange);
  TStrValueStringList Src;
  Src.Add("a", "1");
  Src.Add("", "2");
  // Src's first item is added, then its empty-named second item is rejected and the exception
  // leaves AddList.
  EXPECT_THROW(L.AddList(Src), Exception);
  EXPECT_EQ(L.GetCount(), 1);
  EXPECT_EQ(Ev.N, 1);  // EndUpdate ran although the exception passed
  L.Add("b", "3");
  EXPECT_EQ(Ev.N, 2);  // and the update count is back at 0
}

// Adding the list to itself ends with four items, so only the two present at the start are copied.
TEST(KeyedLists, AddListToItself) {
  TEvents Ev;
  TStrValueStringList L;
  L.Add("a", "1");
  L.Add("b", "2");
  L.OnChange = TMethod<void(TObject*)>(&Ev, &TEvents::OnChange);
  L.AddList(L);  // unsorted: each item once more, one change event
  ASSERT_EQ(L.GetCount(), 4);
  EXPECT_EQ(L.GetKey(2), "a");
  EXPECT_EQ(L.GetValue(3), "2");
  EXPECT_EQ(Ev.N, 1);
  TStrValueStringList S;
  S.Add("x", "1");
  S.Sort();
  EXPECT_THROW(S.AddList(S), Exception);  // sorted: the name is present
  EXPECT_EQ(S.GetCount(), 1);
}

// mkstemp creates a uniquely named file from the template; Content is written, the file closed and
// its path returned, and each test removes it.
std::string TempFile(const std::string& Content) {
  char Name[] = "/tmp/axbufXXXXXX";
  int Fd = mkstemp(Name);
  EXPECT_GE(Fd, 0);
  // An empty Content leaves the new file empty without a write call.
  if (!Content.empty()) {
    EXPECT_EQ(write(Fd, Content.data(), Content.size()), ssize_t(Content.size()));
  }
  close(Fd);
  return Name;
}

// Reads the whole file straight from disk, past any stream, showing what has really been written
// back.
std::string ReadAll(const std::string& Name) {
  std::ifstream F(Name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(F), {});
}

TEST(BufferedFileStream, ReadAndWriteThroughTheBuffer) {
  // The file holds 3000 'x' bytes; the stream's buffer is 4096 bytes.
  std::string Name = TempFile(std::string(3000, 'x'));
  {
    TBufferedFileStream S(Name, fmOpenReadWrite, 4096);
    char Buf[16];
    // Seeking past the end to 5000 is allowed, and a read there returns 0 bytes.
    EXPECT_EQ(S.Seek(5000, soBeginning), 5000);
    EXPECT_EQ(S.Read(Buf, 10), 0);
    EXPECT_EQ(S.Write("0123456789", 10), 10);
    EXPECT_EQ(ReadAll(Name).size(), 3000u);  // still buffered
    S.Seek(2995, soBeginning);
    EXPECT_EQ(S.Read(Buf, 5), 5);  // outside the buffer: written back first
    EXPECT_EQ(std::string(Buf, 5), "xxxxx");
    // The size counts the buffered bytes: 5000 + 10 = 5010.
    EXPECT_EQ(S.GetSize(), 5010);
  }
  std::string All = ReadAll(Name);
  ASSERT_EQ(All.size(), 5010u);
  // Closing the stream wrote the bytes back; the 2000 bytes between the old end and 5000 read as
  // zeros.
  EXPECT_EQ(All.substr(3000, 2000), std::string(2000, '\0'));
  EXPECT_EQ(All.substr(5000), "0123456789");
  std::remove(Name.c_str());
}

TEST(BufferedFileStream, LargeTransfersGoStraightToTheFile) {
  std::string Name = TempFile("abcdefghij");
  // A 4-byte buffer over 10 bytes; right after opening, BufferEnd is already 4.
  TBufferedFileStream S(Name, fmOpenReadWrite, 4);
  EXPECT_EQ(S.BufferEnd(), 4);
  char Buf[8] = {};
  EXPECT_EQ(S.Read(Buf, 3), 3);  // one less than the buffer: served from it
  EXPECT_EQ(S.BufferStart(), 0);
  // Reading from position 3 gives "defg" and leaves the position at 7.
  EXPECT_EQ(S.Read(Buf, 4), 4);  // the buffer size: from the file
  EXPECT_EQ(std::string(Buf, 4), "defg");
  EXPECT_EQ(S.Seek(0, soCurrent), 7);
  EXPECT_EQ(S.Seek(-2, soCurrent), 5);
  EXPECT_EQ(S.Seek(-1, soBeginning), -1);  // not moved
  EXPECT_EQ(S.Seek(0, soCurrent), 5);
  // XY goes into the buffer at position 5, so Modified stays true until Flush writes it back.
  EXPECT_EQ(S.Write("XY", 2), 2);
  EXPECT_TRUE(S.Modified());
  S.Flush();
  EXPECT_FALSE(S.Modified());
  EXPECT_EQ(ReadAll(Name), "abcdeXYhij");
  S.Seek(0, soBeginning);
  // Eight bytes, twice the buffer, reach the file at once; ReadAll sees them without a Flush.
  EXPECT_EQ(S.Write("ABCDEFGH", 8), 8);
  EXPECT_EQ(ReadAll(Name), "ABCDEFGHij");
  // SetSize(3) truncates and pulls the position back to the new end.
  S.SetSize(3);
  EXPECT_EQ(S.Seek(0, soCurrent), 3);
  EXPECT_EQ(S.GetSize(), 3);
  std::remove(Name.c_str());
}

TEST(BufferedFileStream, FailedWriteBackIsReported) {
  std::string Name = TempFile("0123456789");
  TBufferedFileStream S(Name, fmOpenRead, 8);  // the file takes no writes
  EXPECT_EQ(S.Write("ab", 2), 2);              // buffered
  // Writing back through a read-only handle fails, and Flush throws EWriteError.
  EXPECT_THROW(S.Flush(), EWriteError);
  EXPECT_TRUE(S.Modified());  // the bytes are not dropped as written
  char Buf[4];
  S.Seek(0, soBeginning);
  EXPECT_EQ(S.Read(Buf, 2), 2);
  EXPECT_EQ(std::string(Buf, 2), "ab");
  // Seeking to the end throws the same error, so the pending bytes are still held, and the file
  // keeps its original text.
  EXPECT_THROW(S.Seek(0, soEnd), EWriteError);
  EXPECT_EQ(ReadAll(Name), "0123456789");
  std::remove(Name.c_str());
}

TEST(BufferedFileStream, OpenErrors) {
  // A missing directory gives EFOpenError when opening and EFCreateError with fmCreate.
  EXPECT_THROW(TBufferedFileStream("/nonexistent/dir/file", fmOpenRead, 16), EFOpenError);
  EXPECT_THROW(TBufferedFileStream("/nonexistent/dir/file", fmCreate, 16), EFCreateError);
}

}  // namespace
