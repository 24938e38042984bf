// TSQLInfo: quoting, unquoting and normalising names, splitting dotted
// names, and the table and select-list scans; TCRTablesInfo with its indexes.
#include <algorithm>
#include <memory>

#include "provider/CRAccess.h"
#include "rtl/SysUtils.h"

namespace ax {

namespace {

// SQL keyword codes of the shared SQL lexer.
constexpr int32_t kwAll = 100, kwAs = 102, kwDistinct = 111, kwFrom = 117, kwOn = 133,
                  kwSelect = 148, kwWith = 157;
// Symbol codes.
constexpr int32_t syOpen = 8, syClose = 9, syStar = 10, syComma = 12, syDot = 14;
// A lexem that ScanTableList skips when it comes right before a table name, and only when the
// dialect's SkipTablePrefixLexem() allows it.
constexpr int32_t kTablePrefixLexem = 134;
// Bracketed table lists nest at most this deep; deeper groups are skipped.
constexpr int32_t kMaxTableListDepth = 200;

// Keyword codes start at 100, as the kw constants above do, and symbol codes stay below that. The
// scans let a keyword stand as a name part or an alias.
bool IsKeywordCode(int32_t Code) noexcept { return Code >= 100; }

// Reads to the bracket that closes the group whose "(" was read already.
// Code is ")" afterwards, or 0 at the end of the text.
void SkipToCloseBracket(TSQLParser& Parser, int32_t& Code, std::string& Lexem) {
  // Depth starts at 1 for the "(" already read. For the lexems "x ( y ) )", the inner "(" raises
  // Depth to 2, the first ")" lowers it to 1 and the second to 0, so the loop stops with Code on
  // that last ")".
  int32_t Depth = 1;
  while (Depth > 0) {
    Code = Parser.GetNext(Lexem);
    if (Code == lxEnd) return;
    if (Code == syOpen) ++Depth;
    else if (Code == syClose) --Depth;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// TCRTableInfo

void TCRTableInfo::SetTableName(const std::string& Value) {
  TableName = Value;
  // The owner rebuilds its name index now, or at EndUpdate while an update is open.
  if (Owner) Owner->NameChanged();
}

void TCRTableInfo::SetTableAlias(const std::string& Value) {
  TableAlias = Value;
  if (Owner) Owner->AliasChanged();
}

// ---------------------------------------------------------------------------
// TCRTablesInfo

TCRTablesInfo::TCRTablesInfo(TCRTableInfoClass ItemClass) : TableInfoClass(ItemClass) {
  // Without an item class, Add creates plain TCRTableInfo items.
  if (!TableInfoClass) TableInfoClass = ClassRefOf<TCRTableInfo, TCRTableInfo, TCRTablesInfo*>();
}

TCRTablesInfo::~TCRTablesInfo() = default;

void TCRTablesInfo::EndUpdate() {
  // Both indexes are rebuilt on every EndUpdate. Lookup still scans linearly while UpdateCount
  // stays above zero.
  --UpdateCount;
  RebuildIndex(NameIndex_, false);
  RebuildIndex(AliasIndex_, true);
}

// Add rebuilds no index. Index is the item's position, which Lookup returns. Until a rename
// notifies the owner, the index size differs from the item count, so Lookup falls back to a linear
// scan.
TCRTableInfo* TCRTablesInfo::Add() {
  std::unique_ptr<TCRTableInfo> Item = TableInfoClass.Create(this);
  Item->Owner = this;
  Item->Index = int32_t(Items_.size());
  Items_.push_back(std::move(Item));
  return Items_.back().get();
}

void TCRTablesInfo::Clear() {
  Items_.clear();
  RebuildIndex(NameIndex_, false);
  RebuildIndex(AliasIndex_, true);
}

TCRTableInfo* TCRTablesInfo::GetItem(int32_t Index) const {
  // Out-of-range indexes throw. SetItem, by contrast, ignores them.
  if (Index < 0 || Index >= GetCount())
    throw Exception(Format(SListIndexOutOfBounds, {Index}));
  return Items_[size_t(Index)].get();
}

void TCRTablesInfo::SetItem(int32_t Index, std::unique_ptr<TCRTableInfo> Item) {
  // A bad index or a null item is ignored without error. Otherwise the new item replaces and
  // destroys the old one, and both indexes are refreshed unless an update is open.
  if (Index < 0 || Index >= GetCount() || !Item) return;
  Item->Owner = this;
  Item->Index = Index;
  Items_[size_t(Index)] = std::move(Item);
  NameChanged();
  AliasChanged();
}

int32_t TCRTablesInfo::IndexOf(const TCRTableInfo* Item) const {
  for (size_t I = 0; I < Items_.size(); ++I)
    if (Items_[I].get() == Item) return int32_t(I);
  return -1;
}

bool TCRTablesInfo::SameText(const std::string& A, const std::string& B) const {
  return CaseSensitive ? A == B : ax::SameText(A, B);
}

int TCRTablesInfo::CompareKeys(const std::string& A, const std::string& B) const {
  // A case-sensitive comparison is byte-wise and gives -1, 0 or 1. Callers use only the sign, so
  // CompareText's result is compatible.
  if (CaseSensitive) return A.compare(B) < 0 ? -1 : (A == B ? 0 : 1);
  return CompareText(A, B);
}

// The index holds positions in Items_, sorted by name or alias. stable_sort keeps equal keys in
// insertion order, so lower_bound in Lookup finds the earliest added. For example, names "B", "A",
// "B" give the index 1, 0, 2.
void TCRTablesInfo::RebuildIndex(std::vector<int32_t>& Index, bool ByAlias) {
  Index.resize(Items_.size());
  for (size_t I = 0; I < Items_.size(); ++I) Index[I] = int32_t(I);
  auto Key = [&](int32_t I) -> const std::string& {
    return ByAlias ? Items_[size_t(I)]->TableAlias : Items_[size_t(I)]->TableName;
  };
  std::stable_sort(Index.begin(), Index.end(),
                   [&](int32_t A, int32_t B) { return CompareKeys(Key(A), Key(B)) < 0; });
}

void TCRTablesInfo::NameChanged() {
  // While an update is open, EndUpdate does the rebuild instead.
  if (UpdateCount == 0) RebuildIndex(NameIndex_, false);
}

void TCRTablesInfo::AliasChanged() {
  if (UpdateCount == 0) RebuildIndex(AliasIndex_, true);
}

int32_t TCRTablesInfo::Lookup(const std::vector<int32_t>& Index, const std::string& Key,
                              bool ByAlias) const {
  auto KeyOf = [&](int32_t I) -> const std::string& {
    return ByAlias ? Items_[size_t(I)]->TableAlias : Items_[size_t(I)]->TableName;
  };
  // The sorted index is trusted only outside an update and when it covers every item. Otherwise
  // each item is compared with SameText.
  if (UpdateCount > 0 || Index.size() != Items_.size()) {
    for (size_t I = 0; I < Items_.size(); ++I)
      if (SameText(KeyOf(int32_t(I)), Key)) return Items_[I]->Index;
    return -1;
  }
  auto It = std::lower_bound(Index.begin(), Index.end(), Key, [&](int32_t I, const std::string& K) {
    return CompareKeys(KeyOf(I), K) < 0;
  });
  // lower_bound yields the first key not below Key, so a missing key gives either the end or an
  // unequal key.
  if (It == Index.end() || CompareKeys(KeyOf(*It), Key) != 0) return -1;
  return Items_[size_t(*It)]->Index;
}

int32_t TCRTablesInfo::IndexByName(const std::string& Name) const {
  return Lookup(NameIndex_, Name, false);
}

int32_t TCRTablesInfo::IndexByAlias(const std::string& Alias) const {
  return Lookup(AliasIndex_, Alias, true);
}

TCRTableInfo* TCRTablesInfo::FindByName(const std::string& Name) const {
  int32_t I = IndexByName(Name);
  return I >= 0 && I < GetCount() ? Items_[size_t(I)].get() : nullptr;
}

// This is always a linear scan. When ExactAlias is false, an item without an alias matches any
// alias, so a table named "EMP" with no alias answers a search for "EMP" with alias "E".
TCRTableInfo* TCRTablesInfo::FindByNameAndAlias(const std::string& Name,
                                                const std::string& Alias,
                                                bool ExactAlias) const {
  for (const auto& Item : Items_)
    if (SameText(Item->TableName, Name) &&
        (SameText(Item->TableAlias, Alias) || (!ExactAlias && Item->TableAlias.empty())))
      return Item.get();
  return nullptr;
}

void TCRTablesInfo::SetCaseSensitive(bool Value) {
  // Both indexes are re-sorted at once, even during an update, because the comparison rule
  // changed.
  CaseSensitive = Value;
  RebuildIndex(NameIndex_, false);
  RebuildIndex(AliasIndex_, true);
}

// ---------------------------------------------------------------------------
// TSQLInfo: names

void TSQLInfo::AfterColumnName(TSQLParser&, int32_t&, std::string&) {}

// Both after-name hooks do nothing by default. A dialect may read and consume lexems after a table
// or column name, updating Code and Lexem.
void TSQLInfo::AfterTableName(TSQLParser&, int32_t&, std::string&, std::string&) {}

// A first character passes only as a letter allowed by the identifier case: under icUpper, "emp"
// needs quoting but "EMP" does not. A leading digit, "_" or "$" always needs quoting.
bool TSQLInfo::FirstCharNeedQuoting(char C, TIdentCase Case) const {
  switch (Case) {
    case icUpper: return !(C >= 'A' && C <= 'Z');
    case icLower: return !(C >= 'a' && C <= 'z');
    default: return !((C >= 'A' && C <= 'Z') || (C >= 'a' && C <= 'z'));
  }
}

bool TSQLInfo::CharNeedQuoting(char C, TIdentCase Case) const {
  // After the first character, digits, "$" and "_" are always allowed. Every other character,
  // including any non-ASCII byte, must be a letter of the allowed case.
  if (C == '$' || C == '_' || (C >= '0' && C <= '9')) return false;
  bool Upper = C >= 'A' && C <= 'Z', Lower = C >= 'a' && C <= 'z';
  switch (Case) {
    case icUpper: return !Upper;
    case icLower: return !Lower;
    default: return !(Upper || Lower);
  }
}

// Every inner closing quote must be doubled, with the pair ending before the last character. With
// Right being a double quote, "a""b" passes and "a"b" fails. The first character is checked by the
// caller.
bool IsOneQuotedName(const std::string& Name, char Right) {
  if (Name.size() < 2 || Name.back() != Right) return false;
  for (size_t I = 1; I + 1 < Name.size(); ++I) {
    if (Name[I] != Right) continue;
    if (I + 2 < Name.size() && Name[I + 1] == Right)
      ++I;
    else
      return false;
  }
  return true;
}

void TSQLInfo::QuoteWith(std::string& Result, const std::string& Name, char Left,
                         char Right) const {
  // A name that already is one quoted identifier stays; any other gets the
  // quotes with its closing quote characters doubled, so that no name can
  // end the identifier early and carry SQL of its own.
  if (IsQuoted(Name) && IsOneQuotedName(Name, Name.back())) {
    Result = Name;
    return;
  }
  // Name a"b with double quotes as Left and Right becomes "a""b". The check above tests the
  // dialect's own quotes, not Left and Right.
  Result.clear();
  Result.reserve(Name.size() + 2);
  Result += Left;
  for (char C : Name) {
    if (C == Right) Result += Right;
    Result += C;
  }
  Result += Right;
}

void TSQLInfo::UnQuote(std::string& Result, const std::string& Name) const {
  // A name without the dialect's quotes comes back unchanged.
  if (!IsQuoted(Name)) {
    Result = Name;
    return;
  }
  // A doubled closing quote inside stands for one.
  const char Right = Name.back();
  Result.clear();
  // The first and last characters are dropped, and each doubled quote is copied once, so "a""b"
  // gives a"b.
  for (size_t I = 1; I + 1 < Name.size(); ++I) {
    Result += Name[I];
    if (Name[I] == Right && I + 2 < Name.size() && Name[I + 1] == Right) ++I;
  }
}

bool TSQLInfo::IsQuoted(const std::string& Name) const {
  // The size check keeps a lone quote character from counting as quoted.
  return Name.size() > 1 && Name.front() == LeftQuote() && Name.back() == RightQuote();
}

bool TSQLInfo::QuotesNeeded(const std::string& Name) const {
  // An empty name never needs quoting, so QuoteIfNeed returns it empty.
  if (Name.empty()) return false;
  TIdentCase Case = IdentCase();
  if (FirstCharNeedQuoting(Name[0], Case)) return true;
  for (size_t I = 1; I < Name.size(); ++I)
    if (CharNeedQuoting(Name[I], Case)) return true;
  return false;
}

void TSQLInfo::NormalizeName(std::string& Result, const std::string& Name, bool QuoteAll,
                             bool Unquote) const {
  NormalizeNameWithQuotes(Result, Name, LeftQuote(), RightQuote(), QuoteAll, Unquote);
}

void TSQLInfo::NormalizeNameWithQuotes(std::string& Result, const std::string& Name,
                                       char Left, char Right, bool QuoteAll,
                                       bool Unquote) const {
  // Without QuoteAll, an unquoted part is first folded to the dialect's identifier case and quoted
  // parts keep theirs. Under icUpper, emp becomes EMP and needs no quotes, while my col becomes MY
  // COL and gets quoted. With Unquote, quotes are stripped and, under QuoteAll, put back only
  // where the bare text needs them.
  auto Leaf = [&](const std::string& Part) {
    std::string R = Part;
    if (!QuoteAll) {
      TIdentCase Case = IdentCase();
      if (Case == icUpper && !IsQuoted(R))
        R = UpperCase(R);
      else if (Case == icLower && !IsQuoted(R))
        R = LowerCase(R);
    }
    std::string Out;
    if (!Unquote && (QuoteAll || QuotesNeeded(R))) {
      QuoteWith(Out, R, Left, Right);
      return Out;
    }
    UnQuote(Out, R);
    if (QuoteAll && QuotesNeeded(Out)) {
      std::string Q;
      QuoteWith(Q, Out, Left, Right);
      return Q;
    }
    return Out;
  };

  // Each qualifier dot splits off one part; the part before it holds no
  // further qualifier dot, so the parts are handled one after another.
  Result.clear();
  size_t From = 0;
  const size_t Len = Name.size();
  // An empty name normalises to an empty string.
  if (Len == 0) return;
  for (;;) {
    size_t Dot = std::string::npos;
    // In a part that opens with the left quote, only a dot right after a right quote splits the
    // name. So "a.b".c splits into "a.b" and c, and the dot inside the quotes stays.
    if (From < Len && Name[From] == Left) {
      for (size_t I = From + 1; I + 1 < Len; ++I)
        if (Name[I] == Right && Name[I + 1] == '.') {
          Dot = I + 1;
          break;
        }
    } else {
      Dot = Name.find('.', From);
    }
    if (Dot == std::string::npos) {
      Result += Leaf(Name.substr(From));
      return;
    }
    Result += Leaf(Name.substr(From, Dot - From));
    Result += '.';
    From = Dot + 1;
  }
}

// The scan runs right to left, skipping quoted spans, and fills Name, Schema, then Catalog from
// the rightmost dot-separated parts. For example, cat.sch.tbl gives Catalog cat, Schema sch and
// Name tbl. With four parts a.b.c.d, a is dropped. Quotes stay in the parts, and DBLink is left
// empty.
void TSQLInfo::ParseObjectName(const std::string& Name, TSQLObjectInfo& Info) const {
  Info.Name.clear();
  Info.Schema.clear();
  Info.Catalog.clear();
  Info.DBLink.clear();
  std::string* Parts[3] = {&Info.Name, &Info.Schema, &Info.Catalog};
  int32_t Found = 0;
  bool InQuotes = false;
  size_t End = Name.size();  // one past the end of the current part
  for (size_t I = Name.size(); I-- > 0;) {
    char C = Name[I];
    if (!InQuotes && C == RightQuote()) {
      InQuotes = true;
      continue;
    }
    if (InQuotes) {
      if (C == LeftQuote()) InQuotes = false;
      continue;
    }
    if (C == '.') {
      if (Found < 3) *Parts[Found] = Name.substr(I + 1, End - I - 1);
      ++Found;
      End = I;
    }
  }
  if (Found < 3) *Parts[Found] = Name.substr(0, End);
}

// Normalizing here neither forces quotes nor strips them, so each name ends up as generated SQL
// writes it.
void TSQLInfo::NamesFromList(std::string& Text, const std::vector<std::string>& List,
                             bool Normalize, const std::string& Separator) const {
  Text.clear();
  for (size_t I = 0; I < List.size(); ++I) {
    if (I > 0) Text += Separator;
    if (Normalize) {
      std::string N;
      NormalizeName(N, List[I], false, false);
      Text += N;
    } else {
      Text += List[I];
    }
  }
}

// Pieces split at "," or ";", have bytes up to the space character trimmed, and are unquoted when
// Normalize is set. Empty pieces are dropped, so " a ;;b," gives a and b.
void TSQLInfo::NamesToList(const std::string& Text, std::vector<std::string>& List,
                           bool Normalize) const {
  List.clear();
  auto TrimCtl = [](const std::string& S) {
    size_t B = 0, E = S.size();
    while (B < E && uint8_t(S[B]) <= 32) ++B;
    while (E > B && uint8_t(S[E - 1]) <= 32) --E;
    return S.substr(B, E - B);
  };
  std::string All = TrimCtl(Text);
  size_t Start = 0;
  // The loop runs one past the end so that the last piece is also taken.
  for (size_t I = 0; I <= All.size(); ++I) {
    if (I < All.size() && All[I] != ',' && All[I] != ';') continue;
    std::string Piece = TrimCtl(All.substr(Start, I - Start));
    Start = I + 1;
    if (Normalize) {
      std::string N;
      NormalizeName(N, Piece, false, true);
      Piece = N;
    }
    if (!Piece.empty()) List.push_back(Piece);
  }
}

void TSQLInfo::Quote(std::string& Result, const std::string& Name) const {
  QuoteWith(Result, Name, LeftQuote(), RightQuote());
}

void TSQLInfo::QuoteIfNeed(std::string& Result, const std::string& Name) const {
  if (QuotesNeeded(Name))
    Quote(Result, Name);
  else
    Result = Name;
}

// Embedded apostrophes are doubled, so it's becomes 'it''s'.
void TSQLInfo::QuoteString(std::string& Result, const std::string& Text) const {
  Result = "'";
  for (char C : Text) {
    if (C == '\'') Result += '\'';
    Result += C;
  }
  Result += '\'';
}

std::string TSQLInfo::Quote(const std::string& Name) const {
  std::string R;
  Quote(R, Name);
  return R;
}

std::string TSQLInfo::UnQuote(const std::string& Name) const {
  std::string R;
  UnQuote(R, Name);
  return R;
}

std::string TSQLInfo::NormalizeName(const std::string& Name, bool QuoteAll, bool Unquote) const {
  std::string R;
  NormalizeName(R, Name, QuoteAll, Unquote);
  return R;
}

// ---------------------------------------------------------------------------
// TSQLInfo: statement scans

std::unique_ptr<TSQLParser> TSQLInfo::CreateParser(const std::string& SQL) const {
  // The shared instance has no lexer and must not be asked to parse.
  if (!ParserClass) throw EAssertionFailed("Assertion failed: the dialect has no parser class");
  std::unique_ptr<TSQLParser> Parser = ParserClass.Create(SQL);
  // Blanks and comments are dropped, so the scans see only lexems that carry meaning.
  Parser->OmitBlank = true;
  Parser->OmitComment = true;
  Parser->QuotedString = false;
  return Parser;
}

// The guard makes EndUpdate run even if the scan throws, so the indexes are always rebuilt.
// Entries already in Tables are kept, not cleared.
void TSQLInfo::ParseTablesInfo(const std::string& SQL, TCRTablesInfo& Tables) {
  std::unique_ptr<TSQLParser> Parser = CreateParser(SQL);
  Tables.BeginUpdate();
  struct TEnd {
    TCRTablesInfo& T;
    ~TEnd() { T.EndUpdate(); }
  } EndGuard{Tables};
  // A leading WITH makes the scan look for the SELECT after it. Text with neither WITH nor SELECT,
  // or without FROM, adds no tables.
  int32_t Code = Parser->ToAnyLexem({kwWith, kwSelect}, false);
  if (Code == kwWith) Code = Parser->ToLexem(kwSelect, true);
  if (Code != kwSelect) return;
  if (Parser->ToLexem(kwFrom, true) != kwFrom) return;
  std::string Lexem;
  Code = Parser->GetNext(Lexem);
  ScanTableList(*Parser, Code, Lexem, false, Tables, 0);
}

// The scan reads one table reference per pass and then skips to the next join lexem or ",". Only
// the outermost list stops at a clause keyword. A bracketed list recurses with Nested set and ends
// at its ")".
void TSQLInfo::ScanTableList(TSQLParser& Parser, int32_t& Code, std::string& Lexem,
                             bool Nested, TCRTablesInfo& Tables, int32_t Depth) {
  auto IsStop = [&](int32_t C) {
    return C == lxEnd || C == syClose || (!Nested && Parser.IsClause(C));
  };
  while (!IsStop(Code)) {
    if (Parser.IsJoinLexem(Code) || Code == syComma) {
      Code = Parser.GetNext(Lexem);
      continue;
    }
    if (Code == syOpen) {
      Code = Parser.GetNext(Lexem);
      // A bracket holding a subquery adds no tables, nor does one nested deeper than
      // kMaxTableListDepth. The whole group is skipped, which also bounds the recursion.
      if (Code == kwSelect || Code == kwWith || Depth >= kMaxTableListDepth) {
        if (Code != syClose) SkipToCloseBracket(Parser, Code, Lexem);
      } else {
        ScanTableList(Parser, Code, Lexem, true, Tables, Depth + 1);
      }
      if (Code == syClose) Code = Parser.GetNext(Lexem);
    } else {
      if (SkipTablePrefixLexem() && Code == kTablePrefixLexem) Code = Parser.GetNext(Lexem);
      std::string Name;
      // Dotted parts are joined with their dots: sch, ".", emp gives sch.emp.
      while (Code == lxIdent || IsKeywordCode(Code)) {
        Name += Lexem;
        Code = Parser.GetNext(Lexem);
        if (Code != syDot) break;
        Name += Lexem;
        Code = Parser.GetNext(Lexem);
      }
      if (!Name.empty()) {
        if (TableAliasAsAllowed() && Code == kwAs) Code = Parser.GetNext(Lexem);
        AfterTableName(Parser, Code, Lexem, Name);
        std::string Alias;
        // An alias is an identifier, or a keyword that is not a join lexem, ON or a clause
        // keyword.
        if (Code == lxIdent || (IsKeywordCode(Code) && !Parser.IsJoinLexem(Code) &&
                                Code != kwOn && !Parser.IsClause(Code))) {
          Alias = Lexem;
          Code = Parser.GetNext(Lexem);
        }
        // A name followed by "(" is not recorded. The group is skipped below.
        if (Code != syOpen) {
          std::string NName, NAlias;
          NormalizeName(NName, Name, false, false);
          NormalizeName(NAlias, Alias, false, false);
          // Duplicates are not added. Because an entry without an alias matches any alias, FROM
          // emp, emp e records only one entry, EMP.
          if (!Tables.FindByNameAndAlias(NName, NAlias, false)) {
            TCRTableInfo* Item = Tables.Add();
            Item->SetTableName(NName);
            Item->SetTableAlias(NAlias);
          }
        }
      }
    }
    // After a table reference or a bracket: skip a bracketed group, then
    // everything up to the next join lexem or "," (the list goes on), a ")"
    // or a clause keyword (the list ends).
    if (Code == syOpen) {
      SkipToCloseBracket(Parser, Code, Lexem);
      if (Code == syClose) Code = Parser.GetNext(Lexem);
    }
    // Anything else, such as ON conditions, is skipped up to the next join lexem or "," (the list
    // goes on), or a stop (the list ends).
    for (;;) {
      if (IsStop(Code)) return;
      if (Parser.IsJoinLexem(Code) || Code == syComma) {
        Code = Parser.GetNext(Lexem);
        break;
      }
      if (Code == syOpen) SkipToCloseBracket(Parser, Code, Lexem);
      if (Code == lxEnd) return;
      Code = Parser.GetNext(Lexem);
    }
  }
}

void TSQLInfo::ParseColumnsInfo(const std::string& SQL, TCRColumnsInfo& Columns) {
  std::unique_ptr<TSQLParser> Parser = CreateParser(SQL);
  int32_t Code = Parser->ToAnyLexem({kwWith, kwSelect}, false);
  // Stepping back lets the ToLexem call below read this same SELECT again. A WITH statement
  // instead searches on for the next SELECT.
  if (Code == kwSelect) Parser->BackToLastLexem();
  if (Code == lxEnd) return;
  if (Parser->ToLexem(kwSelect, true) != kwSelect) return;

  std::string Lexem;
  Code = Parser->GetNext(Lexem);
  bool First = true;
  // Each pass reads one select-list item, and the loop ends at FROM or at the end of the text.
  // Only items after the first start on a ",".
  while (Code != lxEnd && Code != kwFrom) {
    if (!First) Code = Parser->GetNext(Lexem);  // past the ","
    First = false;
    // Select modifiers, ALL and DISTINCT are skipped before every item.
    while (Parser->IsSelectModifier(Code) || Code == kwAll || Code == kwDistinct)
      Code = Parser->GetNext(Lexem);

    std::string Name, Qualifier, Alias, Expr, Held;
    bool IsExpr = false;
    auto IsNamePart = [&](int32_t C) {
      return C == lxIdent || C == syStar || (IsKeywordCode(C) && C != kwFrom);
    };
    // Up to four dotted parts are read. The last becomes Name and the ones before it are joined
    // into Qualifier, so s.t.c gives Qualifier s.t and Name c, and t.* gives Name "*".
    if (IsNamePart(Code)) {
      Name = Lexem;
      int32_t Parts = 1;
      Code = Parser->GetNext(Lexem);
      while (Code == syDot && Parts < 4) {
        std::string DotText = Lexem;
        Code = Parser->GetNext(Lexem);
        if (!(Code == lxIdent || Code == syStar || IsKeywordCode(Code))) break;
        Qualifier = Qualifier.empty() ? Name : Qualifier + "." + Name;
        Name = Lexem;
        ++Parts;
        Code = Parser->GetNext(Lexem);
      }
      AfterColumnName(*Parser, Code, Lexem);
      // An alias follows either AS or the name directly.
      if (Code == kwAs) {
        Code = Parser->GetNext(Lexem);
        if (Code != lxEnd) {
          Alias = Lexem;
          Code = Parser->GetNext(Lexem);
        }
      } else if (Code == lxIdent || (IsKeywordCode(Code) && Code != kwFrom)) {
        Alias = Lexem;
        Code = Parser->GetNext(Lexem);
      }
    }
    int32_t Depth = 0;
    int32_t Prev = 0;
    // Any further lexem before a top-level "," or FROM makes the item an expression. Expr starts
    // with the dotted name and drops the alias read so far. Lexems are joined without blanks, AS
    // is dropped, and an identifier after a value is held as the alias unless more follows. For
    // example, a + b total gives Expr a+b and Alias total.
    while (Code != lxEnd && !(Depth == 0 && (Code == syComma || Code == kwFrom))) {
      if (!IsExpr) {
        IsExpr = true;
        Expr = Qualifier.empty() ? Name : Qualifier + "." + Name;
        Alias.clear();
      } else if (!Held.empty()) {
        Expr += Held;
        Held.clear();
      }
      if (Code == syOpen) ++Depth;
      else if (Code == syClose) --Depth;
      if (Depth == 0) {
        bool PrevTakesAlias = Prev == lxIdent || Prev == lxNumber || Prev == lxString ||
                              IsKeywordCode(Prev) || Prev == syClose;
        if (Code == kwAs) {
          // skipped
        } else if ((Code == lxIdent || IsKeywordCode(Code)) && PrevTakesAlias) {
          Held = Lexem;
        } else {
          Expr += Lexem;
        }
      }
      Prev = Code;
      Code = Parser->GetNext(Lexem);
    }
    if (IsExpr) Alias = Held;
    // A bare name that the parser treats as a null lexem is kept as an expression, not as a
    // column.
    if (!IsExpr && Qualifier.empty() && Parser->IsNullLexem(UpperCase(Name)) &&
        !Name.empty()) {
      IsExpr = true;
      Expr = Name;
    }
    // An item with neither a name nor an expression adds no column.
    if (!IsExpr && Name.empty()) continue;
    auto Owned = std::make_unique<TCRColumnInfo>();
    TCRColumnInfo* Col = Owned.get();
    Columns.Add(Col);
    // The column is released only after Add, so if Add throws, the unique_ptr still frees it.
    Owned.release();  // the column list owns it now
    if (IsExpr) {
      Col->Expr = Expr;
    } else {
      // Column and table names are stored unquoted. A qualifier like s.t is normalised part by
      // part.
      NormalizeName(Col->Name, Name, false, true);
      NormalizeName(Col->Table, Qualifier, false, true);
    }
    // A TableIndex of -1 means the column is not yet tied to any entry of the table list.
    Col->TableIndex = -1;
    NormalizeName(Col->Alias, Alias, false, true);
  }
}

}  // namespace ax
