#include "crypto/CREncryption.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/CRDataUtils.h"
#include "core/CREncoding.h"
#include "crypto/CRCipher.h"
#include "crypto/CRCryptoUtils.h"
#include "crypto/CRHash.h"
#include "crypto/CRRandom.h"
#include "rtl/Platform.h"
#include "rtl/SysUtils.h"

namespace ax {

namespace {

TScRandomLFSR* gEncryptorRandom = nullptr;

constexpr char HexDigits[] = "0123456789ABCDEF";

[[noreturn]] void RaiseInvalidSize() { throw Exception(SInvalidEncDataSize); }

// A value whose stored hash does not match its data: per Action it is
// dropped (length 0, ddtError), kept with its plain length PlainLength, or
// refused with EInvalidHash.
void HashMismatch(TCRInvalidHashAction Action, uint32_t PlainLength, uint32_t& Length,
                  TCRDecryptedDataType& DataType) {
  switch (Action) {
    case ihSkipData:
      Length = 0;
      DataType = ddtError;
      return;
    case ihIgnoreError:
      Length = PlainLength;
      return;
    default:
      throw EInvalidHash(SInvalidHash);
  }
}

[[noreturn]] void RaiseNotSupported(uint16_t DataType) {
  std::string Msg = SEncryptionNotSupported;
  Msg.replace(Msg.find("%s"), 2, std::to_string(DataType));
  throw Exception(Msg);
}

void DrawRandom(uint8_t* Buffer, int32_t Count) {
  if (Count <= 0) return;
  if (gEncryptorRandom)
    gEncryptorRandom->Random(Buffer, Count);
  else
    SecureRandomBytes(Buffer, static_cast<size_t>(Count));
}

uint16_t ReadUnit(const uint8_t* P, uint32_t Index) noexcept {
  uint16_t U;
  std::memcpy(&U, P + 2 * size_t(Index), 2);
  return U;
}

uint32_t AnsiLength(const uint8_t* P) noexcept {
  return static_cast<uint32_t>(std::strlen(reinterpret_cast<const char*>(P)));
}

uint32_t WideLength(const uint8_t* P) noexcept {
  uint32_t N = 0;
  while (ReadUnit(P, N) != 0) ++N;
  return N;
}

// Decodes up to Pairs digit pairs of 8-bit (Wide = false) or 16-bit
// characters at P into bytes at P, stopping at the first pair that is not
// two hex digits; returns the bytes decoded. Output never overtakes input.
uint32_t DecodeHexInPlace(uint8_t* P, uint32_t Pairs, bool Wide) noexcept {
  uint32_t I = 0;
  for (; I < Pairs; ++I) {
    uint32_t A = Wide ? ReadUnit(P, 2 * I) : P[2 * size_t(I)];
    uint32_t B = Wide ? ReadUnit(P, 2 * I + 1) : P[2 * size_t(I) + 1];
    int H = HexDigitValue(A), L = HexDigitValue(B);
    if (H < 0 || L < 0) break;
    P[I] = static_cast<uint8_t>(H * 16 + L);
  }
  return I;
}

// True when the first 32 characters at P decode as hex into the signature.
bool HexSignatureMatches(const uint8_t* P, bool Wide, uint8_t* Scratch) noexcept {
  for (uint32_t I = 0; I < 16; ++I) {
    uint32_t A = Wide ? ReadUnit(P, 2 * I) : P[2 * I];
    uint32_t B = Wide ? ReadUnit(P, 2 * I + 1) : P[2 * I + 1];
    int H = HexDigitValue(A), L = HexDigitValue(B);
    if (H < 0 || L < 0) return false;
    Scratch[I] = static_cast<uint8_t>(H * 16 + L);
  }
  return std::memcmp(Scratch, EncryptionSignature, 16) == 0;
}


// The content of a blob as one run of bytes over its chain of pieces.
class TPieceRun {
 public:
  explicit TPieceRun(PPieceHeader First) {
    int64_t Pos = 0;
    // Slow follows the chain at half speed; meeting it again means the
    // chain runs in a circle.
    PPieceHeader Slow = First;
    for (PPieceHeader P = First; P; P = P->Next) {
      if (!Pieces_.empty() && Pieces_.size() % 2 == 0) {
        Slow = Slow->Next;  // piece number Pieces_.size() / 2
        if (Slow == P) RaiseInvalidSize();
      }
      // A chain longer than any content could be, or a piece whose used
      // size is outside its capacity, is not a blob.
      if (Pieces_.size() >= (size_t(1) << 24)) RaiseInvalidSize();
      if (P->Used < 0 || P->Size < 0 || P->Used > P->Size) RaiseInvalidSize();
      Pieces_.push_back(P);
      Starts_.push_back(Pos);
      Pos += P->Used;
      if (Pos > INT32_MAX) RaiseInvalidSize();
    }
    Total_ = Pos;
  }

  int64_t Total() const noexcept { return Total_; }
  size_t Count() const noexcept { return Pieces_.size(); }
  PPieceHeader Piece(size_t I) const noexcept { return Pieces_[I]; }

  // Index of the piece holding byte Pos (Pos < Total).
  size_t Find(int64_t Pos) const noexcept {
    auto It = std::upper_bound(Starts_.begin(), Starts_.end(), Pos);
    size_t I = size_t(It - Starts_.begin()) - 1;
    while (Pieces_[I]->Used == 0 || Pos - Starts_[I] >= Pieces_[I]->Used) ++I;
    return I;
  }

  void Read(int64_t Pos, int64_t Count, uint8_t* Dst) const noexcept {
    while (Count > 0) {
      size_t I = Find(Pos);
      int64_t Off = Pos - Starts_[I];
      int64_t N = std::min<int64_t>(Count, Pieces_[I]->Used - Off);
      std::memcpy(Dst, PieceData(Pieces_[I]) + Off, size_t(N));
      Dst += N;
      Pos += N;
      Count -= N;
    }
  }

  void Write(int64_t Pos, int64_t Count, const uint8_t* Src) const noexcept {
    while (Count > 0) {
      size_t I = Find(Pos);
      int64_t Off = Pos - Starts_[I];
      int64_t N = std::min<int64_t>(Count, Pieces_[I]->Used - Off);
      std::memcpy(PieceData(Pieces_[I]) + Off, Src, size_t(N));
      Src += N;
      Pos += N;
      Count -= N;
    }
  }

  // Decrypts Count bytes from Pos in place, in one CBC chain of the cipher:
  // runs of whole blocks inside a piece in place, a block that straddles
  // pieces through Scratch (at least one block long).
  void Decrypt(TSymmetricAlgorithm& Cipher, int32_t B, int64_t Pos, int64_t Count,
               uint8_t* Scratch) const {
    while (Count > 0) {
      size_t I = Find(Pos);
      int64_t Off = Pos - Starts_[I];
      int64_t InPiece = Pieces_[I]->Used - Off;
      uint8_t* At = PieceData(Pieces_[I]) + Off;
      int64_t N;
      if (Count <= InPiece) {
        N = Count;  // the rest lies in this piece (a last partial block too)
      } else if (InPiece >= B) {
        N = InPiece - InPiece % B;  // whole blocks of this piece
      } else {
        N = std::min<int64_t>(B, Count);  // a block across pieces
        Read(Pos, N, Scratch);
        Cipher.DecryptBuffer(Scratch, Scratch, int32_t(N));
        Write(Pos, N, Scratch);
        Pos += N;
        Count -= N;
        continue;
      }
      Cipher.DecryptBuffer(At, At, int32_t(N));
      Pos += N;
      Count -= N;
    }
  }

  // Moves the content from Pos on to the start, dropping Pos bytes: within
  // the first piece when it holds them, else across the whole run.
  void DropFront(int64_t Drop) {
    if (Drop <= 0) return;
    PPieceHeader F = Pieces_[0];
    if (F->Used >= Drop) {
      uint8_t* D = PieceData(F);
      std::memmove(D, D + Drop, size_t(F->Used - Drop));
      F->Used -= int32_t(Drop);
    } else {
      uint8_t Buf[256];
      for (int64_t Pos = Drop; Pos < Total_;) {
        int64_t N = std::min<int64_t>(sizeof Buf, Total_ - Pos);
        Read(Pos, N, Buf);
        Write(Pos - Drop, N, Buf);
        Pos += N;
      }
      CutTo(Total_ - Drop);
    }
    Rebuild();
  }

  // Lowers the used sizes so that the content is Size bytes long.
  void CutTo(int64_t Size) {
    int64_t Left = Size;
    for (PPieceHeader P : Pieces_) {
      int32_t Keep = int32_t(std::min<int64_t>(P->Used, Left));
      P->Used = Keep;
      Left -= Keep;
    }
    Rebuild();
  }

 private:
  void Rebuild() {
    int64_t Pos = 0;
    for (size_t I = 0; I < Pieces_.size(); ++I) {
      Starts_[I] = Pos;
      Pos += Pieces_[I]->Used;
    }
    Total_ = Pos;
  }

  std::vector<PPieceHeader> Pieces_;
  std::vector<int64_t> Starts_;
  int64_t Total_ = 0;
};

}  // namespace

// ---------------------------------------------------------------------------
// Creation and settings

TCREncryptor::TCREncryptor(TObject* /*Owner*/) {
  FSHA1 = MakeRef<THash_SHA1>();
  FMD5 = MakeRef<THash_MD5>();
  FSHA256 = MakeRef<THash_SHA2_256>();
  FSHA512 = MakeRef<THash_SHA2_512>();
}

TCREncryptor::~TCREncryptor() {
  std::fill(FPasswordKey.begin(), FPasswordKey.end(), 0);
  std::fill(FKey.begin(), FKey.end(), 0);
  std::memset(FScratch, 0, sizeof FScratch);
}

void TCREncryptor::SetEncryptionAlgorithm(TCREncryptionAlgorithm Value) {
  if (Value == FEncryptionAlgorithm) return;
  if (Value > eaRC4) throw Exception("Invalid input arguments");
  FEncryptionAlgorithm = Value;
  FCipher = nullptr;
}

void TCREncryptor::SetPassword(const std::string& Value) {
  if (Value == FPassword) return;
  FPassword = Value;
  std::fill(FKey.begin(), FKey.end(), 0);
  FKey.clear();
  DerivePasswordKey();
  FCipher = nullptr;
  InitCipher();
}

void TCREncryptor::SetKey(const uint8_t* Key, int32_t Count) { SetKeyRange(Key, 0, Count); }

void TCREncryptor::SetKeyRange(const uint8_t* Key, int32_t Offset, int32_t Count) {
  if (Count < 0 || Offset < 0 || (Count > 0 && !Key)) RaiseInvalidInputArgs();
  std::fill(FKey.begin(), FKey.end(), 0);
  FKey.assign(Key + Offset, Key + Offset + Count);
  FPassword.clear();
  FCipher = nullptr;
  InitCipher();
}

// The key material is the concatenation of four unsalted digests of the
// password's UTF-16LE bytes. Stored values depend on exactly these bytes.
void TCREncryptor::DerivePasswordKey() {
  if (FPassword.empty()) return;
  TBytes Pw = Encoding::GetUnicode()->GetBytes(FPassword);
  std::fill(FPasswordKey.begin(), FPasswordKey.end(), 0);
  FPasswordKey.clear();
  for (THashAlgorithm* H : {FSHA1.Get(), FMD5.Get(), FSHA256.Get(), FSHA512.Get()}) {
    H->Initialize();
    TBytes D = H->ComputeHash(Pw);
    FPasswordKey.insert(FPasswordKey.end(), D.begin(), D.end());
  }
  std::fill(Pw.begin(), Pw.end(), 0);
}

bool TCREncryptor::PasswordKeepsItsBytes(const std::string& Password) {
  return Utf16ToUtf8(Utf8ToUtf16(Password)) == Password;
}

int32_t TCREncryptor::TagHashSize() const {
  return DataHeader == ehTagAndHash ? FTagHash->GetHashSize() : 0;
}

void TCREncryptor::InitCipher() {
  switch (HashAlgorithm) {
    case haMD5: FTagHash = FMD5.Get(); break;
    case haSHA2_256: FTagHash = FSHA256.Get(); break;
    case haSHA2_512: FTagHash = FSHA512.Get(); break;
    default: FTagHash = FSHA1.Get(); break;
  }
  if (!FCipher) {
    switch (FEncryptionAlgorithm) {
      case eaTripleDES: FCipher = MakeRef<TCipher_3DES>(); break;
      case eaAES128:
      case eaAES192:
      case eaAES256: FCipher = MakeRef<TCipher_Rijndael>(); break;
      case eaCast128: FCipher = MakeRef<TCipher_Cast128>(); break;
      case eaRC4: FCipher = MakeRef<TCipher_RC4>(); break;
      default: FCipher = MakeRef<TCipher_Blowfish>(); break;
    }
    FCipher->SetMode(cmCBC);
  }
  // RC4 is keyed afresh for every value so that its keystream restarts.
  if (FCipher->Initialized() && FEncryptionAlgorithm != eaRC4) return;
  if (!FKey.empty()) {
    FCipher->SetKey(FKey);
    return;
  }
  if (FPassword.empty() || FPasswordKey.empty()) throw Exception(SInvalidKey);
  int32_t K;
  switch (FEncryptionAlgorithm) {
    case eaAES128: K = 16; break;
    case eaAES192: K = 24; break;
    case eaAES256: K = 32; break;
    default: K = std::min(FCipher->KeySizes().MaxSize / 8, 32); break;
  }
  TBytes Key(FPasswordKey.begin(), FPasswordKey.begin() + K);
  FCipher->SetKey(Key);
  std::fill(Key.begin(), Key.end(), 0);
}

// ---------------------------------------------------------------------------
// Encryption

TBytes TCREncryptor::EncryptBuffer(const uint8_t* Data, uint32_t& Length) {
  InitCipher();
  const uint32_t N = Length;
  if (N > 0 && !Data) RaiseInvalidInputArgs();
  if (DataHeader == ehNone) {
    if (N == 0) return {};
    if (N > uint32_t(INT32_MAX)) RaiseInvalidInputArgs();
    TBytes R(Data, Data + N);
    // Every page is encrypted under the all-zero IV; the stored pages depend
    // on it.
    FCipher->ClearIV();
    FCipher->EncryptBuffer(R.data(), R.data(), int32_t(N));
    return R;
  }
  const int64_t B = int64_t(FCipher->IVBlock().size());
  const int64_t H = TagHashSize();
  const int64_t D = B * ((int64_t(N) + H + 8) / B + 1);
  if (D + 24 > INT32_MAX) RaiseInvalidInputArgs();
  TBytes R(size_t(D + 24));
  uint8_t* P = R.data();
  std::memcpy(P, EncryptionSignature, 16);
  DrawRandom(P + 16, 8);
  FCipher->ClearIV();
  FCipher->SetIVRange(P, 16, 8);
  WriteUInt32(EncryptionMarker, P, 24);
  WriteUInt32(N, P, 28);
  if (N > 0) std::memcpy(P + 32, Data, N);
  DrawRandom(P + 32 + N, int32_t(D - H - 8 - N));
  if (H > 0) {
    FTagHash->Initialize();
    TBytes Digest = FTagHash->ComputeHash(TBytes(Data, Data + N));
    std::memcpy(P + 24 + D - H, Digest.data(), size_t(H));
  }
  FCipher->EncryptTransform(P, 24, int32_t(D - H), P, 24);
  Length = uint32_t(D + 24);
  return R;
}

Variant TCREncryptor::HexValue(const TBytes& Bytes, uint16_t DataType, uint32_t& Length) {
  const size_t N = Bytes.size();
  if (DataType == tcAnsiStr || DataType == tcLobAnsi) {
    std::string S(2 * N, '0');
    for (size_t I = 0; I < N; ++I) {
      S[2 * I] = HexDigits[Bytes[I] >> 4];
      S[2 * I + 1] = HexDigits[Bytes[I] & 15];
    }
    Length = uint32_t(2 * N);
    if (DataType == tcAnsiStr) return Variant(std::move(S));
    return VarArrayFromBytes(S.data(), S.size());
  }
  // tcWideStr, tcLobWide
  std::u16string W(2 * N, u'0');
  for (size_t I = 0; I < N; ++I) {
    W[2 * I] = char16_t(HexDigits[Bytes[I] >> 4]);
    W[2 * I + 1] = char16_t(HexDigits[Bytes[I] & 15]);
  }
  if (DataType == tcWideStr) {
    Length = uint32_t(2 * N);
    return Variant(std::move(W));
  }
  Length = uint32_t(4 * N);
  return VarArrayFromBytes(Encoding::GetUnicode()->GetWideBytes(W));
}

Variant TCREncryptor::EncryptValue(const uint8_t* Data, uint16_t DataType, uint32_t& Length) {
  switch (DataType) {
    case tcAnsiStr:
    case tcWideStr:
    case tcBinFixed:
    case tcLobAnsi:
    case tcLobWide:
      break;
    default:
      RaiseNotSupported(DataType);
  }
  TBytes Bytes = EncryptBuffer(Data, Length);
  if (DataType == tcBinFixed) {
    Length = uint32_t(Bytes.size());
    return VarArrayFromBytes(Bytes);
  }
  return HexValue(Bytes, DataType, Length);
}

// ---------------------------------------------------------------------------
// Decryption

void TCREncryptor::DecryptValue(void* Data, uint16_t DataType, uint32_t& Length,
                                TCRDecryptedDataType& DecryptedDataType) {
  if (DataHeader == ehNone)
    DecryptWithoutHeader(Data, DataType, Length, DecryptedDataType);
  else
    DecryptWithHeader(Data, DataType, Length, DecryptedDataType);
}

void TCREncryptor::DecryptWithHeader(void* Data, uint16_t DataType, uint32_t& Length,
                                     TCRDecryptedDataType& DecryptedDataType) {
  InitCipher();
  DecryptedDataType = ddtNonEncrypted;
  auto* P = static_cast<uint8_t*>(Data);
  switch (DataType) {
    case tcAnsiStr:
    case tcLobAnsi:
    case tcWideStr:
    case tcLobWide: {
      const bool Wide = DataType == tcWideStr || DataType == tcLobWide;
      if (!P) return;
      if (DataType == tcAnsiStr) Length = AnsiLength(P);
      if (DataType == tcWideStr) Length = WideLength(P);
      if (Length < 32 || !HexSignatureMatches(P, Wide, FScratch)) return;
      Length = DecodeHexInPlace(P, Length / 2, Wide);
      break;
    }
    case tcBinFixed:
      if (!P || Length < 16 || std::memcmp(P, EncryptionSignature, 16) != 0) return;
      break;
    case tcLobBinary: {
      if (!P) return;
      PPieceHeader First = static_cast<PPieceHeader>(Data);
      if (!First || First->Used == 0) return;  // an empty blob
      DecryptBlobValue(First, Length, DecryptedDataType);
      return;
    }
    default:
      RaiseNotSupported(DataType);
  }

  const int64_t B = int64_t(FCipher->IVBlock().size());
  const int64_t H = TagHashSize();
  if (int64_t(Length) < H + 32) RaiseInvalidSize();
  int64_t L = int64_t(Length) - 24;
  FCipher->ClearIV();
  FCipher->SetIVRange(P, 16, 8);
  if (DataType == tcBinFixed) {
    // Fixed-length binary fields come back padded with zero bytes.
    while (L > B && P[24 + L - 1] == 0) --L;
    if (L % B != 0) L += B - L % B;
    // Rounding up must not reach past the value that was passed.
    if (L > int64_t(Length) - 24) RaiseInvalidSize();
  }
  if (L % B != 0) RaiseInvalidSize();
  const int64_t C = L - H;
  // The first block must at least hold the marker and the length.
  if (C < 8) RaiseInvalidSize();

  const int64_t First = std::min(B, C);
  std::memcpy(FScratch, P + 24, size_t(First));
  FCipher->DecryptBuffer(FScratch, FScratch, int32_t(First));
  // The marker and the length tell a damaged value (or a wrong key) from one
  // that decrypts.
  const uint32_t N = ReadUInt32(FScratch, 4);
  if (ReadUInt32(FScratch, 0) != EncryptionMarker || int64_t(N) > C - 8)
    throw EInvalidEncData(SInvalidEncData);
  std::memcpy(P, FScratch + 8, size_t(First - 8));
  if (First - 8 < int64_t(N)) {
    FCipher->DecryptBuffer(P + 24 + B, P + 24 + B, int32_t(C - B));
    std::memmove(P + B - 8, P + 24 + B, size_t(C - B));
  }
  DecryptedDataType = ddtDecrypted;
  if (H == 0) {
    Length = N;
    return;
  }
  FTagHash->Initialize();
  TBytes Digest = FTagHash->ComputeHash(TBytes(P, P + N));
  if (ConstantTimeCompare(Digest.data(), P + 24 + C, int32_t(H)) == 0) {
    Length = N;
    return;
  }
  HashMismatch(InvalidHashAction, N, Length, DecryptedDataType);
}

void TCREncryptor::DecryptBlobValue(PPieceHeader FirstPiece, uint32_t& Length,
                                    TCRDecryptedDataType& DecryptedDataType) {
  InitCipher();
  TPieceRun Run(FirstPiece);
  const int64_t B = int64_t(FCipher->IVBlock().size());
  if (DataHeader == ehNone) {
    DecryptedDataType = ddtDecrypted;
    FCipher->ClearIV();
    Run.Decrypt(*FCipher, int32_t(B), 0, Run.Total(), FScratch);
    Length = uint32_t(Run.Total());
    return;
  }
  DecryptedDataType = ddtNonEncrypted;
  Length = uint32_t(Run.Total());
  if (Run.Total() < 16) return;
  Run.Read(0, 16, FScratch);
  if (std::memcmp(FScratch, EncryptionSignature, 16) != 0) return;

  const int64_t H = TagHashSize();
  if (Run.Total() < H + 32) RaiseInvalidSize();
  const int64_t L = Run.Total() - 24;
  if (L % B != 0) RaiseInvalidSize();
  const int64_t C = L - H;
  // The marker and the length are checked on a copy of the first block, so
  // that a damaged value (or a wrong key) is refused before any piece is
  // decrypted in place.
  auto StartChain = [&] {
    InitCipher();  // a stream cipher's keystream starts again
    Run.Read(16, 8, FScratch);
    FCipher->ClearIV();
    FCipher->SetIVRange(FScratch, 0, 8);
  };
  StartChain();
  const int64_t First = std::min(B, C);
  Run.Read(24, First, FScratch);
  FCipher->DecryptBuffer(FScratch, FScratch, int32_t(First));
  const uint32_t N = ReadUInt32(FScratch, 4);
  if (ReadUInt32(FScratch, 0) != EncryptionMarker || int64_t(N) > C - 8)
    throw EInvalidEncData(SInvalidEncData);
  StartChain();
  Run.Decrypt(*FCipher, int32_t(B), 24, C, FScratch);
  DecryptedDataType = ddtDecrypted;

  bool HashOk = true;
  if (H > 0) {
    uint8_t Stored[64];
    Run.Read(24 + C, H, Stored);
    FTagHash->Initialize();
    TBytes Chunk;
    for (int64_t Pos = 32; Pos < 32 + int64_t(N);) {
      int64_t K = std::min<int64_t>(65536, 32 + int64_t(N) - Pos);
      Chunk.resize(size_t(K));
      Run.Read(Pos, K, Chunk.data());
      FTagHash->HashData(Chunk, 0, int32_t(K));
      Pos += K;
    }
    TBytes Digest = FTagHash->FinishHash();
    FTagHash->Initialize();
    HashOk = ConstantTimeCompare(Digest.data(), Stored, int32_t(H)) == 0;
  }
  // Signature, IV, marker and length leave the front; everything after the
  // data (filler and hash) is cut off.
  Run.DropFront(32);
  Run.CutTo(N);
  Length = N;
  if (!HashOk) HashMismatch(InvalidHashAction, N, Length, DecryptedDataType);
}

void TCREncryptor::DecryptWithoutHeader(void* Data, uint16_t DataType, uint32_t& Length,
                                        TCRDecryptedDataType& DecryptedDataType) {
  InitCipher();
  DecryptedDataType = ddtDecrypted;
  FCipher->ClearIV();
  auto* P = static_cast<uint8_t*>(Data);
  if (!P) {
    Length = 0;
    return;
  }
  switch (DataType) {
    case tcLobBinary: {
      PPieceHeader First = static_cast<PPieceHeader>(Data);
      Length = 0;
      if (!First) return;
      DecryptBlobValue(First, Length, DecryptedDataType);
      return;
    }
    case tcAnsiStr:
      Length = DecodeHexInPlace(P, AnsiLength(P) / 2, false);
      break;
    case tcWideStr:
      Length = DecodeHexInPlace(P, WideLength(P) / 2, true);
      break;
    case tcLobAnsi:
      Length = DecodeHexInPlace(P, Length / 2, false);
      break;
    case tcLobWide:
      Length = DecodeHexInPlace(P, Length / 2, true);
      break;
    default:
      break;
  }
  if (Length > uint32_t(INT32_MAX)) RaiseInvalidSize();
  FCipher->DecryptBuffer(P, P, int32_t(Length));
}

// ---------------------------------------------------------------------------
// Password persistence

TBytes TCREncryptor::EncodePassword(const TBytes& Data) {
  TBytes R(Data);
  for (uint8_t& B : R) B = static_cast<uint8_t>(~B);
  return R;
}

TBytes TCREncryptor::DecodePassword(const TBytes& Data) { return EncodePassword(Data); }

std::string TCREncryptor::EncodePasswordText(const std::string& Password) {
  TBytes B = EncodePassword(Encoding::GetUnicode()->GetBytes(Password));
  std::string S(2 * B.size(), '0');
  for (size_t I = 0; I < B.size(); ++I) {
    S[2 * I] = HexDigits[B[I] >> 4];
    S[2 * I + 1] = HexDigits[B[I] & 15];
  }
  return S;
}

std::string TCREncryptor::DecodePasswordText(const std::string& Text) {
  TBytes B(Text.begin(), Text.end());
  B.resize(DecodeHexInPlace(B.data(), uint32_t(Text.size() / 2), false));
  B = DecodePassword(B);
  return Encoding::GetUnicode()->GetAnsiString(B);
}

std::vector<std::pair<std::string, std::string>> TCREncryptor::StoredProperties() {
  std::vector<std::pair<std::string, std::string>> R;
  if (HasEncryptedPassword()) R.emplace_back("EncryptedPassword", WriteEncryptedPassword());
  return R;
}

bool TCREncryptor::ReadStoredProperty(const std::string& Name, const std::string& Value) {
  if (SameText(Name, "EncryptedPassword")) {
    ReadEncryptedPassword(Value);
    return true;
  }
  if (SameText(Name, "Password")) {
    ReadPassword(Value);
    return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// Method pointers and unit state

TBytesEncryptionMethod TCREncryptorUtils::GetEncryptBufferMethod(TCREncryptor* Encryptor) {
  return TBytesEncryptionMethod(Encryptor, &TCREncryptor::EncryptBuffer);
}

TEncryptionMethod TCREncryptorUtils::GetEncryptValueMethod(TCREncryptor* Encryptor) {
  return TEncryptionMethod(Encryptor, &TCREncryptor::EncryptValue);
}

TDecryptionMethod TCREncryptorUtils::GetDecryptValueMethod(TCREncryptor* Encryptor) {
  return TDecryptionMethod(Encryptor, &TCREncryptor::DecryptValue);
}

TScRandomLFSR* GetEncryptorRandom() { return gEncryptorRandom; }

void InitEncryption() {
  Ref<TScRandomLFSR> R = MakeRef<TScRandomLFSR>();
  gEncryptorRandom = R.Detach();
}

void DoneEncryption() {
  if (TScRandomLFSR* R = std::exchange(gEncryptorRandom, nullptr)) R->Release();
}

}  // namespace ax
