// TCRRecordSet and TCRFieldDesc: updating table, key fields and data fields.
#include "provider/CRAccess.h"
#include "rtl/SysUtils.h"

namespace ax {

// ---------------------------------------------------------------------------
// TCRFieldDesc

void TCRFieldDesc::UpdateReadOnlyFlags(bool Value, TCRTableInfo* UpdatingTable) {
  // Only data fields change. A true Value marks the field read-only when it has no table or
  // belongs to a table other than UpdatingTable, and leaves other fields' flag as it was. A false
  // Value clears the flag on every data field.
  if (FieldDescKind != fdkData) return;
  if (Value) {
    if (!TableInfo || TableInfo != UpdatingTable) ReadOnly = true;
  } else {
    ReadOnly = false;
  }
}

void TCRFieldDesc::GetQuotedActualName(std::string& Name, const TSQLInfo& SQLInfo, bool Force) {
  // Two cached spellings: slot 1 for forced quoting, slot 0 for quoting only when the name needs
  // it. An empty slot means the spelling has not been built yet.
  std::string& Entry = QuotedActualName[Force ? 1 : 0];
  if (Entry.empty()) {
    if (Force || SQLInfo.QuotesNeeded(ActualName))
      SQLInfo.Quote(Entry, ActualName);
    else
      Entry = ActualName;
  }
  Name = Entry;
}

// ---------------------------------------------------------------------------
// TCRRecordSet

TSQLInfo* TCRRecordSet::GetSQLInfoForNames() const {
  // Names follow the command's SQL dialect when there is a command, and the shared one otherwise.
  return Command ? Command->GetSQLInfo() : SharedSQLInfo();
}

void TCRRecordSet::CheckUpdatingTable() {
  std::string Name;
  // The updating-table name is normalized without quoting, so it can be compared with the table
  // names and aliases.
  GetSQLInfoForNames()->NormalizeName(Name, UpdatingTable, false, false);
  UpdatingTableAdded = false;
  // Without a table list the index is left as it was.
  if (!TablesInfo) return;
  if (TablesInfo->GetCount() > 0) {
    int32_t Index = 0;
    // An empty name with known tables picks the first table (index 0).
    if (!Name.empty()) {
      Index = TablesInfo->IndexByName(Name);
      if (Index < 0) Index = TablesInfo->IndexByAlias(Name);
      // Lookup order is table name, then alias, then FindTableIndex. The bounds check also catches
      // a FindTableIndex result past the list.
      if (Index < 0) Index = FindTableIndex(Name);
      if (Index < 0 || Index >= TablesInfo->GetCount())
        throw Exception(Format("Wrong UpdatingTable value - table %s is unknown", {Name}));
    }
    UpdatingTableIndex = Index;
  } else if (!Name.empty()) {
    // With no tables described, the named table is added as the only entry and flagged as added.
    TCRTableInfo* T = TablesInfo->Add();
    T->SetTableName(Name);
    UpdatingTableIndex = 0;
    UpdatingTableAdded = true;
  } else {
    UpdatingTableIndex = -1;
  }
}

TCRTableInfo* TCRRecordSet::GetUpdatingTableInfo() const {
  // A missing list, an empty list or an index out of range (for example -1, meaning no updating
  // table) gives null rather than an error.
  if (!TablesInfo || TablesInfo->GetCount() == 0 || UpdatingTableIndex < 0 ||
      UpdatingTableIndex >= TablesInfo->GetCount())
    return nullptr;
  return TablesInfo->GetItem(UpdatingTableIndex);
}

void TCRRecordSet::DetectIdentityField() {
  IdentityField = nullptr;
  TCRTableInfo* T = GetUpdatingTableInfo();
  if (!T) return;
  // The first auto-increment data field of the updating table wins. No updating table leaves
  // IdentityField null.
  for (int32_t I = 0; I < FieldDescs->Count(); ++I) {
    auto* F = dynamic_cast<TCRFieldDesc*>(FieldDescs->GetItems(I));
    if (F && F->FieldDescKind == fdkData && F->IsAutoIncrement && F->TableInfo == T) {
      IdentityField = F;
      return;
    }
  }
}

void TCRRecordSet::DetectKeyGeneratorField() {
  KeyGeneratorField = nullptr;
  if (KeyFields.empty()) return;
  std::string Item, Name;
  int32_t Pos = 1;
  // Only the first name in KeyFields is used; Pos counts from 1.
  ExtractNextItem(Item, KeyFields, Pos);
  GetSQLInfoForNames()->NormalizeName(Name, Item, false, true);
  KeyGeneratorField = dynamic_cast<TCRFieldDesc*>(FindField(Name));
}

void TCRRecordSet::FieldDescsByNames(TFieldDescList& Fields, const std::string& Names,
                                     bool RaiseIfMissing) {
  Fields.clear();
  TSQLInfo* Info = GetSQLInfoForNames();
  int32_t Pos = 1;
  std::string Item, Name;
  // Each step moves past one separator, so the walk ends within the text.
  while (Pos <= int32_t(Names.size())) {
    // ExtractNextItem advances Pos past one separator. Empty items, such as from "A,,B", normalize
    // to empty names and are skipped.
    ExtractNextItem(Item, Names, Pos);
    Info->NormalizeName(Name, Item, false, true);
    if (Name.empty()) continue;
    auto* F = dynamic_cast<TCRFieldDesc*>(FindField(Name));
    if (F)
      Fields.push_back(F);
    else if (RaiseIfMissing)
      throw Exception(Format("Field %s not found", {Name}));
  }
}

void TCRRecordSet::GetKeyFieldDescs(TFieldDescList& Fields, bool SecondList) {
  // Slot 1 is used only when the second list is asked for and UseSecondKeyList allows it; both
  // lists otherwise share slot 0.
  const int I = SecondList && UseSecondKeyList() ? 1 : 0;
  if (KeyFieldsValid_[I]) {
    Fields = KeyFieldsCache_[I];
    return;
  }
  // Priority: an explicit KeyFields list (missing names raise), then detection when there is no
  // identity field, else the identity field alone. Whatever comes out is cached.
  if (!KeyFields.empty())
    FieldDescsByNames(Fields, KeyFields, true);
  else if (!IdentityField)
    DetectKeyFieldDescs(Fields, I == 1);
  else
    Fields = TFieldDescList{IdentityField};
  KeyFieldsCache_[I] = Fields;
  KeyFieldsValid_[I] = true;
}

void TCRRecordSet::DetectKeyFieldDescs(TFieldDescList& Fields, bool) {
  Fields.clear();
  TCRTableInfo* T = GetUpdatingTableInfo();
  if (!T || !OnGetKeyColumns) return;
  // Key column names come from the OnGetKeyColumns callback for the updating table. Names the
  // record set does not have are dropped.
  FieldDescsByNames(Fields, OnGetKeyColumns(T->GetTableName()), false);
}

void TCRRecordSet::GetDataFieldDescs(TFieldDescList& Fields, bool AllTables, bool IncludeKey) {
  Fields.clear();
  TCRTableInfo* Updating = GetUpdatingTableInfo();
  for (int32_t I = 0; I < FieldDescs->Count(); ++I) {
    TFieldDesc* D = FieldDescs->GetItems(I);
    if (D->HasParent) {
      // An attribute of an object field stands for its top-level parent.
      TFieldDesc* Top = D;
      // The walk up the parents stops after MaxAttributePathDepth steps, even on a longer or
      // cyclic chain.
      for (int32_t Depth = 0; Top->ParentField && Depth < MaxAttributePathDepth; ++Depth)
        Top = Top->ParentField;
      // Consecutive attributes of one object add that object once. For example, attributes A and B
      // of object O give O for A, then B sees O last and is skipped.
      if (!Fields.empty() && Fields.back() == Top) continue;
      if (!D->Updatable) continue;
      D = Top;
    } else if (!D->Updatable && D->DataType != tcNestedTable) {
      continue;
    }
    auto* F = dynamic_cast<TCRFieldDesc*>(D);
    // A top field that still has a parent, which happens only when the depth limit was hit, is
    // dropped.
    if (!F || F->HasParent || F->FieldDescKind != fdkData) continue;
    if (!AllTables && F->TableInfo != Updating) continue;
    if (!IncludeKey) {
      // With IncludeKey false, the identity field is dropped unless KeepIdentityInData, and
      // read-only fields are dropped.
      if (F == IdentityField && !KeepIdentityInData()) continue;
      if (F->ReadOnly) continue;
    }
    Fields.push_back(F);
  }
}

void TCRRecordSet::GetKeyAndDataFieldDescs(TFieldDescList& KeyFieldDescs,
                                           TFieldDescList& DataFieldDescs, bool AllTables,
                                           bool IncludeKey) {
  GetKeyFieldDescs(KeyFieldDescs, AllTables);
  // The data list is cached per AllTables value only. Once filled, a later call reuses it.
  const int I = AllTables ? 1 : 0;
  if (!DataFieldsValid_[I]) {
    GetDataFieldDescs(DataFieldsCache_[I], AllTables, IncludeKey);
    DataFieldsValid_[I] = true;
  }
  DataFieldDescs = DataFieldsCache_[I];
}

}  // namespace ax
