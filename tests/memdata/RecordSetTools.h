// An in-memory record set for the tests: fields described from a list, rows
// appended as variants, and the visible rows read back.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "memdata/MemData.h"
#include "MemDataTestTools.h"

namespace ax_test {

class TTestMemData : public ax::TMemData {
 public:
  explicit TTestMemData(std::vector<TFieldSpec> Specs) : Specs_(std::move(Specs)) {}
  ~TTestMemData() override { FreeBuf(); }

  void InternalDescribeFields() override {
    for (const auto& S : Specs_) {
      ax::TFieldDesc* F = CreateFieldDesc();
      F->Name = S.Name;
      F->ActualName = S.Name;
      F->SetDataType(S.DataType);
      F->Length = S.Length;
      F->Scale = S.Scale;
      F->Fixed = S.Fixed;
      F->FieldDescKind = S.Kind;
      F->Size = GetFieldDataSize(S.DataType, S.Length);
      F->FieldNo = uint16_t(FieldDescs->Count() + 1);
      FieldDescs->Add(F);
    }
  }
  // A provider that reads more rows on demand: each call appends up to
  // FetchBlock rows from Pending.
  bool Fetch(bool) override {
    if (Pending.empty()) return false;
    ++Fetches;
    for (int I = 0; I < FetchBlock && !Pending.empty(); ++I) {
      ax::PItemHeader Saved = CurrentItem;
      const bool SavedBof = Bof, SavedEof = Eof;
      void* B = NewBuf(Pending.front());
      ax::PItemHeader Item = AppendItem();
      BlockManager->PutRecord(Item, B);
      ax::Marshal::FreeMemory(B);
      RenumberFrom(Item, false, false);
      Pending.erase(Pending.begin());
      CurrentItem = Saved;
      Bof = SavedBof;
      Eof = SavedEof;
    }
    return true;
  }

  // Prepares, describes and opens.
  void Start() {
    Prepare();
    InitFields();
    Open();
  }

  // A record buffer with the values (empty variants stay null); the caller
  // hands it to a record operation, which takes its references over.
  void* NewBuf(const std::vector<ax::Variant>& Values) {
    void* B = AllocRecBuf();
    InitRecord(B);
    CreateComplexFields(B, true);
    for (size_t I = 0; I < Values.size(); ++I)
      if (!Values[I].IsEmpty()) WriteFieldAsVariant(*FieldDescs->GetItems(int32_t(I)), B, Values[I]);
    return B;
  }
  void Append(const std::vector<ax::Variant>& Values) {
    void* B = NewBuf(Values);
    AppendRecord(B);
    ax::Marshal::FreeMemory(B);
  }
  void Insert(const std::vector<ax::Variant>& Values) {
    void* B = NewBuf(Values);
    InsertRecord(B);
    ax::Marshal::FreeMemory(B);
  }
  // Edits the current record as a layer above does: a copy with its own
  // references, the changes, and a post.
  void Edit(const std::string& Field, const ax::Variant& Value) {
    void* B = AllocRecBuf();
    GetRecord(B);
    AddRefComplexFields(B);
    WriteFieldAsVariant(*FieldByName(Field), B, Value);
    try {
      PostRecord(B);
    } catch (...) {
      FreeComplexFields(B, false);
      ax::Marshal::FreeMemory(B);
      throw;
    }
    ax::Marshal::FreeMemory(B);
  }

  ax::Variant Value(const std::string& Field) {
    ax::Variant V;
    if (!CurrentItem) return V;
    ReadFieldAsVariant(*FieldByName(Field), ItemRecord(CurrentItem), V);
    return V;
  }
  int32_t CurrentId() { return Value(FieldDescs->GetItems(0)->Name).AsInteger(); }

  // The first field of every visible record, first to last.
  std::vector<int32_t> Ids() {
    std::vector<int32_t> R;
    SetToBegin();
    for (;;) {
      GetNextRecord(Buf());
      if (IsEof()) break;
      R.push_back(CurrentId());
    }
    return R;
  }
  // Checks that the record numbers of the visible records run 1, 2, 3 ...
  bool NumbersConsistent() {
    int32_t N = 0;
    for (ax::PItemHeader I = FirstItem; I; I = I->Next) {
      if (OmitRecord(I)) continue;
      if (I->RecNo + RecNoOffset != ++N) return false;
    }
    return N == RecordCount;
  }
  void* Buf() {
    if (!Buf_) Buf_ = AllocRecBuf();
    return Buf_;
  }
  void FreeBuf() {
    if (Buf_) ax::Marshal::FreeMemory(Buf_);
    Buf_ = nullptr;
  }

  std::vector<TFieldSpec> Specs_;
  std::vector<std::vector<ax::Variant>> Pending;
  int FetchBlock = 3;
  int Fetches = 0;

 private:
  void* Buf_ = nullptr;
};

}  // namespace ax_test
