// Property maps: the properties of a table and of its columns, parsed from
// the binary blob of the table's catalog row ("LvProp").
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/CRTypes.h"
#include "jet/JetConsts.h"
#include "jet/JetTable.Values.h"
#include "rtl/Variant.h"

namespace ax {

class TJetTable;
class TJetColumn;
class TJetFormat;
class TJetByteBuffer;

class TJetProperty : public TObject {
  AX_CLASS(TJetProperty, TObject)
 public:
  TJetProperty(const std::string& AName, uint8_t ADataType, std::unique_ptr<TJetValue> AValue,
               bool AFlag)
      : Name(AName), DataType(ADataType), Value(std::move(AValue)), Flag(AFlag) {}

  std::string Name;
  uint8_t DataType = 0;
  std::unique_ptr<TJetValue> Value;
  bool Flag = false;
};

// The properties of one owner (the table itself, or a column by name).
class TJetPropertyMap : public TObject {
  AX_CLASS(TJetPropertyMap, TObject)
 public:
  TJetPropertyMap(const std::string& AName, int32_t AMapType) : Name(AName), MapType(AMapType) {}

  void AddProperty(const std::string& AName, uint8_t ADataType, std::unique_ptr<TJetValue> Value,
                   bool AFlag);
  // The property of that name (any case), or nullptr.
  TJetProperty* Find(const std::string& AName) const;
  // The property's value, or Default when the map has no such property.
  Variant GetValue(const std::string& AName, const Variant& Default) const;
  int32_t GetCount() const noexcept { return static_cast<int32_t>(Properties.size()); }

  std::string Name;
  int32_t MapType = 0;
  // Upper-cased names with their properties, in reading order.
  std::vector<std::pair<std::string, std::unique_ptr<TJetProperty>>> Properties;
};

// All property maps of a table.
class TJetPropertyMaps : public TObject {
  AX_CLASS(TJetPropertyMaps, TObject)
 public:
  explicit TJetPropertyMaps(TJetTable* AOwner);
  ~TJetPropertyMaps() override;

  // Parses Blob (nothing for an empty blob). A corrupt blob raises EJetError;
  // maps read before the fault stay.
  void Read(const TBytes& Blob, int32_t AObjectId, const TJetRowId& ACatalogRowId);
  // The map of that owner name (any case); made empty when missing.
  TJetPropertyMap* GetMap(const std::string& AName, int32_t AMapType);
  // The map of that owner name, or nullptr.
  TJetPropertyMap* FindMap(const std::string& AName) const;
  // The bare column that decodes property values of that type.
  TJetColumn* GetValueColumn(uint8_t ADataType);
  int32_t GetCount() const noexcept { return static_cast<int32_t>(Maps.size()); }

  TJetTable* Owner = nullptr;
  // The format used to decode names and values; taken from the owner's
  // database when not set.
  TJetFormat* Format = nullptr;
  int32_t ObjectId = 0;
  TJetRowId CatalogRowId;
  std::vector<std::pair<std::string, std::unique_ptr<TJetPropertyMap>>> Maps;
  std::unique_ptr<TJetColumns> ValueColumns;

 private:
  void ReadMap(TJetByteBuffer& Data, const std::vector<std::string>* Pool, int32_t AMapType);
  std::string ReadName(TJetByteBuffer& Data);
  TJetFormat* GetFormat();
};

}  // namespace ax
