// TBigInteger: text in radix 2 to 36, big- and little-endian bytes and BCD.
#include <algorithm>
#include <string>

#include "crypto/CRBigInteger.h"
#include "crypto/ScConsts.h"
#include "rtl/AsciiCase.h"

namespace ax {

namespace {

[[noreturn]] void RaiseScError(TScErrorCode Code) { throw EScError(Code); }

const char kDigits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";

// The value of an upper-case digit character; a large value for any other.
inline int64_t DigitValue(unsigned char C) {
  if (C >= '0' && C <= '9') return C - '0';
  if (C >= 'A' && C <= 'Z') return C - 'A' + 10;
  return 9999999;
}

// True when Offset and Count select a range inside an array of Size bytes.
inline bool RangeInside(size_t Size, int32_t Offset, int32_t Count) {
  return Offset >= 0 && Count >= 0 && uint64_t(Offset) + uint64_t(Count) <= Size;
}

}  // namespace

// ---------------------------------------------------------------------------
// Text

TBigInteger TBigInteger::CreateFromString(const std::string& Text, int32_t Radix) {
  size_t B = 0, E = Text.size();
  while (B < E && static_cast<unsigned char>(Text[B]) <= 32) ++B;
  while (E > B && static_cast<unsigned char>(Text[E - 1]) <= 32) --E;
  // Nothing but blanks: there is no number to read.
  if (B == E) RaiseScError(seInvalidInputArgs);

  bool Negative = false;
  if (Text[B] == '-') {
    Negative = true;
    ++B;
  }
  while (B < E && Text[B] == '0') ++B;

  // Digits are checked against Radix one by one; they are gathered in chunks
  // of Radix^K below 2^32, K at least 1.
  uint64_t ChunkMul = 1;
  int32_t K = 0;
  if (Radix >= 2) {
    while (ChunkMul * uint64_t(Radix) <= 0xFFFFFFFFu) {
      ChunkMul *= uint64_t(Radix);
      ++K;
    }
  }
  if (K == 0) K = 1;
  Mag M;
  uint64_t Chunk = 0, Mul = 1;
  int32_t InChunk = 0;
  for (size_t I = B; I < E; ++I) {
    const unsigned char C = static_cast<unsigned char>(UpCaseAscii(Text[I]));
    const int64_t D = DigitValue(C);
    if (D >= Radix) RaiseScError(seInvalidInputArgs);
    Chunk = Chunk * uint64_t(Radix) + uint64_t(D);
    Mul *= uint64_t(Radix);
    if (++InChunk == K) {
      MagMulAddWord(M, uint32_t(Mul), uint32_t(Chunk));
      Chunk = 0;
      Mul = 1;
      InChunk = 0;
    }
  }
  if (InChunk) MagMulAddWord(M, uint32_t(Mul), uint32_t(Chunk));
  MagTrim(M);
  // "-" before a zero value (or before no digits at all).
  if (Negative && M.empty()) RaiseScError(seNegativeUnderflow);
  return FromMagnitude(std::move(M), Negative);
}

std::string TBigInteger::ToStringRadix(int32_t Radix) const {
  if (Radix < 2 || Radix > 36) RaiseScError(seInvalidBigIntegerRadix);
  if (FUsedLength <= 0) return std::string();
  Mag M;
  bool Negative;
  GetMagnitude(M, Negative);
  if (M.empty()) return "0";
  uint32_t ChunkDiv = 1;
  int32_t K = 0;
  while (uint64_t(ChunkDiv) * uint64_t(Radix) <= 0xFFFFFFFFu) {
    ChunkDiv *= uint32_t(Radix);
    ++K;
  }
  std::string Rev;
  while (!M.empty()) {
    uint32_t R = MagDivModWordInPlace(M, ChunkDiv);
    for (int32_t I = 0; I < K && (R || !M.empty()); ++I) {
      Rev.push_back(kDigits[R % uint32_t(Radix)]);
      R /= uint32_t(Radix);
    }
  }
  if (Negative) Rev.push_back('-');
  return std::string(Rev.rbegin(), Rev.rend());
}

// ---------------------------------------------------------------------------
// Bytes

TBigInteger TBigInteger::CreateFromBytes(const TBytes& Data) {
  return CreateFromBytesRange(Data, 0, int32_t(std::min<size_t>(Data.size(), INT32_MAX)));
}

TBigInteger TBigInteger::CreateFromBytesRange(const TBytes& Data, int32_t Offset, int32_t Count) {
  if (!RangeInside(Data.size(), Offset, Count)) RaiseScError(seInvalidInputArgs);
  const size_t N = size_t(Count);
  const size_t L = std::max<size_t>((N + 3) / 4, 1);
  TBigInteger R;
  R.FWords.assign(L + 1, 0);
  const uint8_t* P = Data.data() + Offset;
  for (size_t I = 0; I < N; ++I) {
    const size_t FromEnd = N - 1 - I;  // byte significance
    R.FWords[FromEnd / 4] |= uint32_t(P[I]) << (8 * (FromEnd % 4));
  }
  R.FUsedLength = int32_t(L);
  R.Normalize();
  return R;
}

TBytes TBigInteger::ToBytesLength(int32_t Length) const {
  if (Length < 1 && Length != -1) RaiseScError(seInvalidInputArgs);
  if (IsNegative()) RaiseScError(seNegativeUnderflow);
  // The minimal form's length is the result's: it is public.
  if (Length == -1) Length = std::max((BitCount() + 7) / 8, 1);
  TBytes Out(size_t(Length), 0);
  const uint32_t Used = uint32_t(std::clamp<int64_t>(FUsedLength, 0, int64_t(FWords.size())));
  if (Used == 0) return Out;
  // Every byte of Length is taken from its word under a mask: the work
  // depends on Length and the words stored, never on how many leading zero
  // bytes the value has (a decrypted block's leading bytes are secret).
  for (int32_t I = 0; I < Length; ++I) {
    const uint32_t Word = uint32_t(I) / 4;
    const uint32_t Stored = 0u - uint32_t(Word < Used);  // all ones for a stored word
    Out[size_t(Length - 1 - I)] = uint8_t((FWords[Word & Stored] & Stored) >> (8 * (I % 4)));
  }
  // A stored byte beyond Length: the value does not fit.
  uint32_t Beyond = 0;
  for (uint32_t I = uint32_t(Length); I < Used * 4; ++I) Beyond |= (FWords[I / 4] >> (8 * (I % 4))) & 0xFF;
  if (Beyond != 0) RaiseScError(seInvalidInputArgs);
  return Out;
}

TBytes TBigInteger::ToBytesLittleEndian() const {
  const int32_t NBits = BitCount();
  if (NBits == 0) return TBytes(1, 0);
  const int32_t N = (NBits + 7) / 8;
  TBytes Out(size_t(N), 0);
  for (int32_t I = 0; I < N; ++I) Out[size_t(I)] = uint8_t(FWords[size_t(I / 4)] >> (8 * (I % 4)));
  return Out;
}

int32_t TBigInteger::WriteLittleEndian(const TBigInteger& Value, TBytes& Buffer, int32_t Offset) {
  const TBytes B = Value.ToBytes();
  const int32_t N = int32_t(B.size());
  if (!RangeInside(Buffer.size(), Offset, N)) RaiseScError(seInvalidInputArgs);
  for (int32_t I = 0; I < N; ++I) Buffer[size_t(Offset + I)] = B[size_t(N - 1 - I)];
  return N;
}

void TBigInteger::CopyReversed(TBytes& Dest, const TBytes& Source, int32_t Offset, int32_t Count) {
  if (!RangeInside(Source.size(), Offset, Count)) RaiseScError(seInvalidInputArgs);
  size_t N = size_t(Count);
  while (N > 1 && Source[size_t(Offset) + N - 1] == 0) --N;
  TBytes R(N);
  for (size_t I = 0; I < N; ++I) R[I] = Source[size_t(Offset) + N - 1 - I];
  Dest.swap(R);
}

void TBigInteger::CopyReversedAll(TBytes& Dest, const TBytes& Source) {
  CopyReversed(Dest, Source, 0, int32_t(std::min<size_t>(Source.size(), INT32_MAX)));
}

// ---------------------------------------------------------------------------
// BCD

TBigInteger TBigInteger::CreateFromBcdDigits(uint8_t Precision, const uint8_t* Fraction) {
  // The record holds 32 digit bytes: at most 64 digits.
  if (Precision > 64 || (Precision > 0 && !Fraction)) RaiseScError(seInvalidInputArgs);
  Mag M;
  uint64_t Chunk = 0, Mul = 1;
  int32_t InChunk = 0;
  for (int32_t I = 0; I < Precision; ++I) {
    const uint8_t Byte = Fraction[I / 2];
    const uint32_t D = (I % 2 == 0) ? (Byte >> 4) : (Byte & 0x0F);
    if (D > 9) RaiseScError(seInvalidInputArgs);
    Chunk = Chunk * 10 + D;
    Mul *= 10;
    if (++InChunk == 9) {
      MagMulAddWord(M, uint32_t(Mul), uint32_t(Chunk));
      Chunk = 0;
      Mul = 1;
      InChunk = 0;
    }
  }
  if (InChunk) MagMulAddWord(M, uint32_t(Mul), uint32_t(Chunk));
  return FromMagnitude(std::move(M), false);
}

TBigInteger TBigInteger::CreateFromBcd(const TBcd& Value) {
  return CreateFromBcdDigits(Value.Precision, Value.Fraction);
}

}  // namespace ax
