// The table-driven lexer: lexeme lists, the base scanner, navigation and
// positions, and stream input against text input.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/CRParser.h"
#include "core/LexTestTools.h"

namespace {

using namespace ax;

using lextest::TLex;

// The limit of 100000 lexemes makes a parser that never reaches lxEnd fail the test instead of
// hanging it.
std::vector<TLex> ReadAll(TParser& P) { return lextest::ReadLexemes(P, nullptr, 100000); }

// These are bit flags combined with |. LexBase turns each one into a parser setting; without
// flags, blanks are omitted, comments are kept, keywords are uppercased and strings lose their
// quotes.
enum TOpt { oNone = 0, oBlanks = 1, oSkipComments = 2, oLowerKeywords = 4, oQuoted = 8, oComma = 16 };

std::vector<TLex> LexBase(const std::string& Text, int Opt = oNone) {
  auto P = New<TParser>(Text);
  P->OmitBlank = !(Opt & oBlanks);
  P->OmitComment = (Opt & oSkipComments) != 0;
  P->Uppercase = !(Opt & oLowerKeywords);
  P->QuotedString = (Opt & oQuoted) != 0;
  if (Opt & oComma) P->DecimalSeparator = ',';
  return ReadAll(*P);
}

// The shared list holds 28 one-character symbols whose codes run from 1 in byte order. For example
// '(' is code 8, '-' is 13 and '.' is 14, the codes the lexer table below expects.
TEST(LexemList, SharedListsHoldTheirCodes) {
  TLexemList* S = SharedSymbolLexems();
  ASSERT_NE(S, nullptr);
  EXPECT_EQ(S->GetCount(), 28);
  EXPECT_EQ(S->MaxLength(), 1);
  // Ascending byte order of 33-47, 58-64, 91-96.
  std::string Expected = "!\"#$%&'()*+,-./:;<=>?@[\\]^_`";
  for (int32_t Code = 1; Code <= 28; ++Code) {
    std::string Text;
    auto P = New<TParser>("");
    P->GetSymbolText(Code, Text);
    EXPECT_EQ(Text, std::string(1, Expected[size_t(Code - 1)])) << Code;
  }
  auto P = New<TParser>("");
  std::string Text;
  // A code outside the list leaves the text empty.
  P->GetSymbolText(99, Text);
  EXPECT_EQ(Text, "");
  EXPECT_TRUE(TParser::IsSymbolCode(1));
  EXPECT_TRUE(TParser::IsSymbolCode(28));
  EXPECT_FALSE(TParser::IsSymbolCode(29));
  EXPECT_FALSE(TParser::IsSymbolCode(0));
}

// Length buckets exist for 0 through MaxLength and are null outside that range. After sorting AND,
// OR, SELECT, bucket 3 holds sorted index 0 (AND) and bucket 4 is empty.
TEST(LexemList, LengthIndexFollowsChanges) {
  TLexemList L;
  EXPECT_EQ(L.MaxLength(), 0);
  ASSERT_NE(L.GetLengthBucket(0), nullptr);
  EXPECT_TRUE(L.GetLengthBucket(0)->empty());
  EXPECT_EQ(L.GetLengthBucket(1), nullptr);
  EXPECT_EQ(L.GetLengthBucket(-1), nullptr);
  L.Add("OR", 2);
  L.Add("SELECT", 3);
  L.Add("AND", 1);
  L.Sort();  // AND OR SELECT
  EXPECT_EQ(L.MaxLength(), 6);
  ASSERT_NE(L.GetLengthBucket(3), nullptr);
  EXPECT_EQ(*L.GetLengthBucket(3), std::vector<int32_t>{0});
  EXPECT_TRUE(L.GetLengthBucket(4)->empty());
  L.Add("ORDERING", 4);  // the index is rebuilt on the next lookup
  EXPECT_EQ(L.MaxLength(), 8);
  L.Clear();
  EXPECT_EQ(L.MaxLength(), 0);
}

// Four threads share one list and run lookups on it at the same time. Each lowercase "kN" must
// match the keyword "KN", whose code is N+1. Any wrong code, for instance from an index seen
// half-built, is counted in Bad.
TEST(LexemList, IndexBuiltOnceUnderConcurrentLookups) {
  auto L = std::make_unique<TLexemList>();
  for (int I = 0; I < 200; ++I) L->Add("K" + std::to_string(I), I + 1);
  L->Sort();
  std::vector<std::thread> Threads;
  std::atomic<int> Bad{0};
  for (int T = 0; T < 4; ++T)
    Threads.emplace_back([&, T] {
      for (int I = 0; I < 200; ++I) {
        std::string Text = "k" + std::to_string((I + T * 7) % 200);
        auto P = New<TParser>(Text);
        P->KeywordLexems = L.get();
        std::string Lex;
        if (P->GetNext(Lex) != (I + T * 7) % 200 + 1) ++Bad;
      }
    });
  for (auto& Th : Threads) Th.join();
  EXPECT_EQ(Bad.load(), 0);
}

// The SQL clause list holds seven codes in this fixed order; code 128 is not among them.
TEST(ClauseList, CodesInOrder) {
  TClauseList* C = SQLClauseList();
  ASSERT_NE(C, nullptr);
  std::vector<int32_t> Codes;
  for (int32_t I = 0; I < C->Count(); ++I) Codes.push_back(C->GetItem(I));
  EXPECT_EQ(Codes, (std::vector<int32_t>{156, 119, 120, 153, 123, 130, 136}));
  EXPECT_EQ(C->IndexOfCode(136), 6);
  EXPECT_EQ(C->IndexOfCode(128), -1);
  TClauseList Own;
  Own.Add(5);
  Own.SetItem(0, 7);
  EXPECT_EQ(Own.GetItem(0), 7);
}

// One row of the lexer table: a label for failure output, input text, TOpt flags and the expected
// lexemes.
struct TBaseCase {
  const char* Name;
  std::string Text;
  int Opt;
  std::vector<TLex> Expected;
};

TEST(Parser, BaseLexerTable) {
  const std::vector<TBaseCase> Cases = {
      {"minus minus", "a--b", oNone, {{lxIdent, "a"}, {13, "-"}, {13, "-"}, {lxIdent, "b"}}},
      {"slash comment", "a//b", oNone, {{lxIdent, "a"}, {lxComment, "//b"}}},
      {"slash comment ends at line", "a//b\nc", oNone,
       {{lxIdent, "a"}, {lxComment, "//b"}, {lxIdent, "c"}}},
      {"blank run", "a  b", oBlanks, {{lxIdent, "a"}, {lxBlank, "  "}, {lxIdent, "b"}}},
      {"blank with line ends", "a \r\n\tb", oBlanks,
       {{lxIdent, "a"}, {lxBlank, " \r\n\t"}, {lxIdent, "b"}}},
      {"block comment skipped", "x /* c */ y", oSkipComments, {{lxIdent, "x"}, {lxIdent, "y"}}},
      {"block comment kept", "x /* c */ y", oNone,
       {{lxIdent, "x"}, {lxComment, "/* c */"}, {lxIdent, "y"}}},
      {"slash star slash closes", "/*/ y", oNone, {{lxComment, "/*/"}, {lxIdent, "y"}}},
      {"unclosed comment", "a /* b", oNone, {{lxIdent, "a"}, {lxComment, "/* b"}}},
      {"decimal", "3.14", oNone, {{lxNumber, "3.14"}}},
      {"trailing dot", "3.", oNone, {{lxNumber, "3"}, {14, "."}}},
      {"leading dot", ".5", oNone, {{14, "."}, {lxNumber, "5"}}},
      {"no exponent", "1e5", oNone, {{lxNumber, "1"}, {lxIdent, "e5"}}},
      {"comma separator", "3.14", oComma, {{lxNumber, "3"}, {14, "."}, {lxNumber, "14"}}},
      {"comma decimal", "3,14", oComma, {{lxNumber, "3,14"}}},
      {"string", "'abc'", oNone, {{lxString, "abc"}}},
      {"string quoted", "'abc'", oQuoted, {{lxString, "'abc'"}}},
      {"empty string", "''", oNone, {{lxString, ""}}},
      {"empty string quoted", "''", oQuoted, {{lxString, "''"}}},
      {"double quote string", "\"a b\"", oNone, {{lxString, "a b"}}},
      {"doubled quote splits", "'It''s'", oNone, {{lxString, "It"}, {lxString, "s"}}},
      {"unclosed string", "'abc", oNone, {{lxString, "abc"}}},
      {"unclosed string quoted", "'abc", oQuoted, {{lxString, "'abc"}}},
      {"keyword", "and", oNone, {{29, "AND"}}},
      {"keyword lower", "and", oLowerKeywords, {{29, "and"}}},
      {"keywords", "a Or NOT b", oNone, {{lxIdent, "a"}, {31, "OR"}, {30, "NOT"}, {lxIdent, "b"}}},
      {"ident chars", "_a1$b x", oNone, {{lxIdent, "_a1$b"}, {lxIdent, "x"}}},
      {"utf8 ident", "\xC3\xA9t\xC3\xA9", oNone, {{lxIdent, "\xC3\xA9t\xC3\xA9"}}},
      {"unlisted symbol", "{", oNone, {{lxSymbol, "{"}}},
      {"symbols", "(a)", oNone, {{8, "("}, {lxIdent, "a"}, {9, ")"}}},
      {"trailing blanks", "a  ", oNone, {{lxIdent, "a"}}},
      {"trailing blanks kept", "a  ", oBlanks, {{lxIdent, "a"}, {lxBlank, "  "}}},
      {"empty", "", oNone, {}},
  };
  for (const auto& C : Cases) EXPECT_EQ(LexBase(C.Text, C.Opt), C.Expected) << C.Name;
}

// The custom list replaces the shared one, so '!' becomes lxSymbol. The longest listed operator
// wins: "<<=" splits into "<" then "<=".
TEST(Parser, LongestSymbolWins) {
  TLexemList Ops;
  Ops.Add("<", 40);
  Ops.Add("<=", 41);
  Ops.Add("<>", 42);
  Ops.Add("(", 8);
  Ops.Sort();
  struct {
    std::string Text;
    std::vector<TLex> Expected;
  } Cases[] = {
      {"<=5", {{41, "<="}, {lxNumber, "5"}}},
      {"<(", {{40, "<"}, {8, "("}}},
      {"<>", {{42, "<>"}}},
      {"<<=", {{40, "<"}, {41, "<="}}},
      {"!<", {{lxSymbol, "!"}, {40, "<"}}},
  };
  for (const auto& C : Cases) {
    auto P = New<TParser>(C.Text);
    P->SymbolLexems = &Ops;
    EXPECT_EQ(ReadAll(*P), C.Expected) << C.Text;
  }
}

// A control character raises an Exception whose message gives its hex code and an escaped form.
// The Pos 1 cases read the identifier "a" first.
TEST(Parser, UnknownCharacterRaises) {
  struct {
    std::string Text;
    std::string Message;
    int32_t Pos;
  } Cases[] = {
      // The symbol is shown escaped (a NUL too, which would end the message).
      {std::string("a\0b", 3), "Parser: The unknown symbol $00  '\\x00'", 1},
      {"a\fb", "Parser: The unknown symbol $0C  '\\x0c'", 1},
      {"\vb", "Parser: The unknown symbol $0B  '\\x0b'", 0},
  };
  for (const auto& C : Cases) {
    auto P = New<TParser>(C.Text);
    std::string Lex;
    if (C.Pos > 0) {
      EXPECT_EQ(P->GetNext(Lex), lxIdent);
    }
    try {
      P->GetNext(Lex);
      ADD_FAILURE() << "no error for " << C.Text;
    } catch (const Exception& E) {
      EXPECT_EQ(E.Message(), C.Message);
      EXPECT_EQ(E.ClassName(), "Exception");
      EXPECT_EQ(P->GetCurrPos(), C.Pos);  // stays on the character
    }
  }
}

// GetNextNoKeyword returns "and" as an identifier in its original case, while GetNext still yields
// keyword 29. The form feed makes it throw, and OmitKeywords must be false afterwards.
TEST(Parser, NoKeywordAndRestoresFlagOnError) {
  auto P = New<TParser>("and and \f");
  std::string Lex;
  EXPECT_EQ(P->GetNextNoKeyword(Lex), lxIdent);
  EXPECT_EQ(Lex, "and");
  EXPECT_EQ(P->GetNext(Lex), 29);
  EXPECT_THROW(P->GetNextNoKeyword(Lex), Exception);
  EXPECT_FALSE(P->OmitKeywords);
}

TEST(Parser, ToLexemAndToAnyLexem) {
  {
    auto P = New<TParser>("(a and b) and c");
    // The "and" inside the brackets is skipped. The second one ends at offset 13, counting '(' at
    // 0 and ')' at 8.
    EXPECT_EQ(P->ToLexem(29, true), 29);
    EXPECT_EQ(P->GetCurrPos(), 13);  // the second and
    std::string Lex;
    EXPECT_EQ(P->GetNext(Lex), lxIdent);
    EXPECT_EQ(Lex, "c");
  }
  {
    auto P = New<TParser>("(a c) d");
    P->GetNextCode();  // (
    EXPECT_EQ(P->ToLexem(9, true), 0);  // the ) of an outer bracket never counts
  }
  {
    auto P = New<TParser>("(b) c)");
    // Starting at '(', the first ')' is returned and the position ends just after it, at 3.
    EXPECT_EQ(P->ToLexem(9, true), 9);
    EXPECT_EQ(P->GetCurrPos(), 3);
  }
  {
    auto P = New<TParser>("a) b");
    EXPECT_EQ(P->ToAnyLexem({lxIdent}, true), lxIdent);
    // Meeting the unmatched ')', the search returns its code 9 even though 9 is not in the
    // requested set.
    EXPECT_EQ(P->ToAnyLexem({29}, true), 9);
  }
  {
    auto P = New<TParser>("(x and y) or z");
    // The bracketed "and" is skipped and OR (31) is found. No 29 follows it, so the next search
    // returns 0.
    EXPECT_EQ(P->ToAnyLexem({29, 31}, false), 31);
    EXPECT_EQ(P->ToAnyLexem({29}, false), 0);
  }
}

TEST(Parser, PositionsLinesAndStepBack) {
  auto P = New<TParser>("ab  cd\r\n  ef\ngh");
  std::string Lex;
  P->GetNext(Lex);
  EXPECT_EQ(P->GetCurrPos(), 2);
  P->GetNext(Lex);  // cd
  EXPECT_EQ(Lex, "cd");
  EXPECT_EQ(P->GetPrevPos(), 2);
  EXPECT_EQ(P->GetPrevPrevPos(), 0);
  EXPECT_EQ(P->GetCurrPos(), 6);
  P->GetNext(Lex);  // ef
  EXPECT_EQ(P->GetCurrLine(), 1);
  EXPECT_EQ(P->GetCurrCol(), 4);
  EXPECT_EQ(P->GetPrevLine(), 0);
  EXPECT_EQ(P->GetPrevCol(), 6);
  // Stepping back restores the previous line, so the next GetNext rereads "ef".
  P->BackToLastLexem();
  EXPECT_EQ(P->GetCurrLine(), 0);
  EXPECT_EQ(P->GetNext(Lex), lxIdent);
  EXPECT_EQ(Lex, "ef");
  P->GetNext(Lex);
  EXPECT_EQ(Lex, "gh");
  EXPECT_EQ(P->GetCurrLine(), 2);
  EXPECT_EQ(P->GetCurrCol(), 2);
  // At the end GetNext returns lxEnd with an empty lexeme.
  EXPECT_EQ(P->GetNext(Lex), lxEnd);
  EXPECT_EQ(Lex, "");
  // Restart in text mode.
  P->SetText("zz");
  EXPECT_EQ(P->GetNext(Lex), lxIdent);
  EXPECT_EQ(Lex, "zz");
  // After ToBegin, CurrCode reports lxBlank until the first lexeme is read.
  P->ToBegin();
  EXPECT_EQ(P->CurrCode(), lxBlank);
  EXPECT_EQ(P->GetNext(Lex), lxIdent);
}

TEST(Parser, LineEndsInsideCommentsAndStrings) {
  auto P = New<TParser>("/* a\r\nb\rc\n*/ x");
  std::string Lex;
  EXPECT_EQ(P->GetNext(Lex), lxComment);
  EXPECT_EQ(P->GetCurrLine(), 3);
  EXPECT_EQ(P->GetNext(Lex), lxIdent);
  EXPECT_EQ(P->GetCurrCol(), 4);
}

// ---------------------------------------------------------------------------
// Stream input

std::string MakeBigText(size_t MinSize, uint32_t Seed) {
  // The fixed seed makes the text the same on every run. Random pieces, each followed by a space,
  // are appended until the text holds at least MinSize bytes. The pieces include multibyte UTF-8,
  // a newline inside a comment and the unlisted '{'.
  std::mt19937 Rng(Seed);
  const char* Pieces[] = {"ident", "'a string with blanks'", "/* a block\ncomment */",
                          "// line comment\n", "12.5", "(", ")", "and", "x_$1", "\n",
                          "  ", "\t", "'\xC3\xA4\xE2\x82\xAC'", "{", "-"};
  std::string S;
  while (S.size() < MinSize) {
    S += Pieces[Rng() % (sizeof(Pieces) / sizeof(Pieces[0]))];
    S += ' ';
  }
  return S;
}

// Blanks are kept so that every lexeme and position is compared, blank runs included. With Size -1
// the tests lex the stream to its end.
std::vector<TLex> LexStream(TStream& Stream, int64_t Size, Encoding* Enc,
                            std::vector<int64_t>* Positions = nullptr) {
  auto P = New<TParser>(&Stream, Size, Enc);
  P->OmitBlank = false;
  return lextest::ReadLexemes(*P, Positions);
}

std::vector<TLex> LexText(const std::string& Text, std::vector<int64_t>* Positions = nullptr) {
  auto P = New<TParser>(Text);
  P->OmitBlank = false;
  return lextest::ReadLexemes(*P, Positions);
}

TEST(ParserStream, SameLexemesAsTextAcrossBlocks) {
  // 3*65536+1234 bytes spans four 65536-byte blocks. The stream's positions must equal the text's,
  // and the last one must equal the text size.
  const std::string Text = MakeBigText(3 * 65536 + 1234, 7);
  TMemoryStream M;
  M.WriteBuffer(Text.data(), int64_t(Text.size()));
  M.SetPosition(0);
  std::vector<int64_t> PS, PT;
  auto FromStream = LexStream(M, -1, nullptr, &PS);
  auto FromText = LexText(Text, &PT);
  EXPECT_EQ(FromStream, FromText);
  EXPECT_EQ(PS, PT);
  ASSERT_FALSE(PS.empty());
  EXPECT_EQ(PS.back(), int64_t(Text.size()));
}

TEST(ParserStream, LexemesCrossingTheBlockBoundary) {
  // An identifier, a string and a comment, each straddling byte 65536.
  for (const std::string& Tail : {std::string("abcdefgh"), std::string("'str ing'"),
                                 std::string("/* com ment */")}) {
    // The 65533 spaces put the tail's start three bytes before offset 65536, so each tail crosses
    // it.
    std::string Text(65536 - 3, ' ');
    Text += Tail + " z";
    TMemoryStream M;
    M.WriteBuffer(Text.data(), int64_t(Text.size()));
    M.SetPosition(0);
    EXPECT_EQ(LexStream(M, -1, nullptr), LexText(Text)) << Tail;
  }
}

TEST(ParserStream, StepBackAfterBlockBoundary) {
  // "first" ends at 65535 and "second" starts exactly at 65536. Stepping back after reading it
  // must reread it from before that boundary.
  std::string Text(65530, ' ');
  Text += "first second";
  TMemoryStream M;
  M.WriteBuffer(Text.data(), int64_t(Text.size()));
  M.SetPosition(0);
  auto P = New<TParser>(&M, -1, nullptr);
  std::string Lex;
  EXPECT_EQ(P->GetNext(Lex), lxIdent);
  EXPECT_EQ(Lex, "first");
  EXPECT_EQ(P->GetNext(Lex), lxIdent);
  P->BackToLastLexem();
  EXPECT_EQ(P->GetNext(Lex), lxIdent);
  EXPECT_EQ(Lex, "second");
  EXPECT_EQ(P->GetCurrPos(), int64_t(Text.size()));
  EXPECT_EQ(P->GetNext(Lex), lxEnd);
}

TEST(ParserStream, SizeLimitsEmptyAndShortStreams) {
  const std::string Text = "alpha beta gamma";
  TMemoryStream M;
  M.WriteBuffer(Text.data(), int64_t(Text.size()));
  M.SetPosition(6);  // the text starts at the stream's position
  // Starting at position 6 with size 4, the parser sees only "beta".
  EXPECT_EQ(LexStream(M, 4, nullptr), (std::vector<TLex>{{lxIdent, "beta"}}));
  M.SetPosition(0);
  EXPECT_TRUE(LexStream(M, 0, nullptr).empty());
  // A stream that holds less than announced ends the text where it ends.
  M.SetPosition(11);
  EXPECT_EQ(LexStream(M, 100, nullptr), (std::vector<TLex>{{lxIdent, "gamma"}}));
}

TEST(ParserStream, ConvertedEncodings) {
  // Non-ASCII text longer in UTF-8 than half its UTF-16 size, over several
  // blocks, with a surrogate pair straddling a block boundary.
  std::string Utf8 = MakeBigText(70000, 3);
  // 32767 UTF-16 units take 65534 bytes, so the pair that follows crosses byte 65536. The matching
  // UTF-8 prefix has the same spaces and the same character.
  std::u16string W;
  for (size_t I = 0; I < 32767; ++I) W += u' ';
  W += u"\xD83D\xDE00x";  // U+1F600 at units 32767-32768: bytes 65534-65537
  std::string Prefix(32767, ' ');
  Prefix += "\xF0\x9F\x98\x80x";
  // Converting the random UTF-8 to UTF-16 gives both inputs the same text.
  std::u16string Rest = Encoding::GetUTF8()->GetWideString(TBytes(Utf8.begin(), Utf8.end()));
  W += u" " + Rest;
  std::string Expected = Prefix + " " + Utf8;
  for (Encoding* Enc : {Encoding::GetUnicode(), Encoding::GetBigEndianUnicode()}) {
    TBytes Bytes = Enc->GetWideBytes(W);
    TMemoryStream M;
    M.WriteBuffer(Bytes);
    M.SetPosition(0);
    std::vector<int64_t> PS, PT;
    // Equal positions show that stream positions are counted in UTF-8 bytes of the converted text,
    // not in input bytes.
    EXPECT_EQ(LexStream(M, -1, Enc, &PS), LexText(Expected, &PT)) << Enc->ClassName();
    EXPECT_EQ(PS, PT);
  }
  // A single-byte code page: every byte grows to two UTF-8 bytes.
  Encoding* Latin = Encoding::GetEncoding(28591);
  std::string Raw(70000, '\xE9');
  TMemoryStream M;
  M.WriteBuffer(Raw.data(), int64_t(Raw.size()));
  M.SetPosition(0);
  std::string Converted;
  for (size_t I = 0; I < Raw.size(); ++I) Converted += "\xC3\xA9";
  // 70000 input bytes become 140000 converted bytes, so the converted text spans more blocks than
  // the input.
  EXPECT_EQ(LexStream(M, -1, Latin), LexText(Converted));
}

TEST(ParserStream, OnlyTheCurrentScanIsKept) {
  // Many blocks of short lexemes: positions keep counting, nothing is lost.
  std::string Text;
  // 40000 repeats of "ab cd " give 240000 bytes and 80000 identifiers. Blanks are not counted
  // here, because this parser leaves OmitBlank at its default.
  for (int I = 0; I < 40000; ++I) Text += "ab cd ";
  TMemoryStream M;
  M.WriteBuffer(Text.data(), int64_t(Text.size()));
  M.SetPosition(0);
  auto P = New<TParser>(&M, nullptr);
  std::string Lex;
  int Count = 0;
  while (P->GetNext(Lex) != lxEnd) ++Count;
  EXPECT_EQ(Count, 80000);
  EXPECT_EQ(P->GetCurrPos(), int64_t(Text.size()));
}

}  // namespace
