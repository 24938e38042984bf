// Lexeme lists, the clause list, the shared lists and the scanner of TParser.
#include "core/CRParser.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "rtl/AsciiCase.h"
#include "rtl/FormatSettings.h"
#include "rtl/SysUtils.h"

namespace ax {

namespace {

// Window positions stay below this, so Pos + 1 never overflows.
constexpr int32_t kMaxWindow = 2147483646;

// InitCRParser fills these lists and DoneCRParser releases them. Between those two calls the
// accessor functions below return them; outside that span they return null.
std::unique_ptr<TLexemList> gSymbolLexems;
std::unique_ptr<TLexemList> gKeywordLexems;
std::unique_ptr<TLexemList> gSQLSymbolLexems;
std::unique_ptr<TLexemList> gSQLKeywordLexems;
std::unique_ptr<TClauseList> gSQLClauseList;


}  // namespace

// ---------------------------------------------------------------------------
// TLexemList

TLexemList::~TLexemList() {
  // The base destructor clears the items but can no longer reach Changed.
  delete Index_.exchange(nullptr);
}

// Double-checked build. The unlocked check skips the lock once an index exists, and the second
// check under the lock stops two threads from both building one. Bucket L holds, in list order,
// the indices of keys with exactly L characters. For example, keys "(", "<=", "<>" give three
// buckets: bucket 1 holds one index and bucket 2 holds two.
void TLexemList::BuildLengthIndex() {
  if (Index_.load(std::memory_order_acquire)) return;
  std::lock_guard<TCriticalSection> Guard(Lock_);
  if (Index_.load(std::memory_order_acquire)) return;
  auto Index = std::make_unique<TLengthIndex>();
  // Bucket 0 always exists, so a list with no non-empty keys reports MaxLength 0 rather than -1.
  Index->Buckets.resize(1);
  for (int32_t I = 0; I < GetCount(); ++I) {
    size_t L = GetKey(I).size();
    if (L == 0) continue;
    if (Index->Buckets.size() < L + 1) Index->Buckets.resize(L + 1);
    Index->Buckets[L].push_back(I);
  }
  // The release store publishes the fully built buckets to readers that load the pointer with
  // acquire.
  Index_.store(Index.release(), std::memory_order_release);
}

// The index is only freed here; the next GetLengthBucket or MaxLength rebuilds it from the current
// keys.
void TLexemList::ClearLengthIndex() {
  if (!Index_.load(std::memory_order_acquire)) return;
  std::lock_guard<TCriticalSection> Guard(Lock_);
  delete Index_.exchange(nullptr);
}

// Any change to the list drops the index, so a later lookup never searches buckets that hold stale
// item indices.
void TLexemList::Changed() {
  TIntValueStringList::Changed();
  ClearLengthIndex();
}

// Returns null for a negative length or one longer than every key. The pointer goes into the
// index, which a later change to the list frees.
const std::vector<int32_t>* TLexemList::GetLengthBucket(int32_t L) {
  BuildLengthIndex();
  const TLengthIndex* Index = Index_.load(std::memory_order_acquire);
  if (!Index || L < 0 || size_t(L) >= Index->Buckets.size()) return nullptr;
  return &Index->Buckets[size_t(L)];
}

// Gives the longest key length, e.g. keys "AND", "NOT", "OR" build four buckets, so the result is
// 3.
int32_t TLexemList::MaxLength() {
  BuildLengthIndex();
  const TLengthIndex* Index = Index_.load(std::memory_order_acquire);
  return Index ? int32_t(Index->Buckets.size()) - 1 : 0;
}

// ---------------------------------------------------------------------------
// TClauseList

int32_t TClauseList::GetItem(int32_t Index) const {
  // Clause codes live directly in the list's pointer slots as integers, not as pointers to data;
  // each accessor only casts between the two.
  return int32_t(reinterpret_cast<intptr_t>(Get(Index)));
}

void TClauseList::SetItem(int32_t Index, int32_t Code) {
  Put(Index, reinterpret_cast<void*>(intptr_t(Code)));
}

int32_t TClauseList::Add(int32_t Code) {
  return TList::Add(reinterpret_cast<void*>(intptr_t(Code)));
}

int32_t TClauseList::IndexOfCode(int32_t Code) const {
  return IndexOf(reinterpret_cast<void*>(intptr_t(Code)));
}

// ---------------------------------------------------------------------------
// Shared lists

TLexemList* SharedSymbolLexems() { return gSymbolLexems.get(); }
TLexemList* SharedKeywordLexems() { return gKeywordLexems.get(); }
TLexemList* SQLSymbolLexems() { return gSQLSymbolLexems.get(); }
TLexemList* SQLKeywordLexems() { return gSQLKeywordLexems.get(); }
TClauseList* SQLClauseList() { return gSQLClauseList.get(); }

// Every list is built in a local first and assigned to the globals only at the end, so an
// exception while building leaves the globals unchanged.
void InitCRParser() {
  auto Symbols = std::make_unique<TLexemList>();
  int32_t Code = 0;
  // Codes run from 1 upward in character order over ASCII punctuation from '!' to '`', skipping
  // digits and letters: '!' gets 1, '(' 8, ')' 9, '/' 15, ':' 16, '@' 22, '[' 23 and '`' 28.
  for (int C = 33; C <= 96; ++C)
    if (C <= 47 || (C >= 58 && C <= 64) || C >= 91) Symbols->Add(std::string(1, char(C)), ++Code);
  // FindLexem runs a binary search on buckets that take their order from the list, so each list is
  // sorted before its first lookup.
  Symbols->Sort();

  auto Keywords = std::make_unique<TLexemList>();
  // Keyword codes 29 to 31 follow directly after the last symbol code, 28.
  Keywords->Add("AND", 29);
  Keywords->Add("NOT", 30);
  Keywords->Add("OR", 31);
  Keywords->Sort();

  auto SQLSymbols = std::make_unique<TLexemList>();
  // Each SQL symbol keeps the code the shared symbol list gives the same character, e.g. '(' 8 and
  // ')' 9, which ToLexem and ToAnyLexem treat as brackets.
  static const struct { const char* Text; int32_t Code; } kSQLSymbols[] = {
      {"(", 8}, {")", 9}, {"*", 10}, {",", 12}, {".", 14}, {"/", 15},
      {":", 16}, {";", 17}, {"=", 19}, {"?", 21}, {"@", 22}};
  for (const auto& S : kSQLSymbols) SQLSymbols->Add(S.Text, S.Code);
  SQLSymbols->Sort();

  auto SQLKeywords = std::make_unique<TLexemList>();
  static const struct { const char* Text; int32_t Code; } kSQLKeywords[] = {
      {"ALL", 100},       {"AND", 101},      {"AS", 102},         {"ASC", 103},
      {"BEGIN", 104},     {"BY", 105},       {"CASE", 106},       {"COMMIT", 107},
      {"DELETE", 109},    {"DESC", 110},     {"DISTINCT", 111},   {"ELSE", 112},
      {"END", 113},       {"EXECUTE", 114},  {"FETCH", 115},      {"FOR", 116},
      {"FROM", 117},      {"FULL", 118},     {"GROUP", 119},      {"HAVING", 120},
      {"INNER", 121},     {"INSERT", 122},   {"INTO", 124},       {"IS", 125},
      {"JOIN", 126},      {"LEFT", 127},     {"LIMIT", 128},      {"LOCK", 129},
      {"MINUS", 130},     {"NOT", 131},      {"OFFSET", 132},     {"ON", 133},
      {"OR", 135},        {"ORDER", 136},    {"OUTER", 138},      {"RELEASE", 143},
      {"RETURNING", 144}, {"RIGHT", 145},    {"ROLLBACK", 146},   {"SAVEPOINT", 147},
      {"SELECT", 148},    {"SET", 149},      {"THEN", 150},       {"TO", 151},
      {"TRANSACTION", 152}, {"UNION", 153},  {"UPDATE", 154},     {"WHEN", 155},
      {"WHERE", 156},     {"WITH", 157},     {"VALUES", 158},     {"CONFLICT", 163},
      {"FIRST", 164}};
  // Keys are uppercase because FindLexem upper-cases the scanned text before comparing. The table
  // is not fully alphabetical (VALUES follows WITH), so the Sort below is required.
  for (const auto& K : kSQLKeywords) SQLKeywords->Add(K.Text, K.Code);
  SQLKeywords->Sort();

  auto Clauses = std::make_unique<TClauseList>();
  // These include the codes of WHERE, GROUP, HAVING, UNION, MINUS and ORDER from the keyword
  // table.
  for (int32_t C : {156, 119, 120, 153, 123, 130, 136}) Clauses->Add(C);

  gSymbolLexems = std::move(Symbols);
  gKeywordLexems = std::move(Keywords);
  gSQLSymbolLexems = std::move(SQLSymbols);
  gSQLKeywordLexems = std::move(SQLKeywords);
  gSQLClauseList = std::move(Clauses);
}

// After this every accessor returns null. Parsers that took the pointers in InitParser must not
// scan again.
void DoneCRParser() {
  gSQLClauseList.reset();
  gSQLKeywordLexems.reset();
  gSQLSymbolLexems.reset();
  gKeywordLexems.reset();
  gSymbolLexems.reset();
}

// ---------------------------------------------------------------------------
// TParser: construction and settings

TParser::TParser(const AnsiString& Text) { SetText(Text); }

TParser::~TParser() = default;

// InitParser runs after the constructor body, so the shared lists and default settings apply to
// both the text and the stream constructor.
void TParser::AfterConstruction() {
  TObject::AfterConstruction();
  InitParser();
}

// The parser points at the shared lists rather than copying them, so every parser sees one and the
// same set of lexems.
void TParser::InitParser() {
  SymbolLexems = SharedSymbolLexems();
  KeywordLexems = SharedKeywordLexems();
  CommentBegin = "/*";
  CommentEnd = "*/";
  // The separator comes from the current format settings. Where it is ',', "1.5" scans as number
  // "1", symbol ".", number "5".
  DecimalSeparator = FormatSettings().DecimalSeparator;
  OmitBlank = true;
  Uppercase = true;
  QuotedString = false;
  ToBegin();
}

// Positions are 1-based and lines count from 0. For a stream, BlockSize_ 0 makes the next GetChar
// read a block first; text mode keeps the block size SetText set.
void TParser::ToBegin() {
  Pos_ = PrevPos_ = 1;
  PrevPrevPos_ = 1;
  Line_ = PrevLine_ = 0;
  LineStart_ = PrevLineStart_ = 1;
  BlockStart_ = 1;
  Dropped_ = 0;
  if (Stream_) {
    BlockSize_ = 0;
    SetTextLengthFromTotal();
  }
  LexemStart_ = -1;
  LexemLength_ = 0;
  CurrCode_ = lxBlank;
  Lexem_.clear();
}

void TParser::SetText(const AnsiString& Text) {
  Text_ = Text;
  // In text mode the whole text is one block starting at 1, and a text longer than kMaxWindow is
  // cut to that many positions.
  TextLength_ = BlockSize_ = int32_t(std::min<size_t>(Text_.size(), size_t(kMaxWindow)));
  ToBegin();
}

// TextLength_ counts positions still reachable in the window. For example, 200000 characters in
// total with 131072 dropped leave 68928.
void TParser::SetTextLengthFromTotal() noexcept {
  int64_t L = TotalLength_ - Dropped_;
  TextLength_ = int32_t(std::clamp<int64_t>(L, 0, kMaxWindow));
}

// ---------------------------------------------------------------------------
// Character access

char TParser::GetChar(int32_t P) {
  // Outside 1..TextLength_ the result is 0, which none of the scanning loops treat as part of a
  // lexem.
  if (P > TextLength_ || P < 1) return 0;
  if (!Stream_) return Text_[size_t(P - 1)];
  // Each read moves the current block to the stored blocks and can lower TextLength_ when the
  // stream turns out shorter, hence the check inside the loop.
  while (int64_t(P) >= int64_t(BlockStart_) + BlockSize_) {
    ReadNextBlock();
    if (P > TextLength_) return 0;  // the stream ended early
  }
  // Positions before the current block come from the blocks kept since the start of the current
  // scan.
  if (P < BlockStart_) return GetStoredChar(P);
  return Text_[size_t(P - BlockStart_)];
}

// An empty marker never matches, so an empty CommentEnd lets a block comment run to the end of the
// text.
bool TParser::MatchAt(int32_t P, const AnsiString& Marker) {
  if (Marker.empty()) return false;
  for (size_t I = 0; I < Marker.size(); ++I)
    if (P + int64_t(I) > TextLength_ || GetChar(P + int32_t(I)) != Marker[I]) return false;
  return true;
}

// ---------------------------------------------------------------------------
// Predicates

bool TParser::IsSymbolChar(char C) {
  // Accepts printable ASCII punctuation plus 123 to 127; '_' (95) is left out because IsAlpha
  // takes it.
  uint8_t B = uint8_t(C);
  return (B >= 33 && B <= 47) || (B >= 58 && B <= 64) || (B >= 91 && B <= 94) || B == 96 ||
         (B >= 123 && B <= 127);
}

bool TParser::IsAlpha(char C) {
  uint8_t B = uint8_t(C);
  // Every byte from 128 up counts as a letter, so multibyte UTF-8 sequences stay inside
  // identifiers.
  return (B >= 'A' && B <= 'Z') || (B >= 'a' && B <= 'z') || B == '_' || B >= 128;
}

bool TParser::IsNumber(char C) { return C >= '0' && C <= '9'; }

bool TParser::IsStringQuote(char C) { return C == '"' || C == '\''; }

// Returns false for every character, so in this class quoted lexems are always strings.
bool TParser::IsIdentQuote(char C) {
  (void)C;
  return false;
}

// Only "//" opens an inline comment; P < TextLength_ makes sure a second character exists.
bool TParser::IsInlineComment(char C, int32_t P) {
  return C == '/' && P < TextLength_ && GetChar(P + 1) == '/';
}

// Leaves Pos_ on the first C or at TextLength_ + 1 and counts lines on the way, with CR LF counted
// once. The second bound check is needed because the GetChar before it can shrink TextLength_.
void TParser::ScanToChar(char C) {
  for (;;) {
    if (Pos_ > TextLength_) return;
    char Ch = GetChar(Pos_);
    if (Pos_ > TextLength_) return;  // a stream that ended early
    if (Ch == '\r' || Ch == '\n') {
      if (Ch == '\r' && Pos_ + 1 <= TextLength_ && GetChar(Pos_ + 1) == '\n') ++Pos_;
      ++Line_;
      LineStart_ = Pos_ + 1;
    } else if (Ch == C) {
      return;
    }
    ++Pos_;
  }
}

// A stream is walked character by character because the text spans blocks. Text mode searches the
// rest of the text with memchr and does not count lines.
void TParser::ToRightQuote(char Q) {
  if (Stream_) {
    ScanToChar(Q);
    return;
  }
  const char* Begin = Text_.data();
  if (Pos_ > TextLength_) return;
  const void* Hit = std::memchr(Begin + Pos_ - 1, Q, size_t(TextLength_ - Pos_ + 1));
  // For example, text "'ab'x" with Pos_ 2 finds the quote at offset 3, so Pos_ becomes 4. With no
  // quote, Pos_ becomes TextLength_ + 1.
  Pos_ = Hit ? int32_t(static_cast<const char*>(Hit) - Begin) + 1 : TextLength_ + 1;
}

// ---------------------------------------------------------------------------
// Scanner

int32_t TParser::Scan() {
  // PrevPrevPos_ is kept as an absolute position because window positions shift when
  // DropStoredBlocks removes blocks.
  PrevPrevPos_ = Dropped_ + PrevPos_;
  PrevPos_ = Pos_;
  PrevLine_ = Line_;
  PrevLineStart_ = LineStart_;
  // Only blocks that end before PrevPos_ are dropped, so BackToLastLexem and GetText on the coming
  // lexem still reach their characters.
  if (Stream_) DropStoredBlocks();
  LexemStart_ = -1;
  LexemLength_ = 0;

  char C = 0;
  auto Advance = [&] {
    ++Pos_;
    C = GetChar(Pos_);
  };

  bool Comment;
  // Blanks and then comments are skipped repeatedly until something else starts, unless a blank or
  // comment run is itself returned.
  do {
    if (Pos_ > TextLength_) return lxEnd;
    C = GetChar(Pos_);
    LexemStart_ = -1;
    LexemLength_ = 0;
    int32_t Mark = Pos_;
    for (;;) {
      if (C == '\t' || C == ' ' || (C == '\f' && FormFeedIsBlank_)) {
        Advance();
      } else if (C == '\n') {
        Advance();
        ++Line_;
        LineStart_ = Pos_;
      } else if (C == '\r') {
        Advance();
        if (C == '\n') Advance();
        ++Line_;
        LineStart_ = Pos_;
      } else {
        break;
      }
    }
    // The whole blank run becomes the lexem span, and it is returned as lxBlank when OmitBlank is
    // off.
    if (Pos_ > Mark) AddSpan(Mark, Pos_ - Mark);
    if (!OmitBlank && LexemLength_ > 0) return lxBlank;
    LexemStart_ = -1;
    LexemLength_ = 0;
    if (Pos_ > TextLength_) return lxEnd;
    Comment = false;

    // The comment stops before its line break, so the next pass of the loop counts that line.
    if (!NoInlineComment && IsInlineComment(C, Pos_)) {
      Comment = true;
      Mark = Pos_;
      while (Pos_ <= TextLength_) {
        if (C == '\n') break;
        // With InlineCommentEndsAtLF_ set, a lone CR does not end the comment; only CR LF does.
        if (C == '\r' && (!InlineCommentEndsAtLF_ || GetChar(Pos_ + 1) == '\n')) break;
        Advance();
      }
      AddSpan(Mark, Pos_ - Mark);
    }

    const int32_t BeginLen = int32_t(CommentBegin.size());
    if (BeginLen > 0 && C == CommentBegin[0] && Pos_ <= TextLength_ - BeginLen + 1 &&
        MatchAt(Pos_, CommentBegin)) {
      Comment = true;
      Mark = Pos_;
      if (CommentEndAfterBegin_) {
        Pos_ += BeginLen;
        C = GetChar(Pos_);
      }
      while (Pos_ <= TextLength_) {
        if (C == '\n') {
          Advance();
          ++Line_;
          LineStart_ = Pos_;
        } else if (C == '\r') {
          Advance();
          if (C == '\n') Advance();
          ++Line_;
          LineStart_ = Pos_;
        } else if (MatchAt(Pos_, CommentEnd)) {
          Pos_ += int32_t(CommentEnd.size());
          break;
        } else {
          Advance();
        }
      }
      if (Pos_ > TextLength_ + 1) Pos_ = TextLength_ + 1;
      AddSpan(Mark, Pos_ - Mark);
    }
    // With OmitComment off, each comment is returned on its own as lxComment.
    if (Comment && !OmitComment) return lxComment;
  } while (Comment);

  LexemStart_ = -1;
  LexemLength_ = 0;
  int32_t Code;
  // After the first letter, digits and '$' also belong to the identifier, so "a1$b" is one lexem.
  if (IsAlpha(C)) {
    Code = lxIdent;
    int32_t Mark = Pos_;
    while (Pos_ <= TextLength_ && (IsAlpha(C) || IsNumber(C) || C == '$')) Advance();
    AddSpan(Mark, Pos_ - Mark);
  } else if (IsNumber(C)) {
    Code = lxNumber;
    int32_t Mark = Pos_;
    while (Pos_ <= TextLength_ && IsNumber(C)) Advance();
    AddSpan(Mark, Pos_ - Mark);
    // A fraction needs a digit after the separator: "12.5" is one number, while "12." gives the
    // number "12" and leaves the separator for the next scan.
    if (C == DecimalSeparator && Pos_ + 1 <= TextLength_ && IsNumber(GetChar(Pos_ + 1))) {
      Mark = Pos_;
      Advance();
      while (Pos_ <= TextLength_ && IsNumber(C)) Advance();
      AddSpan(Mark, Pos_ - Mark);
    }
  } else if (!IsSymbolChar(C)) {
    // The symbol is shown escaped: it is a control character more often
    // than not, and would act on the terminal that shows the message.
    throw Exception("Parser: The unknown symbol $" + IntToHex(uint8_t(C), 2) + "  '" +
                    NulEscaped(std::string(1, C)) + "'");
  } else if (IsStringQuote(C) || IsIdentQuote(C)) {
    // String quotes stay in the lexem only when QuotedString is set, e.g. 'abc' gives abc
    // otherwise. A string with no closing quote runs to the end of the text without error.
    const bool Keep = IsStringQuote(C) ? QuotedString : true;
    Code = IsStringQuote(C) ? lxString : lxIdent;
    const char Q = C;
    if (Keep) AddSpan(Pos_, 1);
    ++Pos_;
    int32_t Mark = Pos_;
    ToRightQuote(Q);
    if (Pos_ > TextLength_ + 1) Pos_ = TextLength_ + 1;
    if (Pos_ > Mark) AddSpan(Mark, Pos_ - Mark);
    if (Pos_ <= TextLength_) {
      if (Keep) AddSpan(Pos_, 1);
      ++Pos_;
    }
  } else {
    // Longest match: the span grows one character at a time while symbol characters follow, up to
    // MaxLen, and End records the last length found in the list. With the shared list MaxLen is 1,
    // so "<=" scans as "<" and then "=".
    Code = lxSymbol;
    const int32_t Start = Pos_;
    int32_t End = Pos_ + 1;
    const int32_t MaxLen = SymbolLexems ? SymbolLexems->MaxLength() : 0;
    for (;;) {
      AddSpan(Pos_, 1);
      ++Pos_;
      C = GetChar(Pos_);
      int32_t I = SymbolLexems ? FindLexem(LexemStart_, LexemLength_, SymbolLexems) : -1;
      if (I != -1) {
        Lexem_ = SymbolLexems->GetKey(I);
        Code = SymbolLexems->GetValue(I);
        End = Pos_;
      }
      if (LexemLength_ >= MaxLen || Pos_ > TextLength_ || !IsSymbolChar(C)) break;
    }
    // When no length matched, the lexem is the first character alone with code lxSymbol.
    if (Code == lxSymbol) {
      LexemStart_ = Start;
      LexemLength_ = 1;
    } else {
      LexemStart_ = Start;
      LexemLength_ = End - Start;
    }
    Pos_ = End;
  }
  return Code;
}

// ---------------------------------------------------------------------------
// Reading lexemes

int32_t TParser::GetNextCode() {
  // For codes not above zero, Lexem_ is copied from the scanned span; positive codes keep the
  // Lexem_ that Scan set from the symbol list.
  int32_t Code = Scan();
  CurrCode_ = Code;
  if (Code <= 0) {
    if (LexemLength_ > 0 && Code != lxEnd)
      GetText(Lexem_, LexemStart_, LexemLength_);
    else
      Lexem_.clear();
  }
  // FindLexem upper-cases the text, so the match ignores case: "and" gives code 29, and with
  // Uppercase set the lexem becomes "AND".
  if (!OmitKeywords && Code == lxIdent && KeywordLexems) {
    int32_t I = FindLexem(LexemStart_, LexemLength_, KeywordLexems);
    if (I != -1) {
      CurrCode_ = KeywordLexems->GetValue(I);
      if (Uppercase) Lexem_ = UpperCase(Lexem_);
    }
  }
  return CurrCode_;
}

int32_t TParser::GetNext(AnsiString& Lexem) {
  Lexem.clear();
  int32_t Code = GetNextCode();
  Lexem = Lexem_;
  return Code;
}

// The destructor restores OmitKeywords even when GetNext throws.
int32_t TParser::GetNextNoKeyword(AnsiString& Lexem) {
  struct TRestore {
    bool& Flag;
    bool Old;
    ~TRestore() { Flag = Old; }
  } Restore{OmitKeywords, OmitKeywords};
  OmitKeywords = true;
  return GetNext(Lexem);
}

// Goes back one lexem only, so calling it again returns to the same place. CurrCode_ and Lexem_
// are left as they are.
void TParser::BackToLastLexem() {
  Pos_ = PrevPos_;
  Line_ = PrevLine_;
  LineStart_ = PrevLineStart_;
}

// Codes 8 and 9 are '(' and ')'. With SkipBrackets, a matching code inside parentheses is passed
// over.
int32_t TParser::ToLexem(int32_t Code, bool SkipBrackets) {
  int32_t Depth = 0;
  for (;;) {
    int32_t C = GetNextCode();
    if (SkipBrackets) {
      if (C == 8)
        ++Depth;
      else if (C == 9)
        --Depth;
    }
    if (C == Code && (!SkipBrackets || Depth == 0)) return C;
    if (C == lxEnd) return lxEnd;
  }
}

// Returns the first listed code found outside parentheses. When StopAtOuterBracket is set, a ')'
// that closes a bracket opened before the search ends it with 9.
int32_t TParser::ToAnyLexem(std::initializer_list<int32_t> Codes, bool StopAtOuterBracket) {
  int32_t Depth = 0;
  for (;;) {
    int32_t C = GetNextCode();
    if (C == lxEnd) return lxEnd;
    if (C == 8) {
      ++Depth;
      continue;
    }
    if (C == 9) {
      --Depth;
      if (Depth < 0 && StopAtOuterBracket) return 9;
      continue;
    }
    if (Depth == 0 && std::find(Codes.begin(), Codes.end(), C) != Codes.end()) return C;
  }
}

// ---------------------------------------------------------------------------
// Lookup

int32_t TParser::FindLexem(int32_t Start, int32_t Length, TLexemList* List) {
  // Only keys of exactly Length characters are compared. The binary search assumes each bucket is
  // ordered the way memcmp orders bytes.
  if (!List) return -1;
  const std::vector<int32_t>* Bucket = List->GetLengthBucket(Length);
  if (!Bucket || Bucket->empty()) return -1;
  std::string Key(size_t(Length), '\0');
  for (int32_t I = 0; I < Length; ++I) Key[size_t(I)] = UpCaseAscii(GetChar(Start + I));
  int32_t Lo = 0, Hi = int32_t(Bucket->size()) - 1;
  while (Lo <= Hi) {
    int32_t Mid = (Lo + Hi) / 2;
    int32_t Item = (*Bucket)[size_t(Mid)];
    const std::string& K = List->GetKey(Item);
    int Cmp = std::memcmp(K.data(), Key.data(), Key.size());  // same length
    if (Cmp < 0)
      Lo = Mid + 1;
    else if (Cmp > 0)
      Hi = Mid - 1;
    else
      return Item;
  }
  return -1;
}

// Linear search for the first key with this code; Text stays empty when no key has it.
void TParser::GetSymbolText(int32_t Code, AnsiString& Text) const {
  Text.clear();
  if (!SymbolLexems) return;
  for (int32_t I = 0; I < SymbolLexems->GetCount(); ++I)
    if (SymbolLexems->GetValue(I) == Code) {
      Text = SymbolLexems->GetKey(I);
      return;
    }
}

}  // namespace ax
