// The column value codec: stored bytes to values and back, checked against
// values computed by Python (CodecGolden.inc) and the stored forms Access uses.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>

#include "common/TestTools.h"
#include "core/CREncoding.h"
#include "core/CRTimeStamp.h"
#include "rtl/Currency.h"
#include "rtl/FormatSettings.h"
#include "jet/JetFormat.h"
#include "jet/JetTable.Column.h"
#include "rtl/Bcd.h"
#include "rtl/DateUtils.h"

using namespace ax;
using testtools::BytesOfHex;

namespace {

struct GoldenNumber { int Code; const char* Hex; const char* Text; };
struct GoldenText { const char* Hex; const char* Text; };
struct GoldenDecimal { int Scale; const char* Hex; const char* Text; };
struct GoldenStamp { const char* Hex; const char* Text; };
struct GoldenDate { const char* Hex; int Y, Mo, D, H, Mi, S; };

#include "jet/CodecGolden.inc"

// A format with its text encoding chosen, as an open database has it.
std::unique_ptr<TJetFormat> MakeFormat(TJetEngineType T) {
  auto F = std::make_unique<TJetFormat>(T);
  F->SetCodePage(T == jtJet3 ? 1252 : 0);
  return F;
}

std::unique_ptr<TJetColumn> Column(TJetFormat* F, uint8_t Code) {
  return TJetColumn::CreateBare(nullptr, Code, F);
}

}  // namespace

TEST(JetCodec, FixedNumbersMatchPythonStruct) {
  auto F = MakeFormat(jtJet4);
  for (const auto& G : kGoldenNumbers) {
    SCOPED_TRACE(std::string(G.Hex) + " " + G.Text);
    auto C = Column(F.get(), uint8_t(G.Code));
    auto V = C->ReadValue(BytesOfHex(G.Hex));
    ASSERT_EQ(V->DataType, G.Code);
    switch (G.Code) {
      case 6:
      case 7: {
        double Want = std::strtod(G.Text, nullptr);
        double Got = V->GetAsDouble();
        EXPECT_EQ(std::memcmp(&Want, &Got, 8), 0) << Got;
        break;
      }
      case 5: {
        TBcd Want = StrToBcd(G.Text), Got;
        ASSERT_TRUE(CurrToBCD(V->GetAsCurrency(), Got));
        EXPECT_EQ(BcdCompare(Want, Got), 0) << BcdToStr(Got);
        break;
      }
      default:
        EXPECT_EQ(std::to_string(V->GetAsInt64()), G.Text);
    }
    // Writing the value back gives the stored bytes again; a zero is
    // written as 0 whatever its sign.
    if (G.Code != 6) {
      TBytes Want = BytesOfHex(G.Hex);
      if (G.Code == 7 && V->GetAsDouble() == 0.0) Want.assign(Want.size(), 0);
      EXPECT_EQ(C->WriteValue(*V, 4000), Want);
    }
  }
}

TEST(JetCodec, BigEndianSwapsWholeValues) {
  auto F = MakeFormat(jtJet4);
  auto C = Column(F.get(), jdtLong);
  EXPECT_EQ(C->ReadValue(TBytes{0x12, 0x34, 0x56, 0x78}, false)->GetAsInteger(), 0x12345678);
  EXPECT_EQ(C->WriteValue(TJetValue(jdtLong, Variant(int32_t(0x12345678))), 0, false),
            (TBytes{0x12, 0x34, 0x56, 0x78}));
}

TEST(JetCodec, GuidsMatchPythonUuid) {
  auto F = MakeFormat(jtJet4);
  auto C = Column(F.get(), jdtGuid);
  for (const auto& G : kGoldenGuids) {
    auto V = C->ReadValue(BytesOfHex(G.Hex));
    EXPECT_EQ(V->GetAsString(), G.Text);
    EXPECT_EQ(C->WriteValue(*V, 0), BytesOfHex(G.Hex));
    // Big-endian: the first three fields reversed, the last 8 bytes as they are.
    TBytes LE = BytesOfHex(G.Hex), BE = C->WriteValue(*V, 0, false);
    std::reverse(LE.begin(), LE.begin() + 4);
    std::reverse(LE.begin() + 4, LE.begin() + 6);
    std::reverse(LE.begin() + 6, LE.begin() + 8);
    EXPECT_EQ(BE, LE);
  }
}

TEST(JetCodec, DecimalsMatchPythonDecimal) {
  auto F = MakeFormat(jtJet4);
  for (const auto& G : kGoldenDecimals) {
    SCOPED_TRACE(G.Hex);
    TBcd Got = TJetColumn::DecodeDecimal(BytesOfHex(G.Hex), G.Scale, true);
    EXPECT_EQ(BcdCompare(Got, StrToBcd(G.Text)), 0) << BcdToStr(Got) << " want " << G.Text;
  }
}

TEST(JetCodec, DecimalOddDigitRuleAndWrite) {
  auto F = MakeFormat(jtJet4);
  auto C = Column(F.get(), jdtNumeric);
  C->Precision = 5;
  C->Scale = 2;
  // magnitude 12345 with scale 2 reads as 0123.45: precision 6, the
  // column's scale kept
  TBytes Stored{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x39, 0x30, 0, 0};
  TBcd B = TJetColumn::DecodeDecimal(Stored, 2, true);
  EXPECT_EQ(B.Precision, 6);
  EXPECT_EQ(B.Places(), 2);
  EXPECT_EQ(BcdToStr(B), "123.45");

  EXPECT_EQ(C->WriteValue(TJetValue(jdtText, Variant("123.45")), 0), Stored);
  // the value read writes back to the same bytes
  EXPECT_EQ(C->WriteValue(*C->ReadValue(Stored), 0), Stored);
  EXPECT_EQ(C->WriteValue(TJetValue(jdtText, Variant("123.4500")), 0), Stored);
  TBytes Neg = C->WriteValue(TJetValue(jdtText, Variant("-1.5")), 0);
  EXPECT_EQ(Neg[0], 0x80);
  EXPECT_EQ(Neg[13], 150);
  // A precision of 5 with scale 2 leaves 3 whole digits: 999.99 fits, while
  // 1234.5 (stored with its scale it would be 123450, six digits) does not.
  TBytes P = C->WriteValue(TJetValue(jdtText, Variant("999.99")), 0);
  EXPECT_EQ(P[13] | P[14] << 8 | P[15] << 16, 99999);
  for (const char* Wide : {"1234.5", "1234.56", "1000"}) {
    try {
      C->WriteValue(TJetValue(jdtText, Variant(Wide)), 0);
      FAIL() << Wide << " accepted";
    } catch (const EJetError& E) {
      EXPECT_EQ(std::string(E.what()),
                "Column \"\": " + std::string(Wide) + " is not a valid decimal value");
    }
  }
}

TEST(JetCodec, DecimalWriteForms) {
  // Leading zeros of the integer part are no digits of the value, and the
  // exponent form of a floating value's text is read as the number it names.
  auto F = MakeFormat(jtJet4);
  struct Case { int Precision, Scale; Variant V; uint64_t Magnitude; bool Negative; } Cases[] = {
      {1, 1, Variant("0.5"), 5, false},
      {3, 1, Variant("0012.5"), 125, false},
      {2, 2, Variant("0.05"), 5, false},
      {10, 5, Variant(0.00001), 1, false},
      {10, 5, Variant("1E-5"), 1, false},
      {10, 0, Variant("-2.5E+3"), 2500, true},
      {10, 2, Variant("15e2"), 150000, false},
      {5, 2, Variant("0"), 0, false},
      {5, 0, Variant("000"), 0, false},
      // blanks around the digits say nothing
      {3, 1, Variant(" \t-12.5\r\n"), 125, true},
      {3, 1, Variant("\x01" "12.5\x1f"), 125, false},
      // zero is zero whatever its exponent; leading zeros take none of the
      // exponent's reach (1000 zeros, a 1, then e1001 is 1)
      {5, 2, Variant("0e1001"), 0, false},
      {5, 2, Variant("-0.000e-99999999999"), 0, false},
      {5, 2, Variant("0." + std::string(1000, '0') + "1e1001"), 100, false},
      {5, 2, Variant("1" + std::string(1200, '0') + "e-1198"), 10000, false},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.V.AsString());
    auto Col = Column(F.get(), jdtNumeric);
    Col->Precision = C.Precision;
    Col->Scale = C.Scale;
    TBytes B = Col->WriteValue(TJetValue(jdtText, C.V), 0);
    ASSERT_EQ(B.size(), 17u);
    EXPECT_EQ(B[0], C.Negative ? 0x80 : 0);
    uint64_t Low = 0;  // the least significant 32-bit word is the last one
    for (int I = 0; I < 4; ++I) Low |= uint64_t(B[13 + I]) << (8 * I);
    uint64_t Next = 0;
    for (int I = 0; I < 4; ++I) Next |= uint64_t(B[9 + I]) << (8 * I);
    EXPECT_EQ(Low | Next << 32, C.Magnitude);
  }
  // (the message shows a control character escaped)
  struct Bad { int Precision, Scale; const char* Text; const char* Shown = nullptr; } Refused[] = {
      {1, 1, "1.5"}, {2, 2, "0.005"}, {5, 2, "1E-3"}, {3, 0, "1E3"}, {4, 2, "100"},
      {4, 2, "-100.5"}, {10, 8, "123.5"},
      {10, 2, "1E"}, {10, 2, "1Ex"}, {10, 2, "1E99999"}, {10, 2, "1E-99999"}, {10, 2, "1e99999999999999999999"}, {10, 2, "0e"}, {10, 2, "abc"}, {10, 2, ""},
      {10, 2, " \t ", " \\x09 "}, {10, 2, "1 2"}, {10, 2, "- 12"}};
  for (const auto& C : Refused) {
    SCOPED_TRACE(C.Text);
    auto Col = Column(F.get(), jdtNumeric);
    Col->Precision = C.Precision;
    Col->Scale = C.Scale;
    try {
      Col->WriteValue(TJetValue(jdtText, Variant(C.Text)), 0);
      FAIL() << "accepted";
    } catch (const EJetError& E) {
      EXPECT_EQ(std::string(E.what()),
                "Column \"\": " + std::string(C.Shown ? C.Shown : C.Text) +
                    " is not a valid decimal value");
    }
  }
  // a stored scale no 128-bit magnitude can have is a corrupt descriptor
  EXPECT_THROW(TJetColumn::DecodeDecimal(TBytes(17, 1), 39, true), EJetError);
}

// A column's name comes from the file: a refusal names it with its control
// characters escaped, as it names the value, each once.
TEST(JetCodec, RefusalEscapesTheControlsOfTheColumnName) {
  auto F = MakeFormat(jtJet4);
  const std::pair<std::string, std::string> Names[] = {
      {"plain", "plain"}, {"red\x1b[31m", "red\\x1b[31m"}, {"csi\xC2\x9B" "2J", "csi\\x9b2J"},
      {"line\xE2\x80\xA8", "line\\u2028"}, {"back\\slash", "back\\slash"}};
  struct Case { uint8_t Type; const char* Text; std::string Shown; } Cases[] = {
      {jdtDouble, "1e309\x07", "Value is out of range for a Double: 1e309\\x07"},
      {jdtGuid, "x\x1by", "'x\\x1by' is not a valid GUID value"},
      {jdtGuid, "{x\xE2\x80\xA9}", "'{x\\u2029}' is not a valid GUID value"},
  };
  for (const auto& [Name, Shown] : Names) {
    for (const Case& C : Cases) {
      auto Col = Column(F.get(), C.Type);
      Col->Name = Name;
      try {
        Col->WriteValue(TJetValue(jdtText, Variant(C.Text)), 0);
        ADD_FAILURE() << "accepted " << C.Text;
      } catch (const Exception& E) {
        EXPECT_EQ(std::string(E.what()), "Column \"" + Shown + "\": " + C.Shown);
      }
    }
  }
}

TEST(JetCodec, IntegerConversionsRoundOrOverflow) {
  struct Case { TJetValue V; int32_t Int; int16_t Small; } Cases[] = {
      {TJetValue(jdtDouble, Variant(2.5)), 2, 2},
      {TJetValue(jdtDouble, Variant(3.5)), 4, 4},
      {TJetValue(jdtDouble, Variant(-2.5)), -2, -2},
      {TJetValue(jdtBoolean, Variant(true)), -1, -1},
      {TJetValue(jdtText, Variant("7.5")), 8, 8},
      {TJetValue(jdtLong, Variant(int32_t(70000))), 70000, int16_t(70000 - 65536)},
      {TJetValue(jdtDouble, Variant(70000.0)), 70000, int16_t(70000 - 65536)},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.V.GetAsString());
    EXPECT_EQ(TJetColumn::ValueToInteger(C.V), C.Int);
    EXPECT_EQ(TJetColumn::ValueToSmallInt(C.V), C.Small);
  }
  // numbers no integer holds overflow instead of converting at random
  for (double D : {1e300, -1e19, std::nan(""), HUGE_VAL}) {
    SCOPED_TRACE(D);
    TJetValue V(jdtDouble, Variant(D));
    EXPECT_THROW(TJetColumn::ValueToInteger(V), EOverflow);
    EXPECT_THROW(TJetColumn::ValueToSmallInt(V), EOverflow);
  }
}

// A number written out (a text, an integer) is stored as the Single nearest
// to it, rounded once: through a double first, a number just past the
// midpoint between two Singles would land on the midpoint and tie to even.
TEST(JetCodec, SingleIsTheSingleNearestTheNumberWritten) {
  auto F = MakeFormat(jtJet4);
  const std::string Past = "1.0000000596046447753906250000000000000001";  // 1 + 2^-24 + 10^-40
  const struct {
    Variant V;
    uint32_t Bits;
  } Cases[] = {
      {Variant(Past), 0x3F800001u},
      {Variant("-" + Past), 0xBF800001u},
      {Variant(" +" + Past + "\t"), 0x3F800001u},
      {Variant("1.0000000596046447753906249999999999999999"), 0x3F800000u},
      // the midpoint itself ties to even
      {Variant("1.000000059604644775390625"), 0x3F800000u},
      {Variant("1.000000178813934326171875"), 0x3F800002u},
      {Variant("1.5e0"), 0x3FC00000u},
      {Variant(".5"), 0x3F000000u},
      // 2^60 + 2^36 + 1: its double is the midpoint 2^60 + 2^36
      {Variant(int64_t((int64_t(1) << 60) + (int64_t(1) << 36) + 1)), 0x5D800001u},
      {Variant(int64_t(-(int64_t(1) << 60) - (int64_t(1) << 36) - 1)), 0xDD800001u},
      // a double is rounded once, as it is
      {Variant(std::nextafter(1.0 + 0x1p-24, 2.0)), 0x3F800001u},
      {Variant(1.0 + 0x1p-24), 0x3F800000u},
  };
  auto Col = Column(F.get(), jdtSingle);
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.V.AsString());
    const TBytes B = Col->WriteValue(TJetValue(VarIsStr(C.V) ? jdtText : jdtDouble, C.V), 0);
    ASSERT_EQ(B.size(), 4u);
    uint32_t Bits = 0;
    for (int I = 0; I < 4; ++I) Bits |= uint32_t(B[size_t(I)]) << (8 * I);
    EXPECT_EQ(Bits, C.Bits);
  }
  // Texts that are no decimal number stay refused.
  for (const char* Text : {"inf", "nan", "0x1p3", "1 2", "--1"}) {
    SCOPED_TRACE(Text);
    EXPECT_ANY_THROW(Col->WriteValue(TJetValue(jdtText, Variant(Text)), 0));
  }
}

TEST(JetCodec, ExtendedDatesMatchPythonDatetime) {
  auto F = MakeFormat(jtJet14);
  auto C = Column(F.get(), jdtDateTimeExt);
  for (const auto& G : kGoldenStamps) {
    SCOPED_TRACE(G.Hex);
    auto V = C->ReadValue(BytesOfHex(G.Hex));
    EXPECT_EQ(V->DataType, jdtDateTimeExt);
    EXPECT_EQ(V->GetAsString(), G.Text);
    // what is read writes back to the same bytes, the 100-ns digit included
    EXPECT_EQ(C->WriteValue(*V, 0), BytesOfHex(G.Hex));
  }
}

TEST(JetCodec, ExtendedDateWriteForm) {
  auto F = MakeFormat(jtJet14);
  auto C = Column(F.get(), jdtDateTimeExt);
  TBytes B = C->WriteValue(TJetValue(jdtText, Variant("2001-02-03 04:05:06.1234567")), 0);
  ASSERT_EQ(B.size(), 42u);
  EXPECT_EQ(std::string(B.begin(), B.begin() + 41), "0000000000000730518:0000000147061234567:7");
  EXPECT_EQ(B[41], 0);
  EXPECT_EQ(C->ReadValue(B)->GetAsString(), "2001-02-03 04:05:06.1234567");

  Variant Stamp;
  TSQLTimeStamp TS{2001, 2, 3, 4, 5, 6, 123456};  // fraction in microseconds
  SQLTimeStampToVariant(Stamp, TS);
  struct Case { Variant V; const char* Stored; } Cases[] = {
      {Variant("2001-02-03 04:05:06"), "0000000000000730518:0000000147060000000:7"},
      {Variant("2001-02-03"), "0000000000000730518:0000000000000000000:7"},
      {Variant("2001-02-03 04:05:06.12"), "0000000000000730518:0000000147061200000:7"},
      // more fraction digits than 7: the nearest 100 ns, as for a number
      {Variant("2001-02-03 04:05:06.123456789"), "0000000000000730518:0000000147061234568:7"},
      {Variant("0100-06-14 12:45:00.1234567"), "0000000000000036323:0000000459001234567:7"},
      {Stamp, "0000000000000730518:0000000147061234560:7"},
      {Variant::FromDate(36925.5), "0000000000000730518:0000000432000000000:7"},
      // 9999-12-31 12:00:01 as a number: the second is rounded, not cut
      {Variant::FromDate(2958465.0 + 43201.0 / 86400.0), "0000000000003652058:0000000432010000000:7"},
      // 1899-12-29 06:00, the time after the minus sign
      {Variant::FromDate(-1.25), "0000000000000693592:0000000216000000000:7"},
      // a day count of another type is taken to the column's 100 ns on the
      // decimal it is written as, ties to even
      {Variant(0.5000001), "0000000000000693593:0000000432000086400:7"},
      {Variant(40001.123456789), "0000000000000733594:0000000106666665696:7"},
      {Variant(4.6875e-11), "0000000000000693593:0000000000000000040:7"},
      {Variant(1.5625e-11), "0000000000000693593:0000000000000000014:7"},
      // ISO 8601 joins the date and the time with T
      {Variant("2001-02-03T04:05:06.12"), "0000000000000730518:0000000147061200000:7"},
  };
  for (const auto& K : Cases) {
    TJetValue V(jdtDateTimeExt, K.V);
    SCOPED_TRACE(K.Stored);
    TBytes W = C->WriteValue(V, 0);
    EXPECT_EQ(std::string(W.begin(), W.end() - 1), K.Stored);
  }
  for (const char* Bad : {"2001-02-30", "2001-02-03 24:00:00", "abc", "2001-02-03 04:05:06.12x",
                          "0000-01-01", "2001-02-03T", "2001-02-03T 04:05"}) {
    SCOPED_TRACE(Bad);
    EXPECT_THROW(C->WriteValue(TJetValue(jdtText, Variant(Bad)), 0), EConvertError);
  }
  // a date value of an extended column reads as a date-time number
  EXPECT_DOUBLE_EQ(C->ReadValue(B)->GetAsDateTime(F.get()),
                   36925.0 + (14706.0 + 0.1234567) / 86400.0);
}

TEST(JetCodec, ExtendedDateRejectsGarbage) {
  TBytes B(42, '0');
  B[5] = 'x';
  EXPECT_THROW(TJetColumn::BytesToDateTimeExt(B), EJetError);
  EXPECT_THROW(TJetColumn::BytesToDateTimeExt(TBytes(41, '0')), EJetError);
  // 19 digits of nines would overflow a day count
  TBytes Big(42, '9');
  EXPECT_THROW(TJetColumn::BytesToDateTimeExt(Big), EJetError);
}

TEST(JetCodec, DatesMatchPythonDatetime) {
  auto F = MakeFormat(jtJet4);
  auto C = Column(F.get(), jdtDateTime);
  for (const auto& G : kGoldenDates) {
    SCOPED_TRACE(G.Hex);
    auto V = C->ReadValue(BytesOfHex(G.Hex));
    EXPECT_EQ(V->Value.VarType(), varDate);
    uint16_t Y, Mo, D, H, Mi, S, Ms;
    DecodeDateTime(V->Value.AsDateTime(), Y, Mo, D, H, Mi, S, Ms);
    EXPECT_EQ(Y, G.Y);
    EXPECT_EQ(Mo, G.Mo);
    EXPECT_EQ(D, G.D);
    EXPECT_EQ(H, G.H);
    EXPECT_EQ(Mi, G.Mi);
    EXPECT_EQ(S, G.S);
  }
}

TEST(JetCodec, ShortValuesRaiseEngineError) {
  auto F = MakeFormat(jtJet4);
  for (uint8_t Code : {2, 3, 4, 5, 6, 7, 8, 15, 16, 19, 20}) {
    SCOPED_TRACE(int(Code));
    auto C = Column(F.get(), Code);
    EXPECT_THROW(C->ReadValue(TBytes{}), EJetError);
  }
  // a complex column's cell is the key of its rows in the flat table
  EXPECT_EQ(Column(F.get(), jdtComplex)->ReadValue(TBytes{7, 0, 0, 0})->GetAsInteger(), 7);
  auto Bool = Column(F.get(), jdtBoolean);
  try {
    Bool->ReadValue(TBytes{1});
    FAIL();
  } catch (const EJetError& E) {
    EXPECT_STREQ(E.what(), "Tried to read a boolean from data instead of null mask");
  }
  for (uint8_t Code : {0, 13, 17, 21}) {
    auto C = Column(F.get(), Code);
    try {
      C->ReadValue(TBytes(32, 0));
      FAIL() << int(Code);
    } catch (const EJetError& E) {
      EXPECT_EQ(std::string(E.what()), "Unrecognized data type " + std::to_string(Code));
    }
  }
}

// ---- Text ----

TEST(JetCodec, CompressedTextDecoding) {
  auto F = MakeFormat(jtJet4);
  auto C = Column(F.get(), jdtText);
  struct Case { TBytes Stored; const char* Text; } Cases[] = {
      {{0xFF, 0xFE, 0x61, 0x62, 0x63}, "abc"},
      // compressed AB, uncompressed U+20AC, compressed C
      {{0xFF, 0xFE, 0x41, 0x42, 0x00, 0xAC, 0x20, 0x00, 0x43}, "AB\xE2\x82\xAC" "C"},
      {{0xFF, 0xFE}, ""},
      {{0x61, 0x00, 0x62, 0x00}, "ab"},
      {{0xFF, 0xFE, 0xE9, 0x74, 0xE9}, "\xC3\xA9t\xC3\xA9"},
      // an odd dangling byte in an uncompressed segment is dropped, not read past
      {{0xFF, 0xFE, 0x41, 0x00, 0xAC}, "A"},
      // a pair of surrogates in an uncompressed segment is one character
      {{0xFF, 0xFE, 0x78, 0x00, 0x3D, 0xD8, 0x01, 0xDE, 0x00, 0x79}, "x\xF0\x9F\x98\x81y"},
      {{0x61, 0x00, 0x62}, "a"},
      {{0xFF, 0xFE, 0x00, 0x00, 0x61}, "a"},
  };
  std::string Kept = "left from the last value";
  for (const auto& K : Cases) {
    EXPECT_EQ(C->DecodeText(K.Stored), K.Text);
    C->DecodeTextInto(K.Stored, Kept);
    EXPECT_EQ(Kept, K.Text);
  }
  // Half a surrogate pair, whole or in an uncompressed segment, is no text
  // UTF-8 can carry: the read is refused rather than left without it.
  const TBytes HalfPairs[] = {
      {0x3D, 0xD8, 0x41, 0x00},
      {0x41, 0x00, 0x00, 0xDE},
      {0x41, 0x00, 0x3D, 0xD8},
      {0xFF, 0xFE, 0x78, 0x00, 0x3D, 0xD8, 0x00, 0x79},
  };
  for (const auto& Stored : HalfPairs) EXPECT_THROW(C->DecodeText(Stored), EJetValueError);
}

// A text's characters are read in place only where its bytes hold them one
// for one as the decoding reads them; every other form is left to the
// decoding (a switch to two-byte characters, a surrogate, whole or half).
TEST(JetCodec, PlainUtf16CharsAgreeWithDecoding) {
  auto F = MakeFormat(jtJet4);
  auto C = Column(F.get(), jdtText);
  ASSERT_TRUE(C->TextIsUtf16());
  EXPECT_FALSE(Column(MakeFormat(jtJet3).get(), jdtText)->TextIsUtf16());
  struct Case { TBytes Stored; uint8_t Width; size_t Count; } Cases[] = {
      {{0xFF, 0xFE, 0x6B, 0x35, 0x30}, 1, 3},
      {{0xFF, 0xFE, 0x6B, 0xE9, 0xFF}, 1, 3},
      {{0xFF, 0xFE}, 1, 0},
      // a zero byte switches to two-byte characters, or back
      {{0xFF, 0xFE, 0x41, 0x42, 0x00, 0xAC, 0x20}, 0, 0},
      {{0xFF, 0xFE, 0x00, 0x00, 0x61}, 0, 0},
      {{0xFF, 0xFE, 0x00, 0xFF, 0xFE, 0x00, 0x78}, 0, 0},
      {{0x6B, 0x00, 0x35, 0x00}, 2, 2},
      {{0x4B, 0xFF, 0x35, 0x00, 0x2D, 0x4E}, 2, 3},
      {{0x6B, 0x00, 0x00, 0x00, 0x35, 0x00}, 2, 3},
      // a dangling odd byte is no character
      {{0x6B, 0x00, 0x35}, 2, 1},
      {{0x6B}, 2, 0},
      {{}, 2, 0},
      // surrogates, paired or not, anywhere in the text
      {{0x78, 0x00, 0x3D, 0xD8, 0x01, 0xDE}, 0, 0},
      {{0x6B, 0x00, 0x35, 0x00, 0x30, 0x00, 0x41, 0x00, 0x42, 0x00, 0x00, 0xDE}, 0, 0},
      {{0x3D, 0xD8, 0x41, 0x00}, 0, 0},
      {{0x41, 0x00, 0x42, 0x00, 0x43, 0x00, 0x44, 0x00, 0xFF, 0xDB}, 0, 0},
  };
  for (const auto& K : Cases) {
    SCOPED_TRACE(testing::PrintToString(K.Stored));
    const TJetColumn::TPlainChars P = TJetColumn::PlainUtf16Chars(K.Stored);
    ASSERT_EQ(P.Width, K.Width);
    if (P.Width == 0) continue;
    ASSERT_EQ(P.Chars.size(), K.Count * P.Width);
    // The characters read in place are the decoded text's.
    std::u16string Units;
    for (size_t I = 0; I < K.Count; ++I)
      Units.push_back(P.Width == 1 ? char16_t(P.Chars[I])
                                   : char16_t(P.Chars[2 * I] | P.Chars[2 * I + 1] << 8));
    EXPECT_EQ(C->DecodeText(K.Stored), Utf16ToUtf8(Units));
  }
}

TEST(JetCodec, TextEncodingChoosesCompression) {
  auto F = MakeFormat(jtJet4);
  auto C = Column(F.get(), jdtText);
  C->IsCompressedUnicode = true;
  auto Enc = [&](const std::string& S) { return C->EncodeText(TJetValue(jdtText, Variant(S)), 0, 2000, false); };
  EXPECT_EQ(Enc("abc"), (TBytes{0xFF, 0xFE, 0x61, 0x62, 0x63}));
  EXPECT_EQ(Enc("ab"), (TBytes{0x61, 0x00, 0x62, 0x00}));
  EXPECT_EQ(Enc("\xC3\xA9\xE2\x82\xAC" "x"), (TBytes{0xE9, 0x00, 0xAC, 0x20, 0x78, 0x00}));
  EXPECT_EQ(Enc(std::string(1024, 'z')).size(), 1026u);
  EXPECT_EQ(Enc(std::string(1025, 'z')).size(), 2050u);
  C->IsCompressedUnicode = false;
  EXPECT_EQ(Enc("abc").size(), 6u);
  try {
    C->EncodeText(TJetValue(jdtText, Variant("abcdef")), 0, 5, false);
    FAIL();
  } catch (const EJetError& E) {
    EXPECT_STREQ(E.what(), "Text is wrong length. Max 5, min 0, got 6.");
  }
}

// The UTF-16 form of a text that begins with U+FEFF begins with FF FE, the
// mark of the compressed form: such a text is written in the compressed form
// (the U+FEFF in an uncompressed run) and reads back whole, whether or not the
// column compresses and however long the text.
TEST(JetCodec, TextThatBeginsWithByteOrderMarkKeepsIt) {
  auto F = MakeFormat(jtJet4);
  auto C = Column(F.get(), jdtText);
  const std::string Bom = "\xEF\xBB\xBF";
  EXPECT_EQ(C->EncodeText(TJetValue(jdtText, Variant(Bom + "x")), 0, 10, false),
            (TBytes{0xFF, 0xFE, 0x00, 0xFF, 0xFE, 0x00, 0x78}));
  const std::string Texts[] = {Bom,
                               Bom + "x",
                               Bom + Bom + "ab",
                               Bom + "\xC3\xA9\xE2\x82\xAC" "a" + Bom,
                               Bom + "\xE4\xB8\xAD\xF0\x9F\x98\x81",
                               Bom + std::string(3000, 'z'),
                               "\xC3\xBF\xC3\xBE",
                               "\xC3\xBF\xC3\xBE" "abc"};
  for (bool Compresses : {true, false}) {
    C->IsCompressedUnicode = Compresses;
    for (const std::string& T : Texts) {
      SCOPED_TRACE(T.substr(0, 20));
      const TBytes B = C->EncodeText(TJetValue(jdtText, Variant(T)), 0, 4000, false);
      EXPECT_EQ(C->DecodeText(B), T);
    }
  }
  // A unit whose low byte is zero ends any run: after the mark it has no form.
  for (const char* T : {"\xEF\xBB\xBF\xC4\x80", "\xEF\xBB\xBF" "ab\xE2\x80\x80"}) {
    try {
      C->EncodeText(TJetValue(jdtText, Variant(std::string(T))), 0, 10, false);
      ADD_FAILURE() << "stored " << T;
    } catch (const EJetValueError& E) {
      EXPECT_NE(std::string(E.what()).find("cannot hold U+"), std::string::npos) << E.what();
    }
  }
}

TEST(JetCodec, Jet3TextFollowsCodePage) {
  auto F = MakeFormat(jtJet3);
  auto C = Column(F.get(), jdtText);
  EXPECT_EQ(C->DecodeText(TBytes{0x63, 0x61, 0x66, 0xE9, 0x80}), "caf\xC3\xA9\xE2\x82\xAC");
  // FF FE has no special meaning in Jet3 text
  EXPECT_EQ(C->DecodeText(TBytes{0xFF, 0xFE}), "\xC3\xBF\xC3\xBE");
}

// Texts of bytes below 0x80 are taken as they are where the code page keeps
// them; every text decodes as the code page's decoder reads it, ASCII or
// not, in single-byte, multi-byte and shifting code pages alike.
TEST(JetCodec, Jet3TextsDecodeAsTheirCodePageReadsThem) {
  std::mt19937 Rng(4301);
  const TBytes Specials{0x00, 0x1B, '$', 'B', '(', '+', '-', '\\', '~', 0x0E, 0x0F, 'A', 'z'};
  for (int32_t Cp : {1252, 1251, 437, 932, 936, 37, 50220, 65000, 65001}) {
    SCOPED_TRACE(Cp);
    auto F = MakeFormat(jtJet3);
    try {
      F->SetCodePage(Cp);
    } catch (const std::exception&) {
      continue;  // a code page the system converter lacks
    }
    if (!F->TextEncoding) continue;
    auto C = Column(F.get(), jdtText);
    for (int32_t N = 0; N < 300; ++N) {
      TBytes Raw(Rng() % 12);
      const bool Ascii = N % 3 != 0;
      for (auto& B : Raw)
        B = N % 2 ? Specials[Rng() % Specials.size()]
                  : static_cast<uint8_t>(Ascii ? Rng() % 0x80 : Rng() % 0x100);
      std::string Want, Got;
      bool WantFails = false, GotFails = false;
      try {
        Want = TJetColumn::DecodeWithEncoding(Raw, 0, int32_t(Raw.size()), *F);
      } catch (const std::exception&) {
        WantFails = true;
      }
      try {
        Got = C->DecodeText(Raw);
      } catch (const std::exception&) {
        GotFails = true;
      }
      EXPECT_EQ(GotFails, WantFails) << N;
      EXPECT_EQ(Got, Want) << N;
    }
  }
  // The encodings that keep bytes below 0x80 as they are.
  EXPECT_TRUE(Encoding::GetUTF8()->KeepsAscii());
  EXPECT_TRUE(Encoding::GetEncoding(1252)->KeepsAscii());
  EXPECT_FALSE(Encoding::GetUnicode()->KeepsAscii());
  EXPECT_FALSE(Encoding::GetEncoding(37)->KeepsAscii());
}

TEST(JetCodec, Jet3Windows1252KeepsUnassignedBytes) {
  auto F = MakeFormat(jtJet3);
  auto C = Column(F.get(), jdtText);
  for (const auto& G : kGolden1252) {
    SCOPED_TRACE(G.Hex);
    TBytes Raw = BytesOfHex(G.Hex), Utf8 = BytesOfHex(G.Text);
    const std::string Want(Utf8.begin(), Utf8.end());
    EXPECT_EQ(C->DecodeText(Raw), Want);
    EXPECT_EQ(TJetColumn::DecodeWithEncoding(Raw, 0, int32_t(Raw.size()), *F), Want);
    EXPECT_EQ(C->EncodeText(TJetValue(jdtText, Variant(Want)), 0, 255, false), Raw);
  }
  // inside other text and at its ends; a range of the bytes only
  TBytes Mixed{0x81, 'a', 0x8D, 0x80, 0x9D};
  EXPECT_EQ(C->DecodeText(Mixed), "\xC2\x81" "a\xC2\x8D\xE2\x82\xAC\xC2\x9D");
  EXPECT_EQ(TJetColumn::DecodeWithEncoding(Mixed, 1, 2, *F), "a\xC2\x8D");
  // a character the code page lacks is refused, never stored as another one
  for (const char* Lacking : {"\xE4\xB8\x80\xC2\x90", "a\xC4\x81", "\xF0\x9F\x98\x80"}) {
    try {
      C->EncodeText(TJetValue(jdtText, Variant(Lacking)), 0, 255, false);
      ADD_FAILURE() << "stored " << Lacking;
    } catch (const EJetError& E) {
      EXPECT_STREQ(E.what(), "Text has characters that code page 1252 cannot hold");
    }
  }
  // other code pages keep the converter's own rule
  auto F1250 = std::make_unique<TJetFormat>(jtJet3);
  F1250->SetCodePage(1250);
  auto C1250 = Column(F1250.get(), jdtText);
  EXPECT_EQ(C1250->DecodeText(TBytes{'a', 0x8A}), "a\xC5\xA0");  // U+0160
}

// ---- Calculated values ----

TEST(JetCodec, CalculatedWrapping) {
  auto F = MakeFormat(jtJet12);
  auto C = Column(F.get(), jdtLong);
  C->IsCalculated = true;
  TBytes Want(16, 0);
  for (uint8_t B : {4, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0}) Want.push_back(B);
  EXPECT_EQ(C->WriteValue(TJetValue(jdtLong, Variant(int32_t(5))), 0), Want);
  EXPECT_EQ(C->ReadValue(Want)->GetAsInteger(), 5);
  // a length word larger than the data is cut to the data, a short wrapper refused
  TBytes Lying = Want;
  Lying[16] = 0xFF;
  EXPECT_THROW(C->ReadValue(TBytes(Lying.begin(), Lying.begin() + 22)), EJetError);
  EXPECT_THROW(C->ReadValue(TBytes(10, 0)), EJetError);
}

TEST(JetCodec, CalculatedBooleanAndDecimalPayloads) {
  auto F = MakeFormat(jtJet12);
  auto B = Column(F.get(), jdtBoolean);
  B->IsCalculated = true;
  EXPECT_TRUE(B->ReadValue(TJetColumn::WrapCalculated(TBytes{0xFF}))->GetAsBoolean());
  EXPECT_FALSE(B->ReadValue(TJetColumn::WrapCalculated(TBytes{0x00}))->GetAsBoolean());

  auto D = Column(F.get(), jdtNumeric);
  D->IsCalculated = true;
  D->Scale = 0;
  // -12345.678: reserved, scale 3, sign 0x80, high 0, low 12345678
  TBytes P{0, 0, 3, 0x80, 0, 0, 0, 0, 0x4E, 0x61, 0xBC, 0, 0, 0, 0, 0};
  TBcd V = D->ReadValue(TJetColumn::WrapCalculated(P))->Value.AsBcd();
  EXPECT_EQ(BcdCompare(V, StrToBcd("-12345.678")), 0) << BcdToStr(V);
  // the high part holds bits 64 to 95 of the magnitude
  TBytes H{0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(BcdCompare(TJetColumn::DecodeCalculatedDecimal(H), StrToBcd("18446744073709551616")), 0);
  TBytes BadScale = P;
  BadScale[2] = 40;
  EXPECT_THROW(TJetColumn::DecodeCalculatedDecimal(BadScale), EJetError);
}

TEST(JetCodec, InlineLongValues) {
  auto F = MakeFormat(jtJet4);
  auto Memo = Column(F.get(), jdtMemo);
  TBytes Def{7, 0, 0, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFE, 'h', 'e', 'l', 'l', 'o'};
  EXPECT_EQ(Memo->ReadValue(Def)->GetAsString(), "hello");
  // an inline definition claiming more bytes than it has gives what it has
  Def[0] = 60;
  EXPECT_EQ(Memo->ReadValue(Def)->GetAsString(), "hello");
  auto Ole = Column(F.get(), jdtOle);
  auto V = Ole->ReadValue(TBytes{0, 0, 0, 0x80, 0, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(V->DataType, jdtOle);
  EXPECT_TRUE(V->GetAsBytes().empty());
  try {
    Ole->ReadValue(TBytes{1, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0, 0});
    FAIL();
  } catch (const EJetError& E) {
    EXPECT_STREQ(E.what(), "Unrecognized long value type 192");
  }
  try {
    Ole->ReadValue(TBytes{1, 0, 0, 0x40, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    FAIL();
  } catch (const EJetError& E) {
    EXPECT_STREQ(E.what(), "Expected 12 bytes in long value definition, but found 13");
  }
  EXPECT_THROW(Ole->ReadValue(TBytes{1, 0}), EJetError);
}

// Values are decoded where they lie in the row: each reads its own bytes
// only, never the next column's. A short slice fails as a short value does,
// and an inline memo claiming more than its slice stops at the slice's end.
TEST(JetCodec, ValuesInPlaceReadOnlyTheirOwnBytes) {
  auto F = MakeFormat(jtJet4);
  const TBytes Row{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  const TByteView All(Row);
  TJetValue V;
  TJetCellSink Sink(V);
  auto Long = Column(F.get(), jdtLong);
  EXPECT_THROW(Long->ReadValueTo(All.first(3), true, Sink), EJetError);
  Long->ReadValueTo(All.subspan(4, 4), true, Sink);
  EXPECT_EQ(V.GetAsInteger(), 0x08070605);
  EXPECT_THROW(Column(F.get(), jdtDouble)->ReadValueTo(All.subspan(5, 7), true, Sink), EJetError);

  const TBytes MemoRow{60, 0, 0, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFE, 'h', 'e', 'l', 'l', 'o',
                       'X', 'Y', 'Z'};
  auto Memo = Column(F.get(), jdtMemo);
  Memo->ReadValueTo(TByteView(MemoRow).first(19), true, Sink);
  EXPECT_EQ(V.GetAsString(), "hello");
  // a definition cut short of its own 12 bytes holds no value
  Memo->ReadValueTo(TByteView(MemoRow).first(12), true, Sink);
  EXPECT_EQ(V.GetAsString(), "");
  EXPECT_THROW(Memo->ReadValueTo(TByteView(MemoRow).first(3), true, Sink), EJetError);

  auto Text = Column(F.get(), jdtText);
  Text->ReadValueTo(TByteView(MemoRow).subspan(12, 5), true, Sink);
  EXPECT_EQ(V.GetAsString(), "hel");
}

TEST(JetCodec, BinaryIsWrittenAsItsBytesWithinTheColumnLength) {
  auto F = MakeFormat(jtJet4);
  auto C = Column(F.get(), jdtBinary);
  C->Length = 4;
  struct Case { Variant V; TBytes Want; } Cases[] = {
      {VarArrayFromBytes(TBytes{1, 2, 3}), TBytes{1, 2, 3}},
      {VarArrayFromBytes(TBytes{0, 0xFF, 0, 0x80}), TBytes{0, 0xFF, 0, 0x80}},
      {VarArrayFromBytes(TBytes{}), TBytes{}},
  };
  for (const auto& K : Cases) {
    EXPECT_EQ(C->WriteValue(TJetValue(jdtBinary, K.V), 100), K.Want);
    // and it reads back as the same bytes
    EXPECT_EQ(TJetColumn::ValueToBytes(*C->ReadValue(K.Want)), K.Want);
  }
  try {
    C->WriteValue(TJetValue(jdtBinary, VarArrayFromBytes(TBytes{1, 2, 3, 4, 5})), 100);
    FAIL() << "five bytes accepted in a four-byte column";
  } catch (const EJetError& E) {
    EXPECT_STREQ(E.what(), "Column \"\": Value too big for column, max 4, got 5");
  }
}

// ---- Values a column cannot hold ----

TEST(JetCodec, StoredDatesStayWithinTheCalendar) {
  auto F = MakeFormat(jtJet4);
  auto C = Column(F.get(), jdtDateTime);
  C->Name = "When";
  // The first and the last millisecond of the calendar, as day counts.
  const double Last = 2958465.0 + (86400000.0 - 1) / 86400000.0;
  for (double D : {-693593.0, -693593.999999988, 0.0, 2958465.0, Last}) {
    SCOPED_TRACE(D);
    const TBytes B = C->WriteValue(TJetValue(jdtDouble, Variant(D)), 0);
    EXPECT_TRUE(IsDateTimeInRange(C->ReadValue(B)->Value.AsDateTime()));
  }
  for (const Variant& V : {Variant(-693594.0), Variant(2958466.0), Variant(2958465.9999999999),
                           Variant(1e308), Variant(HUGE_VAL), Variant(-HUGE_VAL),
                           Variant(int64_t(INT64_MIN)), Variant(int64_t(3000000))}) {
    SCOPED_TRACE(V.AsString());
    try {
      C->WriteValue(TJetValue(jdtDouble, V), 0);
      FAIL() << "stored";
    } catch (const EJetValueError& E) {
      EXPECT_EQ(std::string(E.what()).rfind("Column \"When\": ", 0), 0u) << E.what();
    }
    // A search key of any number is no stored value: it is encoded.
    EXPECT_EQ(C->EncodeDateTime(TJetValue(jdtDouble, V), false).size(), 8u);
  }
  // A text that is no date stays the conversion error it was.
  EXPECT_THROW(C->WriteValue(TJetValue(jdtText, Variant("abc")), 0), EConvertError);
}

TEST(JetCodec, CurrencyRoundsTheDecimalAFloatWasWrittenAs) {
  // Half to even from the shortest text of the double (the decimal the
  // program wrote), as from the same text; the binary neighbour of 1.00005
  // is above it, that of 2.00005 below.
  struct Case { double D; const char* Text; int64_t Raw; } Cases[] = {
      {1.00005, "1.00005", 10000},   {2.00005, "2.00005", 20000},
      {1.00015, "1.00015", 10002},   {-2.00005, "-2.00005", -20000},
      {0.00005, "0.00005", 0},       {12345.67895, "12345.67895", 123456790},
      {1e-300, "1e-300", 0},         {922337203685477.5, "922337203685477.5", INT64_MAX - 807},
  };
  for (const auto& K : Cases) {
    SCOPED_TRACE(K.Text);
    EXPECT_EQ(TJetValue(jdtDouble, Variant(K.D)).GetAsCurrency().Value, K.Raw);
    EXPECT_EQ(TJetValue(jdtText, Variant(K.Text)).GetAsCurrency().Value, K.Raw);
    EXPECT_EQ(TJetColumn::EncodeCurrency(TJetValue(jdtDouble, Variant(K.D))),
              TJetColumn::EncodeCurrency(TJetValue(jdtText, Variant(K.Text))));
  }
  EXPECT_ANY_THROW(TJetValue(jdtDouble, Variant(1e300)).GetAsCurrency());
}

TEST(JetCodec, CurrencyOfADoubleIsThatOfItsShortestText) {
  // Whole ten-thousandths are taken from the double itself; every double
  // must give what its shortest text gives.
  std::vector<double> Values = {0.0,        -0.0,           0.0001,       -0.0001,      30875.25,
                                0.1,        0.3,            1234.5678,    -1234.5678,   99999999999.9999,
                                1e11,       -1e11,          123456789012.3456, 1e-5,    2.00005,
                                0.00015,    5e-5,           0.1 + 0.2,    1.0 / 3.0,    4503599627.3701,
                                8e10 + 0.0001, -99999999999.9998, 1e-320};
  uint64_t Seed = 12345;
  for (int I = 0; I < 2000; ++I) {
    Seed = Seed * 6364136223846793005ULL + 1442695040888963407ULL;
    const int64_t Units = static_cast<int64_t>(Seed >> 20) - (int64_t(1) << 43);
    const int Scale = static_cast<int>(Seed % 5);  // 0 to 4 places, and more
    Values.push_back(static_cast<double>(Units) / std::pow(10.0, Scale + (I % 7 == 0 ? 3 : 0)));
  }
  for (const double D : Values) {
    const TJetValue Double(jdtDouble, Variant(D));
    const std::string Text = Double.GetAsDecimalText();
    SCOPED_TRACE(Text);
    static const TFormatSettings Point{};
    Currency Want;
    ASSERT_TRUE(TryStrToCurr(Text, Want, Point));
    EXPECT_EQ(Double.GetAsCurrency().Value, Want.Value);
  }
}

TEST(JetCodec, TextThatIsNoUtf8IsRefused) {
  auto F = MakeFormat(jtJet4);
  auto C = Column(F.get(), jdtText);
  C->Name = "Note";
  C->Length = 200;
  for (const char* Bad : {"ab\xff\xfe" "cd", "\xc3(", "\xed\xa0\x80", "x\xe2\x82"}) {
    try {
      C->WriteValue(TJetValue(jdtText, Variant(std::string(Bad))), 0);
      FAIL() << Bad;
    } catch (const EJetValueError& E) {
      EXPECT_STREQ(E.what(), "Column \"Note\": the value is not UTF-8 text");
    }
  }
  // The bytes of a text that is UTF-8 are that text.
  EXPECT_EQ(C->WriteValue(TJetValue(jdtBinary, VarArrayFromBytes(TBytes{0xC3, 0xA9, 'x'})), 0),
            (TBytes{0xE9, 0x00, 0x78, 0x00}));
}
