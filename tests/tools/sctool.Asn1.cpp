// sctool asn1: the BER tree of a DER or PEM file, one element per line in
// the layout of "openssl asn1parse -i" (offset, depth, header length, length,
// primitive or constructed, the type indented by depth, a value).
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "crypto/ScConsts.h"
#include "rtl/SysUtils.h"
#include "security/asn1/ScASN1.h"
#include "security/keys/ScStorage.h"
#include "sctool.h"

namespace sctool {

namespace {

using ax::TBytes;

constexpr int kMaxDepth = 100;

std::string TagName(uint8_t Tag, uint32_t Number) {
  static const char* const kUniversal[31] = {
      "EOC", "BOOLEAN", "INTEGER", "BIT STRING", "OCTET STRING", "NULL", "OBJECT",
      "OBJECT DESCRIPTOR", "EXTERNAL", "REAL", "ENUMERATED", "EMBEDDED PDV", "UTF8STRING",
      "RELATIVE-OID", "TIME", "<ASN1 15>", "SEQUENCE", "SET", "NUMERICSTRING", "PRINTABLESTRING",
      "T61STRING", "VIDEOTEXSTRING", "IA5STRING", "UTCTIME", "GENERALIZEDTIME", "GRAPHICSTRING",
      "VISIBLESTRING", "GENERALSTRING", "UNIVERSALSTRING", "<ASN1 29>", "BMPSTRING"};
  const char* Class;
  switch (Tag & 0xC0) {
    case 0x00:
      if (Number < 31) return kUniversal[Number];
      Class = "univ";
      break;
    case 0x40: Class = "appl"; break;
    case 0x80: Class = "cont"; break;
    default: Class = "priv"; break;
  }
  char Name[32];
  std::snprintf(Name, sizeof Name, "%s [ %u ]", Class, unsigned(Number));
  return Name;
}

// True when S holds a byte that is no UTF-8 in 0x80 to 0x9F: a terminal of
// an 8-bit character set shows such a byte as the character of its code,
// a C1 control there (0x9B is the CSI).
bool HoldsLoneC1Byte(const std::string& S) {
  for (size_t At = 0; At < S.size();) {
    const auto B = static_cast<unsigned char>(S[At]);
    if (B < 0x80) {
      ++At;
      continue;
    }
    const ax::detail::TUtf8Piece Piece = ax::detail::DecodeUtf8(S, At);
    if (Piece.Raw && B <= 0x9F) return true;
    At += Piece.Len;
  }
  return false;
}

// A text from the file or a path as shown: as given, or escaped whole when
// it holds a control character, as UTF-8 or as a lone byte, which would act
// on the terminal. Any other byte that is no UTF-8 is shown as before.
std::string Shown(const std::string& Text) {
  return HoldsLoneC1Byte(Text) ? ax::EscapedText(Text) : ax::NulEscaped(Text);
}

// The value column.
std::string Column(const std::string& Value) {
  std::string S(1, ':');
  S.append(Shown(Value));
  return S;
}

// The value column for the primitive types whose value reads as text.
std::string ValueOf(uint8_t Tag, const TBytes& Content) {
  ax::TScASN1DataType T;
  if ((Tag & 0xE0) != 0 || !ax::TScASN1Header::TagToDataType(Tag, T)) return std::string();
  try {
    switch (T) {
      case ax::dtInteger:
      case ax::dtEnumerated: {
        // The magnitude as openssl shows it: without sign octets, "-" for
        // negative values.
        if (Content.empty()) return Column("");
        const bool Negative = (Content[0] & 0x80) != 0;
        TBytes M = Content;
        if (Negative) {
          // Two's complement negation of the octets.
          bool Carry = true;
          for (size_t I = M.size(); I-- > 0;) {
            M[I] = uint8_t(~M[I]);
            if (Carry) Carry = ++M[I] == 0;
          }
        }
        size_t Lead = 0;
        while (Lead + 1 < M.size() && M[Lead] == 0) ++Lead;
        M.erase(M.begin(), M.begin() + Lead);
        std::string Text = Negative ? "-" : "";
        Text += ax::TScASN1Reader::StringOf(M, ax::dtInteger);
        return Column(Text);
      }
      case ax::dtObjectIdentifier:
      case ax::dtUTF8String:
      case ax::dtPrintableString:
      case ax::dtIA5String:
      case ax::dtVisibleString:
      case ax::dtNumericString:
      case ax::dtTeletexString:
      case ax::dtBMPString:
      case ax::dtUniversalString:
        return Column(ax::TScASN1Reader::StringOf(Content, T));
      case ax::dtUTCTime:
      case ax::dtGeneralizedTime: return Column(std::string(Content.begin(), Content.end()));
      case ax::dtBoolean:
        return Content.empty() ? std::string(":BAD BOOLEAN") : Column(std::to_string(Content[0]));
      default: return std::string();
    }
  } catch (const std::exception&) {
    return ":BAD VALUE";
  }
}

class TDumper {
 public:
  explicit TDumper(const TBytes& Data) : D_(Data) {}

  // Prints the elements from Pos to End; with UntilEoc, stops after an
  // end-of-contents element. False on malformed data.
  bool Walk(int64_t& Pos, int64_t End, int Depth, bool UntilEoc) {
    if (Depth > kMaxDepth) return Fail(Pos, "nesting too deep");
    while (Pos < End) {
      const int64_t Start = Pos;
      const uint8_t Tag = D_[size_t(Pos++)];
      // The library reads single-octet tags only; the dump also shows the
      // high-tag-number form, with its number in base 128.
      uint32_t Number = Tag & 0x1F;
      if (Number == 0x1F) {
        Number = 0;
        for (;;) {
          if (Pos >= End || Number > 0xFFFFFF) return Fail(Start, "bad tag");
          const uint8_t B = D_[size_t(Pos++)];
          Number = (Number << 7) | (B & 0x7F);
          if (!(B & 0x80)) break;
        }
      }
      int64_t Length;
      try {
        Length = ax::TScASN1Header::ReadLength(D_.data(), Pos, End);
      } catch (const ax::EScError&) {
        return Fail(Start, "bad length");
      }
      const bool Constructed = (Tag & 0x20) != 0;
      const int64_t HeaderLength = Pos - Start;
      if (Length > End - Pos) return Fail(Start, "length beyond its container");
      if (Length < 0 && !Constructed) return Fail(Start, "indefinite length of a primitive");
      std::printf("%5lld:d=%-2d hl=%lld ", (long long)Start, Depth, (long long)HeaderLength);
      if (Length < 0)
        std::printf("l=inf  ");
      else
        std::printf("l=%4lld ", (long long)Length);
      std::printf("%s: %*s%-18s", Constructed ? "cons" : "prim", Depth, "", TagName(Tag, Number).c_str());
      if (!Constructed) {
        const TBytes Content(D_.begin() + Pos, D_.begin() + Pos + Length);
        if ((Tag & 0x1F) != 0x1F) std::printf("%s", ValueOf(Tag, Content).c_str());
      }
      std::printf("\n");
      if (Constructed) {
        if (Length < 0) {
          if (!Walk(Pos, End, Depth + 1, true)) return false;
        } else {
          int64_t Inner = Pos;
          if (!Walk(Inner, Pos + Length, Depth + 1, false)) return false;
          Pos += Length;
        }
      } else {
        Pos += Length;
      }
      if (UntilEoc && Tag == 0 && Length == 0) return true;
    }
    if (UntilEoc) return Fail(Pos, "missing end-of-contents");
    return true;
  }

 private:
  bool Fail(int64_t At, const char* What) {
    std::fflush(stdout);
    std::fprintf(stderr, "sctool asn1: %s at offset %lld\n", What, (long long)At);
    return false;
  }
  const TBytes& D_;
};

// The DER inside the first PEM block, or the file as it is. The body is read
// as the library reads certificates: a body that is not Base64 of the right
// form raises.
TBytes DerOf(const std::string& Text) {
  const size_t Begin = Text.find("-----BEGIN");
  if (Begin == std::string::npos) return TBytes(Text.begin(), Text.end());
  const size_t BodyStart = Text.find('\n', Begin);
  const size_t End = Text.find("-----END", Begin);
  if (BodyStart == std::string::npos || End == std::string::npos || End < BodyStart) return TBytes();
  size_t First = BodyStart + 1, Last = End;
  // Header lines of legacy encrypted PEM ("Proc-Type: ...") hold a colon and
  // end at a blank line.
  const size_t FirstLineEnd = Text.find('\n', First);
  if (FirstLineEnd != std::string::npos && FirstLineEnd < Last &&
      Text.substr(First, FirstLineEnd - First).find(':') != std::string::npos) {
    const size_t Blank = Text.find("\n\n", First);
    const size_t BlankCrLf = Text.find("\n\r\n", First);
    const size_t Gap = std::min(Blank, BlankCrLf);
    if (Gap == std::string::npos || Gap >= Last) return TBytes();
    First = Gap + 1;
  }
  while (First < Last && uint8_t(Text[First]) <= 32) ++First;
  while (Last > First && uint8_t(Text[Last - 1]) <= 32) --Last;
  return ax::TScStorageItem::DecodePEMBody(Text.substr(First, Last - First));
}

}  // namespace

int RunAsn1(const std::string& File) {
  std::ifstream In(File, std::ios::binary);
  if (!In) {
    std::fprintf(stderr, "sctool asn1: cannot read %s\n", Shown(File).c_str());
    return 2;
  }
  std::stringstream Buf;
  Buf << In.rdbuf();
  TBytes Der;
  try {
    Der = DerOf(Buf.str());
  } catch (const ax::EScError& E) {
    std::fprintf(stderr, "sctool asn1: %s\n", E.what());
    return 1;
  }
  if (Der.empty()) {
    std::fprintf(stderr, "sctool asn1: no data in %s\n", Shown(File).c_str());
    return 1;
  }
  TDumper Dumper(Der);
  int64_t Pos = 0;
  return Dumper.Walk(Pos, int64_t(Der.size()), 0, false) ? 0 : 1;
}

}  // namespace sctool
