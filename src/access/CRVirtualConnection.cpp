// The virtual connection layer.
#include "access/CRVirtualConnection.h"

#include <algorithm>
#include <bit>
#include <cctype>
#include <cstring>
#include <ctime>
#include <functional>
#include <string_view>
#include <vector>

#include "access/CRVirtualDataTypeMap.h"
#include "access/DateTexts.h"
#include "access/ParameterWrites.h"
#include "jet/JetTable.Column.h"
#include "rtl/Bcd.h"
#include "rtl/DateUtils.h"
#include "rtl/DecimalText.h"
#include "rtl/FormatSettings.h"
#include "rtl/SysUtils.h"
#include "sqlite/LiteClassesVirtual.Command.h"
#include "sqlite/LiteClassesVirtual.Quote.h"

namespace ax {

// ---------------------------------------------------------------------------
// TCRVirtualConnection

TCRVirtualConnection::TCRVirtualConnection() = default;

void TCRVirtualConnection::AfterConstruction() {
  TSQLiteConnection::AfterConstruction();
  SpecificTypes = std::make_unique<TStringList>(true);
  SpecificTypes->SetSorted(true);
  // Through SetProp, so that a descendant may take the database name for itself.
  SetProp(pcLiteDirect, true);
  SetProp(pcLiteSharedCache, false);
  SetProp(pcLiteNumericDateForms, false);
  SetProp(pcDatabase, std::string(":memory:"));
  SetProp(pcVirtualTableCreationMode, int32_t(cmAll));
}

TCRVirtualConnection::~TCRVirtualConnection() {
  CatchAll([&] { Disconnect(); });
  OwnedModule_.reset();
  Module = nullptr;
}

TCRCommandClass TCRVirtualConnection::GetCommandClass() {
  return ClassRefOf<TCRVirtualCommand, TCRCommand>();
}
TCRRecordSetClass TCRVirtualConnection::GetRecordSetClass() {
  return ClassRefOf<TCRVirtualRecordSet, TCRRecordSet>();
}
TCRTransactionClass TCRVirtualConnection::GetTransactionClass() {
  return ClassRefOf<TCRVirtualTransaction, TCRTransaction>();
}
TCRMapRulesClass TCRVirtualConnection::GetMapRulesClass() {
  return ClassRefOf<TVirtualMapRules, TCRMapRules>();
}
bool TCRVirtualConnection::ReadNaNJudgedProgram(sqlite3_stmt* Statement) {
  TSQLite3API* A = GetAPI();
  const char* SQL = A && Statement ? A->sqlite3_sql(Statement) : nullptr;
  if (!SQL) return false;
  if (NaNJudgedSQL_ != SQL) {
    AssignText(NaNJudgedSQL_, SQL);
    NaNJudgedRead_ = ReadProgram(*A, SQL, NaNJudgedProgram_);
  }
  return NaNJudgedRead_;
}

std::vector<int64_t> TCRVirtualConnection::ParametersNotWrittenWhole(
    sqlite3_stmt* Statement, const std::vector<int64_t>& Params) {
  // A program the engine cannot list again tells nothing: the NaN is left
  // to the tables' own checks.
  if (!ReadNaNJudgedProgram(Statement)) return {};
  return ax::ParametersNotWrittenWhole(NaNJudgedProgram_, Params);
}

bool TCRVirtualConnection::ColumnsOfParameters(sqlite3_stmt* Statement,
                                               const std::vector<int64_t>& Params,
                                               std::vector<TWrittenColumn>& Columns,
                                               const TAlsoAllowed* Also) {
  Columns.clear();
  if (!ReadNaNJudgedProgram(Statement)) return false;
  Columns = ax::ColumnsOfParameters(NaNJudgedProgram_, Params, Also);
  return true;
}

std::vector<int64_t> TCRVirtualConnection::ParametersCastToText(
    sqlite3_stmt* Statement, const std::vector<int64_t>& Params) {
  if (!ReadNaNJudgedProgram(Statement)) return {};
  return ax::ParametersCastToText(NaNJudgedProgram_, Params);
}

std::vector<size_t> TCRVirtualConnection::GuidsComparedWithTexts(
    sqlite3_stmt* Statement, const std::vector<TGuidParameters>& Guids) {
  if (!ReadNaNJudgedProgram(Statement)) return {};
  return ax::GuidsComparedWithTexts(NaNJudgedProgram_, Guids, ColumnsHoldingNoText());
}

std::function<bool(uintptr_t, int64_t)> TCRVirtualConnection::ColumnsHoldingNoText() const {
  // The tables the engine knows (registered, and their aliases in the main
  // schema), by the engine's handle.
  std::vector<TSQLiteVirtualTable*> All;
  if (Module)
    for (TSQLiteVirtualTables* List : {Module->Tables.get(), Module->MainTables.get()})
      for (int32_t I = 0; List && I < List->Count(); ++I) All.push_back(List->Get(I));
  return [All = std::move(All)](uintptr_t VTab, int64_t Column) {
    for (TSQLiteVirtualTable* T : All) {
      if (reinterpret_cast<uintptr_t>(&T->Engine.VTab) != VTab) continue;
      TVirtualData* D = T->GetVirtualData();
      return D && Column >= 0 && Column <= INT32_MAX && D->HoldsNoText(int32_t(Column));
    }
    return false;
  };
}

bool TCRVirtualConnection::ColumnsOfGuidParameters(
    sqlite3_stmt* Statement, const std::vector<TGuidParameters>& Guids,
    std::vector<std::vector<TWrittenColumn>>& Columns) {
  Columns.clear();
  if (!ReadNaNJudgedProgram(Statement)) return false;
  Columns = ax::ColumnsOfGuidParameters(NaNJudgedProgram_, Guids, ColumnsHoldingNoText());
  return true;
}

bool TCRVirtualConnection::ColumnWrittenBackAsRead(sqlite3_stmt* Statement, uintptr_t Table,
                                                   int32_t Column) {
  if (!ReadNaNJudgedProgram(Statement)) return false;
  if (WrittenBackTable_ != Table || WrittenBackSQL_ != NaNJudgedSQL_) {
    WrittenBack_ = ax::ColumnsWrittenBackAsRead(NaNJudgedProgram_, Table);
    WrittenBackTable_ = Table;
    AssignText(WrittenBackSQL_, NaNJudgedSQL_);
  }
  return std::find(WrittenBack_.begin(), WrittenBack_.end(), Column) != WrittenBack_.end();
}

bool TCRVirtualConnection::ColumnMayCopyFloat(sqlite3_stmt* Statement, uintptr_t Table,
                                              int32_t Column) {
  if (!ReadNaNJudgedProgram(Statement)) return false;
  if (FloatCopiesTable_ != Table || FloatCopiesSQL_ != NaNJudgedSQL_) {
    std::vector<TSQLiteVirtualTable*> All;
    if (Module)
      for (TSQLiteVirtualTables* List : {Module->Tables.get(), Module->MainTables.get()})
        for (int32_t I = 0; List && I < List->Count(); ++I) All.push_back(List->Get(I));
    auto HoldsFloat = [&All](uintptr_t VTab, int64_t Col) {
      for (TSQLiteVirtualTable* T : All) {
        if (reinterpret_cast<uintptr_t>(&T->Engine.VTab) != VTab) continue;
        TVirtualData* D = T->GetVirtualData();
        if (!D || Col < 0 || size_t(Col) >= D->Fields.size()) return false;
        const uint16_t Type = D->Fields[size_t(Col)].DataType;
        return Type == tcReal32 || Type == tcReal64 || Type == tcReal80;
      }
      return false;
    };
    FloatCopies_ = ax::ColumnsCopyingFloat(NaNJudgedProgram_, Table, HoldsFloat);
    FloatCopiesTable_ = Table;
    AssignText(FloatCopiesSQL_, NaNJudgedSQL_);
  }
  return std::find(FloatCopies_.begin(), FloatCopies_.end(), Column) != FloatCopies_.end();
}

TSQLiteVirtualTableClass TCRVirtualConnection::GetVirtualTableClass() {
  return ClassRefOf<TSQLiteVirtualTable, TSQLiteVirtualTable, TSQLiteModule*, const std::string&,
                    const std::string&>();
}

bool TCRVirtualConnection::TableNotCreated(const std::string&, const std::string&,
                                           const std::exception&) {
  return false;
}

std::unique_ptr<TSQLInfo> TCRVirtualConnection::CreateSQLInfo() {
  return std::make_unique<TCRVirtualSQLInfo>(New<TSQLiteCommand>()->GetParserClass());
}

namespace {
// Lexem codes of the SQL keywords of the dialect's lexer.
constexpr int32_t kwFrom = 117, kwSelect = 148;
// The SELECTs of one text that are looked at (each costs a scan of the text).
constexpr int32_t kMaxSelects = 256;
}  // namespace

void TCRVirtualSQLInfo::ParseTablesInfo(const std::string& SQL, TCRTablesInfo& Tables) {
  std::unique_ptr<TSQLParser> Parser = CreateParser(SQL);
  Tables.BeginUpdate();
  struct TEnd {
    TCRTablesInfo& T;
    ~TEnd() { T.EndUpdate(); }
  } EndGuard{Tables};
  // Every SELECT of the text, inside parentheses too, and the FROM list at
  // its own bracket depth. Each SELECT is read by a parser of its own, since
  // the scan of an outer FROM list passes over the sub-selects in it.
  int32_t Selects = 0;
  while (Selects < kMaxSelects && Parser->ToLexem(kwSelect, false) == kwSelect) ++Selects;
  for (int32_t K = 0; K < Selects; ++K) {
    std::unique_ptr<TSQLParser> P = CreateParser(SQL);
    for (int32_t J = 0; J <= K; ++J) P->ToLexem(kwSelect, false);
    if (P->ToAnyLexem({kwFrom}, true) != kwFrom) continue;
    std::string Lexem;
    int32_t Code = P->GetNext(Lexem);
    ScanTableList(*P, Code, Lexem, false, Tables, 0);
  }
  SplitTableNames(Tables);
}

std::string TCRVirtualConnection::Quoted(const std::string& Name) {
  std::string R;
  QuoteObjectName(*this, R, Name);
  return R;
}

std::string TCRVirtualConnection::QuotedAsStored(const std::string& Name) {
  std::string R;
  QuoteWholeName(*this, R, Name);
  return R;
}

TCRVirtualConnection::TCompilingShapes& TCRVirtualConnection::ShapesOfCompile() {
  const std::string_view Text = CompilingText();
  TCompilingShapes& S = CompilingShapes_;
  if (S.Compile != CompilingTexts() || S.Text != Text.data() || S.Size != Text.size()) {
    S = TCompilingShapes();
    S.Compile = CompilingTexts();
    S.Text = Text.data();
    S.Size = Text.size();
  }
  return S;
}

const TColumnAggregate* TCRVirtualConnection::CompilingAggregate() {
  TCompilingShapes& S = ShapesOfCompile();
  if (!S.AggregateRead) {
    S.IsAggregate = ReadColumnAggregate(CompilingText(), S.Aggregate);
    S.AggregateRead = true;
  }
  return S.IsAggregate ? &S.Aggregate : nullptr;
}

const std::pair<std::string, std::string>* TCRVirtualConnection::CompilingWrittenTable() {
  TCompilingShapes& S = ShapesOfCompile();
  if (!S.WrittenRead) {
    S.IsWritten = ReadWrittenTable(CompilingText(), S.Written.first, S.Written.second);
    S.WrittenRead = true;
  }
  return S.IsWritten ? &S.Written : nullptr;
}

std::string TCRVirtualConnection::UnquotedName(const std::string& Name) {
  std::string Plain = Name;
  if (TSQLInfo* Info = GetSQLInfo(); Info && Info->IsQuoted(Name)) Info->UnQuote(Plain, Name);
  return Plain;
}

std::string TCRVirtualConnection::SchemaKey(const std::string& Schema) {
  if (Schema.empty() || LowerCase(UnquotedName(Schema)) == "main") return "";
  return Quoted(Schema);
}

namespace {
template <int32_t Digits>
bool SameFormDateOrder(std::string_view S1, std::string_view S2, int32_t& Result);
}  // namespace

void TCRVirtualConnection::Connect(const std::string& ConnectString) {
  const bool WasConnected = Connected;
  if (OwnsHandle && !Module) {
    OwnedModule_ = std::make_unique<TSQLiteModule>(this, "LiteModule");
    Module = OwnedModule_.get();
  }
  TSQLiteConnection::Connect(ConnectString);
  if (WasConnected) return;
  try {
    if (OwnsHandle) {
      if (!Module) {
        OwnedModule_ = std::make_unique<TSQLiteModule>(this, "LiteModule");
        Module = OwnedModule_.get();
      }
      GetCollationManager()->RegisterCollation(
          "BCD", TLiteCollationMethod(this, &TCRVirtualConnection::CompareBCD));
      GetCollationManager()->RegisterCollation(
          "DATETIME3", TLiteCollationMethod(this, &TCRVirtualConnection::CompareDateTimes3));
      GetCollationManager()->FindCollation("DATETIME3")->SetQuickCompare(&SameFormDateOrder<3>);
      GetCollationManager()->RegisterCollation(
          "DATETIME7", TLiteCollationMethod(this, &TCRVirtualConnection::CompareDateTimes7));
      GetCollationManager()->FindCollation("DATETIME7")->SetQuickCompare(&SameFormDateOrder<7>);
      GetCollationManager()->RegisterCollation(
          "GUID", TLiteCollationMethod(this, &TCRVirtualConnection::CompareGuids));
      Module->Register();
    }
  } catch (...) {
    CatchAll([&] { Disconnect(); });
    throw;
  }
}

void TCRVirtualConnection::Disconnect() {
  if (OwnsHandle && Module) {
    if (Connected && TableCreationMode == cmAll) {
      struct TFlags {
        TCRVirtualConnection* C;
        ~TFlags() { C->Busy = C->Dropping = false; }
      } Flags{this};
      Busy = Dropping = true;
      for (int32_t I = Module->Tables->Count() - 1; I >= 0; --I) {
        if (I >= Module->Tables->Count()) continue;
        TSQLiteVirtualTable* T = Module->Tables->Get(I);
        // A table the engine refuses to drop is freed with the engine connection.
        CatchAll([&] { DropVirtualTable(T->SchemaName, T->TableName); });
      }
      CreatedCount = 0;
    }
  } else if (!OwnsHandle) {
    Module = nullptr;
    CreatedCount = 0;
  }
  AttachedSchemas.clear();
  CreatedTables.clear();
  TSQLiteConnection::Disconnect();
  // The engine connection is closed: no callback can reach the tables any more.
  if (Module && OwnedModule_) {
    Module->MainTables->Clear();
    Module->Tables->Clear();
  }
  CreatedCount = 0;
}

void TCRVirtualConnection::Assign(TCRConnection& Source) {
  TSQLiteConnection::Assign(Source);
  if (&Source == this) return;
  if (auto* S = dynamic_cast<TCRVirtualConnection*>(&Source)) {
    TableCreationMode = S->TableCreationMode;
    CreatedCount = S->CreatedCount;
    AttachedSchemas = S->AttachedSchemas;
  }
}

void TCRVirtualConnection::AssignConnect(TCRConnection& Source) {
  TSQLiteConnection::AssignConnect(Source);
  if (&Source == this) return;
  if (auto* S = dynamic_cast<TCRVirtualConnection*>(&Source)) {
    OwnedModule_.reset();
    Module = S->Module;
    Assign(Source);
  }
}

bool TCRVirtualConnection::SetProp(int32_t Prop, const Variant& Value) {
  if (Prop == pcVirtualTableCreationMode) {
    TableCreationMode = TTableCreationMode(uint8_t(Value.AsInteger()));
    return true;
  }
  return TSQLiteConnection::SetProp(Prop, Value);
}

bool TCRVirtualConnection::GetProp(int32_t Prop, Variant& Value) {
  if (Prop == pcVirtualTableCreationMode) {
    Value = int32_t(TableCreationMode);
    return true;
  }
  return TSQLiteConnection::GetProp(Prop, Value);
}

void TCRVirtualConnection::RegisterVirtualData(const std::string& Schema,
                                               const std::string& TableName,
                                               std::unique_ptr<TVirtualData> Data) {
  if (!Module) {
    OwnedModule_ = std::make_unique<TSQLiteModule>(this, "LiteModule");
    Module = OwnedModule_.get();
  }
  const std::string S = SchemaKey(Schema);
  if (TableName.empty()) throw Exception(STableNameCannotBeEmpty);
  const std::string N = Quoted(TableName);
  if (Module->Tables->Find(S, N))
    throw EVirtualQueryError(Format(STableAlreadyRegistered, {S.empty() ? N : S + "." + N}));
  std::unique_ptr<TSQLiteVirtualTable> T = GetVirtualTableClass().Create(Module, S, N);
  T->SetData(std::move(Data));
  Module->Tables->Add(std::move(T));
}

TVirtualData* TCRVirtualConnection::FindVirtualData(const std::string& Schema,
                                                    const std::string& TableName) {
  if (!Module) return nullptr;
  TSQLiteVirtualTable* T =
      Module->Tables->Find(SchemaKey(Schema), QuotedAsStored(TableName));
  return T ? T->GetVirtualData() : nullptr;
}

void TCRVirtualConnection::AttachSchema(const std::string& Schema) {
  // The engine's own schemas exist already: a file called temp.mdb keeps its
  // tables in the engine's temporary schema.
  const std::string Plain = UnquotedName(Schema);
  if (Plain.empty() || LowerCase(Plain) == "main" || LowerCase(Plain) == "temp" ||
      AttachedSchemas.count(Schema))
    return;
  const bool Saved = Busy;
  struct TRestore {
    TCRVirtualConnection* C;
    bool V;
    ~TRestore() { C->Busy = V; }
  } Restore{this, Saved};
  Busy = true;
  ExecSQL("ATTACH DATABASE ':memory:' AS " + Schema);
  AttachedSchemas.insert(Schema);
}

void TCRVirtualConnection::CreateVirtualTable(const std::string& Schema,
                                              const std::string& TableName) {
  const std::string Main = SchemaKey(MainSchema);
  const std::string S = SchemaKey(Schema);
  const std::string N = Quoted(TableName);
  const std::string Full = S.empty() ? N : S + "." + N;
  if (!Module || !Module->Tables->Find(S, N))
    throw EVirtualQueryError(Format(STableIsNotFound, {Full}));
  AttachSchema(S);
  ++CreatedCount;
  ExecSQL("CREATE VIRTUAL TABLE " + Full + " USING " + Module->Name);
  CreatedTables.insert(LowerCase(Full));
  if (!S.empty() && S == Main)
    ExecSQL("CREATE VIRTUAL TABLE main." + N + " USING " + Module->Name);
}

void TCRVirtualConnection::DropVirtualTable(const std::string& Schema,
                                            const std::string& TableName) {
  if (!Module) return;
  const std::string Main = SchemaKey(MainSchema);
  const std::string S = LowerCase(Schema) == "main" ? Main : SchemaKey(Schema);
  const std::string N = Quoted(TableName);
  const std::string Full = S.empty() ? N : S + "." + N;
  if (TSQLiteVirtualTable* T = Module->Tables->Find(S, N)) {
    ExecSQL("DROP TABLE IF EXISTS " + Full);
    CreatedTables.erase(LowerCase(Full));
    // The alias reads the table's data: it goes first.
    if (!S.empty() && S == Main) {
      if (TSQLiteVirtualTable* A = Module->MainTables->Find("main", N)) {
        ExecSQL("DROP TABLE IF EXISTS main." + N);
        Module->MainTables->Remove(A);
      }
    }
    Module->Tables->Remove(T);
    if (CreatedCount > 0) --CreatedCount;
  }
}

bool TCRVirtualConnection::FindSpecificType(const std::string& TypeName, int32_t& DataType,
                                            int32_t& Length, int32_t& Scale) {
  const int32_t I = SpecificTypes->IndexOf(LowerCase(TypeName));
  if (I < 0) return false;
  auto* D = static_cast<TSpecificTypeDesc*>(SpecificTypes->GetObject(I));
  if (!D) return false;
  DataType = D->DataType;
  Length = D->Length;
  Scale = D->Scale;
  return true;
}

namespace {

// Reads N digits (exactly, or 1 to N with AtMost) at P of S.
bool ReadDigits(std::string_view S, size_t& P, size_t N, bool AtMost, int32_t& V) {
  V = 0;
  size_t Count = 0;
  while (P < S.size() && Count < N && S[P] >= '0' && S[P] <= '9') {
    V = V * 10 + (S[P++] - '0');
    ++Count;
  }
  return AtMost ? Count > 0 : Count == N;
}

// The instant a date text writes: Day orders the days (a time alone is on
// day 0, 1899-12-30), Units counts the day's steps of 10^-Digits seconds
// (Digits 3 or 7). At 100 ns a fraction past 7 digits rounds as the column
// rounds it on write (to the nearest step, ties to even, a whole second
// carried into the time and the date), so that the text finds the value it
// wrote; one of milliseconds is rounded half up from the 7 digits cut (no
// step of 100 ns below a millisecond's half reaches it) but stays within
// its day. SeventhDigit tells whether the fraction has a seventh digit.
// False for any other text.
bool ReadDateText(std::string_view S, int32_t Digits, int64_t& Day, int64_t& Units,
                  bool& SeventhDigit) {
  SeventhDigit = false;
  size_t P = 0;
  int32_t Y = 1899, Mo = 12, D = 30, H = 0, Mi = 0, Sec = 0;
  const bool DateFirst = S.size() > 4 && S[4] == '-';
  if (DateFirst) {
    if (!ReadDigits(S, P, 4, false, Y) || S[P++] != '-' || !ReadDigits(S, P, 2, true, Mo) ||
        P >= S.size() || S[P++] != '-' || !ReadDigits(S, P, 2, true, D))
      return false;
    if (Mo < 1 || Mo > 12 || D < 1 || D > 31) return false;
  }
  int64_t Ticks = 0;
  if (P < S.size()) {
    if (DateFirst && S[P] != ' ' && S[P] != 'T') return false;
    if (DateFirst) ++P;
    if (!ReadDigits(S, P, 2, true, H) || P >= S.size() || S[P++] != ':' ||
        !ReadDigits(S, P, 2, false, Mi))
      return false;
    if (P < S.size() && S[P] == ':') {
      ++P;
      if (!ReadDigits(S, P, 2, false, Sec)) return false;
      if (P < S.size() && S[P] == '.') {
        ++P;
        int32_t F = 0;
        const size_t From = P;
        if (!ReadDigits(S, P, 7, true, F)) return false;
        SeventhDigit = P - From == 7;
        for (size_t N = P - From; N < 7; ++N) F *= 10;
        Ticks = F;
        while (P < S.size() && S[P] >= '0' && S[P] <= '9') ++P;
        if (Digits == 7 && P - From > 7) {
          int32_t Rounded = 0;
          if (!TJetColumn::FractionTicks(std::string(S.substr(From, P - From)), Rounded))
            return false;
          Ticks = Rounded;
        }
      }
    }
    if (P != S.size() || H > 23 || Mi > 59 || Sec > 59) return false;
  } else if (!DateFirst) {
    return false;
  }
  int64_t Seconds = (int64_t(H) * 60 + Mi) * 60 + Sec;
  constexpr int32_t TicksPerSecond = 10000000;
  if (Ticks == TicksPerSecond) {
    Ticks = 0;
    if (++Seconds == 86400) {
      Seconds = 0;
      // The next day: a day past its month's last (no date) moves as the
      // last does; past 9999-12-31 the year 10000 orders after every date.
      if (D >= DaysInAMonth(uint16_t(Y), uint16_t(Mo))) {
        D = 1;
        if (++Mo > 12) {
          Mo = 1;
          ++Y;
        }
      } else {
        ++D;
      }
    }
  }
  Day = (int64_t(Y) * 100 + Mo) * 100 + D;
  if (Digits == 7) {
    Units = Seconds * 10000000 + Ticks;
  } else {
    Units = std::min<int64_t>(Seconds * 1000 + (Ticks + 5000) / 10000, 86399999);
  }
  return true;
}

// Whether the fraction of a second a date text spells (the digits after
// the point or comma that ends its seconds) has a seventh digit, in any
// form the column takes.
bool SpellsSeventhDigit(std::string_view S) {
  const size_t Colon = S.rfind(':');
  if (Colon == std::string_view::npos) return false;
  auto IsDigit = [&S](size_t P) { return P < S.size() && S[P] >= '0' && S[P] <= '9'; };
  size_t P = Colon + 1;
  while (IsDigit(P)) ++P;
  if (P >= S.size() || (S[P] != '.' && S[P] != ',')) return false;
  const size_t From = ++P;
  while (IsDigit(P)) ++P;
  return P - From >= 7;
}

// The form's places, digits as 0, up to seven fraction digits.
constexpr char kDateForm[] = "0000-00-00 00:00:00.0000000";

// What eight places of the form from Offset on ask of the eight bytes
// there, read as a little-endian word: Digits marks the digit places and
// Separators the others, whose bytes Bytes holds.
struct TDateFormWindow {
  uint64_t Digits = 0, Separators = 0, Bytes = 0;
};

constexpr TDateFormWindow DateFormWindow(size_t Offset) {
  TDateFormWindow W;
  for (size_t I = 0; I < 8; ++I) {
    const uint64_t F = uint8_t(kDateForm[Offset + I]);
    if (F == '0') {
      W.Digits |= uint64_t(0xFF) << (8 * I);
    } else {
      W.Separators |= uint64_t(0xFF) << (8 * I);
      W.Bytes |= F << (8 * I);
    }
  }
  return W;
}

// Nonzero where the eight bytes at P break the form's window.
uint64_t OffDateForm(const char* P, const TDateFormWindow& F) {
  uint64_t W;
  std::memcpy(&W, P, 8);
  if constexpr (std::endian::native == std::endian::big) W = __builtin_bswap64(W);
  const uint64_t D = W & F.Digits;
  // A digit is 3 in its high half and at most 9 in its low one (9 + 6
  // stays below 16): no carry leaves a byte.
  return ((W ^ F.Bytes) & F.Separators) | ((D & 0xF0F0F0F0F0F0F0F0ull) ^ (0x3030303030303030ull & F.Digits)) |
         (((D & 0x0F0F0F0F0F0F0F0Full) + (0x0606060606060606ull & F.Digits)) & 0x1010101010101010ull);
}

// Whether two texts are both of one length and of the form
// "yyyy-mm-dd[ hh:nn:ss[.f]]" with f of at most Digits digits, each field
// within the range ReadDateText takes (month 1 to 12, day 1 to 31, hour up
// to 23, minute and second up to 59): both then write instants, and their
// fields of fixed width order as their bytes (such a fraction counts its
// own units without rounding), so the two compare as their bytes.
bool SameDateForm(std::string_view S1, std::string_view S2, int32_t Digits) {
  static constexpr TDateFormWindow kWindows[] = {
      DateFormWindow(0),  DateFormWindow(1),  DateFormWindow(2),  DateFormWindow(3),
      DateFormWindow(4),  DateFormWindow(5),  DateFormWindow(6),  DateFormWindow(7),
      DateFormWindow(8),  DateFormWindow(9),  DateFormWindow(10), DateFormWindow(11),
      DateFormWindow(12), DateFormWindow(13), DateFormWindow(14), DateFormWindow(15),
      DateFormWindow(16), DateFormWindow(17), DateFormWindow(18), DateFormWindow(19)};
  const size_t N = S1.size();
  if (N != S2.size() || (N != 10 && N != 19 && (N < 21 || N > 20 + size_t(Digits)))) return false;
  // Windows from the start, eight places apart, and one ending at the end.
  uint64_t Off = 0;
  for (size_t O = 0;; O += 8) {
    if (O + 8 > N) O = N - 8;
    Off |= OffDateForm(S1.data() + O, kWindows[O]) | OffDateForm(S2.data() + O, kWindows[O]);
    if (O + 8 == N) break;
  }
  if (Off != 0) return false;
  auto InRange = [N](std::string_view S) {
    const char M1 = S[5], M2 = S[6], D1 = S[8], D2 = S[9];
    if (M1 == '0' ? M2 == '0' : M1 != '1' || M2 > '2') return false;
    if (D1 == '0' ? D2 == '0' : D1 > '3' || (D1 == '3' && D2 > '1')) return false;
    return N == 10 || ((S[11] < '2' || (S[11] == '2' && S[12] <= '3')) && S[14] <= '5' && S[17] <= '5');
  };
  return InRange(S1) && InRange(S2);
}

// The order of two date texts of one form (SameDateForm) before they reach
// CompareDateTexts, which would find the same from the same bytes: such
// texts are ASCII alone. The collations' quick compare.
template <int32_t Digits>
bool SameFormDateOrder(std::string_view S1, std::string_view S2, int32_t& Result) {
  if (!SameDateForm(S1, S2, Digits)) return false;
  const int C = S1.compare(S2);
  Result = C < 0 ? -1 : C > 0 ? 1 : 0;
  return true;
}

// The text of a GUID written with or without braces, braced; any other
// text as it is.
std::string BracedGuid(const std::string& S) {
  if (S.size() != 36) return S;
  for (size_t I = 0; I < S.size(); ++I) {
    const bool Hyphen = I == 8 || I == 13 || I == 18 || I == 23;
    if (Hyphen ? S[I] != '-' : !std::isxdigit(static_cast<unsigned char>(S[I]))) return S;
  }
  return "{" + S + "}";
}

}  // namespace

int32_t TCRVirtualConnection::CompareGuids(const std::string& S1, const std::string& S2) {
  const int C = CompareText(BracedGuid(S1), BracedGuid(S2));
  return C < 0 ? -1 : C > 0 ? 1 : 0;
}

// A collation must order every pair of texts and never fail: a pair of
// which one text writes no instant compares by bytes, as texts do without
// the collation (the column's own texts order so as their instants do).
//
// At 100 ns, a text without a seventh fraction digit (a datetime parameter,
// which carries microseconds, or a shorter literal) compares with the
// microsecond a value reads back as: the seventh digit of the other text is
// cut, so that a value just read finds the row it came from, and < and >
// agree with that. Two texts with seven digits (the column's own) compare
// exactly.
//
// A text the column takes on write in another form than its own (blanks
// around it, a trailing 'Z', a time with AM or PM, a day count) is read as
// the text the column then holds, so that it finds the row it wrote.
namespace {
// Whether a text is a Date/Time Extended value as the engine holds it,
// yyyy-mm-dd hh:nn:ss and seven fraction digits, or in another form the
// column reads the same (blanks around it, a T before the time, a Z after).
bool ExtendedDateText(std::string_view S) {
  while (!S.empty() && IsDateTextBlank(S.front())) S.remove_prefix(1);
  while (!S.empty() && IsDateTextBlank(S.back())) S.remove_suffix(1);
  if (!S.empty() && S.back() == 'Z') S.remove_suffix(1);
  if (S.size() != 27 || S[4] != '-' || (S[10] != ' ' && S[10] != 'T') || S[19] != '.') return false;
  for (size_t I = 20; I < S.size(); ++I)
    if (S[I] < '0' || S[I] > '9') return false;
  return true;
}
}  // namespace

int32_t TCRVirtualConnection::CompareDateTexts(const std::string& S1, const std::string& S2,
                                               int32_t Digits) {
  // A Date/Time column compares a Date/Time Extended value with its own as
  // the Date/Time Extended column does, at 100 ns: the engine compares two
  // columns by the collation of the one written first, and DateNormal =
  // DateExt must hold for the rows DateExt = DateNormal holds for.
  if (Digits == 3 && (ExtendedDateText(S1) || ExtendedDateText(S2))) Digits = 7;
  if (SameDateForm(S1, S2, Digits)) {
    const int C = S1.compare(S2);
    return C < 0 ? -1 : C > 0 ? 1 : 0;
  }
  auto Read = [this, Digits](const std::string& S, int64_t& Day, int64_t& Units, bool& Seventh) {
    if (ReadDateText(S, Digits, Day, Units, Seventh)) return true;
    // A text in any other form is read once for all the rows it meets.
    TOtherDateForms& Kept = Digits == 7 ? WrittenDate7_ : WrittenDate3_;
    const TOtherDateForms::TReading& R =
        Kept.Get(S, [this, Digits](const std::string& Text, TOtherDateForms::TReading& Into) {
          Into.Taken = ReadOtherDateForm(Text, Digits, Into.Day, Into.Units, Into.Seventh);
        });
    Day = R.Day;
    Units = R.Units;
    Seventh = R.Seventh;
    return R.Taken;
  };
  int64_t DayA = 0, UnitsA = 0, DayB = 0, UnitsB = 0;
  bool SeventhA = false, SeventhB = false;
  if (!Read(S1, DayA, UnitsA, SeventhA) || !Read(S2, DayB, UnitsB, SeventhB)) {
    const int C = S1.compare(S2);
    return C < 0 ? -1 : C > 0 ? 1 : 0;
  }
  if (Digits == 7 && SeventhA != SeventhB) {
    UnitsA -= UnitsA % 10;
    UnitsB -= UnitsB % 10;
  }
  if (DayA != DayB) return DayA < DayB ? -1 : 1;
  return UnitsA < UnitsB ? -1 : UnitsA > UnitsB ? 1 : 0;
}

void TCRVirtualConnection::TOtherDateForms::DropOnNewYear() {
  struct timespec Ts {};
  clock_gettime(CLOCK_REALTIME, &Ts);
  if (int64_t(Ts.tv_sec) == CheckedSecond_) return;
  CheckedSecond_ = int64_t(Ts.tv_sec);
  const int32_t Year = YearOf(Now());
  if (Year == Year_) return;
  Year_ = Year;
  Used_.fill(false);
}

bool TCRVirtualConnection::ReadOtherDateForm(const std::string& S, int32_t Digits, int64_t& Day,
                                             int64_t& Units, bool& Seventh) {
  Day = Units = 0;
  Seventh = false;
  // Every other form a date column takes on write begins, after its
  // blanks, with a digit, a sign or a point; a text of any length the
  // column takes is read as the column reads it.
  size_t From = 0, To = S.size();
  while (From < To && IsDateTextBlank(S[From])) ++From;
  while (To > From && IsDateTextBlank(S[To - 1])) --To;
  if (To - From == 0) return false;
  const char Lead = S[From];
  if (!(Lead >= '0' && Lead <= '9') && Lead != '+' && Lead != '-' && Lead != '.') return false;
  const bool OtherForm =
      IsDateTextBlank(S.front()) || IsDateTextBlank(S.back()) || S.back() == 'Z';
  if (OtherForm && ReadDateText(PlainDateText(S), Digits, Day, Units, Seventh)) return true;
  // A day count's text is a number's: the engine holds it as a number in a
  // condition, and it equals no date anywhere else either.
  std::string Own;
  try {
    double Days = 0;
    if (TryDayCountText(S.substr(From, To - From), '.', Days) ||
        !WrittenDateText(S, Digits, Own))
      return false;
  } catch (const Exception&) {
    return false;
  }
  // The column's own form always has seven digits; whether the text meets
  // a value at 100 ns or at its microsecond is the text's own.
  if (!ReadDateText(Own, Digits, Day, Units, Seventh)) return false;
  Seventh = SpellsSeventhDigit(S);
  return true;
}

bool TCRVirtualConnection::WrittenDateText(const std::string& Text, int32_t Digits,
                                           std::string& Own) {
  TDateTime When = 0;
  if (Digits != 3 || !TryStrToDateTimeVirtual(tcDateTimeVal, Text, When)) return false;
  TSQLiteTypes::DateTimeValueToText(Own, tcDateTimeVal, 3, When);
  return true;
}

int32_t TCRVirtualConnection::CompareDateTimes3(const std::string& S1, const std::string& S2) {
  return CompareDateTexts(S1, S2, 3);
}

int32_t TCRVirtualConnection::CompareDateTimes7(const std::string& S1, const std::string& S2) {
  return CompareDateTexts(S1, S2, 7);
}

int32_t TCRVirtualConnection::CompareBCD(const std::string& S1, const std::string& S2) {
  TFormatSettings FS = FormatSettings();
  FS.DecimalSeparator = '.';
  // A collation must order every pair of texts and never fail: a text that
  // is no decimal number (an empty text, a word) comes after the numbers,
  // as the engine puts text after numbers, and such texts order by their
  // bytes among themselves.
  TBcd A, B;
  const bool NumberA = TryStrToBcd(S1.substr(0, 255), A, FS);
  const bool NumberB = TryStrToBcd(S2.substr(0, 255), B, FS);
  if (!NumberA || !NumberB) {
    if (NumberA != NumberB) return NumberA ? -1 : 1;
    const int C = S1.compare(S2);
    return C < 0 ? -1 : C > 0 ? 1 : 0;
  }
  const int C = BcdCompare(A, B);
  return C < 0 ? -1 : C > 0 ? 1 : 0;
}

// ---------------------------------------------------------------------------
// TCRVirtualCommand

void TCRVirtualCommand::SetConnection(TCRConnection* Value) {
  TSQLiteCommand::SetConnection(Value);
  VirtualConnection_ = dynamic_cast<TCRVirtualConnection*>(Value);
}

TCRMapRulesClass TCRVirtualCommand::GetMapRulesClass() const {
  return ClassRefOf<TVirtualMapRules, TCRMapRules>();
}

void TCRVirtualCommand::PrepareNextStatement() {
  CreateUsedTables();
  TSQLiteCommand::PrepareNextStatement();
}

std::string TCRVirtualCommand::SubstituteStatement(const std::string& Text) {
  std::string Check = IntegrityCheckStatement(Text);
  if (!Check.empty()) return Check;
  return TSQLiteCommand::SubstituteStatement(Text);
}

std::string TCRVirtualCommand::IntegrityCheckStatement(const std::string& Text) {
  // The engine keeps an index object for the primary key of every virtual
  // table declared with one, whose root page is no page of the database
  // (the engine never makes one): its integrity check of a database that
  // holds such tables reports "invalid page number". Those databases (main
  // and the schemas the connection attached) are in-memory holders of
  // virtual tables and views, with no b-tree of their own to check; every
  // other database is checked by the engine as the statement asks.
  TCRVirtualConnection* C = VirtualConnection();
  if (!C || !C->Module) return std::string();
  // Most statements are no PRAGMA: they are told by their first word.
  const char* Start = SkipSQLFiller(Text.data(), Text.data() + Text.size(), true);
  const size_t Rest = size_t(Text.data() + Text.size() - Start);
  if (Rest < 6 || !SameText(std::string(Start, 6), "PRAGMA")) return std::string();
  std::unique_ptr<TSQLParser> Parser = GetParserClass().Create(Text);
  Parser->OmitBlank = true;
  Parser->OmitComment = true;
  Parser->QuotedString = true;
  std::vector<std::string> Words;
  std::string Lexem;
  while (Words.size() < 16 && Parser->GetNext(Lexem) != lxEnd)
    if (Lexem != ";") Words.push_back(Lexem);
  if (Words.size() < 2 || !SameText(Words[0], "PRAGMA")) return std::string();
  size_t At = 1;
  std::string Schema;
  if (Words.size() > 3 && Words[2] == ".") {
    Schema = C->UnquotedName(Words[1]);
    At = 3;
  }
  const std::string Name = LowerCase(C->UnquotedName(Words[At]));
  if (Name != "integrity_check" && Name != "quick_check") return std::string();
  // The argument: PRAGMA x(arg) or PRAGMA x = arg.
  std::string Arg;
  if (Words.size() == At + 4 && Words[At + 1] == "(" && Words[At + 3] == ")") Arg = Words[At + 2];
  else if (Words.size() == At + 3 && Words[At + 1] == "=") Arg = Words[At + 2];
  else if (Words.size() != At + 1) return std::string();
  const bool Count = !Arg.empty() && Arg.find_first_not_of("0123456789") == std::string::npos;
  const std::string Ok = "SELECT 'ok' AS " + Name;
  auto Own = [&](const std::string& Db) {
    if (SameText(Db, "main")) return true;
    for (const std::string& A : C->AttachedSchemas)
      if (SameText(C->UnquotedName(A), Db)) return true;
    return false;
  };
  if (!Schema.empty()) return Own(Schema) ? Ok : std::string();
  TSQLite3API& A = *C->GetAPI();
  std::vector<std::string> Others;
  bool TableOfOwn = false;
  const std::string Table = Count || Arg.empty() ? std::string() : C->UnquotedName(Arg);
  auto Each = [&](const std::string& SQL, const std::function<void(sqlite3_stmt*)>& Row) {
    sqlite3_stmt* S = nullptr;
    if (A.sqlite3_prepare_v2(A.Handle, SQL.c_str(), int(SQL.size()), &S, nullptr) == SQLITE_OK)
      while (A.sqlite3_step(S) == SQLITE_ROW) Row(S);
    if (S) A.sqlite3_finalize(S);
  };
  Each("PRAGMA database_list", [&](sqlite3_stmt* S) {
    const unsigned char* N = A.sqlite3_column_text(S, 1);
    const std::string Db = N ? reinterpret_cast<const char*>(N) : "";
    if (!Own(Db)) Others.push_back(Db);
    else if (!Table.empty())
      Each("SELECT 1 FROM " + AnsiQuotedStr(Db, '"') + ".sqlite_master WHERE name = " +
               QuotedStr(Table) + " COLLATE NOCASE",
           [&](sqlite3_stmt*) { TableOfOwn = true; });
  });
  if (!Table.empty()) return TableOfOwn ? Ok : std::string();
  if (Others.empty()) return Ok;
  // The checks of the other databases, one answer "ok" when all are.
  std::string Parts;
  for (const std::string& Db : Others)
    Parts += (Parts.empty() ? "" : " UNION ALL ") + std::string("SELECT ") + Name +
             " FROM pragma_" + Name + "(" + (Count ? Arg : "NULL") + ", " + QuotedStr(Db) + ")";
  return "WITH ax_check(m) AS (" + Parts + ") SELECT m AS " + Name +
         " FROM ax_check WHERE m <> 'ok' UNION ALL " + Ok +
         " WHERE NOT EXISTS (SELECT 1 FROM ax_check WHERE m <> 'ok')";
}

void TCRVirtualCommand::AfterConstruction() {
  TSQLiteCommand::AfterConstruction();
  TablesInfo = std::make_unique<TCRTablesInfo>(GetTableInfoClass());
}

void TCRVirtualCommand::ParseTableNames() {
  TablesInfo->Clear();
  TablesInfo->SetCaseSensitive(false);
  if (TSQLInfo* Info = GetSQLInfo()) Info->ParseTablesInfo(GetSQL(), *TablesInfo);
}

void TCRVirtualCommand::SplitEntry(int32_t Index, std::string& Schema, std::string& Name) {
  std::string Full;
  TablesInfo->GetItem(Index)->GetTableNameFull(Full);
  if (Full.empty()) Full = TablesInfo->GetItem(Index)->GetTableName();
  TSQLObjectInfo Parts;
  if (TSQLInfo* Info = GetSQLInfo()) Info->ParseObjectName(Full, Parts);
  else Parts.Name = Full;
  Schema = Parts.Schema;
  Name = Parts.Name;
}

void TCRVirtualCommand::CreateUsedTables() {
  TCRVirtualConnection* C = VirtualConnection();
  if (!C || C->Busy || !C->Module) return;
  struct TRestore {
    TCRVirtualConnection* C;
    ~TRestore() { C->Busy = false; }
  } Restore{C};
  C->Busy = true;
  TSQLiteVirtualTables* Tables = C->Module->Tables.get();
  if (C->TableCreationMode == cmOnDemand) {
    ParseTableNames();
    for (int32_t I = 0; I < TablesInfo->GetCount(); ++I) {
      std::string Schema, Name;
      SplitEntry(I, Schema, Name);
      // Names of the engine's own tables are left to the engine.
      const std::string S = C->SchemaKey(Schema);
      const std::string N = C->Quoted(Name);
      if (Name.empty() || !Tables->Find(S, N)) continue;
      if (C->CreatedTables.count(LowerCase(S.empty() ? N : S + "." + N))) continue;
      C->CreateVirtualTable(Schema.empty() ? "main" : Schema, Name);
    }
    return;
  }
  while (C->CreatedCount < Tables->Count()) {
    const int32_t Position = C->CreatedCount;
    TSQLiteVirtualTable* T = Tables->Get(Position);
    const std::string Schema = T->SchemaName.empty() ? "main" : T->SchemaName;
    const std::string Name = T->TableName;
    try {
      C->CreateVirtualTable(Schema, Name);
    } catch (const std::exception& E) {
      // One table the engine refuses need not fail every statement: the
      // connection may set it aside (the table counts as made).
      if (C->CreatedCount == Position || !C->TableNotCreated(Schema, Name, E)) throw;
    }
  }
}

void TCRVirtualCommand::DropUsedTables() {
  TCRVirtualConnection* C = VirtualConnection();
  if (!C || !C->Module || C->TableCreationMode != cmOnDemand || C->Dropping) return;
  struct TRestore {
    TCRVirtualConnection* C;
    ~TRestore() { C->Busy = C->Dropping = false; }
  } Restore{C};
  C->Busy = C->Dropping = true;
  // Dropping also unregisters: a source is registered again before each use.
  for (int32_t I = 0; I < TablesInfo->GetCount(); ++I) {
    std::string Schema, Name;
    SplitEntry(I, Schema, Name);
    if (!Name.empty()) C->DropVirtualTable(Schema.empty() ? "main" : Schema, Name);
  }
  C->CreatedCount = 0;
}

// ---------------------------------------------------------------------------
// TCRVirtualRecordSet

void TCRVirtualRecordSet::SetCommand(std::unique_ptr<TCRCommand> Value) {
  auto* C = Value ? dynamic_cast<TCRVirtualCommand*>(Value.get()) : nullptr;
  TSQLiteRecordSet::SetCommand(std::move(Value));
  VirtualCommand_ = C;
}

TCRVirtualConnection* TCRVirtualRecordSet::VirtualConnection() const {
  return VirtualCommand_ ? VirtualCommand_->VirtualConnection()
                         : dynamic_cast<TCRVirtualConnection*>(GetConnection());
}

void TCRVirtualRecordSet::CreateCommand() { SetCommand(New<TCRVirtualCommand>()); }

void TCRVirtualRecordSet::InternalPrepare() {
  try {
    if (auto* C = VirtualCommand()) C->CreateUsedTables();
    TSQLiteRecordSet::InternalPrepare();
  } catch (...) {
    TCRVirtualConnection* Conn = VirtualConnection();
    if (Conn && Conn->CreatedCount > 0)
      if (auto* C = VirtualCommand()) CatchAll([&] { C->DropUsedTables(); });
    throw;
  }
}

void TCRVirtualRecordSet::InternalOpen(bool NoDescribe) {
  try {
    if (!NoDescribe)
      if (auto* C = VirtualCommand()) C->CreateUsedTables();
    TSQLiteRecordSet::InternalOpen(NoDescribe);
  } catch (...) {
    TCRVirtualConnection* Conn = VirtualConnection();
    if (Conn && Conn->CreatedCount > 0)
      if (auto* C = VirtualCommand()) CatchAll([&] { C->DropUsedTables(); });
    throw;
  }
}

void TCRVirtualRecordSet::InternalClose() {
  TSQLiteRecordSet::InternalClose();
  if (auto* C = VirtualCommand()) C->DropUsedTables();
}

void TCRVirtualRecordSet::DoBeforeFetch(bool& Cancel) {
  TSQLiteRecordSet::DoBeforeFetch(Cancel);
  if (Reopening) return;
  TCRVirtualConnection* C = VirtualConnection();
  if (TSQLiteVirtualTables* T = C ? C->GetRegisteredTables() : nullptr)
    for (int32_t I = 0; I < T->Count(); ++I)
      if (TVirtualData* D = T->Get(I)->GetVirtualData()) D->BeforeFetch(false);
}

void TCRVirtualRecordSet::DoAfterFetch() {
  TSQLiteRecordSet::DoAfterFetch();
  TCRVirtualConnection* C = VirtualConnection();
  if (TSQLiteVirtualTables* T = C ? C->GetRegisteredTables() : nullptr)
    for (int32_t I = 0; I < T->Count(); ++I)
      if (TVirtualData* D = T->Get(I)->GetVirtualData()) D->AfterFetch();
}

uint16_t TCRVirtualRecordSet::GetDBTypeByName(const std::string& TypeName, int32_t& Length,
                                              int32_t& Scale) {
  uint16_t Code = TVirtualConverterManager::GetDBTypeByName(UpperCase(TypeName));
  if ((Code == vdtTime || Code == vdtDateTime || Code == vdtTimestamp) && Scale == -1) {
    // TIME(3) declares 3 fraction digits.
    Scale = Length;
    Length = -1;
  }
  if (Code == vdtProvider) {
    int32_t DT = 0, L = 0, S = 0;
    TCRVirtualConnection* C = VirtualConnection();
    if (C && C->FindSpecificType(TypeName, DT, L, S)) {
      Code = TVirtualConverterManager::GetDBTypeByDataType(uint16_t(DT));
      Length = L;
      Scale = S;
    }
  }
  return Code;
}

bool TCRVirtualRecordSet::TableBindsDeclaredTypes(const std::string& Database,
                                                  const std::string& Table) {
  // The sources give each column's values in its declared type; a table of
  // the engine's own or of an attached file is held by the engine.
  TCRVirtualConnection* C = VirtualConnection();
  TSQLiteVirtualTables* Tables = C ? C->GetRegisteredTables() : nullptr;
  if (!Tables) return false;
  const std::string Schema =
      Database.empty() || LowerCase(Database) == "main" ? C->SchemaKey(C->MainSchema)
                                                         : C->Quoted(Database);
  return Tables->Find(Schema, C->QuotedAsStored(Table)) != nullptr;
}

uint16_t TCRVirtualRecordSet::GetDBTypeByStorageClass(int32_t StorageClass) {
  return TVirtualConverterManager::GetDBType(StorageClass);
}

uint16_t TCRVirtualRecordSet::GetNullDBType() { return vdtNull; }

bool TCRVirtualRecordSet::IsFixedCharType(int32_t DBType) {
  return DBType == vdtChar || DBType == vdtWideChar;
}

uint16_t TCRVirtualRecordSet::GetDataTypeByDBType(int32_t DBType, uint16_t& SubDataType) {
  SubDataType = 0;
  if (DBType == vdtNumeric) {
    TCRConnection* C = GetConnection();
    const bool Fmt = (C && C->EnableFMTBCD) || (Command && Command->EnableFMTBCD);
    const bool Bcd = (C && C->EnableBCD) || (Command && Command->EnableBCD);
    return Fmt ? tcBcdFmt : Bcd ? tcBcd : tcReal64;
  }
  return TVirtualConverterManager::GetDataType(uint16_t(DBType));
}

// ---------------------------------------------------------------------------
// LIKE patterns

namespace {

// Recursive over the two zero-terminated texts; the depth is bounded by the
// pattern length (at most 255 bytes).
bool LikeMatch(const char* T, const char* P, bool Wild) {
  if (Wild && std::strcmp(P, "%") == 0) return true;
  if (!*T) return !*P;
  if (*P == '%' && Wild) return LikeMatch(T, P + 1, true) || LikeMatch(T + 1, P, true);
  if (*P == '\\') return LikeMatch(T, P + 1, false);
  if (*P == '_' && Wild) return LikeMatch(T + 1, P + 1, true);
  return *T == *P && LikeMatch(T + 1, P + 1, true);
}

}  // namespace

bool HasLikeWildcards(const std::string& Pattern) {
  if (Pattern.find('%') != std::string::npos) return true;
  for (size_t I = 0; I < Pattern.size(); ++I)
    if (Pattern[I] == '_' && (I == 0 || Pattern[I - 1] != '\\')) return true;
  return false;
}

bool MatchesLikePattern(const std::string& Text, const std::string& Pattern) {
  // Longer texts are cut to the 255 bytes the names of the catalog can have.
  const std::string T = Text.substr(0, 255), P = Pattern.substr(0, 255);
  return LikeMatch(T.c_str(), P.c_str(), true);
}

std::string StripLikePattern(const std::string& Pattern) {
  std::string R;
  for (size_t I = 0; I < Pattern.size(); ++I) {
    const char C = Pattern[I];
    if (C == '%') continue;
    if (C == '\\' && !(I > 0 && (Pattern[I - 1] == '\\' || Pattern[I - 1] == '\''))) continue;
    R += C;
  }
  return R;
}

}  // namespace ax
