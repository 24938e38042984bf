// Index entries and key encoding: the character tables, the encoding of
// every column type in both directions, entry order, and the keys Access
// itself stored in the leaf pages of the sample files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <tuple>

#include "common/Samples.h"
#include "core/CREncoding.h"
#include "core/CRTimeStamp.h"
#include "jet/JetByteBuffer.h"
#include "jet/JetDataType.h"
#include "jet/JetDatabase.h"
#include "jet/JetFormat.h"
#include "jet/JetIndex.Keys.h"
#include "jet/JetTable.h"
#include "memdata/MemData.h"
#include "rtl/Bcd.h"

using namespace ax;

namespace {

TBytes Hex(const std::string& S) {
  TBytes R;
  std::istringstream In(S);
  std::string Tok;
  while (In >> Tok) R.push_back(static_cast<uint8_t>(std::stoul(Tok, nullptr, 16)));
  return R;
}

std::string ToHex(const TBytes& B) {
  std::string R;
  char Buf[4];
  for (size_t I = 0; I < B.size(); ++I) {
    std::snprintf(Buf, sizeof(Buf), I ? " %02X" : "%02X", B[I]);
    R += Buf;
  }
  return R;
}

TJetFormat& Jet4() {
  static TJetFormat F(jtJet4);
  return F;
}

std::unique_ptr<TJetColumn> Col(uint8_t Type, const std::string& Name = "C",
                                TJetSortOrderType Sort = joGeneral) {
  auto C = TJetColumn::CreateBare(nullptr, Type, &Jet4());
  C->Name = Name;
  C->SortOrderType = Sort;
  return C;
}

TBytes Key(const TJetColumn& C, bool Asc, const TJetValue& V) {
  TBytes Out;
  TJetKeyBuilder::EncodeColumn(C, Asc ? 1 : 0, V, Out);
  return Out;
}

TBytes TextKey(const std::u16string& S, TJetSortOrderType Sort, bool Asc = true) {
  auto C = Col(jdtText, "T", Sort);
  return Key(*C, Asc, TJetValue(jdtText, Variant(Utf16ToUtf8(S))));
}

// Reads a key of V followed by a null of the same column, as two columns of
// one key: the first read gives V's stored image into Image and leaves the
// position at the second, which reads as a null and ends the key.
void ReadBackBeforeNull(const TJetColumn& C, bool Asc, const TJetValue& V, uint8_t* Image) {
  TBytes KeyBytes = Key(C, Asc, V);
  const TBytes Second = Key(C, Asc, TJetValue());
  KeyBytes.insert(KeyBytes.end(), Second.begin(), Second.end());
  const uint8_t* P = KeyBytes.data();
  const uint8_t* End = P + KeyBytes.size();
  bool Null = true;
  ASSERT_TRUE(TJetKeyBuilder::DecodeColumn(C, Asc ? 1 : 0, P, End, Null, Image));
  EXPECT_FALSE(Null);
  uint8_t Rest[TJetKeyBuilder::kMaxDecodableWidth];
  ASSERT_TRUE(TJetKeyBuilder::DecodeColumn(C, Asc ? 1 : 0, P, End, Null, Rest));
  EXPECT_TRUE(Null);
  EXPECT_EQ(P, End);
  EXPECT_FALSE(TJetKeyBuilder::DecodeColumn(C, Asc ? 1 : 0, P, End, Null, Rest));
}

std::string WeightHex(const std::array<uint8_t, 8>& W, int32_t Len) {
  return ToHex(TBytes(W.begin(), W.begin() + Len));
}

}  // namespace

// ---------------------------------------------------------------------------
// Character tables

TEST(IndexKeysTables, KindCounts) {
  struct Case {
    const char* Name;
    const std::vector<TJetCharHandler>* Table;
    std::array<int32_t, 7> Counts;  // by TJetCharHandlerType
  };
  // Surrogates count as international entries here (2,048 of each table).
  const Case Cases[] = {
      {"General legacy", &LegacySortTable(), {41775, 1851 + 2048, 276, 0, 99, 306, 19181}},
      {"General", &GeneralSortTable(), {48648, 8963 + 2048, 294, 0, 51, 459, 5073}},
      {"General 97", &General97SortTable(), {181, 56, 0, 18, 0, 0, 1}},
  };
  for (const Case& C : Cases) {
    std::array<int32_t, 7> Got{};
    for (const TJetCharHandler& H : *C.Table) ++Got[H.HandlerType];
    EXPECT_EQ(Got, C.Counts) << C.Name;
  }
  EXPECT_EQ(LegacySortTable().size(), 65536u);
  EXPECT_EQ(General97SortIndex().size(), 8145u);
}

TEST(IndexKeysTables, SampleRows) {
  // (code unit, table, kind, weight, extra weight, ext code)
  struct Row {
    char16_t C;
    TJetSortOrderType T;
    TJetCharHandlerType Kind;
    const char* Weight;
    const char* Extra;
    int ExtCode;
  };
  const Row Rows[] = {
      {0x0000, joGeneralLegacy, jhIGNORED, "", "", 0},
      {0x0020, joGeneralLegacy, jhSIMPLE, "07", "", 0},
      {0x0020, joGeneral, jhSIMPLE, "07 02", "", 0},
      {0x0020, joGeneral97, jhSIMPLE, "11", "", 0},
      {0x002D, joGeneralLegacy, jhUNPRINTABLE, "82", "", 0},
      {0x002D, joGeneral, jhUNPRINTABLE, "82", "", 0},
      {0x002D, joGeneral97, jhSIMPLE, "1E", "", 0},
      {0x0030, joGeneralLegacy, jhSIMPLE, "36", "", 0},
      {0x0030, joGeneral, jhSIMPLE, "0D 17", "", 0},
      {0x0030, joGeneral97, jhSIMPLE, "56", "", 0},
      {0x0041, joGeneralLegacy, jhSIMPLE, "4A", "", 0},
      {0x0061, joGeneral, jhSIMPLE, "0E 02", "", 0},
      {0x0041, joGeneral97, jhSIGNIFICANT, "60", "", 0},
      {0x00C4, joGeneralLegacy, jhINTERNATIONAL, "4A", "13", 0},
      {0x00E4, joGeneral, jhINTERNATIONAL, "0E 02", "13", 0},
      {0x00E4, joGeneral97, jhINTERNATIONAL, "60", "06", 0},
      {0x00DF, joGeneralLegacy, jhSIMPLE, "6B 6B", "", 0},
      {0x00DF, joGeneral, jhSIMPLE, "0E 91 0E 91", "", 0},
      {0x00DF, joGeneral97, jhSIMPLE, "76 76", "", 0},
      // U+0000 keys as 10; the table's entry 0 stays the ignored entry.
      {0x0000, joGeneral97, jhSIMPLE, "10", "", 0},
      {0x3041, joGeneralLegacy, jhINTERNATIONAL_EXT, "7F 02", "", 2},
      {0x3041, joGeneral, jhINTERNATIONAL_EXT, "7F 02", "", 2},
      {0x3041, joGeneral97, jhIGNORED, "", "", 0},
      {0x02B9, joGeneralLegacy, jhUNPRINTABLE_EXT, "", "", 0},
      {0x02B9, joGeneral97, jhIGNORED, "", "", 0},
      // Last lines of the data: the layout above the surrogate block.
      {0xFF21, joGeneral, jhSIMPLE, "0E 02", "", 0},
      {0xFF21, joGeneralLegacy, jhSIMPLE, "4A", "", 0},
      // Computed surrogates.
      {0xD83D, joGeneral, jhINTERNATIONAL, "B0 3F", "3F", 0},
      {0xDE00, joGeneralLegacy, jhINTERNATIONAL, "B6 FC", "3F", 0},
      // General 97 entries reached through the index.
      {0x20AC, joGeneral97, General97SortTable()[128].HandlerType, "", "", -1},
  };
  for (const Row& R : Rows) {
    const TJetCharHandler& H = GetCharHandler(R.T, R.C);
    SCOPED_TRACE(testing::Message() << "U+" << std::hex << int(R.C) << " table " << int(R.T));
    EXPECT_EQ(H.HandlerType, R.Kind);
    if (R.ExtCode < 0) continue;
    EXPECT_EQ(WeightHex(H.Weight, H.WeightLength), R.Weight);
    EXPECT_EQ(WeightHex(H.ExtraWeight, H.ExtraWeightLength), R.Extra);
    EXPECT_EQ(H.ExtCode, R.ExtCode);
  }
  // Combining marks carry the increment of the secondary byte.
  EXPECT_EQ(GetCharHandler(joGeneralLegacy, 0x0301).ExtraIncrement, 0x0C);
  EXPECT_EQ(GetCharHandler(joGeneral, 0x0300).ExtraIncrement, 0x0D);
  EXPECT_EQ(GetCharHandler(joGeneralLegacy, 0x0327).ExtraIncrement, 0x1A);
  // General 97 index: the Windows-1252 characters of 0x80..0x9F.
  EXPECT_EQ(&GetCharHandler(joGeneral97, 0x20AC), &General97SortTable()[128]);
  EXPECT_EQ(&GetCharHandler(joGeneral97, 0x2122), &General97SortTable()[153]);
  EXPECT_EQ(&GetCharHandler(joGeneral97, 0x0152), &General97SortTable()[140]);
  EXPECT_EQ(GetCharHandler(joGeneral97, 0x2123).HandlerType, jhIGNORED);
  EXPECT_EQ(GetCharHandler(joGeneral97, 0xD83D).HandlerType, jhIGNORED);
}

TEST(IndexKeysTables, CaseIsNotTold) {
  for (auto T : {joGeneralLegacy, joGeneral, joGeneral97}) {
    for (char16_t U = 0; U < 256; ++U) {
      const bool Upper = (U >= u'A' && U <= u'Z') || (U >= 0xC0 && U <= 0xDE && U != 0xD7);
      if (!Upper) continue;
      const TJetCharHandler& A = GetCharHandler(T, U);
      const TJetCharHandler& B = GetCharHandler(T, static_cast<char16_t>(U + 0x20));
      EXPECT_EQ(A.HandlerType, B.HandlerType) << int(U);
      EXPECT_EQ(A.Weight, B.Weight) << int(U);
      EXPECT_EQ(A.ExtraWeight, B.ExtraWeight) << int(U);
    }
  }
  // The 94 fullwidth forms sort exactly like ASCII.
  for (char16_t U = 0xFF01; U <= 0xFF5E; ++U) {
    const TJetCharHandler& A = GetCharHandler(joGeneral, U);
    const TJetCharHandler& B = GetCharHandler(joGeneral, static_cast<char16_t>(U - 0xFF01 + 0x21));
    EXPECT_EQ(A.HandlerType, B.HandlerType) << int(U);
    EXPECT_EQ(A.Weight, B.Weight) << int(U);
  }
}

// The compact tables against the original data files, line by line (only
// where the data folder is present; the build itself never needs it).
TEST(IndexKeysTables, MatchTheDataFiles) {
  const auto Dir = testdata::SharedData() / "collation";
  if (!std::filesystem::is_directory(Dir)) GTEST_SKIP() << "collation data not found at " << Dir;
  auto ReadLines = [&](const char* Name) {
    std::ifstream In(Dir / Name);
    std::vector<std::string> R;
    std::string L;
    while (std::getline(In, L)) R.push_back(L);
    return R;
  };
  auto Field = [](std::string S) {
    if (S.size() % 2) S.insert(S.begin(), '0');
    std::string R;
    for (size_t I = 0; I < S.size(); I += 2) {
      if (!R.empty()) R.push_back(' ');
      R.append(S, I, 2);
    }
    for (char& C : R) C = static_cast<char>(std::toupper(static_cast<unsigned char>(C)));
    return R;
  };
  auto Check = [&](const TJetCharHandler& H, const std::string& Line, const std::string& Where) {
    std::vector<std::string> F;
    std::string Rest = Line.substr(1);
    size_t P = 0;
    while (true) {
      size_t Q = Rest.find(',', P);
      F.push_back(Rest.substr(P, Q == std::string::npos ? std::string::npos : Q - P));
      if (Q == std::string::npos) break;
      P = Q + 1;
    }
    const std::map<char, TJetCharHandlerType> Kinds{
        {'X', jhIGNORED}, {'S', jhSIMPLE}, {'I', jhINTERNATIONAL}, {'Z', jhINTERNATIONAL_EXT},
        {'U', jhUNPRINTABLE}, {'P', jhUNPRINTABLE_EXT}, {'G', jhSIGNIFICANT}};
    ASSERT_EQ(H.HandlerType, Kinds.at(Line[0])) << Where;
    const std::string W = WeightHex(H.Weight, H.WeightLength);
    const std::string X = WeightHex(H.ExtraWeight, H.ExtraWeightLength);
    switch (Line[0]) {
      case 'S': case 'U': case 'G': EXPECT_EQ(W, Field(F[0])) << Where; break;
      case 'I': EXPECT_EQ(W, Field(F[0])) << Where; EXPECT_EQ(X, Field(F[1])) << Where; break;
      case 'Z':
        EXPECT_EQ(W, Field(F[0])) << Where;
        EXPECT_EQ(X, Field(F[1])) << Where;
        EXPECT_EQ(H.ExtCode, F.size() > 2 && F[2] == "1" ? 2 : 3) << Where;
        break;
      case 'P': EXPECT_EQ(H.ExtraIncrement, std::stoi(F[0], nullptr, 16)) << Where; break;
      default: break;
    }
  };
  struct Full {
    const char* Base;
    const char* Ext;
    const std::vector<TJetCharHandler>* Table;
  };
  for (const Full& T : {Full{"index_codes_genleg.txt", "index_codes_ext_genleg.txt", &LegacySortTable()},
                        Full{"index_codes_gen.txt", "index_codes_ext_gen.txt", &GeneralSortTable()}}) {
    auto Base = ReadLines(T.Base), Ext = ReadLines(T.Ext);
    ASSERT_EQ(Base.size(), 256u);
    ASSERT_EQ(Ext.size(), 63232u);
    for (size_t L = 0; L < Base.size(); ++L) Check((*T.Table)[L], Base[L], T.Base + std::to_string(L + 1));
    for (size_t L = 0; L < Ext.size(); ++L) {
      const size_t C = L < 55040 ? L + 0x100 : L + 0x900;
      Check((*T.Table)[C], Ext[L], std::string(T.Ext) + ":" + std::to_string(L + 1));
      if (HasFailure()) return;
    }
  }
  auto G97 = ReadLines("index_codes_gen_97.txt");
  ASSERT_EQ(G97.size(), 256u);
  for (size_t L = 0; L < 256; ++L) Check(General97SortTable()[L], G97[L], "gen_97:" + std::to_string(L + 1));
  int Mapped = 0;
  for (const std::string& L : ReadLines("index_mappings_ext_gen_97.txt")) {
    const int From = std::stoi(L.substr(0, L.find(','))), To = std::stoi(L.substr(L.find(',') + 1));
    EXPECT_EQ(General97SortIndex()[static_cast<size_t>(From - 0x152)], To);
    ++Mapped;
  }
  EXPECT_EQ(std::count_if(General97SortIndex().begin(), General97SortIndex().end(),
                          [](uint8_t B) { return B != 0; }),
            Mapped);
}

// ---------------------------------------------------------------------------
// Text keys

TEST(IndexKeysText, WorkedKeys) {
  struct Case {
    std::u16string Text;
    TJetSortOrderType Sort;
    bool Asc;
    const char* Key;
  };
  const Case Cases[] = {
      {u"a", joGeneral, true, "7F 0E 02 01 00"},
      {u"a-b", joGeneralLegacy, true, "7F 4A 4C 01 01 01 01 80 0B 06 82 00"},
      {u"e", joGeneralLegacy, true, "7F 51 01 00"},
      {u"\u00E9", joGeneralLegacy, true, "7F 51 01 0E 00"},
      // A combining acute accent gives the key of the precomposed letter.
      {u"e\u0301", joGeneralLegacy, true, "7F 51 01 0E 00"},
      {u"e", joGeneral97, true, "7F 66 00"},
      {u"e\u00E9", joGeneral97, true, "7F 66 66 02 40"},
      {u"\u00E9e", joGeneral97, true, "7F 66 66 04 00"},
      {u"\u00E9ab", joGeneral97, true, "7F 66 60 61 04 00"},
      {u"\u00E9", joGeneral97, true, "7F 66 04 00"},
      {u"-\u00C1-\u00C1-", joGeneral97, true, "7F 1E 60 1E 60 1E 04 40"},
      {u"a\U0001F600a", joGeneral, true, "7F 0E 02 B0 3F B6 FC 0E 02 01 02 3F 3F 00"},
      // Descending: the text part inverted, General and legacy close with 00.
      {u"a", joGeneral, false, "80 F1 FD FE FF 00"},
      {u"e", joGeneral97, false, "80 99 FF"},
      {u"\u00E9", joGeneral97, false, "80 99 FB FF"},
      // Ignored characters only, and the empty text.
      {u"", joGeneral, true, "7F 01 00"},
      {u"", joGeneral97, true, "7F 00"},
      {u"\u3000", joGeneral97, true, "7F 00"},
      // General 97: U+0000 keys as byte 10 and is not trimmed at the end.
      {std::u16string(u"\u3000\u0000", 2), joGeneral97, true, "7F 10 00"},
      {std::u16string(u"a\0b", 3), joGeneral97, true, "7F 60 10 61 00"},
      {std::u16string(u"a\0", 2), joGeneral97, true, "7F 60 10 00"},
      {std::u16string(u"\0\u00E9", 2), joGeneral97, true, "7F 10 66 04 00"},
      // General 97: Œ œ Æ æ ß count as the two letters they are written as.
      {u"\u00DF\u00E9", joGeneral97, true, "7F 76 76 66 02 24 00"},
      {u"ss\u00E9", joGeneral97, true, "7F 76 76 66 02 24 00"},
      {u"Fu\u00DFb\u00F6den", joGeneral97, true, "7F 67 78 76 76 61 72 64 66 70 02 22 60"},
      {u"\u00E6\u00E9", joGeneral97, true, "7F 60 66 66 02 24 00"},
      {u"\u00C6\u00E9", joGeneral97, true, "7F 60 66 66 02 24 00"},
      {u"\u0153\u00E9", joGeneral97, true, "7F 72 66 66 02 24 00"},
      {u"\u0152\u00E9", joGeneral97, true, "7F 72 66 66 02 24 00"},
      // General legacy gives ß one secondary position, like any letter.
      {u"\u00DF\u00E9", joGeneralLegacy, true, "7F 6B 6B 51 01 02 0E 00"},
      // After the last accented letter a two-letter character adds nothing.
      {u"\u00E9\u00DF", joGeneral97, true, "7F 66 76 76 04 00"},
      // Jet3 text keys the undefined Windows-1252 bytes through entries 0x81...
      {u"a\u0081a", joGeneral97, true, "7F 60 10 60 00"},
      {u"a\u0081a", joGeneral97, false, "80 9F EF 9F FF"},
  };
  for (const Case& C : Cases)
    EXPECT_EQ(ToHex(TextKey(C.Text, C.Sort, C.Asc)), C.Key) << Utf16ToUtf8(C.Text) << " sort " << int(C.Sort);
}

TEST(IndexKeysText, TrailingSpacesAndLength) {
  for (auto Sort : {joGeneralLegacy, joGeneral, joGeneral97}) {
    EXPECT_EQ(TextKey(u"ab  ", Sort), TextKey(u"ab", Sort));
    // Only U+0020 is trimmed.
    EXPECT_NE(TextKey(u"ab\u00A0", Sort == joGeneral97 ? joGeneral : Sort), TextKey(u"ab", Sort == joGeneral97 ? joGeneral : Sort));
    const std::u16string Long(300, u'x');
    EXPECT_EQ(TextKey(Long, Sort), TextKey(Long.substr(0, 255), Sort));
    EXPECT_NE(TextKey(Long.substr(0, 254), Sort), TextKey(Long.substr(0, 255), Sort));
    // Spaces inside the first 255 units, then cut: trimmed after the cut.
    std::u16string Spaced = std::u16string(250, u'y') + std::u16string(10, u' ') + u"z";
    EXPECT_EQ(TextKey(Spaced, Sort), TextKey(std::u16string(250, u'y'), Sort));
  }
}

TEST(IndexKeysText, ExtensionCodesAndUnprintables) {
  // Characters with extension codes; a trailing code 3 is dropped and the
  // rest packed three to a byte before the fixed suffix.
  const TBytes K = TextKey(u"\u3041", joGeneralLegacy);
  EXPECT_EQ(ToHex(K), "7F 7F 02 01 01 01 A0 FF 02 80 FF 80 00");
  // An unprintable character after an accented one: its position counts the
  // secondary bytes written (one) and the pending fill.
  const TBytes U = TextKey(u"\u00E9x-", joGeneralLegacy);
  const TJetCharHandler& X = GetCharHandler(joGeneralLegacy, u'x');
  ASSERT_EQ(X.WeightLength, 1);
  // é (51, extra 0E), x, then '-' at pos 2: q = 1 + 2 - 1 - 0 = 2 -> 80 0F.
  EXPECT_EQ(ToHex(U), "7F 51 " + WeightHex(X.Weight, 1) + " 01 0E 01 01 01 80 0F 06 82 00");
}

// The leading bytes a search walks by are the primary weights the whole key
// begins with, closed there by the byte that ends the weights; they are cut
// at MaxBytes and inverted for a descending column.
TEST(IndexKeysText, PrefixIsTheLeadingWeightsOfTheKey) {
  const std::u16string Long = std::u16string(254, u'q') + u"rst";
  const std::vector<std::u16string> Texts{
      u"",      u"k50",   u"K50",        u"k-50",       u"k 50  ", u"\u00E9t\u00E9", u"stra\u00DFe",
      u"k\u000050",       u"\u3041x",    u"\u02B9y",    u"\u0152uvre", u"a\u00A0b", Long};
  for (auto Sort : {joGeneralLegacy, joGeneral, joGeneral97})
    for (const std::u16string& T : Texts) {
      const std::string Name = Utf16ToUtf8(T).substr(0, 12) + " sort " + std::to_string(int(Sort));
      TBytes Prefix;
      TJetKeyBuilder::EncodeTextPrefix(T, Sort, true, SIZE_MAX, Prefix);
      const TBytes Whole = TextKey(T, Sort);
      ASSERT_GT(Whole.size(), Prefix.size() + 1) << Name;
      EXPECT_TRUE(std::equal(Prefix.begin(), Prefix.end(), Whole.begin() + 1)) << Name;
      const uint8_t After = Whole[Prefix.size() + 1];
      if (Sort == joGeneral97) EXPECT_LT(After, 0x10) << Name;
      else EXPECT_EQ(After, 0x01) << Name;
      // A cut prefix, and a descending one, in the same work buffer after
      // bytes already there.
      TBytes Cut{0xAA};
      TJetKeyBuilder::EncodeTextPrefix(T, Sort, true, 3, Cut);
      EXPECT_EQ(TBytes(Cut.begin() + 1, Cut.end()),
                TBytes(Prefix.begin(), Prefix.begin() + std::min<size_t>(3, Prefix.size())))
          << Name;
      TBytes Down{0xAA};
      TJetKeyBuilder::EncodeTextPrefix(T, Sort, false, SIZE_MAX, Down);
      ASSERT_EQ(Down.size(), Prefix.size() + 1) << Name;
      EXPECT_EQ(Down[0], 0xAA);
      for (size_t I = 0; I < Prefix.size(); ++I) EXPECT_EQ(Down[I + 1], uint8_t(~Prefix[I])) << Name;
    }
  // Case, trailing blanks and what the weights leave out give one prefix.
  for (auto Sort : {joGeneralLegacy, joGeneral}) {
    TBytes A, B;
    TJetKeyBuilder::EncodeTextPrefix(u"k-50", Sort, true, SIZE_MAX, A);
    TJetKeyBuilder::EncodeTextPrefix(u"K50 ", Sort, true, SIZE_MAX, B);
    EXPECT_EQ(A, B);
  }
}
TEST(IndexKeysText, OrderFollowsTheCollation) {
  // Keys of distinct words sort as a dictionary does, case ignored.
  const std::vector<std::u16string> Words{u"", u"a", u"A b", u"ab", u"Abc", u"b", u"\u00E9", u"f",
                                          u"z", u"zz"};
  for (auto Sort : {joGeneralLegacy, joGeneral, joGeneral97})
    for (size_t I = 0; I + 1 < Words.size(); ++I) {
      const TBytes A = TextKey(Words[I], Sort), B = TextKey(Words[I + 1], Sort);
      EXPECT_LT(CompareKeyBytes(A.data(), A.size(), B.data(), B.size()), 0)
          << Utf16ToUtf8(Words[I]) << " / " << Utf16ToUtf8(Words[I + 1]) << " sort " << int(Sort);
      const TBytes DA = TextKey(Words[I], Sort, false), DB = TextKey(Words[I + 1], Sort, false);
      EXPECT_GT(CompareKeyBytes(DA.data(), DA.size(), DB.data(), DB.size()), 0)
          << Utf16ToUtf8(Words[I]) << " descending, sort " << int(Sort);
    }
  EXPECT_EQ(TextKey(u"ABC", joGeneral), TextKey(u"abc", joGeneral));
}

// ---------------------------------------------------------------------------
// Other types

TEST(IndexKeysTypes, FixedExamples) {
  struct Case {
    uint8_t Type;
    Variant Value;
    bool Asc;
    const char* Key;
  };
  const Case Cases[] = {
      {jdtLong, Variant(int32_t(1)), true, "7F 80 00 00 01"},
      {jdtLong, Variant(int32_t(-1)), true, "7F 7F FF FF FF"},
      {jdtLong, Variant(int32_t(1)), false, "80 7F FF FF FE"},
      {jdtLong, Variant(int32_t(-1)), false, "80 80 00 00 00"},
      {jdtLong, Variant::Null(), true, "00"},
      {jdtLong, Variant::Null(), false, "FF"},
      {jdtInteger, Variant(int16_t(-2)), true, "7F 7F FE"},
      {jdtBigInt, Variant(int64_t(1) << 40), true, "7F 80 00 01 00 00 00 00 00"},
      {jdtCurrency, Variant(Currency{12345}), true, "7F 80 00 00 00 00 00 30 39"},
      {jdtByte, Variant(uint8_t(0xC3)), true, "7F C3"},
      {jdtByte, Variant(uint8_t(0xC3)), false, "80 3C"},
      {jdtDouble, Variant(0.0), true, "7F 80 00 00 00 00 00 00 00"},
      // -0 is the number 0, and keyed as it.
      {jdtDouble, Variant(-0.0), true, "7F 80 00 00 00 00 00 00 00"},
      {jdtSingle, Variant(-0.0f), false, "80 7F FF FF FF"},
      {jdtDouble, Variant(1.0), true, "7F BF F0 00 00 00 00 00 00"},
      {jdtDouble, Variant(1.0), false, "80 40 0F FF FF FF FF FF FF"},
      {jdtDouble, Variant(-1.0), false, "80 BF F0 00 00 00 00 00 00"},
      {jdtSingle, Variant(1.0f), true, "7F BF 80 00 00"},
      {jdtDateTime, Variant::FromDate(2.5), true, "7F C0 04 00 00 00 00 00 00"},
      {jdtBoolean, Variant(true), true, "7F 00"},
      {jdtBoolean, Variant(false), true, "7F FF"},
      {jdtBoolean, Variant(true), false, "80 FF"},
      {jdtBoolean, Variant(false), false, "80 00"},
      {jdtGuid, Variant("{00112233-4455-6677-8899-AABBCCDDEEFF}"), true,
       "7F 00 11 22 33 44 55 66 77 09 88 99 AA BB CC DD EE FF 08"},
      {jdtGuid, Variant("{00112233-4455-6677-8899-AABBCCDDEEFF}"), false,
       "80 FF EE DD CC BB AA 99 88 09 77 66 55 44 33 22 11 00 F7"},
      {jdtBinary, VarArrayFromBytes(Hex("01 02 03")), true, "7F 01 02 03 00 00 00 00 00 03"},
      {jdtBinary, VarArrayFromBytes(Hex("01 02 03")), false, "80 FE FD FC FF FF FF FF FF FC"},
      {jdtBinary, VarArrayFromBytes(Hex("01 02 03 04 05 06 07 08")), true,
       "7F 01 02 03 04 05 06 07 08 08"},
      {jdtBinary, VarArrayFromBytes(TBytes{}), true, "7F"},
  };
  for (const Case& C : Cases) {
    auto Column = Col(C.Type);
    TJetValue V(C.Type, C.Value);
    EXPECT_EQ(ToHex(Key(*Column, C.Asc, V)), C.Key) << "type " << int(C.Type) << " asc " << C.Asc;
  }
}

TEST(IndexKeysTypes, DecimalAndExtendedDates) {
  auto D = Col(jdtNumeric);
  D->Precision = 10;
  D->Scale = 2;
  // Jet4 keeps the legacy numeric key form.
  ASSERT_TRUE(Jet4().LegacyNumericIndexes);
  EXPECT_EQ(ToHex(Key(*D, true, TJetValue(jdtNumeric, Variant("1.5")))),
            "7F FF 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 96");
  EXPECT_EQ(ToHex(Key(*D, true, TJetValue(jdtNumeric, Variant("-1.5")))),
            "7F 00 FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF 69");
  TJetFormat Ace14(jtJet14);
  if (!Ace14.LegacyNumericIndexes) {
    D->Format = &Ace14;
    EXPECT_EQ(ToHex(Key(*D, true, TJetValue(jdtNumeric, Variant("1.5")))),
              "7F FF 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 96");
    EXPECT_EQ(ToHex(Key(*D, true, TJetValue(jdtNumeric, Variant("-1.5")))),
              "7F 00 FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF 69");
    EXPECT_EQ(ToHex(Key(*D, false, TJetValue(jdtNumeric, Variant("1.5")))),
              "80 00 FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF 69");
  }
  auto X = Col(jdtDateTimeExt);
  const TBytes K = Key(*X, true, TJetValue(jdtDateTimeExt, Variant("2001-02-03 04:05:06.1234567")));
  // 42 stored characters and the suffix, in groups of 8 closed by 09.
  const std::string Stored = "0000000000000730518:0000000147061234567:7";
  TBytes Expect{0x7F};
  TBytes Raw(Stored.begin(), Stored.end());
  Raw.push_back(0);
  Raw.insert(Raw.end(), DateTimeExtendedKeySuffix.begin(), DateTimeExtendedKeySuffix.end());
  for (size_t G = 0; G < 5; ++G) {
    Expect.insert(Expect.end(), Raw.begin() + 8 * G, Raw.begin() + 8 * G + 8);
    Expect.push_back(9);
  }
  Expect.insert(Expect.end(), Raw.begin() + 40, Raw.end());
  EXPECT_EQ(ToHex(K), ToHex(Expect));
  const TBytes KD = Key(*X, false, TJetValue(jdtDateTimeExt, Variant("2001-02-03 04:05:06.1234567")));
  ASSERT_EQ(KD.size(), K.size());
  EXPECT_EQ(KD[9], 0x09);  // the group separator is never inverted
  EXPECT_EQ(KD[1], static_cast<uint8_t>(~K[1]));
}

// A time stamp keys as the codec stores it; one that names no real day (or
// a time past the end of the day) has no key rather than the key of
// another day.
TEST(IndexKeysTypes, ExtendedDateTimeStamps) {
  auto X = Col(jdtDateTimeExt);
  auto Stamp = [](TSQLTimeStamp TS) {
    Variant V;
    SQLTimeStampToVariant(V, TS);
    return TJetValue(jdtDateTimeExt, V);
  };
  EXPECT_EQ(ToHex(Key(*X, true, Stamp({2001, 2, 3, 4, 5, 6, 123456}))),
            ToHex(Key(*X, true, TJetValue(jdtDateTimeExt, Variant("2001-02-03 04:05:06.123456")))));
  EXPECT_EQ(ToHex(Key(*X, false, Stamp({2000, 2, 29, 23, 59, 59, 999999}))),
            ToHex(Key(*X, false, TJetValue(jdtDateTimeExt, Variant("2000-02-29 23:59:59.999999")))));
  const TSQLTimeStamp Bad[] = {
      {2001, 2, 30, 0, 0, 0, 0},  {2001, 4, 31, 0, 0, 0, 0},      {1900, 2, 29, 0, 0, 0, 0},
      {0, 1, 1, 0, 0, 0, 0},      {2001, 13, 1, 0, 0, 0, 0},      {2001, 1, 1, 24, 0, 0, 0},
      {2001, 1, 1, 0, 0, 0, 1000000},
  };
  for (const TSQLTimeStamp& TS : Bad) {
    SCOPED_TRACE(testing::Message() << TS.Year << "-" << TS.Month << "-" << TS.Day << " "
                                    << TS.Hour << " " << TS.Fraction);
    EXPECT_THROW(Key(*X, true, Stamp(TS)), EConvertError);
  }
}

// Keys of numbers sort as the numbers do, in both directions and across
// signs (fixed random start).
TEST(IndexKeysTypes, NumericOrder) {
  std::mt19937_64 Rng(20240611);
  struct Gen {
    uint8_t Type;
    std::function<Variant()> Make;
    std::function<double(const Variant&)> Num;
  };
  std::uniform_int_distribution<int64_t> Any;
  std::uniform_real_distribution<double> Real(-1e6, 1e6);
  const Gen Gens[] = {
      {jdtInteger, [&] { return Variant(static_cast<int16_t>(Any(Rng))); }, [](const Variant& V) { return double(V.AsInteger()); }},
      {jdtLong, [&] { return Variant(static_cast<int32_t>(Any(Rng))); }, [](const Variant& V) { return double(V.AsInteger()); }},
      {jdtBigInt, [&] { return Variant(static_cast<int64_t>(Any(Rng) >> 12)); }, [](const Variant& V) { return double(V.AsInt64()); }},
      {jdtCurrency, [&] { return Variant(Currency{Any(Rng) >> 12}); }, [](const Variant& V) { return double(V.AsCurrency().Value); }},
      {jdtByte, [&] { return Variant(static_cast<uint8_t>(Any(Rng))); }, [](const Variant& V) { return double(V.AsInteger()); }},
      {jdtDouble, [&] { return Variant(Real(Rng)); }, [](const Variant& V) { return V.AsDouble(); }},
      {jdtSingle, [&] { return Variant(static_cast<float>(Real(Rng))); }, [](const Variant& V) { return V.AsDouble(); }},
      {jdtDateTime, [&] { return Variant::FromDate(Real(Rng) / 10); }, [](const Variant& V) { return V.AsDouble(); }},
  };
  for (const Gen& G : Gens) {
    auto C = Col(G.Type);
    for (int I = 0; I < 300; ++I) {
      Variant A = G.Make(), B = G.Make();
      const double NA = G.Num(A), NB = G.Num(B);
      for (bool Asc : {true, false}) {
        const TBytes KA = Key(*C, Asc, TJetValue(G.Type, A)), KB = Key(*C, Asc, TJetValue(G.Type, B));
        const int R = CompareKeyBytes(KA.data(), KA.size(), KB.data(), KB.size());
        const int Want = NA < NB ? -1 : NA > NB ? 1 : 0;
        ASSERT_EQ(R, Asc ? Want : -Want) << "type " << int(G.Type) << ": " << NA << " vs " << NB;
      }
    }
    // Null sorts first ascending and last descending.
    const TBytes N = Key(*C, true, TJetValue()), V = Key(*C, true, TJetValue(G.Type, G.Make()));
    EXPECT_LT(CompareKeyBytes(N.data(), N.size(), V.data(), V.size()), 0);
    const TBytes ND = Key(*C, false, TJetValue()), VD = Key(*C, false, TJetValue(G.Type, G.Make()));
    EXPECT_GT(CompareKeyBytes(ND.data(), ND.size(), VD.data(), VD.size()), 0);
  }
}

// The keys of the number and date types read back to the values they were
// built from, through the column's own codec, in both directions: ends of
// each type, zero of both signs, infinities and NaN included; a key too
// short or with another start byte reads as nothing.
TEST(IndexKeysTypes, NumberKeysReadBack) {
  const double Inf = HUGE_VAL, NaN = std::nan("");
  const struct {
    uint8_t Type;
    std::vector<Variant> Values;
  } Cases[] = {
      {jdtByte, {Variant(uint8_t(0)), Variant(uint8_t(1)), Variant(uint8_t(255))}},
      {jdtInteger, {Variant(int16_t(-32768)), Variant(int16_t(-1)), Variant(int16_t(0)), Variant(int16_t(32767))}},
      {jdtLong, {Variant(int32_t(INT32_MIN)), Variant(int32_t(-7)), Variant(int32_t(0)), Variant(int32_t(INT32_MAX))}},
      {jdtBigInt, {Variant(int64_t(INT64_MIN)), Variant(int64_t(-1)), Variant(int64_t(INT64_MAX))}},
      {jdtCurrency, {Variant(Currency{INT64_MIN}), Variant(Currency{-15000}), Variant(Currency{0}), Variant(Currency{INT64_MAX})}},
      {jdtDouble, {Variant(-Inf), Variant(-1.5), Variant(-0.0), Variant(0.0), Variant(5e-324), Variant(1e300), Variant(Inf), Variant(NaN), Variant(-NaN)}},
      {jdtSingle, {Variant(-HUGE_VALF), Variant(-1.25f), Variant(-0.0f), Variant(0.0f), Variant(3.4e38f), Variant(std::nanf(""))}},
      {jdtDateTime, {Variant::FromDate(-657434.0), Variant::FromDate(-0.5), Variant::FromDate(0.0), Variant::FromDate(43624.25), Variant::FromDate(2958465.99999)}},
  };
  for (const auto& K : Cases) {
    auto C = Col(K.Type);
    ASSERT_GT(TJetKeyBuilder::DecodableWidth(*C), 0u);
    for (bool Asc : {true, false}) {
      for (const Variant& V : K.Values) {
        SCOPED_TRACE("type " + std::to_string(K.Type) + (Asc ? " asc " : " desc ") + V.AsString());
        const TBytes One = Key(*C, Asc, TJetValue(K.Type, V));
        uint8_t Image[TJetKeyBuilder::kMaxDecodableWidth] = {};
        ASSERT_NO_FATAL_FAILURE(ReadBackBeforeNull(*C, Asc, TJetValue(K.Type, V), Image));
        TJetValue Read;
        C->ReadValueInto(TBytes(Image, Image + TJetKeyBuilder::DecodableWidth(*C)), false, Read);
        // A whole number's key is written straight from the number too.
        const bool Whole = K.Type == jdtByte || K.Type == jdtInteger || K.Type == jdtLong ||
                           K.Type == jdtBigInt || K.Type == jdtCurrency;
        if (Whole) {
          TBytes Direct{Asc ? uint8_t(0x7F) : uint8_t(0x80)};
          TJetKeyBuilder::EncodeWholeNumber(
              K.Type, K.Type == jdtCurrency ? V.AsCurrency().Value : V.AsInt64(), Asc, Direct);
          EXPECT_EQ(ToHex(Direct), ToHex(One));
        }
        if (K.Type == jdtCurrency) {
          EXPECT_EQ(Read.Value.AsCurrency().Value, V.AsCurrency().Value);
        } else if (K.Type == jdtByte || K.Type == jdtInteger || K.Type == jdtLong || K.Type == jdtBigInt) {
          EXPECT_EQ(Read.Value.AsInt64(), V.AsInt64());
        } else {
          // Bit for bit: the sign of a NaN included; a zero is 0 whatever
          // its sign.
          const double A = Read.Value.AsDouble(), B = V.AsDouble() == 0.0 ? 0.0 : V.AsDouble();
          EXPECT_EQ(std::memcmp(&A, &B, sizeof A), 0) << A << " / " << B;
        }
        bool Null = true;
        // Cut short, or led by the other direction's start byte.
        const uint8_t* Q = One.data();
        EXPECT_FALSE(TJetKeyBuilder::DecodeColumn(*C, Asc ? 1 : 0, Q, Q + One.size() - 1, Null, Image));
        Q = One.data();
        EXPECT_FALSE(TJetKeyBuilder::DecodeColumn(*C, Asc ? 0 : 1, Q, Q + One.size(), Null, Image));
      }
    }
  }
  for (uint8_t Type : {jdtText, jdtBinary, jdtGuid, jdtBoolean, jdtDateTimeExt})
    EXPECT_EQ(TJetKeyBuilder::DecodableWidth(*Col(Type)), 0u) << int(Type);
}

// A Decimal key reads back to the value the row stores, in both directions
// and in both key forms (the legacy one marks the sign alone; the other
// inverts the marker with the magnitude): signs, zero, the ends of the
// precision; a key written straight from the value's parts is the same.
// A cut key, a marker of neither form and a calculated column read as
// nothing.
TEST(IndexKeysTypes, DecimalKeysReadBack) {
  TJetFormat Ace14(jtJet14);
  ASSERT_FALSE(Ace14.LegacyNumericIndexes);
  const struct {
    int32_t Precision, Scale;
    std::vector<std::string> Values;
  } Cases[] = {
      {10, 2, {"0", "-0", "0.01", "-0.01", "1.5", "-1.5", "99999999.99", "-99999999.99"}},
      {28, 0, {"1", "-1", "9999999999999999999999999999", "-9999999999999999999999999999"}},
      {28, 28, {"0.0000000000000000000000000001", "-0.9999999999999999999999999999"}},
  };
  for (TJetFormat* F : {&Jet4(), &Ace14}) {
    for (const auto& K : Cases) {
      auto C = Col(jdtNumeric);
      C->Format = F;
      C->Precision = K.Precision;
      C->Scale = K.Scale;
      ASSERT_EQ(TJetKeyBuilder::DecodableWidth(*C), 17u);
      for (bool Asc : {true, false}) {
        for (const std::string& Text : K.Values) {
          SCOPED_TRACE(std::string(F->LegacyNumericIndexes ? "legacy " : "") +
                       (Asc ? "asc " : "desc ") + Text);
          const TJetValue V(jdtNumeric, Variant(Text));
          TJetValue Stored;
          C->ReadValueInto(C->EncodeDecimal(V, true), true, Stored);
          uint8_t Image[TJetKeyBuilder::kMaxDecodableWidth] = {};
          ASSERT_NO_FATAL_FAILURE(ReadBackBeforeNull(*C, Asc, V, Image));
          TJetValue Read;
          C->ReadValueInto(TBytes(Image, Image + 17), false, Read);
          EXPECT_EQ(Read.GetAsDecimalText(), Stored.GetAsDecimalText());
          bool Null = true;
          const TBytes One = Key(*C, Asc, V);
          // The parts: the sign and the count of units, big-endian in the
          // stored image after its sign byte.
          const TBytes Image17 = C->EncodeDecimal(V, false);
          uint64_t High = 0, Low = 0;
          for (size_t I = 0; I < 8; ++I) {
            High = High << 8 | Image17[1 + I];
            Low = Low << 8 | Image17[9 + I];
          }
          TBytes Direct{Asc ? uint8_t(0x7F) : uint8_t(0x80)};
          TJetKeyBuilder::EncodeDecimalUnits(*C, (Image17[0] & 0x80) != 0, High, Low, Asc, Direct);
          EXPECT_EQ(ToHex(Direct), ToHex(One));
          const uint8_t* Q = One.data();
          EXPECT_FALSE(TJetKeyBuilder::DecodeColumn(*C, Asc ? 1 : 0, Q, Q + One.size() - 1, Null, Image));
          TBytes Marked = One;
          Marked[1] = 0x42;
          Q = Marked.data();
          EXPECT_FALSE(TJetKeyBuilder::DecodeColumn(*C, Asc ? 1 : 0, Q, Q + Marked.size(), Null, Image));
        }
      }
    }
  }
  auto Calculated = Col(jdtNumeric);
  Calculated->IsCalculated = true;
  EXPECT_EQ(TJetKeyBuilder::DecodableWidth(*Calculated), 0u);
}

// The key of a value is the key of what its row stores: a row's entries are
// found again (for a delete, a check, a unique key) by the value read back
// from the row. Zeros given with a minus sign, as text, as a float and as a
// packed decimal, in both directions and both Decimal key forms; a zero of
// either sign is the one zero, stored and keyed as 0.
TEST(IndexKeysTypes, KeysAreThoseOfTheStoredValue) {
  TJetFormat Ace14(jtJet14);
  const std::vector<Variant> Zeros = {Variant("-0"),  Variant("-0.00"), Variant("-0.0000"),
                                      Variant(-0.0),  Variant(-0.0f),   VarFMTBcdCreate(StrToBcd("-0.00")),
                                      Variant::FromDecimal(StrToBcd("-0")), Variant(int32_t(0))};
  const struct {
    uint8_t Type;
    int32_t Precision, Scale;
    TJetFormat* Format;
  } Columns[] = {
      {jdtNumeric, 18, 4, &Jet4()}, {jdtNumeric, 18, 4, &Ace14}, {jdtNumeric, 28, 0, &Ace14},
      {jdtCurrency, 0, 0, &Jet4()}, {jdtInteger, 0, 0, &Jet4()}, {jdtLong, 0, 0, &Jet4()},
      {jdtBigInt, 0, 0, &Ace14},    {jdtDouble, 0, 0, &Jet4()},  {jdtSingle, 0, 0, &Jet4()},
  };
  for (const auto& K : Columns) {
    auto C = Col(K.Type);
    C->Format = K.Format;
    C->Precision = K.Precision;
    C->Scale = K.Scale;
    for (const Variant& V : Zeros) {
      SCOPED_TRACE("type " + std::to_string(K.Type) + " scale " + std::to_string(K.Scale) +
                   " value " + V.AsString());
      const TJetValue Given(K.Type, V);
      TJetValue Stored;
      C->ReadValueInto(C->WriteValue(Given, 4096, true), true, Stored);
      for (bool Asc : {true, false})
        EXPECT_EQ(ToHex(Key(*C, Asc, Given)), ToHex(Key(*C, Asc, Stored))) << (Asc ? "asc" : "desc");
      if (K.Type == jdtNumeric || K.Type == jdtDouble || K.Type == jdtSingle) {
        // Stored without a sign: the row reads as 0 everywhere.
        EXPECT_EQ(ToHex(C->WriteValue(Given, 4096, true)),
                  ToHex(C->WriteValue(TJetValue(K.Type, Variant("0")), 4096, true)));
      }
    }
  }
}

TEST(IndexKeysTypes, Errors) {
  auto Memo = Col(jdtMemo);
  TBytes Out;
  try {
    TJetKeyBuilder::EncodeColumn(*Memo, 1, TJetValue(jdtMemo, Variant("x")), Out);
    ADD_FAILURE() << "no error";
  } catch (const EJetError& E) {
    EXPECT_STREQ(E.what(), "Unrecognized data type 12");
  }
  auto Text = Col(jdtText);
  try {
    TJetKeyBuilder::FixedValueBytes(*Text, TJetValue(jdtText, Variant("x")));
    ADD_FAILURE() << "no error";
  } catch (const EJetError& E) {
    EXPECT_STREQ(E.what(), "Unknown index column type $0A");
  }
  auto Bin = Col(jdtBinary);
  try {
    TJetKeyBuilder::EncodeColumn(*Bin, 1, TJetValue(jdtBinary, Variant(int32_t(5))), Out);
    ADD_FAILURE() << "no error";
  } catch (const EVariantTypeCastError& E) {
    EXPECT_STREQ(E.what(), "Invalid variant type cast");
  }
  // A null is written even for a type without a key encoding.
  Out.clear();
  TJetKeyBuilder::EncodeColumn(*Memo, 1, TJetValue(), Out);
  EXPECT_EQ(ToHex(Out), "00");
}

TEST(IndexKeysTypes, BinaryFromBlob) {
  auto C = Col(jdtBinary);
  Ref<TBlob> B = MakeRef<TBlob>();
  B->SetAsBytes(Hex("0A 0B"));
  Variant BV;
  B->ToVariant(BV);
  TJetValue V(jdtBinary, BV);
  EXPECT_EQ(ToHex(Key(*C, true, V)), "7F 0A 0B 00 00 00 00 00 00 02");
}

// ---------------------------------------------------------------------------
// Keys of several columns

TEST(IndexKeysCreateKey, ColumnsInIndexOrderAndPrefixes) {
  auto Id = Col(jdtLong, "Id");
  auto Name = Col(jdtText, "Name", joGeneralLegacy);
  TJetIndexColumns Cols{{Name.get(), 1}, {Id.get(), 0}};
  TJetColumnSet Row;
  Row.AddInteger("ID", 7);  // names are found ignoring case
  Row.AddText("name", "e");
  TJetKeyBuilder B;
  EXPECT_EQ(ToHex(B.CreateKey(Cols, &Row)), "7F 51 01 00 80 7F FF FF F8");
  // Only the leading column: a prefix of the full key.
  TJetColumnSet Lead;
  Lead.AddText("Name", "e");
  EXPECT_EQ(ToHex(B.CreateKey(Cols, &Lead)), "7F 51 01 00");
  // A set without the first index column gives no key bytes.
  TJetColumnSet Second;
  Second.AddInteger("Id", 7);
  EXPECT_TRUE(B.CreateKey(Cols, &Second).empty());
  // A named entry without a value is null.
  TJetColumnSet WithNull;
  WithNull.AddName("Name");
  WithNull.AddInteger("Id", 7);
  EXPECT_EQ(ToHex(B.CreateKey(Cols, &WithNull)), "00 80 7F FF FF F8");
  EXPECT_TRUE(B.CreateKey(Cols, nullptr).empty());
  TJetColumnSet Empty;
  EXPECT_TRUE(B.CreateKey(Cols, &Empty).empty());
  // A failed key leaves nothing behind for the next one.
  auto Memo = Col(jdtMemo, "M");
  TJetIndexColumns Bad{{Id.get(), 1}, {Memo.get(), 1}};
  TJetColumnSet BadRow;
  BadRow.AddInteger("Id", 1);
  BadRow.AddText("M", "x");
  EXPECT_THROW(B.CreateKey(Bad, &BadRow), EJetError);
  EXPECT_EQ(ToHex(B.CreateKey(Cols, &Lead)), "7F 51 01 00");
}

// ---------------------------------------------------------------------------
// Key shapes

namespace {

// A column of an index, with the sort order its text keys are built in.
std::unique_ptr<TJetColumn> KeyColumn(uint8_t Type, TJetSortOrderType Sort) {
  auto C = Col(Type, "C", Sort);
  C->SortOrder = Sort == joGeneral97 ? General97SortOrder
                                     : Sort == joGeneralLegacy ? GeneralLegacySortOrder : GeneralSortOrder;
  return C;
}

std::u16string RandomText(std::mt19937& Rng, bool Surrogates) {
  // Letters, accents, a hyphen (unprintable in the General orders), a
  // character with an extension code, blanks, and surrogate pairs.
  static const std::u16string Plain = u"aAzZ09 -e\u00E9\u00DF\u00C4\u3041\u02B9!";
  std::u16string S;
  const int32_t N = static_cast<int32_t>(Rng() % 12);
  for (int32_t I = 0; I < N; ++I) {
    if (Surrogates && Rng() % 3 == 0) {
      S += static_cast<char16_t>(0xD800 + Rng() % 0x400);
      S += static_cast<char16_t>(0xDC00 + Rng() % 0x400);
    } else {
      S += Plain[Rng() % Plain.size()];
    }
  }
  return S;
}

TJetValue RandomValue(uint8_t Type, std::mt19937& Rng, bool Surrogates) {
  if (Rng() % 5 == 0) return TJetValue();
  switch (Type) {
    case jdtText: return TJetValue(jdtText, Variant(Utf16ToUtf8(RandomText(Rng, Surrogates))));
    case jdtDateTime: return TJetValue(jdtDateTime, Variant(double(int32_t(Rng() % 200000) - 100000) / 7));
    case jdtInteger: return TJetValue(jdtInteger, Variant(int32_t(Rng() % 65536) - 32768));
    default: return TJetValue(jdtLong, Variant(int32_t(Rng())));
  }
}

}  // namespace

// The shape of an index's keys takes the key of every row and no bytes
// that an entry-end mark lost or set at a wrong place would give: two
// keys with the row id between them as one, or a key cut short or with a
// byte more. Text keys in every sort order and direction, with the 00
// bytes that the weights of surrogates hold, and keys of two columns.
TEST(IndexKeysShape, TakesRowKeysAndNoMergedOrCutKeys) {
  struct TCase {
    const char* What;
    std::vector<std::tuple<uint8_t, TJetSortOrderType, bool>> Columns;  // type, order, ascending
    bool Surrogates;
  };
  const TCase Cases[] = {
      {"Long", {{jdtLong, joGeneral, true}}, false},
      {"Long descending", {{jdtLong, joGeneral, false}}, false},
      {"Date/Time", {{jdtDateTime, joGeneral, true}}, false},
      {"Integer and Long", {{jdtInteger, joGeneral, true}, {jdtLong, joGeneral, false}}, false},
      {"General text", {{jdtText, joGeneral, true}}, false},
      {"General text descending", {{jdtText, joGeneral, false}}, false},
      {"General legacy text", {{jdtText, joGeneralLegacy, true}}, false},
      {"General 97 text", {{jdtText, joGeneral97, true}}, false},
      {"General 97 text descending", {{jdtText, joGeneral97, false}}, false},
      {"General text and Long", {{jdtText, joGeneral, true}, {jdtLong, joGeneral, true}}, false},
      {"General 97 text descending and Long", {{jdtText, joGeneral97, false}, {jdtLong, joGeneral, true}}, false},
      {"two General texts", {{jdtText, joGeneral, true}, {jdtText, joGeneralLegacy, false}}, false},
      {"General text with surrogates", {{jdtText, joGeneral, true}}, true},
      {"General text descending with surrogates, and Long",
       {{jdtText, joGeneral, false}, {jdtLong, joGeneral, true}}, true},
      {"two legacy texts with surrogates", {{jdtText, joGeneralLegacy, true}, {jdtText, joGeneralLegacy, true}}, true},
  };
  const TBytes RowId = Hex("00 00 2A 05");
  std::mt19937 Rng(20261214);
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.What);
    std::vector<std::unique_ptr<TJetColumn>> Owned;
    TJetIndexColumns Columns;
    for (const auto& [Type, Sort, Asc] : C.Columns) {
      Owned.push_back(KeyColumn(Type, Sort));
      Columns.push_back({Owned.back().get(), static_cast<uint8_t>(Asc ? 1 : 0)});
    }
    TJetKeyShape Shape;
    Shape.Build(Columns);
    std::vector<TBytes> Keys;
    for (int32_t N = 0; N < 300; ++N) {
      TBytes K;
      for (const TJetIndexColumn& IC : Columns)
        TJetKeyBuilder::EncodeColumn(*IC.Column, IC.Flags, RandomValue(IC.Column->TypeCode, Rng, C.Surrogates), K);
      Keys.push_back(K);
    }
    for (size_t N = 0; N < Keys.size(); ++N) {
      const TBytes& K = Keys[N];
      SCOPED_TRACE(ToHex(K));
      EXPECT_TRUE(Shape.Fits(K.data(), K.size()));
      // Two entries read as one: the first's key, its row id, the next key.
      TBytes Merged = K;
      Merged.insert(Merged.end(), RowId.begin(), RowId.end());
      const TBytes& Next = Keys[(N + 1) % Keys.size()];
      Merged.insert(Merged.end(), Next.begin(), Next.end());
      EXPECT_FALSE(Shape.Fits(Merged.data(), Merged.size()));
      // A key with a byte more.
      TBytes Longer = K;
      Longer.push_back(0x7F);
      EXPECT_FALSE(Shape.Fits(Longer.data(), Longer.size()));
      // Cut short (a surrogate's weight may end a shorter text).
      if (!C.Surrogates)
        for (size_t Cut = 0; Cut < K.size(); ++Cut) EXPECT_FALSE(Shape.Fits(K.data(), Cut)) << Cut;
    }
  }
}

// The shape takes the key of a value of every type whose keys have one
// length, in either direction, and not one byte less or more.
TEST(IndexKeysShape, FixedWidthsAreThoseOfTheEncodings) {
  const std::pair<uint8_t, Variant> Cases[] = {
      {jdtBoolean, Variant(true)},
      {jdtByte, Variant(uint8_t(0xC3))},
      {jdtInteger, Variant(int16_t(-2))},
      {jdtLong, Variant(int32_t(-1))},
      {jdtComplex, Variant(int32_t(5))},
      {jdtSingle, Variant(1.0f)},
      {jdtCurrency, Variant(Currency{12345})},
      {jdtBigInt, Variant(int64_t(1) << 40)},
      {jdtDouble, Variant(-1.0)},
      {jdtDateTime, Variant::FromDate(2.5)},
      {jdtNumeric, Variant("-1.5")},
      {jdtGuid, Variant("{00112233-4455-6677-8899-AABBCCDDEEFF}")},
      {jdtDateTimeExt, Variant("2001-02-03 04:05:06.1234567")},
  };
  for (const auto& [Type, Value] : Cases) {
    auto C = Col(Type);
    C->Precision = 10;
    C->Scale = 2;
    for (const bool Asc : {true, false}) {
      SCOPED_TRACE(std::to_string(Type) + (Asc ? " ascending" : " descending"));
      TJetKeyShape Shape;
      Shape.Build(TJetIndexColumns{{C.get(), static_cast<uint8_t>(Asc ? 1 : 0)}});
      TBytes K = Key(*C, Asc, TJetValue(Type, Value));
      EXPECT_TRUE(Shape.Fits(K.data(), K.size()));
      EXPECT_FALSE(Shape.Fits(K.data(), K.size() - 1));
      K.push_back(0);
      EXPECT_FALSE(Shape.Fits(K.data(), K.size()));
      const TBytes Null = Key(*C, Asc, TJetValue());
      EXPECT_TRUE(Shape.Fits(Null.data(), Null.size()));
    }
  }
}

// Keys of a column whose bytes cannot be told apart are taken as they
// are, with whatever follows: a Binary column, a text of a sort order
// without collation here.
TEST(IndexKeysShape, ColumnsItCannotReadTakeAnyBytes) {
  auto Id = KeyColumn(jdtLong, joGeneral);
  auto Bin = KeyColumn(jdtBinary, joGeneral);
  auto Other = KeyColumn(jdtText, joGeneral);
  Other->SortOrder = TJetSortOrder{1036, 0};
  const TBytes Bytes = Hex("7F 80 00 00 01 7F 12 34 00 99");
  for (TJetColumn* Open : {Bin.get(), Other.get()}) {
    TJetKeyShape Shape;
    Shape.Build(TJetIndexColumns{{Id.get(), 1}, {Open, 1}});
    EXPECT_TRUE(Shape.Fits(Bytes.data(), Bytes.size()));
    // The columns before it are still read.
    EXPECT_FALSE(Shape.Fits(Bytes.data(), 4));
  }
  TJetKeyShape None;
  None.Build(TJetIndexColumns{});
  EXPECT_TRUE(None.Fits(Bytes.data(), Bytes.size()));
}

// The shapes of text keys rest on the character tables: no General 97
// weight byte below 10 and no accent nibble 0; no 00 in a General or
// General legacy weight but the second byte of a surrogate's, whose first
// byte is B0 to B8.
TEST(IndexKeysShape, TablesKeepTheBytesTextKeysAreReadBy) {
  for (int32_t C = 0; C < 0x10000; ++C) {
    const TJetCharHandler& H = GetCharHandler(joGeneral97, static_cast<char16_t>(C));
    for (int32_t I = 0; I < H.WeightLength; ++I) EXPECT_GE(H.Weight[I], 0x10) << C;
    if (H.ExtraWeightLength > 0) EXPECT_NE(H.ExtraWeight[0] & 0x0F, 0) << C;
    for (TJetSortOrderType Sort : {joGeneral, joGeneralLegacy}) {
      const TJetCharHandler& G = GetCharHandler(Sort, static_cast<char16_t>(C));
      const bool Surrogate = C >= 0xD800 && C <= 0xDFFF;
      if (Surrogate) {
        ASSERT_EQ(G.WeightLength, 2) << C;
        EXPECT_GE(G.Weight[0], 0xB0) << C;
        EXPECT_LE(G.Weight[0], 0xB8) << C;
      } else {
        for (int32_t I = 0; I < G.WeightLength; ++I) EXPECT_NE(G.Weight[I], 0) << C;
      }
      for (int32_t I = 0; I < G.ExtraWeightLength; ++I) EXPECT_NE(G.ExtraWeight[I], 0) << C;
      for (int32_t I = 0; I < G.UnprintableWeightLength; ++I) EXPECT_NE(G.UnprintableWeight[I], 0) << C;
    }
  }
}

// ---------------------------------------------------------------------------
// Entries

TEST(IndexKeysEntries, OrderAndTypes) {
  auto K = [](const char* H, int32_t Page, int32_t Row) {
    return TJetEntry::Create(Hex(H), MakeRowId(Page, Row));
  };
  EXPECT_EQ(CompareEntryKeys(*K("01 02", 1, 0), *K("01 02 03", 1, 0)), -1);
  EXPECT_EQ(CompareEntryKeys(*K("01 03", 1, 0), *K("01 02 03", 1, 0)), 1);
  EXPECT_EQ(CompareEntryKeys(*K("FF", 1, 0), *K("7F", 1, 0)), 1);  // unsigned
  EXPECT_EQ(CompareEntries(*K("01", 5, 1), *K("01", 5, 2)), -1);
  EXPECT_EQ(CompareEntries(*K("01", 6, 0), *K("01", 5, 9)), 1);
  // Search entries with the marker row ids bracket every row of their key.
  auto Lo = TJetEntry::Create(Hex("01"), FirstRowId), Hi = TJetEntry::Create(Hex("01"), LastRowId);
  EXPECT_EQ(Lo->EntryType, jeFIRST_VALID);
  EXPECT_EQ(Hi->EntryType, jeLAST_VALID);
  EXPECT_EQ(CompareEntries(*Lo, *K("01", 0, 0)), -1);
  EXPECT_EQ(CompareEntries(*Hi, *K("01", 0x7FFFFF, 255)), 1);
  EXPECT_EQ(CompareEntries(*Hi, *K("01 00", 0, 0)), -1);
  // The markers sort before and after everything.
  EXPECT_EQ(CompareEntries(*FirstIndexEntry(), *K("00", 0, 0)), -1);
  EXPECT_EQ(CompareEntries(*LastIndexEntry(), *K("FF FF", 0, 0)), 1);
  EXPECT_EQ(CompareEntries(*FirstIndexEntry(), *LastIndexEntry()), -1);
  EXPECT_EQ(CompareEntries(*LastIndexEntry(), *LastIndexEntry()), 0);
  EXPECT_TRUE(SameEntry(*K("01", 2, 3), *K("01", 2, 3)));
  EXPECT_FALSE(SameEntry(*K("01", 2, 3), *K("01", 2, 4)));
  EXPECT_FALSE(SameEntryKeys(*K("01", 2, 3), *K("01 00", 2, 3)));
  try {
    TJetEntry E(TBytes{}, MakeRowId(3, 4));
    ADD_FAILURE() << "no error";
  } catch (const EJetError& E) {
    EXPECT_STREQ(E.what(), "Values are null for valid entry");
  }
  EXPECT_EQ(TJetEntry(TBytes{}, FirstRowId).EntryType, jeALWAYS_FIRST);
  EXPECT_EQ(TJetEntry(TBytes{}, LastRowId).EntryType, jeALWAYS_LAST);
}

TEST(IndexKeysEntries, FromPageAndForParent) {
  TJetByteBuffer B(0, joLITTLE_ENDIAN);
  B.PutBytes(Hex("7F 80 00 00 01  01 02 03  04  7F 05  00 00 09  02  00 00 01 00"));
  B.Rewind();
  auto Leaf = TJetEntry::CreateFromPage(B, 9, true);
  EXPECT_EQ(ToHex(Leaf->Key), "7F 80 00 00 01");
  EXPECT_EQ(Leaf->RowId.Page, 0x010203);
  EXPECT_EQ(Leaf->RowId.Row, 4);
  EXPECT_EQ(Leaf->StoredSize(), 9);
  auto Node = TJetEntry::CreateFromPage(B, 10, false);
  EXPECT_EQ(ToHex(Node->Key), "7F 05");
  EXPECT_EQ(Node->RowId.Page, 9);
  EXPECT_EQ(Node->RowId.Row, 2);
  EXPECT_EQ(Node->ChildPage, 256);
  EXPECT_EQ(Node->StoredSize(), 10);
  auto Parent = TJetEntry::CopyForParent(*Leaf, 77);
  EXPECT_FALSE(Parent->IsLeaf);
  EXPECT_EQ(Parent->Key, Leaf->Key);
  EXPECT_EQ(Parent->ChildPage, 77);
  EXPECT_EQ(Parent->StoredSize(), 13);
  // Lengths too short for the row id, or past the data, are refused.
  B.SetPos(0);
  EXPECT_THROW(TJetEntry::CreateFromPage(B, 3, true), EJetError);
  EXPECT_THROW(TJetEntry::CreateFromPage(B, 7, false), EJetError);
  EXPECT_THROW(TJetEntry::CreateFromPage(B, 20, true), EJetError);
  EXPECT_THROW(TJetEntry::CreateFromPage(B, -1, true), EJetError);
}

// ---------------------------------------------------------------------------
// Keys stored by Access in the sample files
//
// A small reader of its own walks each index's leaf pages straight from the
// file, and every stored entry is compared with the key built from the row
// it points to.

namespace {

struct TRawReader {
  TJetDatabase& Db;
  const TJetFormat& F;
  std::unique_ptr<TJetByteBuffer> Page;

  explicit TRawReader(TJetDatabase& D) : Db(D), F(*D.Format), Page(D.PageChannel->NewPageBuffer()) {}

  TBytes ReadPage(int32_t N) {
    Db.PageChannel->ReadPage(*Page, N);
    return TBytes(Page->Data(), Page->Data() + F.PageSize);
  }

  TBytes ReadTdef(int32_t First) {
    TBytes R = ReadPage(First);
    std::set<int32_t> Seen{First};
    int32_t Next;
    std::memcpy(&Next, R.data() + F.OffsetNextTdefPage, 4);
    while (Next != 0 && Seen.insert(Next).second) {
      TBytes P = ReadPage(Next);
      R.insert(R.end(), P.begin() + 8, P.end());
      std::memcpy(&Next, P.data() + F.OffsetNextTdefPage, 4);
    }
    return R;
  }

  // Entries of one index page with the prefix put back.
  static std::vector<TBytes> PageEntries(const TBytes& P, const TJetFormat& F) {
    std::vector<TBytes> R;
    const int32_t PrefixLen = P[F.IndexOffsetPrefixLength] | (P[F.IndexOffsetPrefixLength + 1] << 8);
    const size_t Area = static_cast<size_t>(F.IndexOffsetEntryMask + F.IndexEntryMaskSize);
    TBytes Prefix;
    size_t Start = 0;
    for (int32_t I = 0; I < F.IndexEntryMaskSize; ++I)
      for (int J = 0; J < 8; ++J) {
        if (!(P[static_cast<size_t>(F.IndexOffsetEntryMask + I)] & (1 << J))) continue;
        const size_t End = static_cast<size_t>(8 * I + J);
        if (End < Start || Area + End > P.size()) throw EJetError("bad index page");
        TBytes E(P.begin() + static_cast<ptrdiff_t>(Area + Start), P.begin() + static_cast<ptrdiff_t>(Area + End));
        if (R.empty()) {
          Prefix.assign(E.begin(), E.begin() + std::min<size_t>(E.size(), static_cast<size_t>(PrefixLen)));
        } else {
          E.insert(E.begin(), Prefix.begin(), Prefix.end());
        }
        R.push_back(std::move(E));
        Start = End;
      }
    return R;
  }
};

struct TCheckResult {
  int64_t Entries = 0;
  int64_t Verified = 0;
  std::vector<std::string> Problems;
};

int32_t Le32(const TBytes& B, size_t P) {
  if (P + 4 > B.size()) throw EJetError("short table definition");
  int32_t V;
  std::memcpy(&V, B.data() + P, 4);
  return V;
}
int32_t Le16(const TBytes& B, size_t P) {
  if (P + 2 > B.size()) throw EJetError("short table definition");
  return static_cast<int16_t>(B[P] | (B[P + 1] << 8));
}

void CheckTable(TJetDatabase& Db, TJetTable& T, TCheckResult& Res) {
  const TJetFormat& F = *Db.Format;
  TRawReader R(Db);
  const TBytes Tdef = R.ReadTdef(T.DefinitionPage);
  const int32_t ColumnCount = Le16(Tdef, static_cast<size_t>(F.OffsetColumnCount));
  const int32_t RealCount = Le32(Tdef, static_cast<size_t>(F.OffsetIndexCount));
  size_t Pos = static_cast<size_t>(F.TdefHeaderSize + RealCount * F.IndexEntrySize +
                                   ColumnCount * F.ColumnBlockSize);
  for (int32_t I = 0; I < ColumnCount; ++I) {
    const int32_t Len = F.NameLengthSize == 1 ? Tdef.at(Pos) : static_cast<uint16_t>(Le16(Tdef, Pos));
    Pos += static_cast<size_t>(F.NameLengthSize + Len);
  }
  auto RowState = T.CreateRowState();
  for (int32_t X = 0; X < RealCount; ++X) {
    Pos += static_cast<size_t>(F.IndexSkipBeforeColumns);
    TJetIndexColumns Cols;
    for (int S = 0; S < 10; ++S, Pos += 3) {
      const int32_t Number = Le16(Tdef, Pos);
      if (Number == -1) continue;
      TJetColumn* C = T.Columns->FindByNumber(Number);
      if (!C) throw EJetError("index column %d missing", {Number});
      Cols.push_back({C, Tdef.at(Pos + 2)});
    }
    Pos += 4;
    const int32_t Root = Le32(Tdef, Pos);
    Pos += 4 + static_cast<size_t>(F.IndexSkipBeforeFlags) + 1 +
           static_cast<size_t>(F.IndexSkipAfterFlags > 0 ? F.IndexSkipAfterFlags + 1 : 0);
    // Down the first entries to the first leaf, then along the leaf chain.
    int32_t Page = Root;
    std::set<int32_t> Seen;
    TBytes P;
    for (;;) {
      if (!Seen.insert(Page).second) throw EJetError("index page loop");
      P = R.ReadPage(Page);
      if (P[0] == 0x04) break;
      if (P[0] != 0x03) throw EJetError("unexpected index page type %d", {int32_t(P[0])});
      auto E = TRawReader::PageEntries(P, F);
      Page = E.empty() ? Le32(P, static_cast<size_t>(F.IndexOffsetTailPage))
                       : (E[0][E[0].size() - 4] << 24 | E[0][E[0].size() - 3] << 16 |
                          E[0][E[0].size() - 2] << 8 | E[0][E[0].size() - 1]);
    }
    TJetKeyBuilder Builder;
    std::string Where = T.Name + " index " + std::to_string(X);
    for (;;) {
      for (const TBytes& E : TRawReader::PageEntries(P, F)) {
        ++Res.Entries;
        const size_t KLen = E.size() - 4;
        const TJetRowId Id = MakeRowId(E[KLen] << 16 | E[KLen + 1] << 8 | E[KLen + 2], E[KLen + 3]);
        const TBytes Stored(E.begin(), E.begin() + static_cast<ptrdiff_t>(KLen));
        try {
          auto Row = T.GetRow(*RowState, Id, nullptr);
          const TBytes Built = Builder.CreateKey(Cols, Row.get());
          if (Built == Stored) {
            ++Res.Verified;
          } else if (Res.Problems.size() < 20) {
            std::string Vals;
            for (auto& IC : Cols) {
              std::string V;
              if (!CatchAll([&] { V = Row->GetString(IC.Column->Name); })) V.assign(1, '?');
              Vals.append(" [").append(V).append("]");
            }
            Res.Problems.push_back(Where + Vals + "\n   stored " + ToHex(Stored) + "\n   built  " + ToHex(Built));
          }
        } catch (const std::exception& Ex) {
          if (Res.Problems.size() < 20)
            Res.Problems.push_back(Where + ": " + Ex.what() + "\n   stored " + ToHex(Stored));
        }
      }
      const int32_t Next = Le32(P, static_cast<size_t>(F.IndexOffsetNextPage));
      if (Next == 0) break;
      if (!Seen.insert(Next).second) throw EJetError("leaf page loop");
      P = R.ReadPage(Next);
      if (P[0] != 0x04) throw EJetError("leaf chain reaches a page of type %d", {int32_t(P[0])});
    }
  }
}

}  // namespace

TEST(IndexKeysSamples, StoredKeysAreRebuiltExactly) {
  ACCESS_REQUIRE_SAMPLES();
  // Entries whose row values the read path does not yet give back exactly,
  // so their keys cannot be rebuilt from them, by file (none at present).
  // When the read path is mended these counts fall to 0 and the test says so.
  const std::map<std::string, int64_t> KnownGaps{};
  int64_t Entries = 0, Verified = 0, Known = 0;
  std::ostringstream Report;
  for (const auto& Path : testdata::AllSampleFiles()) {
    SCOPED_TRACE(Path.string());
    TCheckResult Res;
    try {
      TJetDatabase Db;
      Db.Open(Path.string(), true);
      std::vector<TJetTable*> Tables{Db.CatalogTable};
      for (const std::string& N : Db.GetTableNames()) {
        TJetTable* T = Db.GetTable(N);
        if (T && T->GetTableType() != jtLinkedTable && !T->Is<TJetLinkedTable>()) Tables.push_back(T);
      }
      for (TJetTable* T : Tables) CheckTable(Db, *T, Res);
    } catch (const EJetError& E) {
      const std::string M = E.what();
      if (M.find("not supported") != std::string::npos) continue;  // encrypted and MSISAM files
      Res.Problems.push_back(std::string("error: ") + E.what());
    }
    Entries += Res.Entries;
    Verified += Res.Verified;
    const auto Gap = KnownGaps.find(Path.filename().string());
    const int64_t Allowed = Gap == KnownGaps.end() ? 0 : Gap->second;
    Known += std::min(Allowed, Res.Entries - Res.Verified);
    if (Res.Entries - Res.Verified != Allowed) {
      Report << Path.filename().string() << ": " << Res.Verified << "/" << Res.Entries << "\n";
      for (auto& P : Res.Problems) Report << "  " << P << "\n";
    }
  }
  EXPECT_EQ(Report.str(), "");
  EXPECT_EQ(Verified + Known, Entries);
  EXPECT_GT(Entries, 7000);
  std::printf("index entries verified: %lld/%lld (%lld of the read path's known gaps)\n",
              static_cast<long long>(Verified), static_cast<long long>(Entries),
              static_cast<long long>(Known));
}

// The words TJetStrideMarks makes hold the marks set one by one: every
// step from one bit to past a word, starting within and across words,
// a single mark and runs that end within a word or on its last bit.
TEST(IndexEntryMarks, StrideMarksAreTheMarksSetOneByOne) {
  for (uint64_t Step = 1; Step <= 70; ++Step)
    for (const uint64_t First : {uint64_t{1}, uint64_t{9}, uint64_t{63}, uint64_t{64}, uint64_t{130}})
      for (const uint64_t Count : {uint64_t{1}, uint64_t{2}, uint64_t{7}, uint64_t{64}, uint64_t{300}}) {
        SCOPED_TRACE("step " + std::to_string(Step) + ", first " + std::to_string(First) + ", count " +
                     std::to_string(Count));
        const uint64_t Last = First + (Count - 1) * Step;
        std::vector<uint64_t> Expected(Last / 64 + 1, 0);
        for (uint64_t M = First; M <= Last; M += Step) Expected[M / 64] |= uint64_t{1} << (M % 64);
        std::vector<uint64_t> Made(Expected.size(), 0);
        std::vector<uint64_t> Seen;
        for (TJetStrideMarks Marks(First, Step, Last); !Marks.Done();) {
          const uint64_t W = Marks.Word();
          ASSERT_LT(W, Made.size());
          Seen.push_back(W);
          Made[W] = Marks.TakeWord();
        }
        EXPECT_EQ(Made, Expected);
        // Each word holding a mark is made once, in order; no other is.
        for (size_t I = 1; I < Seen.size(); ++I) EXPECT_LT(Seen[I - 1], Seen[I]);
        for (size_t W = 0; W < Expected.size(); ++W)
          EXPECT_EQ(std::count(Seen.begin(), Seen.end(), W), Expected[W] != 0 ? 1 : 0);
      }
}
