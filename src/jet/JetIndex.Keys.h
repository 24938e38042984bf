// Index entries and index keys. An index entry is the encoded key of one row
// followed by the row's id; the whole order of an index (data type, sort
// direction, nulls, text collation) is fixed when the key bytes are built, so
// entries compare as plain unsigned bytes. This unit holds the entry, its
// ordering, the key encoder for every column type and the character tables
// that text keys are collated with.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "core/CRTypes.h"
#include "jet/JetConsts.h"
#include "jet/JetTable.Values.h"

namespace ax {

class TJetByteBuffer;
class TJetColumn;

// ---------------------------------------------------------------------------
// Entries

// Copies the N bytes at From to To: the few bytes of one index entry go
// without a call (two overlapping words for 8 to 16 bytes), reading and
// writing nothing outside the N bytes.
inline void CopyEntryBytes(uint8_t* To, const uint8_t* From, size_t N) noexcept {
  if (N >= 8 && N <= 16) {
    uint64_t A, B;
    std::memcpy(&A, From, 8);
    std::memcpy(&B, From + N - 8, 8);
    std::memcpy(To, &A, 8);
    std::memcpy(To + N - 8, &B, 8);
  } else if (N >= 4 && N < 8) {
    uint32_t A, B;
    std::memcpy(&A, From, 4);
    std::memcpy(&B, From + N - 4, 4);
    std::memcpy(To, &A, 4);
    std::memcpy(To + N - 4, &B, 4);
  } else if (N < 4) {
    for (size_t I = 0; I < N; ++I) To[I] = From[I];
  } else {
    std::memcpy(To, From, N);
  }
}

// The bits set in V, counted inline: a build for any x86-64 has no
// population count instruction, and the library's costs a call for each
// word of a page's entry map.
inline size_t CountMarks(uint64_t V) noexcept {
  V -= (V >> 1) & 0x5555555555555555ULL;
  V = (V & 0x3333333333333333ULL) + ((V >> 2) & 0x3333333333333333ULL);
  V = (V + (V >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
  return static_cast<size_t>((V * 0x0101010101010101ULL) >> 56);
}

// The entry-end marks of entries that lie a whole Step apart (Step above
// 0), the first mark at bit First and the last at bit Last of a page's
// bitmap, a 64-bit word at a time (bit k of word W is bit 64 W + k): the
// words are made, not the marks set one by one.
class TJetStrideMarks {
 public:
  TJetStrideMarks(uint64_t First, uint64_t Step, uint64_t Last) noexcept
      : Step_(Step), Last_(Last), Next_(First) {
    for (uint64_t B = 0; B < 64; B += Step) Pattern_ |= uint64_t{1} << B;
  }
  bool Done() const noexcept { return Next_ > Last_; }
  // The word that holds the next mark.
  uint64_t Word() const noexcept { return Next_ >> 6; }
  // The marks of that word; moves on to the next word holding one.
  uint64_t TakeWord() noexcept {
    const uint64_t Low = Next_ & ~uint64_t{63};
    const uint64_t Marks = Pattern_ << (Next_ - Low);
    Next_ += CountMarks(Marks) * Step_;
    return Last_ - Low < 63 ? Marks & (~uint64_t{0} >> (63 - (Last_ - Low))) : Marks;
  }

 private:
  uint64_t Step_;
  uint64_t Last_;
  uint64_t Next_;
  // Bits 0, Step, 2 Step ... of a word.
  uint64_t Pattern_ = 0;
};

// Marker row ids: before every row and after every row of an index.
inline constexpr TJetRowId FirstRowId{-1, -1, jiALWAYS_FIRST};
inline constexpr TJetRowId LastRowId{-2, -1, jiALWAYS_LAST};

class TJetEntry : public TObject {
  AX_CLASS(TJetEntry, TObject)
 public:
  TJetEntry() = default;
  // A leaf entry of Key (copied) for ARowId; the type follows EntryTypeFor.
  TJetEntry(const TBytes& AKey, const TJetRowId& ARowId);
  static std::unique_ptr<TJetEntry> Create(const TBytes& AKey, const TJetRowId& ARowId) {
    return std::make_unique<TJetEntry>(AKey, ARowId);
  }
  // A leaf entry without key bytes, type jeNORMAL.
  static std::unique_ptr<TJetEntry> CreateForRowId(const TJetRowId& ARowId);
  // Reads an entry of Length stored bytes at Buffer's position: the key, the
  // 3-byte big-endian page and the row byte, and on an intermediate page the
  // 4-byte big-endian child page. A length too short for that, or bytes
  // beyond the buffer, raise EJetError.
  static std::unique_ptr<TJetEntry> CreateFromPage(TJetByteBuffer& Buffer, int32_t Length,
                                                   bool AIsLeaf);
  // An intermediate entry with Entry's key, row id and type.
  static std::unique_ptr<TJetEntry> CopyForParent(const TJetEntry& Entry, int32_t AChildPage);

  // Writes the entry's stored bytes less the first Prefix.size() bytes
  // (which the page's shared prefix holds): the key, the 3-byte big-endian
  // page and the row byte, and on an intermediate page the 4-byte
  // big-endian child page.
  void WriteTo(TJetByteBuffer& Buffer, const TBytes& Prefix) const;

  bool HasKey() const noexcept { return !Key.empty(); }
  // Bytes on an index page before prefix compression.
  int32_t StoredSize() const noexcept {
    return static_cast<int32_t>(Key.size()) + (IsLeaf ? 4 : 8);
  }

  bool IsLeaf = true;
  TJetRowId RowId;
  TBytes Key;
  TJetEntryType EntryType = jeNORMAL;
  int32_t ChildPage = 0;
};

using TJetEntries = std::vector<std::unique_ptr<TJetEntry>>;

// The shared marker entries (no key; always-first and always-last row ids),
// made on first use and kept to the end of the process; users never free or
// change them.
TJetEntry* FirstIndexEntry();
TJetEntry* LastIndexEntry();

// The type of an entry with Key for RowId; an empty key with a valid row id
// raises "Values are null for valid entry".
TJetEntryType EntryTypeFor(const TBytes& Key, const TJetRowId& RowId);
// -1, 0 or 1: entries without key by their types, otherwise the key bytes
// unsigned, a key that is a prefix of the other being the smaller.
int32_t CompareEntryKeys(const TJetEntry& A, const TJetEntry& B) noexcept;
int32_t CompareKeyBytes(const uint8_t* A, size_t ALen, const uint8_t* B, size_t BLen) noexcept;
inline int32_t CompareKeyBytes(const TBytes& A, const TBytes& B) noexcept {
  return CompareKeyBytes(A.data(), A.size(), B.data(), B.size());
}

// The order of N bytes at A and at B (N of one to two words W) read as
// two big-endian words, the second ending at the last byte: it overlaps the
// first where N is below two words, over bytes found equal already.
template <typename W>
inline int32_t CompareTwoWords(const uint8_t* A, const uint8_t* B, size_t N) noexcept {
  W X, Y;
  std::memcpy(&X, A, sizeof X);
  std::memcpy(&Y, B, sizeof Y);
  if (X == Y) {
    std::memcpy(&X, A + N - sizeof X, sizeof X);
    std::memcpy(&Y, B + N - sizeof Y, sizeof Y);
    if (X == Y) return 0;
  }
  if constexpr (sizeof(W) == 4) return __builtin_bswap32(X) < __builtin_bswap32(Y) ? -1 : 1;
  else return __builtin_bswap64(X) < __builtin_bswap64(Y) ? -1 : 1;
}

// The order of the N bytes at A and at B, as memcmp gives it. Entries of
// numeric keys take 9 to 16 bytes with their row ids, compared as two
// 8-byte words; the 4 to 7 bytes past a page's prefix (a row id, the last
// bytes of a key) as two 4-byte words.
inline int32_t CompareEntryBytes(const uint8_t* A, const uint8_t* B, size_t N) noexcept {
  if (N >= 4 && N < 8) return CompareTwoWords<uint32_t>(A, B, N);
  if (N >= 8 && N <= 16) return CompareTwoWords<uint64_t>(A, B, N);
  return std::memcmp(A, B, N);
}

// CompareKeyBytes, inline: the keys a search compares (numbers and dates
// take 5 to 9 bytes) are compared as two words each, without a call.
inline int32_t CompareKeys(const uint8_t* A, size_t ALength, const uint8_t* B, size_t BLength) noexcept {
  const size_t N = std::min(ALength, BLength);
  if (N >= 4 && N <= 16) {
    const int32_t R = CompareEntryBytes(A, B, N);
    if (R != 0) return R;
    return ALength == BLength ? 0 : (ALength < BLength ? -1 : 1);
  }
  return CompareKeyBytes(A, ALength, B, BLength);
}

// The smallest key greater than every key that starts with Key; empty when
// there is none (Key is all FF bytes).
TBytes KeySuccessor(TBytes Key);
// The same, made of Key in its own place.
void ToKeySuccessor(TBytes& Key) noexcept;
// Keys first, then row ids.
int32_t CompareEntries(const TJetEntry& A, const TJetEntry& B) noexcept;
bool SameEntryKeys(const TJetEntry& A, const TJetEntry& B) noexcept;
bool SameEntry(const TJetEntry& A, const TJetEntry& B) noexcept;

// ---------------------------------------------------------------------------
// Character tables of text keys

// One character's entry. Each weight holds up to 8 bytes; its length is
// kept beside it, since the computed weights of surrogate code units may
// hold a zero byte (the weights of the data files never do).
struct TJetCharHandler {
  TJetCharHandlerType HandlerType = jhIGNORED;
  std::array<uint8_t, 8> Weight{};
  std::array<uint8_t, 8> ExtraWeight{};
  std::array<uint8_t, 8> UnprintableWeight{};
  uint8_t ExtraIncrement = 0;
  uint8_t ExtCode = 0;
  bool Significant = false;
  uint8_t WeightLength = 0;
  uint8_t ExtraWeightLength = 0;
  uint8_t UnprintableWeightLength = 0;
};

// The tables, built on first use from the compact data of JetCollation.inc.
// The first two have 65,536 entries (one per UTF-16 code unit), the General
// 97 table 256, and its index one entry number per code unit U+0152..U+2122.
const std::vector<TJetCharHandler>& LegacySortTable();
const std::vector<TJetCharHandler>& GeneralSortTable();
const std::vector<TJetCharHandler>& General97SortTable();
const std::vector<uint8_t>& General97SortIndex();
// The entry of code unit C in the table of SortOrder.
const TJetCharHandler& GetCharHandler(TJetSortOrderType SortOrder, char16_t C);

// ---------------------------------------------------------------------------
// Key building

constexpr std::array<uint8_t, 7> DateTimeExtendedKeySuffix{0, 0, 0, 0, 0, 0, 2};
constexpr std::array<uint8_t, 5> ExtCodeSuffix{0xFF, 0x02, 0x80, 0xFF, 0x80};

// One column of an index with its flags byte (bit 0 set: ascending).
struct TJetIndexColumn {
  TJetColumn* Column = nullptr;
  uint8_t Flags = 0;
  bool IsAscending() const noexcept { return (Flags & 1) != 0; }
};
using TJetIndexColumns = std::vector<TJetIndexColumn>;

// The key encoder of an index: turns the values of a row (or of a search)
// into key bytes. The index data keeps one and builds every key with it.
class TJetKeyBuilder {
 public:
  // The key of Values for the index columns: each column's value is taken
  // by the column's name and encoded in index order. A set that names only
  // the leading columns gives the key of those columns, which is a prefix of
  // the key of every row that matches them; encoding stops at the first
  // index column the set does not name. A null or empty set gives no bytes.
  TBytes CreateKey(const TJetIndexColumns& Columns, const TJetColumnSet* Values);

  // A null value writes 00 (ascending) or FF (descending); any other value a
  // start byte 7F or 80 and then its encoding.
  static void EncodeColumn(const TJetColumn& Column, uint8_t Flags, const TJetValue& Value,
                           TBytes& Out);
  // Whether values of the type code have a key encoding.
  static bool CanEncode(uint8_t TypeCode) noexcept;
  // The encoding by the column's data type; a type without a key encoding
  // raises "Unrecognized data type %d".
  static void EncodeValue(const TJetColumn& Column, uint8_t Flags, const TJetValue& Value,
                          TBytes& Out);
  // The key bytes (after the start byte) of the whole number N in a Byte,
  // Integer, Long, Big Integer or Currency column (a Currency N counts
  // ten-thousandths), the same bytes EncodeValue writes for it.
  // Requires: N lies in the type's range.
  static void EncodeWholeNumber(uint8_t TypeCode, int64_t N, bool Ascending, TBytes& Out);
  // The same bytes written at Out, which holds WholeNumberWidth of them.
  static void PutWholeNumber(uint8_t TypeCode, int64_t N, bool Ascending, uint8_t* Out) noexcept;
  // The number of those bytes for a column of type TypeCode (1 to 8).
  static constexpr size_t WholeNumberWidth(uint8_t TypeCode) noexcept {
    return TypeCode == jdtByte ? 1 : TypeCode == jdtInteger ? 2 : TypeCode == jdtLong ? 4 : 8;
  }
  // The key bytes (after the start byte) of a value of Column, a Decimal,
  // given by its parts: the count of units of the column's scale is
  // High * 2^64 + Low, negative when Negative (a negative zero keeps its
  // own key, just below zero). The same bytes EncodeValue writes for the
  // value's text. Requires: the count fits the column's precision.
  static void EncodeDecimalUnits(const TJetColumn& Column, bool Negative, uint64_t High,
                                 uint64_t Low, bool Ascending, TBytes& Out);
  // The key bytes (after the start byte) of a Single's, a Double's or a
  // date's image B in big-endian order, as it stands (-0 included).
  static void EncodeFloatImage(TBytes B, bool Ascending, TBytes& Out);
  // The value's stored image in big-endian order, for the fixed-size types
  // 3 to 8, 15, 16, 19 and 20; others raise "Unknown index column type $%s".
  static TBytes FixedValueBytes(const TJetColumn& Column, const TJetValue& Value);
  // The collated bytes of a text after the start byte.
  static void EncodeText(const WideString& Text, TJetSortOrderType SortOrder, bool Ascending,
                         TBytes& Out);
  // The leading bytes that the key of every text with Text's primary
  // weights begins with (after the start byte): the weights of its first
  // 255 characters less trailing blanks, without the accent, case and
  // unprintable parts, at most MaxBytes of them. Texts that differ only in
  // those parts, in ignored characters or in trailing blanks share it, so a
  // walk of the keys that begin with it finds every such text.
  static void EncodeTextPrefix(const WideString& Text, TJetSortOrderType SortOrder, bool Ascending,
                               size_t MaxBytes, TBytes& Out);
  // Whether keys of Column's text are built with the weights of its sort
  // order here (other orders' keys come only from the file).
  static bool HasCollation(const TJetColumn& Column) noexcept;
  // Binary and Replication ID data in 9-byte groups.
  static void EncodeSegments(const uint8_t* Data, size_t Count, bool Ascending, TBytes& Out);

  // The number of value bytes after the start byte of a key column whose
  // value can be read back from the key (the integer types, Currency,
  // Single, Double, Date/Time and Decimal, none of them calculated); 0 for
  // any other column.
  static size_t DecodableWidth(const TJetColumn& Column) noexcept;
  // The largest DecodableWidth: the size of an Image for DecodeColumn.
  static constexpr size_t kMaxDecodableWidth = 17;
  // Reads one such column back from the key bytes at Key (its start byte
  // first): Null when the key holds a null, else the value's stored image
  // in big-endian order into Image (DecodableWidth bytes), which the
  // column's codec reads. Advances Key past the column; false when fewer
  // bytes remain than the column takes, the start byte is none of the
  // four a key column begins with, or a Decimal's sign marker is neither
  // 00 nor FF.
  static bool DecodeColumn(const TJetColumn& Column, uint8_t Flags, const uint8_t*& Key,
                           const uint8_t* End, bool& Null, uint8_t* Image);
  // The number of key bytes at Key that DecodeColumn reads for a column of
  // DecodableWidth Width (Numeric: a Decimal column): 1 for a null, 1 +
  // Width for a value; 0 where DecodeColumn refuses them.
  static size_t DecodableLength(size_t Width, bool Ascending, bool Numeric, const uint8_t* Key,
                                const uint8_t* End) noexcept {
    if (Width == 0 || Key >= End) return 0;
    if (*Key == (Ascending ? 0x00 : 0xFF)) return 1;
    if (*Key != (Ascending ? 0x7F : 0x80) || size_t(End - Key) < Width + 1) return 0;
    // A Decimal's sign marker.
    if (Numeric && Key[1] != 0x00 && Key[1] != 0xFF) return 0;
    return Width + 1;
  }

 private:
  TBytes KeyBuffer_;
};

// What the key bytes of an index's entries can be, told from its columns:
// for each column a null byte (00 ascending, FF descending) alone, or a
// start byte (7F, 80) and the column's value bytes: a fixed count for the
// number, date, Yes/No and Replication ID types, up to the closing bytes of
// the collation for a text. A stored entry whose key does not fit is no
// entry of the index: its page's entry-end bitmap has lost or gained an end.
class TJetKeyShape {
 public:
  // Reads the columns' types, directions and sort orders. Keys of a column
  // whose bytes cannot be told apart (Binary, a text of an order without
  // collation here, a type without key encoding) are taken as they are,
  // with whatever follows them.
  void Build(const TJetIndexColumns& Columns);
  // Whether the Length bytes at Key are the key of one row of the index.
  bool Fits(const uint8_t* Key, size_t Length) const noexcept;

 private:
  enum class TPartKind : uint8_t { pkFixed, pkGeneralText, pkGeneral97Text };
  struct TPart {
    TPartKind Kind = TPartKind::pkFixed;
    bool Ascending = true;
    uint8_t Width = 0;
  };
  bool Match(size_t I, const uint8_t* P, const uint8_t* End, int32_t& Budget) const noexcept;
  bool MatchGeneralText(size_t I, const uint8_t* P, const uint8_t* End, int32_t& Budget) const noexcept;
  std::vector<TPart> Parts_;
  // A column after the parts is taken as it is: any bytes after them fit.
  bool OpenEnd_ = false;
};

}  // namespace ax
