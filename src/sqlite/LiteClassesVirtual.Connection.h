// The SQLite connection: one engine database opened through the connection's
// own entry-point table, its settings applied as PRAGMA statements and engine
// calls, the SQLite property codes, and the text routines through which the
// other classes move strings between the program and the engine.
//
// Part of the LiteClassesVirtual unit: include "sqlite/LiteClassesVirtual.h".
#pragma once

#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "provider/CRAccess.h"
#include "sqlite/LiteCallVirtual.h"
#include "sqlite/LiteClassesVirtual.Text.h"

namespace ax {

struct TSQLiteBoundTexts;

class TSQLiteTypes;
class TSQLiteCollationManager;
class TSQLiteFunctionManager;

// ---------------------------------------------------------------------------
// Property codes of the SQLite connection

constexpr int32_t pcLiteClientLibrary = 1002;
constexpr int32_t pcLiteEncryptionKey = 1004;
constexpr int32_t pcLiteAnsiText = 1005;
constexpr int32_t pcLiteSharedCache = 1006;
constexpr int32_t pcLiteBusyTimeout = 1007;
constexpr int32_t pcLiteReadUncommitted = 1008;
constexpr int32_t pcLiteUniNoCase = 1010;
constexpr int32_t pcLiteDateFormat = 1011;
constexpr int32_t pcLiteTimeFormat = 1012;
constexpr int32_t pcLiteForeignKeys = 1013;
constexpr int32_t pcLiteDirect = 1014;
constexpr int32_t pcLiteForceCreateDatabase = 1015;
constexpr int32_t pcLiteEncryptionAlgorithm = 1016;
constexpr int32_t pcLiteNumericDateForms = 1018;
constexpr int32_t pcLiteEnableLoadExtension = 1019;
constexpr int32_t pcLiteConnectMode = 1020;
constexpr int32_t pcLiteLockingMode = 1025;
constexpr int32_t pcLiteSynchronous = 1026;
constexpr int32_t pcLiteJournalMode = 1027;
constexpr int32_t pcLiteInteger64 = 1028;
constexpr int32_t pcLiteDoubleFloats = 1035;

enum TLiteEncryptionAlgorithm : uint8_t {
  leTripleDES, leBlowfish, leAES128, leAES192, leAES256, leCast128, leRC4, leDefault
};
enum TConnectMode : uint8_t { cmDefault, cmReadWrite, cmReadOnly };
enum TLockingMode : uint8_t { lmNormal, lmExclusive };
enum TSynchronous : uint8_t { smOff, smNormal, smFull, smExtra };
enum TJournalMode : uint8_t { jmDelete, jmTruncate, jmPersist, jmMemory, jmWAL, jmOff, jmDefault };

constexpr const char* SEncryptionKeyMustBeEmpty =
    "The EncryptionKey property must be empty when no encryption algorithm specified";
constexpr const char* SEncryptionAlgorithmNotSpecified = "Encryption algorithm not specified";

// The name an algorithm has in "PRAGMA encryption=".
const char* EncryptionAlgorithmName(TLiteEncryptionAlgorithm Value);

// ---------------------------------------------------------------------------
// TSQLiteConnection

class TSQLiteConnection : public TCRConnection {
  AX_CLASS(TSQLiteConnection, TCRConnection)
 public:
  TSQLiteConnection();
  ~TSQLiteConnection() override;

  TCRCommandClass GetCommandClass() override;
  TCRTransactionClass GetTransactionClass() override;
  TCRRecordSetClass GetRecordSetClass() override;
  TCRLoaderClass GetLoaderClass() override;
  TCRMetaDataClass GetMetaDataClass() override;
  // The SQLite dialect, with the SQLite lexer.
  std::unique_ptr<TSQLInfo> CreateSQLInfo() override;
  TCRMapRulesClass GetMapRulesClass() override;

  void Connect(const std::string& ConnectString) override;
  void Disconnect() override;
  void Ping() override;
  // The SQL text of each view of the main database, by its name in lower
  // case; read again once the engine's schema of that database changed.
  const std::map<std::string, std::string>& MainViews();
  // The SQL text the connection's command is compiling now, from the
  // statement's start (it may run on past the statement's end); empty
  // outside such a compile. The engine plans the statement meanwhile, and
  // a virtual table may plan by its shape.
  std::string_view CompilingText() const noexcept { return CompilingText_; }
  void SetCompilingText(std::string_view Text) noexcept {
    CompilingText_ = Text;
    ++CompilingTexts_;
  }
  // Moves each time the text being compiled is set: what is read from one
  // text holds for every statement and subquery the engine plans in that
  // compile, and for no other.
  uint64_t CompilingTexts() const noexcept { return CompilingTexts_; }
  void Assign(TCRConnection& Source) override;
  void AssignConnect(TCRConnection& Source) override;
  bool IsValid() override { return true; }
  std::string GetServerVersion() override;
  std::string GetServerVersionFull() override;
  std::string GetClientVersion() override;
  // The framework answers true.
  virtual bool GetProviderFlag() { return false; }
  bool SetProp(int32_t Prop, const Variant& Value) override;
  bool GetProp(int32_t Prop, Variant& Value) override;

  virtual TClassRef<TSQLiteTypes, TSQLiteConnection*> GetTypesClass();
  // Raises ESQLiteError (Code, Msg) through the error handler.
  [[noreturn]] virtual void ProcessError(int32_t Code, const std::string& Msg, TObject* Component);
  virtual int32_t GetTextEncoding();

  // Raises for a non-zero engine result code.
  void Check(int32_t ResultCode);
  // The extended code of the handle with its message, or Code with its fixed text.
  int32_t GetErrorInfo(int32_t Code, std::string& Msg);

  TSQLiteTypes* GetTypes();
  TSQLiteCollationManager* GetCollationManager();
  TSQLiteFunctionManager* GetFunctionManager();
  virtual TClassRef<TSQLiteFunctionManager, TSQLiteConnection*> GetFunctionManagerClass();
  // Adds COS, SIN ... LOG10 to the function manager (LiteClassesVirtual.Math.cpp).
  void RegisterMathFunctions();
  // An exception raised inside an engine callback, kept until the engine call
  // returns: Check raises it in place of the engine's result code.
  void SetCallbackError(std::exception_ptr E) noexcept { if (!CallbackError_) CallbackError_ = E; }
  void RaiseCallbackError();
  // A write statement with a NaN parameter, while the engine steps it. The
  // engine hands an UPDATE's new values to a table through a copy of them
  // that keeps no mark, so a NaN arrives there as a plain NULL: the table
  // then takes a NULL in a column that the NaN reaches as that NaN.
  // Columns: the columns the NaN parameters are written into; nullptr when
  // that is not known (any column may then take one).
  class TNaNParameterStep {
   public:
    TNaNParameterStep(TSQLiteConnection* C, bool HasNaN,
                      const std::vector<TWrittenColumn>* Columns) noexcept
        : C_(HasNaN ? C : nullptr),
          Was_(C_ && C_->StepHasNaNParameter_),
          WasColumns_(C_ ? C_->StepNaNColumns_ : nullptr) {
      if (C_) {
        C_->StepHasNaNParameter_ = true;
        C_->StepNaNColumns_ = Columns;
      }
    }
    ~TNaNParameterStep() {
      if (C_) {
        C_->StepHasNaNParameter_ = Was_;
        C_->StepNaNColumns_ = WasColumns_;
      }
    }
    TNaNParameterStep(const TNaNParameterStep&) = delete;
    TNaNParameterStep& operator=(const TNaNParameterStep&) = delete;

   private:
    TSQLiteConnection* C_;
    bool Was_;
    const std::vector<TWrittenColumn>* WasColumns_;
  };
  // Whether a NULL that the statement being stepped writes into column
  // Column of the table whose engine handle is Table may stand for one of
  // its NaN parameters.
  // Whether the columns the NaN parameters of the statement being stepped
  // are written into are known.
  bool StepNaNColumnsKnown() const noexcept { return StepHasNaNParameter_ && StepNaNColumns_; }
  // Whether every value the statement being stepped writes into the
  // column is one of its NaN parameters (so that a NULL there is one).
  bool StepWritesOnlyNaN(uintptr_t Table, int32_t Column) const noexcept {
    if (!StepNaNColumnsKnown()) return false;
    for (const TWrittenColumn& C : *StepNaNColumns_)
      if (C.Table == Table && C.Column == Column) return C.OnlyThese;
    return false;
  }
  // Whether a NULL without the NaN's mark in the column may still be one of
  // the NaN parameters of the statement being stepped: one reaches the
  // column without its mark (read back from a record of the engine's, or
  // copied by a step that drops it), and other values that may be NULL are
  // written into the column too.
  bool StepNaNUndecided(uintptr_t Table, int32_t Column) const noexcept {
    if (!StepNaNColumnsKnown()) return false;
    for (const TWrittenColumn& C : *StepNaNColumns_)
      if (C.Table == Table && C.Column == Column) return C.MarkLost && !C.OnlyThese;
    return false;
  }
  bool StepMayWriteNaN(uintptr_t Table, int32_t Column) const noexcept {
    if (!StepHasNaNParameter_) return false;
    if (!StepNaNColumns_) return true;
    for (const TWrittenColumn& C : *StepNaNColumns_)
      if (C.Table == Table && C.Column == Column) return true;
    return false;
  }
  // A statement, while the engine steps it, with the texts its parameters
  // were bound as.
  class TBoundTextsStep {
   public:
    TBoundTextsStep(TSQLiteConnection* C, const TSQLiteBoundTexts* Texts,
                    sqlite3_stmt* Statement = nullptr) noexcept
        : C_(C), Was_(C ? C->StepBoundTexts_ : nullptr),
          WasStatement_(C ? C->StepStatement_ : nullptr),
          WasNaNs_(C ? C->StepNaNsAtStart_ : 0) {
      if (C_) {
        C_->StepBoundTexts_ = Texts;
        C_->StepStatement_ = Statement;
        C_->StepNaNsAtStart_ = NaNResultsHanded();
      }
    }
    ~TBoundTextsStep() {
      if (C_) {
        C_->StepBoundTexts_ = Was_;
        C_->StepStatement_ = WasStatement_;
        C_->StepNaNsAtStart_ = WasNaNs_;
      }
    }
    TBoundTextsStep(const TBoundTextsStep&) = delete;
    TBoundTextsStep& operator=(const TBoundTextsStep&) = delete;

   private:
    TSQLiteConnection* C_;
    const TSQLiteBoundTexts* Was_;
    sqlite3_stmt* WasStatement_;
    uint64_t WasNaNs_;
  };
  // The bound texts of the statement being stepped; nullptr outside a step.
  const TSQLiteBoundTexts* StepBoundTexts() const noexcept { return StepBoundTexts_; }
  // Whether the statement being stepped hands column Column of the table
  // whose engine handle is Table, in every update it makes there, the value
  // it read from that column of the row it updates: a column it leaves as
  // it is, though the engine copies its value on the way (an UPDATE ...
  // FROM, SET F = F). False outside a step, or where that is not known.
  // Asked only once the statement has read a NaN: a NULL copied otherwise
  // is the NULL the column holds.
  bool StepWritesColumnBackAsRead(uintptr_t Table, int32_t Column) {
    return StepStatement_ && NaNResultsHanded() != StepNaNsAtStart_ &&
           ColumnWrittenBackAsRead(StepStatement_, Table, Column);
  }
  // Whether a text Text that the statement being stepped writes into column
  // Column of the table Table is a number or a date parameter of that text:
  // its program carries such a parameter into the column (through a
  // subquery, a sorter or a temporary table too, where the value no longer
  // shows it was bound), and either nothing else fills the column or no
  // parameter given as a text of the same characters reaches it. False
  // outside a step, or where the program cannot be read.
  bool StepWritesNumberOrDate(const std::string& Text, uintptr_t Table, int32_t Column);
  // Whether a NULL that the statement being stepped writes into column
  // Column of the table Table may be a NaN it read: it has read a NaN from
  // a table, and copies into that column a Single or Double column's value
  // as read (or what it writes there is not known).
  bool StepMayCopyReadNaN(uintptr_t Table, int32_t Column) {
    return StepStatement_ && NaNResultsHanded() != StepNaNsAtStart_ &&
           ColumnMayCopyFloat(StepStatement_, Table, Column);
  }
  // The numbers among Params (parameters of the writing statement
  // Statement, from 1) whose values it does not hand whole to a table: the
  // engine takes a NaN parameter as NULL, so through an expression a NaN
  // would be written as NULL or replaced. A connection that cannot read a
  // statement's program answers none.
  virtual std::vector<int64_t> ParametersNotWrittenWhole(sqlite3_stmt* Statement,
                                                         const std::vector<int64_t>& Params) {
    (void)Statement;
    (void)Params;
    return {};
  }
  // The columns into which the writing statement Statement writes the value
  // of any of Params as it is; false when the connection cannot read the
  // statement's program (nothing is then known).
  virtual bool ColumnsOfParameters(sqlite3_stmt* Statement, const std::vector<int64_t>& Params,
                                   std::vector<TWrittenColumn>& Columns,
                                   const TAlsoAllowed* Also = nullptr) {
    (void)Statement;
    (void)Params;
    (void)Also;
    Columns.clear();
    return false;
  }
  // The numbers among Params (parameters of Statement) whose value a cast
  // to text reads; none where the connection cannot read the program.
  virtual std::vector<int64_t> ParametersCastToText(sqlite3_stmt* Statement,
                                                    const std::vector<int64_t>& Params) {
    (void)Statement;
    (void)Params;
    return {};
  }
  // The places in Guids of the GUIDs that the statement compares, as part
  // of a row, with what may be a text of the same characters
  // (GuidsComparedWithTexts); none where the connection cannot read the
  // program.
  virtual std::vector<size_t> GuidsComparedWithTexts(sqlite3_stmt* Statement,
                                                     const std::vector<TGuidParameters>& Guids) {
    (void)Statement;
    (void)Guids;
    return {};
  }
  // For each of Guids, the columns of the writes into which the statement's
  // program carries it whole (ColumnsOfGuidParameters); false when the
  // connection cannot read the program.
  virtual bool ColumnsOfGuidParameters(sqlite3_stmt* Statement,
                                       const std::vector<TGuidParameters>& Guids,
                                       std::vector<std::vector<TWrittenColumn>>& Columns) {
    (void)Statement;
    (void)Guids;
    Columns.clear();
    return false;
  }
  // Whether every update that Statement makes in the table whose engine
  // handle is Table hands column Column the value it read from that column
  // of the row it updates; false where the program cannot be read.
  virtual bool ColumnWrittenBackAsRead(sqlite3_stmt* Statement, uintptr_t Table, int32_t Column) {
    (void)Statement;
    (void)Table;
    (void)Column;
    return false;
  }
  // Whether Statement may write into column Column of the table Table a
  // Single or Double column's value as it read it; false where the
  // connection cannot read the program.
  virtual bool ColumnMayCopyFloat(sqlite3_stmt* Statement, uintptr_t Table, int32_t Column) {
    (void)Statement;
    (void)Table;
    (void)Column;
    return false;
  }
  void Interrupt();
  void SetLimit(int32_t Id, int32_t Value);
  int32_t IsDatabaseReadOnly(const std::string& Name);
  // The databases of the connection held in files (attached SQLite files),
  // each as its name and its file name, in the engine's order; a database
  // held in memory keeps nothing and is not among them. With State, only
  // those whose transaction state is at least State (SQLITE_TXN_READ: the
  // files a transaction has read or written). None when the engine cannot
  // tell.
  std::vector<std::pair<std::string, std::string>> FileDatabases(int State = SQLITE_TXN_NONE);
  void ReleaseMemory();
  void ChangeEncryptionKey(const std::string& NewKey);

  // Text moved between the program and the engine.
  bool UsesUtf8Text() const noexcept { return UseUnicode || !AnsiText; }
  void EncodeString(std::string& Result, const std::string& S) const;
  void EncodeWideString(std::string& Result, const std::u16string& S) const;
  static void GetRawText(std::string& Result, const char* P);
  static void DecodeToWide(std::u16string& Result, const char* P, bool Utf8);

  TSQLite3API* GetAPI() const noexcept { return API_.get(); }
  sqlite3* GetDatabaseHandle() const noexcept { return API_->Handle; }
  // Closes the engine connection; answers the engine's result code.
  int CloseHandle();
  bool OwnsHandle = true;

  // Written by the command after each execution.
  int64_t LastInsertId = 0;

  // Property values.
  std::string Database;
  std::string ClientLibrary;
  bool UseUnicode = false;
  bool AnsiText = false;
  int32_t TextEncoding = 0;
  std::string EncryptionKey;
  std::string DateFormat;
  std::string TimeFormat;
  bool NumericDateForms = true;
  bool SharedCache = false;
  bool EnableLoadExtension = false;
  int32_t BusyTimeout = 0;
  bool ReadUncommitted = false;
  bool UniNoCase = true;
  bool ForeignKeys = true;
  bool Direct = true;
  bool ForceCreateDatabase = false;
  TLiteEncryptionAlgorithm EncryptionAlgorithm = leTripleDES;
  TConnectMode ConnectMode = cmDefault;
  TLockingMode LockingMode = lmNormal;
  TSynchronous Synchronous = smNormal;
  TJournalMode JournalMode = jmDefault;
  bool Integer64 = false;
  bool DoubleFloats = true;

  // The date texts the connection's virtual tables handed to the engine
  // lately, which its results read back without parsing them again.
  TPlainDateTexts& PlainDates() noexcept { return PlainDates_; }

 protected:
  void LoadAPI();
  void ApplyLockingMode();
  // The database the locking mode is set for; empty: every database of the
  // engine, those attached later included.
  virtual std::string LockingModeSchema() const { return {}; }
  void ApplySynchronous();
  void ApplyJournalMode();
  void ApplyReadUncommitted();
  void ApplyForeignKeys();
  void ApplyBusyTimeout();
  void ApplyEnableLoadExtension();

  std::unique_ptr<TSQLiteTypes> Types_;
  std::unique_ptr<TSQLite3API> API_ = std::make_unique<TSQLite3API>();
  std::unique_ptr<TSQLiteCollationManager> CollationManager_;
  std::unique_ptr<TSQLiteFunctionManager> FunctionManager_;
  std::exception_ptr CallbackError_;
  bool StepHasNaNParameter_ = false;
  const std::vector<TWrittenColumn>* StepNaNColumns_ = nullptr;
  const TSQLiteBoundTexts* StepBoundTexts_ = nullptr;
  sqlite3_stmt* StepStatement_ = nullptr;
  uint64_t StepNaNsAtStart_ = 0;

 private:
  // MainViews: the views, and the schema version of the main database they
  // were read at (its statement kept prepared; finalized at disconnect).
  std::map<std::string, std::string> MainViews_;
  std::string_view CompilingText_;
  uint64_t CompilingTexts_ = 0;
  int64_t MainViewsVersion_ = -1;
  sqlite3_stmt* SchemaVersionStmt_ = nullptr;
  void FinalizeSchemaVersionStmt() noexcept;
  TPlainDateTexts PlainDates_;
};

}  // namespace ax
