// TSQLiteCommand: markers, statement-by-statement preparation, parameter
// binding and execution; TSQLiteTypes.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string_view>
#include <unordered_map>

#include "core/CRDataUtils.h"
#include "core/CREncoding.h"
#include "core/CRFunctions.Text.h"
#include "core/CRTimeStamp.h"
#include "core/CRVectors.h"
#include "sqlite/LiteClassesVirtual.Vector.h"
#include "rtl/DateUtils.h"
#include "rtl/SysUtils.h"
#include "rtl/Threads.h"
#include "sqlite/LiteClassesVirtual.h"
#include "sqlite/LiteDataTypeMapVirtual.h"
#include "sqlite/LiteParserVirtual.h"
#include "sqlite/LiteStaticVirtual.h"

namespace ax {

namespace {

constexpr int32_t kwAs = 102, kwDelete = 109, kwInsert = 122, kwSelect = 148, kwUpdate = 154,
                  kwWith = 157;
constexpr int32_t syOpen = 8, syClose = 9, syColon = 16, syQuestion = 21, syAt = 22,
                  syBackslash = 24;

// Words after PRAGMA that make it return rows although the engine reports
// no result columns before the first step.
bool IsRowPragmaWord(const std::string& Lexem) {
  const std::string L = LowerCase(Lexem);
  return L == "table_info" || L == "index_list" || L == "index_info" ||
         L == "foreign_key_list" || L == "database_list";
}

// True for the main verb of a statement that changes rows.
bool IsChangeVerb(const std::string& W) {
  return W == "INSERT" || W == "UPDATE" || W == "DELETE" || W == "REPLACE";
}

char FirstSeparator(const std::string& Format, char Default) {
  for (char C : Format)
    if (C == '-' || C == '.' || C == '/' || C == ':' || C == '\\') return C;
  return Default;
}

constexpr int32_t kUtf8BufferSize = 262145;
constexpr int32_t kMaxBufferedUnits = 65536;

}  // namespace

TStatementVerb FindStatementVerb(const char* P, const char* End) {
  if (!P || P >= End) return {};
  std::unique_ptr<TSQLParser> Parser = LiteParserClass().Create(std::string(P, size_t(End - P)));
  Parser->OmitBlank = true;
  Parser->OmitComment = true;
  Parser->QuotedString = true;
  Parser->Uppercase = true;
  std::string Lexem;
  auto Here = [&] {
    return TStatementVerb{UpperCase(Lexem), size_t(std::max<int64_t>(Parser->GetPrevPos(), 0))};
  };
  // The engine skips empty statements before the first one it runs, so
  // ";COMMIT" is a COMMIT.
  int32_t Code;
  do Code = Parser->GetNext(Lexem);
  while (Code != lxEnd && Lexem == ";");
  if (Code == lxEnd) return {};
  if (Code != kwWith) return Here();
  int32_t Depth = 0;
  while ((Code = Parser->GetNext(Lexem)) != lxEnd) {
    if (Code == syOpen) {
      ++Depth;
    } else if (Code == syClose) {
      --Depth;
    } else if (Depth == 0 && Code != lxString) {
      TStatementVerb V = Here();
      if (IsChangeVerb(V.Word) || V.Word == "SELECT" || V.Word == "VALUES") return V;
    }
  }
  return {};
}

const TStatementVerb& TStatementVerbMemo::Of(const char* P, const char* End) {
  const size_t N = P && P < End ? size_t(End - P) : 0;
  if (!Known_ || Text_.size() != N || (N > 0 && Text_.compare(0, N, P, N) != 0)) {
    Verb_ = FindStatementVerb(P, End);
    // A long text run once is not kept for the command's life.
    AssignText(Text_, std::string_view(N > 0 ? P : "", N));
    Known_ = true;
  }
  return Verb_;
}

// ---------------------------------------------------------------------------
// TSQLiteTypes

int32_t TSQLiteTypes::GetStorageClass(uint16_t DataType, bool& IsDateTime) {
  IsDateTime = false;
  switch (DataType) {
    case tcSInt8: case tcSInt16: case tcSInt32: case tcSInt64: case tcUInt16: case tcUInt32:
    case tcBool:
      return SQLITE_INTEGER;
    case tcReal64: case tcMoney: case tcBcd: case tcBcdFmt:
      return SQLITE_FLOAT;
    case tcDate: case tcTimeOfDay: case tcDateTimeVal: case tcSqlStamp:
      IsDateTime = true;
      return SQLITE_TEXT;
    case tcBinFixed: case tcBinVar: case tcLobBinary:
      return SQLITE_BLOB;
    default:
      return SQLITE_TEXT;
  }
}

uint16_t TSQLiteTypes::GetVariantDataType(uint16_t VarType) {
  switch (VarType) {
    case varSmallint: return tcSInt16;
    case varInteger: return tcSInt32;
    case varSingle: case varDouble: return tcReal64;
    case varCurrency: return tcMoney;
    case varDate: return tcDateTimeVal;
    case varBoolean: return tcBool;
    case varShortInt: case varByte: return tcSInt8;
    case varWord: return tcUInt16;
    case varLongWord: return tcUInt32;
    case varInt64: return tcSInt64;
    case 257: return tcBinFixed;
    case varArray | varByte: case 16384: return tcBinVar;
    default: return 0;
  }
}

namespace {

// "yyyy-mm-dd" and, with the time, " hh:nn:ss" and the milliseconds as
// FractionToText writes them (FractionDigits digits, trailing zeros dropped)
// appended; false for a day outside the calendar. Written digit by digit
// from one split of D into day and millisecond: the same text as the format
// strings below without parsing a format for every value. With Noted, a
// text in the engine's plain form is noted there with its reading, which
// the same split gives: the day and the whole seconds composed as reading
// them does, and the milliseconds as the fraction (written as three digits
// when FractionDigits is 3). Years below 100 read through the two-digit
// year window and are not noted.
bool WriteDateTimeText(std::string& Text, TDateTime D, bool WithTime, int32_t FractionDigits,
                       TPlainDateTexts* Noted) {
  const TTimeStamp TS = DateTimeToTimeStamp(D);
  if (TS.Date < 1 || TS.Date > MaxDayNumber) return false;
  uint16_t Y, Mo, Dd;
  DecodeDayNumber(TS.Date, Y, Mo, Dd);
  char B[40];
  auto Two = [&](char* P, unsigned V) {
    P[0] = char('0' + V / 10 % 10);
    P[1] = char('0' + V % 10);
  };
  B[0] = char('0' + Y / 1000 % 10);
  B[1] = char('0' + Y / 100 % 10);
  Two(B + 2, Y % 100);
  B[4] = '-';
  Two(B + 5, Mo);
  B[7] = '-';
  Two(B + 8, Dd);
  size_t N = 10;
  if (WithTime) {
    const uint32_t T = uint32_t(TS.Time);
    const uint32_t Ms = T % 1000, S = T / 1000 % 60, Mi = T / 60000 % 60, H = T / 3600000;
    B[10] = ' ';
    Two(B + 11, H);
    B[13] = ':';
    Two(B + 14, Mi);
    B[16] = ':';
    Two(B + 17, S);
    N = 19;
    if (Ms != 0 && FractionDigits > 0 && FractionDigits <= 9) {
      // The milliseconds padded on the left to FractionDigits digits (never
      // cut to fewer than their own).
      const int32_t Own = Ms >= 100 ? 3 : Ms >= 10 ? 2 : 1;
      const int32_t Width = std::max(FractionDigits, Own);
      char Digits[10];
      uint32_t V = Ms;
      for (int32_t I = Width - 1; I >= 0; --I) {
        Digits[I] = char('0' + V % 10);
        V /= 10;
      }
      int32_t Len = Width;
      while (Len > 0 && Digits[Len - 1] == '0') --Len;
      B[N++] = FormatSettings().DecimalSeparator;
      for (int32_t I = 0; I < Len; ++I) B[N++] = Digits[I];
    } else if (Ms != 0 && FractionDigits != 0) {
      return false;
    }
  }
  Text.assign(B, N);
  if (Noted && Y >= 100) {
    const TDateTime Day = static_cast<double>(TS.Date - DateDelta);
    if (!WithTime) {
      Noted->Note(Text, Day, 0);
    } else {
      const uint32_t T = uint32_t(TS.Time), Ms = T % 1000;
      if (Ms == 0 || (FractionDigits == 3 && FormatSettings().DecimalSeparator == '.')) {
        const TDateTime Time = int32_t(T - Ms) / static_cast<double>(MSecsPerDay);
        Noted->Note(Text, ComposeDateTime(Day, Time), Ms * 1000);
      }
    }
  }
  return true;
}

}  // namespace

void TSQLiteTypes::DateTimeValueToText(std::string& Text, uint16_t DataType,
                                       int32_t FractionDigits, TDateTime D,
                                       TPlainDateTexts* Noted) {
  auto AppendMs = [&] {
    if (FractionDigits == 0) return;
    uint16_t H, M, S, Ms;
    DecodeTime(D, H, M, S, Ms);
    std::string F;
    FractionToText(F, Ms, uint16_t(FractionDigits));
    Text += F;
  };
  // The two common forms are written digit by digit. A day outside the
  // calendar takes the formatting path, which reports it.
  if (DataType == tcDate && WriteDateTimeText(Text, D, false, 0, Noted)) return;
  if (DataType == tcDateTimeVal && WriteDateTimeText(Text, D, true, FractionDigits, Noted))
    return;
  switch (DataType) {
    case tcDate: Text = FormatDateTime("yyyy-mm-dd", D); break;
    case tcTimeOfDay:
      Text = FormatDateTime("hh':'nn':'ss", D);
      AppendMs();
      break;
    default:
      Text = FormatDateTime("yyyy-mm-dd hh':'nn':'ss", D);
      AppendMs();
      break;
  }
}

void TSQLiteTypes::DateTimeToText(std::string& Text, uint16_t DataType, int32_t FractionDigits,
                                  const Variant& Value) {
  switch (DataType) {
    case tcDate:
    case tcTimeOfDay:
    case tcDateTimeVal: DateTimeValueToText(Text, DataType, FractionDigits, Value.AsDateTime()); break;
    case tcSqlStamp: {
      TSQLTimeStamp TS = VariantToSQLTimeStamp(Value);
      Text = FormatDateTime("yyyy-mm-dd hh':'nn':'ss",
                            MakeDateTime(TS.Year, TS.Month, TS.Day, TS.Hour, TS.Minute, TS.Second, 0));
      std::string F;
      FractionToText(F, TS.Fraction, 3);
      Text += F;
      break;
    }
    case tcSqlStampTz: {
      TSQLTimeStampOffset TS;
      VariantToSQLTimeStampOffset(TS, Value);
      Text = FormatDateTime("yyyy-mm-dd hh':'nn':'ss",
                            MakeDateTime(TS.Year, TS.Month, TS.Day, TS.Hour, TS.Minute, TS.Second, 0));
      std::string F, Z;
      FractionToText(F, TS.Fraction, 3);
      ZoneOffsetToText(Z, TS.ZoneHour, TS.ZoneMinute, ':');
      Text += F;
      if (!Z.empty()) Text += " " + Z;
      break;
    }
    default: Text = Value.AsString();
  }
}

void TSQLiteTypes::VariantToBytes(TBytes& Bytes, const Variant& Value,
                                  sqlite3_destructor_type& Destructor) {
  Destructor = SQLITE_TRANSIENT;
  if (Value.VarType() == (varArray | varByte)) {
    const TVarArray* A = Value.VArray();
    Bytes.assign(A->Bytes(), A->Bytes() + A->ElementCount());
  } else if (Value.VarType() == varSharedObject) {
    auto* Blob = dynamic_cast<TBlob*>(TSharedObject::FromVariant(Value));
    if (!Blob) throw Exception(SCannotConvertType);
    Blob->Defrag();
    Bytes = Blob->GetAsBytes();
  } else {
    Bytes = Encoding::GetDefault()->GetBytes(Value.AsString());
  }
}

void TSQLiteTypes::VariantToText(std::string& Text, const Variant& Value) {
  const bool Uni = Connection && Connection->UseUnicode;
  if (Value.VarType() == varSharedObject) {
    auto* Blob = dynamic_cast<TBlob*>(TSharedObject::FromVariant(Value));
    if (!Blob) throw Exception(SCannotConvertType);
    if (Uni)
      Connection->EncodeWideString(Text, Blob->GetAsWideString());
    else if (Connection)
      Connection->EncodeString(Text, Blob->GetAsAnsiString());
    else
      Text = Blob->GetAsAnsiString();
    return;
  }
  if (Uni)
    Connection->EncodeWideString(Text, Value.AsWideString());
  else if (Connection)
    Connection->EncodeString(Text, Value.AsString());
  else
    Text = Value.AsString();
}

// ---------------------------------------------------------------------------
// TSQLiteCommand

TSQLiteCommand::TSQLiteCommand() = default;

TSQLiteCommand::~TSQLiteCommand() {
  try {
    Unprepare();
  } catch (...) {
  }
}

TSQLParserClass TSQLiteCommand::GetParserClass() const { return LiteParserClass(); }

TParamDescClass TSQLiteCommand::GetParamDescClass() const {
  return ClassRefOf<TSQLiteParamDesc, TParamDesc>();
}

TCRMapRulesClass TSQLiteCommand::GetMapRulesClass() const {
  return ClassRefOf<TLiteMapRules, TCRMapRules>();
}

TSQLite3API& TSQLiteCommand::API() const {
  if (!SQLiteConnection) throw Exception(SConnectionNotDefined);
  return *SQLiteConnection->GetAPI();
}

void TSQLiteCommand::CheckResultCode(int32_t ResultCode) {
  if (ResultCode == SQLITE_OK) return;
  if (!SQLiteConnection) throw ESQLiteError(ResultCode, TSQLite3API::ErrorCodeToText(ResultCode));
  SQLiteConnection->Check(ResultCode);
}

void TSQLiteCommand::SetConnection(TCRConnection* Value) {
  if (Value == Connection) return;
  TCRCommand::SetConnection(Value);
  SQLiteConnection = dynamic_cast<TSQLiteConnection*>(Value);
}

void TSQLiteCommand::SetSQL(const std::string& Text) {
  // A statement prepared from another text is not this text's statement:
  // left prepared, the next execution would run it instead.
  if (Statement && Text != SQL) Unprepare();
  TCRCommand::SetSQL(Text);
  StatementTail = nullptr;
  RemainingLength = 0;
}

std::string TSQLiteCommand::CreateProcCall(const std::string&, bool, bool) {
  throw Exception(SStoredProcNotSupported);
}

void TSQLiteCommand::BreakExec() {
  if (CursorState != csInactive && SQLiteConnection) SQLiteConnection->Interrupt();
}

bool TSQLiteCommand::SetProp(int32_t Prop, const Variant& Value) {
  return TCRCommand::SetProp(Prop, Value);
}

bool TSQLiteCommand::GetProp(int32_t Prop, Variant& Value) {
  switch (Prop) {
    case pcRowsAffected: Value = RowsAffected; return true;
    case pcLastInsertId:
      Value = SQLiteConnection ? SQLiteConnection->LastInsertId : int64_t(0);
      return true;
    default: return TCRCommand::GetProp(Prop, Value);
  }
}

// ---------------------------------------------------------------------------
// Markers

namespace {

// The greatest parameter number of an engine that cannot be asked for its
// own (the engine's default limit).
constexpr int64_t kDefaultMaxParameterNumber = 32766;
// The engine's limit code of the greatest parameter number.
constexpr int kLimitVariableNumber = 9;

// Whether an unquoted name (of letters, digits and "_") starts at At in Text.
bool StartsName(const std::string& Text, int64_t At) {
  if (At < 0 || At >= int64_t(Text.size())) return false;
  const unsigned char C = static_cast<unsigned char>(Text[size_t(At)]);
  return std::isalnum(C) || C == '_' || C >= 0x80;
}

// The number of a numbered marker whose digits start at At (just after its
// "?"), consuming them from Parser; 0, consuming nothing, when the digits
// are not the whole next lexem or the number lies outside the engine's
// range, 1 to Max (the engine then reads the text as written, and names its
// range).
int64_t MarkerNumber(TSQLParser& Parser, const std::string& Text, int64_t At, int64_t Max) {
  if (At >= int64_t(Text.size()) || !std::isdigit(static_cast<unsigned char>(Text[size_t(At)])))
    return 0;
  int64_t End = At;
  int64_t N = 0;
  while (End < int64_t(Text.size()) && std::isdigit(static_cast<unsigned char>(Text[size_t(End)]))) {
    if (N <= Max) N = N * 10 + (Text[size_t(End)] - '0');
    ++End;
  }
  if (N < 1 || N > Max) return 0;
  std::string Lexem;
  Parser.GetNextNoKeyword(Lexem);
  if (Parser.GetCurrPos() != End) {
    Parser.BackToLastLexem();
    return 0;
  }
  return N;
}

}  // namespace

void TSQLiteCommand::ParseSQL(std::string& FinalText, const std::string& Text, TParamDescs* List,
                              const std::string&) {
  PragmaReturnsRows = false;
  ParsedSQLType = qtUnknown;
  AssignText(FinalText, Text);
  ParamsInfo.Clear();
  if (!List) throw Exception(SParamsCannotBeNil);
  if (ParamCheck) List->Clear();

  TSQLInfo* Info = GetSQLInfo();
  std::unique_ptr<TSQLParser> Parser = GetParserClass().Create(Text);
  Parser->OmitBlank = true;
  Parser->OmitComment = true;
  Parser->QuotedString = true;
  Parser->DecimalSeparator = '.';

  std::string Out;
  Out.reserve(Text.size());
  int64_t Copied = 0;  // bytes of Text already in Out
  // Markers are numbered as the engine numbers them, and descriptor i is
  // parameter i + 1: a "?" takes the number after the greatest so far;
  // "?NNN" is parameter NNN (the numbers below a new greatest one each take
  // a descriptor named by its number); a name takes the next number where
  // it first stands and keeps it, ":a", "@a" and "$a" being three names.
  // Names are compared with ASCII letters folded, as SameText compares.
  std::vector<std::string> NumberNames;  // the descriptor name of each number
  std::unordered_map<std::string, int32_t> Seen;  // sign and folded name -> number - 1
  auto Folded = [](std::string S) {
    for (char& Ch : S)
      if (Ch >= 'a' && Ch <= 'z') Ch = char(Ch - 'a' + 'A');
    return S;
  };
  auto NewNumber = [&](const std::string& Name) {
    NumberNames.push_back(Name);
    if (ParamCheck) AddParam(List)->SetName(Name);
    return int32_t(NumberNames.size() - 1);
  };
  // Numbered markers reach as far as the engine takes them: its limit, as
  // built or as set on the connection.
  int64_t MaxNumber = kDefaultMaxParameterNumber;
  if (SQLiteConnection && SQLiteConnection->GetAPI() && SQLiteConnection->GetAPI()->Handle &&
      IsEntryLinked(SQLiteConnection->GetAPI()->sqlite3_limit)) {
    const int Limit = SQLiteConnection->GetAPI()->sqlite3_limit(SQLiteConnection->GetAPI()->Handle,
                                                                kLimitVariableNumber, -1);
    if (Limit > 0) MaxNumber = Limit;
  }
  int32_t Positional = 0;
  int32_t PrevCode = lxEnd;
  bool First = true;
  bool PragmaCheck = false;
  std::string Lexem;
  for (;;) {
    int32_t Code = Parser->GetNext(Lexem);
    if (Code == lxEnd) break;
    if (First) {
      First = false;
      switch (Code) {
        case kwDelete: ParsedSQLType = qtDelete; break;
        case kwInsert: ParsedSQLType = qtInsert; break;
        case kwSelect: case kwWith: ParsedSQLType = qtSelect; break;
        case kwUpdate: ParsedSQLType = qtUpdate; break;
        case lxPRAGMA: PragmaCheck = true; PrevCode = Code; continue;
        default: break;
      }
    }
    if (Code == lxPRAGMA) {
      PragmaCheck = true;
    } else if (PragmaCheck && IsRowPragmaWord(Lexem)) {
      ParsedSQLType = qtCursor;
      PragmaReturnsRows = true;
    }
    // "@name" and "$name" are named parameters as ":name" is, the name
    // right after the sign. The lexer reads "$name" as one identifier (no
    // name of the engine begins with "$"; inside one, as in a$b, it is part
    // of the name).
    const bool AtMarker = Code == syAt && StartsName(Text, Parser->GetCurrPos());
    const bool DollarMarker = Code == lxIdent && Lexem.size() > 1 && Lexem[0] == '$';
    if (Code == syColon || Code == syQuestion || AtMarker || DollarMarker) {
      const int64_t MarkerStart = Parser->GetCurrPos() - (DollarMarker ? int64_t(Lexem.size()) : 1);
      std::string Name;
      std::string Written;  // the marker as the engine gets it
      bool IsMarker = false;
      int64_t Number = 0;
      int32_t At = -1;  // the marker's number - 1
      // A named marker's number, its sign telling the name apart.
      const auto Named = [&](char Sign) {
        const std::string Key = Sign + Folded(Name);
        auto It = Seen.find(Key);
        if (It != Seen.end()) return It->second;
        const int32_t R = NewNumber(Name);
        Seen.emplace(Key, R);
        return R;
      };
      if (DollarMarker) {
        Name = Text.substr(size_t(MarkerStart + 1), Lexem.size() - 1);
        Written = "?";
        IsMarker = true;
        At = Named('$');
      } else if (Code == syQuestion && PrevCode != syBackslash &&
                 (Number = MarkerNumber(*Parser, Text, MarkerStart + 1, MaxNumber)) > 0) {
        // ?NNN is parameter NNN wherever it stands: a row of values gives it
        // its NNN-th value.
        Written = "?";
        IsMarker = true;
        while (int64_t(NumberNames.size()) < Number)
          NewNumber(IntToStr(int64_t(NumberNames.size()) + 1));
        At = int32_t(Number - 1);
        Name = NumberNames[size_t(At)];
      } else if (Code == syQuestion && PrevCode != syBackslash) {
        Name = "p" + IntToStr(++Positional);
        Written = "?";
        IsMarker = true;
        At = NewNumber(Name);
      } else {
        std::string N;
        int32_t C2 = Parser->GetNextNoKeyword(N);
        if (C2 == lxIdent || C2 == lxNumber) {
          IsMarker = true;
          Name = N;
          if (Info->IsQuoted(N)) {
            std::string U;
            Info->UnQuote(U, N);
            Name = U;
          }
          // Every marker reaches the engine as "?", bound by its place
          // among the markers: the engine looks a named marker up in a list
          // of all names when it prepares, which takes time growing with the
          // square of their number.
          Written = "?";
          At = Named(Code == syAt ? '@' : ':');
        } else if (C2 != lxEnd) {
          Parser->BackToLastLexem();
        }
      }
      if (IsMarker) {
        const int64_t MarkerEnd = Parser->GetCurrPos();
        Out.append(Text, size_t(Copied), size_t(MarkerStart - Copied));
        const int32_t StartPos = int32_t(Out.size());
        Out += Written;
        Copied = MarkerEnd;
        std::string EngineName = Name;
        for (char& Ch : EngineName)
          if (Ch == ' ') Ch = '_';
        TParamDesc* Param = ParamCheck ? List->GetItem(At) : List->FindParam(Name);
        // A repeated name keeps the engine name of its first occurrence.
        if (auto* SP = dynamic_cast<TSQLiteParamDesc*>(Param))
          if (SP->EngineName.empty() || !ParamCheck) SP->EngineName = EngineName;
        AddParamInfo(Name, StartPos, int32_t(Out.size()), Param);
      }
    }
    PrevCode = Code;
  }
  if (int64_t(Text.size()) > Copied) Out.append(Text, size_t(Copied), std::string::npos);
  FinalText = std::move(Out);
}

void TSQLiteCommand::ParseSQLType() {
  ParsedSQLType = qtUnknown;
  std::unique_ptr<TSQLParser> Parser = GetParserClass().Create(FinalSQL);
  Parser->OmitBlank = true;
  Parser->OmitComment = true;
  Parser->QuotedString = true;
  Parser->DecimalSeparator = '.';
  std::string Lexem;
  int32_t Depth = 0;
  for (;;) {
    int32_t Code = Parser->GetNext(Lexem);
    if (Code == lxEnd) return;
    if (Code == syOpen) ++Depth;
    else if (Code == syClose) --Depth;
    if (Depth != 0) continue;
    switch (Code) {
      case lxCREATE: ParsedSQLType = qtCreate; return;
      case lxALTER: return;
      case kwWith: case kwSelect: ParsedSQLType = qtSelect; return;
      case kwInsert: ParsedSQLType = qtInsert; return;
      case kwUpdate: ParsedSQLType = qtUpdate; return;
      case kwDelete: ParsedSQLType = qtDelete; return;
      case lxDROP: ParsedSQLType = qtDrop; return;
      case lxPRAGMA:
        while ((Code = Parser->GetNext(Lexem)) != lxEnd)
          if (IsRowPragmaWord(Lexem)) {
            ParsedSQLType = qtCursor;
            return;
          }
        return;
      default: break;
    }
  }
}

TSQLiteParamDesc* TSQLiteCommand::FindParamByEngineName(const std::string& Name) {
  for (int32_t I = 0; I < Params.Count(); ++I) {
    auto* P = dynamic_cast<TSQLiteParamDesc*>(Params.GetItem(I));
    if (P && SameText(P->EngineName, Name)) return P;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// Preparing

template <class F>
int32_t TSQLiteCommand::RetryBusy(F&& Fn) {
  int32_t R = Fn();
  const int32_t Timeout = SQLiteConnection ? SQLiteConnection->BusyTimeout : 0;
  if (Timeout <= 0) return R;
  const uint64_t Start = GetTickCount64();
  // The busy timeout counts milliseconds.
  while ((R == SQLITE_BUSY || R == SQLITE_LOCKED || R == SQLITE_LOCKED_SHAREDCACHE) &&
         GetTickCount64() - Start <= uint64_t(Timeout)) {
    Sleep(1);
    R = Fn();
  }
  return R;
}

void TSQLiteCommand::Prepare() {
  if (Statement) return;
  if (!SQLiteConnection) throw Exception(SConnectionNotDefined);
  if (Trim(FinalSQL).empty()) throw Exception(SNoSQLStatement);
  if (RemainingLength == 0) {
    AssignText(SQLText, FinalSQL);
    RemainingLength = int32_t(SQLText.size());
    NextStatement = SQLText.c_str();
  }
  PrepareNextStatement();
  CursorState = csPrepared;
}

void TSQLiteCommand::PrepareNextStatement() {
  TSQLite3API& A = API();
  sqlite3_stmt* Stmt = nullptr;
  const char* Tail = nullptr;
  // A key pragma an earlier prepare (or a statement prepared anew as it
  // ran) asked for is no request of this statement: it is dropped.
  KeyPragma.reset();
  TakeKeyPragma(A.Handle);
  // The text being compiled, for the virtual tables' planning; the text
  // before (none, or that of a compile this one runs inside) again when
  // the compile ends, also by a failure.
  struct TCompiling {
    TSQLiteConnection* C;
    std::string_view Before;
    TCompiling(TSQLiteConnection* AC, std::string_view Text) : C(AC) {
      if (!C) return;
      Before = C->CompilingText();
      C->SetCompilingText(Text);
    }
    ~TCompiling() {
      if (C) C->SetCompilingText(Before);
    }
  };
  int32_t R = RetryBusy([&] {
    TCompiling Compiling(GetSQLiteConnection(),
                         std::string_view(NextStatement, size_t(std::max(0, RemainingLength))));
    return A.sqlite3_prepare_v2(A.Handle, NextStatement, RemainingLength, &Stmt, &Tail);
  });
  if (R != SQLITE_OK) {
    if (Stmt) A.sqlite3_finalize(Stmt);
    CheckResultCode(R);
  }
  const char* Stop = Tail ? Tail : NextStatement + RemainingLength;
  AttachPrepared = false;  // until SubstituteStatement finds an ATTACH
  if (Stmt && Stop > NextStatement) {
    std::string Substitute;
    try {
      Substitute = SubstituteStatement(std::string(NextStatement, Stop));
    } catch (...) {
      A.sqlite3_finalize(Stmt);
      throw;
    }
    if (!Substitute.empty()) {
      A.sqlite3_finalize(Stmt);
      Stmt = nullptr;
      R = RetryBusy([&] {
        TCompiling Compiling(GetSQLiteConnection(), Substitute);
        return A.sqlite3_prepare_v2(A.Handle, Substitute.c_str(), int(Substitute.size()), &Stmt,
                                    nullptr);
      });
      if (R != SQLITE_OK) {
        if (Stmt) A.sqlite3_finalize(Stmt);
        CheckResultCode(R);
      }
    }
  }
  Statement = Stmt;
  KeyPragma = TakeKeyPragma(A.Handle);
  StatementTail = Tail ? Tail : NextStatement + RemainingLength;
  const char* End = SQLText.c_str() + SQLText.size();
  if (StatementTail < NextStatement || StatementTail > End) StatementTail = End;
  RemainingLength -= int32_t(StatementTail - NextStatement);
  if (RemainingLength < 0) RemainingLength = 0;
  while (RemainingLength > 0 && static_cast<unsigned char>(*StatementTail) <= 32) {
    ++StatementTail;
    --RemainingLength;
  }
}

namespace {

// The name a file name expression stands for when it is one bare or quoted
// identifier, which the engine's ATTACH takes as text; false otherwise.
bool IdentifierName(const std::string& Raw, std::string& Name) {
  Name.clear();
  if (Raw.empty()) return false;
  const char Q = Raw[0];
  if (Q == '"' || Q == '`') {
    for (size_t I = 1; I < Raw.size(); ++I) {
      if (Raw[I] != Q) {
        Name.push_back(Raw[I]);
      } else if (I + 1 < Raw.size() && Raw[I + 1] == Q) {
        Name.push_back(Q);  // a doubled quote stands for itself
        ++I;
      } else {
        return I + 1 == Raw.size();
      }
    }
    return false;
  }
  if (Q == '[') {
    const size_t Close = Raw.find(']');
    if (Close + 1 != Raw.size()) return false;
    Name = Raw.substr(1, Close - 1);
    return true;
  }
  if (Q >= '0' && Q <= '9') return false;
  for (char C : Raw)
    if (!(std::isalnum(static_cast<unsigned char>(C)) || C == '_' || C == '$' ||
          static_cast<unsigned char>(C) >= 0x80))
      return false;
  Name = Raw;
  return true;
}

// A name expression written inside parentheses, which the engine reads as
// the expression inside them: "( (s) )" is "s". The text as given where the
// first parenthesis does not close at the end ("(a) || (b)").
std::string WithoutOuterParentheses(const std::string& Raw) {
  auto Trimmed = [](const std::string& T) {
    size_t B = 0, E = T.size();
    while (B < E && static_cast<unsigned char>(T[B]) <= 32) ++B;
    while (E > B && static_cast<unsigned char>(T[E - 1]) <= 32) --E;
    return T.substr(B, E - B);
  };
  std::string R = Trimmed(Raw);
  while (R.size() >= 2 && R.front() == '(' && R.back() == ')') {
    int Depth = 0;
    char Quote = 0;
    size_t CloseOfFirst = std::string::npos;
    for (size_t I = 0; I < R.size() && CloseOfFirst == std::string::npos; ++I) {
      const char C = R[I];
      if (Quote) {
        if (C == Quote) Quote = 0;  // a doubled quote reopens at once
      } else if (C == '\'' || C == '"' || C == '`') {
        Quote = C;
      } else if (C == '[') {
        Quote = ']';
      } else if (C == '(') {
        ++Depth;
      } else if (C == ')' && --Depth == 0) {
        CloseOfFirst = I;
      }
    }
    if (CloseOfFirst != R.size() - 1) break;
    R = Trimmed(R.substr(1, R.size() - 2));
  }
  return R;
}

// The bare words the engine reads as a value, not as a name: NULL and the
// clock's CURRENT_DATE, CURRENT_TIME and CURRENT_TIMESTAMP.
bool IsValueKeyword(const std::string& Word) {
  for (const std::string_view K : {"NULL", "CURRENT_DATE", "CURRENT_TIME", "CURRENT_TIMESTAMP"})
    if (Word.size() == K.size() &&
        std::equal(K.begin(), K.end(), Word.begin(), [](char A, char B) {
          return A == std::toupper(static_cast<unsigned char>(B));
        }))
      return true;
  return false;
}

// Text as an SQL string literal.
std::string StringLiteral(const std::string& Text) {
  std::string R = "'";
  for (char C : Text) R += C == '\'' ? std::string("''") : std::string(1, C);
  return R + "'";
}

}  // namespace

std::string TSQLiteCommand::SubstituteStatement(const std::string& Text) {
  // A key that an earlier statement gave and no file took is gone.
  ForgetAttachKey();
  const TAttachText T = AttachTextOf(Text);
  const char* Begin = Text.c_str();
  // The schema name expression, passed through the schema name function; a
  // name written as an identifier is the identifier's text.
  const bool HasSchema = T.SchemaStart > 0 && T.SchemaStart <= T.SchemaEnd &&
                         T.SchemaEnd <= Text.size() &&
                         (!T.KeyStart || T.SchemaEnd <= T.KeyStart);
  auto SchemaArgument = [&] {
    const char* From = SkipSQLFiller(Begin + T.SchemaStart, Begin + T.SchemaEnd, false);
    const std::string Schema(From, Begin + T.SchemaEnd);
    // As the engine reads it: one identifier, in parentheses or not, is its
    // text; NULL, a clock word or any other expression is its value.
    const std::string Inner = WithoutOuterParentheses(Schema);
    std::string Name;
    const bool AsText = !IsValueKeyword(Inner) && IdentifierName(Inner, Name);
    return std::string(" ") + kAttachSchemaFunction + "(" +
           (AsText ? StringLiteral(Name) : Schema) + "\n)";
  };
  if (T.IsDetach) {
    if (!HasSchema || !SQLiteConnection || !SQLiteConnection->Direct) return std::string();
    return Text.substr(0, T.SchemaStart) + SchemaArgument() + Text.substr(T.SchemaEnd);
  }
  if (!T.IsAttach || T.FileEnd <= T.FileStart || T.FileEnd > Text.size()) return std::string();
  const char* FileText = SkipSQLFiller(Begin + T.FileStart, Begin + T.FileEnd, false);
  const std::string File(FileText, Begin + T.FileEnd);
  if (!SQLiteConnection || !SQLiteConnection->Direct) {
    // Without the page codec no key can be applied: the attached database
    // would not be encrypted.
    if (T.KeyStart) throw Exception(SAttachKeyNotSupported);
    for (const auto& P : UriParameters(File.size() >= 2 ? File.substr(1, File.size() - 2) : ""))
      if (P.first == "key" || P.first == "hexkey" || P.first == "textkey")
        throw Exception(SAttachUriKeyWithoutCodec);
    return std::string();
  }
  // The engine opens the attached file as it reads the ATTACH statement's
  // arguments: the file name expression passes the page codec's checks
  // first, and the KEY clause's expression hands the key to the codec (a
  // line end ends a comment after an expression). A file name written as
  // an identifier is the identifier's text.
  AttachPrepared = true;
  std::string Name;
  const std::string FileArgument = IdentifierName(File, Name) ? StringLiteral(Name) : File;
  const size_t ClauseEnd = T.KeyStart ? T.KeyStart : Text.size();
  std::string R = Text.substr(0, T.FileStart) + " " + kAttachFileFunction + "(" + FileArgument +
                  "\n)";
  if (HasSchema && T.SchemaStart >= T.FileEnd)
    R += Text.substr(T.FileEnd, T.SchemaStart - T.FileEnd) + SchemaArgument() +
         Text.substr(T.SchemaEnd, ClauseEnd - T.SchemaEnd);
  else
    R += Text.substr(T.FileEnd, ClauseEnd - T.FileEnd);
  if (T.KeyStart) {
    std::string Expression = Text.substr(std::min(T.KeyStart, Text.size()));
    while (!Expression.empty() &&
           (Expression.back() == ';' || static_cast<unsigned char>(Expression.back()) <= 32))
      Expression.pop_back();
    R += std::string(" ") + kAttachKeyFunction + "(" + Expression + "\n)";
  }
  return R;
}

TSQLiteCommand::TAttachText TSQLiteCommand::AttachTextOf(const std::string& Text) {
  TAttachText R;
  std::unique_ptr<TSQLParser> Parser = GetParserClass().Create(Text);
  Parser->OmitBlank = true;
  Parser->OmitComment = true;
  Parser->QuotedString = true;
  std::string Lexem;
  if (Parser->GetNext(Lexem) == lxEnd) return R;
  R.IsAttach = SameText(Lexem, "ATTACH");
  R.IsDetach = SameText(Lexem, "DETACH");
  if (!R.IsAttach && !R.IsDetach) return R;
  auto Position = [&] { return size_t(std::max<int64_t>(Parser->GetCurrPos(), 0)); };
  R.FileStart = Position();
  if (R.IsDetach) R.SchemaStart = R.FileStart;
  int32_t Depth = 0;
  bool AfterAs = false, First = true;
  int32_t WordsAfterAs = 0;
  for (;;) {
    const int32_t Code = Parser->GetNext(Lexem);
    if (Code == lxEnd) return R;
    if (First && SameText(Lexem, "DATABASE")) {
      R.FileStart = Position();
      if (R.IsDetach) R.SchemaStart = R.FileStart;
      continue;
    }
    First = false;
    // The schema name expression ends with its last lexeme: a semicolon
    // after it, or a KEY clause, is none of it.
    if (R.IsDetach) {
      if (Lexem != ";") R.SchemaEnd = Position();
      continue;
    }
    // The schema name follows AS (a schema may be called key): KEY after it
    // starts the clause.
    const bool NameGiven = AfterAs && WordsAfterAs > 0;
    if (AfterAs) ++WordsAfterAs;
    if (Code == syOpen) ++Depth;
    else if (Code == syClose) --Depth;
    else if (Depth == 0 && Code == kwAs && !AfterAs) {
      AfterAs = true;
      // The file name expression ends where the scan for AS began.
      R.FileEnd = size_t(std::max<int64_t>(Parser->GetPrevPos(), 0));
      R.SchemaStart = R.SchemaEnd = Position();
      continue;
    } else if (Depth == 0 && NameGiven && SameText(Lexem, "KEY")) {
      R.KeyStart = Position();
      return R;
    }
    if (AfterAs && Lexem != ";") R.SchemaEnd = Position();
  }
}

const char* SkipSQLFiller(const char* P, const char* End, bool Semicolons) noexcept {
  for (;;) {
    while (P < End && (static_cast<unsigned char>(*P) <= 32 || (Semicolons && *P == ';'))) ++P;
    if (End - P >= 2 && P[0] == '-' && P[1] == '-') {
      while (P < End && *P != '\n') ++P;
      continue;
    }
    if (End - P >= 2 && P[0] == '/' && P[1] == '*') {
      P += 2;
      while (End - P >= 2 && !(P[0] == '*' && P[1] == '/')) ++P;
      P = End - P >= 2 ? P + 2 : End;
      continue;
    }
    return P;
  }
}

bool TSQLiteCommand::HasStatementAfterPrepared() const noexcept {
  if (!Statement || RemainingLength <= 0 || !StatementTail) return false;
  const char* End = SQLText.c_str() + SQLText.size();
  if (StatementTail < SQLText.c_str() || StatementTail > End) return false;
  return SkipSQLFiller(StatementTail, End, true) < End;
}

bool TSQLiteCommand::PreparedWrites() const {
  if (!Statement || !SQLiteConnection) return false;
  const TSQLite3API* A = SQLiteConnection->GetAPI();
  if (!A || !IsEntryLinked(A->sqlite3_stmt_readonly)) return false;
  return A->sqlite3_stmt_readonly(Statement) == 0;
}

bool TSQLiteCommand::PreparedInserts() const {
  if (!Statement) return false;
  const char* Begin = SQLText.c_str();
  const char* End = Begin + SQLText.size();
  if (StatementTail && StatementTail >= Begin && StatementTail <= End) End = StatementTail;
  const std::string& Verb = InsertsVerb_.Of(Begin, End).Word;
  return Verb == "INSERT" || Verb == "REPLACE";
}

int32_t TSQLiteCommand::PreparedColumnCount() const {
  if (!Statement || !SQLiteConnection || !SQLiteConnection->GetAPI()) return 0;
  return SQLiteConnection->GetAPI()->sqlite3_column_count(Statement);
}

void TSQLiteCommand::InternalUnprepare() {
  KeyPragma.reset();
  if (Statement) {
    sqlite3_stmt* S = Statement;
    Statement = nullptr;
    if (SQLiteConnection) SQLiteConnection->GetAPI()->sqlite3_finalize(S);
  }
}

void TSQLiteCommand::Unprepare() {
  // The next Prepare starts from the beginning of the text again: a rest
  // length kept from a statement already prepared would cut the text.
  RemainingLength = 0;
  StatementTail = nullptr;
  if (Statement) {
    InternalUnprepare();
    CursorState = csInactive;
    CommandType = ctUnknown;
    FreeConversionBuffers();
  }
}

void TSQLiteCommand::UpdateCommandType() {
  int32_t Cols = Statement ? API().sqlite3_column_count(Statement) : 0;
  CommandType = Cols > 0 || PragmaReturnsRows ? ctCursor : ctStatement;
}

void TSQLiteCommand::AllocConversionBuffers(size_t Utf8Bytes) {
  // As large as the text needs (up to the buffer's full size): a statement
  // with a short text parameter fills no large buffer.
  if (Utf8Buffer.size() < Utf8Bytes) Utf8Buffer.resize(std::min<size_t>(Utf8Bytes, kUtf8BufferSize));
}

void TSQLiteCommand::FreeConversionBuffers() { TBytes().swap(Utf8Buffer); }

void TSQLiteCommand::ResetDateTimeFormats() {
  DateSeparator = '-';
  DateFormat = "yyyy-mm-dd";
  TimeSeparator = ':';
  DateTimeSeparator = ' ';
  TimeFormat = "hh:nn:ss";
  ZoneSuffix.clear();
}

void TSQLiteCommand::LoadDateTimeFormats() {
  // Each execution takes the connection's formats as they are then; worked
  // out again only when they (or the connection) changed since the last.
  const TSQLiteConnection* From = SQLiteConnection;
  if (FormatsLoaded_ && From == FormatsOf_ &&
      (!From || (From->DateFormat == FormatsDate_ && From->TimeFormat == FormatsTime_)))
    return;
  FormatsLoaded_ = false;
  ResetDateTimeFormats();
  if (From) {
    FormatsDate_ = From->DateFormat;
    FormatsTime_ = From->TimeFormat;
  }
  FormatsOf_ = From;
  FormatsLoaded_ = true;
  if (!SQLiteConnection) return;
  if (!SQLiteConnection->DateFormat.empty()) {
    DateFormat = SQLiteConnection->DateFormat;
    DateSeparator = FirstSeparator(DateFormat, '-');
  }
  if (!SQLiteConnection->TimeFormat.empty()) {
    std::string F = SQLiteConnection->TimeFormat;
    TimeSeparator = FirstSeparator(F, ':');
    DateTimeSeparator = ' ';
    ZoneSuffix.clear();
    if (!F.empty() && F[0] == 'T') {
      F.erase(0, 1);
      DateTimeSeparator = 'T';
    }
    if (F.size() >= 2 && F.back() == 'Z' && F[F.size() - 2] != 'Z') {
      F.pop_back();
      ZoneSuffix = "Z";
    }
    size_t I = F.size();
    while (I > 0 && (F[I - 1] == 'S' || F[I - 1] == 's')) --I;
    if (I < F.size() && I > 0 && (F[I - 1] == '.' || F[I - 1] == ',')) {
      for (size_t J = I; J < F.size(); ++J) F[J] = 'z';
    }
    TimeFormat = F;
  }
}

// ---------------------------------------------------------------------------
// Binding

void TSQLiteBoundTexts::Add(std::string_view Text, TBoundTextKind Kind, int64_t Param) {
  if (Param > 0) TextedParams_.push_back(Param);
  switch (Kind) {
    case btNumberOrDate:
      NumbersAndDates_.emplace_back(Text);
      if (Param > 0) NumberAndDateParams_.emplace_back(Param, std::string(Text));
      break;
    case btGuid:
      Guids_.emplace_back(Text);
      if (Param > 0) GuidParams_.emplace_back(Param, std::string(Text));
      break;
    default:
      TextHashes_.push_back(std::hash<std::string_view>()(Text));
      if (Param > 0) {
        TextParams_.emplace_back(Param, TextHashes_.back());
        for (std::string& G : GuidTextsWithin(Text)) GuidTextsInTexts_.emplace_back(Param, std::move(G));
        if (std::string G = GuidTextInAnyForm(Text); !G.empty()) GuidTextsAlike_.emplace_back(Param, std::move(G));
      }
      break;
  }
}

bool TSQLiteBoundTexts::IsGuidOfColumn(const std::string& Text, uintptr_t Table,
                                       int32_t Column) const {
  auto It = GuidColumns_.find(Text);
  if (It == GuidColumns_.end()) return false;
  for (const TWrittenColumn& C : It->second)
    if (C.Table == Table && C.Column == Column && C.OnlyThese) return true;
  return false;
}

bool TSQLiteBoundTexts::IsGuidUndecided(const std::string& Text, uintptr_t Table,
                                        int32_t Column) const {
  auto It = GuidColumns_.find(Text);
  if (It == GuidColumns_.end()) return false;
  for (const TWrittenColumn& C : It->second)
    if (C.Table == Table && C.Column == Column && !C.OnlyThese && C.ReadBack) return true;
  return false;
}

bool TSQLiteBoundTexts::OnlyAs(const std::vector<std::string>& Kept, const std::string& Text) const {
  if (std::find(Kept.begin(), Kept.end(), Text) == Kept.end()) return false;
  const size_t Hash = std::hash<std::string_view>()(Text);
  return std::find(TextHashes_.begin(), TextHashes_.end(), Hash) == TextHashes_.end();
}

bool TSQLiteBoundTexts::IsNumberOrDate(const std::string& Text) const {
  return OnlyAs(NumbersAndDates_, Text);
}

std::vector<int64_t> TSQLiteBoundTexts::NumberOrDateParams(const std::string& Text) const {
  std::vector<int64_t> R;
  for (const auto& [Param, Of] : NumberAndDateParams_)
    if (Of == Text) R.push_back(Param);
  return R;
}

bool TSQLiteBoundTexts::IsGuid(const std::string& Text) const { return OnlyAs(Guids_, Text); }

const char* TSQLiteBoundTexts::KeepGuid(std::string_view Text, int64_t Param) {
  // The first GUID of a binding: the engine's GUIDs of the binding before
  // are being replaced.
  if (Guids_.empty()) {
    KeptGuids_.clear();
    KeptAt_.clear();
    KeptOf_.clear();
  }
  const std::string& Kept = KeptGuids_.emplace_back(Text);
  KeptAt_.emplace(Kept.c_str(), Kept.size());
  KeptOf_[Param] = Kept.c_str();
  return Kept.c_str();
}

void TSQLiteBoundTexts::ForgetGuidAt(int64_t Param) {
  auto It = KeptOf_.find(Param);
  if (It == KeptOf_.end()) return;
  KeptAt_.erase(It->second);
  KeptOf_.erase(It);
}

bool TSQLiteBoundTexts::IsGuidAt(const void* Address, size_t Length) const noexcept {
  if (!Address) return false;
  auto It = KeptAt_.find(static_cast<const char*>(Address));
  return It != KeptAt_.end() && It->second == Length;
}

void TSQLiteCommand::BindText(int32_t Index, const void* Data, int32_t Length, TBoundTextKind Kind) {
  TSQLite3API& A = API();
  BoundTexts_.Add(std::string_view(Data ? static_cast<const char*>(Data) : "", size_t(std::max(Length, 0))),
                  Kind, Index);
  Check(A.sqlite3_bind_text(Statement, Index, Data ? static_cast<const char*>(Data) : "", Length,
                            SQLITE_TRANSIENT));
}

void TSQLiteCommand::BindWideText(int32_t Index, const std::u16string& S) {
  if (S.empty()) {
    BindText(Index, "", 0);
    return;
  }
  if (S.size() <= size_t(kMaxBufferedUnits)) {
    // Three bytes of UTF-8 at most for a unit, and the terminator.
    AllocConversionBuffers(3 * S.size() + 1);
    uint32_t N = Utf16ToUtf8Terminated(Utf8Buffer.data(), uint32_t(Utf8Buffer.size()), S.data(),
                                       uint32_t(S.size()));
    // The count may include the terminator.
    while (N > 0 && Utf8Buffer[N - 1] == 0) --N;
    BindText(Index, Utf8Buffer.data(), int32_t(N));
    return;
  }
  std::string U = Utf16ToUtf8(S);
  BindText(Index, U.data(), int32_t(U.size()));
}

namespace {

// A parameter value that references a vector of this layer.
bool IsLiteVectorObject(const Variant& Value) {
  auto* O = static_cast<TObject*>(Value.VPointer());
  return O && O->Is<TLiteVector>();
}

// Whether a statement's text begins with DETACH (after blanks): the files
// of the connection change with it. A comment before the keyword leaves the
// detached file counted as in use, which errs on the safe side.
bool StartsWithDetach(const char* P) {
  while (P && *P && static_cast<unsigned char>(*P) <= 32) ++P;
  static const char kWord[] = "DETACH";
  for (size_t I = 0; I + 1 < sizeof kWord; ++I, ++P)
    if (!P || std::toupper(static_cast<unsigned char>(*P)) != kWord[I]) return false;
  return true;
}

}  // namespace

void TSQLiteCommand::BindBlobValue(int32_t Index, const Variant& Value) {
  TSQLite3API& A = API();
  const uint16_t VT = Value.VarType();
  if (VT == varEmpty || VT == varNull) {
    Check(A.sqlite3_bind_null(Statement, Index));
  } else if (VT == varOleStr || VT == varUString) {
    BindWideText(Index, Value.VOleStr());
  } else if (Value.IsArray()) {
    const TVarArray* Arr = Value.VArray();
    if (!Arr || Arr->DimCount() != 1 || Arr->ElemType() != varByte)
      throw Exception(SCannotConvertType);
    const int64_t N = Arr->ElementCount();
    if (N > INT32_MAX) throw Exception(SCannotConvertType);
    Check(A.sqlite3_bind_blob(Statement, Index, N ? static_cast<const void*>(Arr->Bytes()) : static_cast<const void*>(""), int(N), SQLITE_TRANSIENT));
  } else if (VT == varSharedObject && IsLiteVectorObject(Value)) {
    // The vector belongs to the parameter and keeps its bytes alive.
    auto* V = static_cast<TLiteVector*>(static_cast<TObject*>(Value.VPointer()));
    const void* P = nullptr;
    int32_t N = 0;
    if (!V->GetIsNull()) V->GetBytes(P, N);
    if (V->GetIsNull() || !P) Check(A.sqlite3_bind_null(Statement, Index));
    else Check(A.sqlite3_bind_blob(Statement, Index, P, N, SQLITE_STATIC));
  } else if (VT == varSharedObject) {
    auto* Blob = dynamic_cast<TBlob*>(TSharedObject::FromVariant(Value));
    if (!Blob) throw Exception(SCannotConvertType);
    Blob->Defrag();
    if (Blob->IsNull()) {
      Check(A.sqlite3_bind_null(Statement, Index));
    } else if (Blob->IsEmpty() || !Blob->GetFirstPiece()) {
      Check(A.sqlite3_bind_zeroblob(Statement, Index, 0));
    } else {
      // The blob belongs to the parameter and outlives the binding.
      PPieceHeader P = Blob->GetFirstPiece();
      Check(A.sqlite3_bind_blob(Statement, Index, TBlob::GetPieceData(P), P->Used, SQLITE_STATIC));
    }
  } else {
    std::string S = Value.AsString();
    BindText(Index, S.data(), int32_t(S.size()));
  }
}

void TSQLiteCommand::BindTextValue(int32_t Index, const Variant& Value) {
  TSQLite3API& A = API();
  const uint16_t VT = Value.VarType();
  if (VT == varEmpty || VT == varNull) {
    Check(A.sqlite3_bind_null(Statement, Index));
  } else if (VT == varOleStr || VT == varUString) {
    BindWideText(Index, Value.VOleStr());
  } else if (VT == varSharedObject) {
    auto* Blob = dynamic_cast<TBlob*>(TSharedObject::FromVariant(Value));
    if (!Blob) {
      if (TSharedObject::FromVariant(Value)) throw Exception(SCannotConvertType);
      Check(A.sqlite3_bind_null(Statement, Index));
    } else if (Blob->IsNull()) {
      Check(A.sqlite3_bind_null(Statement, Index));
    } else if (Blob->GetIsUnicode()) {
      BindWideText(Index, Blob->GetAsWideString());
    } else {
      std::string S = Blob->GetAsAnsiString();
      BindText(Index, S.data(), int32_t(S.size()));
    }
  } else {
    std::string S = Value.AsString();
    BindText(Index, S.data(), int32_t(S.size()));
  }
}

void TSQLiteCommand::BindParamValue(int32_t Index, uint16_t DataType, uint16_t SubDataType,
                                    bool IsNull, const Variant* Value,
                                    const TFormatSettings& FS) {
  TSQLite3API& A = API();
  if (IsNull || !Value) {
    Check(A.sqlite3_bind_null(Statement, Index));
    return;
  }
  const Variant& V = *Value;
  // The text of a number or a date.
  auto BindString = [&](const std::string& S) {
    BindText(Index, S.data(), int32_t(S.size()), btNumberOrDate);
  };
  auto StampText = [&](const TSQLTimeStamp& TS, bool TimeOnly) {
    std::string F;
    FractionToText(F, TS.Fraction, 6);
    // The engine's own formats are written from the fields at once.
    std::string Plain;
    if (PlainStampText(TS, TimeOnly, DateFormat, TimeFormat, FS.TimeSeparator, Plain)) return Plain + F;
    TDateTime D = MakeDateTime(TS.Year ? TS.Year : 1899, TS.Year ? TS.Month : 12,
                               TS.Year ? TS.Day : 30, TS.Hour, TS.Minute, TS.Second, 0);
    // The record's own fraction follows the seconds: a milliseconds part of
    // the time format would put a second fraction before it.
    std::string TF = TimeFormat;
    size_t Z = TF.size();
    while (Z > 0 && (TF[Z - 1] == 'z' || TF[Z - 1] == 'Z')) --Z;
    if (Z < TF.size() && Z > 0 && (TF[Z - 1] == '.' || TF[Z - 1] == ',')) TF.erase(Z - 1);
    std::string S = TimeOnly ? FormatDateTime(TF, D, FS)
                             : FormatDateTime(DateFormat, D, FS) + " " + FormatDateTime(TF, D, FS);
    return S + F;
  };
  auto BindDouble = [&](double D) {
    if (std::isnan(D)) {
      Check(A.sqlite3_bind_pointer(Statement, Index, NaNPointer(), SNaNPointerType, nullptr));
      NaNBound_ = true;
      NaNParams_.emplace_back(Index, std::string());
    }
    else
      Check(A.sqlite3_bind_double(Statement, Index, D));
  };
  switch (DataType) {
    case tcSInt8: case tcSInt16: case tcSInt32: case tcSInt64: case tcUInt8: case tcUInt16:
    case tcUInt32: case tcLiteAutoInc:
      Check(A.sqlite3_bind_int64(Statement, Index, V.AsInt64()));
      break;
    case tcBool:
      Check(A.sqlite3_bind_int64(Statement, Index, V.AsBoolean() ? 1 : 0));
      break;
    case tcReal32: case tcReal64: case tcMoney:
      BindDouble(V.AsDouble());
      break;
    case tcBcd: case tcBcdFmt: {
      // A decimal is bound whole: an integer or a double where that keeps
      // every digit (so that it compares as a number), its text otherwise.
      if (V.VarType() == varDouble || V.VarType() == varSingle) {
        BindDouble(V.AsDouble());
        break;
      }
      const std::string T = DecimalVariantText(V);
      int64_t I = 0;
      double D = 0;
      switch (EngineDecimalForm(T, I, D)) {
        case edInteger: Check(A.sqlite3_bind_int64(Statement, Index, I)); break;
        case edFloat: Check(A.sqlite3_bind_double(Statement, Index, D)); break;
        default: BindString(T); break;
      }
      break;
    }
    case tcDate:
      BindString(FormatDateTime(DateFormat, V.AsDateTime(), FS));
      break;
    case tcTimeOfDay:
      BindString(FormatDateTime(TimeFormat, V.AsDateTime(), FS) + ZoneSuffix);
      break;
    case tcDateTimeVal: {
      TDateTime D = V.AsDateTime();
      BindString(FormatDateTime(DateFormat, D, FS) + DateTimeSeparator +
                 FormatDateTime(TimeFormat, D, FS) + ZoneSuffix);
      break;
    }
    case tcSqlStamp: case tcSqlTimeInStamp: {
      TSQLTimeStamp TS = VariantToSQLTimeStamp(V);
      BindString(StampText(TS, SubDataType == tcTimeOfDay || DataType == tcSqlTimeInStamp));
      break;
    }
    case tcSqlStampTz: {
      TSQLTimeStampOffset TZ;
      VariantToSQLTimeStampOffset(TZ, V);
      TSQLTimeStamp TS;
      TS.Year = TZ.Year; TS.Month = TZ.Month; TS.Day = TZ.Day; TS.Hour = TZ.Hour;
      TS.Minute = TZ.Minute; TS.Second = TZ.Second; TS.Fraction = TZ.Fraction;
      std::string Z;
      ZoneOffsetToText(Z, TZ.ZoneHour, TZ.ZoneMinute, TimeSeparator);
      BindString(StampText(TS, false) + " " + Z);
      break;
    }
    case tcGuidStr:
      if (V.VarType() == varString || V.VarType() == varOleStr || V.VarType() == varUString) {
        if (SubDataType == 1) {
          // Bound where it lies, so that a write or a condition can tell
          // this parameter's value from the same text given as a text.
          const std::string S = V.AsString();
          if (S.find('\0') == std::string::npos) {
            const char* Kept = BoundTexts_.KeepGuid(S, Index);
            BoundTexts_.Add(S, btGuid, Index);
            Check(A.sqlite3_bind_text(Statement, Index, Kept, -1, SQLITE_STATIC));
          } else {
            BindText(Index, S.data(), int32_t(S.size()), btGuid);
          }
        } else {
          TGUID G;
          if (!TryParseGuid(V.AsString(), G)) throw EConvertError(SCannotConvertType);
          Check(A.sqlite3_bind_blob(Statement, Index, &G, int(sizeof(G)), SQLITE_TRANSIENT));
        }
      } else {
        BindBlobValue(Index, V);
      }
      break;
    case tcBinFixed: case tcBinVar: case tcLobBinary:
      BindBlobValue(Index, V);
      break;
    case tcFloat16Vector: case tcFloat32Vector: case tcInt8Vector: case tcUInt8Vector:
    case tcBitVector:
      if (V.VarType() == varString || V.VarType() == varOleStr || V.VarType() == varUString)
        BindTextValue(Index, V);
      else
        BindBlobValue(Index, V);
      break;
    default:
      BindTextValue(Index, V);
  }
}

void TSQLiteCommand::BindParams(int32_t RowIndex) {
  TSQLite3API& A = API();
  NaNBound_ = false;
  NaNParams_.clear();
  NumberParams_.clear();
  NullParams_.clear();
  BoundTexts_.Clear();
  const int32_t N = A.sqlite3_bind_parameter_count(Statement);
  // The markers of a parsed text reach the engine as "?": the K-th
  // parameter of this statement is the K-th marker from its start.
  int32_t FirstMarker = -1;
  if (ParamsInfo.Count() > 0 && NextStatement && !SQLText.empty()) {
    const int64_t Start = NextStatement - SQLText.c_str();
    int32_t I = 0;
    while (I < ParamsInfo.Count() && ParamsInfo.GetItem(I)->StartPosition < Start) ++I;
    if (I + N <= ParamsInfo.Count()) FirstMarker = I;
  }
  const bool ByName = FirstMarker < 0 && (Params.Count() != N ||
                                          (ParamsInfo.Count() > 0 && ParamsInfo.Count() != N));
  TFormatSettings& FS = BindFormats;
  FS.DateSeparator = DateSeparator;
  // The formats mostly stay as the last binding left them: compared, not
  // copied again.
  if (FS.ShortDateFormat != DateFormat) FS.ShortDateFormat = DateFormat;
  FS.TimeSeparator = TimeSeparator;
  if (FS.ShortTimeFormat != TimeFormat) FS.ShortTimeFormat = TimeFormat;
  FS.DecimalSeparator = FormatSettings().DecimalSeparator;
  for (int32_t K = 1; K <= N; ++K) {
    TParamDesc* P = nullptr;
    const char* EngineName = ByName ? A.sqlite3_bind_parameter_name(Statement, K) : nullptr;
    if (FirstMarker >= 0) {
      P = ParamsInfo.GetItem(FirstMarker + K - 1)->ParamRef;
    } else if (EngineName) {
      std::string Raw;
      TSQLiteConnection::GetRawText(Raw, EngineName);
      P = FindParamByEngineName(Raw.size() > 1 ? Raw.substr(1) : std::string());
    } else if (K - 1 < Params.Count()) {
      P = Params.GetItem(K - 1);
    }
    if (!P) throw Exception(SIncorrectParameter);
    const int32_t Row = P->GetArraySize() > 1 ? RowIndex : 0;
    Variant& V = P->GetItemRef(Row);
    const bool IsNull = V.IsEmpty() || V.IsNull();
    BindParamValue(K, P->GetDataType(), P->GetSubDataType(), IsNull, &V, FS);
    if (!IsNull && VarIsNumeric(V)) NumberParams_.push_back(K);
    if (IsNull) NullParams_.push_back(K);
    if (!NaNParams_.empty() && NaNParams_.back().first == K) NaNParams_.back().second = P->GetName();
  }
}

void TSQLiteCommand::FindGuidColumns() {
  TSQLiteConnection* C = GetSQLiteConnection();
  if (!C || !Statement || BoundTexts_.GuidParams().empty() || !PreparedWrites()) return;
  // A GUID parameter is known where the statement carries it whole, not by
  // its text: the engine copies the values of some writes through its own
  // tables, where a text of the same characters (another parameter, or one
  // the statement computes) looks the same. Only a column that nothing but
  // parameters of other texts, NULLs, numbers and bytes fill besides the
  // GUID takes a text of the GUID's characters for it; where the GUID
  // reaches another column through the engine's own records, such a text
  // there cannot be told and is refused.
  // GUIDs of one text are followed together: they are the same value.
  std::unordered_map<std::string, size_t> Of;  // text -> its place in Guids
  std::vector<TGuidParameters> Guids;
  for (const auto& [Param, Text] : BoundTexts_.GuidParams()) {
    auto [It, New] = Of.emplace(Text, Guids.size());
    if (New) Guids.push_back({Text, {}, {}, {}, nullptr, {}});
    Guids[It->second].Params.push_back(Param);
  }
  // A text parameter of a GUID's characters is known by its text's hash: two
  // texts of one hash are taken as the same, which only refuses more.
  std::unordered_map<size_t, std::vector<size_t>> OfHash;
  for (size_t I = 0; I < Guids.size(); ++I)
    OfHash[std::hash<std::string_view>()(Guids[I].Text)].push_back(I);
  for (const auto& [Param, Hash] : BoundTexts_.TextParams()) {
    auto It = OfHash.find(Hash);
    if (It != OfHash.end())
      for (const size_t I : It->second) Guids[I].SameText.push_back(Param);
  }
  // A text that holds a GUID's text within it, in any letter case: a part
  // of it (substr, trim, upper) may be the GUID's text. Other texts,
  // numbers, dates and NULLs hold none, and a part of one is no GUID's
  // text; of bytes nothing is known.
  std::unordered_map<std::string, std::vector<size_t>> OfUpper;
  for (size_t I = 0; I < Guids.size(); ++I) {
    std::string Upper = Guids[I].Text;
    for (char& Ch : Upper) Ch = char(std::toupper(static_cast<unsigned char>(Ch)));
    OfUpper[Upper].push_back(I);
  }
  for (const auto& [Param, Text] : BoundTexts_.GuidTextsInTexts()) {
    auto It = OfUpper.find(Text);
    if (It != OfUpper.end())
      for (const size_t I : It->second) Guids[I].Within.push_back(Param);
  }
  // A text of a GUID's characters in another form (another letter case,
  // without its braces, blanks around it) that a collation may take as the
  // GUID's text.
  std::unordered_map<std::string, std::vector<size_t>> OfAnyForm;
  for (size_t I = 0; I < Guids.size(); ++I)
    if (std::string G = GuidTextInAnyForm(Guids[I].Text); !G.empty()) OfAnyForm[G].push_back(I);
  for (const auto& [Param, Text] : BoundTexts_.GuidTextsAlike()) {
    auto It = OfAnyForm.find(Text);
    if (It != OfAnyForm.end())
      for (const size_t I : It->second) Guids[I].Alike.push_back(Param);
  }
  auto Known = std::make_shared<std::unordered_set<int64_t>>();
  Known->insert(BoundTexts_.TextedParams().begin(), BoundTexts_.TextedParams().end());
  Known->insert(NumberParams_.begin(), NumberParams_.end());
  Known->insert(NullParams_.begin(), NullParams_.end());
  for (TGuidParameters& G : Guids) G.Known = Known;
  // The engine compares a GUID as its text: in rows it compares (DISTINCT,
  // EXCEPT, INTERSECT) the GUID and a text of its characters are one value,
  // and a row of either would go missing without a trace.
  const std::vector<size_t> Compared = C->GuidsComparedWithTexts(Statement, Guids);
  if (!Compared.empty() && Compared.front() < Guids.size() &&
      !Guids[Compared.front()].Params.empty())
    throw ESQLiteError(SQLITE_MISMATCH,
                       Format("Parameter `%s`: the SQL engine compares a uuid as its text; rows "
                              "it compares cannot tell the uuid from a text of its characters",
                              {std::to_string(Guids[Compared.front()].Params.front())}));
  std::vector<std::vector<TWrittenColumn>> Columns;
  if (!C->ColumnsOfGuidParameters(Statement, Guids, Columns) || Columns.size() != Guids.size())
    return;
  // A GUID cast to text is a text, though the engine leaves it where the
  // GUID was bound: that parameter's text is no longer told by where it
  // lies, only by the columns it reaches whole.
  std::vector<int64_t> Numbers;
  for (const auto& [Param, Text] : BoundTexts_.GuidParams()) Numbers.push_back(Param);
  for (const int64_t K : C->ParametersCastToText(Statement, Numbers)) BoundTexts_.ForgetGuidAt(K);
  std::unordered_map<std::string, std::vector<TWrittenColumn>> ByText;
  for (size_t I = 0; I < Guids.size(); ++I) ByText[Guids[I].Text] = std::move(Columns[I]);
  BoundTexts_.SetGuidColumns(std::move(ByText), true);
}

void TSQLiteCommand::RefuseNaNThroughExpressions() {
  NaNColumnsKnown_ = false;
  TSQLiteConnection* C = GetSQLiteConnection();
  if (!C || !Statement || !NaNBound_ || !PreparedWrites()) return;
  std::vector<int64_t> Numbers;
  for (const auto& P : NaNParams_) Numbers.push_back(P.first);
  const std::vector<int64_t> Lost = C->ParametersNotWrittenWhole(Statement, Numbers);
  if (Lost.empty()) {
    // A NULL in a column is one of the NaNs where nothing else written
    // there can be NULL: another number parameter or a constant that is
    // no NULL fills it besides them.
    TAlsoAllowed Also;
    Also.NonNullConstants = true;
    for (const int64_t K : NumberParams_)
      if (std::find(Numbers.begin(), Numbers.end(), K) == Numbers.end()) Also.Params.push_back(K);
    NaNColumnsKnown_ = C->ColumnsOfParameters(Statement, Numbers, NaNColumns_, &Also);
    return;
  }
  std::string Name = std::to_string(Lost.front());
  for (const auto& P : NaNParams_)
    if (P.first == Lost.front() && !P.second.empty()) Name = P.second;
  throw ESQLiteError(SQLITE_MISMATCH,
                     Format("Parameter `%s`: the SQL engine takes a NaN as NULL; a writing "
                            "statement takes a NaN only as the whole value of a column",
                            {NulEscaped(Name, '`')}));
}

// ---------------------------------------------------------------------------
// Execution

void TSQLiteCommand::Execute() {
  if (CursorState > csPrepared) return;
  try {
    ExecuteStatements();
  } catch (...) {
    if (!SuppressAfterExecute && AfterExecute) AfterExecute(false);
    throw;
  }
  if (!SuppressAfterExecute && AfterExecute) AfterExecute(true);
}

void TSQLiteCommand::ExecuteStatements() {
  RowsAffected = 0;
  RowsProcessed = 0;
  const int32_t Iters = BatchIters < 1 ? 1 : BatchIters;
  // Each iteration starts from the text as given (a single run keeps it).
  const std::string Final = Iters > 1 ? FinalSQL : std::string();
  // A batch runs the same statement text once per row: whether it changes
  // rows is read from the text once, not by a new lexer run per row.
  TStatementVerbMemo DMLVerb;
  auto IsDMLStatement = [&](const char* P, const char* E) { return IsChangeVerb(DMLVerb.Of(P, E).Word); };
  for (int32_t I = 0; I < Iters; ++I) {
    if (I > 0) FinalSQL = Final;
    const bool PreparedHere = !GetPrepared();
    if (PreparedHere) {
      RemainingLength = 0;
      Prepare();
    }
    try {
      TSQLite3API& A = API();
      auto IsCommentOnly = [&] {
        const char* P = NextStatement;
        const char* End = SQLText.c_str() + SQLText.size();
        while (P && P < End && static_cast<unsigned char>(*P) <= 32) ++P;
        return P && P < End && (*P == '-' || *P == '/');
      };
      if (Statement) A.sqlite3_reset(Statement);
      for (;;) {
        if (Statement) {
          BindParams(BatchOffset + I);
          RefuseNaNThroughExpressions();
          FindGuidColumns();
        }
        if (AttachPrepared) ForgetAttachKey();
        if (Statement && KeyPragma) {
          // The key change of a key pragma happens when its statement runs.
          const std::string Why = RunKeyPragma(Statement, *KeyPragma);
          if (!Why.empty()) throw Exception(Why);
        }
        {
          TSQLiteConnection::TNaNParameterStep NaNStep(
              GetSQLiteConnection(), Statement && NaNBound_ && PreparedWrites(),
              NaNColumnsKnown_ ? &NaNColumns_ : nullptr);
          TSQLiteConnection::TBoundTextsStep TextsStep(GetSQLiteConnection(), &BoundTexts_,
                                                        Statement);
          if (Statement) BeforeStep();
          LastStepResult = Statement ? RetryBusy([&] { return A.sqlite3_step(Statement); })
                                     : SQLITE_MISUSE;
        }
        if (AttachPrepared && Statement) {
          // A key the statement named is on the new database, or the
          // statement fails (and the database is detached again).
          const bool Attached = LastStepResult == SQLITE_DONE;
          if (Attached) A.sqlite3_reset(Statement);
          const std::string Why = CheckAttachedKey(A.Handle, Attached);
          if (!Why.empty()) throw Exception(Why);
        }
        if (Statement && LastStepResult == SQLITE_DONE && StartsWithDetach(NextStatement))
          NoteFilesInUse(A.Handle);
        // A collation or function callback may have failed while the step
        // still produced a row: its exception is the caller's error.
        if (Statement && GetSQLiteConnection()) GetSQLiteConnection()->RaiseCallbackError();
        if (LastStepResult == SQLITE_MISUSE && !SQLText.empty() && !Statement && IsCommentOnly()) {
          LastStepResult = SQLITE_DONE;
          CommandType = ctStatement;
        } else {
          if (LastStepResult != SQLITE_ROW && LastStepResult != SQLITE_DONE) {
            int32_t R = LastStepResult;
            // The statement's own result code carries the extended code.
            if (Statement) A.sqlite3_reset(Statement);
            Check(R);
          }
          UpdateCommandType();
          if (CommandType != ctCursor) {
            // Only a statement that changes rows reports changes; others
            // would repeat the count of the last such statement.
            const char* End = SQLText.c_str() + SQLText.size();
            const char* Ends = StatementTail && StatementTail <= End ? StatementTail : End;
            if (IsDMLStatement(NextStatement, Ends))
              RowsAffected += A.sqlite3_changes(A.Handle);
            if (Iters > 1 || BatchOffset > 0) ++RowsProcessed;
          }
        }
        if (RemainingLength <= 0) break;
        sqlite3_stmt* Aside = Statement;
        Statement = nullptr;
        NextStatement = StatementTail;
        try {
          Prepare();
        } catch (...) {
          if (Aside) A.sqlite3_finalize(Aside);
          throw;
        }
        if (!Statement) {
          Statement = Aside;
          break;
        }
        if (Aside) A.sqlite3_finalize(Aside);
      }
      if (SQLiteConnection)
        SQLiteConnection->LastInsertId =
            CommandType != ctCursor ? int64_t(A.sqlite3_last_insert_rowid(A.Handle)) : 0;
    } catch (...) {
      if (Connection) {
        try {
          Connection->GetInternalTransaction()->GetActive();
        } catch (...) {
        }
      }
      if (PreparedHere) {
        Unprepare();
        CursorState = csInactive;
        RemainingLength = 0;
      }
      throw;
    }
    if (Connection) Connection->GetInternalTransaction()->GetActive();
    if (PreparedHere) {
      Unprepare();
      CursorState = csInactive;
      RemainingLength = 0;
    }
  }
}

bool TSQLiteCommand::IsValidBatchSQL() {
  if (TCRCommand::IsValidBatchSQL()) return true;
  // A statement led by WITH is parsed as a query; its verb past the common
  // tables tells what it is. An INSERT there runs row by row.
  if (ParsedSQLType != qtSelect) return false;
  const std::string Verb = FindStatementVerb(FinalSQL.data(), FinalSQL.data() + FinalSQL.size()).Word;
  return Verb == "UPDATE" || Verb == "DELETE";
}

void TSQLiteCommand::InternalExecuteBatch(int32_t Iters, int32_t Offset) {
  BatchIters = Iters;
  BatchOffset = Offset;
  const bool PreparedHere = !GetPrepared();
  if (PreparedHere) Prepare();
  try {
    Execute();
  } catch (...) {
    if (PreparedHere) Unprepare();
    throw;
  }
  if (PreparedHere) Unprepare();
}

}  // namespace ax
