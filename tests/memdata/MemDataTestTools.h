// A small record store for the tests: fields described from a list, and one
// stored row behind the abstract record operations.
#pragma once

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/CRMemory.h"
#include "memdata/MemData.h"

namespace ax_test {

struct TFieldSpec {
  std::string Name;
  uint16_t DataType;
  uint16_t Length = 0;
  int16_t Scale = 0;
  bool Fixed = false;
  ax::TFieldDescKind Kind = ax::fdkData;
};

class TTestData : public ax::TData {
 public:
  explicit TTestData(std::vector<TFieldSpec> Specs = {}) : Specs_(std::move(Specs)) {}
  ~TTestData() override { FreeRow(); }

  // Installs F as this store's filter object; the store owns it.
  template <class F>
  F* AdoptFilter(std::unique_ptr<F> Filter) {
    F* P = Filter.get();
    OwnFilter_ = std::move(Filter);
    this->Filter = P;
    return P;
  }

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
  void InternalOpen() override { ++Opens; }
  void InternalClose() override { ++Closes; }

  // The one stored row: GetRecord hands out a copy with its own references
  // to texts and variants, and the row's blobs (which the row keeps owning);
  // PutRecord and UpdateRecord take the buffer's values over.
  void GetRecord(void* Buffer) override {
    std::memcpy(Buffer, Row(), size_t(RecordSize));
    AddRefNonBlobs(Buffer);
  }
  void PutRecord(void* Buffer) override {
    FreeComplexFields(Row(), false);
    std::memcpy(Row(), Buffer, size_t(RecordSize));
    AddRefNonBlobs(Row());
  }
  void AddRefNonBlobs(void* Buffer) {
    for (int32_t I = 0; I < FieldDescs->Count(); ++I) {
      ax::TFieldDesc* F = FieldDescs->GetItems(I);
      if (!F->IsComplex || F->IsBlob) continue;
      void* Ref;
      std::memcpy(&Ref, static_cast<uint8_t*>(Buffer) + F->DataOffset, sizeof Ref);
      if (!Ref) continue;
      if (F->DataType == ax::tcVariantBox)
        static_cast<ax::TSharedObject*>(Ref)->AddRef();
      else
        StringHeap->AddRefStr(Ref);
    }
  }
  void UpdateRecord(void* Buffer) override { PutRecord(Buffer); }

  void* Row() {
    if (!Row_) {
      Row_ = AllocRecBuf();
      InitRecord(Row_);
      CreateComplexFields(Row_, true);
    }
    return Row_;
  }
  void FreeRow() {
    if (Row_) {
      FreeComplexFields(Row_, true);
      FreeRecBuf(Row_);
      Row_ = nullptr;
    }
  }

  // A fresh, initialised record buffer with its complex values.
  void* NewRecord() {
    void* B = AllocRecBuf();
    InitRecord(B);
    CreateComplexFields(B, true);
    return B;
  }
  void DropRecord(void* B) {
    FreeComplexFields(B, true);
    FreeRecBuf(B);
  }

  int Opens = 0;
  int Closes = 0;
  std::vector<TFieldSpec> Specs_;

 private:
  void* Row_ = nullptr;
};

// One new record of a TTestData over Specs, dropped with the store.
struct TTestRecord {
  explicit TTestRecord(std::vector<TFieldSpec> Specs) : D(std::move(Specs)) {
    D.InitFields();
    Buf = D.NewRecord();
  }
  ~TTestRecord() { D.DropRecord(Buf); }
  ax::TFieldDesc& F(int I) { return *D.FieldDescs->GetItems(I); }
  TTestData D;
  void* Buf = nullptr;
};

}  // namespace ax_test
