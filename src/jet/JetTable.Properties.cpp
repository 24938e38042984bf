// Property maps read from a table's "LvProp" blob.
#include "jet/JetTable.Properties.h"

#include "jet/JetByteBuffer.h"
#include "jet/JetDatabase.h"
#include "jet/JetTable.Column.h"
#include "jet/JetTable.h"
#include "rtl/SysUtils.h"

#include <cstring>

namespace ax {

namespace {

// The two four-byte signatures a property blob may begin with; Read accepts either and reads what
// follows the same way.
constexpr uint8_t kSignatureMR2[4] = {0x4D, 0x52, 0x32, 0x00};
constexpr uint8_t kSignatureKKD[4] = {0x4B, 0x4B, 0x44, 0x00};
// The chunk type of a name pool; any other chunk type is read as a property map and becomes that
// map's type.
constexpr int32_t kNamePoolChunk = 0x80;

}  // namespace

// ---------------------------------------------------------------------------
// TJetPropertyMap

void TJetPropertyMap::AddProperty(const std::string& AName, uint8_t ADataType,
                                  std::unique_ptr<TJetValue> Value, bool AFlag) {
  // Properties are keyed by their upper-cased name, so lookups ignore case. A second property of
  // the same name is kept, but Find only ever returns the first one added.
  Properties.emplace_back(AnsiUpperCase(AName),
                          std::make_unique<TJetProperty>(AName, ADataType, std::move(Value), AFlag));
}

TJetProperty* TJetPropertyMap::Find(const std::string& AName) const {
  std::string Key = AnsiUpperCase(AName);
  for (const auto& P : Properties)
    if (P.first == Key) return P.second.get();
  return nullptr;
}

// Default is returned only for an absent property; a property present without a value reads as
// Null.
Variant TJetPropertyMap::GetValue(const std::string& AName, const Variant& Default) const {
  TJetProperty* P = Find(AName);
  if (!P) return Default;
  return P->Value ? P->Value->Value : Variant::Null();
}

// ---------------------------------------------------------------------------
// TJetPropertyMaps

TJetPropertyMaps::TJetPropertyMaps(TJetTable* AOwner)
    : Owner(AOwner), ValueColumns(std::make_unique<TJetColumns>(true)) {}

TJetPropertyMaps::~TJetPropertyMaps() = default;

// An explicit Format wins over the owner database's format. With neither, the call raises, which
// is why Read calls this before it parses anything.
TJetFormat* TJetPropertyMaps::GetFormat() {
  if (Format) return Format;
  if (Owner && Owner->Database && Owner->Database->Format) return Owner->Database->Format.get();
  throw EJetError("Unknown owner");
}

TJetPropertyMap* TJetPropertyMaps::FindMap(const std::string& AName) const {
  std::string Key = AnsiUpperCase(AName);
  for (const auto& M : Maps)
    if (M.first == Key) return M.second.get();
  return nullptr;
}

// Chunks naming the same owner, in any case, add to one map; the map type of every chunk after the
// first is ignored.
TJetPropertyMap* TJetPropertyMaps::GetMap(const std::string& AName, int32_t AMapType) {
  if (TJetPropertyMap* M = FindMap(AName)) return M;
  Maps.emplace_back(AnsiUpperCase(AName), std::make_unique<TJetPropertyMap>(AName, AMapType));
  return Maps.back().second.get();
}

// Decoding columns are made once per type and reused. Memo, OLE and Yes/No are read as Text,
// Binary and Byte because a property value is held as plain bytes; a Yes/No column would take its
// value from a null mask instead.
TJetColumn* TJetPropertyMaps::GetValueColumn(uint8_t ADataType) {
  uint8_t Code = ADataType;
  if (Code == jdtMemo) Code = jdtText;
  else if (Code == jdtOle) Code = jdtBinary;
  else if (Code == jdtBoolean) Code = jdtByte;
  if (TJetColumn* C = ValueColumns->FindByType(Code)) return C;
  TJetFormat* F = GetFormat();
  return ValueColumns->AddOwned(TJetColumn::CreateBare(Owner, Code, F));
}

std::string TJetPropertyMaps::ReadName(TJetByteBuffer& Data) {
  // The length is a signed 16-bit value, so a stored 0xFFFF reads as -1 and is refused here
  // instead of being passed on to GetBytes.
  int32_t Len = Data.GetShort();
  if (Len < 0 || Len > Data.Remaining())
    throw EJetError("Invalid property name length %d", {Len});
  TBytes B = Data.GetBytes(Len);
  return TJetColumn::DecodeWithEncoding(B, 0, Len, *GetFormat());
}

void TJetPropertyMaps::Read(const TBytes& Blob, int32_t AObjectId, const TJetRowId& ACatalogRowId) {
  ObjectId = AObjectId;
  CatalogRowId = ACatalogRowId;
  // An empty blob yields no maps, but the object id and catalog row are still recorded.
  if (Blob.empty()) return;
  GetFormat();
  if (Blob.size() < 4 || (std::memcmp(Blob.data(), kSignatureMR2, 4) != 0 &&
                          std::memcmp(Blob.data(), kSignatureKKD, 4) != 0))
    throw EJetError("Unknown property map type");
  TJetByteBuffer Buf(0, joLITTLE_ENDIAN);
  Buf.PutBytes(Blob);
  Buf.Restart();
  // Skips the signature. Each chunk then starts with a 32-bit length that counts its own 6-byte
  // header, followed by a 16-bit type.
  Buf.SetPos(4);
  std::vector<std::string> Pool;
  bool HavePool = false;
  // Every chunk moves the reader forward by at least its 6-byte header, so
  // the loop ends with the blob.
  while (Buf.Remaining() > 0) {
    int64_t ChunkStart = Buf.GetPosition();
    if (Buf.Remaining() < 6) throw EJetError("Truncated property chunk at %d", {int32_t(ChunkStart)});
    int32_t L = Buf.GetInt();
    int32_t Type = static_cast<uint16_t>(Buf.GetShort());
    // L is checked against what remained before the header was read, hence the +6. With L = 6 the
    // chunk carries no data.
    if (L < 6 || L > Buf.Remaining() + 6)
      throw EJetError("Invalid property chunk length %d at %d", {L, int32_t(ChunkStart)});
    TJetByteBuffer Data(0, joLITTLE_ENDIAN);
    if (L > 6) Data.PutRaw(Buf.Data() + ChunkStart + 6, L - 6);
    Data.Restart();
    // A new pool replaces the previous one; each map uses the last pool read before it.
    if (Type == kNamePoolChunk) {
      Pool.clear();
      HavePool = true;
      while (Data.Remaining() > 0) Pool.push_back(ReadName(Data));
    } else {
      // A map that comes before any pool is handed no pool. It reads only while it holds no
      // records; its first record raises the name-index error.
      ReadMap(Data, HavePool ? &Pool : nullptr, Type);
    }
    // The reader moves to the chunk's end whatever the chunk's reader consumed, so unread trailing
    // bytes are skipped.
    Buf.SetPos(ChunkStart + L);
  }
}

void TJetPropertyMaps::ReadMap(TJetByteBuffer& Data, const std::vector<std::string>* Pool,
                               int32_t AMapType) {
  std::string OwnerName;
  if (Data.Remaining() > 0) {
    int64_t BlockStart = Data.GetPosition();
    if (Data.Remaining() < 4) throw EJetError("Truncated property map");
    int32_t N = Data.GetInt();
    // The owner block's 32-bit length counts itself. Anything past 6 bytes holds a name with its
    // own 16-bit length (N = 10 gives a 4-byte name); shorter blocks, or a chunk with no data,
    // leave the owner name empty.
    if (N < 4 || N > Data.Remaining() + 4) throw EJetError("Invalid property owner block length %d", {N});
    if (N > 6) OwnerName = ReadName(Data);
    Data.SetPos(BlockStart + N);
  }
  TJetPropertyMap* Map = GetMap(OwnerName, AMapType);
  while (Data.Remaining() > 0) {
    int64_t RecStart = Data.GetPosition();
    if (Data.Remaining() < 8) throw EJetError("Truncated property record");
    int32_t R = static_cast<uint16_t>(Data.GetShort());
    uint8_t Flag = Data.GetByte();
    uint8_t Type = Data.GetByte();
    int32_t NameIndex = static_cast<uint16_t>(Data.GetShort());
    int32_t V = static_cast<uint16_t>(Data.GetShort());
    // Each record has an 8-byte header (length, flag, type, name index, value length) that R
    // counts. A value shorter than R - 8 is allowed, and SetPos skips the rest.
    if (R < 8 || R > Data.Remaining() + 8 || V > R - 8)
      throw EJetError("Invalid property record length %d", {R});
    if (!Pool || NameIndex >= static_cast<int32_t>(Pool->size()))
      throw EJetError("Invalid property name index %d", {NameIndex});
    TBytes Bytes = Data.GetBytes(V);
    // A value that cannot be decoded (an unknown type, too few bytes) is
    // kept as a null value instead of making the whole table unreadable.
    std::unique_ptr<TJetValue> Value;
    // Only EJetError is absorbed here; any other exception still ends the read.
    try {
      Value = GetValueColumn(Type)->ReadValue(Bytes, true);
    } catch (const EJetError&) {
      Value = std::make_unique<TJetValue>(jdtNull, Variant::Null());
    }
    // The property keeps its stored type code even when its value fell back to null.
    Map->AddProperty((*Pool)[size_t(NameIndex)], Type, std::move(Value), Flag != 0);
    Data.SetPos(RecStart + R);
  }
}

}  // namespace ax
