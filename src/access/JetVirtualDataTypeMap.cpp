// The Access names of the generic virtual-table codes.
#include "access/JetVirtualDataTypeMap.h"

#include <memory>

namespace ax {

namespace {

// Stays null before InitJetVirtualDataTypeMap and after DoneJetVirtualDataTypeMap, so
// JetVirtualDBTypeInfos returns null outside that span.
std::unique_ptr<TDBTypeInfos> gTypeInfos;

// Each row registers one code under its Access name; only the two flags decide whether a length or
// a scale may accompany the type.
const struct {
  uint16_t Code;
  const char* Name;
  bool LengthAllowed;
  bool ScaleAllowed;
} kAccessNames[] = {
    {vdtString, "Short Text", true, false},
    {vdtByte, "Byte", false, false},
    {vdtSmallInt, "Integer", false, false},
    {vdtInteger, "Long Integer", false, false},
    {vdtInt64, "Large Number", false, false},
    {vdtSingle, "Single", false, false},
    {vdtFloat, "Double", false, false},
    {vdtCurrency, "Currency", false, false},
    {vdtNumeric, "Decimal", true, true},
    {vdtFmtBCD, "Number", true, true},
    {vdtDateTime, "Date/Time", false, false},
    {vdtTimestamp, "Date/Time Extended", false, false},
    {vdtBoolean, "Yes/No", false, false},
    {vdtBLOB, "OLE Object", false, false},
    {vdtMemo, "Long Text", false, false},
};

}  // namespace

TDBTypeInfos* JetVirtualDBTypeInfos() noexcept { return gTypeInfos.get(); }

void InitJetVirtualDataTypeMap() {
  auto Infos = std::make_unique<TDBTypeInfos>();
  for (const auto& T : kAccessNames) Infos->Add(T.Code, T.Name, T.LengthAllowed, T.ScaleAllowed);
  // The registry is filled completely before it is published, so a throw from Add leaves the
  // previous registry in place.
  gTypeInfos = std::move(Infos);
}

void DoneJetVirtualDataTypeMap() { gTypeInfos.reset(); }

}  // namespace ax
