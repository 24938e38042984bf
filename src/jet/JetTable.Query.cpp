// Stored queries: the rows of "MSysQueries" of one query composed into the
// SQL text of a selection or a union.
#include "jet/JetTable.h"

#include <iterator>

#include "jet/JetCursor.h"
#include "rtl/SysUtils.h"

namespace ax {

namespace {

// Attribute codes of a query row. AddItem files each row under the list its code names and drops
// rows of any other code.
enum : int32_t {
  qaType = 1,
  qaParameter = 2,
  qaOptions = 3,
  qaSource = 5,
  qaColumn = 6,
  qaJoin = 7,
  qaWhere = 8,
  qaGroupBy = 9,
  qaHaving = 10,
  qaOrderBy = 11,
};

// Bits of the Flag of the first options row, read by ComposeSelect and ComposeUnion.
enum : int32_t {
  qoAllColumns = 0x01,
  qoDistinct = 0x02,
  qoDistinctRow = 0x08,
  qoTop = 0x10,
  qoPercent = 0x20,
};

// The two QueryType values GetSQL can compose; any other value raises EJetError.
constexpr int32_t kQuerySelect = 0;
constexpr int32_t kQueryUnion = 128;
// Name2 keys of the two source rows whose expressions ComposeUnion joins with UNION.
constexpr const char* kUnionPart1 = "X7YZ_____1";
constexpr const char* kUnionPart2 = "X7YZ_____2";

// Needs at least two characters, with "[" first and "]" last: "[]" counts, a lone "[" does not.
bool IsBracketed(const std::string& S) {
  return S.size() >= 2 && S.front() == '[' && S.back() == ']';
}

// A plain identifier (letters, digits and underscores, not starting with a
// digit; bytes of non-ASCII letters count as letters) is written as it is;
// anything else goes in square brackets.
bool IsPlainName(const std::string& S) {
  if (S.empty()) return false;
  for (size_t I = 0; I < S.size(); ++I) {
    unsigned char C = static_cast<unsigned char>(S[I]);
    bool Letter = (C >= 'A' && C <= 'Z') || (C >= 'a' && C <= 'z') || C == '_' || C >= 0x80;
    bool Digit = C >= '0' && C <= '9';
    // A digit is accepted anywhere but first: "a1" is plain, "1a" is not.
    if (!Letter && !(Digit && I > 0)) return false;
  }
  return true;
}

// Words of the SQL a stored query is read by that cannot stand as a bare name.
bool IsReservedWord(const std::string& S) {
  static const char* const kWords[] = {
      "ADD", "ALL", "ALTER", "AND", "ANY", "AS", "ASC", "BETWEEN", "BY", "CASE", "CHECK",
      "COLUMN", "CONSTRAINT", "CREATE", "CROSS", "DATABASE", "DEFAULT", "DELETE", "DESC",
      "DISTINCT", "DISTINCTROW", "DROP", "ELSE", "END", "EXCEPT", "EXISTS", "FOREIGN", "FROM",
      "FULL", "GROUP", "HAVING", "IN", "INDEX", "INNER", "INSERT", "INTERSECT", "INTO", "IS",
      "JOIN", "KEY", "LEFT", "LIKE", "LIMIT", "NOT", "NULL", "OFFSET", "ON", "OR", "ORDER",
      "OUTER", "PARAMETERS", "PERCENT", "PIVOT", "PRIMARY", "PROCEDURE", "REFERENCES", "RIGHT",
      "SELECT", "SET", "TABLE", "THEN", "TOP", "TRANSFORM", "UNION", "UNIQUE", "UPDATE",
      "VALUES", "WHEN", "WHERE", "WITH"};
  for (const char* W : kWords)
    if (SameText(S, W)) return true;
  return false;
}

// A name in brackets, a closing bracket inside doubled.
std::string Bracketed(const std::string& S) {
  // Example: "a]b" becomes "[a]]b]".
  std::string R = "[";
  for (char C : S) {
    R += C;
    if (C == ']') R += ']';
  }
  return R + "]";
}

// A name part in the form SQL reads it: a plain identifier that is no
// reserved word as it is, anything else in brackets. A stored name holds no
// quoting of its own: one that begins with "[" and ends with "]" is a name
// of those characters and is bracketed too.
std::string NamePart(const std::string& Part) {
  // Example: "Order" is plain but reserved, so it becomes "[Order]"; "My Table" holds a space and
  // becomes "[My Table]".
  if (IsPlainName(Part) && !IsReservedWord(Part)) return Part;
  return Bracketed(Part);
}

// A parameter's name is an expression the query reads (a form's control
// written [Forms]![F]![c]): one already in brackets is written as it is.
std::string ParameterName(const std::string& Name) {
  // So "[Forms]![F]![c]" passes unchanged, while "Start Date" becomes "[Start Date]".
  return IsBracketed(Name) ? Name : NamePart(Name);
}

// A source whose text is a query of its own ("SELECT ... FROM ...").
bool IsSubquery(const std::string& S) {
  size_t I = 0;
  while (I < S.size() && (S[I] == ' ' || S[I] == '\t' || S[I] == '\r' || S[I] == '\n' || S[I] == '(')) ++I;
  if (S.size() - I < 6 || !SameText(S.substr(I, 6), "SELECT")) return false;
  // The seventh character decides. "SELECT *" passes because "SELECT " is no plain name.
  // "SELECTED" fails because "SELECTE" still is one.
  return S.size() - I == 6 || !IsPlainName(S.substr(I, 7));
}

}  // namespace

// ---------------------------------------------------------------------------
// Table sources

bool TJetTableSource::AddJoinCondition(int32_t, const std::string&) { return false; }

// Key is the alias when the source row had one, else its name (see ComposeFrom), so joins match
// tables by alias first.
bool TJetSimpleTable::ContainsTable(const std::string& AName) const {
  return SameText(Key, AName);
}

// The flag is ignored: a single table never takes parentheses.
void TJetSimpleTable::GetSQL(std::string& AText, bool) const { AText = Text; }

TJetJoin::TJetJoin(std::unique_ptr<TJetTableSource> ALeft, std::unique_ptr<TJetTableSource> ARight,
                   int32_t AJoinType, const std::string& Condition)
    : Left(std::move(ALeft)), Right(std::move(ARight)), JoinType(AJoinType) {
  // A join starts with the condition of the join row that made it; AddJoinCondition can add more
  // later.
  Conditions.push_back(Condition);
}

bool TJetJoin::ContainsTable(const std::string& AName) const {
  return Left->ContainsTable(AName) || Right->ContainsTable(AName);
}

bool TJetJoin::AddJoinCondition(int32_t AJoinType, const std::string& Condition) {
  // Only a further condition of the same join type merges. A different type returns false, and
  // ComposeFrom raises EJetError.
  if (AJoinType != JoinType) return false;
  // New conditions go in front, so they print in the reverse of the order their join rows were
  // read.
  Conditions.insert(Conditions.begin(), Condition);
  return true;
}

void TJetJoin::GetSQL(std::string& Text, bool TopLevel) const {
  const char* Word = nullptr;
  // Codes 1 to 3 give INNER, LEFT and RIGHT. Any other code raises before any text is built.
  switch (JoinType) {
    case 1: Word = " INNER JOIN "; break;
    case 2: Word = " LEFT JOIN "; break;
    case 3: Word = " RIGHT JOIN "; break;
    default: throw EJetError("Unsupported JOIN type %d", {JoinType});
  }
  std::string L, R;
  // Nested sides are composed with TopLevel false, so an inner join is parenthesized: "(A INNER
  // JOIN B ON (x)) LEFT JOIN C ON (y)".
  Left->GetSQL(L, false);
  Right->GetSQL(R, false);
  Text.clear();
  if (!TopLevel) Text += "(";
  Text += L;
  Text += Word;
  Text += R;
  Text += " ON ";
  for (size_t I = 0; I < Conditions.size(); ++I) {
    if (I > 0) Text += " AND ";
    // Each condition gets its own parentheses, joined by AND: "ON (a) AND (b)".
    Text += "(" + Conditions[I] + ")";
  }
  if (!TopLevel) Text += ")";
}

// ---------------------------------------------------------------------------
// Queries

TJetQuery::TJetQuery(const std::string& AName, int32_t AObjectId, int64_t ACatalogFlags)
    : Name(AName), ObjectId(AObjectId), QueryType(static_cast<int32_t>(ACatalogFlags & 0xF0)) {}

void TJetQuery::AddItem(int32_t Attribute, const std::string& Expression, const std::string& Name1,
                        const std::string& Name2, int32_t Flag) {
  static const int32_t kTypes[9] = {0, 80, 64, 48, 32, 16, 96, 112, 128};
  TJetQueryItem Item{Expression, Name1, Name2, Flag};
  switch (Attribute) {
    case qaType:
      // A Flag of 1 to 9 indexes kTypes, but only while QueryType is still 0 after the catalog
      // flags. Other flags leave the type unchanged.
      if (QueryType == 0 && Flag >= 1 && Flag <= 9) QueryType = kTypes[Flag - 1];
      break;
    case qaParameter: Parameters.push_back(std::move(Item)); break;
    case qaOptions: Options.push_back(std::move(Item)); break;
    case qaSource: SourceTables.push_back(std::move(Item)); break;
    case qaColumn: OutputColumns.push_back(std::move(Item)); break;
    case qaJoin: Joins.push_back(std::move(Item)); break;
    // WHERE and HAVING keep only the last such row's expression; the list attributes keep every
    // row in reading order.
    case qaWhere: WhereText = Expression; break;
    case qaGroupBy: GroupBy.push_back(std::move(Item)); break;
    case qaHaving: HavingText = Expression; break;
    case qaOrderBy: OrderBy.push_back(std::move(Item)); break;
    default: break;
  }
}

void TJetQuery::Load(TJetTable* QueriesTable) {
  TJetCursor Cursor(QueriesTable);
  TJetColumnSet Key;
  Key.AddInteger(QryColObjectId, ObjectId);
  // Every row with this object id goes through AddItem in the order the cursor finds it. That
  // order sets the order of columns, sources, joins and sort keys.
  for (bool Found = Cursor.FindFirstRow(&Key); Found; Found = Cursor.FindNextRow(&Key)) {
    std::unique_ptr<TJetRow> Row = Cursor.GetCurrentRow(nullptr);
    AddItem(Row->GetInteger(QryColAttribute), Row->GetString(QryColExpression),
            Row->GetString(QryColName1), Row->GetString(QryColName2), Row->GetInteger(QryColFlag));
  }
}

std::string TJetQuery::GetSQL() const {
  // A recorded load error takes precedence over composing any text.
  if (!LoadError.empty()) throw EJetError("Query \"%s\" cannot be read: %s", {NulEscaped(Name, '"'), LoadError});
  switch (QueryType) {
    case kQuerySelect: return ComposeParameters() + ComposeSelect();
    case kQueryUnion: return ComposeParameters() + ComposeUnion();
    default: throw EJetError("Query type is not supported");
  }
}

std::string TJetQuery::ComposeParameters() const {
  // With no parameter rows there is no PARAMETERS clause.
  if (Parameters.empty()) return std::string();
  // The type names of Access SQL by the parameter's type code.
  static const char* const kTypeNames[] = {nullptr,  "Bit",        "Byte",       "Short",
                                           "Long",   "Currency",   "IEEESingle", "IEEEDouble",
                                           "DateTime", "Binary",   "Text",       "LongBinary",
                                           "Memo"};
  std::string S = "PARAMETERS ";
  for (size_t I = 0; I < Parameters.size(); ++I) {
    const TJetQueryItem& P = Parameters[I];
    if (I > 0) S += ", ";
    S += ParameterName(P.Name1);
    S += ' ';
    const int32_t T = P.Flag;
    // Codes 1 to 12 index kTypeNames, 15 gives "Guid", and every other code prints "Value".
    // Example: Flag 4 with Name1 "Start Date" yields "PARAMETERS [Start Date] Long;\r\n".
    const char* Type = T > 0 && T < int32_t(std::size(kTypeNames)) ? kTypeNames[T]
                       : T == 15                                     ? "Guid"
                                                                     : nullptr;
    S += Type ? Type : "Value";
  }
  return S + ";\r\n";
}

std::string TJetQuery::ComposeOrderBy() const {
  std::string S;
  for (size_t I = 0; I < OrderBy.size(); ++I) {
    if (I > 0) S += ", ";
    S += OrderBy[I].Expression;
    // Name1 "D" marks a descending key; anything else is ascending and adds no keyword.
    if (SameText(OrderBy[I].Name1, "D")) S += " DESC";
  }
  return S;
}

std::string TJetQuery::ComposeSelect() const {
  std::string S = "SELECT ";
  // Only the first options row counts. Without one, Flag is 0: no DISTINCT, TOP or "*".
  const int32_t Flag = Options.empty() ? 0 : Options.front().Flag;
  if (!Options.empty()) {
    // When both bits are set, DISTINCT wins over DISTINCTROW.
    if (Flag & qoDistinct)
      S += "DISTINCT ";
    else if (Flag & qoDistinctRow)
      S += "DISTINCTROW ";
    // TOP goes with either: "SELECT DISTINCT TOP 5 ...".
    if (Flag & qoTop) {
      // The count is Name1 taken as text. Example: Flag 0x30 with Name1 "10" gives "SELECT TOP 10
      // PERCENT ".
      S += "TOP " + Options.front().Name1;
      if (Flag & qoPercent) S += " PERCENT";
      S += " ";
    }
  }
  for (size_t I = 0; I < OutputColumns.size(); ++I) {
    if (I > 0) S += ", ";
    S += OutputColumns[I].Expression;
    // Column expressions are written verbatim; only the alias goes through NamePart.
    if (!OutputColumns[I].Name1.empty()) S += " AS " + NamePart(OutputColumns[I].Name1);
  }
  // "*" follows any listed columns: "SELECT a, *".
  if (Flag & qoAllColumns) {
    if (!OutputColumns.empty()) S += ", ";
    S += "*";
  }
  std::string From = ComposeFrom();
  // Each clause starts on a new CRLF line and is omitted when empty.
  if (!From.empty()) S += "\r\nFROM " + From;
  if (!WhereText.empty()) S += "\r\nWHERE " + WhereText;
  if (!GroupBy.empty()) {
    S += "\r\nGROUP BY ";
    for (size_t I = 0; I < GroupBy.size(); ++I) {
      if (I > 0) S += ", ";
      S += GroupBy[I].Expression;
    }
  }
  if (!HavingText.empty()) S += "\r\nHAVING " + HavingText;
  if (!OrderBy.empty()) S += "\r\nORDER BY " + ComposeOrderBy();
  return S;
}

std::string TJetQuery::ComposeUnion() const {
  // A half that no source row's Name2 names yields empty text.
  auto PartText = [this](const char* Key) -> std::string {
    for (const TJetQueryItem& It : SourceTables)
      if (SameText(It.Name2, Key)) return It.Expression;
    return std::string();
  };
  std::string S = PartText(kUnionPart1);
  S += "\r\nUNION ";
  // UNION ALL unless the first options row has qoDistinct. With no options row the result is plain
  // UNION.
  if (!Options.empty() && !(Options.front().Flag & qoDistinct)) S += "ALL ";
  S += "\r\n";
  S += PartText(kUnionPart2);
  if (!OrderBy.empty()) S += "\r\nORDER BY " + ComposeOrderBy();
  return S;
}

std::string TJetQuery::ComposeFrom() const {
  // Each source row becomes a TJetSimpleTable. The join loop then pulls sources into TJetJoin
  // trees, and whatever is left is listed comma-separated.
  std::vector<std::unique_ptr<TJetTableSource>> Sources;
  for (const TJetQueryItem& It : SourceTables) {
    std::string Text;
    // A subquery is wrapped in parentheses. Any other non-empty expression is bracketed and put
    // before the name with a dot.
    if (IsSubquery(It.Expression)) {
      Text += "(" + It.Expression + ")";
    } else if (!It.Expression.empty()) {
      Text += IsBracketed(It.Expression) ? It.Expression : Bracketed(It.Expression);
      Text += ".";
    }
    if (!It.Name1.empty()) {
      size_t Start = 0;
      // Name1 is split at dots and each part quoted: "dbo.My Table" becomes "dbo.[My Table]".
      for (;;) {
        size_t Dot = It.Name1.find('.', Start);
        Text += NamePart(It.Name1.substr(Start, Dot == std::string::npos ? std::string::npos : Dot - Start));
        if (Dot == std::string::npos) break;
        Text += ".";
        Start = Dot + 1;
      }
    }
    if (!It.Name2.empty()) Text += " AS " + NamePart(It.Name2);
    // The key for join matching is the alias when present, else the whole Name1.
    Sources.push_back(std::make_unique<TJetSimpleTable>(It.Name2.empty() ? It.Name1 : It.Name2, Text));
  }

  for (const TJetQueryItem& J : Joins) {
    const std::string& LeftName = J.Name1;
    const std::string& RightName = J.Name2;
    std::unique_ptr<TJetTableSource> Left, Right;
    TJetTableSource* Both = nullptr;
    size_t I = 0;
    // The search ends once both sides are found, or once one source already holds both names.
    while (I < Sources.size() && !((Left || Both) && (Right || Both))) {
      TJetTableSource* Src = Sources[I].get();
      if (!Left && !Both && Src->ContainsTable(LeftName)) {
        // A source holding both names, an earlier join of both tables, takes the new condition
        // instead of a new join.
        if (!Right && Src->ContainsTable(RightName)) {
          Both = Src;
          break;
        }
        Left = std::move(Sources[I]);
        Sources.erase(Sources.begin() + static_cast<std::ptrdiff_t>(I));
      } else if (!Right && !Both && Src->ContainsTable(RightName)) {
        Right = std::move(Sources[I]);
        Sources.erase(Sources.begin() + static_cast<std::ptrdiff_t>(I));
      } else {
        ++I;
      }
    }
    if (Both) {
      if (!Both->AddJoinCondition(J.Flag, J.Expression))
        throw EJetError("Inconsistent join types for %s and %s", {LeftName, RightName});
      continue;
    }
    // A side that no source holds gets a new simple table named by the join row.
    if (!Left) Left = std::make_unique<TJetSimpleTable>(LeftName, NamePart(LeftName));
    if (!Right) Right = std::make_unique<TJetSimpleTable>(RightName, NamePart(RightName));
    // The new join goes to the end of Sources, so later join rows find it through ContainsTable
    // and nest it.
    Sources.push_back(std::make_unique<TJetJoin>(std::move(Left), std::move(Right), J.Flag, J.Expression));
  }

  std::string S;
  for (size_t I = 0; I < Sources.size(); ++I) {
    std::string Part;
    // Top-level sources print without outer parentheses.
    Sources[I]->GetSQL(Part, true);
    if (I > 0) S += ", ";
    S += Part;
  }
  return S;
}

}  // namespace ax
