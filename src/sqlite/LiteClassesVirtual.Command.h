// The SQLite command: the SQL text scanned for parameter markers, prepared
// statement by statement, parameters bound by data type, every statement
// stepped for every parameter row, rows affected and the last insert id;
// its parameter descriptor; and the connection's small type service.
//
// Part of the LiteClassesVirtual unit: include "sqlite/LiteClassesVirtual.h".
#pragma once

#include <cstdint>
#include <deque>
#include <unordered_map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "provider/CRAccess.h"
#include "rtl/FormatSettings.h"
#include "sqlite/LiteCallVirtual.h"

namespace ax {

// What a text bound for a parameter stands for.
enum TBoundTextKind : uint8_t {
  btText,          // a text given as one
  btNumberOrDate,  // a number or a date given as its text
  btGuid,          // a GUID given as its braced text
};

// The texts the parameters of a statement were bound as. A number or a
// date given as a parameter reaches the engine as its text when no
// integer or double holds it (a decimal past a double, an int past 64
// bits, a date, a time), a GUID as its braced text: such texts are kept
// whole; every other text only by its hash.
class TSQLiteBoundTexts {
 public:
  void Clear() noexcept {
    NumbersAndDates_.clear();
    NumberAndDateParams_.clear();
    Guids_.clear();
    TextHashes_.clear();
    GuidParams_.clear();
    TextParams_.clear();
    TextedParams_.clear();
    GuidTextsInTexts_.clear();
    GuidTextsAlike_.clear();
    GuidColumns_.clear();
    GuidColumnsKnown_ = false;
  }
  // Param: the number of the parameter (from 1) bound as Text; 0 when none.
  void Add(std::string_view Text, TBoundTextKind Kind, int64_t Param = 0);
  // The parameters bound as GUIDs (number and text), and those bound as
  // other texts (number and the text's hash).
  const std::vector<std::pair<int64_t, std::string>>& GuidParams() const noexcept {
    return GuidParams_;
  }
  const std::vector<std::pair<int64_t, size_t>>& TextParams() const noexcept {
    return TextParams_;
  }
  // Every parameter bound as a text, of whatever kind.
  const std::vector<int64_t>& TextedParams() const noexcept { return TextedParams_; }
  // The GUID texts that the parameters bound as other texts hold within
  // them (number and the GUID's text in upper case).
  const std::vector<std::pair<int64_t, std::string>>& GuidTextsInTexts() const noexcept {
    return GuidTextsInTexts_;
  }
  // The parameters bound to a text that is a GUID's text in some form a
  // collation may take as it (GuidTextInAnyForm), with that GUID's text.
  const std::vector<std::pair<int64_t, std::string>>& GuidTextsAlike() const noexcept {
    return GuidTextsAlike_;
  }
  // The columns of the writes into which the statement carries a GUID
  // parameter whole, by the GUID's text; a column is OnlyThese where
  // nothing else fills it that could be a text of the same characters.
  // Known: the statement's program told them.
  void SetGuidColumns(std::unordered_map<std::string, std::vector<TWrittenColumn>> Columns,
                      bool Known) {
    GuidColumns_ = std::move(Columns);
    GuidColumnsKnown_ = Known;
  }
  bool GuidColumnsKnown() const noexcept { return GuidColumnsKnown_; }
  // Whether a text of Text that the engine hands to a write of column Column
  // of the table whose engine handle is Table is a GUID parameter's value.
  bool IsGuidOfColumn(const std::string& Text, uintptr_t Table, int32_t Column) const;
  // Whether such a text, not lying where the GUID was bound, may be the GUID
  // parameter or a text of the same characters: the GUID reaches the column
  // through a record of the engine's (where it keeps no mark), and other
  // texts may fill the column too.
  bool IsGuidUndecided(const std::string& Text, uintptr_t Table, int32_t Column) const;
  // Keeps the text of a GUID for the engine to bind where it lies (it
  // holds no U+0000): the engine's value of that parameter then lies at the
  // address returned, until the next Clear.
  const char* KeepGuid(std::string_view Text, int64_t Param);
  // The text of GUID parameter Param no longer tells it by where it lies
  // (a cast to text leaves its text there).
  void ForgetGuidAt(int64_t Param);
  // Whether a text the engine hands over (its address and byte length) is
  // the very text of a GUID parameter: told apart from the same text given
  // as a text.
  bool IsGuidAt(const void* Address, size_t Length) const noexcept;
  // Whether a value of Text the engine hands to a write is a number or a
  // date bound as its text: a parameter of such a value was bound as
  // Text and no parameter given as a text was (were one, the value could
  // be either).
  bool IsNumberOrDate(const std::string& Text) const;
  // The parameters bound as a number or a date whose text is Text.
  std::vector<int64_t> NumberOrDateParams(const std::string& Text) const;
  bool HasNumberOrDateParams() const noexcept { return !NumberAndDateParams_.empty(); }
  // Whether a value of Text the engine hands to a write is a GUID bound as
  // its text, in the same sense.
  bool IsGuid(const std::string& Text) const;

 private:
  bool OnlyAs(const std::vector<std::string>& Kept, const std::string& Text) const;

  std::vector<std::string> NumbersAndDates_;
  std::vector<std::pair<int64_t, std::string>> NumberAndDateParams_;  // number, text
  std::vector<std::string> Guids_;
  // The GUID texts the engine binds where they lie (a deque keeps them in
  // place as it grows).
  std::deque<std::string> KeptGuids_;
  std::unordered_map<const char*, size_t> KeptAt_;  // where each lies, its length
  std::unordered_map<int64_t, const char*> KeptOf_;  // parameter -> where its text lies
  std::vector<size_t> TextHashes_;
  std::vector<std::pair<int64_t, std::string>> GuidParams_;
  std::vector<std::pair<int64_t, size_t>> TextParams_;  // number, hash of the text
  std::vector<int64_t> TextedParams_;
  std::vector<std::pair<int64_t, std::string>> GuidTextsInTexts_;
  std::vector<std::pair<int64_t, std::string>> GuidTextsAlike_;
  std::unordered_map<std::string, std::vector<TWrittenColumn>> GuidColumns_;
  bool GuidColumnsKnown_ = false;
};

struct TKeyPragmaRequest;

class TSQLiteConnection;
class TPlainDateTexts;

constexpr const char* SConnectionNotDefined = "Connection is not defined";
constexpr const char* SNoSQLStatement = "No SQL statement provided";
constexpr const char* SParamsCannotBeNil = "Params cannot be nil";
constexpr const char* SIncorrectParameter = "Incorrect parameter.";
constexpr const char* SCannotConvertType = "Cannot convert type";
constexpr const char* SStoredProcNotSupported = "SQLite does not support stored procedures";
constexpr const char* SAttachKeyNotSupported =
    "The KEY clause of ATTACH is not supported: the attached database would not be encrypted";

// The main verb of the statement in [P, End), in upper case, and where it
// begins (an offset from P): its first word past any empty statements (";"),
// or, for a statement that begins with WITH, the verb that follows its common
// table expressions, the first of INSERT, UPDATE, DELETE, REPLACE, SELECT and
// VALUES outside parentheses (an empty Word when there is none). Blanks,
// comments, strings and quoted names are skipped by the dialect's lexer.
struct TStatementVerb {
  std::string Word;
  size_t Offset = 0;
};
TStatementVerb FindStatementVerb(const char* P, const char* End);

// FindStatementVerb kept with the text it was read from: a statement run
// again and again (a lookup executed for every key) asks for the verb of
// the same text each time, and the lexer runs again only when the text
// differs from the one read last (the answer depends on the text alone).
class TStatementVerbMemo {
 public:
  const TStatementVerb& Of(const char* P, const char* End);

 private:
  std::string Text_;
  TStatementVerb Verb_;
  bool Known_ = false;
};

// ---------------------------------------------------------------------------
// TSQLiteTypes

class TSQLiteTypes : public TObject {
  AX_CLASS(TSQLiteTypes, TObject)
 public:
  explicit TSQLiteTypes(TSQLiteConnection* AConnection) : Connection(AConnection) {}

  // The engine storage class (1 integer, 2 float, 3 text, 4 blob) for a data type.
  static int32_t GetStorageClass(uint16_t DataType, bool& IsDateTime);
  // The data type of a variant type code; 0 for kinds without one.
  static uint16_t GetVariantDataType(uint16_t VarType);
  static void DateTimeToText(std::string& Text, uint16_t DataType, int32_t FractionDigits,
                             const Variant& Value);
  // The same for a date (tcDate), time of day (tcTimeOfDay) or date-time
  // (tcDateTimeVal) value D; a text in the engine's plain form is noted in
  // Noted (when given) with its reading.
  static void DateTimeValueToText(std::string& Text, uint16_t DataType, int32_t FractionDigits,
                                  TDateTime D, TPlainDateTexts* Noted = nullptr);
  // Bytes of a value; Destructor is always SQLITE_TRANSIENT.
  static void VariantToBytes(TBytes& Bytes, const Variant& Value, sqlite3_destructor_type& Destructor);
  virtual void VariantToText(std::string& Text, const Variant& Value);

  TSQLiteConnection* Connection = nullptr;
};

// ---------------------------------------------------------------------------
// TSQLiteParamDesc

class TSQLiteParamDesc : public TParamDesc {
  AX_CLASS(TSQLiteParamDesc, TParamDesc)
 public:
  // The name the engine knows the parameter by (as written into the final text).
  std::string EngineName;
};

// ---------------------------------------------------------------------------
// TSQLiteCommand

// The first character at or after P (up to End) that is not a blank, a
// "--" or "/* */" comment or, with Semicolons, a ";": where the engine starts
// reading the next statement.
const char* SkipSQLFiller(const char* P, const char* End, bool Semicolons) noexcept;

class TSQLiteCommand : public TCRCommand {
  AX_CLASS(TSQLiteCommand, TCRCommand)
 public:
  TSQLiteCommand();
  ~TSQLiteCommand() override;

  void CreateBatchCommand() override {}
  bool NeedBatchTransaction() override { return true; }
  bool NeedBatchSavepoint() override { return true; }
  void InternalExecuteBatch(int32_t Iters, int32_t Offset) override;
  // An UPDATE or DELETE after a WITH clause runs as a batch too.
  bool IsValidBatchSQL() override;

  TSQLParserClass GetParserClass() const override;
  TParamDescClass GetParamDescClass() const override;
  TCRMapRulesClass GetMapRulesClass() const override;

  void Prepare() override;
  void Unprepare() override;
  bool GetPrepared() override { return Statement != nullptr; }
  void Execute() override;
  void InternalUnprepare() override;
  void SetConnection(TCRConnection* Value) override;
  TCursorState GetCursorState() override { return CursorState; }
  void SetCursorState(TCursorState Value) override { CursorState = Value; }
  void SetSQL(const std::string& Text) override;
  void ParseSQL(std::string& FinalText, const std::string& Text, TParamDescs* List,
                const std::string& RenamePrefix) override;
  void ParseSQLType() override;
  std::string CreateProcCall(const std::string& Name, bool NeedDescribe, bool IsQuery) override;
  bool SetProp(int32_t Prop, const Variant& Value) override;
  bool GetProp(int32_t Prop, Variant& Value) override;
  void BreakExec() override;

  virtual void BindParamValue(int32_t Index, uint16_t DataType, uint16_t SubDataType,
                              bool IsNull, const Variant* Value, const TFormatSettings& FS);
  virtual void CheckResultCode(int32_t ResultCode);
  virtual void PrepareNextStatement();
  virtual void ExecuteStatements();
  // Called before each run of a statement by ExecuteStatements: once per
  // statement of the text and parameter set.
  virtual void BeforeStep() {}
  // The text the engine prepares in place of one statement of the SQL text
  // (Text: that statement, which the engine has parsed), or an empty text
  // for the statement itself. May refuse the statement by raising.
  virtual std::string SubstituteStatement(const std::string& Text);

  void BindParams(int32_t RowIndex);
  // NumberOrDate: the text stands for a number or a date.
  void BindText(int32_t Index, const void* Data, int32_t Length, TBoundTextKind Kind = btText);
  void BindWideText(int32_t Index, const std::u16string& S);
  void BindBlobValue(int32_t Index, const Variant& Value);
  void BindTextValue(int32_t Index, const Variant& Value);
  void Check(int32_t ResultCode) { CheckResultCode(ResultCode); }
  void UpdateCommandType();
  void LoadDateTimeFormats();
  void ResetDateTimeFormats();
  // The UTF-8 buffer of text parameters, at least Utf8Bytes long (at most
  // its full size).
  void AllocConversionBuffers(size_t Utf8Bytes);
  void FreeConversionBuffers();
  TSQLiteParamDesc* FindParamByEngineName(const std::string& Name);

  TSQLiteConnection* GetSQLiteConnection() const noexcept { return SQLiteConnection; }
  // Whether the text holds another statement after the one prepared last
  // (anything but blanks, comments and semicolons).
  bool HasStatementAfterPrepared() const noexcept;
  // What the statement prepared last does, as the engine tells from the
  // compiled statement rather than from its first word: whether it may
  // change the database (false when nothing is prepared) and how many
  // result columns it gives.
  bool PreparedWrites() const;
  int32_t PreparedColumnCount() const;
  // Whether the statement prepared last inserts rows: its main verb, after
  // a leading WITH clause, is INSERT or REPLACE.
  bool PreparedInserts() const;
  // Where the parts of an ATTACH or DETACH statement stand in Text (one
  // statement): the file name expression runs from FileStart to FileEnd (0
  // when the text has no AS), the schema name expression from SchemaStart
  // to SchemaEnd (both 0 when there is none), the KEY clause's expression
  // from KeyStart (0 without a KEY clause) to the end.
  struct TAttachText {
    bool IsAttach = false, IsDetach = false;
    size_t FileStart = 0, FileEnd = 0, SchemaStart = 0, SchemaEnd = 0, KeyStart = 0;
  };
  TAttachText AttachTextOf(const std::string& Text);
  // Set by SubstituteStatement for an ATTACH statement that passes its
  // file name and key through the page codec's functions.
  bool AttachPrepared = false;
  // The key pragma the prepared statement asks for (see TakeKeyPragma),
  // run each time the statement runs.
  std::shared_ptr<TKeyPragmaRequest> KeyPragma;

  // The text being prepared.
  std::string SQLText;
  const char* NextStatement = nullptr;
  const char* StatementTail = nullptr;
  int32_t RemainingLength = 0;
  bool PragmaReturnsRows = false;
  TBytes Utf8Buffer;
  TCursorState CursorState = csInactive;
  int32_t LastStepResult = 0;
  int32_t RowsAffected = 0;
  bool SuppressAfterExecute = false;
  char DateSeparator = '-';
  std::string DateFormat = "yyyy-mm-dd";
  char TimeSeparator = ':';
  char DateTimeSeparator = ' ';
  std::string ZoneSuffix;
  std::string TimeFormat = "hh:nn:ss";
  sqlite3_stmt* Statement = nullptr;

 protected:
  // Whether the parameters bound last hold a NaN (bound as NULL with its
  // mark).
  bool NaNBound_ = false;
  // The texts the parameters bound last were bound as.
  TSQLiteBoundTexts BoundTexts_;

 private:
  // The connection and its formats the date and time formats above were
  // worked out from.
  const TSQLiteConnection* FormatsOf_ = nullptr;
  std::string FormatsDate_, FormatsTime_;
  bool FormatsLoaded_ = false;
  // The verb of the text PreparedInserts reads, kept across executes of
  // the same statement.
  mutable TStatementVerbMemo InsertsVerb_;
  // The parameters bound to a NaN: their numbers (from 1) and names.
  std::vector<std::pair<int64_t, std::string>> NaNParams_;
  // The parameters bound last to a number (a NaN among them): the engine
  // holds none of them as NULL.
  std::vector<int64_t> NumberParams_;
  // The parameters bound last to NULL.
  std::vector<int64_t> NullParams_;
  // Refuses a NaN parameter that the writing statement would not hand whole
  // to a table (the engine would take it as NULL), before anything is
  // written.
  // Also finds the columns the NaN parameters are written into.
  void RefuseNaNThroughExpressions();
  // The columns the NaN parameters bound last are written into, when
  // NaNColumnsKnown_.
  std::vector<TWrittenColumn> NaNColumns_;
  bool NaNColumnsKnown_ = false;
  // Finds the columns of the writes into which the GUID parameters bound
  // last are carried whole (Bound texts' GUID columns).
  void FindGuidColumns();
  // The settings that date and time parameters are written with, kept from
  // one binding to the next: a new one per execution would cost more than
  // binding a key.
  TFormatSettings BindFormats;
  TSQLite3API& API() const;
  // Runs Fn (a prepare or a step) again while the engine answers busy or
  // locked and the connection's busy timeout allows.
  template <class F>
  int32_t RetryBusy(F&& Fn);

  TSQLiteConnection* SQLiteConnection = nullptr;
};

}  // namespace ax
