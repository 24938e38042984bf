#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/Samples.h"
#include "core/CREncoding.h"
#include "jet/JetByteBuffer.h"
#include "jet/JetDatabase.h"
#include "jet/JetFormat.h"
#include "rtl/Streams.h"

namespace {

using namespace ax;

std::unique_ptr<TJetFormat> DetectBytes(const TBytes& Bytes) {
  TBytesStream S(Bytes);
  return TJetFormat::Detect(S);
}

TBytes HeaderWithVersion(uint8_t Version, size_t Size = 21) {
  TBytes B(Size, 0);
  std::memcpy(B.data() + 4, "Standard Jet DB", 15);
  B[20] = Version;
  return B;
}

TEST(JetFormat, DetectByVersionByte) {
  struct {
    uint8_t Version;
    TJetEngineType Type;
  } Cases[] = {{0, jtJet3}, {1, jtJet4}, {2, jtJet12}, {3, jtJet14}, {5, jtJet16}, {6, jtJet17}};
  for (const auto& C : Cases) EXPECT_EQ(DetectBytes(HeaderWithVersion(C.Version))->EngineType, C.Type);

  TBytes Msisam = HeaderWithVersion(1);
  std::memcpy(Msisam.data() + 4, "MSISAM Database", 15);
  EXPECT_EQ(DetectBytes(Msisam)->EngineType, jtJetMSISAM);
  EXPECT_EQ(DetectBytes(Msisam)->CodecType, jcMSISAM);

  for (uint8_t Bad : {4, 7, 255}) {
    try {
      DetectBytes(HeaderWithVersion(Bad));
      FAIL() << int(Bad);
    } catch (const EJetError& E) {
      EXPECT_EQ(E.Message(), "Unsupported database verson");
    }
  }
  for (size_t Size : {0, 1, 20}) {
    try {
      DetectBytes(TBytes(Size, 0));
      FAIL() << Size;
    } catch (const EJetError& E) {
      EXPECT_EQ(E.Message(), "Empty database file");
    }
  }
}

TEST(JetFormat, VersionConstants) {
  TJetFormat J3(jtJet3), J4(jtJet4), J12(jtJet12), J14(jtJet14);
  EXPECT_EQ(J3.PageSize, 2048);
  EXPECT_EQ(J4.PageSize, 4096);
  EXPECT_EQ(J12.PageSize, 4096);
  EXPECT_EQ(J3.HeaderMask.size(), 126u);
  EXPECT_EQ(J4.HeaderMask.size(), 128u);
  EXPECT_EQ(J3.DataPageInitialFreeSpace, 2034);
  EXPECT_EQ(J4.DataPageInitialFreeSpace, 4082);
  EXPECT_EQ(J3.CodecType, jcJET);
  EXPECT_EQ(J4.CodecType, jcJET);
  EXPECT_EQ(J12.CodecType, jcOFFICE);
  EXPECT_EQ(J12.OffsetNextComplexAutoNumber, 28);
  EXPECT_EQ(J4.OffsetNextComplexAutoNumber, -1);
  EXPECT_FALSE(J12.LegacyNumericIndexes);
  EXPECT_TRUE(J4.LegacyNumericIndexes);
  EXPECT_EQ(J12.ColumnOffsetComplexId, 11);
  // The Jet3 auto-number counter follows the row count; offsets 20 to 23
  // hold the table type and the column counts.
  EXPECT_EQ(J3.OffsetNextAutoNumber, 16);
  EXPECT_EQ(J3.OffsetTableType, 20);
  EXPECT_EQ(J4.OffsetNextAutoNumber, 20);
  EXPECT_EQ(J3.DefaultSortOrder, General97SortOrder);
  EXPECT_EQ(J4.DefaultSortOrder, GeneralLegacySortOrder);
  EXPECT_EQ(J12.DefaultSortOrder, GeneralLegacySortOrder);
  EXPECT_EQ(J14.DefaultSortOrder, GeneralSortOrder);
  EXPECT_EQ(J3.DateTimeSettings.ShortDateFormat, "yyyy-mm-dd");
  EXPECT_EQ(J3.DateTimeSettings.DateSeparator, '-');
}

TEST(JetFormat, CodePages) {
  TJetFormat J3(jtJet3), J4(jtJet4);
  J3.SetCodePage(0);
  EXPECT_EQ(J3.CodePage, 0);
  ASSERT_NE(J3.TextEncoding, nullptr);
  J4.SetCodePage(0);
  EXPECT_EQ(J4.CodePage, 1200);
  EXPECT_EQ(J4.TextEncoding, Encoding::GetUnicode());
  J4.SetCodePage(1252);
  EXPECT_EQ(J4.CodePage, 1252);
  EXPECT_EQ(J4.TextEncoding, Encoding::GetUnicode());  // Jet4 text is always UTF-16
  J3.SetCodePage(1252);
  EXPECT_EQ(J3.CodePage, 1252);
  EXPECT_EQ(J3.TextEncoding, Encoding::GetEncoding(1252));
  TBytes E9{0xE9};
  EXPECT_EQ(J3.TextEncoding->GetString(E9), "\xC3\xA9");  // é
}

TEST(JetHeaderMask, MaskTwiceRestoresAndTouchesOnlyItsRange) {
  TJetFormat F(jtJet3);
  TJetPageChannel Channel(nullptr, nullptr, &F);
  TJetByteBuffer B(F.PageSize);
  for (int I = 0; I < F.PageSize; ++I) B.Data()[I] = static_cast<uint8_t>(I * 7);
  TBytes Before = B.GetBytesAt(0, F.PageSize);
  Channel.ApplyHeaderMask(B);
  TBytes Masked = B.GetBytesAt(0, F.PageSize);
  for (int I = 0; I < F.PageSize; ++I) {
    bool Inside = I >= 24 && I < 24 + 126;
    if (!Inside) {
      EXPECT_EQ(Masked[I], Before[I]) << I;
    }
  }
  EXPECT_NE(Masked, Before);
  Channel.ApplyHeaderMask(B);
  EXPECT_EQ(B.GetBytesAt(0, F.PageSize), Before);
}

// The unmasked header of every sample file names code page 1252, no
// encryption key and the General sort order: a wrong mask byte at any of
// these positions would give other values.
TEST(JetHeaderMask, UnmasksTheHeaderOfEverySampleFile) {
  ACCESS_REQUIRE_SAMPLES();
  int Files = 0;
  for (const auto& Path : testdata::AllSampleFiles()) {
    TFileStream S(Path.string(), fmOpenRead | fmShareDenyNone);
    auto F = TJetFormat::Detect(S);
    TJetByteBuffer B(F->PageSize);
    S.SetPosition(0);
    S.ReadBuffer(B.Data(), F->PageSize);
    TJetPageChannel Channel(nullptr, nullptr, F.get());
    Channel.ApplyHeaderMask(B);
    EXPECT_EQ(B.GetShortAt(F->OffsetCodePage), 1252) << Path;
    EXPECT_EQ(B.GetIntAt(F->OffsetEncryptionKey), 0) << Path;
    TJetSortOrder SO = ReadJetSortOrder(B, F->OffsetSortOrder, *F);
    EXPECT_EQ(SO.Code, 1033) << Path;
    if (F->EngineType == jtJet3) EXPECT_EQ(SO, General97SortOrder) << Path;
    else EXPECT_TRUE(SO == GeneralLegacySortOrder || SO == GeneralSortOrder) << Path;
    ++Files;
  }
  EXPECT_GT(Files, 0);
}

}  // namespace

namespace {

// A damaged header can name a code page the system has no converter for;
// Jet3 text then reads as UTF-8 instead of failing on every text value.
// A code page the system cannot convert reads every byte as the character
// of its own value, and writes those characters back as the same bytes.
TEST(JetFormat, UnknownCodePageFallsBackToSingleBytes) {
  TJetFormat J3(jtJet3);
  J3.SetCodePage(228);
  ASSERT_NE(J3.TextEncoding, nullptr);
  ax::TBytes All(256);
  for (size_t I = 0; I < All.size(); ++I) All[I] = uint8_t(I);
  const ax::WideString Text = J3.TextEncoding->GetWideString(All);
  ASSERT_EQ(Text.size(), All.size());
  for (size_t I = 0; I < Text.size(); ++I) EXPECT_EQ(uint32_t(Text[I]), uint32_t(I));
  EXPECT_EQ(J3.TextEncoding->GetWideBytes(Text), All);
  J3.SetCodePage(1252);
  EXPECT_EQ(J3.TextEncoding, ax::Encoding::GetEncoding(1252));
}

// Jet3 text is stored in bytes of a code page: a code page whose characters
// take units of two or four bytes (UTF-16, UTF-32), named by a damaged or
// hostile header, is read as one the system lacks. Code pages of byte
// sequences keep their encoding, those of more than one byte per character
// included; Jet4 text stays UTF-16.
TEST(JetFormat, WideCodePageOfAJet3FileFallsBackToSingleBytes) {
  TJetFormat Unknown(jtJet3);
  Unknown.SetCodePage(228);
  for (int32_t Page : {1200, 1201, 12000, 12001}) {
    TJetFormat J3(jtJet3);
    J3.SetCodePage(Page);
    EXPECT_EQ(J3.CodePage, Page);
    EXPECT_EQ(J3.TextEncoding, Unknown.TextEncoding) << Page;
    // The same when the page changes on an open format.
    TJetFormat Changed(jtJet3);
    Changed.SetCodePage(1252);
    Changed.SetCodePage(Page);
    EXPECT_EQ(Changed.TextEncoding, Unknown.TextEncoding) << Page;
  }
  for (int32_t Page : {1252, 932, 65001}) {
    TJetFormat J3(jtJet3);
    J3.SetCodePage(Page);
    EXPECT_EQ(J3.TextEncoding, ax::Encoding::GetEncoding(uint32_t(Page))) << Page;
  }
  TJetFormat J4(jtJet4);
  J4.SetCodePage(1200);
  EXPECT_EQ(J4.TextEncoding, ax::Encoding::GetUnicode());
}

}  // namespace
