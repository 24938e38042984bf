// Collations: the "UniNoCase" rule (ordered by the engine, with Python's
// sqlite3 module and a case-folding collation as the oracle for ASCII keys),
// the manager's replace and remove, the keys a routine receives in each text
// mode, and an exception of a compare routine reaching the caller.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <clocale>
#include <iterator>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/TestTools.h"
#include "common/SQLiteFixture.h"
#include "sqlite/LiteClassesVirtual.h"

using namespace ax;

namespace {

std::unique_ptr<TSQLiteConnection> MemoryConnection(bool UseUnicode = false,
                                                    bool AnsiText = false) {
  return testtools::MemoryConnection({true, UseUnicode, AnsiText});
}

// Every row of SQL, first column, joined with ",", read through the engine.
// Returns the engine's result code text on a failure.
std::string Column(TSQLiteConnection& C, const std::string& SQL) {
  TSQLite3API& A = *C.GetAPI();
  sqlite3_stmt* S = nullptr;
  int R = A.sqlite3_prepare_v2(C.GetDatabaseHandle(), SQL.c_str(), -1, &S, nullptr);
  if (R != SQLITE_OK) return "prepare " + std::to_string(R);
  std::string Out;
  bool First = true;
  while ((R = A.sqlite3_step(S)) == SQLITE_ROW) {
    const unsigned char* T = A.sqlite3_column_text(S, 0);
    if (!First) Out += ',';
    First = false;
    Out += T ? reinterpret_cast<const char*>(T) : "<null>";
  }
  A.sqlite3_finalize(S);
  if (R != SQLITE_DONE) return "step " + std::to_string(R);
  return Out;
}

void Exec(TSQLiteConnection& C, const std::string& SQL) { C.ExecSQL(SQL); }

std::u16string U(const char16_t* S) { return S; }

struct TLocaleScope {
  std::string Old;
  bool Ok = false;
  explicit TLocaleScope(const char* Name) {
    const char* P = std::setlocale(LC_CTYPE, nullptr);
    Old = P ? P : "C";
    Ok = std::setlocale(LC_CTYPE, Name) != nullptr;
  }
  ~TLocaleScope() { std::setlocale(LC_CTYPE, Old.c_str()); }
};

}  // namespace

TEST(SQLiteCollation, UniNoCaseRule) {
  TLocaleScope L("C");
  struct {
    std::u16string A, B;
    int32_t Expected;
  } Cases[] = {
      {u"abc", u"ABC", 0},   {u"ab", u"abc", -1},  {u"abc", u"ab", 1},
      {u"", u"a", -1},       {u"", u"", 0},        {u"Abe", u"abd", 1},
      {u"a", u"\xE9", -1},   {u"[", u"a", 1},  // upper-cased: "[" (0x5B) sorts after "A" (0x41)
      {u"\xD83D\xDE00", u"\xD83D\xDE00", 0},  {u"\xFFFF", u"a", 1},
  };
  for (auto& T : Cases) EXPECT_EQ(UniNoCaseCompare(T.A, T.B), T.Expected);
  // In the C locale only ASCII letters fold.
  EXPECT_NE(UniNoCaseCompare(u"\xE9", u"\xC9"), 0);
}

TEST(SQLiteCollation, UniNoCaseFoldsLocaleLetters) {
  TLocaleScope L("C.UTF-8");
  if (!L.Ok) GTEST_SKIP() << "no C.UTF-8 locale";
  EXPECT_EQ(UniNoCaseCompare(U(u"caf\xE9"), U(u"CAF\xC9")), 0);
}

TEST(SQLiteCollation, UniNoCaseInTheEngine) {
  struct {
    bool UseUnicode, AnsiText;
  } Modes[] = {{false, false}, {true, false}, {false, true}};
  for (auto& M : Modes) {
    SCOPED_TRACE(std::to_string(M.UseUnicode) + std::to_string(M.AnsiText));
    auto C = MemoryConnection(M.UseUnicode, M.AnsiText);
    Exec(*C, "CREATE TABLE t(k TEXT)");
    Exec(*C, "INSERT INTO t VALUES ('Abe'), ('abc'), ('ABD'), (''), ('ab')");
    EXPECT_EQ(Column(*C, "SELECT k FROM t ORDER BY k COLLATE UniNoCase"), ",ab,abc,ABD,Abe");
    EXPECT_EQ(Column(*C, "SELECT count(*) FROM t WHERE k = 'ABC' COLLATE UniNoCase"), "1");
    // The engine takes collation names without regard to case.
    EXPECT_EQ(Column(*C, "SELECT 'abc' = 'ABC' COLLATE uninocase"), "1");
  }
}

TEST(SQLiteCollation, UniNoCaseAgreesWithPython) {
  if (!testtools::PythonCanRun("import sqlite3")) GTEST_SKIP() << "python3 with sqlite3 missing";
  // Fixed-seed ASCII keys; the oracle sorts them in Python's own sqlite3
  // engine with a collation folding ASCII letters.
  std::vector<std::string> Keys;
  uint32_t Seed = 12345;
  for (int I = 0; I < 60; ++I) {
    std::string K;
    Seed = Seed * 1103515245u + 12345u;
    int Len = int(Seed >> 16) % 5;
    for (int J = 0; J < Len; ++J) {
      Seed = Seed * 1103515245u + 12345u;
      static const char kChars[] = "aAbBzZ_[0`";
      K += kChars[(Seed >> 16) % 10];
    }
    Keys.push_back(K + std::to_string(I % 3));
  }
  std::string Input;
  for (auto& K : Keys) Input += K + "\n";
  const char* Script = R"PY(
import sqlite3, sys
keys = [l.rstrip("\n") for l in open(sys.argv[1])]
def fold(a, b):
    a, b = a.upper(), b.upper()
    return (a > b) - (a < b)
c = sqlite3.connect(":memory:")
c.create_collation("fold", fold)
c.execute("create table t(i integer primary key, k text)")
c.executemany("insert into t(k) values (?)", [(k,) for k in keys])
for (i,) in c.execute("select i from t order by k collate fold, i"):
    print(i)
)PY";
  auto R = testtools::RunPython(Script, Input);
  ASSERT_TRUE(R.Ok());
  auto C = MemoryConnection();
  Exec(*C, "CREATE TABLE t(i INTEGER PRIMARY KEY, k TEXT)");
  for (auto& K : Keys) Exec(*C, "INSERT INTO t(k) VALUES ('" + K + "')");
  std::string Expected;
  for (auto& Line : testtools::SplitLines(R.Out)) Expected += (Expected.empty() ? "" : ",") + Line;
  EXPECT_EQ(Column(*C, "SELECT i FROM t ORDER BY k COLLATE UniNoCase, i"), Expected);
}

TEST(SQLiteCollation, PropertySwitchesUniNoCase) {
  auto C = MemoryConnection();
  EXPECT_NE(C->GetCollationManager()->FindCollation("UniNoCase"), nullptr);
  C->SetProp(pcLiteUniNoCase, false);
  EXPECT_EQ(C->GetCollationManager()->FindCollation("UniNoCase"), nullptr);
  EXPECT_EQ(Column(*C, "SELECT 'a' = 'b' COLLATE UniNoCase"), "prepare 257");
  C->SetProp(pcLiteUniNoCase, true);
  EXPECT_EQ(Column(*C, "SELECT 'a' = 'A' COLLATE UniNoCase"), "1");

  // Off at connect: not registered.
  auto D = New<TSQLiteConnection>();
  D->SetProp(pcDatabase, std::string(":memory:"));
  D->SetProp(pcLiteUniNoCase, false);
  D->Connect("");
  EXPECT_EQ(Column(*D, "SELECT 'a' = 'b' COLLATE UniNoCase"), "prepare 257");
  // Registered again after a reconnect, with one descriptor listed.
  C->Disconnect();
  C->Connect("");
  EXPECT_EQ(C->GetCollationManager()->GetCount(), 1);
  EXPECT_EQ(Column(*C, "SELECT 'a' = 'A' COLLATE UniNoCase"), "1");
}

TEST(SQLiteCollation, ManagerReplacesAndRemoves) {
  auto C = MemoryConnection();
  TSQLiteCollationManager& M = *C->GetCollationManager();
  M.RegisterCollation("Rev", [](const std::string& A, const std::string& B) {
    return int32_t((B > A) - (B < A));
  });
  auto* First = M.FindCollation("Rev");
  ASSERT_NE(First, nullptr);
  Exec(*C, "CREATE TABLE t(k TEXT)");
  Exec(*C, "INSERT INTO t VALUES ('b'), ('a'), ('c')");
  EXPECT_EQ(Column(*C, "SELECT k FROM t ORDER BY k COLLATE Rev"), "c,b,a");

  // Same name: the old descriptor is replaced.
  int Calls = 0;
  M.RegisterWideCollation("Rev", TLiteWideCollationMethod(
                                     [&](const std::u16string& A, const std::u16string& B) {
                                       ++Calls;
                                       return int32_t((A > B) - (A < B));
                                     }));
  EXPECT_EQ(M.GetCount(), 2);  // UniNoCase and Rev
  EXPECT_TRUE(M.FindCollation("Rev")->Is<TLiteWideCollationDesc>());
  EXPECT_EQ(Column(*C, "SELECT k FROM t ORDER BY k COLLATE Rev"), "a,b,c");
  EXPECT_GT(Calls, 0);

  // Names are exact in the manager; the engine keeps the last registered.
  M.RegisterCollation("REV", [](const std::string&, const std::string&) { return int32_t(0); });
  EXPECT_EQ(M.GetCount(), 3);
  EXPECT_EQ(Column(*C, "SELECT 'a' = 'b' COLLATE rev"), "1");

  // Unknown names do nothing; a known one leaves the engine.
  M.UnRegisterAnsiCollation("nothing");
  EXPECT_EQ(M.GetCount(), 3);
  M.UnRegisterCollation("REV");
  EXPECT_EQ(M.GetCount(), 2);
  EXPECT_EQ(Column(*C, "SELECT 'a' = 'b' COLLATE rev"), "prepare 257");
  M.UnregisterAll();
  EXPECT_EQ(M.GetCount(), 0);
  EXPECT_EQ(Column(*C, "SELECT 'a' = 'b' COLLATE UniNoCase"), "prepare 257");
}

TEST(SQLiteCollation, KeysByTextMode) {
  // Bytes as the routine sees them, hex: the engine's UTF-8 unchanged when
  // 8-bit text passes byte for byte, and the program's UTF-8 otherwise.
  static std::string Seen;
  struct {
    bool UseUnicode, AnsiText;
  } Modes[] = {{false, false}, {true, false}, {false, true}};
  for (auto& M : Modes) {
    auto C = MemoryConnection(M.UseUnicode, M.AnsiText);
    Seen.clear();
    C->GetCollationManager()->RegisterAnsiCollation(
        "Peek", [](const std::string& A, const std::string& B) {
          Seen = testtools::HexOf(std::vector<uint8_t>(A.begin(), A.end())) + "/" +
                 testtools::HexOf(std::vector<uint8_t>(B.begin(), B.end()));
          return int32_t(0);
        });
    EXPECT_EQ(Column(*C, "SELECT 'caf\xC3\xA9' = 'x' COLLATE Peek"), "1");
    EXPECT_EQ(Seen, "636166c3a9/78");
    EXPECT_EQ(C->GetCollationManager()->FindCollation("Peek")->GetTextEncoding(),
              M.AnsiText && !M.UseUnicode ? SQLITE_UTF8 : SQLITE_UTF16);
  }
}

namespace {

// Byte strings of every kind a UTF-8 text may hold where it is no UTF-8:
// seeded pieces of ASCII, U+0000, lone continuation and lead bytes,
// overlong forms, surrogates, U+FFFE, values past U+10FFFF, five- and
// six-byte forms, leads followed by more continuation bytes than they take
// (the value wraps), and random bytes.
std::vector<std::string> OddUtf8Texts(uint32_t Seed, int Count) {
  static const char* const kPieces[] = {
      "a", "Z", "0", "-", " ", "", "\x80", "\xBF", "\xC0", "\xC1\xBF",
      "\xC0\x80", "\xE0\x80\xAF", "\xC3\xA9", "\xE2\x82\xAC", "\xED\xA0\x80", "\xED\xBF\xBF",
      "\xEF\xBF\xBE", "\xEF\xBF\xBF", "\xF0\x9F\x98\x80", "\xF4\x8F\xBF\xBF", "\xF4\x90\x80\x80",
      "\xF7\xBF\xBF\xBF", "\xF8\x88\x80\x80\x80", "\xFC\x84\x80\x80\x80\x80", "\xFE", "\xFF",
      "\xE2\x82\xAC\x80\x80\x80\x80\x80\x80", "\xF0", "\xE2\x82"};
  std::mt19937 Rng(Seed);
  std::vector<std::string> Out;
  for (int I = 0; I < Count; ++I) {
    std::string T;
    const int Pieces = int(Rng() % 6);
    for (int J = 0; J < Pieces; ++J) {
      const uint32_t Pick = Rng() % (std::size(kPieces) + 4);
      if (Pick < std::size(kPieces)) {
        // The empty piece stands for U+0000.
        const char* P = kPieces[Pick];
        T += *P ? std::string(P) : std::string(1, '\0');
      } else {
        T += char(Rng() & 0xFF);
      }
    }
    Out.push_back(T);
  }
  return Out;
}

// The engine's own conversion of a text's bytes (as UTF-8 text) to UTF-16,
// through one CAST statement prepared for the connection's lifetime here.
class TEngineUtf16Cast {
 public:
  explicit TEngineUtf16Cast(TSQLiteConnection& C) : C_(C) {
    EXPECT_EQ(C_.GetAPI()->sqlite3_prepare_v2(C_.GetDatabaseHandle(), "SELECT CAST(?1 AS TEXT)", -1,
                                             &Cast_, nullptr),
              SQLITE_OK);
  }
  ~TEngineUtf16Cast() { C_.GetAPI()->sqlite3_finalize(Cast_); }
  TEngineUtf16Cast(const TEngineUtf16Cast&) = delete;
  TEngineUtf16Cast& operator=(const TEngineUtf16Cast&) = delete;

  std::u16string Of(const std::string& Text) {
    TSQLite3API& A = *C_.GetAPI();
    if (!Cast_) return std::u16string();
    A.sqlite3_reset(Cast_);
    A.sqlite3_bind_blob(Cast_, 1, Text.data(), int(Text.size()), SQLITE_TRANSIENT);
    EXPECT_EQ(A.sqlite3_step(Cast_), SQLITE_ROW);
    const auto* P = static_cast<const char16_t*>(sqlite3_column_text16(Cast_, 0));
    const int Bytes = sqlite3_column_bytes16(Cast_, 0);
    return P ? std::u16string(P, size_t(Bytes) / 2) : std::u16string();
  }

 private:
  TSQLiteConnection& C_;
  sqlite3_stmt* Cast_ = nullptr;
};

}  // namespace

// An 8-bit collation on a connection whose engine text is UTF-8 takes the
// engine's UTF-8 keys as they are, yet its routine must receive what the
// UTF-16 route gives it (the engine's conversion to UTF-16, then UTF-8):
// the conversion here equals the engine's own for every string of one and
// two bytes and for seeded strings of every odd kind, and a table of such
// texts orders alike under the 8-bit collation and under one registered
// for UTF-16 alone.
TEST(SQLiteCollation, EngineUtf8KeysAsTheUtf16RouteGivesThem) {
  auto C = MemoryConnection();
  TEngineUtf16Cast EngineUtf16(*C);
  TSQLite3API& A = *C->GetAPI();
  std::vector<std::string> Texts = OddUtf8Texts(20261213, 4000);
  for (int B = 0; B < 256; ++B) {
    Texts.push_back(std::string(1, char(B)));
    for (int D = 0; D < 256; ++D) Texts.push_back(std::string{char(B), char(D)});
  }
  int Failures = 0;
  std::string Narrow;
  for (const std::string& T : Texts) {
    EngineUtf8AsUtf16Narrowed(reinterpret_cast<const uint8_t*>(T.data()), T.size(), Narrow);
    const std::string Want = Utf16ToUtf8(EngineUtf16.Of(T));
    if (Narrow != Want && ++Failures <= 5)
      ADD_FAILURE() << testtools::HexOf(std::vector<uint8_t>(T.begin(), T.end())) << ": "
                    << testtools::HexOf(std::vector<uint8_t>(Narrow.begin(), Narrow.end()))
                    << " / " << testtools::HexOf(std::vector<uint8_t>(Want.begin(), Want.end()));
  }
  EXPECT_EQ(Failures, 0);

  // The same byte-wise routine by both roads.
  C->GetCollationManager()->RegisterCollation("Bytes8", [](const std::string& X, const std::string& Y) {
    return int32_t((X > Y) - (X < Y));
  });
  auto Wide = [](void*, int L1, const void* K1, int L2, const void* K2) -> int {
    const std::string X = Utf16ToUtf8(std::u16string(static_cast<const char16_t*>(K1), size_t(L1) / 2));
    const std::string Y = Utf16ToUtf8(std::u16string(static_cast<const char16_t*>(K2), size_t(L2) / 2));
    return (X > Y) - (X < Y);
  };
  ASSERT_EQ(A.sqlite3_create_collation(C->GetDatabaseHandle(), "Bytes16", SQLITE_UTF16, nullptr,
                                       +Wide),
            SQLITE_OK);
  Exec(*C, "CREATE TABLE t(k TEXT)");
  sqlite3_stmt* Insert = nullptr;
  ASSERT_EQ(A.sqlite3_prepare_v2(C->GetDatabaseHandle(), "INSERT INTO t VALUES (CAST(?1 AS TEXT))",
                                 -1, &Insert, nullptr),
            SQLITE_OK);
  for (const std::string& T : OddUtf8Texts(7, 600)) {
    A.sqlite3_reset(Insert);
    A.sqlite3_bind_blob(Insert, 1, T.data(), int(T.size()), SQLITE_TRANSIENT);
    ASSERT_EQ(A.sqlite3_step(Insert), SQLITE_DONE);
  }
  A.sqlite3_finalize(Insert);
  const std::string By8 = Column(*C, "SELECT hex(k) FROM t ORDER BY k COLLATE Bytes8, hex(k)");
  EXPECT_EQ(By8, Column(*C, "SELECT hex(k) FROM t ORDER BY k COLLATE Bytes16, hex(k)"));
  EXPECT_EQ(Column(*C, "SELECT count(DISTINCT k COLLATE Bytes8) FROM t"),
            Column(*C, "SELECT count(DISTINCT k COLLATE Bytes16) FROM t"));
}

// A routine that runs a statement using its own collation on the same
// connection still sees its own keys afterwards, in both key encodings.
// The reading that keeps noncharacters differs from the engine's only where
// the engine made U+FFFD of U+FFFE or U+FFFF: every other unit of every odd
// text is the engine's, and a half pair still reads as U+FFFD beside a kept
// noncharacter.
TEST(SQLiteCollation, EngineReadingKeepingNoncharactersDiffersOnlyInThem) {
  auto C = MemoryConnection();
  TEngineUtf16Cast EngineUtf16(*C);
  std::vector<std::string> Texts = OddUtf8Texts(20261215, 4000);
  for (int B = 0; B < 256; ++B)
    for (int D = 0; D < 256; ++D) Texts.push_back(std::string{'\xEF', '\xBF', char(B), char(D)});
  int Failures = 0;
  for (const std::string& T : Texts) {
    const std::u16string Kept =
        EngineUtf8AsUtf16(reinterpret_cast<const uint8_t*>(T.data()), T.size(), true);
    const std::u16string Engine = EngineUtf16.Of(T);
    bool Same = Kept.size() == Engine.size();
    for (size_t I = 0; Same && I < Kept.size(); ++I)
      Same = Kept[I] == Engine[I] ||
             (Engine[I] == u'\uFFFD' && (Kept[I] == u'\uFFFE' || Kept[I] == u'\uFFFF'));
    if (!Same && ++Failures <= 5)
      ADD_FAILURE() << testtools::HexOf(std::vector<uint8_t>(T.begin(), T.end()));
    EXPECT_EQ(EngineUtf8AsUtf16(reinterpret_cast<const uint8_t*>(T.data()), T.size(), false), Engine);
  }
  EXPECT_EQ(Failures, 0);
  const std::string Mixed = "a\xEF\xBF\xBE\xED\xA0\x80\xEF\xBF\xBF\xF4\x8F\xBF\xBF";
  EXPECT_EQ(EngineUtf8AsUtf16(reinterpret_cast<const uint8_t*>(Mixed.data()), Mixed.size(), true),
            u"a\uFFFE\uFFFD\uFFFF\U0010FFFF");
}

TEST(SQLiteCollation, NestedCompareKeepsTheOuterKeys) {
  static TSQLiteConnection* Conn = nullptr;
  static int Depth = 0;
  static std::string After;
  for (bool UseUnicode : {false, true}) {
    auto C = MemoryConnection(UseUnicode);
    Conn = C.get();
    Depth = 0;
    After.clear();
    C->GetCollationManager()->RegisterAnsiCollation(
        "Nest", [](const std::string& A, const std::string& B) {
          if (Depth++ == 0) {
            EXPECT_EQ(Column(*Conn, "SELECT 'inner-one' = 'inner-two' COLLATE Nest"), "0");
            After = A + "/" + B;
          }
          --Depth;
          return int32_t(A.compare(B) < 0 ? -1 : A.compare(B) > 0 ? 1 : 0);
        });
    EXPECT_EQ(Column(*C, "SELECT 'outer-first-key' < 'outer-second-key' COLLATE Nest"), "1");
    EXPECT_EQ(After, "outer-first-key/outer-second-key") << "unicode " << UseUnicode;
  }
  Conn = nullptr;
}

TEST(SQLiteCollation, RoutineExceptionReachesCaller) {
  auto C = MemoryConnection();
  C->GetCollationManager()->RegisterCollation(
      "Boom", [](const std::string&, const std::string&) -> int32_t {
        throw std::runtime_error("compare failed");
      });
  Exec(*C, "CREATE TABLE t(k TEXT)");
  Exec(*C, "INSERT INTO t VALUES ('b'), ('a'), ('c'), ('e'), ('d')");
  // The failed comparison stops the statement; the engine's failure code
  // gives way to the routine's own exception.
  TSQLite3API& A = *C->GetAPI();
  sqlite3_stmt* S = nullptr;
  ASSERT_EQ(A.sqlite3_prepare_v2(C->GetDatabaseHandle(), "SELECT k FROM t ORDER BY k COLLATE Boom",
                                 -1, &S, nullptr),
            SQLITE_OK);
  int R;
  while ((R = A.sqlite3_step(S)) == SQLITE_ROW) {
  }
  A.sqlite3_finalize(S);
  EXPECT_EQ(R, SQLITE_INTERRUPT);
  try {
    C->Check(R);
    FAIL() << "no exception";
  } catch (const std::runtime_error& E) {
    EXPECT_STREQ(E.what(), "compare failed");
  }
  // The connection goes on working, and no stale error is left behind.
  EXPECT_EQ(Column(*C, "SELECT k FROM t ORDER BY k"), "a,b,c,d,e");
  Exec(*C, "SELECT 1");
}

TEST(SQLiteCollation, NotConnectedListsOnly) {
  auto C = New<TSQLiteConnection>();
  C->GetCollationManager()->RegisterUniNoCase();
  auto* D = C->GetCollationManager()->FindCollation("UniNoCase");
  ASSERT_NE(D, nullptr);
  EXPECT_FALSE(D->GetRegistered());
  C->GetCollationManager()->UnRegisterUniNoCase();
  EXPECT_EQ(C->GetCollationManager()->GetCount(), 0);
}
