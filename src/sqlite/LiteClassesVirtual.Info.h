// Companions of the SQLite connection: the SQLite dialect for the SQL tools
// (TSQLiteInfo), the bulk loader with optional intermediate commits
// (TSQLiteLoader) and the copy of a database between two connections
// through the engine's online backup (TSQLiteBackup).
//
// Part of the LiteClassesVirtual unit: include "sqlite/LiteClassesVirtual.h".
#pragma once

#include <cstdint>
#include <string>

#include "provider/CRAccess.h"
#include "sqlite/LiteCallVirtual.h"

namespace ax {

class TSQLiteConnection;

constexpr int32_t pcLiteCommitInterval = 1017;

constexpr const char* SSourceNotConnected = "Source connection is not connected";
constexpr const char* SDestinationNotConnected = "Destination connection is not connected";
constexpr const char* SConnectionsAreEqual = "Source and destination connections are equal";

// ---------------------------------------------------------------------------
// TSQLiteInfo

class TSQLiteInfo : public TSQLInfo {
  AX_CLASS(TSQLiteInfo, TSQLInfo)
 public:
  explicit TSQLiteInfo(const TSQLParserClass& AParserClass = {}) : TSQLInfo(AParserClass) {}

  char LeftQuote() const override { return '['; }
  char RightQuote() const override { return ']'; }
  TIdentCase IdentCase() const override { return icMixed; }
  virtual bool ParamQuoteAllowed() const { return false; }
  bool IsQuoted(const std::string& Name) const override;
  // The engine reads a bracketed name up to the first "]" and has no escape
  // inside brackets: a name holding "]" is quoted with double quotes instead,
  // its double quotes doubled.
  void QuoteWith(std::string& Result, const std::string& Name, char Left,
                 char Right) const override;
  // The part before the object name names the database: it goes to Catalog.
  void ParseObjectName(const std::string& Name, TSQLObjectInfo& Info) const override;
  void ParseTablesInfo(const std::string& SQL, TCRTablesInfo& Tables) override;

 protected:
  // Keeps each table's name as written as its full name and leaves only the
  // object name, split off by ParseObjectName, as its name.
  void SplitTableNames(TCRTablesInfo& Tables) const;
};

// The process's shared dialect object (made by the unit initialisation).
TSQLiteInfo* SQLiteInfo();
void InitLiteSQLInfo();
void DoneLiteSQLInfo();

// ---------------------------------------------------------------------------
// TSQLiteLoader

class TSQLiteLoader : public TCRSimpleLoader {
  AX_CLASS(TSQLiteLoader, TCRSimpleLoader)
 public:
  void InternalPrepare() override;
  bool SetProp(int32_t Prop, const Variant& Value) override;
  bool GetProp(int32_t Prop, Variant& Value) override;
  void Finish() override;
  void CreateCommand() override;
  void FlushRows() override;

  bool AutoCommit = false;
  int32_t CommitInterval = 0;

 private:
  TCRTransaction* LoadTransaction() const;
  void CommitAndRestart();
  bool RunningAutoCommit_ = false;
};

// ---------------------------------------------------------------------------
// TSQLiteBackup

using TSQLiteBackupProgressEvent = TMethod<void(int32_t PagesTotal, int32_t PagesRemaining)>;

class TSQLiteBackup : public TObject {
  AX_CLASS(TSQLiteBackup, TObject)
 public:
  TSQLiteBackup(TSQLiteConnection* ASource, TSQLiteConnection* ADestination);
  ~TSQLiteBackup() override;
  TSQLiteBackup(const TSQLiteBackup&) = delete;
  TSQLiteBackup& operator=(const TSQLiteBackup&) = delete;

  void Init();
  // True while pages remain.
  bool Step();
  void Finish();
  int32_t GetPageCount();
  int32_t GetRemaining();
  void Backup();

  TSQLiteConnection* GetSource() const noexcept { return Source; }
  TSQLiteConnection* GetDestination() const noexcept { return Destination; }

  std::string SourceDatabaseName = "main";
  std::string DestinationDatabaseName = "main";
  int32_t PagesPerStep = -1;
  bool WaitWhenBusy = false;
  int32_t WaitInterval = 250;
  int32_t WaitTimeout = 250;
  TSQLiteBackupProgressEvent OnProgress;

 private:
  TSQLiteConnection* Source = nullptr;
  TSQLiteConnection* Destination = nullptr;
  sqlite3_backup* Handle = nullptr;
};

}  // namespace ax
