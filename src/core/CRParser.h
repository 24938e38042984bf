// The configurable lexer behind every small language of the system: lexeme
// lists with a per-length lookup index, the clause list, the table-driven
// lexer TParser (over a text or a stream read block by block), its SQL
// flavour TSQLParser and the routines that read and edit the clauses of a
// statement's first SELECT.
//
// Parsers are created in two phases (ax::New or a TParserClass/TSQLParserClass
// reference): InitParser is virtual and runs in AfterConstruction.
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "core/CREncoding.h"
#include "core/CRTypes.h"
#include "rtl/Classes.h"
#include "rtl/Streams.h"
#include "rtl/Threads.h"

namespace ax {

// Lexeme codes. Positive codes come from the symbol and keyword lists.
constexpr int32_t lxEnd = 0;
constexpr int32_t lxSymbol = -102;
constexpr int32_t lxIdent = -103;
constexpr int32_t lxNumber = -105;
constexpr int32_t lxString = -106;
constexpr int32_t lxBlank = -107;
constexpr int32_t lxComment = -108;

// ---------------------------------------------------------------------------
// TLexemList: lexeme text (upper case) -> code, with an index of the item
// indexes by key length that is built on the first lookup. Sort the list
// after filling it and before the first lookup.

class TLexemList : public TIntValueStringList {
  AX_CLASS(TLexemList, TIntValueStringList)
 public:
  TLexemList() = default;
  ~TLexemList() override;

  // The item indexes (in list order) of the keys of length L; builds the
  // index when it is missing. Null for L < 0 or beyond the longest key.
  const std::vector<int32_t>* GetLengthBucket(int32_t L);
  // The greatest key length (builds the index when it is missing).
  int32_t MaxLength();
  void BuildLengthIndex();
  void ClearLengthIndex();

 protected:
  void Changed() override;

 private:
  struct TLengthIndex {
    std::vector<std::vector<int32_t>> Buckets;  // slot 0 always exists
  };
  std::atomic<TLengthIndex*> Index_{nullptr};
  TCriticalSection Lock_;
};

// ---------------------------------------------------------------------------
// TClauseList: clause codes in their order of significance.

class TClauseList : public TList {
  AX_CLASS(TClauseList, TList)
 public:
  int32_t GetItem(int32_t Index) const;
  void SetItem(int32_t Index, int32_t Code);
  int32_t Add(int32_t Code);
  int32_t IndexOfCode(int32_t Code) const;
};

// ---------------------------------------------------------------------------
// TParser

class TParser;
// Class reference of a text-mode parser ("the parser class to create").
using TParserClass = TClassRef<TParser, const AnsiString&>;

class TParser : public TObject {
  AX_CLASS(TParser, TObject)
 public:
  // Text mode.
  explicit TParser(const AnsiString& Text);
  // Stream mode: Size bytes from the stream's current position (-1: to its
  // end), in Enc (null: the default UTF-8 encoding, read without conversion).
  // The stream and the encoding are not owned and must outlive the parser.
  TParser(TStream* Stream, int64_t Size, Encoding* Enc);
  TParser(TStream* Stream, Encoding* Enc) : TParser(Stream, -1, Enc) {}
  TParser(const TParser&) = delete;
  TParser& operator=(const TParser&) = delete;
  ~TParser() override;

  void AfterConstruction() override;

  // Settings (set by InitParser and by the creator right after creation).
  bool OmitBlank = true;
  bool OmitComment = false;
  bool NoInlineComment = false;
  bool Uppercase = true;
  bool QuotedString = false;
  bool OmitKeywords = false;
  char DecimalSeparator = '.';
  AnsiString CommentBegin = "/*";
  AnsiString CommentEnd = "*/";
  TLexemList* SymbolLexems = nullptr;   // shared, not owned
  TLexemList* KeywordLexems = nullptr;  // shared, not owned

  virtual void ToBegin();
  void SetText(const AnsiString& Text);
  TStream* GetStream() const noexcept { return Stream_; }

  // Reading lexemes.
  virtual int32_t GetNext(AnsiString& Lexem);
  int32_t GetNextCode();
  int32_t GetNextNoKeyword(AnsiString& Lexem);
  void BackToLastLexem();
  int32_t ToLexem(int32_t Code, bool SkipBrackets);
  int32_t ToAnyLexem(std::initializer_list<int32_t> Codes, bool StopAtOuterBracket);
  int32_t CurrCode() const noexcept { return CurrCode_; }
  const AnsiString& Lexem() const noexcept { return Lexem_; }

  // Positions in the whole text, 0-based.
  int64_t GetCurrPos() const noexcept { return Dropped_ + Pos_ - 1; }
  int64_t GetPrevPos() const noexcept { return Dropped_ + PrevPos_ - 1; }
  int64_t GetPrevPrevPos() const noexcept { return PrevPrevPos_ - 1; }
  int64_t GetCurrLine() const noexcept { return Line_; }
  int64_t GetPrevLine() const noexcept { return PrevLine_; }
  int32_t GetCurrCol() const noexcept { return Pos_ - LineStart_; }
  int32_t GetPrevCol() const noexcept { return PrevPos_ - PrevLineStart_; }

  // Character access by window position (1-based); 0 past the end.
  char GetChar(int32_t P);
  void GetText(AnsiString& Text, int32_t Start, int32_t Length);

  int32_t FindLexem(int32_t Start, int32_t Length, TLexemList* List);
  static bool IsSymbolCode(int32_t Code) noexcept { return Code >= 1 && Code <= 28; }
  void GetSymbolText(int32_t Code, AnsiString& Text) const;

 protected:
  virtual void InitParser();
  virtual bool IsSymbolChar(char C);
  virtual bool IsAlpha(char C);
  virtual bool IsNumber(char C);
  virtual bool IsStringQuote(char C);
  virtual void ScanToChar(char C);
  virtual void ToRightQuote(char Q);
  virtual bool IsIdentQuote(char C);
  virtual bool IsInlineComment(char C, int32_t P);

  int32_t Scan();

  // Stream mode.
  void ReadNextBlock();
  char GetStoredChar(int32_t P);
  void DropStoredBlocks();

  // Scanner state (window positions are 1-based).
  int32_t Pos_ = 1;
  int32_t PrevPos_ = 1;
  int64_t PrevPrevPos_ = 1;
  int64_t Line_ = 0;
  int64_t PrevLine_ = 0;
  int32_t LineStart_ = 1;
  int32_t PrevLineStart_ = 1;
  int32_t LexemStart_ = -1;
  int32_t LexemLength_ = 0;
  int32_t CurrCode_ = lxBlank;
  AnsiString Lexem_;

  // The text (text mode) or the current block (stream mode).
  AnsiString Text_;
  int32_t BlockStart_ = 1;
  int32_t BlockSize_ = 0;
  int32_t TextLength_ = 0;

  // Stream mode.
  TStream* Stream_ = nullptr;
  Encoding* Encoding_ = nullptr;
  int64_t StreamSize_ = 0;
  int64_t TotalLength_ = 0;
  int64_t Dropped_ = 0;
  std::unique_ptr<TIntValueStringList> StoredBlocks_;
  TBytes ByteBuffer_;
  int64_t BytesRead_ = 0;     // bytes taken from the stream so far
  int64_t CharsRead_ = 0;     // characters of the text delivered so far
  TBytes Carry_;              // a split UTF-16 unit held for the next block
  bool StreamEnded_ = false;

  // The SQL lexer searches the end of a block comment behind its opening
  // marker, as the SQL engine does.
  bool CommentEndAfterBegin_ = false;
  // The SQL lexer ends an inline comment at LF or CR LF only, as the SQL
  // engine does (a lone CR stays inside the comment).
  bool InlineCommentEndsAtLF_ = false;
  // The SQL lexer takes a form feed for a blank, as the SQL engine does.
  bool FormFeedIsBlank_ = false;

 private:
  void AddSpan(int32_t Start, int32_t Length) noexcept {
    if (LexemStart_ == -1) LexemStart_ = Start;
    LexemLength_ += Length;
  }
  bool MatchAt(int32_t P, const AnsiString& Marker);
  void SetTextLengthFromTotal() noexcept;
};

// ---------------------------------------------------------------------------
// TSQLParser: SQL quoting and comments, the shared SQL lists and the clauses.

class TSQLParser;
using TSQLParserClass = TClassRef<TSQLParser, const AnsiString&>;

class TSQLParser : public TParser {
  AX_CLASS(TSQLParser, TParser)
 public:
  using TParser::TParser;

  TClauseList* ClauseList = nullptr;  // shared, not owned

  virtual bool IsJoinLexem(int32_t Code);
  virtual bool IsNotStringLexem(int32_t Code);
  virtual bool IsSelectModifier(int32_t Code);
  virtual bool IsSpecialLexem(int32_t Code);
  virtual bool IsNullLexem(const AnsiString& Text);
  virtual bool IsSpecialName(const AnsiString& Name);
  bool IsClause(int32_t Code) const;
  int32_t CompareClauses(int32_t Code1, int32_t Code2) const;

 protected:
  void InitParser() override;
  bool IsAlpha(char C) override;
  bool IsStringQuote(char C) override;
  bool IsIdentQuote(char C) override;
  bool IsInlineComment(char C, int32_t P) override;
};

// ---------------------------------------------------------------------------
// Shared lists (valid between InitCRParser and DoneCRParser).

TLexemList* SharedSymbolLexems();   // the 28 symbols, codes 1 to 28
TLexemList* SharedKeywordLexems();  // AND 29, NOT 30, OR 31
TLexemList* SQLSymbolLexems();
TLexemList* SQLKeywordLexems();
TClauseList* SQLClauseList();

void InitCRParser();
void DoneCRParser();

// ---------------------------------------------------------------------------
// Editing the first SELECT of a statement. Positions in comments are 1-based.

void GetClauseText(AnsiString& Text, const AnsiString& SQL, const TSQLParserClass& ParserClass,
                   bool OmitComment, int32_t ClauseCode, const AnsiString& ExceptAfter);
void GetFromClauseText(AnsiString& Text, const AnsiString& SQL,
                       const TSQLParserClass& ParserClass, bool OmitComment,
                       const AnsiString& ExceptAfter);
void GetWhereClauseText(AnsiString& Text, const AnsiString& SQL,
                        const TSQLParserClass& ParserClass, bool OmitComment,
                        const AnsiString& ExceptAfter);
void FindWhereInsertPos(const AnsiString& SQL, AnsiString& Condition,
                        const TSQLParserClass& ParserClass, bool OmitComment,
                        const AnsiString& ExceptAfter, int32_t& WherePos, int32_t& EndPos);
void AddWhereCondition(AnsiString& Result, const AnsiString& SQL, const AnsiString& Condition,
                       const TSQLParserClass& ParserClass, bool OmitComment,
                       const AnsiString& ExceptAfter);
void SetWhereCondition(AnsiString& Result, const AnsiString& SQL, const AnsiString& Condition,
                       const TSQLParserClass& ParserClass, bool OmitComment,
                       const AnsiString& ExceptAfter);
void SetWhereClause(AnsiString& Result, const AnsiString& SQL, const AnsiString& Condition,
                    const TSQLParserClass& ParserClass, bool OmitComment);
void SetOrderByClause(AnsiString& Result, const AnsiString& SQL, const AnsiString& Fields,
                      const TSQLParserClass& ParserClass);
void GetOrderByText(AnsiString& Text, const AnsiString& SQL, const TSQLParserClass& ParserClass);

}  // namespace ax
