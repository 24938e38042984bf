// An in-memory record set (typically a provider record set that has fetched
// its rows) as a virtual table: its field descriptors are the columns, its
// record items the rows (a row id is the address of the record's item), and
// inserts, updates and deletes go to its record-store operations.
#pragma once

#include <cstdint>
#include <string>

#include "access/CRVirtualData.h"
#include "memdata/MemData.h"

namespace ax {

constexpr const char* SSourceDatasetNotActive = "Source dataset is not active";

class TVirtualMemData : public TVirtualData {
  AX_CLASS(TVirtualMemData, TVirtualData)
 public:
  explicit TVirtualMemData(TMemData* ASource);
  ~TVirtualMemData() override;

  TFieldAccessorClass GetFieldAccessorClass() override;
  bool OmitRecord(const TVirtualConstraint& Constraint, int32_t Skipped) override;
  void Reopen() override;
  void DescribeFields(TStringList* TypeList) override;
  void FetchCurrent() override;
  void MoveNext() override;
  bool IsEof(const TVirtualConstraint* Constraint) override;
  bool MatchVariant(int32_t FieldIndex, TExpressionType Operation, const Variant& V,
                    TVirtualCollationType Collation) override;
  bool MatchInteger(int32_t FieldIndex, TExpressionType Operation, int64_t V) override;
  bool IsSupportedDataType(uint16_t DataType) override;
  bool MatchFloat(int32_t FieldIndex, TExpressionType Operation, double V) override;
  bool IsActive() override;
  void Open() override;
  int64_t FirstRecord(TVirtualConstraint* Constraint) override;
  void Close() override;
  void RestorePosition() override;
  int64_t GetRecordId() override;
  void SetRecordId(int64_t Id) override;
  int32_t GetRecordCount() override;
  bool IsNull(int32_t FieldIndex) override;
  void GetFieldValue(Variant& V, int32_t FieldIndex) override;
  void UpdateRecord(const TVirtualValues& Values) override;
  void InsertRecord(const TVirtualValues& Values) override;
  void DeleteRecord() override;
  bool InTransaction() override;
  void StartTransaction() override;
  void Commit() override;
  void Rollback() override;
  bool CanCompareNatively(int32_t FieldIndex) override;

  TMemData* GetSource() const noexcept { return Source_; }

 private:
  TFieldDesc& SourceField(int32_t FieldIndex);
  void AllocRecordBuffer();
  void FreeRecordBuffer();
  void WriteValues(const TVirtualValues& Values, void* RecBuf);
  // The field's value in the current record (the field not null).
  void ReadFieldValue(const TFieldDesc& F, Variant& V);
  static bool Decide(TExpressionType Operation, int32_t C);

  TMemData* Source_ = nullptr;  // not owned
  TRecBookmark Bookmark_;
  TRecBookmark SavedBookmark_;
  bool OwnTransaction_ = false;
  void* RecordBuffer_ = nullptr;
};

}  // namespace ax
