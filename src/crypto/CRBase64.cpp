/*
 * Converts bytes to and from the 64-character text encoding with "=" padding, for whole arrays,
 * ranges of an array, blocks written into a caller's buffer, and streams. Encoding packs each
 * three input bytes into four alphabet characters. Decoding runs characters through a bit
 * accumulator, skips anything outside the alphabet and stops at the first "=". The array and block
 * forms check offsets and counts before touching memory; the stream forms work through fixed
 * windows, and the stream decoder keeps its accumulator from one window to the next.
 */
#include "crypto/CRBase64.h"

#include <array>
#include <vector>

#include "crypto/CRCryptoUtils.h"
#include "rtl/Streams.h"

namespace ax {

namespace {

// Entry 64 is the padding character, used only by the encoder; the decode table maps only the
// first 64 entries.
constexpr char kAlphabet[66] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";

constexpr std::array<int32_t, 128> MakeDecodeTable() {
  std::array<int32_t, 128> T{};
  // Every 7-bit code starts as -1, so any character outside the alphabet, "=" included, is
  // recognisable in DecodeRaw.
  for (auto& V : T) V = -1;
  for (int32_t I = 0; I < 64; ++I) T[static_cast<uint8_t>(kAlphabet[I])] = I;
  return T;
}
constexpr std::array<int32_t, 128> kDecode = MakeDecodeTable();

// 65535 is a multiple of 3 (21845 groups), so every window but the last encodes without padding
// and the stream output matches a one-shot encoding.
constexpr int32_t kStreamWindow = 65535;

void EncodeRaw(const uint8_t* In, int32_t Count, uint8_t* Out) {
  int32_t I = 0;
  for (; I + 3 <= Count; I += 3, Out += 4) {
    const uint8_t B0 = In[I], B1 = In[I + 1], B2 = In[I + 2];
    Out[0] = kAlphabet[B0 >> 2];
    Out[1] = kAlphabet[((B0 & 3) << 4) | (B1 >> 4)];
    Out[2] = kAlphabet[((B1 & 15) << 2) | (B2 >> 6)];
    Out[3] = kAlphabet[B2 & 63];
  }
  // A tail of one byte gives two characters and "=="; a tail of two gives three characters and
  // "=".
  if (Count - I == 1) {
    const uint8_t B0 = In[I];
    Out[0] = kAlphabet[B0 >> 2];
    Out[1] = kAlphabet[(B0 & 3) << 4];
    Out[2] = Out[3] = '=';
  } else if (Count - I == 2) {
    const uint8_t B0 = In[I], B1 = In[I + 1];
    Out[0] = kAlphabet[B0 >> 2];
    Out[1] = kAlphabet[((B0 & 3) << 4) | (B1 >> 4)];
    Out[2] = kAlphabet[(B1 & 15) << 2];
    Out[3] = '=';
  }
}

// Four characters per started group of three bytes, e.g. 4 bytes give (4 + 2) / 3 * 4 = 8.
int64_t EncodedLength(int64_t Count) { return (Count + 2) / 3 * 4; }

// The decoder's running state: the bit accumulator and its bit count.
struct TDecodeState {
  uint32_t Acc = 0;
  int32_t Bits = 0;
};

// Decodes In[0..Count-1] into Out; returns the bytes written. Stops at the
// first "=" (Fill := true). LastComplete: the input position after the last
// complete group of four characters (0 when there is none); OutComplete: the
// bytes written up to it.
int32_t DecodeRaw(const uint8_t* In, int32_t Count, uint8_t* Out,
                  TDecodeState& St, bool& Fill, int32_t& LastComplete,
                  int32_t& OutComplete) {
  int32_t W = 0;
  LastComplete = 0;
  OutComplete = 0;
  for (int32_t P = 0; P < Count; ++P) {
    const uint8_t C = In[P];
    // Non-ASCII bytes and non-alphabet characters such as line breaks are skipped, not rejected.
    if (C >= 128) continue;
    const int32_t V = kDecode[C];
    if (V < 0) {
      if (C == '=') {
        Fill = true;
        break;
      }
      continue;
    }
    // Each character adds 6 bits and a byte is taken from the top once 8 are held; after four
    // characters 24 bits have produced 3 bytes and Bits is back to 0, which marks a complete
    // group.
    St.Acc = (St.Acc << 6) | static_cast<uint32_t>(V);
    St.Bits += 6;
    if (St.Bits >= 8) {
      St.Bits -= 8;
      Out[W++] = static_cast<uint8_t>(St.Acc >> St.Bits);
      if (St.Bits == 0) {
        LastComplete = P + 1;
        OutComplete = W;
      }
    }
  }
  return W;
}

void CheckStreams(TStream* InStream, TStream* OutStream) {
  // One stream for both sides would read and write at the same position.
  if (!InStream || !OutStream || InStream == OutStream) RaiseInvalidInputArgs();
}

}  // namespace

TBytes TBase64::Encode(const TBytes& Data) {
  // Offsets and counts are int32, so larger arrays cannot be addressed.
  if (Data.size() > static_cast<size_t>(INT32_MAX)) RaiseInvalidInputArgs();
  return EncodeRange(Data, 0, static_cast<int32_t>(Data.size()));
}

TBytes TBase64::EncodeRange(const TBytes& Data, int32_t Offset, int32_t Count) {
  CheckRange(Data.size(), Offset, Count);
  TBytes R(static_cast<size_t>(EncodedLength(Count)));
  if (Count > 0) EncodeRaw(Data.data() + Offset, Count, R.data());
  return R;
}

void TBase64::EncodeBlock(const TBytes& Data, int32_t Offset, int32_t Count,
                          TBytes& Out, int32_t OutOffset, int32_t& OutCount) {
  CheckRange(Data.size(), Offset, Count);
  const int64_t Len = EncodedLength(Count);
  // The encoded length of a large int32 count can exceed the int32 range.
  if (Len > INT32_MAX) RaiseInvalidInputArgs();
  CheckRange(Out.size(), OutOffset, Len);
  if (Count > 0) EncodeRaw(Data.data() + Offset, Count, Out.data() + OutOffset);
  OutCount = static_cast<int32_t>(Len);
}

void TBase64::EncodeStream(TStream* InStream, TStream* OutStream) {
  CheckStreams(InStream, OutStream);
  std::vector<uint8_t> In(kStreamWindow), Out(EncodedLength(kStreamWindow));
  int64_t Remaining = InStream->Size() - InStream->Position();
  while (Remaining > 0) {
    const int32_t Len = static_cast<int32_t>(std::min<int64_t>(Remaining, kStreamWindow));
    InStream->ReadBuffer(In.data(), Len);
    EncodeRaw(In.data(), Len, Out.data());
    OutStream->WriteBuffer(Out.data(), EncodedLength(Len));
    Remaining -= Len;
  }
}

TBytes TBase64::Decode(const TBytes& Data) {
  if (Data.size() > static_cast<size_t>(INT32_MAX)) RaiseInvalidInputArgs();
  return DecodeRange(Data, 0, static_cast<int32_t>(Data.size()));
}

TBytes TBase64::DecodeRange(const TBytes& Data, int32_t Offset, int32_t Count) {
  CheckRange(Data.size(), Offset, Count);
  // Count * 3 / 4 is an upper bound, since skipped characters and padding only reduce the output;
  // the array is shrunk afterwards.
  TBytes R(static_cast<size_t>(static_cast<int64_t>(Count) * 3 / 4));
  // Starting true makes DecodeBlock count every byte written, including those of a trailing
  // partial group.
  bool EndFlag = true;
  int32_t OutCount = 0, Leftover = 0;
  DecodeBlock(Data, Offset, Count, R, 0, OutCount, Leftover, EndFlag);
  if (static_cast<size_t>(OutCount) < R.size()) R.resize(static_cast<size_t>(OutCount));
  return R;
}

void TBase64::DecodeBlock(const TBytes& Data, int32_t Offset, int32_t Count,
                          TBytes& Out, int32_t OutOffset, int32_t& OutCount,
                          int32_t& Leftover, bool& EndFlag) {
  CheckRange(Data.size(), Offset, Count);
  CheckRange(Out.size(), OutOffset, static_cast<int64_t>(Count) * 3 / 4);
  TDecodeState St;
  int32_t Last = 0, OutComplete = 0;
  const int32_t W = DecodeRaw(Data.data() + Offset, Count, Out.data() + OutOffset,
                              St, EndFlag, Last, OutComplete);
  // With EndFlag false and no "=", only bytes up to the last complete group count, and Leftover is
  // the number of characters after it for the caller to pass again; each call starts with a fresh
  // accumulator.
  OutCount = EndFlag ? W : OutComplete;
  Leftover = Count - Last;
}

void TBase64::DecodeStream(TStream* InStream, TStream* OutStream) {
  CheckStreams(InStream, OutStream);
  // The bit accumulator carries over from one window to the next, so a group
  // split between windows needs no re-reading, and a window without a single
  // complete group (a long run of line breaks) is simply passed over.
  std::vector<uint8_t> In(kStreamWindow), Out(kStreamWindow);
  TDecodeState St;
  bool Fill = false;
  const int64_t Size = InStream->Size();
  while (!Fill) {
    const int64_t Remaining = Size - InStream->Position();
    if (Remaining <= 0) break;
    const int32_t Len = static_cast<int32_t>(std::min<int64_t>(Remaining, kStreamWindow));
    InStream->ReadBuffer(In.data(), Len);
    int32_t Last = 0, OutComplete = 0;
    const int32_t W = DecodeRaw(In.data(), Len, Out.data(), St, Fill, Last, OutComplete);
    if (W > 0) OutStream->WriteBuffer(Out.data(), W);
  }
  // Cuts the output stream at the current position, so earlier content beyond the decoded bytes is
  // dropped.
  OutStream->SetSize(OutStream->Position());
}

}  // namespace ax
