// TCRCommand: the SQL text and its markers, statement kinds, properties and
// batch execution under a transaction or savepoint.
#include "provider/CRAccess.h"
#include "rtl/SysUtils.h"

namespace ax {

namespace {

constexpr int32_t kwAs = 102, kwDelete = 109, kwFrom = 117, kwInsert = 122, kwInto = 124,
                  kwReturning = 144, kwSelect = 148, kwUpdate = 154, kwWith = 157;
constexpr int32_t syClose = 9, syComma = 12, syColon = 16, syQuestion = 21, syAt = 22;

}  // namespace

TCRCommand::TCRCommand() = default;

TCRCommand::~TCRCommand() = default;

std::unique_ptr<TSQLInfo> TCRCommand::CreateSQLInfo() {
  return GetSQLInfoClass().Create(GetParserClass());
}

void TCRCommand::ProcessParam(AnsiStringBuilder&, TSQLParser&, TParamDesc*) {}

bool TCRCommand::SkipLexem(int32_t, int32_t) { return false; }

// Creates the helper command once and keeps it for the command's life. It comes from the
// connection's command class and shares the connection. Parsing is skipped because GetBatchSQL
// hands it FinalSQL, whose markers are already '?'. Throws when no connection is set.
void TCRCommand::CreateBatchCommand() {
  if (BatchCommand) return;
  if (!Connection) throw EAssertionFailed("Assertion failed: the command has no connection");
  BatchCommand = Connection->GetCommandClass().Create();
  BatchCommand->Owner = this;
  BatchCommand->SetConnection(Connection);
  BatchCommand->SetProp(pcSkipSQLParsing, true);
  BatchCommand->CommandStoredFlag_ = CommandStoredFlag_;
}

// The base sends the whole parsed text, whatever the count and offset.
void TCRCommand::GetBatchSQL(std::string& Text, int32_t, int32_t) { Text = FinalSQL; }

// Needs CreateBatchCommand first. SetSQL on the batch command resets its BatchIters to 1 and
// BatchOffset to 0, so the counts are assigned after it. RowsProcessed starts at 0 for this run.
void TCRCommand::InternalExecuteBatch(int32_t Iters, int32_t Offset) {
  if (!BatchCommand) throw EAssertionFailed("Assertion failed: no batch command");
  std::string Text;
  GetBatchSQL(Text, Iters, Offset);
  BatchCommand->SetSQL(Text);
  BatchCommand->BatchIters = Iters;
  BatchCommand->BatchOffset = Offset;
  BatchCommand->RowsProcessed = 0;
  BatchCommand->Execute();
}

TCRTableInfoClass TCRCommand::GetTableInfoClass() const {
  return ClassRefOf<TCRTableInfo, TCRTableInfo, TCRTablesInfo*>();
}

TSQLInfoClass TCRCommand::GetSQLInfoClass() const {
  return ClassRefOf<TSQLInfo, TSQLInfo, const TSQLParserClass&>();
}

TSQLParserClass TCRCommand::GetParserClass() const {
  RaiseFunctionMustBeOverriden("TCRCommand.GetParserClass");
}

TParamDescClass TCRCommand::GetParamDescClass() const {
  return ClassRefOf<TParamDesc, TParamDesc>();
}

// The rules collection of the type conversion layer is not there yet.
TCRMapRulesClass TCRCommand::GetMapRulesClass() const {
  return ClassRefOf<TCRMapRules, TCRMapRules>();
}

// The base SetCursorState raises, so Prepare only works in a provider that overrides it.
void TCRCommand::Prepare() { SetCursorState(csPrepared); }

void TCRCommand::Unprepare() {
  SetCursorState(csInactive);
  if (BatchCommand && BatchCommand->GetPrepared()) BatchCommand->Unprepare();
}

bool TCRCommand::GetPrepared() { AbstractError(); }
void TCRCommand::Execute() { AbstractError(); }
TCursorState TCRCommand::GetCursorState() { AbstractError(); }
void TCRCommand::SetCursorState(TCursorState) { AbstractError(); }

std::string TCRCommand::CreateProcCall(const std::string&, bool, bool) { AbstractError(); }

void TCRCommand::RaiseNotSupported(int32_t) { RaiseOperationNotSupported(); }

// A connection's info is shared and preferred. A command without a connection builds its own once
// and keeps it.
TSQLInfo* TCRCommand::GetSQLInfo() {
  if (Connection) return Connection->GetSQLInfo();
  if (!SQLInfo) SQLInfo = CreateSQLInfo();
  return SQLInfo.get();
}

void TCRCommand::AddParamInfo(const std::string& Name, int32_t Start, int32_t End,
                              TParamDesc* Param) {
  TDAParamInfo* Info = ParamsInfo.Add();
  Info->SQLName = Name;
  Info->StartPosition = Start;
  Info->EndPosition = End;
  Info->ParamRef = Param;
}

void TCRCommand::ReparseSQL() { ParseSQL(FinalSQL, SQL, &Params, ""); }

// The list takes the raw pointer after the unique_ptr releases it; with no list the command's own
// Params receive it.
TParamDesc* TCRCommand::AddParam(TParamDescs* List) {
  std::unique_ptr<TParamDesc> P = GetParamDescClass().Create();
  P->Owner = this;
  TParamDesc* Result = P.get();
  (List ? List : &Params)->Add(P.release());
  return Result;
}

// ---------------------------------------------------------------------------
// SQL text and markers

void TCRCommand::SetSQL(const std::string& Text) {
  // Marks the type unknown, so IsValidBatchSQL classifies the text again on demand, and restores
  // single-row batch counts.
  ParsedSQLType = qtUnparsed;
  BatchIters = 1;
  BatchOffset = 0;
  SetSQLCounter_ = 0;
  // The texts of a statement run earlier go with it: a long one is not
  // kept for the command's life.
  AssignText(SQL, Text);
  // With parsing skipped the text is used as given, markers and all, and Params and ParamsInfo are
  // left as they were.
  if (SkipSQLParsing_)
    AssignText(FinalSQL, Text);
  else
    ParseSQL(FinalSQL, Text, &Params, "");
}

void TCRCommand::ParseSQL(std::string& FinalText, const std::string& Text, TParamDescs* List,
                          const std::string& RenamePrefix) {
  ParamsInfo.Clear();
  if (ParamCheck && List) List->Clear();
  // Text with no ':' or '?' has no markers to rewrite and is copied unscanned; ParsedSQLType is
  // not touched on this path.
  if (Text.find(':') == std::string::npos && Text.find('?') == std::string::npos) {
    AssignText(FinalText, Text);
    return;
  }
  ParsedSQLType = qtUnknown;
  TSQLInfo* Info = GetSQLInfo();
  const char LeftQ = Info->LeftQuote(), RightQ = Info->RightQuote();
  // Room for the rewritten text is half again the input size, capped at INT32_MAX / 2, so a
  // 100-character text starts with 150.
  int64_t Cap = int64_t(Text.size()) + int64_t(Text.size()) / 2;
  AnsiStringBuilder Builder(int32_t(std::min<int64_t>(Cap, INT32_MAX / 2)));
  std::unique_ptr<TSQLParser> Parser = GetParserClass().Create(Text);
  // Blanks are returned as lexems because a blank can end an unnamed marker.
  Parser->OmitBlank = false;
  Parser->OmitComment = true;
  Parser->QuotedString = true;
  Parser->DecimalSeparator = '.';

  // Start is the first input position not yet copied. Text between markers is copied in ranges, so
  // the output keeps the input's spacing.
  int64_t Start = Parser->GetCurrPos();
  int32_t MarkerNo = 0;
  int32_t PrevCode = lxEnd;
  bool WithSeen = false;
  std::string Lexem;
  for (;;) {
    int32_t Code = Parser->GetNext(Lexem);
    if (Code == lxEnd) break;
    // For a marker, the text before it is copied and MarkerStep writes the replacement and
    // consumes the name. Copying then resumes after what the step consumed. "insert into t values
    // (:a, ?)" becomes "insert into t values (?, ?)" with names a and p1.
    if (Code == syColon || Code == syQuestion) {
      int64_t MarkerPos = Parser->GetCurrPos() - 1;
      if (MarkerPos > Start)
        Builder.AppendRange(Text, int32_t(Start), int32_t(MarkerPos - Start));
      MarkerStep(*Parser, Builder, List, RenamePrefix, PrevCode, MarkerNo, LeftQ, RightQ);
      ++MarkerNo;
      Start = Parser->GetCurrPos();
      PrevCode = Code;
      continue;
    }
    // The first keyword that settles the type wins. WITH alone does not settle it, but a later AS
    // after it makes the statement a select.
    if (ParsedSQLType == qtUnknown) {
      switch (Code) {
        case kwSelect: ParsedSQLType = qtSelect; break;
        case kwInsert: ParsedSQLType = qtInsert; break;
        case kwUpdate: ParsedSQLType = qtUpdate; break;
        case kwDelete: ParsedSQLType = qtDelete; break;
        case kwWith: WithSeen = true; break;
        case kwAs:
          if (WithSeen) ParsedSQLType = qtSelect;
          break;
        default:
          if (Info->IsCursorKeyword(Code)) ParsedSQLType = qtCursor;
      }
    } else if (Code == kwReturning && Info->IsReturningSupported()) {
      if (ParsedSQLType == qtInsert)
        ParsedSQLType = qtInsertReturning;
      else if (ParsedSQLType == qtUpdate)
        ParsedSQLType = qtUpdateReturning;
    }
    PrevCode = Code;
  }
  if (int64_t(Text.size()) > Start)
    Builder.AppendRange(Text, int32_t(Start), int32_t(int64_t(Text.size()) - Start));
  FinalText = Builder.ToString();
}

void TCRCommand::MarkerStep(TSQLParser& Parser, AnsiStringBuilder& Builder, TParamDescs* List,
                            const std::string& RenamePrefix, int32_t PrevCode,
                            int32_t MarkerNo, char LeftQ, char RightQ) {
  std::string Lexem;
  // The lexem after the marker decides. An optional '@' comes first. Then comes either a name
  // (identifier or number) or a lexem that ends an unnamed marker (comma, closing symbol, blank or
  // end of text).
  int32_t Code = Parser.GetNextNoKeyword(Lexem);
  bool At = false;
  if (Code == syAt) {
    At = true;
    Code = Parser.GetNextNoKeyword(Lexem);
  }
  bool Unnamed = Code == syComma || Code == syClose || Code == lxBlank || Code == lxEnd;
  bool Named = Code == lxIdent || Code == lxNumber;
  // Anything else, or a lexem the provider's SkipLexem rejects, makes no parameter: ':', any '@'
  // and the lexem are written back.
  if (!(Unnamed || Named) || SkipLexem(Code, PrevCode)) {
    Builder.AppendChar(':');
    if (At) Builder.AppendChar('@');
    Builder.Append(Lexem);
    return;
  }
  std::string Name;
  if (Unnamed) {
    // Unnamed markers are named by their index among all marker characters, so the third becomes
    // p2. The ending lexem is pushed back so the main loop copies it with the following text.
    Name = "p" + IntToStr(MarkerNo);
    if (Code != lxEnd) Parser.BackToLastLexem();
  } else {
    Name = At ? "@" + Lexem : Lexem;
    // A number followed directly by an identifier forms one name, so ":2nd" gives "2nd".
    if (Code == lxNumber) {
      std::string Next;
      if (Parser.GetNextNoKeyword(Next) == lxIdent)
        Name += Next;
      else
        Parser.BackToLastLexem();
    }
    if (Name.size() >= 2 && Name.front() == LeftQ && Name.back() == RightQ)
      Name = Name.substr(1, Name.size() - 2);
  }
  // Without a list the marker is renamed, not turned into '?': with prefix "P_", ":a" becomes
  // "P_a", and no ParamsInfo entry is made.
  if (!List) {
    Builder.Append(RenamePrefix);
    Builder.Append(Name);
    return;
  }
  TParamDesc* Param = nullptr;
  // With ParamCheck each marker adds a parameter, a repeated name included. Otherwise the Nth
  // marker takes the Nth existing parameter, or none when the list is shorter.
  if (ParamCheck) {
    Param = AddParam(List);
    Param->SetName(Name);
  } else {
    int32_t I = ParamsInfo.Count();
    if (I < List->Count()) Param = List->GetItem(I);
  }
  // This is the 1-based span of the written '?': with 21 characters already written, StartPos is
  // 22 and EndPos 23.
  int32_t StartPos = Builder.Length() + 1;
  Builder.AppendChar('?');
  int32_t EndPos = Builder.Length() + 1;
  AddParamInfo(Name, StartPos, EndPos, Param);
  ProcessParam(Builder, Parser, Param);
}

void TCRCommand::ParseSQLType() { ParsedSQLType = ParseSQLTypeOf(FinalSQL); }

// Classifies by the first non-blank lexem only, and also stores the result in ParsedSQLType.
TParsedSQLType TCRCommand::ParseSQLTypeOf(const std::string& Text) {
  ParsedSQLType = qtUnknown;
  TSQLInfo* Info = GetSQLInfo();
  std::unique_ptr<TSQLParser> Parser = GetParserClass().Create(Text);
  Parser->OmitBlank = true;
  Parser->OmitComment = true;
  Parser->QuotedString = true;
  Parser->DecimalSeparator = '.';
  std::string Lexem;
  int32_t Code = Parser->GetNext(Lexem);
  switch (Code) {
    case kwDelete:
      ParsedSQLType = qtDelete;
      break;
    case kwInsert:
    case kwUpdate:
      ParsedSQLType = Code == kwInsert ? qtInsert : qtUpdate;
      if (Info->IsReturningSupported() && Parser->ToLexem(kwReturning, false) == kwReturning)
        ParsedSQLType = Code == kwInsert ? qtInsertReturning : qtUpdateReturning;
      break;
    case kwWith:
      ParsedSQLType = qtSelect;
      break;
    // A SELECT with INTO before or after its FROM is a select-into. One with neither FROM nor INTO
    // is classed qtSelectProc.
    case kwSelect: {
      ParsedSQLType = qtSelect;
      int32_t Found = Parser->ToAnyLexem({kwFrom, kwInto}, false);
      if (Found == kwInto)
        ParsedSQLType = qtSelectInto;
      else if (Found == kwFrom) {
        if (Parser->ToLexem(kwInto, false) == kwInto) ParsedSQLType = qtSelectInto;
      } else
        ParsedSQLType = qtSelectProc;
      break;
    }
    default:
      if (Code != lxEnd && Info->IsCursorKeyword(Code)) ParsedSQLType = qtCursor;
  }
  return ParsedSQLType;
}

// Only insert, update and delete forms may be batched. The type is parsed from FinalSQL on first
// use after SetSQL.
bool TCRCommand::IsValidBatchSQL() {
  if (ParsedSQLType == qtUnparsed) ParseSQLType();
  switch (ParsedSQLType) {
    case qtInsert:
    case qtUpdate:
    case qtDelete:
    case qtInsertReturning:
    case qtUpdateReturning:
      return true;
    default:
      return false;
  }
}

// ---------------------------------------------------------------------------
// Batches

void TCRCommand::ExecuteBatch(int32_t Iters, int32_t Offset) {
  if (!IsValidBatchSQL()) throw Exception(SNotAllowableBulkSQL);
  // A negative count or offset addresses no rows at all.
  if (Iters < 0 || Offset < 0) throw Exception(SInvalidBatchParamsCount);
  // Only the first parameter's array size bounds the batch, and the sum is taken in 64 bits so it
  // cannot overflow. Offset 8 with 3 iterations over arrays of 10 gives 11 and is rejected. With
  // no parameters nothing is checked.
  if (Params.Count() > 0 &&
      int64_t(Offset) + int64_t(Iters) > int64_t(Params.GetItem(0)->GetArraySize()))
    throw Exception(SInvalidBatchParamsCount);
  CreateBatchCommand();
  TCRTransaction* Trans = Connection->GetInternalTransaction();
  const bool InTrans = Trans->Active;
  // An already active transaction is locked for the batch. The guard below unlocks it on every
  // exit, exceptions included, and only if it was locked here.
  if (InTrans) Trans->DoLock();
  struct TUnlock {
    TCRTransaction* T;
    bool Locked;
    ~TUnlock() {
      if (Locked) T->Unlock();
    }
  } Unlock{Trans, InTrans};

  std::string SavepointName;
  // When the provider will run a count other than the one asked for, the batch also gets a
  // transaction of its own, or a savepoint inside the caller's.
  const int32_t N = GetBatchIters(Iters);
  bool Began = false;
  try {
    if ((NeedBatchTransaction() || N != Iters) && !InTrans) {
      Trans->StartTransaction();
      Began = true;
    }
    if ((NeedBatchSavepoint() || N != Iters) && Trans->Active && InTrans) {
      // The name is built from the command's address in 16 hex digits, so savepoints of different
      // live commands do not clash.
      SavepointName = "SAVEPOINT_BU_" + IntToHex(uint64_t(reinterpret_cast<uintptr_t>(this)), 16);
      Trans->Savepoint(SavepointName);
    }
    InternalExecuteBatch(Iters, Offset);
    // The batch's savepoint ends with it: a transaction that runs many
    // batches would otherwise pile them up, each keeping the pages its
    // batch changed until the transaction ends.
    if (!SavepointName.empty()) Trans->ReleaseSavepoint(SavepointName);
    // Only a transaction started here is committed; the caller's stays open.
    if (Trans->Active && !InTrans) Trans->Commit();
  } catch (...) {
    // On failure the work goes back to the savepoint, or the transaction begun here is rolled
    // back. Errors from this undo are swallowed so the batch's own exception is the one rethrown.
    try {
      if ((NeedBatchTransaction() || NeedBatchSavepoint()) && Trans->Active) {
        if (!SavepointName.empty()) {
          Trans->RollbackToSavepoint(SavepointName);
          Trans->ReleaseSavepoint(SavepointName);
        } else if (!InTrans)
          Trans->Rollback();
      } else if (Began && Trans->GetInTransaction()) {
        // The engine ended the batch's own transaction (a conflict clause
        // that rolls back), yet the connection still holds some of it: the
        // batch failed alone, so what is left of its transaction goes too.
        Trans->Rollback();
      }
    } catch (...) {
    }
    if (AfterExecute) AfterExecute(false);
    throw;
  }
  if (AfterExecute) AfterExecute(true);
}

// ---------------------------------------------------------------------------
// Properties

bool TCRCommand::SetProp(int32_t Prop, const Variant& Value) {
  switch (Prop) {
    case pcAutoCommit: AutoCommit = Value.AsBoolean(); break;
    case pcParamCheck: {
      bool V = Value.AsBoolean();
      // Turning ParamCheck on for a command that already has text reparses it, so Params are
      // rebuilt from the markers; turning it off keeps the current ones.
      bool Reparse = V && !ParamCheck && !SQL.empty();
      ParamCheck = V;
      if (Reparse) ReparseSQL();
      break;
    }
    case pcSkipSQLParsing: SkipSQLParsing_ = Value.AsBoolean(); break;
    case pcQuoteNames: QuoteNames_ = Value.AsBoolean(); break;
    case pcEnableBCD: EnableBCD = Value.AsBoolean(); break;
    case pcEnableFMTBCD: EnableFMTBCD = Value.AsBoolean(); break;
    case pcCommandFixedTrue: break;
    case pcCommandStoredFlag: CommandStoredFlag_ = Value.AsBoolean(); break;
    case pcCommandFixedTwo: break;
    case pcRowsProcessed: break;
    case pcIgnoredCount: break;
    case pcIgnoredFlag: break;
    case pcBatchIters: BatchIters = Value.AsInteger(); break;
    case pcBatchOffset: BatchOffset = Value.AsInteger(); break;
    default:
      RaiseInvalidProp("TCRCommand.SetProp", Prop);
  }
  return true;
}

bool TCRCommand::GetProp(int32_t Prop, Variant& Value) {
  Value.Clear();
  switch (Prop) {
    case pcParamCheck: Value = ParamCheck; break;
    case pcSkipSQLParsing: Value = SkipSQLParsing_; break;
    case pcQuoteNames: Value = QuoteNames_; break;
    case pcCommandFixedTrue: Value = true; break;
    case pcCommandStoredFlag: Value = CommandStoredFlag_; break;
    case pcCommandFixedFalse: Value = false; break;
    case pcCommandSecondFixedFalse: Value = false; break;
    case pcCommandFixedTwo: Value = int32_t(2); break;
    case pcRowsProcessed: Value = RowsProcessed; break;
    case pcIgnoredCount: Value = int32_t(0); break;
    case pcIgnoredFlag: Value = false; break;
    default:
      RaiseInvalidProp("TCRCommand.GetProp", Prop);
  }
  return true;
}

}  // namespace ax
