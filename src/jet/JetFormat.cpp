#include "jet/JetFormat.h"

#include <cstring>

#include "jet/JetByteBuffer.h"
#include "jet/JetTable.Column.h"

namespace ax {

namespace {

// Page 0 of every Access file is stored XOR-ed with the first bytes of the
// RC4 key stream of the fixed key 0x6B39DAC7 (its four bytes little-endian).
std::array<uint8_t, HeaderMaskTableSize> MakeHeaderMask() {
  const uint8_t Key[4] = {0xC7, 0xDA, 0x39, 0x6B};
  uint8_t S[256];
  for (int I = 0; I < 256; ++I) S[I] = static_cast<uint8_t>(I);
  for (int I = 0, J = 0; I < 256; ++I) {
    J = (J + S[I] + Key[I % 4]) & 0xFF;
    std::swap(S[I], S[J]);
  }
  std::array<uint8_t, HeaderMaskTableSize> Mask{};
  for (int N = 0, I = 0, J = 0; N < HeaderMaskTableSize; ++N) {
    I = (I + 1) & 0xFF;
    J = (J + S[I]) & 0xFF;
    std::swap(S[I], S[J]);
    Mask[N] = S[(S[I] + S[J]) & 0xFF];
  }
  return Mask;
}

}  // namespace

const std::array<uint8_t, HeaderMaskTableSize>& HeaderMaskTable() {
  static const std::array<uint8_t, HeaderMaskTableSize> Table = MakeHeaderMask();
  return Table;
}

TJetFormat::TJetFormat(TJetEngineType AEngineType) : EngineType(AEngineType) {
  // Jet3 values first.
  PageSize = 2048;
  MaxDatabaseSize = 1073741824LL;
  CodecType = jcJET;
  HeaderMaskStart = 24;
  TextUnitSize = 1;
  DefaultCodePage = 0;
  DefaultSortOrder = General97SortOrder;
  LegacyNumericIndexes = true;
  MaxTextSize = 510;
  TextSizeUnit = 2;

  OffsetSortOrder = 58;
  SortOrderSize = 2;
  OffsetCodePage = 60;
  OffsetEncryptionKey = 62;

  OffsetNextTdefPage = 4;
  OffsetRowCount = 12;
  // A Jet3 definition keeps its auto-number counter at offset 16 (offsets
  // 20 to 23 hold the table type and the column counts).
  OffsetNextAutoNumber = 16;
  OffsetNextComplexAutoNumber = -1;
  OffsetTableType = 20;
  OffsetMaxColumns = 21;
  OffsetVarColumnCount = 23;
  OffsetColumnCount = 25;
  OffsetIndexSlotCount = 27;
  OffsetIndexCount = 31;
  OffsetOwnedPages = 35;
  OffsetFreeSpacePages = 39;
  TdefHeaderSize = 43;
  IndexEntrySize = 8;
  ColumnBlockSize = 18;
  NameLengthSize = 1;
  IndexSkipBeforeColumns = 0;
  IndexSkipBeforeFlags = 0;
  IndexSkipAfterFlags = 0;
  IndexSkipBeforeIndex = 0;
  IndexSkipAfterIndex = 0;

  ColumnOffsetType = 0;
  ColumnOffsetNumber = 1;
  ColumnOffsetVarIndex = 3;
  ColumnOffsetSortOrder = 9;
  ColumnOffsetPrecision = 11;
  ColumnOffsetScale = 12;
  ColumnOffsetCodePage = 11;
  ColumnOffsetComplexId = -1;
  ColumnOffsetFlags = 13;
  ColumnOffsetExtFlags = -1;
  ColumnOffsetFixedOffset = 14;
  ColumnOffsetLength = 16;

  OffsetFreeSpace = 2;
  OffsetRowCountOnPage = 8;
  OffsetRowsStart = 10;
  RowLocationSize = 2;
  MaxRowsPerPage = 255;
  MaxRowSize = 2012;
  RowColumnCountSize = 1;
  RowFixedDataStart = 1;
  RowVarOffsetSize = 1;
  LongValueDefSize = 12;
  MaxInlineLongValueSize = 64;
  MaxLongValueRowSize = 2032;
  MaxCompressedTextSize = 1024;

  UsageMapStart = 5;
  UsageMapPageData = 4;
  ReferenceMapPageNumbers = 1;

  IndexOffsetPrevPage = 8;
  IndexOffsetNextPage = 12;
  IndexOffsetTailPage = 16;
  IndexOffsetPrefixLength = 20;
  IndexOffsetEntryMask = 22;
  IndexEntryMaskSize = 226;

  if (EngineType != jtJet3) {
    PageSize = 4096;
    MaxDatabaseSize = 2147483648LL;
    TextUnitSize = 2;
    DefaultCodePage = 1200;
    DefaultSortOrder = EngineType >= jtJet14 ? GeneralSortOrder : GeneralLegacySortOrder;

    OffsetSortOrder = 110;
    SortOrderSize = 4;

    OffsetRowCount = 16;
    OffsetNextAutoNumber = 20;
    OffsetTableType = 40;
    OffsetMaxColumns = 41;
    OffsetVarColumnCount = 43;
    OffsetColumnCount = 45;
    OffsetIndexSlotCount = 47;
    OffsetIndexCount = 51;
    OffsetOwnedPages = 55;
    OffsetFreeSpacePages = 59;
    TdefHeaderSize = 63;
    IndexEntrySize = 12;
    ColumnBlockSize = 25;
    NameLengthSize = 2;
    IndexSkipBeforeColumns = 4;
    IndexSkipBeforeFlags = 4;
    IndexSkipAfterFlags = 4;
    IndexSkipBeforeIndex = 4;
    IndexSkipAfterIndex = 4;

    ColumnOffsetNumber = 5;
    ColumnOffsetVarIndex = 7;
    ColumnOffsetSortOrder = 11;
    ColumnOffsetCodePage = -1;
    ColumnOffsetFlags = 15;
    ColumnOffsetExtFlags = 16;
    ColumnOffsetFixedOffset = 21;
    ColumnOffsetLength = 23;

    OffsetRowCountOnPage = 12;
    OffsetRowsStart = 14;
    MaxRowSize = 4060;
    RowColumnCountSize = 2;
    RowFixedDataStart = 2;
    RowVarOffsetSize = 2;
    MaxLongValueRowSize = 4076;

    IndexOffsetPrevPage = 12;
    IndexOffsetNextPage = 16;
    IndexOffsetTailPage = 20;
    IndexOffsetPrefixLength = 24;
    IndexOffsetEntryMask = 27;
    IndexEntryMaskSize = 453;
  }
  if (EngineType >= jtJet12) {
    CodecType = jcOFFICE;
    LegacyNumericIndexes = false;
    OffsetNextComplexAutoNumber = 28;
    ColumnOffsetComplexId = 11;
  }
  if (EngineType == jtJetMSISAM) CodecType = jcMSISAM;
  DataPageInitialFreeSpace = PageSize - 14;

  const auto& Mask = HeaderMaskTable();
  size_t MaskLen = EngineType == jtJet3 ? 126 : 128;
  HeaderMask.assign(Mask.begin(), Mask.begin() + static_cast<std::ptrdiff_t>(MaskLen));

  DateTimeSettings = FormatSettings();
  DateTimeSettings.DateSeparator = '-';
  DateTimeSettings.TimeSeparator = ':';
  DateTimeSettings.ShortDateFormat = "yyyy-mm-dd";
  DateTimeSettings.LongDateFormat = "yyyy-mm-dd hh:nn:ss";
  DateTimeSettings.ShortTimeFormat = "hh:nn:ss.zzzzzzz";

  CodePage = DefaultCodePage;
}

std::unique_ptr<TJetFormat> TJetFormat::Detect(TStream& Stream) {
  if (Stream.Size() <= 20) throw EJetError("Empty database file");
  uint8_t Head[21];
  Stream.SetPosition(0);
  if (Stream.Read(Head, 21) != 21) throw EJetError("Empty database file");
  TJetEngineType Type;
  switch (Head[20]) {
    case 0: Type = jtJet3; break;
    case 1: {
      Type = jtJet4;
      if (std::memcmp(Head + 4, "MSISAM Database", 15) == 0) Type = jtJetMSISAM;
      break;
    }
    case 2: Type = jtJet12; break;
    case 3: Type = jtJet14; break;
    case 5: Type = jtJet16; break;
    case 6: Type = jtJet17; break;
    default: throw EJetError("Unsupported database verson");
  }
  return std::make_unique<TJetFormat>(Type);
}

namespace {

Encoding* SingleByteFallback() {
  try {
    Encoding* E = Encoding::GetEncoding(28591);
    if (E) E->GetWideString(TBytes{0xE9});
    return E;
  } catch (const Exception&) {
    return nullptr;
  }
}

// Whether the encoding writes text as bytes of its own: an ASCII letter as
// that one byte. Encodings of 16- or 32-bit units write it in two or four.
bool StoresTextInBytes(const Encoding& E) {
  if (E.Is<UnicodeEncoding>()) return false;
  try {
    return E.GetWideBytes(WideString(1, u'A')) == TBytes{'A'};
  } catch (const Exception&) {
    return false;
  }
}

}  // namespace

Encoding* TJetFormat::Jet3EncodingOf(int32_t ACodePage) const {
  if (ACodePage == 0) return Encoding::GetANSI();
  if (ACodePage < 0) return nullptr;
  Encoding* E = nullptr;
  try {
    E = Encoding::GetEncoding(static_cast<uint32_t>(ACodePage));
    // A code page the system cannot convert (a damaged header, an unknown
    // number) only fails on the first conversion; probe it here so that
    // such a file reads instead of failing on every text.
    if (E) E->GetWideString(TBytes{'A'});
  } catch (const Exception&) {
    return nullptr;
  }
  // Jet3 text (its catalog's names too) is bytes of a code page, where a
  // character takes one byte or a sequence of them; a code page of wider
  // units (UTF-16, UTF-32) cannot be that of a Jet3 file and counts as one
  // the system lacks.
  return E && StoresTextInBytes(*E) ? E : nullptr;
}

void TJetFormat::SetCodePage(int32_t ACodePage) {
  if (ACodePage == CodePage && TextEncoding) return;
  CodePage = ACodePage == 0 ? DefaultCodePage : ACodePage;
  int32_t Page = EngineType == jtJet3 ? CodePage : DefaultCodePage;
  Encoding* E = nullptr;
  if (Page == 0) {
    E = Encoding::GetANSI();
  } else if (Page > 0) {
    if (EngineType == jtJet3) {
      E = Jet3EncodingOf(Page);
    } else {
      try {
        E = Encoding::GetEncoding(static_cast<uint32_t>(Page));
        if (E) E->GetWideString(TBytes{'A'});
      } catch (const Exception&) {
        E = nullptr;
      }
    }
    // Then every byte stands for the character of its own value (Latin-1):
    // text of any bytes reads as valid text, and writes back as the same
    // bytes.
    if (!E) E = SingleByteFallback();
  }
  TextEncoding = E ? E : Encoding::GetUTF8();
  FindReadAlikeChars();
}

void TJetFormat::FindReadAlikeChars() {
  TextReadsByteWise = false;
  TextReadsAsciiAsItself = false;
  ReadAlikeChars.clear();
  if (EngineType != jtJet3 || !TextEncoding) return;
  if (!TextEncoding->IsSingleByte) {
    TextReadsAsciiAsItself = ReadsAsciiAsItself();
    return;
  }
  std::array<uint8_t, 65536 / 8> Seen{};
  try {
    for (int32_t B = 0; B < 256; ++B) {
      const WideString C = Utf8ToUtf16(TJetColumn::DecodeInCodePage(
          TBytes{uint8_t(B)}, 0, 1, EngineType, CodePage, TextEncoding));
      if (C.size() != 1) return;
      const char16_t U = C[0];
      if (Seen[U >> 3] & (1u << (U & 7))) {
        if (ReadAlikeChars.find(U) == WideString::npos) ReadAlikeChars.push_back(U);
      }
      Seen[U >> 3] |= uint8_t(1u << (U & 7));
    }
  } catch (const Exception&) {
    return;
  }
  TextReadsByteWise = true;
}

bool TJetFormat::ReadsAsciiAsItself() const {
  const auto Reads = [&](const std::string& Bytes) {
    const TBytes B(Bytes.begin(), Bytes.end());
    return TJetColumn::DecodeInCodePage(B, 0, static_cast<int32_t>(B.size()), EngineType, CodePage,
                                        TextEncoding);
  };
  try {
    // Each ASCII byte alone and all of them in a row read as themselves:
    // no byte of them is a lead byte or a shift of the page.
    std::string All;
    for (int32_t B = 0; B < 128; ++B) {
      const std::string One(1, char(B));
      if (Reads(One) != One) return false;
      All += One;
    }
    if (Reads(All) != All) return false;
    // Shift sequences of stateful pages (escapes, SO/SI, "~{", "+...-")
    // read as nothing before ASCII text: such a page stores a text of ASCII
    // in more than one way.
    for (const char* Shift : {"\x1B(BA", "\x1B$BA", "\x1B(JA", "\x0E\x0F""A", "~{~}A", "+AEE-"})
      if (Reads(Shift) != Shift) return false;
    // A byte past ASCII reads as something past ASCII (or the "?" of what
    // the page leaves unassigned) before an ASCII byte, never as nothing.
    for (int32_t B = 128; B < 256; ++B) {
      const std::string Read = Reads(std::string{char(B), 'A'});
      if (Read == "A" || Read.empty()) return false;
      bool Past = false;
      for (const char Ch : Read) Past = Past || uint8_t(Ch) >= 0x80 || Ch == '?';
      if (!Past) return false;
    }
  } catch (const Exception&) {
    return false;
  }
  return true;
}

void TJetFormat::SetFileCodePage(int32_t ACodePage) {
  SetCodePage(ACodePage);
  FileCodePage = CodePage;
  FileTextEncoding = TextEncoding;
}

const char* TJetFormat::VersionName() const noexcept {
  switch (EngineType) {
    case jtJet3: return "Jet3";
    case jtJet4: return "Jet4";
    case jtJetMSISAM: return "MSISAM";
    case jtJet12: return "Jet12";
    case jtJet14: return "Jet14";
    case jtJet16: return "Jet16";
    case jtJet17: return "Jet17";
  }
  return "Unknown";
}

TJetSortOrder ReadJetSortOrder(TJetByteBuffer& Buffer, int64_t Offset, const TJetFormat& Format) {
  int16_t Code = Buffer.GetShortAt(Offset);
  if (Code == 0) return Format.DefaultSortOrder;
  int16_t Version = Format.DefaultSortOrder.Version;
  if (Format.SortOrderSize == 4) Version = Buffer.GetByteAt(Offset + 3);
  // Only the General orders keep their own (signed) version; any other
  // pair is returned as read.
  return TJetSortOrder{Code, Version};
}

}  // namespace ax
