// An in-memory record set as a virtual table.
#include "access/VirtualMemData.h"

#include "core/CRDataTypeCodes.h"
#include "provider/CRAccess.h"
#include "provider/CRAccess.RecordSet.h"
#include "rtl/SysUtils.h"
#include "rtl/Variant.h"

namespace ax {

namespace {

constexpr const char* SNotSupportedByDatabase = "Operation is not supported by the database";

bool IsAnsiText(uint16_t T) { return T == tcAnsiStr || T == tcAnsiStrRef || T == tcAnsiFixedStr; }
bool IsWideText(uint16_t T) { return T == tcWideStr || T == tcWideStrRef || T == tcWideFixedStr; }
bool IsBinary(uint16_t T) { return T >= tcBinFixed && T <= tcLobBinary; }

// The affinity the engine gives a column by the type the source declares
// it with: text for texts, numeric for numbers, none for bytes and for a
// column without a type of its own (declared BLOB); the other kinds
// (dates, Booleans, GUID texts) are compared as they always were.
enum TColumnAffinity { caText, caNumeric, caNone, caOther };

TColumnAffinity AffinityOf(uint16_t T) {
  if (IsAnsiText(T) || IsWideText(T) || T == tcLobAnsi || T == tcLobWide) return caText;
  if (T >= tcSInt8 && T <= tcBcdFmt) return caNumeric;
  if (IsBinary(T) || T == tcVariantBox) return caNone;
  return caOther;
}

bool IsBlobValue(const Variant& V) {
  return V.IsArray() || V.VarType() == (varByRef | varUnknown);
}

TCRRecordSet* AsRecordSet(TMemData* Source) { return dynamic_cast<TCRRecordSet*>(Source); }

TCRTransaction* InternalTransactionOf(TMemData* Source) {
  TCRRecordSet* Rs = AsRecordSet(Source);
  TCRConnection* C = Rs ? Rs->GetConnection() : nullptr;
  return C ? C->GetInternalTransaction() : nullptr;
}

}  // namespace

TVirtualMemData::TVirtualMemData(TMemData* ASource) : Source_(ASource) {
  SupportsConstraints = true;
}

TVirtualMemData::~TVirtualMemData() { FreeRecordBuffer(); }

TFieldAccessorClass TVirtualMemData::GetFieldAccessorClass() {
  // No local indexes are built over the record items (GetLocalIndex keeps
  // the base answer -1): the accessor is never asked for a value.
  return ClassRefOf<TFieldAccessor, TFieldAccessor>();
}

TFieldDesc& TVirtualMemData::SourceField(int32_t FieldIndex) {
  CheckFieldIndex(FieldIndex);
  TFieldDesc* F = Source_->FieldDescs->GetItems(Fields[size_t(FieldIndex)].FieldNo);
  if (!F) throw EVirtualQueryError("Field not found");
  return *F;
}

void TVirtualMemData::AllocRecordBuffer() {
  if (!RecordBuffer_) Source_->AllocRecBuf(RecordBuffer_);
}

void TVirtualMemData::FreeRecordBuffer() {
  if (RecordBuffer_ && Source_) Source_->FreeRecBuf(RecordBuffer_);
  RecordBuffer_ = nullptr;
}

bool TVirtualMemData::OmitRecord(const TVirtualConstraint& Constraint, int32_t Skipped) {
  if (Constraint.Items.empty()) return false;
  return TVirtualData::OmitRecord(Constraint, Skipped);
}

void TVirtualMemData::Reopen() { Source_->Open(); }

void TVirtualMemData::DescribeFields(TStringList*) {
  if (!Source_->Active && !Source_->Prepared) throw EVirtualQueryError(SSourceDatasetNotActive);
  Fields.clear();
  for (int32_t I = 0; I < Source_->FieldDescs->Count(); ++I) {
    TFieldDesc* F = Source_->FieldDescs->GetItems(I);
    if (!F || F->DataType == tcObject || F->DataType == tcArray) continue;
    auto* CF = dynamic_cast<TCRFieldDesc*>(F);
    if (CF && CF->Hidden) continue;
    TVirtualFieldDesc D;
    D.Name = (!F->ActualName.empty() && F->HasParent) ? F->ActualName : F->Name;
    D.DataType = F->DataType;
    D.Length = F->Length;
    D.Scale = uint16_t(std::max<int16_t>(0, F->Scale));
    D.DBType = CF ? uint16_t(CF->DBType) : 0;
    D.DBLength = CF ? CF->DBLength : 0;
    D.IsKey = F->IsKey;
    D.IsAutoIncrement = F->IsAutoIncrement;
    D.Required = F->Required;
    D.ReadOnly = F->ReadOnly;
    D.FieldNo = I;
    Fields.push_back(D);
  }
}

void TVirtualMemData::FetchCurrent() {
  AllocRecordBuffer();
  Source_->GetRecord(RecordBuffer_);
}

void TVirtualMemData::MoveNext() {
  AllocRecordBuffer();
  Source_->GetNextRecord(RecordBuffer_);
}

bool TVirtualMemData::IsEof(const TVirtualConstraint*) { return Source_->IsEof(); }

bool TVirtualMemData::Decide(TExpressionType Operation, int32_t C) {
  if (C == -2) return false;
  switch (Operation) {
    case ntEqual: return C == 0;
    case ntNoEqual: return C != 0;
    case ntMore: return C > 0;
    case ntLess: return C < 0;
    case ntMoreEqual: return C >= 0;
    case ntLessEqual: return C <= 0;
    default: return false;
  }
}

void TVirtualMemData::ReadFieldValue(const TFieldDesc& F, Variant& V) {
  Source_->ReadMappedFieldAsVariant(F, RecordBuffer_, V, false, false);
  // A blob field that is not null but holds nothing reads as null from the
  // record store: it is the empty text or the empty byte string.
  if ((V.IsNull() || V.IsEmpty()) && !Source_->IsFieldNull(F, RecordBuffer_)) {
    if (F.DataType == tcLobWide)
      V = Variant(WideString());
    else if (F.DataType == tcLobAnsi)
      V = Variant(AnsiString());
    else if (F.DataType == tcLobBinary)
      V = VarArrayFromBytes(nullptr, 0);
  }
}

bool TVirtualMemData::MatchVariant(int32_t FieldIndex, TExpressionType Operation, const Variant& V,
                                   TVirtualCollationType Collation) {
  TFieldDesc& F = SourceField(FieldIndex);
  const bool Null = Source_->IsFieldNull(F, RecordBuffer_);
  if (Operation == ntIsNull) return Null;
  if (Operation == ntIsNotNull) return !Null;
  if (Null || V.IsNull() || V.IsEmpty()) return false;
  Variant Own;
  ReadFieldValue(F, Own);
  auto Holds = [&](const Variant& A, const Variant& B) {
    return Decide(Operation, CompareEngineValues(A, B, Collation));
  };
  // The engine makes both sides of a comparison alike by their affinities
  // first. The source sees the value alone, not its affinity, and the
  // engine checks every condition again on the rows the source gives: a row
  // is kept when the comparison holds under any affinity the value may
  // have had (none for a constant).
  switch (AffinityOf(F.DataType)) {
    case caNumeric:
      // A number column makes a text that reads as a number that number.
      return Holds(Own, EngineNumericAffinity(V));
    case caText:
      // A text column makes a number of no affinity its text (a REAL 1.0
      // "1.0"); a value of numeric affinity makes the column's text that
      // reads as a number that number.
      return Holds(Own, EngineTextAffinity(V)) || Holds(EngineNumericAffinity(Own), V);
    case caNone:
      // Values compare as they are, unless the value has a numeric
      // affinity: then the column's text that reads as a number is that
      // number.
      return Holds(Own, V) || Holds(EngineNumericAffinity(Own), V);
    case caOther:
      break;
  }
  // Every value sorts before a blob.
  if (IsBlobValue(V)) return Decide(Operation, -1);
  try {
    const double A = Own.AsDouble(), B = V.AsDouble();
    return Decide(Operation, A < B ? -1 : A > B ? 1 : 0);
  } catch (const Exception&) {
    const std::string A = Own.AsString(), B = V.AsString();
    return Decide(Operation, A < B ? -1 : A > B ? 1 : 0);
  }
}

bool TVirtualMemData::MatchInteger(int32_t FieldIndex, TExpressionType Operation, int64_t V) {
  return MatchVariant(FieldIndex, Operation, Variant(V), vcBinary);
}

bool TVirtualMemData::MatchFloat(int32_t FieldIndex, TExpressionType Operation, double V) {
  return MatchVariant(FieldIndex, Operation, Variant(V), vcBinary);
}

bool TVirtualMemData::IsActive() { return Source_->Active; }

void TVirtualMemData::Open() {
  TVirtualData::Open();
  if (!Source_->Active && !Source_->Prepared) Source_->Prepare();
}

int64_t TVirtualMemData::FirstRecord(TVirtualConstraint* Constraint) {
  Source_->GetBookmark(&SavedBookmark_);
  AllocRecordBuffer();
  Source_->SetToBegin();
  const int64_t Id = TVirtualData::FirstRecord(Constraint);
  // A row id the engine was given (rowid = N) that is not an item of the
  // source finds no row.
  if (Id != -1 && Id != GetRecordId()) return -1;
  return Id;
}

void TVirtualMemData::Close() {
  SavedBookmark_.Item = nullptr;
  Reset();
  FreeRecordBuffer();
  OwnTransaction_ = false;
  if (ReopenWhenInactive) Source_->Close();
}

void TVirtualMemData::RestorePosition() {
  if (SavedBookmark_.Item) Source_->SetToBookmark(&SavedBookmark_);
}

int64_t TVirtualMemData::GetRecordId() {
  Source_->GetBookmark(&Bookmark_);
  if (!Bookmark_.Item) {
    SavedBookmark_.Item = nullptr;
    return 0;
  }
  return int64_t(reinterpret_cast<intptr_t>(Bookmark_.Item));
}

void TVirtualMemData::SetRecordId(int64_t Id) {
  TRecBookmark Current;
  Source_->GetBookmark(&Current);
  auto* Item = reinterpret_cast<TItemHeader*>(intptr_t(Id));
  Bookmark_ = Current;
  Bookmark_.Item = Item;
  Bookmark_.RecNo = -1;  // the item alone: no fallback to a record number
  Source_->SetToBookmark(&Bookmark_);
  // Another scan of the same source may have moved the record buffer: the
  // values read next must be those of this row.
  TRecBookmark Now;
  Source_->GetBookmark(&Now);
  if (Item && Now.Item == Item && Item != Current.Item) FetchCurrent();
}

int32_t TVirtualMemData::GetRecordCount() { return Source_->GetRecordCount(); }

bool TVirtualMemData::IsNull(int32_t FieldIndex) {
  return !RecordBuffer_ || Source_->IsFieldNull(SourceField(FieldIndex), RecordBuffer_);
}

bool TVirtualMemData::IsSupportedDataType(uint16_t DataType) {
  // A column without a declared type holds each value as the engine gave it.
  return DataType == tcVariantBox || TVirtualData::IsSupportedDataType(DataType);
}

void TVirtualMemData::GetFieldValue(Variant& V, int32_t FieldIndex) {
  TFieldDesc& F = SourceField(FieldIndex);
  if (!IsSupportedDataType(F.DataType)) {
    V.Clear();
    return;
  }
  ReadFieldValue(F, V);
}

void TVirtualMemData::WriteValues(const TVirtualValues& Values, void* RecBuf) {
  for (size_t I = 0; I < Values.size() && I < Fields.size(); ++I) {
    TFieldDesc& F = SourceField(int32_t(I));
    if (F.ReadOnly) continue;
    Variant V;
    ValueToVariant(int32_t(I), Values[I], V);
    // A blob the engine handed over goes in as its bytes: the record's own
    // blob takes them.
    if (V.VarType() == (varByRef | varUnknown)) {
      TSharedObject* O = TSharedObject::FromVariant(V);
      if (O && O->Is<TBlob>()) V = VarArrayFromBytes(static_cast<TBlob*>(O)->GetAsBytes());
    }
    if (V.IsEmpty() || V.IsNull())
      Source_->SetFieldNull(F, RecBuf, true);
    else
      Source_->WriteFieldAsVariant(F, RecBuf, V);
    Source_->SetFieldChanged(F, RecBuf, true);
  }
}

void TVirtualMemData::UpdateRecord(const TVirtualValues& Values) {
  AllocRecordBuffer();
  Source_->GetRecord(RecordBuffer_);
  WriteValues(Values, RecordBuffer_);
  Source_->UpdateRecord(RecordBuffer_);
}

void TVirtualMemData::InsertRecord(const TVirtualValues& Values) {
  AllocRecordBuffer();
  // The buffer still refers to the blobs and boxed values of the record
  // read last: the new record gets objects of its own, which it takes over
  // from the buffer, so that writing its values leaves that record as it was.
  Source_->InitRecord(RecordBuffer_);
  Source_->CreateComplexFields(RecordBuffer_, true);
  try {
    WriteValues(Values, RecordBuffer_);
  } catch (...) {
    Source_->FreeComplexFields(RecordBuffer_, true);
    Source_->InitRecord(RecordBuffer_);
    throw;
  }
  Source_->InsertRecord(RecordBuffer_);
}

void TVirtualMemData::DeleteRecord() { Source_->DeleteRecord(); }

bool TVirtualMemData::InTransaction() {
  TCRTransaction* T = InternalTransactionOf(Source_);
  return T && T->GetInTransaction();
}

void TVirtualMemData::StartTransaction() {
  TCRTransaction* T = InternalTransactionOf(Source_);
  if (T && !T->GetInTransaction()) {
    T->StartTransaction();
    OwnTransaction_ = true;
  }
}

void TVirtualMemData::Commit() {
  TCRTransaction* T = InternalTransactionOf(Source_);
  if (!T || !T->GetInTransaction()) return;
  // A transaction someone else started is theirs to end.
  if (!OwnTransaction_) throw Exception(SNotSupportedByDatabase);
  T->Commit();
  OwnTransaction_ = false;
}

void TVirtualMemData::Rollback() {
  TCRTransaction* T = InternalTransactionOf(Source_);
  if (!T || !T->GetInTransaction()) return;
  if (!OwnTransaction_) throw Exception(SNotSupportedByDatabase);
  T->Rollback();
  OwnTransaction_ = false;
}

bool TVirtualMemData::CanCompareNatively(int32_t FieldIndex) {
  // Bytes and values without a type are compared as the engine gave the
  // value, not converted to the field's type first.
  const uint16_t T = Fields.at(size_t(FieldIndex)).DataType;
  return (T >= 1 && T <= 16) || (T >= 21 && T <= 23) || T == 32 || T == 33 || IsBinary(T) ||
         T == tcVariantBox;
}

}  // namespace ax
