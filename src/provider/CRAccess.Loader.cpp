// TCRLoader, TCRSimpleLoader and TDataHelper.
#include "provider/CRAccess.h"
#include "rtl/SysUtils.h"

namespace ax {

namespace {

// Numeric columns keep their length and scale as precision and scale.
bool IsNumericLoaderType(uint16_t DataType) noexcept {
  // The test relies on the type codes from tcSInt8 to tcReal64 and from tcMoney to tcBcdFmt being
  // contiguous ranges.
  return (DataType >= tcSInt8 && DataType <= tcReal64) ||
         (DataType >= tcMoney && DataType <= tcBcdFmt);
}

}  // namespace

// ---------------------------------------------------------------------------
// TCRLoaderColumns

int32_t TCRLoaderColumns::IndexOf(const std::string& Name) const {
  // The comparison is case-insensitive, with both sides upper-cased; the first match wins. Each
  // call is a linear scan.
  const std::string Key = AnsiUpperCase(Name);
  for (int32_t I = 0; I < Count(); ++I)
    if (AnsiUpperCase(GetItem(I)->Name) == Key) return I;
  return -1;
}

TCRLoaderColumn* TCRLoaderColumns::FindColumn(const std::string& Name) const {
  const int32_t I = IndexOf(Name);
  return I >= 0 ? GetItem(I) : nullptr;
}

TCRLoaderColumn* TCRLoaderColumns::ColumnByName(const std::string& Name) const {
  TCRLoaderColumn* C = FindColumn(Name);
  if (!C) throw Exception("Invalid column name");
  return C;
}

// ---------------------------------------------------------------------------
// TCRLoader

void TCRLoader::FillColumn(TCRLoaderColumn* Column, const TFieldDesc& FieldDesc) {
  Column->ActualFieldNo = FieldDesc.ActualFieldNo;
  Column->Name = FieldDesc.Name;
  Column->SetDataType(FieldDesc.DataType);
  Column->SubDataType = FieldDesc.SubDataType;
  // Numeric fields carry Length and Scale as Precision and Scale. Other fields carry Length as
  // Size and the field's buffer Size as DataSize.
  if (IsNumericLoaderType(FieldDesc.DataType)) {
    Column->Precision = FieldDesc.Length;
    Column->Scale = FieldDesc.Scale;
  } else {
    Column->Size = FieldDesc.Length;
    Column->DataSize = FieldDesc.Size;
  }
}

// Only quoting of column names and clearing values after each row are known. Any other Prop goes
// to RaiseInvalidProp.
bool TCRLoader::SetProp(int32_t Prop, const Variant& Value) {
  switch (Prop) {
    case pcQuoteNames: QuoteNames = Value.AsBoolean(); return true;
    case pcClearValuesAfterRow: ClearValuesAfterRow = Value.AsBoolean(); return true;
    default: RaiseInvalidProp("TCRLoader.SetProp", Prop);
  }
}

bool TCRLoader::GetProp(int32_t Prop, Variant& Value) {
  switch (Prop) {
    case pcQuoteNames: Value = QuoteNames; return true;
    case pcClearValuesAfterRow: Value = ClearValuesAfterRow; return true;
    default: RaiseInvalidProp("TCRLoader.GetProp", Prop);
  }
}

TCRLoaderColumnClass TCRLoader::GetColumnClass() const {
  return ClassRefOf<TCRLoaderColumn, TCRLoaderColumn>();
}

void TCRLoader::CheckTableName() {
  // A name made only of blanks is rejected like an empty one.
  if (Trim(TableName).empty()) throw Exception("TableName must be defined");
}

void TCRLoader::Prepare() {
  ObjectsHeld = false;
  CheckTableName();
  // Reset comes before InternalPrepare, so row counters restart and, in the simple loader, held
  // references are dropped before the parameter slots are rebuilt.
  Reset();
  InternalPrepare();
}

void TCRLoader::Reset() {
  LastRow = -1;
  LoadedRows = 0;
}

void TCRLoader::PutColumnData(int32_t Column, int32_t Row, const Variant& Value) {
  if (Column < 0 || Column >= Columns.Count()) throw Exception("Invalid column number");
  // Only the current row or the next one is accepted. For example, from the start (LastRow -1)
  // only Row 1 passes; after it LastRow is 0 and Rows 1 or 2 pass; a jump to Row 3 raises.
  if (Row < LastRow + 1 || Row < 1 || Row > LastRow + 2) throw Exception("Invalid row number");
  if (!IsPutColumnDataAllowed(Column, Row, LastRow + 1))
    throw Exception("The PutColumnData method must be called from the OnPutData event only");
  LastRow = Row - 1;
  InternalPutColumnData(Column, Row, Value);
}

void TCRLoader::DescribeTable(const std::function<void(TCRRecordSet&)>& Visit) {
  if (!Connection)
    throw Exception(Format(SInternalError, {"TCRLoader.DescribeTable", "Connection", "nil"}));
  std::unique_ptr<TCRRecordSet> Rs = Connection->GetRecordSetClass().Create();
  Rs->SetConnection(Connection);
  Rs->SetTransaction(Transaction);
  // WHERE 1=0 returns no rows, so only the field descriptions are fetched.
  Rs->SetProp(pcFetchAll, true);
  // The name is written as the INSERT writes it, so that a name that needs
  // quoting reaches the same table in both statements.
  std::string Name;
  Rs->GetCommand()->GetSQLInfo()->NormalizeName(Name, TableName, false, false);
  Rs->SetSQL("SELECT * FROM " + Name + " WHERE 1=0");
  Rs->Open();
  try {
    Visit(*Rs);
  } catch (...) {
    // On failure the record set is closed, and any error from Close is swallowed so the visitor's
    // exception is the one rethrown.
    try {
      Rs->Close();
    } catch (...) {
    }
    throw;
  }
  Rs->Close();
}

void TCRLoader::CreateColumnsFromTable() {
  CheckTableName();
  // The old columns are cleared first, so a failing describe leaves the list empty.
  Columns.Clear();
  DescribeTable([this](TCRRecordSet& Rs) {
    for (int32_t I = 0; I < Rs.FieldDescs->Count(); ++I) {
      TFieldDesc* F = Rs.FieldDescs->GetItems(I);
      if (F->ReadOnly && SkipReadOnlyFields) continue;
      // The column stays in the unique_ptr until Add takes it, so a throw in FillColumn frees it.
      std::unique_ptr<TCRLoaderColumn> C = GetColumnClass().Create();
      FillColumn(C.get(), *F);
      Columns.Add(C.release());
    }
  });
}

void TCRLoader::UpdateColumnsFromTable() {
  CheckTableName();
  DescribeTable([this](TCRRecordSet& Rs) {
    for (int32_t I = 0; I < Columns.Count(); ++I) {
      TCRLoaderColumn* C = Columns[I];
      // Columns that already have a position keep it. Columns whose name has no field keep -1.
      if (C->ActualFieldNo >= 0) continue;
      if (TFieldDesc* F = Rs.FindField(C->Name)) C->ActualFieldNo = F->ActualFieldNo;
    }
  });
}

void TCRLoader::HoldObject(const Variant& Value) {
  if (Value.VarType() != varSharedObject) return;
  // HoldObject adds a reference only for a shared-object variant that resolves to an object, and
  // records that something is held.
  if (TSharedObject* Obj = TSharedObject::FromVariant(Value)) {
    Obj->AddRef();
    ObjectsHeld = true;
  }
}

void TCRLoader::ReleaseObject(const Variant& Value) {
  if (Value.VarType() != varSharedObject) return;
  if (TSharedObject* Obj = TSharedObject::FromVariant(Value)) Obj->Release();
}

// ---------------------------------------------------------------------------
// TCRSimpleLoader

TCRSimpleLoader::~TCRSimpleLoader() {
  // The command's values refer to the held objects: drop the command first.
  Command.reset();
  for (TSharedObject* Obj : Held_)
    if (Obj) Obj->Release();
}

void TCRSimpleLoader::AfterConstruction() {
  TCRLoader::AfterConstruction();
  CreateCommand();
}

void TCRSimpleLoader::CreateCommand() { AbstractError(); }

void TCRSimpleLoader::InternalPrepare() {
  Command->Unprepare();
  Command->SetConnection(Connection);
  TSQLInfo* Info = Command->GetSQLInfo();
  std::string Name;
  Info->NormalizeName(Name, TableName, false, false);
  std::string Text = "INSERT INTO " + Name + "(";
  for (int32_t I = 0; I < Columns.Count(); ++I) {
    if (I > 0) Text += ",";
    // Column names are quoted only when QuoteNames is set; the table name never is.
    Info->NormalizeName(Name, Columns[I]->Name, QuoteNames, false);
    Text += Name;
  }
  Text += ") VALUES (";
  for (int32_t I = 0; I < Columns.Count(); ++I) Text += I > 0 ? ",?" : "?";
  Text += ")";
  TParamDescs& Params = Command->GetParams();
  // Only parameters beyond the existing count are created. Parameters kept from an earlier prepare
  // keep their type and size.
  for (int32_t I = Params.Count(); I < Columns.Count(); ++I) {
    std::unique_ptr<TParamDesc> P = Command->GetParamDescClass().Create();
    P->Owner = Command.get();
    P->SetDataType(Columns[I]->DataType);
    P->SetSize(Columns[I]->Size);
    P->SetParamType(pdInput);
    Params.Add(P.release());
  }
  // Prepare's Reset has already released every held reference, so each slot can be cleared without
  // losing one.
  Held_.assign(size_t(Columns.Count()), nullptr);
  Command->SetSQL(Text);
  Command->Prepare();
}

bool TCRSimpleLoader::IsPutColumnDataAllowed(int32_t, int32_t, int32_t) {
  return !Command->GetSQL().empty();
}

void TCRSimpleLoader::PutColumnData(int32_t Column, int32_t Row, const Variant& Value) {
  // Only a row not yet sent is sent: after a refused value the pending row
  // has gone already and must not be inserted a second time.
  if (LastRow != -1 && Row > LastRow + 1 && LoadedRows <= LastRow) FlushRows();
  TCRLoader::PutColumnData(Column, Row, Value);
}

void TCRSimpleLoader::InternalPutColumnData(int32_t Column, int32_t, const Variant& Value) {
  TParamDesc* P = Command->GetParams().GetItem(Column);
  P->SetValue(Value);
  // The parameter keeps no reference of its own to a shared object: hold
  // one while the value is in the parameter, and let go of the one held for
  // the value it replaces.
  if (size_t(Column) >= Held_.size()) Held_.resize(size_t(Column) + 1, nullptr);
  // The old object is released only after the new one is held. If the same object is put again,
  // its count never drops to zero in between.
  TSharedObject* Old = Held_[size_t(Column)];
  Held_[size_t(Column)] = nullptr;
  if (Value.VarType() == varSharedObject) {
    HoldObject(Value);
    Held_[size_t(Column)] = TSharedObject::FromVariant(Value);
  }
  if (Old) Old->Release();
}

void TCRSimpleLoader::ReleaseHeldObjects() {
  for (TSharedObject*& Obj : Held_) {
    if (Obj) Obj->Release();
    Obj = nullptr;
  }
  ObjectsHeld = false;
}

void TCRSimpleLoader::FlushRows() {
  Command->Execute();
  // LoadedRows becomes the 1-based number of the row just sent, which matches LastRow + 1.
  LoadedRows = LastRow + 1;
  if (ClearValuesAfterRow) {
    TParamDescs& Params = Command->GetParams();
    for (int32_t I = 0; I < Params.Count(); ++I) Params[I]->SetValue(Variant::Null());
    if (ObjectsHeld) ReleaseHeldObjects();
  }
  // Without clearing, the values stay for the next row and so do the
  // references held for them.
}

void TCRSimpleLoader::DoLoad() {
  // Sends the last row only if values were put since the previous flush.
  if (LastRow >= LoadedRows) FlushRows();
}

void TCRSimpleLoader::Reset() {
  TCRLoader::Reset();
  // Parameters are cleared before the references for their values are released.
  Command->ClearParams();
  ReleaseHeldObjects();
}

void TCRSimpleLoader::Finish() {
  // The command is unprepared and counters and references dropped. Columns and parameter
  // definitions stay.
  Command->Unprepare();
  Reset();
}

// ---------------------------------------------------------------------------
// TDataHelper

void TDataHelper::AllocBuffer() {
  // Any earlier buffer is freed first, so calling it twice does not leak.
  FreeBuffer();
  Data->AllocRecBuf(RecBuf);
}

void TDataHelper::FreeBuffer() {
  if (RecBuf) Data->FreeRecBuf(RecBuf);
  // Cleared after freeing, so a second FreeBuffer or the destructor does nothing.
  RecBuf = nullptr;
}

void TDataHelper::CheckBuffer() const {
  if (!RecBuf)
    throw Exception(Format(SInternalError, {"TDataHelper", "RecBuf", "nil"}));
}

void TDataHelper::InitRecord() {
  CheckBuffer();
  Data->InitRecord(RecBuf);
  // When the store has complex fields, their objects are created in the fresh record.
  if (Data->HasComplexFields) Data->CreateComplexFields(RecBuf, true);
}

void TDataHelper::AppendRecord() {
  CheckBuffer();
  Data->AppendRecord(RecBuf);
}

bool TDataHelper::NextRecord() {
  CheckBuffer();
  Data->GetNextRecord(RecBuf);
  // The buffer is filled by the fetch before EOF is tested; false means the end of the store was
  // reached.
  return !Data->IsEof();
}

TFieldDesc& TDataHelper::FieldOf(int32_t FieldNo) const {
  // Field numbers count from 1, so FieldNo 1 is item 0.
  return *Data->FieldDescs->GetItems(FieldNo - 1);
}

void TDataHelper::GetFieldValue(Variant& Value, int32_t FieldNo) {
  CheckBuffer();
  Data->ReadFieldAsVariant(FieldOf(FieldNo), RecBuf, Value);
}

void TDataHelper::SetFieldValue(int32_t FieldNo, const Variant& Value) {
  CheckBuffer();
  Data->WriteFieldAsVariant(FieldOf(FieldNo), RecBuf, Value);
}

}  // namespace ax
