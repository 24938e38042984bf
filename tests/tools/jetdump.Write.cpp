// jetdump's write commands: rows of a CSV file in jetdump's own export form
// (JetExport.h) added to, updated in or deleted from a table, each command
// in one update that is committed, or rolled back with --rollback. On any
// error the update is rolled back, so the file stays byte for byte as it was.
//
//   jetdump --load FILE TABLE CSV     adds the rows; columns the header leaves
//                                     out get their defaults and auto numbers
//   jetdump --update FILE TABLE CSV   the first column is the key (the only
//                                     column of a unique index); each row sets
//                                     the other listed columns of its row
//   jetdump --delete FILE TABLE CSV   one key column; deletes those rows
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "access/CRVirtualData.h"
#include "jet/JetCursor.h"
#include "jet/JetDatabase.h"
#include "jet/JetTable.h"
#include "rtl/DateUtils.h"
#include "rtl/Streams.h"
#include "rtl/SysUtils.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>

namespace {

using namespace ax;

// One CSV field: its text and whether it was quoted (an empty unquoted
// field is NULL).
struct TField {
  std::string Text;
  bool Quoted = false;
};
using TRecord = std::vector<TField>;

// The records of a CSV text: fields separated by commas, records by line
// ends (CR LF or LF); a quoted field may hold commas, line ends and doubled
// quotes. A UTF-8 byte-order mark (EF BB BF) that begins the text, as
// spreadsheet programs write it, marks the encoding and is skipped; anywhere
// else it is text.
std::vector<TRecord> ParseCsv(const std::string& S) {
  static constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  std::vector<TRecord> Out;
  TRecord Rec;
  TField F;
  size_t I = std::string_view(S).starts_with(kByteOrderMark) ? kByteOrderMark.size() : 0;
  bool AtFieldStart = true, Any = false;
  auto EndField = [&] {
    Rec.push_back(F);
    F = TField();
    AtFieldStart = true;
  };
  auto EndRecord = [&] {
    EndField();
    Out.push_back(std::move(Rec));
    Rec.clear();
    Any = false;
  };
  while (I < S.size()) {
    char C = S[I];
    if (AtFieldStart && C == '"') {
      F.Quoted = true;
      AtFieldStart = false;
      Any = true;
      ++I;
      for (;;) {
        if (I >= S.size()) throw EJetError("CSV: unterminated quoted field");
        if (S[I] == '"') {
          if (I + 1 < S.size() && S[I + 1] == '"') {
            F.Text += '"';
            I += 2;
            continue;
          }
          ++I;
          break;
        }
        F.Text += S[I++];
      }
      if (I < S.size() && S[I] != ',' && S[I] != '\n' && S[I] != '\r')
        throw EJetError("CSV: text after a closing quote");
      continue;
    }
    if (C == ',') {
      EndField();
      Any = true;
      ++I;
      continue;
    }
    if (C == '\r' || C == '\n') {
      if (C == '\r' && I + 1 < S.size() && S[I + 1] == '\n') ++I;
      ++I;
      if (Any || !AtFieldStart || !Rec.empty()) EndRecord();
      continue;
    }
    F.Text += C;
    AtFieldStart = false;
    Any = true;
    ++I;
  }
  if (Any || !AtFieldStart || !Rec.empty()) EndRecord();
  return Out;
}

// The whole file. A read that fails is no end of the file: it fails the
// command with the system's reason, so that no row is written from a part
// of the file taken for the whole of it.
std::string ReadWholeFile(const std::string& Path) {
  auto Refuse = [&](int Err) { return EJetError("Cannot read %s: %s", {NulEscaped(Path), OsErrorText(Err)}); };
  const int Fd = ::open(Path.c_str(), O_RDONLY | O_CLOEXEC);
  if (Fd < 0) throw Refuse(errno);
  std::string Out;
  char Buffer[65536];
  for (;;) {
    const ssize_t N = ::read(Fd, Buffer, sizeof Buffer);
    if (N < 0 && errno == EINTR) continue;
    if (N < 0) {
      const int Err = errno;
      ::close(Fd);
      throw Refuse(Err);
    }
    if (N == 0) break;
    Out.append(Buffer, static_cast<size_t>(N));
  }
  ::close(Fd);
  return Out;
}

TBytes HexBytes(const std::string& Hex, const std::string& Column) {
  auto Digit = [](char C) -> int {
    if (C >= '0' && C <= '9') return C - '0';
    if (C >= 'a' && C <= 'f') return C - 'a' + 10;
    if (C >= 'A' && C <= 'F') return C - 'A' + 10;
    return -1;
  };
  if (Hex.size() % 2 != 0) throw EJetError("Column \"%s\": odd number of hexadecimal digits", {NulEscaped(Column)});
  TBytes B(Hex.size() / 2);
  for (size_t I = 0; I < B.size(); ++I) {
    int H = Digit(Hex[2 * I]), L = Digit(Hex[2 * I + 1]);
    if (H < 0 || L < 0) throw EJetError("Column \"%s\": \"%s\" is not hexadecimal", {NulEscaped(Column), NulEscaped(Hex)});
    B[I] = static_cast<uint8_t>(H * 16 + L);
  }
  return B;
}

// "YYYY-MM-DD", or with a time of day after a blank or a 'T' (ISO 8601),
// "HH:MM:SS" and at most three digits of milliseconds (the form the dump
// prints), as a date-time. Anything else after the date is refused: a time
// that could not be read must never be stored as midnight.
double DateValue(const std::string& S, const std::string& Column) {
  auto Refuse = [&]() { return EJetError("Column \"%s\": \"%s\" is not a date", {NulEscaped(Column), NulEscaped(S)}); };
  unsigned Y = 0, Mo = 0, D = 0, H = 0, Mi = 0, Se = 0, Ms = 0;
  int Used = 0;
  if (std::sscanf(S.c_str(), "%4u-%2u-%2u%n", &Y, &Mo, &D, &Used) != 3) throw Refuse();
  size_t I = static_cast<size_t>(Used);
  if (I < S.size()) {
    if (S[I] != ' ' && S[I] != 'T') throw Refuse();
    ++I;
    if (S.size() < I + 8 || S[I + 2] != ':' || S[I + 5] != ':') throw Refuse();
    auto Two = [&](size_t At, unsigned& V) {
      if (!std::isdigit(static_cast<unsigned char>(S[At])) ||
          !std::isdigit(static_cast<unsigned char>(S[At + 1])))
        throw Refuse();
      V = unsigned(S[At] - '0') * 10 + unsigned(S[At + 1] - '0');
    };
    Two(I, H), Two(I + 3, Mi), Two(I + 6, Se);
    I += 8;
    if (I < S.size() && S[I] == '.') {
      unsigned Digits = 0, Scale = 100;
      for (++I; I < S.size() && std::isdigit(static_cast<unsigned char>(S[I])); ++I, ++Digits, Scale /= 10) {
        if (Digits == 3) throw Refuse();
        Ms += unsigned(S[I] - '0') * Scale;
      }
      if (Digits == 0) throw Refuse();
    }
    if (I != S.size()) throw Refuse();
  }
  TDateTime Date = 0, Time = 0;
  if (!TryEncodeDate(static_cast<uint16_t>(Y), static_cast<uint16_t>(Mo), static_cast<uint16_t>(D), Date) ||
      !TryEncodeTime(static_cast<uint16_t>(H), static_cast<uint16_t>(Mi), static_cast<uint16_t>(Se),
                     static_cast<uint16_t>(Ms), Time))
    throw Refuse();
  return ComposeDateTime(Date, Time);
}

// The engine's value of a CSV field for a column.
std::unique_ptr<TJetValue> CellValue(const TJetColumn& C, const TField& F) {
  if (F.Text.empty() && !F.Quoted) return std::make_unique<TJetValue>();
  const std::string& T = F.Text;
  switch (C.TypeCode) {
    case jdtBoolean:
      if (T != "0" && T != "1") throw EJetError("Column \"%s\": \"%s\" is not 1 or 0", {NulEscaped(C.Name), NulEscaped(T)});
      return std::make_unique<TJetValue>(jdtBoolean, Variant(T == "1"));
    case jdtByte:
    case jdtInteger:
    case jdtLong:
    case jdtBigInt:
    case jdtComplex: {
      char* End = nullptr;
      errno = 0;
      long long V = std::strtoll(T.c_str(), &End, 10);
      if (T.empty() || *End != 0 || errno != 0)
        throw EJetError("Column \"%s\": \"%s\" is not an integer", {NulEscaped(C.Name), NulEscaped(T)});
      return std::make_unique<TJetValue>(C.TypeCode, Variant(static_cast<int64_t>(V)));
    }
    case jdtSingle:
    case jdtDouble: {
      char* End = nullptr;
      double V = std::strtod(T.c_str(), &End);
      if (T.empty() || *End != 0) throw EJetError("Column \"%s\": \"%s\" is not a number", {NulEscaped(C.Name), NulEscaped(T)});
      return std::make_unique<TJetValue>(C.TypeCode, Variant(V));
    }
    case jdtDateTime:
      return std::make_unique<TJetValue>(jdtDateTime, Variant::FromDate(DateValue(T, C.Name)));
    case jdtBinary:
    case jdtOle: return std::make_unique<TJetValue>(C.TypeCode, VarArrayFromBytes(HexBytes(T, C.Name)));
    default:
      // Text, memo, currency, decimal, GUID and extended dates are read by
      // the column's own codec from their text.
      return std::make_unique<TJetValue>(jdtText, Variant(T));
  }
}

// Column of each header name (display names, ASCII case ignored). A column
// named twice is refused: which of its two fields to write is no choice to
// make silently.
std::vector<TJetColumn*> HeaderColumns(TJetTable& T, const TRecord& Header) {
  std::vector<TJetColumn*> R;
  for (const TField& F : Header) {
    TJetColumn* C = T.GetColumn(F.Text);
    if (std::find(R.begin(), R.end(), C) != R.end())
      throw EJetError("Column \"%s\" is named twice in the CSV header", {NulEscaped(C->Name)});
    R.push_back(C);
  }
  return R;
}

void CheckWidth(const TRecord& Rec, size_t Width, size_t Line) {
  if (Rec.size() != Width)
    throw EJetError("CSV record %d has %d fields, the header %d",
                    {static_cast<int32_t>(Line), static_cast<int32_t>(Rec.size()),
                     static_cast<int32_t>(Width)});
}

// A set with one entry per column: each column keeps (Keep) or is left out
// (it takes its default in an add).
std::unique_ptr<TJetColumnSet> EmptySet(TJetTable& T, bool Keep) {
  TJetColumns* Cols = T.GetColumns();
  auto S = std::make_unique<TJetColumnSet>(false, Cols->GetCount());
  for (int32_t I = 0; I < Cols->GetCount(); ++I) {
    S->SetName(I, Cols->GetItem(I)->Name);
    if (Keep)
      S->SetValue(I, std::make_unique<TJetValue>(jdtNull, Variant("<KEEP_VALUE>")));
    else
      S->SetValue(I, TJetValue::LeftOut());
  }
  return S;
}

// The row id of the row whose key column holds the field's value. The
// search compares texts by their sort weights, as the index keys do, and
// those leave out letter case, U+FEFF, trailing blanks and more: a row it
// finds has the key only when its text also equals the given one as SQL's
// = compares the column (NOCASE: ASCII letter case aside), so that a key
// names the row a statement WHERE key = ? would act on, or none.
TJetRowId FindByKey(TJetTable& T, TJetColumn& Key, const TField& F) {
  std::unique_ptr<TJetValue> V = CellValue(Key, F);
  if (V->IsNull()) throw EJetError("A key of column \"%s\" is empty", {NulEscaped(Key.Name)});
  TJetColumnSet Search;
  Search.AddValue(Key.Name, std::move(V));
  TJetCursor C(&T);
  const bool Text = TJetDataType::IsText(Key.TypeCode);
  // Each turn moves the cursor to a later row, so the walk ends.
  for (bool Found = C.FindFirstRow(&Search); Found; Found = C.FindNextRow(&Search)) {
    if (!Text) return C.CurrentRowId;
    std::unique_ptr<TJetRow> Row = C.GetCurrentRow(&Search);
    const int32_t At = Row->IndexOfName(Key.Name);
    const TJetValue* Stored = At >= 0 ? Row->PeekValue(At) : nullptr;
    if (Stored && !Stored->IsNull() && CompareVirtualText(Stored->GetAsString(), F.Text, vcNocase) == 0)
      return C.CurrentRowId;
  }
  throw EJetError("No row of table \"%s\" has %s = %s", {NulEscaped(T.Name), NulEscaped(Key.Name), NulEscaped(F.Text)});
}

int RunWrite(const std::string& Command, const std::string& Path, const std::string& TableName,
             const std::string& CsvPath, bool Rollback) {
  std::vector<TRecord> Records = ParseCsv(ReadWholeFile(CsvPath));
  if (Records.empty()) throw EJetError("CSV file %s has no header", {NulEscaped(CsvPath)});

  TJetDatabases Databases;
  TJetDatabase* Db = Databases.Add(std::make_unique<TJetDatabase>(&Databases));
  Db->Open(Path, /*ReadOnly=*/false, /*ExclusiveLock=*/true);
  TJetTable* T = Db->GetTable(TableName);
  T->Connect();
  std::vector<TJetColumn*> Cols = HeaderColumns(*T, Records[0]);
  const size_t Width = Cols.size();
  int64_t Done = 0;
  Db->BeginUpdate(true);
  try {
    if (Command == "--load") {
      for (size_t R = 1; R < Records.size(); ++R) {
        CheckWidth(Records[R], Width, R);
        auto S = EmptySet(*T, false);
        for (size_t I = 0; I < Width; ++I) S->SetValue(Cols[I]->Index, CellValue(*Cols[I], Records[R][I]));
        T->AddRow(*S);
        ++Done;
      }
    } else {
      if (Width == 0) throw EJetError("CSV file %s names no key column", {NulEscaped(CsvPath)});
      TJetColumn* Key = Cols[0];
      TJetIndex* Unique = T->FindIndexByColumns({Key->Name}, jfEXACT_UNIQUE_ONLY);
      if (!Unique || Unique->GetColumnCount() != 1)
        throw EJetError("Column \"%s\" is not the only column of a unique index", {NulEscaped(Key->Name)});
      if (Command == "--delete" && Width != 1)
        throw EJetError("--delete takes one key column, the CSV has %d", {static_cast<int32_t>(Width)});
      for (size_t R = 1; R < Records.size(); ++R) {
        CheckWidth(Records[R], Width, R);
        TJetRowId Id = FindByKey(*T, *Key, Records[R][0]);
        if (Command == "--delete") {
          T->DeleteRow(Id);
        } else {
          auto S = EmptySet(*T, true);
          for (size_t I = 1; I < Width; ++I) S->SetValue(Cols[I]->Index, CellValue(*Cols[I], Records[R][I]));
          T->UpdateRow(Id, *S);
        }
        ++Done;
      }
    }
  } catch (...) {
    Db->RollbackUpdate();
    throw;
  }
  if (Rollback)
    Db->RollbackUpdate();
  else
    Db->CommitUpdate();
  Db->Close();
  const char* What = Command == "--load" ? "added" : Command == "--update" ? "updated" : "deleted";
  std::printf("rows %s: %lld\n", What, static_cast<long long>(Done));
  return 0;
}

}  // namespace

// The write commands (-1 when the arguments name none of them).
int WriteOptions(int argc, char** argv) {
  std::vector<std::string> Args(argv + 1, argv + argc);
  bool Rollback = false;
  for (auto It = Args.begin(); It != Args.end();) {
    if (*It == "--rollback") {
      Rollback = true;
      It = Args.erase(It);
    } else {
      ++It;
    }
  }
  if (Args.empty() || (Args[0] != "--load" && Args[0] != "--update" && Args[0] != "--delete")) {
    if (Rollback) {
      std::fprintf(stderr, "jetdump: --rollback goes with --load, --update or --delete\n");
      return 3;
    }
    return -1;
  }
  if (Args.size() != 4) {
    std::fprintf(stderr, "usage: jetdump %s [--rollback] FILE TABLE CSV\n", Args[0].c_str());
    return 3;
  }
  return RunWrite(Args[0], Args[1], Args[2], Args[3], Rollback);
}
