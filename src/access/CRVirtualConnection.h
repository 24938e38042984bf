// The virtual connection layer: an SQLite connection whose tables are
// virtual tables of the module "LiteModule", each backed by a record source
// registered under a schema and a table name; the command that creates the
// tables a statement needs before it is prepared and binds decimals as text;
// the record set that reports the generic type codes of result columns; the
// transaction; and the LIKE-pattern helpers of the metadata.
#pragma once

#include <cstdint>
#include <functional>
#include <array>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "access/AggregateShape.h"
#include "access/CRVirtualData.h"
#include "access/LiteVirtualTable.h"
#include "access/ValueOrigins.h"
#include "sqlite/LiteClassesVirtual.h"

namespace ax {

constexpr int32_t pcVirtualTableCreationMode = 1021;

enum TTableCreationMode : uint8_t { cmAll, cmOnDemand };

constexpr const char* STableNameCannotBeEmpty = "Table name cannot be empty";
constexpr const char* STableAlreadyRegistered = "Table %s already registered";
constexpr const char* STableIsNotFound = "Table %s is not found";

// The dialect of the virtual connection: identifiers quoted with double
// quotes, and the tables of a statement collected from every FROM list, at
// any depth (sub-selects, joins, derived tables).
class TCRVirtualSQLInfo : public TSQLiteInfo {
  AX_CLASS(TCRVirtualSQLInfo, TSQLiteInfo)
 public:
  using TSQLiteInfo::TSQLiteInfo;
  char LeftQuote() const override { return '"'; }
  char RightQuote() const override { return '"'; }
  void ParseTablesInfo(const std::string& SQL, TCRTablesInfo& Tables) override;
};

class TCRVirtualConnection : public TSQLiteConnection {
  AX_CLASS(TCRVirtualConnection, TSQLiteConnection)
 public:
  TCRVirtualConnection();
  ~TCRVirtualConnection() override;
  void AfterConstruction() override;

  TCRCommandClass GetCommandClass() override;
  TCRRecordSetClass GetRecordSetClass() override;
  TCRTransactionClass GetTransactionClass() override;
  TCRMapRulesClass GetMapRulesClass() override;
  std::unique_ptr<TSQLInfo> CreateSQLInfo() override;
  void Connect(const std::string& ConnectString) override;
  void Disconnect() override;
  void Assign(TCRConnection& Source) override;
  void AssignConnect(TCRConnection& Source) override;
  bool SetProp(int32_t Prop, const Variant& Value) override;
  bool GetProp(int32_t Prop, Variant& Value) override;
  virtual TSQLiteVirtualTableClass GetVirtualTableClass();
  std::vector<int64_t> ParametersNotWrittenWhole(sqlite3_stmt* Statement,
                                                 const std::vector<int64_t>& Params) override;
  bool ColumnsOfParameters(sqlite3_stmt* Statement, const std::vector<int64_t>& Params,
                           std::vector<TWrittenColumn>& Columns,
                           const TAlsoAllowed* Also = nullptr) override;
  std::vector<int64_t> ParametersCastToText(sqlite3_stmt* Statement,
                                            const std::vector<int64_t>& Params) override;
  std::vector<size_t> GuidsComparedWithTexts(sqlite3_stmt* Statement,
                                             const std::vector<TGuidParameters>& Guids) override;
  // Which columns of the tables the engine knows (by the engine's handle,
  // the column's position) hold bytes or NULL, never a text.
  std::function<bool(uintptr_t, int64_t)> ColumnsHoldingNoText() const;
  bool ColumnsOfGuidParameters(sqlite3_stmt* Statement, const std::vector<TGuidParameters>& Guids,
                               std::vector<std::vector<TWrittenColumn>>& Columns) override;
  bool ColumnWrittenBackAsRead(sqlite3_stmt* Statement, uintptr_t Table, int32_t Column) override;
  bool ColumnMayCopyFloat(sqlite3_stmt* Statement, uintptr_t Table, int32_t Column) override;
  // A registered table the engine refused to make (its declaration failed):
  // true when the connection took care of it and the next tables are made
  // as usual, false to fail the statement with E.
  virtual bool TableNotCreated(const std::string& Schema, const std::string& Name,
                               const std::exception& E);

  // The connection owns the data from here on (through the table object).
  void RegisterVirtualData(const std::string& Schema, const std::string& TableName,
                           std::unique_ptr<TVirtualData> Data);
  TVirtualData* FindVirtualData(const std::string& Schema, const std::string& TableName);
  void CreateVirtualTable(const std::string& Schema, const std::string& TableName);
  void DropVirtualTable(const std::string& Schema, const std::string& TableName);
  void AttachSchema(const std::string& Schema);
  bool FindSpecificType(const std::string& TypeName, int32_t& DataType, int32_t& Length,
                        int32_t& Scale);
  TSQLiteVirtualTables* GetRegisteredTables() const {
    return Module ? Module->Tables.get() : nullptr;
  }
  // The collation "BCD": two texts compared as decimal numbers.
  int32_t CompareBCD(const std::string& S1, const std::string& S2);
  // The collations "DATETIME3" and "DATETIME7": two texts compared as the
  // instants they write (either text yyyy-mm-dd, hh:nn[:ss[.fraction]] or
  // both, with a space or T between), to the millisecond (rounded half up
  // within the day) or to 100 ns (to the microsecond where one text has no
  // seventh fraction digit).
  // A text the column takes on write in another form (a time with AM or PM,
  // two blanks before the time, a day count) compares as the text the
  // column then holds.
  int32_t CompareDateTimes3(const std::string& S1, const std::string& S2);
  int32_t CompareDateTimes7(const std::string& S1, const std::string& S2);
  // The text a date column with Digits fraction digits (3: Date/Time, 7:
  // Date/Time Extended) holds, in its own form, once Text is written into
  // it; false when the column refuses Text. Date/Time is read here; a
  // connection whose files have Extended columns reads those.
  virtual bool WrittenDateText(const std::string& Text, int32_t Digits, std::string& Own);
  // The collation "GUID": two texts compared as NOCASE does, a GUID written
  // without its braces taken as the braced one (so str(uuid) finds the
  // value a GUID column holds, and the stored values order as before).
  int32_t CompareGuids(const std::string& S1, const std::string& S2);
  // The key a schema's tables are registered under: empty for the engine's
  // main schema (however it is spelt: a file called main.mdb keeps its
  // tables there), else the quoted name.
  std::string SchemaKey(const std::string& Schema);
  // Name without its quotes, when it is quoted.
  std::string UnquotedName(const std::string& Name);
  // QuoteObjectName with this connection's dialect.
  std::string Quoted(const std::string& Name);
  // A name as a file or the engine holds it (a table's or a query's), as
  // the key it is registered under and the identifier the engine reads
  // back as that name whole: quote characters in it are part of it, never
  // quoting to take off. A name without them is written as Quoted writes it.
  std::string QuotedAsStored(const std::string& Name);

  TObject* Connector = nullptr;
  TSQLiteModule* Module = nullptr;  // owned while OwnsHandle (OwnedModule_)
  std::set<std::string> AttachedSchemas;
  std::unique_ptr<TStringList> SpecificTypes;
  TTableCreationMode TableCreationMode = cmAll;
  int32_t CreatedCount = 0;
  bool Dropping = false;
  std::string MainSchema;
  bool Busy = false;
  // Statements the engine began to compile for the caller: its authorizer
  // counts each one as it starts, before the statement is planned.
  void StatementCompiling() noexcept { ++StatementsCompiled_; }
  uint64_t StatementsCompiled() const noexcept { return StatementsCompiled_; }
  // What the text being compiled reads as, read once a compile: the engine
  // plans each branch of an OR and each subquery apart, and each planning
  // asks. The aggregate of ReadColumnAggregate, nullptr where the text is
  // none. What either returns holds while the text being compiled stays.
  const TColumnAggregate* CompilingAggregate();
  // The table ReadWrittenTable reads (schema, table), nullptr where the
  // text writes none.
  const std::pair<std::string, std::string>* CompilingWrittenTable();
  // Full names (schema.name) of the registered tables the engine has now.
  std::set<std::string> CreatedTables;

 private:
  int32_t CompareDateTexts(const std::string& S1, const std::string& S2, int32_t Digits);

  std::unique_ptr<TSQLiteModule> OwnedModule_;
  // The last few texts a date collation read in a form other than the
  // column's own, with their readings, per column kind: a condition compares
  // one or two such texts (BETWEEN, IN) with every row, each read once. A
  // fixed few are kept, the oldest replaced, so that memory stays bounded.
  class TOtherDateForms {
   public:
    struct TReading {
      bool Taken = false;
      int64_t Day = 0, Units = 0;
      bool Seventh = false;
    };
    // The reading kept for S, else Read(S, Reading) kept in the oldest place.
    template <class F>
    const TReading& Get(const std::string& S, F&& Read) {
      DropOnNewYear();
      for (size_t I = 0; I < kKept; ++I)
        if (Used_[I] && Texts_[I] == S) return Readings_[I];
      const size_t I = Next_;
      Next_ = (Next_ + 1) % kKept;
      Used_[I] = false;
      Texts_[I] = S;
      Readings_[I] = TReading();
      Read(S, Readings_[I]);
      Used_[I] = true;
      return Readings_[I];
    }

   private:
    // A year of one or two digits is read in the century window of the
    // year the clock is in: the readings kept are dropped once it is in
    // another year (looked at when the clock's second has changed).
    void DropOnNewYear();
    static constexpr size_t kKept = 4;
    std::array<std::string, kKept> Texts_;
    std::array<TReading, kKept> Readings_;
    std::array<bool, kKept> Used_{};
    size_t Next_ = 0;
    int64_t CheckedSecond_ = -1;
    int32_t Year_ = 0;
  };
  // The instant of a date text in a form other than the column's own, read
  // as the column reads it on write (ReadDateText's Day, Units, Seventh).
  bool ReadOtherDateForm(const std::string& S, int32_t Digits, int64_t& Day, int64_t& Units,
                         bool& Seventh);
  TOtherDateForms WrittenDate3_, WrittenDate7_;
  // The program of the statement last judged for its NaN parameters, by its
  // text: a statement run once per row of a batch is compiled once.
  std::string NaNJudgedSQL_;
  std::vector<TProgramStep> NaNJudgedProgram_;
  bool NaNJudgedRead_ = false;
  // The columns of one table that the judged program writes back as read
  // (ColumnsWrittenBackAsRead), found once per program and table.
  uintptr_t WrittenBackTable_ = 0;
  std::string WrittenBackSQL_;
  std::vector<int32_t> WrittenBack_;
  uintptr_t FloatCopiesTable_ = 0;
  std::string FloatCopiesSQL_;
  std::vector<int32_t> FloatCopies_;
  // Reads the program of Statement into NaNJudgedProgram_ unless it is the
  // one read last; false when the engine cannot list it.
  bool ReadNaNJudgedProgram(sqlite3_stmt* Statement);
  uint64_t StatementsCompiled_ = 0;
  // The readings of one compile's text (CompilingTexts, and the text's
  // place and length), each made on its first question.
  struct TCompilingShapes {
    uint64_t Compile = 0;
    const char* Text = nullptr;
    size_t Size = 0;
    bool AggregateRead = false;
    bool IsAggregate = false;
    TColumnAggregate Aggregate;
    bool WrittenRead = false;
    bool IsWritten = false;
    std::pair<std::string, std::string> Written;
  };
  TCompilingShapes CompilingShapes_;
  // CompilingShapes_, emptied first where they are another text's.
  TCompilingShapes& ShapesOfCompile();
};

class TCRVirtualCommand : public TSQLiteCommand {
  AX_CLASS(TCRVirtualCommand, TSQLiteCommand)
 public:
  void AfterConstruction() override;
  TCRMapRulesClass GetMapRulesClass() const override;
  void PrepareNextStatement() override;
  std::string SubstituteStatement(const std::string& Text) override;
  // The tables the command's SQL text names (in TablesInfo).
  virtual void ParseTableNames();
  virtual void CreateUsedTables();
  virtual void DropUsedTables();

  void SetConnection(TCRConnection* Value) override;
  // The connection as a virtual connection (nullptr for any other kind),
  // found once when it is set.
  TCRVirtualConnection* VirtualConnection() const noexcept { return VirtualConnection_; }

  std::unique_ptr<TCRTablesInfo> TablesInfo;

 private:
  TCRVirtualConnection* VirtualConnection_ = nullptr;
  // Schema (empty for the main database) and name of a TablesInfo entry.
  void SplitEntry(int32_t Index, std::string& Schema, std::string& Name);
  // The statement that answers PRAGMA integrity_check or quick_check
  // (Text) without checking the databases that hold the virtual tables;
  // empty when Text is no such PRAGMA or names no such database.
  std::string IntegrityCheckStatement(const std::string& Text);
};

class TCRVirtualRecordSet : public TSQLiteRecordSet {
  AX_CLASS(TCRVirtualRecordSet, TSQLiteRecordSet)
 public:
  void CreateCommand() override;
  void InternalPrepare() override;
  void InternalOpen(bool NoDescribe) override;
  void InternalClose() override;
  void DoBeforeFetch(bool& Cancel) override;
  void DoAfterFetch() override;
  uint16_t GetDBTypeByName(const std::string& TypeName, int32_t& Length, int32_t& Scale) override;
  uint16_t GetDBTypeByStorageClass(int32_t StorageClass) override;
  // Only the registered sources' tables keep to their declared types.
  bool TableBindsDeclaredTypes(const std::string& Database, const std::string& Table) override;
  uint16_t GetNullDBType() override;
  bool IsFixedCharType(int32_t DBType) override;
  uint16_t GetDataTypeByDBType(int32_t DBType, uint16_t& SubDataType) override;

  void SetCommand(std::unique_ptr<TCRCommand> Value) override;

  bool Reopening = false;

 protected:
  // The command as a virtual command (nullptr for any other kind), found
  // once when it is set.
  TCRVirtualCommand* VirtualCommand() const noexcept { return VirtualCommand_; }
  TCRVirtualConnection* VirtualConnection() const;

 private:
  TCRVirtualCommand* VirtualCommand_ = nullptr;
};

class TCRVirtualTransaction : public TSQLiteTransaction {
  AX_CLASS(TCRVirtualTransaction, TSQLiteTransaction)
};

// LIKE-style restriction patterns of the metadata: "%" any run, "_" one
// character, "\" escapes the next character; bytewise and case-sensitive.
bool HasLikeWildcards(const std::string& Pattern);
bool MatchesLikePattern(const std::string& Text, const std::string& Pattern);
std::string StripLikePattern(const std::string& Pattern);

}  // namespace ax
