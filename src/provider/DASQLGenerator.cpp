// The update SQL generator.
#include "provider/DASQLGenerator.h"

#include "rtl/SysUtils.h"

namespace ax {

namespace {

// Separates the clauses of generated statements, so an insert header reads "INSERT INTO T", a
// break, then "  (".
constexpr const char* LF = "\n";
// The options of the value comparison of changed fields: ordinal text
// comparison.
constexpr TCompareOptions ChangedCompareOptions = 8;

}  // namespace

// ---------------------------------------------------------------------------
// TSQLGeneratorService

void TSQLGeneratorService::RaiseError(const std::string& Message) { throw Exception(Message); }

// These base versions only call AbstractError. The generator reaches them through Service, so a
// usable service class must override them to supply the record buffers and statement text.
void* TSQLGeneratorService::GetNewRecBuf() { AbstractError(); }
void* TSQLGeneratorService::GetOldRecBuf() { AbstractError(); }
void TSQLGeneratorService::GetSQL(std::string&) { AbstractError(); }
void TSQLGeneratorService::GetFinalSQL(std::string&) { AbstractError(); }
void TSQLGeneratorService::GetUpdatingTable(std::string&) { AbstractError(); }

// ---------------------------------------------------------------------------
// TDASQLGenerator: creation

TDASQLGenerator::TDASQLGenerator(const TSQLGeneratorServiceClass& AServiceClass)
    : ServiceClass(AServiceClass),
      HeaderSB(std::make_unique<AnsiStringBuilder>(100)),
      FieldsSB(std::make_unique<AnsiStringBuilder>(100)),
      MiddleSB(std::make_unique<AnsiStringBuilder>(100)),
      ValuesSB(std::make_unique<AnsiStringBuilder>(100)),
      ConditionSB(std::make_unique<AnsiStringBuilder>(100)),
      FooterSB(std::make_unique<AnsiStringBuilder>(100)) {
  // Checked before Create because Service is built from this class reference. A null class is
  // reported as an internal error that names the constructor and the argument.
  if (!ServiceClass)
    throw Exception(Format(SInternalError, {"TDASQLGenerator.Create", "ServiceClass", "nil"}));
  // Service is created once per generator and kept for its lifetime. Clone builds a fresh service
  // from the same class instead of sharing this one.
  Service = ServiceClass.Create();
}

// The six builders are unique_ptr members, so they are released here without explicit code.
TDASQLGenerator::~TDASQLGenerator() = default;

// The clone gets its own builders and service and shares only the record set pointer, along with
// the command that SetRecordSet derives from it. Per-statement state such as TableInfo and the
// cached buffers starts empty again.
std::unique_ptr<TSQLGenerator> TDASQLGenerator::Clone() {
  auto G = New<TDASQLGenerator>(ServiceClass);
  G->SetRecordSet(RecordSet);
  return G;
}

// Command is cached from the record set so the dialect lookups (GetSQLInfo, GetParserClass,
// QuoteNames) need not go through RecordSet. A null record set leaves both pointers null, and
// those lookups fall back to their defaults.
void TDASQLGenerator::SetRecordSet(TCRRecordSet* Value) {
  RecordSet = Value;
  Command = Value ? Value->GetCommand() : nullptr;
}

// ---------------------------------------------------------------------------
// Dialect and names

TSQLInfo* TDASQLGenerator::GetSQLInfo() const {
  // Without a command, the shared default dialect info is used.
  return Command ? Command->GetSQLInfo() : SharedSQLInfo();
}

TSQLParserClass TDASQLGenerator::GetParserClass() const {
  // Without a command, a plain TSQLParser class reference is returned, so the clause rewriting
  // below still has a parser.
  if (Command) return Command->GetParserClass();
  return ClassRefOf<TSQLParser, TSQLParser, const AnsiString&>();
}

// Quoting is forced only when the command's pcQuoteNames property is true. With no command,
// QuoteName and AddParam quote a name only when the dialect reports that it needs quotes.
bool TDASQLGenerator::QuoteNames() const {
  if (!Command) return false;
  Variant V;
  Command->GetProp(pcQuoteNames, V);
  return V.AsBoolean();
}

// True when the record set asks for generated refresh fields or is read-only. This switches
// GenerateRefreshSQL to reuse the record set's own SQL and makes refresh conditions use
// table-prefixed columns.
bool TDASQLGenerator::NeedRefreshFields() const {
  if (!RecordSet) return false;
  Variant V84, V30;
  RecordSet->GetProp(pcGenerateRefreshFields, V84);
  RecordSet->GetProp(pcReadOnly, V30);
  return V84.AsBoolean() || V30.AsBoolean();
}

// For example, a name for which QuotesNeeded is true (such as one holding a blank) is quoted even
// with QuoteNames off. Any other name is copied as it is.
void TDASQLGenerator::QuoteName(std::string& Text, const std::string& Name) const {
  TSQLInfo* Info = GetSQLInfo();
  if (QuoteNames() || Info->QuotesNeeded(Name))
    Info->Quote(Text, Name);
  else
    Text = Name;
}

void TDASQLGenerator::Column(std::string& Text, TCRFieldDesc* Field) const {
  Field->GetQuotedActualName(Text, *GetSQLInfo(), QuoteNames());
}

// The prefix is added only when asked for and when the record set spans more than one table, so
// single-table columns stay bare. The alias wins over the table name: table EMP with alias E gives
// "E.<column>", and without an alias it gives "EMP.<column>".
void TDASQLGenerator::AppendTablePrefix(std::string& Text, TCRFieldDesc* Field, bool WithTable) {
  std::string Col;
  Column(Col, Field);
  TCRTablesInfo* Tables = RecordSet ? RecordSet->GetTablesInfo() : nullptr;
  if (WithTable && Tables && Tables->GetCount() > 1 && Field->TableInfo) {
    const std::string& Alias = Field->TableInfo->GetTableAlias();
    std::string Prefix;
    GetSQLInfo()->NormalizeName(Prefix, Alias.empty() ? Field->TableInfo->GetTableName() : Alias,
                                QuoteNames(), false);
    Text = Prefix + "." + Col;
  } else {
    Text = Col;
  }
}

// Reads the member TableInfo, which GenerateSQLFor sets before dispatching, so this must not run
// before that. The alias follows after a space only when WithAlias is true, as for the refresh
// FROM clause.
void TDASQLGenerator::GetTableName(std::string& Name, bool WithAlias) const {
  std::string Full;
  TableInfo->GetTableNameFull(Full);
  GetSQLInfo()->NormalizeName(Name, Full, QuoteNames(), false);
  if (WithAlias && !TableInfo->GetTableAlias().empty()) {
    std::string Alias;
    GetSQLInfo()->NormalizeName(Alias, TableInfo->GetTableAlias(), QuoteNames(), false);
    Name += " " + Alias;
  }
}

// Name is cleared first, so a null field or a field with no table yields an empty string.
void TDASQLGenerator::GetFieldTableName(std::string& Name, TCRFieldDesc* Field) {
  Name.clear();
  if (Field && Field->TableInfo) Field->TableInfo->GetTableNameFull(Name);
}

// Refresh columns are aliased by position: the field at index 3 gets "_3". GetParamIndexFromName
// reverses this.
void TDASQLGenerator::IndexToAlias(std::string& Text, int32_t Value) {
  Text = "_" + IntToStr(Value);
}

// "_12" gives 12. A lone "_" is rejected by the size check, and "x12" and "_ab" also give -1.
int32_t TDASQLGenerator::GetParamIndexFromName(const std::string& Name) {
  if (Name.size() <= 1 || Name[0] != '_') return -1;
  int32_t V = 0;
  return TryStrToInt(Name.substr(1), V) ? V : -1;
}

// ---------------------------------------------------------------------------
// Builders

void TDASQLGenerator::Clear() {
  // Resets all six parts and forgets the cached buffers, so the next statement fetches fresh
  // buffers from Service.
  HeaderSB->SetLength(0);
  FieldsSB->SetLength(0);
  MiddleSB->SetLength(0);
  ValuesSB->SetLength(0);
  ConditionSB->SetLength(0);
  FooterSB->SetLength(0);
  NewRecBuf_ = OldRecBuf_ = nullptr;
  NewRecBufValid_ = OldRecBufValid_ = false;
}

// The concatenation order is fixed as header, fields, middle, values, condition, footer.
// GetParamOffset relies on this same order.
void TDASQLGenerator::JoinSQL(std::string& SQL) const {
  SQL = HeaderSB->ToString() + FieldsSB->ToString() + MiddleSB->ToString() +
        ValuesSB->ToString() + ConditionSB->ToString() + FooterSB->ToString();
}

// Gives where a parameter's builder begins in the joined SQL, so the parameter's builder-relative
// positions can be made absolute. With header 20, fields 10 and middle 5 characters long, a
// ValuesSB parameter is offset by 35. A builder other than fields, values, condition or footer
// raises an internal error.
int32_t TDASQLGenerator::GetParamOffset(const TDAParamInfo& ParamInfo) const {
  const AnsiStringBuilder* SB = ParamInfo.SB;
  int32_t Offset = HeaderSB->Length();
  if (SB == FieldsSB.get()) return Offset;
  Offset += FieldsSB->Length() + MiddleSB->Length();
  if (SB == ValuesSB.get()) return Offset;
  Offset += ValuesSB->Length();
  if (SB == ConditionSB.get()) return Offset;
  Offset += ConditionSB->Length();
  if (SB == FooterSB.get()) return Offset;
  throw Exception(Format(SInternalError, {"TDASQLGenerator.GetParamOffset", "ParamInfo.SB",
                                          "Unknown"}));
}

// Fetched lazily, at most once per statement, until Clear resets the flag. A null result is cached
// as valid too.
void* TDASQLGenerator::NewRecBuf() {
  if (!NewRecBufValid_) {
    NewRecBuf_ = Service->GetNewRecBuf();
    NewRecBufValid_ = true;
  }
  return NewRecBuf_;
}

void* TDASQLGenerator::OldRecBuf() {
  if (!OldRecBufValid_) {
    OldRecBuf_ = Service->GetOldRecBuf();
    OldRecBufValid_ = true;
  }
  return OldRecBuf_;
}

// ---------------------------------------------------------------------------
// Values of the row

bool TDASQLGenerator::IsNullInBuffer(TCRFieldDesc* Field, bool Old, TData* Data, void* NewBuf,
                                     void* OldBuf) {
  // Only the buffer for the requested side is read, so the other one may be null.
  void* Buf = Old ? OldBuf : NewBuf;
  // A missing buffer is a fault of the owner; refuse it rather than read
  // through a null pointer.
  if (!Buf)
    throw Exception(Format(SInternalError, {"TDASQLGenerator.IsNullInBuffer",
                                            Old ? "OldRecBuf" : "NewRecBuf", "nil"}));
  return Data->IsFieldNull(*Field, Buf);
}

// Only the buffer that is needed gets fetched, so a check on the new value never asks Service for
// the old buffer.
bool TDASQLGenerator::IsFieldValueNull(TCRFieldDesc* Field, bool Old) {
  return IsNullInBuffer(Field, Old, RecordSet, Old ? nullptr : NewRecBuf(),
                        Old ? OldRecBuf() : nullptr);
}

// Both buffers are required, even for blob fields.
bool TDASQLGenerator::IsValueChangedInBuffers(TCRFieldDesc* Field, TData* Data, void* NewBuf,
                                              void* OldBuf) {
  if (!NewBuf || !OldBuf)
    throw Exception(Format(SInternalError, {"TDASQLGenerator.IsValueChangedInBuffers",
                                            !NewBuf ? "NewRecBuf" : "OldRecBuf", "nil"}));
  if (Field->IsBlob) {
    // A slot without a blob object counts as an unchanged empty value.
    TSharedObject* OldObj = Data->GetFieldObject(*Field, OldBuf);
    // Outside applying, a blob counts as changed when its old object holds rollback data or the
    // service reports it modified. While applying, it counts as changed only if the two slots hold
    // different objects.
    if (!Data->Applying) {
      auto* B = OldObj ? dynamic_cast<TBlob*>(OldObj) : nullptr;
      return (B && B->HasRollback()) || Service->IsBlobModified(Field);
    }
    return Data->GetFieldObject(*Field, NewBuf) != OldObj;
  }
  // A change between null and not-null is a change, and two nulls are equal. Otherwise the values
  // are compared with ChangedCompareOptions, and any nonzero result means they differ.
  const bool NewNull = Data->IsFieldNull(*Field, NewBuf);
  const bool OldNull = Data->IsFieldNull(*Field, OldBuf);
  if (NewNull != OldNull) return true;
  if (NewNull) return false;
  return Data->CompareFieldValues(NewBuf, OldBuf, *Field, ChangedCompareOptions, false) != 0;
}

bool TDASQLGenerator::IsFieldValueChanged(TCRFieldDesc* Field) {
  return IsValueChangedInBuffers(Field, RecordSet, NewRecBuf(), OldRecBuf());
}

// ---------------------------------------------------------------------------
// Parameters and conditions

void TDASQLGenerator::AddParam(TDAParamsInfo& ParamsInfo, AnsiStringBuilder* Builder,
                               TCRFieldDesc* Field, _TStatementType StatementType,
                               TParamDirection Direction, int32_t Index, bool Old,
                               bool AllowDuplicate) {
  // Names are built as prefix plus field name. Field NAME with Old set and Index 2 becomes
  // "P_2_Old_NAME", and with Index -1 and Old unset it stays "NAME".
  TSQLInfo* Info = GetSQLInfo();
  std::string Prefix = Old ? "Old_" : "";
  // When the service already has a parameter with the field's name, a refresh forces index 1,
  // which gives "P_1_..." names.
  if (StatementType == _stRefresh && Service->ParamNameExists(Field->Name)) Index = 1;
  if (Index >= 0) Prefix = "P_" + IntToStr(Index) + "_" + Prefix;

  std::string Name = Prefix + Field->Name;
  const bool NameNeedsQuoting = Info->QuotesNeeded(Field->Name);
  bool KeptName = true;
  // A name that is too long, or one needing quotes where the dialect forbids blanks, falls back to
  // the field number. For example, "P_2_Old_" plus FieldNo 5 gives "P_2_Old_5".
  if (int64_t(Name.size()) > GetMaxParamNameLength() ||
      (!Info->ParamNameBlanksAllowed() && NameNeedsQuoting)) {
    Name = Prefix + IntToStr(int32_t(Field->FieldNo));
    KeptName = false;
  }
  // Quoting needs a dialect that allows blanks in parameter names. A fallback numeric name is
  // quoted only when QuoteNames forces it.
  if (Info->ParamNameBlanksAllowed() && (QuoteNames() || (KeptName && NameNeedsQuoting))) {
    std::string Q;
    Info->Quote(Q, Name);
    Name = Q;
  }

  // Start and End are one-based positions within this builder, with End one past the last
  // character. If the builder holds 10 characters and 5 are appended, Start is 11 and End is 16.
  const int32_t Start = Builder->Length() + 1;
  // With positional markers, only the marker goes into the text, and Name survives only in
  // ParamsInfo.
  if (UseParamMarkers()) {
    std::string Marker;
    GetParamMarker(Marker);
    Builder->Append(Marker);
  } else {
    Builder->AppendChar(GetParamChar());
    Builder->Append(Name);
  }
  const int32_t End = Builder->Length() + 1;

  // When duplicates are refused, an entry with the same field and name is reused, and an
  // input-output request upgrades it. The text is already appended by then. Every call in this
  // file passes true.
  if (!AllowDuplicate) {
    for (int32_t I = 0; I < ParamsInfo.Count(); ++I) {
      TDAParamInfo* P = ParamsInfo[I];
      if (P->FieldDesc == Field && P->SQLName == Name) {
        if (Direction == pdInputOutput) P->ParamType = pdInputOutput;
        return;
      }
    }
  }
  TDAParamInfo* P = ParamsInfo.Add();
  P->FieldDesc = Field;
  P->Old = Old;
  P->SQLName = Name;
  P->ParamType = Direction;
  P->SB = Builder;
  P->StartPosition = Start;
  P->EndPosition = End;
}

void TDASQLGenerator::AddFieldToCondition(TDAParamsInfo& ParamsInfo, AnsiStringBuilder* Builder,
                                          TCRFieldDesc* Field, _TStatementType StatementType,
                                          int32_t Index) {
  // A null field is reported as an internal error rather than dereferenced.
  if (!Field)
    throw Exception(Format(SInternalError, {"TDASQLGenerator.AddFieldToCondition", "Field",
                                            "nil"}));
  // Conditions are joined with AND. The first one has no separator because the builder is still
  // empty.
  if (Builder->Length() > 0) Builder->Append(" AND ");
  std::string Text;
  // Table prefixes are used only for refresh with refresh fields, where the condition is merged
  // into the record set's own, possibly joined, SQL.
  AppendTablePrefix(Text, Field, StatementType == _stRefresh && NeedRefreshFields());
  Builder->Append(Text);
  // Update and delete test the old buffer, matching the row as it was read, while refresh tests
  // the new one. A null value yields "<column> IS NULL" with no parameter.
  if (IsFieldValueNull(Field, StatementType != _stRefresh)) {
    Builder->Append(" IS NULL");
    return;
  }
  Builder->Append(" = ");
  // A refresh outside cached updates, or while applying them, binds current values. Every other
  // case binds old values.
  const bool Old =
      !(StatementType == _stRefresh && (!RecordSet->CachedUpdates || RecordSet->Applying));
  AddParam(ParamsInfo, Builder, Field, StatementType, pdInput, Index, Old, true);
}

void TDASQLGenerator::GenerateConditions(TDAParamsInfo& ParamsInfo, AnsiStringBuilder* Builder,
                                         _TStatementType StatementType,
                                         const TFieldDescList& KeyFields,
                                         const TFieldDescList& DataFields, int32_t Index) {
  // The order of preference is: key fields first, then the identity field, then every non-blob
  // data field.
  if (!KeyFields.empty()) {
    for (TCRFieldDesc* F : KeyFields) AddFieldToCondition(ParamsInfo, Builder, F, StatementType, Index);
    return;
  }
  if (TCRFieldDesc* Identity = RecordSet->GetIdentityField()) {
    AddFieldToCondition(ParamsInfo, Builder, Identity, StatementType, Index);
    return;
  }
  // A table whose data fields are all blobs leaves the builder empty and reaches the second error.
  if (DataFields.empty()) Service->RaiseError("Key fields not found");
  for (TCRFieldDesc* F : DataFields)
    if (!F->IsBlob) AddFieldToCondition(ParamsInfo, Builder, F, StatementType, Index);
  if (Builder->Length() == 0) Service->RaiseError("Key fields not found");
}

// ---------------------------------------------------------------------------
// Row statements

void TDASQLGenerator::AddFieldToInsertSQL(TDAParamsInfo& ParamsInfo, TCRFieldDesc* Field,
                                          int32_t Index) {
  // Both separators are added together, so the column list and the value list keep equal counts.
  if (FieldsSB->Length() > 0) {
    FieldsSB->Append(", ");
    ValuesSB->Append(", ");
  }
  std::string Col;
  Column(Col, Field);
  FieldsSB->Append(Col);
  AddParam(ParamsInfo, ValuesSB.get(), Field, _stInsert, pdInput, Index, false, true);
}

void TDASQLGenerator::GenerateInsertSQL(TDAParamsInfo& ParamsInfo, const TFieldDescList&,
                                        const TFieldDescList& DataFields, bool ModifiedOnly,
                                        int32_t Index) {
  // With ModifiedOnly, a field is skipped only when its new value is null and the record set does
  // not report it changed. Fields are added before the header, and an empty list still produces
  // "()" in both places.
  for (TCRFieldDesc* F : DataFields) {
    if (ModifiedOnly && IsFieldValueNull(F, false) && !RecordSet->IsFieldChanged(*F, OldRecBuf()))
      continue;
    AddFieldToInsertSQL(ParamsInfo, F, Index);
  }
  std::string Table;
  GetTableName(Table);
  // For table T with fields A and B, the joined text is "INSERT INTO T", "  (A, B)", "VALUES", "
  // (<param A>, <param B>)" on separate lines.
  HeaderSB->Append("INSERT INTO " + Table + LF + "  (");
  MiddleSB->Append(std::string(")") + LF + "VALUES" + LF + "  (");
  FooterSB->Append(")");
}

void TDASQLGenerator::AddFieldToUpdateSQL(TDAParamsInfo& ParamsInfo, TCRFieldDesc* Field,
                                          bool, int32_t Index) {
  if (FieldsSB->Length() > 0) FieldsSB->Append(", ");
  std::string Col;
  Column(Col, Field);
  FieldsSB->Append(Col + " = ");
  AddParam(ParamsInfo, FieldsSB.get(), Field, _stUpdate, pdInput, Index, false, true);
}

void TDASQLGenerator::GenerateUpdateSQL(TDAParamsInfo& ParamsInfo,
                                        const TFieldDescList& KeyFields,
                                        const TFieldDescList& DataFields, bool ModifiedOnly,
                                        int32_t Index) {
  // With ModifiedOnly, only the fields that IsFieldValueChanged reports are set.
  for (TCRFieldDesc* F : DataFields)
    if (!ModifiedOnly || IsFieldValueChanged(F))
      AddFieldToUpdateSQL(ParamsInfo, F, ModifiedOnly, Index);
  // When nothing is set, no header or condition is written, so JoinSQL yields an empty statement.
  if (FieldsSB->Length() == 0) return;
  std::string Table;
  GetTableName(Table);
  // This produces "UPDATE T", "SET", "  A = <param>", "WHERE", "  <conditions>", with the
  // conditions in ConditionSB after the middle part.
  HeaderSB->Append("UPDATE " + Table + LF + "SET" + LF + "  ");
  MiddleSB->Append(std::string(LF) + "WHERE" + LF + "  ");
  GenerateConditions(ParamsInfo, ConditionSB.get(), _stUpdate, KeyFields, DataFields, Index);
}

void TDASQLGenerator::GenerateDeleteSQL(TDAParamsInfo& ParamsInfo,
                                        const TFieldDescList& KeyFields,
                                        const TFieldDescList& DataFields, int32_t Index) {
  std::string Table;
  GetTableName(Table);
  // The conditions form the whole body after this header. FieldsSB, MiddleSB and ValuesSB stay
  // empty.
  HeaderSB->Append("DELETE FROM " + Table + LF + "WHERE" + LF + "  ");
  GenerateConditions(ParamsInfo, ConditionSB.get(), _stDelete, KeyFields, DataFields, Index);
}

// Lock statements produce no text, so the joined statement is empty.
void TDASQLGenerator::GenerateLockSQL(TDAParamsInfo&, const TFieldDescList&,
                                      const TFieldDescList&, int32_t) {}

// The alias is the field's index in the record set's full field list, so refreshed columns map
// back by position. A field that is not found gets "_-1".
void TDASQLGenerator::AddFieldToRefreshSQL(TCRFieldDesc* Field) {
  if (FieldsSB->Length() > 0) FieldsSB->Append(", ");
  std::string Col, Alias;
  Column(Col, Field);
  int32_t Position = -1;
  for (int32_t I = 0; I < RecordSet->FieldDescs->Count(); ++I)
    if (RecordSet->FieldDescs->GetItems(I) == Field) {
      Position = I;
      break;
    }
  IndexToAlias(Alias, Position);
  FieldsSB->Append(Col + " AS " + Alias);
}

void TDASQLGenerator::GenerateRefreshSQLSelectPart(const TFieldDescList& KeyFields,
                                                   const TFieldDescList& DataFields) {
  HeaderSB->Append("SELECT ");
  // Selects the data fields, or the key fields when there are no data fields.
  for (TCRFieldDesc* F : DataFields.empty() ? KeyFields : DataFields) AddFieldToRefreshSQL(F);
}

void TDASQLGenerator::GenerateRefreshSQLFromPart() {
  std::string Table;
  GetTableName(Table, true);
  MiddleSB->Append(Table);
}

void TDASQLGenerator::GenerateRefreshSQL(TDAParamsInfo& ParamsInfo,
                                         const TFieldDescList& KeyFields,
                                         const TFieldDescList& DataFields) {
  // Conditions are built first in both branches. The separate form joins "SELECT " and the aliased
  // columns, " FROM " and the table with its alias, then WHERE and the conditions.
  GenerateConditions(ParamsInfo, ConditionSB.get(), _stRefresh, KeyFields, DataFields, -1);
  if (!NeedRefreshFields()) {
    GenerateRefreshSQLSelectPart(KeyFields, DataFields);
    MiddleSB->Append(" FROM ");
    GenerateRefreshSQLFromPart();
    MiddleSB->Append(std::string(LF) + "WHERE" + LF + "  ");
    return;
  }
  // With refresh fields, the record set's own SQL is reused. With no condition, the final SQL is
  // taken unchanged. Otherwise the condition is merged into the WHERE, and ConditionSB is emptied
  // so JoinSQL does not append it twice. The whole statement ends up in HeaderSB.
  std::string SQL;
  if (ConditionSB->Length() == 0) {
    Service->GetFinalSQL(SQL);
  } else {
    std::string Text;
    Service->GetSQL(Text);
    InsertWhereCondition(SQL, Text, std::string(LF) + "  " + ConditionSB->ToString());
    ConditionSB->SetLength(0);
  }
  HeaderSB->Append(SQL);
}

void TDASQLGenerator::GenerateRefreshQuickSQL(TDAParamsInfo& ParamsInfo,
                                              const TFieldDescList& KeyFields,
                                              const TFieldDescList& DataFields) {
  // Quick refresh always starts from the final SQL and merges the conditions the same way, without
  // a leading line break.
  GenerateConditions(ParamsInfo, ConditionSB.get(), _stRefreshQuick, KeyFields, DataFields, -1);
  std::string Text, SQL;
  Service->GetFinalSQL(Text);
  InsertWhereCondition(SQL, Text, ConditionSB->ToString());
  ConditionSB->SetLength(0);
  HeaderSB->Append(SQL);
}

void TDASQLGenerator::GenerateRefreshCheckDeletedSQL(const TFieldDescList& KeyFields,
                                                     const TFieldDescList&) {
  std::string Final, Text;
  Service->GetFinalSQL(Final);
  HeaderSB->Append("SELECT ");
  // Selects only the key columns over the final SQL's FROM and WHERE, ordered by the same prefixed
  // columns. A column whose actual name differs from the field name, compared without regard to
  // case, is aliased to the field name.
  for (size_t I = 0; I < KeyFields.size(); ++I) {
    TCRFieldDesc* F = KeyFields[I];
    if (I > 0) HeaderSB->Append(", ");
    AppendTablePrefix(Text, F, true);
    HeaderSB->Append(Text);
    if (!SameText(F->ActualName, F->Name)) {
      QuoteName(Text, F->Name);
      HeaderSB->Append(" AS " + Text);
    }
  }
  GetFromClauseText(Text, Final);
  HeaderSB->Append(" FROM " + Text);
  GetWhereClauseText(Text, Final);
  if (!Text.empty()) HeaderSB->Append(" WHERE " + Text);
  HeaderSB->Append(" ORDER BY ");
  for (size_t I = 0; I < KeyFields.size(); ++I) {
    if (I > 0) HeaderSB->Append(", ");
    AppendTablePrefix(Text, KeyFields[I], true);
    HeaderSB->Append(Text);
  }
}

// ---------------------------------------------------------------------------
// The entry and the other statements

void TDASQLGenerator::GenerateSQL(std::string& SQL, TDAParamsInfo& ParamsInfo,
                                  _TStatementType StatementType, bool ModifiedOnly,
                                  int32_t Index) {
  // A null record set is an internal error. A record set with no updating table instead yields an
  // empty SQL string without error.
  if (!RecordSet)
    throw Exception(Format(SInternalError, {"TDASQLGenerator.GenerateSQL", "RecordSet", "nil"}));
  SQL.clear();
  TCRTableInfo* Table = RecordSet->GetUpdatingTableInfo();
  if (!Table) return;
  TCRTablesInfo* Tables = RecordSet->GetTablesInfo();
  // The record set is asked for refresh-specific key and data fields only for a refresh with
  // refresh fields over more than one table.
  const bool ForRefresh = StatementType == _stRefresh && NeedRefreshFields() && Tables &&
                          Tables->GetCount() > 1;
  TFieldDescList KeyFields, DataFields;
  RecordSet->GetKeyAndDataFieldDescs(KeyFields, DataFields, ForRefresh, false);
  GenerateSQLFor(SQL, ParamsInfo, StatementType, ModifiedOnly, Index, KeyFields, DataFields,
                 Table);
}

void TDASQLGenerator::GenerateSQLFor(std::string& SQL, TDAParamsInfo& ParamsInfo,
                                     _TStatementType StatementType, bool ModifiedOnly,
                                     int32_t Index, const TFieldDescList& KeyFields,
                                     const TFieldDescList& DataFields, TCRTableInfo* Table) {
  // The name check comes first. Clear and ParamsInfo.Clear then stop text and parameters from
  // carrying over, and TableInfo is set before any generator calls GetTableName.
  if (Table->GetTableName().empty()) Service->RaiseError("TableInfo name must be provided");
  Clear();
  ParamsInfo.Clear();
  TableInfo = Table;
  switch (StatementType) {
    case _stInsert: GenerateInsertSQL(ParamsInfo, KeyFields, DataFields, ModifiedOnly, Index); break;
    case _stUpdate: GenerateUpdateSQL(ParamsInfo, KeyFields, DataFields, ModifiedOnly, Index); break;
    case _stDelete: GenerateDeleteSQL(ParamsInfo, KeyFields, DataFields, Index); break;
    case _stLock: GenerateLockSQL(ParamsInfo, KeyFields, DataFields, Index); break;
    case _stRefresh: GenerateRefreshSQL(ParamsInfo, KeyFields, DataFields); break;
    case _stRefreshQuick: GenerateRefreshQuickSQL(ParamsInfo, KeyFields, DataFields); break;
    case _stRefreshCheckDeleted: GenerateRefreshCheckDeletedSQL(KeyFields, DataFields); break;
    case _stRecCount: {
      std::string Text;
      // GenerateRecCountSQL calls Clear again before the text is appended, so nothing built
      // earlier is lost.
      GenerateRecCountSQL(Text, true);
      HeaderSB->Append(Text);
      break;
    }
    default: Service->RaiseError("Bad statement type");
  }
  JoinSQL(SQL);
}

void TDASQLGenerator::GenerateTableSQL(std::string& SQL, const std::string& TableName,
                                       const std::string& OrderFields) {
  std::string Name;
  GetSQLInfo()->NormalizeName(Name, TableName, QuoteNames(), false);
  SQL = "SELECT * FROM " + Name + LF;
  // An order list that is blank or only spaces adds no ORDER BY clause. Otherwise the untrimmed
  // text is used.
  const std::string Order = Trim(OrderFields);
  if (!Order.empty()) SQL += "ORDER BY " + OrderFields + LF;
}

void TDASQLGenerator::GenerateRecCountSQL(std::string& SQL, bool UseSQL) {
  std::string Text;
  if (UseSQL)
    Service->GetSQL(Text);
  else
    Service->GetFinalSQL(Text);
  // Empty text is refused before Clear, so the builders keep their content on this error.
  if (Text.empty()) Service->RaiseError("No SQL statement provided");
  Clear();
  // The statement becomes a derived table, for example "SELECT COUNT(*) FROM (SELECT * FROM T)".
  SQL = "SELECT COUNT(*) FROM (" + Text + ")";
}

void TDASQLGenerator::GenerateSelectSQL(std::string& SQL, const std::string& SelectList) {
  SQL = "SELECT " + SelectList;
}

void TDASQLGenerator::GenerateEmptyTableSQL(std::string& SQL, const std::string& TableName) {
  std::string Name;
  GetSQLInfo()->NormalizeName(Name, TableName, QuoteNames(), false);
  SQL = "DELETE FROM " + Name;
}

void TDASQLGenerator::GenerateNoRowsSQL(std::string& SQL) {
  std::string Text;
  Service->GetSQL(Text);
  // The always-false condition keeps the statement's columns while returning no rows.
  InsertWhereCondition(SQL, Text, "1=0");
}

// Smart fetching: the record sets of this system never switch it on. The key
// statement reads the key columns (and the extra fields) of every row of the
// statement; the data statement is the statement itself; neither writes
// parameters.
void TDASQLGenerator::GenerateSmartFetchKeyOnlySQL(std::string& SQL,
                                                   const TFieldDescList& ExtraFields) {
  if (!RecordSet) Service->RaiseError("Key fields not found");
  TFieldDescList Keys;
  RecordSet->GetKeyFieldDescs(Keys, false);
  // The extra fields follow the keys, and the check covers both, so either list alone is enough.
  for (TCRFieldDesc* F : ExtraFields) Keys.push_back(F);
  if (Keys.empty()) Service->RaiseError("Key fields not found");
  std::string Final, Text;
  Service->GetFinalSQL(Final);
  SQL = "SELECT ";
  for (size_t I = 0; I < Keys.size(); ++I) {
    if (I > 0) SQL += ", ";
    AppendTablePrefix(Text, Keys[I], true);
    SQL += Text;
  }
  GetFromClauseText(Text, Final);
  SQL += " FROM " + Text;
  GetWhereClauseText(Text, Final);
  if (!Text.empty()) SQL += " WHERE " + Text;
}

void TDASQLGenerator::GenerateSmartFetchDataByKeySQL(std::string& SQL, TSmartFetchInfo&,
                                                     TDAParamsInfo& ParamsInfo, PItemHeader,
                                                     int32_t) {
  // No parameters are written, and the data statement is the final SQL unchanged.
  ParamsInfo.Clear();
  Service->GetFinalSQL(SQL);
  ParamMarkers_ = true;
}

void TDASQLGenerator::GenerateSmartFetchMetaInfoSQL(std::string& SQL,
                                                    TSmartFetchInfo& SmartFetchInfo) {
  // Copies the given SQL into the info, leaving SQL itself unchanged.
  SmartFetchInfo.SQL = SQL;
}

// ---------------------------------------------------------------------------
// Rewriting of the statement's text

void TDASQLGenerator::GetFromClauseText(std::string& Text, const std::string& SQL) const {
  // All clause rewriting goes through the command's parser class, so the statement is parsed in
  // its own dialect.
  ax::GetFromClauseText(Text, SQL, GetParserClass(), false, "&");
}

void TDASQLGenerator::GetWhereClauseText(std::string& Text, const std::string& SQL) const {
  ax::GetWhereClauseText(Text, SQL, GetParserClass(), false, "&");
}

// Delegates to AddWhereCondition with the same parser. GenerateRefreshSQL, GenerateRefreshQuickSQL
// and GenerateNoRowsSQL build their conditions through this.
void TDASQLGenerator::InsertWhereCondition(std::string& Result, const std::string& SQL,
                                           const std::string& Condition) const {
  ax::AddWhereCondition(Result, SQL, Condition, GetParserClass(), false, "&");
}

void TDASQLGenerator::SetWhereCondition(std::string& Result, const std::string& SQL,
                                        const std::string& Condition) const {
  ax::SetWhereCondition(Result, SQL, Condition, GetParserClass(), false, "&");
}

void TDASQLGenerator::SetOrderByClause(std::string& Result, const std::string& SQL,
                                       const std::string& Fields) const {
  ax::SetOrderByClause(Result, SQL, Fields, GetParserClass());
}

}  // namespace ax
