#include "security/tls/ScRecordProtection.h"

#include <algorithm>
#include <cstring>
#include <string.h>  // explicit_bzero

#include "crypto/CRCipher.h"
#include "crypto/CRCryptoUtils.h"
#include "crypto/CRRandom.h"

namespace ax {

namespace {

void PutUInt64(uint8_t* P, uint64_t V) {
  for (int I = 7; I >= 0; --I, V >>= 8) P[I] = uint8_t(V);
}

[[noreturn]] void BadRecordMac(TScErrorCode Code) { throw EScAlertError(adBadRecordMac, Code); }

// What protection adds to a fragment at most: an explicit IV or nonce (a
// block), a MAC (64 bytes for the largest hash), padding up to a block and
// its length byte, or TLS 1.3's inner type and an AEAD tag.
constexpr size_t MaxRecordOverhead = 256;

// The bytes a CBC record's MAC covers before the fragment; Count, the
// fragment's length, may be secret (it is only stored).
TBytes MacHeadOf(const TCbcMacHeader& H, uint32_t Count) {
  TBytes Head(H.Ssl3 ? 11 : 13);
  PutUInt64(Head.data(), H.Sequence);
  size_t At = 8;
  Head[At++] = H.TypeCode;
  if (!H.Ssl3) {
    Head[At++] = H.Major;
    Head[At++] = H.Minor;
  }
  Head[At++] = uint8_t(Count >> 8);
  Head[At] = uint8_t(Count);
  return Head;
}

// Whether Data[0 .. Count) lies, even in part, in the storage Out holds;
// appending to Out may move that storage and leave Data behind.
bool InsideStorage(const uint8_t* Data, int32_t Count, const TBytes& Out) {
  if (Count <= 0 || Out.capacity() == 0) return false;
  const uintptr_t From = reinterpret_cast<uintptr_t>(Data);
  const uintptr_t Start = reinterpret_cast<uintptr_t>(Out.data());
  return From < Start + Out.capacity() && Start < From + size_t(Count);
}

}  // namespace

void TRecordProtection::SetCipher(const Ref<TSymmetricAlgorithm>& Cipher, const TBytes& IV,
                                  const Ref<THMAC>& Mac) {
  // Everything is checked and prepared aside first; the state changes only
  // once the new keys are whole, so a refused installation keeps the old.
  if (!Cipher) throw EScError(seInvalidInputArgs);
  const bool ChaCha = dynamic_cast<TCipher_Chacha20Poly1305*>(Cipher.Get()) != nullptr;
  const bool Aead = ChaCha || Cipher->GetMode() == cmGCM;
  if (Aead) {
    if (IV.size() < 4 || IV.size() > 12) throw EScAlertError(adDecodeError, seInvalidInputArgs);
  } else if (Cipher->GetMode() != cmCBC || !Mac) {
    throw EScError(seInvalidInputArgs);
  }
  TBytes NewIV = IV;
  if (Aead) {
    // The explicit part of an AES-GCM nonce before TLS 1.3 starts random;
    // it is carried in every record, so the receiver needs no agreement.
    const size_t Given = IV.size();
    NewIV.resize(12, 0);
    if (Given < 12) DefaultRandom->Random(NewIV, int32_t(Given), int32_t(12 - Given));
    // ChaCha20 is a counter-mode stream under its Poly1305 authenticator.
    if (ChaCha) Cipher->SetMode(cmCTR);
  } else {
    NewIV.resize(size_t(Cipher->GetBlockSize()), 0);
    // TLS 1.0 chains records: the first starts from the key block's IV,
    // each later one from the last ciphertext block before it.
    if (Protocol_ < spTls11) Cipher->SetIV(NewIV);
  }
  Cipher_ = Cipher;
  Mac_ = Mac;
  IV_.swap(NewIV);
  WipeBytes(NewIV);  // the old keys' IV
  Sequence_ = 0;
  ChaCha_ = ChaCha;
}

TRecordProtection::~TRecordProtection() {
  WipeBytes(IV_);
  WipeBody();
}

TRecordProtection& TRecordProtection::operator=(TRecordProtection&& Other) noexcept {
  if (this == &Other) return *this;
  // The buffers given up here go back to the heap: they are wiped first.
  WipeBytes(IV_);
  WipeBody();
  Protocol_ = Other.Protocol_;
  Cipher_ = std::move(Other.Cipher_);
  Mac_ = std::move(Other.Mac_);
  IV_ = std::move(Other.IV_);
  Sequence_ = Other.Sequence_;
  ChaCha_ = Other.ChaCha_;
  Tag_ = std::move(Other.Tag_);
  Body_ = std::move(Other.Body_);
  return *this;
}

void TRecordProtection::WipeBody() noexcept { WipeBytes(Body_); }

void TRecordProtection::SequenceNonce(uint8_t* Nonce) const {
  std::memcpy(Nonce, IV_.data(), 12);
  uint8_t Seq[8];
  PutUInt64(Seq, Sequence_);
  for (int I = 0; I < 8; ++I) Nonce[4 + I] ^= Seq[I];
}

TBytes TRecordProtection::MacOf(uint8_t TypeCode, uint8_t Major, uint8_t Minor,
                                const TBytes& Buffer, int32_t Offset, int32_t Count) {
  const TBytes Head =
      MacHeadOf({Sequence_, TypeCode, Major, Minor, Protocol_ == spSsl3}, uint32_t(Count));
  Mac_->Initialize();
  Mac_->HashData(Head, 0, int32_t(Head.size()));
  if (Count > 0) Mac_->HashData(Buffer, Offset, Count);
  return Mac_->FinishHash();
}

uint32_t CheckCbcRecordBody(THMAC& Mac, const TCbcMacHeader& Header, int32_t BlockSize,
                            const uint8_t* Body, int32_t BodyLength, int32_t& PlainLength) {
  const int32_t MacSize = Mac.GetHashSize();
  if (!Body || MacSize <= 0 || BodyLength < MacSize + 1 || BodyLength > (1 << 20) || BlockSize <= 0)
    throw EScError(seInvalidInputArgs);
  // The longest fragment the body can hold (no padding) is public; the
  // padding length, and so the fragment's true length, are not.
  const uint32_t Room = uint32_t(BodyLength - MacSize - 1);
  const uint32_t Pad = Body[BodyLength - 1];
  // A padding length that does not fit counts as 0, and the MAC is still
  // computed over what is then the fragment.
  const uint32_t Fits = MaskGreaterOrEqual(Room, Pad);
  uint32_t Good = Fits;
  const uint32_t PadUsed = Pad & Fits;
  const uint32_t Plain = Room - PadUsed;
  if (Header.Ssl3) {
    // SSL 3.0 never pads a whole block or more; its padding bytes are free.
    Good &= ~MaskGreaterOrEqual(Pad, uint32_t(BlockSize));
  } else {
    // Every byte of the padding holds its length. All bytes that could be
    // padding are read, whatever the length says.
    const uint32_t Span = std::min<uint32_t>(255, uint32_t(BodyLength - 1));
    for (uint32_t K = 1; K <= Span; ++K) {
      // The barrier keeps the compiler from counting this loop by the
      // padding length (PadUsed - K), which would make it steer by a secret.
      const uint32_t Distance = MaskBarrier(K);
      const uint32_t IsPadding = MaskGreaterOrEqual(PadUsed, Distance);
      Good &= ~IsPadding | MaskEqual(Body[uint32_t(BodyLength - 1) - K], Pad);
    }
  }
  // The fragment is at least Room - 255 bytes long: those are hashed as
  // usual, the last part through the secret-length finish, so the number of
  // compressions follows from BodyLength alone.
  const uint32_t Fixed = Room > 255 ? Room - 255 : 0;
  const TBytes Head = MacHeadOf(Header, Plain);
  Mac.Initialize();
  Mac.HashData(Head, 0, int32_t(Head.size()));
  if (Fixed > 0) {
    TBytes Front(Body, Body + Fixed);
    try {
      Mac.HashData(Front, 0, int32_t(Fixed));
    } catch (...) {
      WipeBytes(Front);
      throw;
    }
    WipeBytes(Front);
  }
  const TBytes Computed = Mac.FinishHashSecretLength(Body + Fixed, int32_t(Room - Fixed), Plain - Fixed);
  if (Computed.size() != size_t(MacSize)) throw EScError(seInternalError);
  // The received MAC starts where the fragment ends. Every byte that could
  // belong to it is read once and kept by mask at its place modulo the MAC
  // size, which leaves the MAC rotated by where it started; that rotation
  // is then undone in steps of 1, 2, 4, ... each taken by mask.
  uint8_t Rotated[64] = {};
  if (MacSize > int32_t(sizeof Rotated)) throw EScError(seInternalError);
  const uint32_t Size = uint32_t(MacSize);
  uint32_t Turn = 0;
  for (uint32_t At = Fixed, J = 0; At < Room + Size; ++At) {
    const uint32_t Position = MaskBarrier(At);
    Turn |= J & MaskEqual(Position, Plain);
    const uint32_t InMac = MaskGreaterOrEqual(Position, Plain) & ~MaskGreaterOrEqual(Position, Plain + Size);
    Rotated[J] |= uint8_t(Body[At] & InMac);
    if (++J == Size) J = 0;
  }
  uint8_t Received[64];
  for (uint32_t Bit = 0, Step = 1; Step < Size; ++Bit, Step <<= 1) {
    const uint32_t Take = 0u - ((Turn >> Bit) & 1u);
    for (uint32_t K = 0; K < Size; ++K) Received[K] = Rotated[(K + Step) % Size];
    MaskCopy(Take, Rotated, Received, Size);
  }
  std::memcpy(Received, Rotated, Size);
  Good &= MaskIsZero(uint32_t(ConstantTimeCompare(Computed.data(), Received, MacSize)));
  PlainLength = int32_t(Plain);
  return Good;
}

void TRecordProtection::Encode(TScContentType Type, const uint8_t* Data, int32_t Count,
                               TBytes& Out) {
  if (Count < 0 || Count > MaxFragmentLength || (Count > 0 && !Data))
    throw EScError(seInvalidInputArgs);
  // Data inside the output is read from a copy taken before the output grows.
  if (InsideStorage(Data, Count, Out)) {
    TBytes Copy(Data, Data + Count);
    try {
      Encode(Type, Copy.data(), Count, Out);
    } catch (...) {
      WipeBytes(Copy);
      throw;
    }
    WipeBytes(Copy);
    return;
  }
  const size_t Before = Out.size();
  // Room for the whole record first: the fragment lies in Out in the clear
  // until it is encrypted, and growing the array then would leave a copy of
  // it in freed memory.
  const size_t Need = Before + RecordHeaderSize + size_t(Count) + MaxRecordOverhead;
  // The array given up is wiped: what the caller kept in it (perhaps the
  // data being sent) would stay in freed memory.
  ReserveWiped(Out, Need);
  try {
    AppendRecord(Type, Data, Count, Out);
  } catch (...) {
    // A record cut short never goes out: Out is as it was, and the part
    // built (plaintext, perhaps) is zeroed first.
    explicit_bzero(Out.data() + Before, Out.size() - Before);
    Out.resize(Before);
    throw;
  }
}

void TRecordProtection::AppendRecord(TScContentType Type, const uint8_t* Data, int32_t Count,
                                     TBytes& Out) {
  const TScSSLVersionRec Version = TScSSLVersionHelper::GetVersion(Protocol_);
  uint8_t TypeCode = TScLayersHelper::ContentTypeCode(Type);
  // The record is built in place after what Out holds: header, explicit
  // part, then the fragment encrypted where it lies.
  const size_t HeaderAt = Out.size();
  Out.resize(HeaderAt + RecordHeaderSize);

  if (!Cipher_) {
    Out.insert(Out.end(), Data, Data + Count);
  } else if (IsAEAD()) {
    // The nonce and the associated data are built on the stack.
    uint8_t Nonce[12];
    uint8_t Aad[13];
    int32_t AadLength = 13;
    if (Protocol_ == spTls13) {
      TypeCode = TScLayersHelper::ContentTypeCode(ctApplicationData);
      const int32_t Length = Count + 1 + AEADTagSize;  // inner type and tag
      const uint8_t Head[5] = {TypeCode, Version.Major, Version.Minor, uint8_t(Length >> 8),
                               uint8_t(Length)};
      std::memcpy(Aad, Head, sizeof Head);
      AadLength = 5;
      SequenceNonce(Nonce);
    } else {
      PutUInt64(Aad, Sequence_);
      Aad[8] = TypeCode;
      Aad[9] = Version.Major;
      Aad[10] = Version.Minor;
      Aad[11] = uint8_t(Count >> 8);
      Aad[12] = uint8_t(Count);
      if (IsChaCha()) {
        SequenceNonce(Nonce);
      } else {
        std::memcpy(Nonce, IV_.data(), 12);
        Out.insert(Out.end(), IV_.begin() + 4, IV_.end());  // the explicit nonce
        // The next explicit nonce: bytes 4..11 as a big-endian counter.
        for (int I = 11; I >= 4; --I)
          if (++IV_[size_t(I)] != 0) break;
      }
    }
    const size_t BodyAt = Out.size();
    Out.insert(Out.end(), Data, Data + Count);
    if (Protocol_ == spTls13) Out.push_back(TScLayersHelper::ContentTypeCode(Type));
    const int32_t BodyLength = int32_t(Out.size() - BodyAt);
    Cipher_->SetIVRange(Nonce, 0, sizeof Nonce);
    Cipher_->SetAuthDataRange(Aad, 0, AadLength);
    uint8_t Empty = 0;
    uint8_t* Body = BodyLength > 0 ? Out.data() + BodyAt : &Empty;
    if (IsChaCha()) {
      Cipher_->IncrementCounter();
      Cipher_->EncryptBuffer(Body, Body, BodyLength);
      Cipher_->ComputeTag(Tag_, Body, 0, BodyLength);
    } else {
      // An empty fragment still runs the transform: it computes the tag.
      Cipher_->EncryptBuffer(Body, Body, BodyLength);
      Cipher_->GetTag(Tag_);
    }
    Out.insert(Out.end(), Tag_.begin(), Tag_.begin() + AEADTagSize);
  } else {
    // CBC: MAC over the plaintext, the smallest padding, then encryption;
    // TLS 1.1 and later send a fresh random IV in front of each record.
    const int32_t Block = Cipher_->GetBlockSize();
    if (Protocol_ >= spTls11) {
      DefaultRandom->Random(IV_, 0, Block);
      Cipher_->SetIV(IV_);
      Out.insert(Out.end(), IV_.begin(), IV_.end());
    }
    const size_t BodyAt = Out.size();
    Out.insert(Out.end(), Data, Data + Count);
    const TBytes Mac = MacOf(TypeCode, Version.Major, Version.Minor, Out, int32_t(BodyAt), Count);
    Out.insert(Out.end(), Mac.begin(), Mac.end());
    const int32_t Unpadded = Count + int32_t(Mac.size());
    const int32_t Pad = (Block - (Unpadded + 1) % Block) % Block;
    Out.insert(Out.end(), size_t(Pad + 1), uint8_t(Pad));
    // SSL 3.0 padding bytes are random; only the length byte means anything.
    if (Protocol_ == spSsl3 && Pad > 0)
      DefaultRandom->Random(Out, int32_t(Out.size()) - Pad - 1, Pad);
    const int32_t BodyLength = int32_t(Out.size() - BodyAt);
    Cipher_->EncryptBuffer(Out.data() + BodyAt, Out.data() + BodyAt, BodyLength);
  }
  if (Cipher_) ++Sequence_;
  const int32_t Length = int32_t(Out.size() - HeaderAt - RecordHeaderSize);
  uint8_t* Header = Out.data() + HeaderAt;
  Header[0] = TypeCode;
  Header[1] = Version.Major;
  Header[2] = Version.Minor;
  Header[3] = uint8_t(Length >> 8);
  Header[4] = uint8_t(Length);
}

void TRecordProtection::EncodeData(TScContentType Type, const uint8_t* Data, int32_t Count,
                                   TBytes& Out) {
  if (Count < 0 || (Count > 0 && !Data)) throw EScError(seInvalidInputArgs);
  // Each record appended may move the output; data inside it are copied once.
  if (InsideStorage(Data, Count, Out)) {
    TBytes Copy(Data, Data + Count);
    try {
      EncodeData(Type, Copy.data(), Count, Out);
    } catch (...) {
      WipeBytes(Copy);
      throw;
    }
    WipeBytes(Copy);
    return;
  }
  int32_t Done = 0;
  do {
    const int32_t Piece = std::min(Count - Done, MaxFragmentLength);
    Encode(Type, Data ? Data + Done : nullptr, Piece, Out);
    Done += Piece;
  } while (Done < Count);
}

int32_t RecordExpansionLimit(TScSSLProtocol Protocol, bool Protected) {
  if (!Protected) return 0;
  return Protocol == spTls13 ? 256 : 2048;
}

int32_t TRecordProtection::ExpansionLimit() const {
  return RecordExpansionLimit(Protocol_, Cipher_ != nullptr);
}

int32_t TRecordProtection::CheckRecordHeader(const uint8_t* Data, int32_t Available) const {
  if (Available <= 0) return 0;
  // The first byte names the content type: a record of no known type (an
  // SSL 2.0 hello starts with 0x80) is refused at once, not waited for by
  // a length that means nothing.
  if (TScLayersHelper::GetContentType(Data[0]) == ctUnknown)
    throw EScAlertError(adUnexpectedMessage, seUnknownMessageType);
  if (Available < RecordHeaderSize) return RecordHeaderSize - Available;
  const int32_t Length = (Data[3] << 8) | Data[4];
  if (Length > MaxFragmentLength + ExpansionLimit())
    throw EScAlertError(adRecordOverflow, seInvalidMessageLength);
  const int32_t Need = RecordHeaderSize + Length - Available;
  return Need > 0 ? Need : 0;
}

TScContentType TRecordProtection::Decode(const uint8_t* Record, int32_t Size, TBytes& Plaintext) {
  if (!Record || Size < RecordHeaderSize) throw EScError(seInvalidInputArgs);
  const uint8_t TypeCode = Record[0];
  const uint8_t Major = Record[1];
  const uint8_t Minor = Record[2];
  const int32_t Length = (Record[3] << 8) | Record[4];
  if (Length != Size - RecordHeaderSize) throw EScError(seInvalidInputArgs);
  const uint8_t* Payload = Record + RecordHeaderSize;
  TScContentType Type = TScLayersHelper::GetContentType(TypeCode);

  // Every record is opened in Body_ and handed over only once it is whole:
  // a refused record leaves Plaintext, buffer and contents, as it was.
  if (!Cipher_ || (Protocol_ == spTls13 && Type == ctChangeCipherSpec)) {
    if (Length > MaxFragmentLength) throw EScAlertError(adRecordOverflow, seInvalidMessageLength);
    Body_.assign(Payload, Payload + Length);
  } else if (IsAEAD()) {
    uint8_t Nonce[12];
    int32_t Skip = 0;
    if (Protocol_ != spTls13 && !IsChaCha()) {
      if (Length < 8 + AEADTagSize) BadRecordMac(seInvalidMessageLength);
      std::memcpy(Nonce, IV_.data(), 4);
      std::memcpy(Nonce + 4, Payload, 8);
      Skip = 8;
    } else {
      // Every protected TLS 1.3 record says application_data outside; its
      // true type is inside (RFC 8446 5.2).
      if (Protocol_ == spTls13 && Type != ctApplicationData)
        throw EScAlertError(adUnexpectedMessage, seUnexpectedPacketType);
      if (Length < AEADTagSize) BadRecordMac(seInvalidMessageLength);
      SequenceNonce(Nonce);
    }
    const int32_t CipherLength = Length - Skip - AEADTagSize;
    uint8_t Aad[13];
    int32_t AadLength = 13;
    if (Protocol_ == spTls13) {
      const uint8_t Head[5] = {TypeCode, Major, Minor, uint8_t(Length >> 8), uint8_t(Length)};
      std::memcpy(Aad, Head, sizeof Head);
      AadLength = 5;
    } else {
      PutUInt64(Aad, Sequence_);
      Aad[8] = TypeCode;
      Aad[9] = Major;
      Aad[10] = Minor;
      Aad[11] = uint8_t(CipherLength >> 8);
      Aad[12] = uint8_t(CipherLength);
    }
    // What a failed record leaves in the body (unverified or refused
    // plaintext) is wiped.
    TBytes& Body = Body_;
    Body.assign(Payload + Skip, Payload + Skip + CipherLength);
    try {
      const uint8_t* Tag = Payload + Length - AEADTagSize;
      Cipher_->SetIVRange(Nonce, 0, sizeof Nonce);
      Cipher_->SetAuthDataRange(Aad, 0, AadLength);
      // Any failure of the AEAD check is answered with bad_record_mac.
      if (IsChaCha()) {
        Cipher_->ComputeTag(Tag_, Body.data(), 0, CipherLength);
        if (Tag_.size() < size_t(AEADTagSize) || ConstantTimeCompare(Tag_.data(), Tag, AEADTagSize) != 0)
          BadRecordMac(seCorruptMessage);
        if (CipherLength > 0) Cipher_->DecryptBuffer(Body.data(), Body.data(), CipherLength);
      } else {
        try {
          Cipher_->SetTag(Tag, 0, AEADTagSize);
          uint8_t Empty = 0;
          uint8_t* P = Body.empty() ? &Empty : Body.data();
          Cipher_->DecryptBuffer(P, P, CipherLength);
        } catch (const EScAlertError&) {
          throw;
        } catch (const Exception&) {
          BadRecordMac(seCorruptMessage);
        }
      }
      if (Protocol_ == spTls13) {
        // The inner plaintext (content, type byte and padding) holds at most
        // 2^14 + 1 bytes (RFC 8446 5.4): padding may not stretch a record.
        if (Body.size() > size_t(MaxFragmentLength) + 1)
          throw EScAlertError(adRecordOverflow, seInvalidMessageLength);
        // The inner type is the last non-zero byte; zeros after it are padding.
        // A record that authenticates is no damage: one without a type byte,
        // or carrying change_cipher_spec (which never travels protected), is a
        // message out of place (RFC 8446 5, 5.4).
        while (!Body.empty() && Body.back() == 0) Body.pop_back();
        if (Body.empty()) throw EScAlertError(adUnexpectedMessage, seUnexpectedPacketType);
        Type = TScLayersHelper::GetContentType(Body.back());
        Body.pop_back();
        if (Type == ctChangeCipherSpec) throw EScAlertError(adUnexpectedMessage, seUnexpectedPacketType);
      }
      if (Body.size() > size_t(MaxFragmentLength))
        throw EScAlertError(adRecordOverflow, seInvalidMessageLength);
    } catch (...) {
      WipeBody();
      throw;
    }
  } else {
    const int32_t Block = Cipher_->GetBlockSize();
    const int32_t MacSize = Mac_->GetHashSize();
    if (MacSize >= Length) BadRecordMac(seInvalidMessageLength);
    if (Length % Block != 0) BadRecordMac(seInvalidMessageLength);
    int32_t Skip = 0;
    if (Protocol_ >= spTls11) {
      if (Length < 2 * Block) BadRecordMac(seInvalidMessageLength);
      Cipher_->SetIVRange(Payload, 0, Block);
      Skip = Block;
    }
    const int32_t BodyLength = Length - Skip;
    if (BodyLength < MacSize + 1) BadRecordMac(seInvalidMessageLength);
    TBytes& Body = Body_;
    Body.assign(Payload + Skip, Payload + Length);
    try {
      Cipher_->DecryptBuffer(Body.data(), Body.data(), BodyLength);
      int32_t PlainLength = 0;
      const uint32_t Good =
          CheckCbcRecordBody(*Mac_, {Sequence_, TypeCode, Major, Minor, Protocol_ == spSsl3}, Block,
                             Body.data(), BodyLength, PlainLength);
      if (!Good) BadRecordMac(seCorruptMessage);
      if (PlainLength > MaxFragmentLength) throw EScAlertError(adRecordOverflow, seInvalidMessageLength);
      // The MAC and the padding stay beyond the size: the caller gets them
      // with the array, and they are no secret.
      Body.resize(size_t(PlainLength));
    } catch (...) {
      WipeBody();
      throw;
    }
  }
  Plaintext.swap(Body_);
  // What came back is the caller's earlier output, perhaps an earlier
  // record's plaintext, which the caller let go: none of it stays here.
  WipeBody();
  if (Cipher_ && !(Protocol_ == spTls13 && TypeCode == 20)) ++Sequence_;
  return Type;
}

}  // namespace ax
