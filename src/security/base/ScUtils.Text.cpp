// Text services of the base unit: list splitting, Base32, URL and
// mail-address forms, line reading and writing on streams.
#include <algorithm>
#include <climits>

#include "core/CREncoding.h"
#include "rtl/Classes.h"
#include "rtl/Streams.h"
#include "crypto/ScConsts.h"
#include "security/base/ScUtils.h"

namespace ax {

namespace {

bool IsTrimmed(char C) noexcept { return C == ' ' || C == '\t' || C == '\r' || C == '\n'; }

// A 5-bit value is its index here: A-Z are 0-25 and 2-7 are 26-31, the same ranges Decode maps
// back.
constexpr char kBase32Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

}  // namespace

void SplitToStrings(TStrings* List, const std::string& Text, char Delimiter, bool TrimItems) {
  if (!List) throw EScError(seInvalidInputArgs);
  List->Clear();
  size_t Start = 0;
  for (;;) {
    // std::min turns npos into Text.size(), so the last piece runs to the end; "a,,b" cut at ','
    // gives "a", "" and "b", and the empty piece is not added.
    const size_t End = std::min(Text.find(Delimiter, Start), Text.size());
    size_t From = Start, To = End;
    if (TrimItems) {
      while (From < To && IsTrimmed(Text[From])) ++From;
      while (To > From && IsTrimmed(Text[To - 1])) --To;
    }
    if (To > From) List->Add(Text.substr(From, To - From));
    // A trailing delimiter costs one more pass over an empty piece, so "a," yields only "a".
    if (End >= Text.size()) break;
    Start = End + 1;
  }
}

TBytes TBase32::Encode(const TBytes& Data) {
  TBytes Out;
  Out.reserve((Data.size() + 4) / 5 * 8);
  for (size_t I = 0; I < Data.size(); I += 5) {
    const size_t N = std::min<size_t>(5, Data.size() - I);
    uint64_t Group = 0;
    // Packs up to five bytes big-endian into 40 bits, missing ones as zero; the shift 35 - 5K
    // takes the K-th 5-bit field from the top, so the single byte 0xFF gives fields 31 and 28,
    // that is "74======".
    for (size_t K = 0; K < 5; ++K) Group = (Group << 8) | (K < N ? Data[I + K] : 0);
    // 1, 2, 3 or 4 bytes give 2, 4, 5 or 7 characters; 5 bytes give 8.
    static const int kChars[6] = {0, 2, 4, 5, 7, 8};
    for (int K = 0; K < 8; ++K)
      Out.push_back(K < kChars[N] ? uint8_t(kBase32Alphabet[(Group >> (35 - 5 * K)) & 31])
                                  : uint8_t('='));
  }
  return Out;
}

TBytes TBase32::Decode(const TBytes& Data) {
  TBytes Out;
  Out.reserve(Data.size() * 5 / 8);
  uint32_t Bits = 0;
  int Pending = 0;
  for (uint8_t B : Data) {
    if (B == '=') break;
    int V;
    if (B >= 'A' && B <= 'Z')
      V = B - 'A';
    else if (B >= '2' && B <= '7')
      V = B - '2' + 26;
    else
      continue;  // outside the alphabet, lower-case letters included
    // Fewer than 8 bits stay after each output, so Bits holds at most 12. For "74": 31, then 1020
    // with 10 pending, out goes 1020 >> 2 = 0xFF and 0 is left.
    Bits = (Bits << 5) | uint32_t(V);
    Pending += 5;
    if (Pending >= 8) {
      Pending -= 8;
      Out.push_back(uint8_t(Bits >> Pending));
      Bits &= (1u << Pending) - 1;
    }
  }
  return Out;
}

bool TStreamUtils::ReadLine(TStream* Stream, std::string& Line, int32_t MaxLength,
                            const Encoding* Enc) {
  if (!Stream) throw EScError(seInvalidInputArgs);
  if (MaxLength < 0) MaxLength = INT32_MAX;
  constexpr int32_t kChunk = 16384;
  Buffer_.clear();
  int64_t Position = Stream->Position();
  const int64_t Size = Stream->Size();
  while (Position < Size && MaxLength > 0) {
    // Reads up to 16 KiB into the tail of Buffer_; bytes read past the line end are given back by
    // the SetPosition below.
    const int32_t Want = std::min(MaxLength, kChunk);
    const size_t Had = Buffer_.size();
    Buffer_.resize(Had + size_t(Want));
    const int32_t Got = Stream->Read(Buffer_.data() + Had, Want);
    if (Got <= 0) {
      Buffer_.resize(Had);
      break;
    }
    const uint8_t* Chunk = Buffer_.data() + Had;
    int32_t Eol = -1;
    for (int32_t I = 0; I < Got; ++I)
      if (Chunk[I] == '\n' || Chunk[I] == '\r') {
        Eol = I;
        break;
      }
    if (Eol < 0) {
      Buffer_.resize(Had + size_t(Got));
      Position += Got;
      MaxLength -= Got;
      continue;
    }
    // The terminator is consumed but not kept, and the rest of the chunk is dropped from Buffer_.
    int32_t Consumed = Eol + 1;
    // CR LF counts as one line end when both lie in this chunk.
    if (Chunk[Eol] == '\r' && Eol + 1 < Got && Chunk[Eol + 1] == '\n') ++Consumed;
    Buffer_.resize(Had + size_t(Eol));
    Position += Consumed;
    break;
  }
  Stream->SetPosition(Position);
  if (Buffer_.empty()) {
    Line.clear();
    return false;
  }
  // Decoding runs once over the joined bytes, so a character split between two chunks stays whole.
  Line = (Enc ? Enc : Encoding::GetDefault())->GetAnsiString(Buffer_);
  return true;
}

void TStreamUtils::WriteLine(TStream* Stream, const std::string& Text) {
  if (!Stream) throw EScError(seInvalidInputArgs);
  TBytes Bytes = Encoding::GetDefault()->GetBytes(Text);
  Bytes.push_back('\n');
  Stream->WriteBuffer(Bytes);
}

std::string EncodeUrl(const std::string& Text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string Out;
  Out.reserve(Text.size());
  // unsigned char keeps C >> 4 within 0-15 for bytes above 0x7F: a space gives "%20" and the byte
  // 0xE9 gives "%E9".
  for (unsigned char C : Text) {
    if (IsAsciiLetter(char(C)) || (C >= '0' && C <= '9') || C == '-' || C == '.' || C == '_' ||
        C == '~') {
      Out += char(C);
    } else {
      Out += '%';
      Out += kHex[C >> 4];
      Out += kHex[C & 15];
    }
  }
  return Out;
}

void RemoveSpaces(std::string& Text) {
  Text.erase(std::remove(Text.begin(), Text.end(), ' '), Text.end());
}

bool IsAsciiLetter(char Ch) noexcept { return (Ch >= 'A' && Ch <= 'Z') || (Ch >= 'a' && Ch <= 'z'); }

std::string EnsureAngleBrackets(const std::string& Text) {
  if (Text.empty()) return Text;
  // Each side is checked on its own, so "a>" and "<a" both become "<a>".
  std::string R = Text.front() == '<' ? Text : "<" + Text;
  if (R.back() != '>') R += '>';
  return R;
}

std::string UnquoteText(const std::string& Text) {
  if (Text.empty() || Text[0] != '"') return Text;
  // A text of "ab"cd, quotes included, gives ab; with no closing quote everything after the
  // opening one is returned.
  const size_t Close = Text.find('"', 1);
  if (Close == std::string::npos) return Text.substr(1);
  return Text.substr(1, Close - 1);
}

int32_t FindFirstOf(const std::string& Chars, const std::string& Text, int32_t Start) {
  // Start is 1-based; a Start below 1 or past the text, or an empty Chars, gives 0.
  // FindFirstOf(",", "a,b", 1) returns 2.
  if (Chars.empty() || Start < 1) return 0;
  for (size_t I = size_t(Start) - 1; I < Text.size(); ++I)
    if (Chars.find(Text[I]) != std::string::npos) return int32_t(I + 1);
  return 0;
}

int32_t FindFirstNotOf(const std::string& Chars, const std::string& Text, int32_t Start) {
  // With an empty Chars every character qualifies, so Start itself comes back whenever it lies
  // inside Text.
  if (Start < 1) return 0;
  for (size_t I = size_t(Start) - 1; I < Text.size(); ++I)
    if (Chars.find(Text[I]) == std::string::npos) return int32_t(I + 1);
  return 0;
}

}  // namespace ax
