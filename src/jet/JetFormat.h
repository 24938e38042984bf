// Format versions of Access files: recognising the version of a file and every
// per-version size and offset. No other code fixes a page size or the
// position of a field; readers and writers ask the database's TJetFormat.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "core/CREncoding.h"
#include "jet/JetConsts.h"
#include "rtl/FormatSettings.h"
#include "rtl/Streams.h"

namespace ax {

class TJetByteBuffer;

// A 16-bit sort code and a signed 16-bit sort version.
struct TJetSortOrder {
  int16_t Code = 0;
  int16_t Version = 0;
  bool operator==(const TJetSortOrder& O) const noexcept {
    return Code == O.Code && Version == O.Version;
  }
};

// The three General sort orders.
constexpr TJetSortOrder GeneralLegacySortOrder{1033, 0};
constexpr TJetSortOrder GeneralSortOrder{1033, 1};
constexpr TJetSortOrder General97SortOrder{1033, -1};

// Length of the header mask table (Jet3 files use its first 126 bytes).
constexpr int32_t HeaderMaskTableSize = 128;
// The mask applied to page 0 from HeaderMaskStart on.
const std::array<uint8_t, HeaderMaskTableSize>& HeaderMaskTable();

class TJetFormat : public TObject {
  AX_CLASS(TJetFormat, TObject)
 public:
  explicit TJetFormat(TJetEngineType AEngineType);

  // The format of the file open on Stream; raises EJetError "Empty database
  // file" or "Unsupported database verson".
  static std::unique_ptr<TJetFormat> Detect(TStream& Stream);

  // Sets the code page of text and picks its encoding. Jet4 and later files
  // always keep UTF-16 text; only Jet3 text follows the code page.
  void SetCodePage(int32_t ACodePage);
  // Sets the code page the file's header names: text follows it, and the
  // file's index keys of text are made from text as it reads in it, even
  // after a connection's character set changes the code page of text.
  void SetFileCodePage(int32_t ACodePage);
  // The encoding of Jet3 text of a code page: nullptr for a page the system
  // cannot convert, or one whose units are wider than a byte (UTF-16,
  // UTF-32), which cannot be that of a Jet3 file. 0 is the system's page.
  Encoding* Jet3EncodingOf(int32_t ACodePage) const;

  // The name of the version ("Jet3", "Jet4", "MSISAM", "Jet12" ...).
  const char* VersionName() const noexcept;

  TJetEngineType EngineType = jtJet4;
  int32_t CodePage = 0;
  Encoding* TextEncoding = nullptr;
  // The code page of the file's header and its encoding.
  int32_t FileCodePage = 0;
  Encoding* FileTextEncoding = nullptr;
  // Jet3 text of a single-byte page (TextEncoding): each stored byte reads
  // as one character. ReadAlikeChars: the characters that more than one
  // byte reads as (the "?" of the bytes the page leaves unassigned, a
  // character two bytes share), whose stored byte a text cannot tell.
  bool TextReadsByteWise = false;
  WideString ReadAlikeChars;
  // Jet3 text of a multi-byte page (TextEncoding) whose stored bytes read
  // as a text of ASCII characters but "?" only where they are that text's
  // own bytes: each ASCII byte reads as itself, no byte past ASCII reads
  // as an ASCII character or as nothing, and the page has no shifts.
  bool TextReadsAsciiAsItself = false;
  // Date and time text settings of values written as text into Date/Time
  // columns.
  TFormatSettings DateTimeSettings;

  // General
  int32_t PageSize = 0;
  int64_t MaxDatabaseSize = 0;
  TJetCodecType CodecType = jcJET;
  int32_t HeaderMaskStart = 24;
  std::vector<uint8_t> HeaderMask;
  int32_t TextUnitSize = 0;
  int32_t DefaultCodePage = 0;
  TJetSortOrder DefaultSortOrder;
  bool LegacyNumericIndexes = true;
  int32_t MaxTextSize = 510;
  int32_t TextSizeUnit = 2;

  // Header page
  int32_t OffsetSortOrder = 0;
  int32_t SortOrderSize = 0;
  int32_t OffsetCodePage = 60;
  int32_t OffsetEncryptionKey = 62;

  // Table definitions
  int32_t OffsetNextTdefPage = 4;
  int32_t OffsetRowCount = 0;
  int32_t OffsetNextAutoNumber = 0;
  int32_t OffsetNextComplexAutoNumber = -1;
  int32_t OffsetTableType = 0;
  int32_t OffsetMaxColumns = 0;
  int32_t OffsetVarColumnCount = 0;
  int32_t OffsetColumnCount = 0;
  int32_t OffsetIndexSlotCount = 0;
  int32_t OffsetIndexCount = 0;
  int32_t OffsetOwnedPages = 0;
  int32_t OffsetFreeSpacePages = 0;
  int32_t TdefHeaderSize = 0;
  int32_t IndexEntrySize = 0;
  int32_t ColumnBlockSize = 0;
  int32_t NameLengthSize = 0;
  int32_t IndexSkipBeforeColumns = 0;
  int32_t IndexSkipBeforeFlags = 0;
  int32_t IndexSkipAfterFlags = 0;
  int32_t IndexSkipBeforeIndex = 0;
  int32_t IndexSkipAfterIndex = 0;

  // Column descriptor blocks
  int32_t ColumnOffsetType = 0;
  int32_t ColumnOffsetNumber = 0;
  int32_t ColumnOffsetVarIndex = 0;
  int32_t ColumnOffsetSortOrder = 0;
  int32_t ColumnOffsetPrecision = 0;
  int32_t ColumnOffsetScale = 0;
  int32_t ColumnOffsetCodePage = -1;
  int32_t ColumnOffsetComplexId = -1;
  int32_t ColumnOffsetFlags = 0;
  int32_t ColumnOffsetExtFlags = -1;
  int32_t ColumnOffsetFixedOffset = 0;
  int32_t ColumnOffsetLength = 0;

  // Data pages and rows
  int32_t OffsetFreeSpace = 2;
  int32_t OffsetRowCountOnPage = 0;
  int32_t OffsetRowsStart = 0;
  int32_t RowLocationSize = 2;
  int32_t MaxRowsPerPage = 255;
  int32_t DataPageInitialFreeSpace = 0;
  int32_t MaxRowSize = 0;
  int32_t RowColumnCountSize = 0;
  int32_t RowFixedDataStart = 0;
  int32_t RowVarOffsetSize = 0;
  int32_t LongValueDefSize = 12;
  int32_t MaxInlineLongValueSize = 64;
  int32_t MaxLongValueRowSize = 0;
  int32_t MaxCompressedTextSize = 1024;

  // Usage maps
  int32_t UsageMapStart = 5;
  int32_t UsageMapPageData = 4;
  int32_t ReferenceMapPageNumbers = 1;

  // Index pages
  int32_t IndexOffsetPrevPage = 0;
  int32_t IndexOffsetNextPage = 0;
  int32_t IndexOffsetTailPage = 0;
  int32_t IndexOffsetPrefixLength = 0;
  int32_t IndexOffsetEntryMask = 0;
  int32_t IndexEntryMaskSize = 0;

 private:
  // Sets TextReadsByteWise, ReadAlikeChars and TextReadsAsciiAsItself for
  // TextEncoding.
  void FindReadAlikeChars();
  bool ReadsAsciiAsItself() const;
};

// The sort order stored at Offset of Buffer (a header page or a column
// descriptor): a 16-bit code, and in Jet4 and later files a version byte at
// Offset + 3. A code of 0 stands for the format's default sort order.
TJetSortOrder ReadJetSortOrder(TJetByteBuffer& Buffer, int64_t Offset,
                               const TJetFormat& Format);

}  // namespace ax
