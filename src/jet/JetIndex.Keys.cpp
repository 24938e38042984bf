// Index entries, their order, and the key encoding of every column type,
// text through the collation tables.
#include "jet/JetIndex.Keys.h"

#include <algorithm>
#include <cstring>

#include "jet/JetByteBuffer.h"
#include "jet/JetCollation.inc"
#include "jet/JetDataType.h"
#include "jet/JetFormat.h"
#include "jet/JetTable.Column.h"
#include "memdata/MemData.h"
#include "rtl/SysUtils.h"

namespace ax {

// ---------------------------------------------------------------------------
// Entries

TJetEntryType EntryTypeFor(const TBytes& Key, const TJetRowId& RowId) {
  if (!Key.empty()) {
    switch (RowId.IdType) {
      case jiALWAYS_FIRST: return jeFIRST_VALID;
      case jiNORMAL: return jeNORMAL;
      default: return jeLAST_VALID;
    }
  }
  if (IsValidRowId(RowId)) throw EJetError("Values are null for valid entry");
  return RowId.IdType == jiALWAYS_FIRST ? jeALWAYS_FIRST : jeALWAYS_LAST;
}

TJetEntry::TJetEntry(const TBytes& AKey, const TJetRowId& ARowId)
    : IsLeaf(true), RowId(ARowId), Key(AKey), EntryType(EntryTypeFor(AKey, ARowId)) {}

std::unique_ptr<TJetEntry> TJetEntry::CreateForRowId(const TJetRowId& ARowId) {
  auto E = std::make_unique<TJetEntry>();
  E->RowId = ARowId;
  return E;
}

std::unique_ptr<TJetEntry> TJetEntry::CreateFromPage(TJetByteBuffer& Buffer, int32_t Length,
                                                     bool AIsLeaf) {
  const int32_t Tail = AIsLeaf ? 4 : 8;
  if (Length < Tail) throw EJetError("Index entry of %d bytes is too short", {Length});
  Buffer.CheckRange(Buffer.GetPosition(), Length);
  auto E = std::make_unique<TJetEntry>();
  E->IsLeaf = AIsLeaf;
  E->Key = Buffer.GetBytes(Length - Tail);
  const int32_t Page = Buffer.GetInt3(joBIG_ENDIAN);
  const int32_t Row = Buffer.GetByte();
  E->RowId = MakeRowId(Page, Row);
  if (!AIsLeaf) E->ChildPage = Buffer.GetInt(joBIG_ENDIAN);
  return E;
}

std::unique_ptr<TJetEntry> TJetEntry::CopyForParent(const TJetEntry& Entry, int32_t AChildPage) {
  auto E = std::make_unique<TJetEntry>();
  E->IsLeaf = false;
  E->RowId = Entry.RowId;
  E->Key = Entry.Key;
  E->EntryType = Entry.EntryType;
  E->ChildPage = AChildPage;
  return E;
}

void TJetEntry::WriteTo(TJetByteBuffer& Buffer, const TBytes& Prefix) const {
  const size_t K = Key.size(), P = Prefix.size();
  uint8_t Page[3];
  PackUnsigned(Page, static_cast<uint32_t>(RowId.Page), 3, joBIG_ENDIAN);
  if (K >= P) {
    Buffer.PutRaw(Key.data() + P, static_cast<int64_t>(K - P));
    Buffer.PutRaw(Page, 3);
  } else {
    // A prefix read from a page may reach into the page-number bytes.
    if (K + 3 < P) throw EJetError("Prefix should never be this length");
    Buffer.PutRaw(Page + (P - K), static_cast<int64_t>(3 - (P - K)));
  }
  Buffer.PutByte(static_cast<uint8_t>(RowId.Row));
  if (!IsLeaf) Buffer.PutInt(ChildPage, joBIG_ENDIAN);
}

int32_t CompareKeyBytes(const uint8_t* A, size_t ALen, const uint8_t* B, size_t BLen) noexcept {
  const size_t N = std::min(ALen, BLen);
  if (N > 0) {
    const int R = std::memcmp(A, B, N);
    if (R != 0) return R < 0 ? -1 : 1;
  }
  if (ALen == BLen) return 0;
  return ALen < BLen ? -1 : 1;
}

int32_t CompareEntryKeys(const TJetEntry& A, const TJetEntry& B) noexcept {
  if (!A.HasKey() || !B.HasKey()) {
    if (A.EntryType == B.EntryType) return 0;
    return A.EntryType < B.EntryType ? -1 : 1;
  }
  return CompareKeyBytes(A.Key.data(), A.Key.size(), B.Key.data(), B.Key.size());
}

int32_t CompareEntries(const TJetEntry& A, const TJetEntry& B) noexcept {
  if (&A == &B) return 0;
  const int32_t R = CompareEntryKeys(A, B);
  return R != 0 ? R : CompareRowIds(A.RowId, B.RowId);
}

bool SameEntryKeys(const TJetEntry& A, const TJetEntry& B) noexcept { return A.Key == B.Key; }

bool SameEntry(const TJetEntry& A, const TJetEntry& B) noexcept {
  const bool Keys = A.HasKey() && B.HasKey() ? SameEntryKeys(A, B) : A.EntryType == B.EntryType;
  return Keys && SameRowId(A.RowId, B.RowId);
}

TJetEntry* FirstIndexEntry() {
  static TJetEntry Entry = [] {
    TJetEntry E;
    E.RowId = FirstRowId;
    E.EntryType = jeALWAYS_FIRST;
    return E;
  }();
  return &Entry;
}

TJetEntry* LastIndexEntry() {
  static TJetEntry Entry = [] {
    TJetEntry E;
    E.RowId = LastRowId;
    E.EntryType = jeALWAYS_LAST;
    return E;
  }();
  return &Entry;
}

// ---------------------------------------------------------------------------
// Character tables

namespace {

void SetWeight(std::array<uint8_t, 8>& Slot, uint8_t& Length, const uint8_t* P, int32_t N) {
  Slot.fill(0);
  std::copy(P, P + N, Slot.begin());
  Length = static_cast<uint8_t>(N);
}

// Expands one stream of JetCollation.inc into Count entries. With
// Surrogates, the stream skips U+D800..U+DFFF and their entries are
// computed: international, extra weight 3F, a 2-byte primary weight derived
// from the code unit.
std::vector<TJetCharHandler> ExpandTable(const char* Stream, int32_t Size, int32_t Count,
                                         bool Surrogates) {
  std::vector<TJetCharHandler> T(static_cast<size_t>(Count));
  const uint8_t* P = reinterpret_cast<const uint8_t*>(Stream);
  const uint8_t* End = P + Size;
  auto Next = [&]() -> uint8_t {
    if (P >= End) throw EJetError("Collation table data is corrupt");
    return *P++;
  };
  std::array<uint8_t, 8> LastSimple{};
  int32_t LastSimpleLength = 0;
  int32_t Ignored = 0, Increments = 0;
  for (int32_t C = 0; C < Count; ++C) {
    TJetCharHandler& H = T[static_cast<size_t>(C)];
    if (Surrogates && C >= 0xD800 && C <= 0xDFFF) {
      int32_t W;
      if (C <= 0xDBFF) {
        W = C - 10238;
      } else {
        const int32_t K = (C - 0xDC00) % 1024;
        W = C - (K < 8 ? 9992 : K < 262 ? 9990 : K < 516 ? 9988 : K < 770 ? 9986 : 9984);
      }
      const uint8_t Bytes[2] = {static_cast<uint8_t>(W >> 8), static_cast<uint8_t>(W)};
      const uint8_t Extra = 0x3F;
      H.HandlerType = jhINTERNATIONAL;
      SetWeight(H.Weight, H.WeightLength, Bytes, 2);
      SetWeight(H.ExtraWeight, H.ExtraWeightLength, &Extra, 1);
      continue;
    }
    if (Ignored == 0 && Increments == 0) {
      const uint8_t Op = Next();
      if (Op >= 0xC0) {
        Increments = (Op & 0x3F) + 1;
      } else if (Op >= 0x80) {
        Ignored = (Op & 0x3F) + 1;
      } else {
        const int32_t Kind = Op & 7, Len = Op >> 3;
        if (Kind > jhIGNORED || Len > 8) throw EJetError("Collation table data is corrupt");
        H.HandlerType = static_cast<TJetCharHandlerType>(Kind);
        uint8_t W[8];
        for (int32_t I = 0; I < Len; ++I) W[I] = Next();
        SetWeight(H.Weight, H.WeightLength, W, Len);
        if (Kind == jhINTERNATIONAL || Kind == jhINTERNATIONAL_EXT) {
          const int32_t XLen = Next();
          if (XLen > 8) throw EJetError("Collation table data is corrupt");
          uint8_t X[8];
          for (int32_t I = 0; I < XLen; ++I) X[I] = Next();
          SetWeight(H.ExtraWeight, H.ExtraWeightLength, X, XLen);
        }
        if (Kind == jhINTERNATIONAL_EXT) H.ExtCode = Next();
        if (Kind == jhUNPRINTABLE_EXT) H.ExtraIncrement = Next();
        if (Kind == jhSIGNIFICANT) H.Significant = true;
        if (Kind == jhSIMPLE) {
          LastSimple = H.Weight;
          LastSimpleLength = Len;
        }
        continue;
      }
    }
    if (Ignored > 0) {
      --Ignored;
      H.HandlerType = jhIGNORED;
      continue;
    }
    // The previous simple weight plus one, big-endian.
    --Increments;
    if (LastSimpleLength == 0) throw EJetError("Collation table data is corrupt");
    for (int32_t I = LastSimpleLength - 1; I >= 0; --I)
      if (++LastSimple[static_cast<size_t>(I)] != 0) break;
    H.HandlerType = jhSIMPLE;
    H.Weight = LastSimple;
    H.WeightLength = static_cast<uint8_t>(LastSimpleLength);
  }
  if (P != End || Ignored != 0 || Increments != 0)
    throw EJetError("Collation table data is corrupt");
  return T;
}

}  // namespace

const std::vector<TJetCharHandler>& LegacySortTable() {
  static const std::vector<TJetCharHandler> T = ExpandTable(
      jetcollation::kLegacySortData, jetcollation::kLegacySortDataSize, 65536, true);
  return T;
}

const std::vector<TJetCharHandler>& GeneralSortTable() {
  static const std::vector<TJetCharHandler> T = ExpandTable(
      jetcollation::kGeneralSortData, jetcollation::kGeneralSortDataSize, 65536, true);
  return T;
}

const std::vector<TJetCharHandler>& General97SortTable() {
  static const std::vector<TJetCharHandler> T = ExpandTable(
      jetcollation::kGeneral97SortData, jetcollation::kGeneral97SortDataSize, 256, false);
  return T;
}

namespace {
constexpr int32_t kGeneral97IndexFirst = 0x152;
constexpr int32_t kGeneral97IndexLast = 0x2122;
}  // namespace

const std::vector<uint8_t>& General97SortIndex() {
  static const std::vector<uint8_t> Index = [] {
    std::vector<uint8_t> R(kGeneral97IndexLast - kGeneral97IndexFirst + 1, 0);
    for (const auto& M : jetcollation::kGeneral97SortMappings)
      R[static_cast<size_t>(M.CodeUnit - kGeneral97IndexFirst)] = M.Entry;
    return R;
  }();
  return Index;
}

namespace {

// U+0000 keys as the control characters around it do (inline byte 10); the
// table's entry 0 is the ignored entry that unlisted code units of the
// index map to.
const TJetCharHandler& General97NulHandler() {
  static const TJetCharHandler H = [] {
    TJetCharHandler R;
    R.HandlerType = jhSIMPLE;
    R.Weight[0] = 0x10;
    R.WeightLength = 1;
    return R;
  }();
  return H;
}

const TJetCharHandler& General97Handler(const std::vector<TJetCharHandler>& Table,
                                        const std::vector<uint8_t>& Index, char16_t C) {
  if (C == 0) return General97NulHandler();
  if (C < 256) return Table[C];
  if (C >= kGeneral97IndexFirst && C <= kGeneral97IndexLast)
    return Table[Index[static_cast<size_t>(C - kGeneral97IndexFirst)]];
  return Table[0];  // entry 0 is the ignored U+0000
}

}  // namespace

const TJetCharHandler& GetCharHandler(TJetSortOrderType SortOrder, char16_t C) {
  switch (SortOrder) {
    case joGeneralLegacy: return LegacySortTable()[C];
    case joGeneral: return GeneralSortTable()[C];
    default: return General97Handler(General97SortTable(), General97SortIndex(), C);
  }
}

// ---------------------------------------------------------------------------
// Text keys

namespace {

void Invert(TBytes& B, size_t From) {
  for (size_t I = From; I < B.size(); ++I) B[I] = static_cast<uint8_t>(~B[I]);
}

// Nibbles two to a byte, high half first.
struct TNibbleWriter {
  TBytes& Bytes;
  int32_t Count = 0;
  void Put(uint8_t V) {
    if ((Count & 1) == 0)
      Bytes.push_back(static_cast<uint8_t>(V << 4));
    else
      Bytes.back() |= static_cast<uint8_t>(V & 0x0F);
    ++Count;
  }
};

void EncodeGeneralText(const char16_t* S, size_t N, const std::vector<TJetCharHandler>& Table,
                       TBytes& Out) {
  int32_t WeightCount = 0, ExtraPosition = 0, ExtraLead = 0;
  bool HasExtra = false, HasUnprintable = false, HasExtCodes = false;
  TBytes Extra, Unprintable, ExtCodes;
  for (size_t I = 0; I < N; ++I) {
    const TJetCharHandler& H = Table[S[I]];
    if (H.HandlerType == jhIGNORED) continue;
    const int32_t Pos = WeightCount;
    if (H.WeightLength > 0 && H.HandlerType != jhUNPRINTABLE) {
      Out.insert(Out.end(), H.Weight.begin(), H.Weight.begin() + H.WeightLength);
      ++WeightCount;
    }
    if (H.HandlerType == jhSIMPLE) continue;
    if (H.ExtraWeightLength > 0 || H.ExtraIncrement != 0) {
      HasExtra = true;
      if (Pos > ExtraPosition) {
        Extra.insert(Extra.end(), static_cast<size_t>(Pos - ExtraPosition), 0x02);
        ExtraPosition = Pos;
      }
      if (H.ExtraWeightLength > 0) {
        Extra.insert(Extra.end(), H.ExtraWeight.begin(), H.ExtraWeight.begin() + H.ExtraWeightLength);
        ++ExtraPosition;
      } else if (!Extra.empty()) {
        Extra.back() = static_cast<uint8_t>(Extra.back() + H.ExtraIncrement);
      } else {
        Extra.push_back(H.ExtraIncrement);
        ExtraLead = 1;
      }
    }
    if (H.HandlerType == jhUNPRINTABLE) {
      const bool Own = H.UnprintableWeightLength > 0;
      const uint8_t* W = Own ? H.UnprintableWeight.data() : H.Weight.data();
      const int32_t WLen = Own ? H.UnprintableWeightLength : H.WeightLength;
      if (WLen > 0) {
        // The position counts the secondary bytes written so far, with the
        // fill still pending for the characters since the last one.
        const int32_t Q = HasExtra ? static_cast<int32_t>(Extra.size()) + Pos - ExtraPosition - ExtraLead
                                   : Pos;
        const uint32_t V = (static_cast<uint32_t>(4 * Q + 7) | 0x8000u) & 0xFFFFu;
        HasUnprintable = true;
        Unprintable.push_back(static_cast<uint8_t>(V >> 8));
        Unprintable.push_back(static_cast<uint8_t>(V));
        Unprintable.push_back(0x06);
        Unprintable.insert(Unprintable.end(), W, W + WLen);
      }
    }
    if (H.ExtCode > 0) {
      HasExtCodes = true;
      ExtCodes.push_back(H.ExtCode);
    }
  }
  Out.push_back(0x01);
  while (!Extra.empty() && Extra.back() <= 0x02) Extra.pop_back();
  Out.insert(Out.end(), Extra.begin(), Extra.end());
  if (HasExtCodes || HasUnprintable) {
    Out.push_back(0x01);
    Out.push_back(0x01);
  }
  if (HasExtCodes) {
    while (!ExtCodes.empty() && ExtCodes.back() == 0x03) ExtCodes.pop_back();
    for (size_t I = 0; I < ExtCodes.size(); I += 3) {
      uint8_t B = 0x80 | static_cast<uint8_t>(ExtCodes[I] << 4);
      if (I + 1 < ExtCodes.size()) B |= static_cast<uint8_t>(ExtCodes[I + 1] << 2);
      if (I + 2 < ExtCodes.size()) B |= ExtCodes[I + 2];
      Out.push_back(B);
    }
    Out.insert(Out.end(), ExtCodeSuffix.begin(), ExtCodeSuffix.end());
    if (HasUnprintable) Out.push_back(0xFF);
  }
  if (HasUnprintable) {
    Out.push_back(0x01);
    Out.insert(Out.end(), Unprintable.begin(), Unprintable.end());
  }
}

void EncodeGeneral97Text(const char16_t* S, size_t N, TBytes& Out) {
  const std::vector<TJetCharHandler>& Table = General97SortTable();
  const std::vector<uint8_t>& Index = General97SortIndex();
  TBytes Extra;
  TNibbleWriter Nibbles{Extra};
  bool HasExtra = false;
  int32_t SignificantRun = 0;
  for (size_t I = 0; I < N; ++I) {
    const TJetCharHandler& H = General97Handler(Table, Index, S[I]);
    if (H.HandlerType == jhIGNORED) continue;
    if (H.WeightLength > 0 && H.HandlerType != jhUNPRINTABLE)
      Out.insert(Out.end(), H.Weight.begin(), H.Weight.begin() + H.WeightLength);
    if (H.HandlerType == jhSIMPLE) {
      // The letters written as two (Œ œ Æ æ ß: OE, AE, SS) count as two
      // significant letters, so each keys exactly like its spelling.
      if (H.WeightLength == 2) SignificantRun += 2;
      continue;
    }
    if (H.Significant) {
      ++SignificantRun;
      continue;
    }
    if (H.ExtraWeightLength > 0) {
      if (!HasExtra) {
        HasExtra = true;
        Nibbles.Put(0);
      }
      for (; SignificantRun > 0; --SignificantRun) Nibbles.Put(2);
      Nibbles.Put(H.ExtraWeight[0] & 0x0F);
    }
  }
  if (HasExtra) {
    // Exactly the nibbles written, closed by a 0 nibble; no fill after them.
    Nibbles.Put(0);
    Out.insert(Out.end(), Extra.begin(), Extra.end());
  } else {
    Out.push_back(0x00);
  }
}

}  // namespace

void TJetKeyBuilder::EncodeText(const WideString& Text, TJetSortOrderType SortOrder,
                                bool Ascending, TBytes& Out) {
  size_t N = std::min<size_t>(Text.size(), 255);
  while (N > 0 && Text[N - 1] == u' ') --N;
  const size_t P = Out.size();
  if (SortOrder == joGeneral97) {
    EncodeGeneral97Text(Text.data(), N, Out);
    if (!Ascending) Invert(Out, P);
    return;
  }
  EncodeGeneralText(Text.data(), N,
                    SortOrder == joGeneralLegacy ? LegacySortTable() : GeneralSortTable(), Out);
  Out.push_back(0x00);
  if (!Ascending) {
    Invert(Out, P);
    Out.push_back(0x00);
  }
}

void TJetKeyBuilder::EncodeTextPrefix(const WideString& Text, TJetSortOrderType SortOrder,
                                      bool Ascending, size_t MaxBytes, TBytes& Out) {
  size_t N = std::min<size_t>(Text.size(), 255);
  while (N > 0 && Text[N - 1] == u' ') --N;
  const size_t P = Out.size();
  // The weights gather in a work area sized for the most a text can weigh
  // (at most 8 bytes a character) and join Out once: a search key is built
  // at every filter of a statement.
  std::array<uint8_t, 255 * 8> Work;
  size_t Used = 0;
  // A character's weight is copied as its whole array of 8 bytes (one move,
  // where a copy of its length is a call), of which its length is kept: the
  // bytes past it are written over by the next character or never taken.
  // Before each character Used is at most 8 bytes a character before it,
  // so the 8 bytes lie within the work area.
  static_assert(sizeof(TJetCharHandler::Weight) == 8);
  auto Put = [&](const TJetCharHandler& H) {
    if (H.HandlerType == jhIGNORED || H.HandlerType == jhUNPRINTABLE) return;
    const size_t Length = std::min<size_t>(H.WeightLength, H.Weight.size());
    std::memcpy(Work.data() + Used, H.Weight.data(), sizeof H.Weight);
    Used += Length;
  };
  if (SortOrder == joGeneralLegacy || SortOrder == joGeneral) {
    const TJetCharHandler* Table =
        (SortOrder == joGeneralLegacy ? LegacySortTable() : GeneralSortTable()).data();
    for (size_t I = 0; I < N && Used < MaxBytes; ++I) Put(Table[Text[I]]);
  } else {
    for (size_t I = 0; I < N && Used < MaxBytes; ++I) Put(GetCharHandler(SortOrder, Text[I]));
  }
  Out.insert(Out.end(), Work.data(), Work.data() + std::min(Used, MaxBytes));
  if (!Ascending) Invert(Out, P);
}

TBytes KeySuccessor(TBytes Key) {
  ToKeySuccessor(Key);
  return Key;
}

void ToKeySuccessor(TBytes& Key) noexcept {
  while (!Key.empty() && Key.back() == 0xFF) Key.pop_back();
  if (!Key.empty()) ++Key.back();
}

bool TJetKeyBuilder::HasCollation(const TJetColumn& Column) noexcept {
  const TJetSortOrder& S = Column.SortOrder;
  return S == GeneralLegacySortOrder || S == GeneralSortOrder || S == General97SortOrder;
}

// ---------------------------------------------------------------------------
// Key building

void TJetKeyBuilder::EncodeSegments(const uint8_t* Data, size_t Count, bool Ascending,
                                    TBytes& Out) {
  size_t I = 0;
  while (Count - I > 8) {
    for (size_t J = 0; J < 8; ++J)
      Out.push_back(Ascending ? Data[I + J] : static_cast<uint8_t>(~Data[I + J]));
    Out.push_back(0x09);
    I += 8;
  }
  const size_t Rest = Count - I;
  if (Rest == 0) return;
  uint8_t Group[9] = {};
  std::memcpy(Group, Data + I, Rest);
  Group[8] = static_cast<uint8_t>(Rest);
  for (uint8_t B : Group) Out.push_back(Ascending ? B : static_cast<uint8_t>(~B));
}

void TJetKeyBuilder::EncodeFloatImage(TBytes B, bool Ascending, TBytes& Out) {
  const bool Neg = (B[0] & 0x80) != 0;
  if (!Neg) B[0] ^= 0x80;
  if (Ascending == Neg) Invert(B, 0);
  Out.insert(Out.end(), B.begin(), B.end());
}

TBytes TJetKeyBuilder::FixedValueBytes(const TJetColumn& Column, const TJetValue& Value) {
  switch (Column.TypeCode) {
    case jdtInteger: return TJetColumn::EncodeSmallInt(Value, false);
    case jdtLong: return TJetColumn::EncodeInteger(Value, false);
    case jdtCurrency: return TJetColumn::EncodeCurrency(Value, false);
    case jdtSingle: return TJetColumn::EncodeSingle(Value, false);
    case jdtDouble: return TJetColumn::EncodeDouble(Value, false);
    case jdtDateTime: return Column.EncodeDateTime(Value, false);
    case jdtGuid: return TJetColumn::EncodeGuid(Value, false);
    case jdtNumeric: return Column.EncodeDecimal(Value, false);
    case jdtBigInt: return TJetColumn::EncodeInt64(Value, false);
    case jdtDateTimeExt: return Column.EncodeDateTimeExt(Value);
    default:
      throw EJetError("Unknown index column type $%s", {IntToHex(Column.TypeCode, 2)});
  }
}

void TJetKeyBuilder::EncodeWholeNumber(uint8_t TypeCode, int64_t N, bool Ascending, TBytes& Out) {
  const size_t At = Out.size();
  Out.resize(At + WholeNumberWidth(TypeCode));
  PutWholeNumber(TypeCode, N, Ascending, Out.data() + At);
}

void TJetKeyBuilder::PutWholeNumber(uint8_t TypeCode, int64_t N, bool Ascending, uint8_t* Out) noexcept {
  // Big-endian; the signed types flip their sign bit so that negative
  // numbers come first; a descending column inverts every byte.
  const size_t Width = WholeNumberWidth(TypeCode);
  uint64_t U = uint64_t(N);
  if (TypeCode != jdtByte) U ^= uint64_t(1) << (8 * Width - 1);
  if (!Ascending) U = ~U;
  for (size_t I = 0; I < Width; ++I) Out[I] = uint8_t(U >> (8 * (Width - 1 - I)));
}

namespace {

// A Decimal's key from its stored image, the sign byte (80 negative) and
// the 16-byte magnitude, most significant first. The legacy form (Jet3 and
// Jet4) marks a negative value 00 and any other FF whatever the direction,
// and inverts the magnitude where value and direction disagree; the other
// form writes the marker FF and inverts it with the magnitude.
void PutDecimalKey(const TJetColumn& Column, bool Ascending, const uint8_t* Image, TBytes& Out) {
  const bool Neg = (Image[0] & 0x80) != 0;
  const bool Legacy = Column.Format ? Column.Format->LegacyNumericIndexes : true;
  const uint8_t Flip = Ascending == Neg ? 0xFF : 0x00;
  const size_t At = Out.size();
  Out.resize(At + 17);
  Out[At] = Legacy ? (Neg ? 0x00 : 0xFF) : uint8_t(0xFF ^ Flip);
  for (size_t I = 1; I < 17; ++I) Out[At + I] = uint8_t(Image[I] ^ Flip);
}

}  // namespace

void TJetKeyBuilder::EncodeDecimalUnits(const TJetColumn& Column, bool Negative, uint64_t High,
                                        uint64_t Low, bool Ascending, TBytes& Out) {
  uint8_t Image[17];
  Image[0] = Negative ? 0x80 : 0x00;
  for (size_t I = 0; I < 8; ++I) {
    Image[1 + I] = uint8_t(High >> (8 * (7 - I)));
    Image[9 + I] = uint8_t(Low >> (8 * (7 - I)));
  }
  PutDecimalKey(Column, Ascending, Image, Out);
}

void TJetKeyBuilder::EncodeValue(const TJetColumn& Column, uint8_t Flags, const TJetValue& Value,
                                 TBytes& Out) {
  const bool Asc = (Flags & 1) != 0;
  switch (Column.TypeCode) {
    case jdtBoolean: {
      const bool B = TJetColumn::ValueToBoolean(Value);
      Out.push_back(B == Asc ? 0x00 : 0xFF);
      return;
    }
    case jdtByte: {
      const uint8_t B = TJetColumn::EncodeByte(Value)[0];
      Out.push_back(Asc ? B : static_cast<uint8_t>(~B));
      return;
    }
    case jdtInteger:
    case jdtLong:
    case jdtCurrency:
    case jdtBigInt:
    case jdtComplex: {
      // A whole number given as one and within the column's range is keyed
      // from its value, without its stored bytes made first; any other goes
      // through the codec, which converts it or refuses it.
      const uint16_t Kind = Value.Value.VarType();
      if ((Kind == varInteger || Kind == varInt64) &&
          (Column.TypeCode == jdtInteger || Column.TypeCode == jdtLong || Column.TypeCode == jdtBigInt)) {
        const int64_t N = Value.Value.AsInt64();
        const bool InRange = Column.TypeCode == jdtBigInt ||
                             (Column.TypeCode == jdtLong ? N >= INT32_MIN && N <= INT32_MAX
                                                         : N >= INT16_MIN && N <= INT16_MAX);
        if (InRange) {
          EncodeWholeNumber(Column.TypeCode, N, Asc, Out);
          return;
        }
      }
      // A complex column's cell is the 32-bit key of its rows in the flat
      // table; Access keys it as a Long Integer.
      TBytes B = Column.TypeCode == jdtComplex ? TJetColumn::EncodeInteger(Value, false)
                                               : FixedValueBytes(Column, Value);
      B[0] ^= 0x80;
      if (!Asc) Invert(B, 0);
      Out.insert(Out.end(), B.begin(), B.end());
      return;
    }
    case jdtSingle:
    case jdtDouble:
    case jdtDateTime: {
      // A Single's or a Double's -0 is written as 0 (its image is that of 0).
      EncodeFloatImage(FixedValueBytes(Column, Value), Asc, Out);
      return;
    }
    case jdtBinary: {
      // The bytes the row stores.
      const TBytes B = TJetColumn::ValueToBytes(Value);
      EncodeSegments(B.data(), B.size(), Asc, Out);
      return;
    }
    case jdtText:
      EncodeText(Column.KeyText(TJetColumn::ValueToWideString(Value)), Column.SortOrderType, Asc,
                 Out);
      return;
    case jdtGuid: {
      const TBytes B = FixedValueBytes(Column, Value);
      EncodeSegments(B.data(), B.size(), Asc, Out);
      return;
    }
    case jdtNumeric: {
      const TBytes B = FixedValueBytes(Column, Value);
      if (B.size() != 17) throw EJetError("Unknown index column type $%s", {IntToHex(Column.TypeCode, 2)});
      PutDecimalKey(Column, Asc, B.data(), Out);
      return;
    }
    case jdtDateTimeExt: {
      TBytes B = FixedValueBytes(Column, Value);
      if (B.size() != 42) throw EJetError("Unknown index column type $%s", {IntToHex(Column.TypeCode, 2)});
      B.insert(B.end(), DateTimeExtendedKeySuffix.begin(), DateTimeExtendedKeySuffix.end());
      if (!Asc) Invert(B, 0);
      for (size_t G = 0; G < 5; ++G) {
        Out.insert(Out.end(), B.begin() + static_cast<ptrdiff_t>(8 * G),
                   B.begin() + static_cast<ptrdiff_t>(8 * G + 8));
        Out.push_back(0x09);
      }
      Out.insert(Out.end(), B.begin() + 40, B.end());
      return;
    }
    default: throw EJetError("Unrecognized data type %d", {static_cast<int32_t>(Column.TypeCode)});
  }
}

bool TJetKeyBuilder::CanEncode(uint8_t TypeCode) noexcept {
  switch (TypeCode) {
    case jdtBoolean: case jdtByte: case jdtInteger: case jdtLong: case jdtCurrency:
    case jdtBigInt: case jdtComplex: case jdtSingle: case jdtDouble: case jdtDateTime:
    case jdtBinary: case jdtText: case jdtGuid: case jdtNumeric: case jdtDateTimeExt:
      return true;
    default:
      return false;
  }
}

size_t TJetKeyBuilder::DecodableWidth(const TJetColumn& Column) noexcept {
  if (Column.IsCalculated) return 0;
  switch (Column.TypeCode) {
    case jdtByte: return 1;
    case jdtInteger: return 2;
    case jdtLong: return 4;
    case jdtSingle: return 4;
    case jdtCurrency: case jdtBigInt: case jdtDouble: case jdtDateTime: return 8;
    case jdtNumeric: return 17;
    default: return 0;
  }
}

bool TJetKeyBuilder::DecodeColumn(const TJetColumn& Column, uint8_t Flags, const uint8_t*& Key,
                                  const uint8_t* End, bool& Null, uint8_t* Image) {
  const size_t Width = DecodableWidth(Column);
  const bool Asc = (Flags & 1) != 0;
  const size_t Length = DecodableLength(Width, Asc, Column.TypeCode == jdtNumeric, Key, End);
  if (Length == 0) return false;
  if (Length == 1) {
    Null = true;
    ++Key;
    return true;
  }
  if (Column.TypeCode == jdtNumeric) {
    // A marker byte (00 or FF), then the 16-byte magnitude, most
    // significant first, inverted where the order of the key needs it. The
    // legacy form marks a negative value 00 and any other FF in both
    // directions; the other form writes FF and inverts it with the
    // magnitude.
    const uint8_t Marker = Key[1];
    const bool Legacy = Column.Format ? Column.Format->LegacyNumericIndexes : true;
    const bool Negative = Legacy ? Marker == 0x00 : (Marker == 0x00) == Asc;
    // The stored image: the sign byte and the magnitude.
    Image[0] = Negative ? 0x80 : 0x00;
    const uint8_t Flip = Asc == Negative ? 0xFF : 0x00;
    for (size_t I = 1; I < Width; ++I) Image[I] = static_cast<uint8_t>(Key[1 + I] ^ Flip);
    Null = false;
    Key += Width + 1;
    return true;
  }
  Null = false;
  std::memcpy(Image, Key + 1, Width);
  Key += Width + 1;
  auto InvertAll = [&] {
    for (size_t I = 0; I < Width; ++I) Image[I] = static_cast<uint8_t>(~Image[I]);
  };
  switch (Column.TypeCode) {
    case jdtByte:
      if (!Asc) InvertAll();
      return true;
    case jdtSingle:
    case jdtDouble:
    case jdtDateTime:
      // Undoes EncodeValue. Ascending, a value without its sign bit was
      // stored with that bit set, a negative one inverted; descending, the
      // former was then inverted as well, the latter stored as it is.
      if (Asc) {
        if (Image[0] & 0x80) Image[0] ^= 0x80;
        else InvertAll();
      } else if ((Image[0] & 0x80) == 0) {
        InvertAll();
        Image[0] ^= 0x80;
      }
      return true;
    default:
      // The integer types and Currency: the sign bit flipped, and all bits
      // inverted when descending.
      if (!Asc) InvertAll();
      Image[0] ^= 0x80;
      return true;
  }
}

void TJetKeyBuilder::EncodeColumn(const TJetColumn& Column, uint8_t Flags, const TJetValue& Value,
                                  TBytes& Out) {
  const bool Asc = (Flags & 1) != 0;
  if (Value.IsNull()) {
    Out.push_back(Asc ? 0x00 : 0xFF);
    return;
  }
  Out.push_back(Asc ? 0x7F : 0x80);
  EncodeValue(Column, Flags, Value, Out);
}

TBytes TJetKeyBuilder::CreateKey(const TJetIndexColumns& Columns, const TJetColumnSet* Values) {
  KeyBuffer_.clear();
  if (!Values || Values->GetCount() == 0) return TBytes();
  static const TJetValue NullValue;
  for (const TJetIndexColumn& IC : Columns) {
    if (!IC.Column) throw EJetError("Index column is missing");
    const int32_t I = Values->IndexOfName(IC.Column->Name);
    if (I < 0) break;
    const TJetValue* V = Values->PeekValue(I);
    EncodeColumn(*IC.Column, IC.Flags, V ? *V : NullValue, KeyBuffer_);
  }
  return KeyBuffer_;
}

// ---------------------------------------------------------------------------
// Key shapes

namespace {

// The value bytes after the start byte of a key column of a type whose
// keys have one length; 0 for the others.
uint8_t FixedKeyWidth(uint8_t TypeCode) noexcept {
  switch (TypeCode) {
    case jdtBoolean: case jdtByte: return 1;
    case jdtInteger: return 2;
    case jdtLong: case jdtComplex: case jdtSingle: return 4;
    case jdtCurrency: case jdtBigInt: case jdtDouble: case jdtDateTime: return 8;
    case jdtNumeric: return 17;
    case jdtGuid: return 18;  // two 9-byte groups
    case jdtDateTimeExt: return 54;  // five 9-byte groups, 2 value bytes, the 7-byte suffix
    default: return 0;
  }
}

// The end of a General 97 text key after its start byte, or nullptr: its
// primary weights (every byte 10 or above), then either 00 alone or the
// accent nibbles two to a byte, which begin and end with a 0 nibble and
// hold none between; descending, every byte inverted.
const uint8_t* General97TextEnd(const uint8_t* P, const uint8_t* End, bool Ascending) noexcept {
  const uint8_t Flip = Ascending ? 0x00 : 0xFF;
  while (P < End && (*P ^ Flip) >= 0x10) ++P;
  if (P == End) return nullptr;
  if ((*P++ ^ Flip) == 0) return P;
  while (P < End) {
    const uint8_t B = *P++ ^ Flip;
    if ((B & 0x0F) == 0) return P;  // the closing nibble, in either half
    if ((B & 0xF0) == 0) return nullptr;
  }
  return nullptr;
}

// Readings of one key tried before it is taken as it is: a text whose
// bytes could end at many places (see MatchGeneralText) is not judged.
constexpr int32_t kKeyShapeBudget = 256;

// The first byte of the computed weight of a UTF-16 surrogate code unit in
// the General and General legacy tables, the one weight whose second byte
// may be 00.
constexpr uint8_t kSurrogateWeightFirst = 0xB0;
constexpr uint8_t kSurrogateWeightLast = 0xB8;

}  // namespace

void TJetKeyShape::Build(const TJetIndexColumns& Columns) {
  Parts_.clear();
  OpenEnd_ = Columns.empty();
  for (const TJetIndexColumn& IC : Columns) {
    TPart Part;
    Part.Ascending = IC.IsAscending();
    const TJetColumn* C = IC.Column;
    if (C && C->TypeCode == jdtText && TJetKeyBuilder::HasCollation(*C)) {
      Part.Kind = C->SortOrderType == joGeneral97 ? TPartKind::pkGeneral97Text : TPartKind::pkGeneralText;
    } else if (C && (Part.Width = FixedKeyWidth(C->TypeCode)) != 0) {
      Part.Kind = TPartKind::pkFixed;
    } else {
      OpenEnd_ = true;
      return;
    }
    Parts_.push_back(Part);
  }
}

bool TJetKeyShape::Fits(const uint8_t* Key, size_t Length) const noexcept {
  int32_t Budget = kKeyShapeBudget;
  return Match(0, Key, Key + Length, Budget);
}

bool TJetKeyShape::Match(size_t I, const uint8_t* P, const uint8_t* End, int32_t& Budget) const noexcept {
  for (; I < Parts_.size(); ++I) {
    if (P == End) return false;
    const TPart& Part = Parts_[I];
    const uint8_t Start = *P++;
    if (Start == (Part.Ascending ? 0x00 : 0xFF)) continue;  // a null
    if (Start != (Part.Ascending ? 0x7F : 0x80)) return false;
    switch (Part.Kind) {
      case TPartKind::pkFixed:
        if (End - P < Part.Width) return false;
        P += Part.Width;
        break;
      case TPartKind::pkGeneral97Text:
        P = General97TextEnd(P, End, Part.Ascending);
        if (!P) return false;
        break;
      case TPartKind::pkGeneralText:
        return MatchGeneralText(I, P, End, Budget);
    }
  }
  return OpenEnd_ || P == End;
}

bool TJetKeyShape::MatchGeneralText(size_t I, const uint8_t* P, const uint8_t* End,
                                    int32_t& Budget) const noexcept {
  // A General or General legacy text ends in 00 ascending, in FF 00
  // descending (its bytes inverted, then 00). Before that end no byte is
  // 00 (inverted: FF) but the second byte of a surrogate's weight: a text
  // may go on past such a byte, and then the columns after it must fit.
  const bool Ascending = Parts_[I].Ascending;
  const uint8_t Flip = Ascending ? 0x00 : 0xFF;
  const uint8_t* const Start = P;
  for (const uint8_t* Q = P; Q < End; ++Q) {
    Q = static_cast<const uint8_t*>(std::memchr(Q, Flip, static_cast<size_t>(End - Q)));
    if (!Q) return false;
    if (--Budget < 0) return true;
    const uint8_t* After = Ascending ? Q + 1 : (Q + 1 < End && Q[1] == 0x00 ? Q + 2 : nullptr);
    if (After && Match(I + 1, After, End, Budget)) return true;
    if (Q == Start) return false;
    const uint8_t Before = Q[-1] ^ Flip;
    if (Before < kSurrogateWeightFirst || Before > kSurrogateWeightLast) return false;
  }
  return false;
}

}  // namespace ax
