// The SQLite record set: result columns described as fields (declared type,
// storage class, engine column metadata, mapping rules), rows read from the
// engine into fetch blocks by the fields' data types or as SQL literal
// texts, and the provider's own value forms (the auto-increment integer and
// the time stamp with zone). Also the table descriptor of the SQLite layer.
//
// Part of the LiteClassesVirtual unit: include "sqlite/LiteClassesVirtual.h".
#pragma once

#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "provider/CRAccess.h"
#include "sqlite/LiteClassesVirtual.Command.h"
#include "sqlite/LiteDataTypeMapVirtual.h"

namespace ax {

// Record-set property codes of the SQLite provider.
constexpr int32_t pcLiteAllValuesAsText = 1003;
constexpr int32_t pcLiteUnknownLengthAsString = 1022;
constexpr int32_t pcLiteDetectTypesFromData = 1023;
constexpr int32_t pcLiteAutoIncAsAutoInc = 1036;

// The provider's data type of an auto-increment integer: a 32-bit signed
// integer in the record.
constexpr uint16_t tcLiteAutoInc = 420;

constexpr const char* SNotRows = "SQL statement doesn't return rows";
constexpr const char* SFieldUnknownDataType = "The %s field has unknown data type %d";
// A value the field cannot take as it stands (the value as a literal, the
// field's name, and what the field reads, such as "an integer").
constexpr const char* SFieldValueNotOfKind = "%s in the %s field is not %s";
constexpr const char* SFieldValueOutOfRange = "Value is out of range: %s in the %s field";
constexpr const char* SFieldValueTooLong = "%s in the %s field is longer than its %d %s";

// ---------------------------------------------------------------------------
// TSQLiteTableInfo

// One of the engine's names for a table's row id ("rowid", "oid",
// "_rowid_", in any case), which a column of that name would hide.
bool IsRowIdName(const std::string& Name) noexcept;

class TSQLiteTableInfo : public TCRTableInfo {
  AX_CLASS(TSQLiteTableInfo, TCRTableInfo)
 public:
  explicit TSQLiteTableInfo(TCRTablesInfo* AOwner = nullptr) : TCRTableInfo(AOwner) {}
  void GetTableNameFull(std::string& Name) const override { Name = TableNameFull; }
  void SetTableNameFull(const std::string& Name) override { TableNameFull = Name; }

  std::string TableNameFull;
};

// ---------------------------------------------------------------------------
// TSQLiteRecordSet

class TSQLiteRecordSet : public TCRRecordSet {
  AX_CLASS(TSQLiteRecordSet, TCRRecordSet)
 public:
  TSQLiteRecordSet();
  ~TSQLiteRecordSet() override;
  void AfterConstruction() override;

  // -- the store's operations
  void InternalPrepare() override;
  void InternalClose() override;
  void InternalDescribeFields() override;
  int InternalCompareFieldValue(const void* Value1, int32_t Len1, uint16_t Type1,
                                const void* Value2, int32_t Len2, uint16_t Type2, bool HasParent,
                                bool Fixed, TCompareOptions Options) override;
  void InitFields() override;
  bool IsFieldNull(const TFieldDesc& Field, const void* RecBuf) override;
  // Vector fields hold a reference to a TLiteVector.
  static TDataClass StaticDataClass() noexcept;
  TDataClass DataClass() const noexcept override { return StaticDataClass(); }
  void CreateComplexField(void* RecBuf, const TFieldDesc& Field) override;
  void FreeComplexField(void* RecBuf, const TFieldDesc& Field) override;
  void CopyComplexField(const void* Source, void* Dest, const TFieldDesc& Field) override;
  void ValueToVariant(const void* Value, uint16_t Len, uint16_t DataType, uint16_t SubDataType,
                      bool HasParent, bool Fixed, Variant& Result, bool UseRollback) override;
  void VariantToValue(const Variant& Value, void* Dest, void* LenWord, uint16_t DataType,
                      uint16_t Length, int16_t Scale, bool HasParent, bool Exact) override;
  void StoredDateTimeToExternal(const void* Source, void* Dest, bool Flag,
                                TDateFormat Format) const override;
  void SetToEnd() override;

  // -- the record set's operations
  void CreateCommand() override;
  void SetCommand(std::unique_ptr<TCRCommand> Value) override;
  bool HasFieldOriginInfo() override;
  bool KeepIdentityInData() override { return true; }
  void ReadRows(PBlockHeader Block, bool Backward, int32_t& Count) override;
  // The framework's fetch; an engine error met after the last row read is
  // raised once the rows read before it are in the store.
  bool Fetch(bool Backward) override;
  bool NeedUnprepareAfterFetch() override { return !Prepared; }
  // A prepared statement run again keeps its fields unless the engine
  // compiled it again (its schema changed) or a column typed by its first
  // value (an expression's) now starts with a value of another storage
  // class: the fields are then described anew.
  bool NeedInitFieldsOnPrepare() override;
  void ExecCommand(int32_t Iters, int32_t Offset) override;
  void DetectIdentityField() override;
  bool SetProp(int32_t Prop, const Variant& Value) override;
  bool GetProp(int32_t Prop, Variant& Value) override;

  // While on, a value of a column a write statement returns (RETURNING)
  // that its field cannot take leaves the field null and is noted, not
  // raised: the engine hands over the value as given, and a table may take
  // spellings the field's reader does not (a word for Yes/No, a hex text
  // for a number). The caller puts the value the row stores in its place
  // and raises the note of each field it could not fill. Turning it on
  // drops the notes of an earlier result.
  void DeferReturnedRefusals(bool On);
  struct TReturnedRefusal {
    const TFieldDesc* Field = nullptr;
    std::exception_ptr Failure;  // the first refusal of the field's values
  };
  const std::vector<TReturnedRefusal>& ReturnedRefusals() const noexcept { return ReturnedRefusals_; }

  // -- introduced
  virtual void DescribeFields(int32_t ColumnCount);
  [[noreturn]] virtual void RaiseUnknownDataType(const TCRFieldDesc& Field);
  virtual uint16_t GetDBTypeByName(const std::string& TypeName, int32_t& Length, int32_t& Scale);
  virtual uint16_t GetDBTypeByStorageClass(int32_t StorageClass);
  virtual uint16_t GetNullDBType() { return liteUnknown; }
  virtual bool IsFixedCharType(int32_t DBType) { return DBType == liteChar; }
  virtual uint16_t GetDataTypeByDBType(int32_t DBType, uint16_t& SubDataType);

  void Check(int32_t ResultCode);
  void DetectColumnTypes();
  // LengthBinds: no value of the column is longer than its declared length
  // (else a type cast that names no length reads each value whole).
  void DecideFieldType(TCRFieldDesc& Field, bool LengthBinds = true);
  void DescribeColumn(TCRFieldDesc& Field, int32_t Index);
  // How the values of a column with a declared type read: by the field's
  // data type, where the declared type bounds every value the column can
  // give (dtBinding); each by its storage class under the declared type's
  // code (dtCodeOnly); each by its storage class as in a column without a
  // declared type (dtNone).
  enum TDeclaredTyping : uint8_t { dtNone, dtCodeOnly, dtBinding };
  // Whether the declared types of the table's columns bound the values they
  // hold, in kind and length. The engine holds any value in any column of
  // its own tables; a provider whose tables all keep to their declared types
  // answers true for them.
  virtual bool TableBindsDeclaredTypes(const std::string& Database, const std::string& Table);
  // A result column as the engine describes it: its declared type
  // (upper case, empty for none), the database, table and column it comes
  // from (empty for an expression) and whether that table binds the type.
  struct TCompoundColumn {
    std::string Declared;
    std::string Database;
    std::string Table;
    std::string Column;
    bool Binds = false;
  };
  // How column Index, described as Column, reads by the compounds of the
  // statement (read when first asked). Its own compound: dtBinding where
  // all its SELECTs declare the same type and their tables bind it,
  // dtCodeOnly where all declare the same type, dtNone otherwise (and where
  // a SELECT cannot be prepared alone). A compound it reads rows from (a
  // bracketed SELECT, a WITH clause's, a view's) gives a column the declared
  // type and origin of one of its SELECTs: a column with those of a SELECT
  // of one whose SELECTs differ there reads dtNone; where such a compound
  // cannot be read, every column reads at most dtCodeOnly. dtBinding for a
  // statement without compounds.
  TDeclaredTyping CompoundColumnTyping(int32_t Index, const TCompoundColumn& Column);

  // Row readers: the pending row of the command's statement into RecBuf.
  // ReadRowByDeclaredType writes each column as PlanRowFill chose for it.
  void PlanRowFill();
  void ReadRowByDeclaredType(void* RecBuf, int32_t RowNo);
  void ReadRowAsLiterals(void* RecBuf);

  TSQLiteCommand* SQLiteCommand = nullptr;
  bool AllValuesAsText = false;
  bool UnknownLengthAsString = false;
  bool TypesUndetermined = false;
  // The compounds of the statement being described (read when first
  // asked): the columns of each SELECT of its own compound (none for a
  // plain statement), CompoundUnknown when one cannot be prepared alone;
  // the SELECTs' columns of the compounds it reads rows from that take
  // values of differing types, SourcesUnknown when one cannot be read.
  bool CompoundRead = false;
  bool CompoundUnknown = false;
  std::vector<std::vector<TCompoundColumn>> CompoundSelects;
  bool SourcesUnknown = false;
  std::vector<TCompoundColumn> MixedSourceColumns;
  bool InitFieldsRunning = false;
  bool AutoIncAsAutoInc = false;
  std::vector<int32_t> DetectedTypes;
  bool DetectTypesFromData = false;
  // The columns whose type code DescribeColumn took from the storage class
  // of the pending row (SQLITE_NULL without one): pairs of column index and
  // that storage class, for the fields described last.
  std::vector<std::pair<int32_t, int32_t>> FirstValueTypes;
  int32_t DescribedColumnCount = 0;
  // How often the engine had compiled the statement again when the fields
  // were described (-1: it cannot tell).
  int32_t DescribedReprepares = -1;
  // That count now, or -1.
  int32_t StatementReprepares() const;

 protected:
  TSQLiteConnection* LiteConnection() const;
  TSQLite3API& API() const;
  bool UseUnicode() const;
  // Statement of the command; raises when there is none.
  sqlite3_stmt* Stmt() const;

 private:
  std::exception_ptr PendingFetchError_;
  bool DeferReturnedRefusals_ = false;
  std::vector<TReturnedRefusal> ReturnedRefusals_;
  // How a result column's value goes into a record buffer, chosen from its
  // field's data type once per block of rows: the common forms written
  // straight into the field's place, any other by WriteOtherValue.
  enum TFillKind : uint8_t {
    fkSInt8, fkSInt16, fkUInt8, fkUInt16, fkSInt32, fkUInt32, fkInt64,
    fkReal32, fkReal64, fkBool, fkText, fkWideText, fkDate, fkDateTime, fkOther
  };
  struct TColumnFill {
    TCRFieldDesc* Field = nullptr;
    int32_t Col = -1;  // the engine's column, -1 when the statement has none
    TFillKind Kind = fkOther;
    TData::TStoredFieldPlace Place;
    // The field writers' refusal of this field's place, raised when a value
    // is to be written there.
    std::exception_ptr Refused;
    // A column a write statement returns (RETURNING): the engine hands over
    // the value as given, and the field reads it as the table stored it
    // (a fraction for an integer rounded half to even, a currency amount to
    // its four decimals).
    bool AsStored = false;
  };
  std::vector<TColumnFill> Fills_;
  // What Fills_ and RowObjectFields_ were chosen for: the fields and their
  // layout, the statement's column count and the forms of writing; a
  // block of the same is filled by them again.
  struct TFillPlanOf {
    const TFieldDescs* Fields = nullptr;
    int64_t FieldsVersion = -1;
    int32_t Columns = -1;
    bool MakesObjects = false;
    bool Writes = false;
    bool operator==(const TFillPlanOf&) const = default;
  };
  TFillPlanOf FillsOf_;
  // The connection's noted date texts, which a date-time field reads
  // without parsing; nullptr when the statement's date settings read texts
  // in another form first.
  const TPlainDateTexts* PlainDates_ = nullptr;
  // Fields whose object a row gets before its values (as CreateComplexFields
  // makes them, blobs left out).
  std::vector<TFieldDesc*> RowObjectFields_;
  // Leaves C's field of the record Rec null and notes the refusal being
  // handled (the first of the field's).
  void NoteReturnedRefusal(const TColumnFill& C, uint8_t* Rec);
  // Writes the engine's value object Value of C's column (nullptr: none).
  void WriteOtherValue(const TColumnFill& C, void* RecBuf, sqlite3_value* Value);
  // The date-time of a text for the field's data type; a text that is no
  // date or time of that kind raises an error naming the field.
  TDateTime ParseFieldDateTime(const TFieldDesc& Field, const char* T, int32_t N,
                               uint32_t& Fraction);
  // The result columns of a statement prepared alone; false when the
  // engine refuses it.
  bool SelectColumns(const std::string& SQL, std::vector<TCompoundColumn>& Columns);
  void ReadCompounds();
  // Notes the columns of the compound whose SELECTs are Parts that take
  // values of differing types (each SELECT headed by With unless it has a
  // WITH clause of its own).
  void NoteSourceCompound(const std::vector<AnsiString>& Parts, const AnsiString& With);
  // Notes the compounds the text reads rows from, and those of the views
  // it names (Views: the main database's views by lower-case name; Read:
  // those read already).
  void NoteSourceCompounds(const AnsiString& SQL, const std::map<std::string, std::string>& Views,
                           std::set<std::string>& Read, int32_t Depth);
  // The UTF-16 form of the text being stored, its buffer kept from value
  // to value.
  WideString WideScratch_;
  // N bytes of UTF-8 text in UTF-16, in WideScratch_.
  const WideString& WideText(const char* T, int32_t N);
};

}  // namespace ax
