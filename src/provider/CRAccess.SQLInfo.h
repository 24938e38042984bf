// The SQL dialect object and the table and column lists of a statement.
//
// Part of the CRAccess unit: include "provider/CRAccess.h" rather than this file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ax {

// A dotted object name split into its parts: Name is the last part, Schema
// the one before it and Catalog the one before that; the rest are left to
// providers.
struct TSQLObjectInfo {
  std::string Name;
  std::string Schema;
  std::string Catalog;
  std::string DBLink;
  std::string Synonym;
  int32_t Flag = 0;
};

class TCRTableInfo : public TObject {
  AX_CLASS(TCRTableInfo, TObject)
 public:
  explicit TCRTableInfo(TCRTablesInfo* AOwner = nullptr) : Owner(AOwner) {}

  virtual void GetTableNameFull(std::string& Name) const { Name = TableName; }
  virtual void SetTableNameFull(const std::string& Name) { (void)Name; }

  const std::string& GetTableName() const noexcept { return TableName; }
  void SetTableName(const std::string& Value);
  const std::string& GetTableAlias() const noexcept { return TableAlias; }
  void SetTableAlias(const std::string& Value);
  int32_t GetIndex() const noexcept { return Index; }

  TCRTablesInfo* Owner = nullptr;
  int32_t Index = -1;
  // Set by providers while describing fields.
  bool IsView = false;

 private:
  friend class TCRTablesInfo;
  std::string TableName;
  std::string TableAlias;
};

// The tables a statement reads, with sorted indexes by name and alias.
class TCRTablesInfo : public TObject {
  AX_CLASS(TCRTablesInfo, TObject)
 public:
  explicit TCRTablesInfo(TCRTableInfoClass ItemClass = {});
  ~TCRTablesInfo() override;
  TCRTablesInfo(const TCRTablesInfo&) = delete;
  TCRTablesInfo& operator=(const TCRTablesInfo&) = delete;

  virtual void BeginUpdate() { ++UpdateCount; }
  virtual void EndUpdate();

  TCRTableInfo* Add();
  void Clear();
  int32_t GetCount() const noexcept { return int32_t(Items_.size()); }
  // "List index (%d) out of bounds" outside 0 .. Count - 1.
  TCRTableInfo* GetItem(int32_t Index) const;
  TCRTableInfo* operator[](int32_t Index) const { return GetItem(Index); }
  // Replaces the item at Index (the list owns the new one); ignored for a bad index.
  void SetItem(int32_t Index, std::unique_ptr<TCRTableInfo> Item);
  int32_t IndexOf(const TCRTableInfo* Item) const;
  int32_t IndexByName(const std::string& Name) const;
  int32_t IndexByAlias(const std::string& Alias) const;
  TCRTableInfo* FindByName(const std::string& Name) const;
  TCRTableInfo* FindByNameAndAlias(const std::string& Name, const std::string& Alias,
                                   bool ExactAlias) const;
  bool GetCaseSensitive() const noexcept { return CaseSensitive; }
  void SetCaseSensitive(bool Value);

  // Called by the items when their name or alias changes.
  void NameChanged();
  void AliasChanged();

 private:
  bool SameText(const std::string& A, const std::string& B) const;
  int CompareKeys(const std::string& A, const std::string& B) const;
  void RebuildIndex(std::vector<int32_t>& Index, bool ByAlias);
  int32_t Lookup(const std::vector<int32_t>& Index, const std::string& Key, bool ByAlias) const;

  bool CaseSensitive = false;
  std::vector<std::unique_ptr<TCRTableInfo>> Items_;
  int32_t UpdateCount = 0;
  TCRTableInfoClass TableInfoClass;
  std::vector<int32_t> NameIndex_;   // item positions sorted by name
  std::vector<int32_t> AliasIndex_;  // item positions sorted by alias
};

class TCRColumnInfo : public TObject {
  AX_CLASS(TCRColumnInfo, TObject)
 public:
  std::string Name;
  std::string Table;
  int32_t TableIndex = -1;
  std::string Expr;
  std::string Alias;
};

// The select-list columns of a statement (owning).
class TCRColumnsInfo : public TCRObjectList {
  AX_CLASS(TCRColumnsInfo, TCRObjectList)
 public:
  TCRColumnInfo* GetItem(int32_t Index) const {
    return static_cast<TCRColumnInfo*>(TCRObjectList::Get(Index));
  }
  TCRColumnInfo* operator[](int32_t Index) const { return GetItem(Index); }
};

// True when Name, from its first to its last character, is one quoted
// identifier closed by Right: inside, Right occurs only doubled.
bool IsOneQuotedName(const std::string& Name, char Right);

// The description of an SQL dialect.
class TSQLInfo : public TObject {
  AX_CLASS(TSQLInfo, TObject)
 public:
  explicit TSQLInfo(const TSQLParserClass& AParserClass = {}) : ParserClass(AParserClass) {}

  virtual void AfterColumnName(TSQLParser& Parser, int32_t& Code, std::string& Lexem);
  virtual bool FirstCharNeedQuoting(char C, TIdentCase Case) const;
  virtual bool CharNeedQuoting(char C, TIdentCase Case) const;
  virtual bool TableAliasAsAllowed() const { return true; }
  virtual bool SkipTablePrefixLexem() const { return false; }
  virtual void AfterTableName(TSQLParser& Parser, int32_t& Code, std::string& Lexem,
                              std::string& Name);
  virtual char LeftQuote() const { return '"'; }
  virtual char RightQuote() const { return '"'; }
  virtual TIdentCase IdentCase() const { return icMixed; }
  virtual bool ParamNameBlanksAllowed() const { return true; }
  virtual char ParamQuoteChar() const { return ':'; }
  virtual bool IsCursorKeyword(int32_t Code) const { (void)Code; return false; }
  virtual bool IsReturningSupported() const { return false; }
  virtual void QuoteWith(std::string& Result, const std::string& Name, char Left,
                         char Right) const;
  virtual void UnQuote(std::string& Result, const std::string& Name) const;
  virtual bool IsQuoted(const std::string& Name) const;
  virtual bool QuotesNeeded(const std::string& Name) const;
  virtual void NormalizeName(std::string& Result, const std::string& Name, bool QuoteAll,
                             bool Unquote) const;
  virtual void NormalizeNameWithQuotes(std::string& Result, const std::string& Name,
                                       char Left, char Right, bool QuoteAll,
                                       bool Unquote) const;
  virtual void ParseObjectName(const std::string& Name, TSQLObjectInfo& Info) const;
  virtual void ParseTablesInfo(const std::string& SQL, TCRTablesInfo& Tables);
  virtual void ParseColumnsInfo(const std::string& SQL, TCRColumnsInfo& Columns);
  virtual void NamesFromList(std::string& Text, const std::vector<std::string>& List,
                             bool Normalize, const std::string& Separator) const;
  virtual void NamesToList(const std::string& Text, std::vector<std::string>& List,
                           bool Normalize) const;

  void Quote(std::string& Result, const std::string& Name) const;
  void QuoteIfNeed(std::string& Result, const std::string& Name) const;
  void QuoteString(std::string& Result, const std::string& Text) const;

  // Convenience forms returning the result.
  std::string Quote(const std::string& Name) const;
  std::string UnQuote(const std::string& Name) const;
  std::string NormalizeName(const std::string& Name, bool QuoteAll = false,
                            bool Unquote = false) const;

  TSQLParserClass ParserClass;

 protected:
  std::unique_ptr<TSQLParser> CreateParser(const std::string& SQL) const;
  void ScanTableList(TSQLParser& Parser, int32_t& Code, std::string& Lexem, bool Nested,
                     TCRTablesInfo& Tables, int32_t Depth);
};

}  // namespace ax
