// SSH-2 binary packets: encoding and decoding with every lengths checked
// before it is used, and the plain socket that feeds received bytes to a
// packet handler.
#include "security/base/ScSSHPacket.h"

#include <algorithm>
#include <cstring>

#include "core/CRClasses.h"
#include "crypto/CRCipher.h"
#include "crypto/CRCryptoUtils.h"
#include "crypto/ScConsts.h"
#include "rtl/SysUtils.h"

namespace ax {

// Grows Data so that Count bytes fit after WritePosition, and never shrinks it; a negative Count
// throws. Example: with Data at 264192 bytes, WritePosition 264000 and Count 4096, Data is resized
// to 268096.
void TDataPacket::EnsureSpace(int32_t Count) {
  if (Count < 0) throw ArgumentException("Count");
  if (int64_t(Data.size()) - WritePosition < Count) Data.resize(size_t(WritePosition) + size_t(Count));
}

void TDataPacket::Compact() {
  if (ReadPosition == WritePosition) {
    // When everything has been read, both positions go back to HeaderSpace, so the 4 free bytes in
    // front of the next packet stay available.
    ReadPosition = WritePosition = HeaderSpace;
    return;
  }
  int32_t Unread = WritePosition - ReadPosition;
  // Moves bytes only past 2048 unread or 2048 consumed bytes. Example: ReadPosition 3000 and
  // WritePosition 3100 have 2996 consumed, so 100 bytes move to offset 4 and WritePosition becomes
  // 104.
  if (Unread > 2048 || ReadPosition - HeaderSpace > 2048) {
    std::memmove(Data.data() + HeaderSpace, Data.data() + ReadPosition, size_t(Unread));
    ReadPosition = HeaderSpace;
    WritePosition = HeaderSpace + Unread;
  }
}

// ---------------------------------------------------------------------------
// TSsh2Packet

void TSsh2Packet::SetCiphers(const Ref<ICryptoTransform>& Cipher, const Ref<ICryptoTransform>& SecondCipher,
                             const Ref<IHashTransform>& Mac, bool EncryptThenMac) {
  Cipher_ = Cipher;
  // The presence of SecondCipher alone selects ChaCha mode; without it the one cipher also serves
  // as PacketCipher_.
  ChaChaMode_ = static_cast<bool>(SecondCipher);
  PacketCipher_ = SecondCipher ? SecondCipher : Cipher;
  Mac_ = Mac;
  EncryptThenMac_ = EncryptThenMac;
}

// A MAC's hash size comes first; with no MAC, ChaCha mode or a GCM packet cipher carries a 16-byte
// tag; otherwise nothing follows the packet. Encode, Decode and TryDecode all size the trailing
// bytes from this.
int32_t TSsh2Packet::GetMacSize() {
  if (Mac_) return Mac_->GetHashSize();
  if (ChaChaMode_ || (PacketCipher_ && PacketCipher_->GetMode() == cmGCM)) return 16;
  return 0;
}

void TSsh2Packet::SetNonce(uint32_t Sequence) {
  // The 12-byte nonce is zeros, with the sequence number big-endian in bytes 8 to 11, so each
  // packet gets its own nonce.
  std::memset(Nonce_, 0, sizeof(Nonce_));
  WriteUInt32BE(Sequence, Nonce_, 8);
}

// The ChaCha20-Poly1305 packet tag: a plain Poly1305 over the encrypted
// length and packet, keyed by the first 32 bytes of the packet cipher's
// keystream block 0 for this sequence number (the payload starts at block 1).
void TSsh2Packet::ChaChaTag(const uint8_t* Data, int32_t Count, TBytes& Tag) {
  uint8_t Key[64] = {};
  PacketCipher_->SetIVRange(Nonce_, 0, 12);
  PacketCipher_->TransformBlock(Key, 0, 64);
  Tag.resize(16);
  Poly1305(Key, Data, size_t(Count), Tag.data());
  // The one-time key is wiped once the tag is made.
  std::memset(Key, 0, sizeof Key);
}

void TSsh2Packet::AppendMac() {
  TBytes Tag;
  if (Mac_) {
    // Data keeps bytes 0 to 3 free for this: the MAC covers the sequence number, the length field
    // and the packet, 8 + Length bytes. With encrypt-then-MAC this runs after encryption,
    // otherwise before it, over plain text.
    WriteUInt32BE(SequenceNumber, Data.data(), 0);
    Tag = Mac_->ComputeHashRange(Data, 0, 8 + Length);
  } else if (ChaChaMode_) {
    ChaChaTag(Data.data() + 4, 4 + Length, Tag);
  } else if (PacketCipher_ && PacketCipher_->GetMode() == cmGCM) {
    // For GCM the tag is whatever the cipher produced while encrypting, so AppendMac must follow
    // TransformBlock.
    PacketCipher_->GetTag(Tag);
  }
  // The tag lands right after the packet, at 8 + Length.
  if (!Tag.empty()) std::memcpy(Data.data() + 8 + Length, Tag.data(), Tag.size());
}

void TSsh2Packet::Encode(const TBytes& Payload, int32_t Offset, int32_t Count, IScRandom* Random) {
  if (Offset < 0 || Count < 0 || int64_t(Offset) + Count > int64_t(Payload.size()))
    throw EScError(seInvalidInputArgs);
  if (!Random) throw Exception("Internal Error");
  TBytes Compressed;
  const uint8_t* Pay = Payload.data() + Offset;
  int32_t PayLen = Count;
  if (Compressor_) {
    int32_t OutCount = 0;
    Compressor_->Compress(Payload, Offset, Count, Compressed, OutCount, true);
    Pay = Compressed.data();
    PayLen = OutCount;
  }
  // Padding aligns to the cipher block, or to 8 when there is no cipher or the block is smaller.
  int32_t F = Cipher_ ? Cipher_->GetBlockSize() : 8;
  if (F < 8) F = 8;
  // Without encrypt-then-MAC, the length field, padding-length byte, payload and padding together
  // fill whole blocks; with it, the length field is left out. Example: F 16 and PayLen 20 give Pad
  // 11 - 4 = 7 and Length 28, so 32 bytes; with encrypt-then-MAC, Pad 15 - 4 = 11 and Length 32.
  int32_t Pad = (EncryptThenMac_ ? 15 : 11) - (PayLen % F);
  while (Pad < 4) Pad += F;
  Length = 1 + PayLen + Pad;
  if (Length > MaxPacketSize) throw EScError::CreateFmt(ScErrorMessage(seInvalidPacketSize), {Length}, seInvalidPacketSize);
  int32_t MacSize = GetMacSize();
  // 4 bytes for the sequence number, 4 for the length field, then the packet and its MAC.
  TotalLength = Length + 8 + MacSize;
  if (int32_t(Data.size()) < TotalLength) Data.resize(size_t(TotalLength));
  WriteUInt32BE(uint32_t(Length), Data.data(), 4);
  Data[8] = uint8_t(Pad);
  if (PayLen > 0) std::memcpy(Data.data() + 9, Pay, size_t(PayLen));
  // Fills the padding after the payload with random bytes.
  Random->Random(Data, 9 + PayLen, Pad);
  if (EncryptThenMac_) {
    if (PacketCipher_) {
      if (ChaChaMode_) {
        // The length field is encrypted under this packet's nonce with Cipher_, and PacketCipher_
        // moves to keystream block 1, leaving block 0 for the tag key.
        SetNonce(SequenceNumber);
        Cipher_->SetIVRange(Nonce_, 0, 12);
        Cipher_->TransformBlock(Data.data(), 4, 4);
        PacketCipher_->SetIVRange(Nonce_, 0, 12);
        PacketCipher_->IncrementCounter();
      } else if (PacketCipher_->GetMode() == cmGCM) {
        // GCM leaves the length field unencrypted and authenticates it as additional data.
        PacketCipher_->SetAuthDataRange(Data.data(), 4, 4);
      }
      PacketCipher_->TransformBlock(Data.data(), 8, Length);
    }
    AppendMac();
    // The GCM nonce advances only after the tag was read, ready for the next packet.
    if (PacketCipher_ && !ChaChaMode_ && PacketCipher_->GetMode() == cmGCM) PacketCipher_->IncrementNonce();
  } else {
    AppendMac();
    // Encrypts the length field and the packet; the MAC written just before stays unencrypted.
    if (Cipher_) Cipher_->TransformBlock(Data.data(), 4, 4 + Length);
  }
  // uint32_t, so it wraps to 0 after 4294967295.
  ++SequenceNumber;
}

void TSsh2Packet::VerifyMac(TBytes& Buffer, int32_t Offset, int32_t PacketLength) {
  TBytes Tag;
  if (Mac_) {
    if (Offset < 4) throw EScError(seInvalidInputArgs);
    // Offset points at the length field; the sequence number goes into the 4 bytes before it,
    // which TDataPacket::HeaderSpace keeps free.
    WriteUInt32BE(SequenceNumber, Buffer.data(), Offset - 4);
    Tag = Mac_->ComputeHashRange(Buffer, Offset - 4, 8 + PacketLength);
  } else if (ChaChaMode_) {
    // TryDecode decrypted the length in place, so the encrypted length it saved is put back before
    // the tag is computed over the ciphertext.
    std::memcpy(Buffer.data() + Offset, SavedLength_, 4);
    ChaChaTag(Buffer.data() + Offset, 4 + PacketLength, Tag);
  } else {
    // GCM's tag is checked by the cipher itself during decryption in Decode.
    return;
  }
  if (ConstantTimeCompare(Tag.data(), Buffer.data() + Offset + 4 + PacketLength, int32_t(Tag.size())) != 0)
    throw EScError(seHashVerificationNotCorrespond);
}

void TSsh2Packet::Decode(TBytes& Buffer, int32_t Offset) {
  if (Offset < 0 || int64_t(Offset) + 5 > int64_t(Buffer.size())) throw EScError(seInvalidInputArgs);
  // The length was already decrypted by TryDecode when it is encrypted, so in ChaCha mode Decode
  // depends on TryDecode having run for this packet, which also set Nonce_.
  int32_t PL = int32_t(ReadUInt32BE(Buffer.data(), Offset));
  int32_t MacSize = GetMacSize();
  if (PL < 1 || PL > MaxPacketSize || int64_t(Offset) + 4 + PL + MacSize > int64_t(Buffer.size()))
    throw EScError::CreateFmt(ScErrorMessage(seInvalidPacketSize), {PL}, seInvalidPacketSize);
  // With encrypt-then-MAC the MAC or tag over the ciphertext is checked before anything is
  // decrypted.
  if (EncryptThenMac_) VerifyMac(Buffer, Offset, PL);
  if (!EncryptThenMac_) {
    // The length field and the packet fill whole blocks of the cipher, or of
    // 8 bytes when that is larger, and take at least 16 bytes, with no
    // cipher or a stream cipher too (RFC 4253 6).
    const int32_t Block = std::max(PacketCipher_ ? PacketCipher_->GetBlockSize() : 0, 8);
    // Example: a 16-byte block with PL 28 gives 32 bytes, two whole blocks; PL 20 gives 24 and is
    // refused.
    if ((PL + 4) % Block != 0 || PL + 4 < std::max(Block, 16))
      throw EScError::CreateFmt(ScErrorMessage(seInvalidPacketSize), {PL}, seInvalidPacketSize);
  }
  if (PacketCipher_) {
    if (EncryptThenMac_) {
      bool Gcm = !ChaChaMode_ && PacketCipher_->GetMode() == cmGCM;
      if (Gcm) {
        PacketCipher_->SetAuthDataRange(Buffer.data(), Offset, 4);
        // The tag is read from right after the packet before decrypting, since GCM checks it
        // during TransformBlock.
        PacketCipher_->SetTag(Buffer.data(), Offset + 4 + PL, 16);
      }
      if (ChaChaMode_) {
        PacketCipher_->SetIVRange(Nonce_, 0, 12);
        PacketCipher_->IncrementCounter();
      }
      if (Gcm) {
        // A wrong tag is the peer's fault: a protocol error like a bad MAC.
        try {
          PacketCipher_->TransformBlock(Buffer.data(), Offset + 4, PL);
        } catch (const EScError&) {
          throw;
        } catch (const Exception&) {
          throw EScError(seInvalidEncData);
        }
        // The nonce advances only after a packet decrypted and passed its tag.
        PacketCipher_->IncrementNonce();
      } else {
        PacketCipher_->TransformBlock(Buffer.data(), Offset + 4, PL);
      }
    } else {
      int32_t BS = PacketCipher_->GetBlockSize();
      // TryDecode already decrypted the first block in place; the rest starts BS bytes after the
      // length field. Example: BS 16 and PL 28 decrypt 16 more bytes; PL 12 leaves nothing.
      if (BS < PL + 4) PacketCipher_->TransformBlock(Buffer.data(), Offset + BS, PL + 4 - BS);
    }
  }
  // The MAC over the plain packet is checked before anything of it is used
  // or judged: a packet whose MAC fails is refused for that alone, whatever
  // its padding length decrypts to, so neither the error nor the time tells
  // a peer what a block it spliced in decrypts to.
  if (!EncryptThenMac_) VerifyMac(Buffer, Offset, PL);
  int32_t Pad = Buffer[size_t(Offset) + 4];
  int32_t PayLen = PL - Pad - 1;
  // Example: PL 28 and Pad 7 give PayLen 20. A padding length near PL makes PayLen zero or
  // negative and is refused here.
  if (Pad < 4 || PayLen < 1) throw EScError(seInvalidPaddingSize);
  if (Compressor_) {
    // A payload that does not decompress is a protocol error, never an empty packet.
    int32_t OutCount = 0;
    Compressor_->Decompress(Buffer, Offset + 5, PayLen, Data, OutCount);
    // Length is the decompressed size.
    Length = OutCount;
  } else {
    // Data only grows, so bytes beyond Length can be from earlier packets.
    if (int32_t(Data.size()) < PayLen) Data.resize(size_t(PayLen));
    std::memcpy(Data.data(), Buffer.data() + Offset + 5, size_t(PayLen));
    Length = PayLen;
  }
  ++SequenceNumber;
}

bool TSsh2Packet::TryDecode(TDataPacket& DP, int32_t& Needed) {
  Needed = 0;
  int32_t Buffered = DP.Buffered();
  if (Buffered <= 0) return false;
  // With encrypt-then-MAC other than ChaCha, the length field arrives unencrypted, so 4 bytes are
  // enough.
  if (EncryptThenMac_ && !ChaChaMode_) {
    if (Buffered < 4) {
      Needed = 4 - Buffered;
      return false;
    }
  } else if (!HeaderDecrypted) {
    int32_t First = (!Cipher_ || ChaChaMode_) ? 4 : Cipher_->GetBlockSize();
    if (First < 4) First = 4;
    if (Buffered < First) {
      Needed = First - Buffered;
      return false;
    }
    if (Cipher_) {
      if (ChaChaMode_) {
        SetNonce(SequenceNumber);
        Cipher_->SetIVRange(Nonce_, 0, 12);
        // The encrypted length is saved for VerifyMac's ChaCha tag.
        std::memcpy(SavedLength_, DP.Data.data() + DP.ReadPosition, 4);
        Cipher_->TransformBlock(DP.Data.data(), DP.ReadPosition, 4);
      } else {
        // The whole first cipher block is decrypted in place; Decode carries on from the next
        // block.
        Cipher_->TransformBlock(DP.Data.data(), DP.ReadPosition, First);
      }
    }
    HeaderDecrypted = true;
  }
  int32_t PL = int32_t(ReadUInt32BE(DP.Data.data(), DP.ReadPosition));
  // The length is checked before it decides how much to wait for.
  if (PL < 1 || PL > MaxPacketSize)
    throw EScError::CreateFmt(ScErrorMessage(seInvalidPacketSize), {PL}, seInvalidPacketSize);
  int32_t MacSize = GetMacSize();
  // Example: PL 28, a 32-byte MAC and 16 bytes buffered give Needed 48.
  Needed = MacSize + PL + 4 - Buffered;
  if (Needed > MaxPacketSize)
    throw EScError::CreateFmt(ScErrorMessage(seInvalidPacketSize), {Needed}, seInvalidPacketSize);
  if (Needed > 0) return false;
  Needed = 0;
  // ReadPosition never drops below HeaderSpace, so VerifyMac always has the 4 bytes in front of
  // the length field.
  Decode(DP.Data, DP.ReadPosition);
  // Steps past the length field, the packet and its MAC or tag.
  DP.ReadPosition += 4 + PL + MacSize;
  HeaderDecrypted = false;
  return true;
}

// Skips the 4 sequence-number bytes, sending the length field, packet and MAC.
void TSsh2Packet::SendTo(TPlainSocket& Socket) { Socket.Send(Data, 4, TotalLength - 4); }

// ---------------------------------------------------------------------------
// TSsh2DataHandler

TSsh2Packet* TSsh2DataHandler::TryGetPacket(TDataPacket& DataPacket, int32_t& Needed) {
  // Returns the handler's own packet, which the next decode overwrites.
  if (!Packet_.TryDecode(DataPacket, Needed)) return nullptr;
  DataPacket.Compact();
  return &Packet_;
}

void TSsh2DataHandler::ProcessData(TDataPacket& DataPacket, int32_t& Needed) {
  // Decodes every whole packet in the buffer, handing each to HandlePacket before the next
  // overwrites Packet_. Needed comes from the last TryDecode; EScError goes to HandleError, which
  // then skips Compact.
  try {
    while (Packet_.TryDecode(DataPacket, Needed)) HandlePacket(Packet_);
    DataPacket.Compact();
  } catch (const EScError& E) {
    HandleError(E);
  }
}

// ---------------------------------------------------------------------------
// TPlainSocket

TPlainSocket::TPlainSocket(TCRVio* Vio, TDataHandler* Handler) : Vio_(Vio), Handler_(Handler) {
  if (!Vio) throw EScError(seInvalidInputArgs);
  // The transport's earlier close handler is kept so Close can still call it.
  PreviousOnClose_ = Vio->GetOnClose();
  Vio->SetOnClose(TMethod<void(TObject*)>(this, &TPlainSocket::VioClosed));
}

TPlainSocket::~TPlainSocket() {
  CatchAll([&] { Close(); });
  // A receive still armed must not call back into a socket that is gone.
  CatchAll([&] { Vio_->TerminateReceiveThread(); });
  Handler_ = nullptr;
}

void TPlainSocket::Close() {
  // Unhooked first, so Vio_->Close does not come back through VioClosed.
  Vio_->SetOnClose(TMethod<void(TObject*)>());
  {
    std::lock_guard<TCriticalSection> G(Lock_);
    // Closed_ under the lock makes every call after the first return at once.
    if (Closed_) return;
    Closed_ = true;
  }
  if (Handler_) CatchAll([&] { Handler_->HandleClose(); });
  // A transport close error is held until the earlier close handler has run, then rethrown.
  std::exception_ptr Error;
  try {
    Vio_->Close();
  } catch (...) {
    Error = std::current_exception();
  }
  if (PreviousOnClose_) PreviousOnClose_(Vio_);
  if (Error) std::rethrow_exception(Error);
}

void TPlainSocket::Send(const TBytes& Buffer, int32_t Offset, int32_t Count) {
  // A short write throws with the transport's last error.
  if (Vio_->Write(Buffer, Offset, Count) < Count) throw SocketException(Vio_->LastError, Vio_->LastErrorCode);
}

void TPlainSocket::RaiseReadError() {
  // Reports the transport's error text when it has one, otherwise a closed socket.
  if (!Vio_->LastError.empty()) throw SocketException(Vio_->LastError, Vio_->LastErrorCode);
  throw EScError(seSocketClosed);
}

TDataPacket& TPlainSocket::Receive(int32_t Count) {
  TDataPacket& B = ReceiveBuffer_;
  if (Count <= 0) {
    // Buffered bytes are returned without reading.
    if (B.HasData()) return B;
    B.EnsureSpace(ReceiveStep);
    int32_t N = Vio_->ReadNoWait(B.Data, B.WritePosition, int32_t(B.Data.size()) - B.WritePosition);
    // A read of zero or less throws, so neither loop spins on a silent transport.
    if (N <= 0) RaiseReadError();
    B.WritePosition += N;
    return B;
  }
  B.EnsureSpace(Count);
  int32_t Left = Count;
  while (Left > 0) {
    int32_t N = Vio_->ReadNoWait(B.Data, B.WritePosition, Left);
    if (N <= 0) RaiseReadError();
    B.WritePosition += N;
    Left -= N;
  }
  return B;
}

void TPlainSocket::BeginReceive() {
  // The asynchronous read fills the free space after WritePosition, at least ReceiveStep bytes,
  // and ends in ReceiveCompleted.
  ReceiveBuffer_.EnsureSpace(ReceiveStep);
  Vio_->BeginReceive(ReceiveBuffer_.Data, ReceiveBuffer_.WritePosition,
                     int32_t(ReceiveBuffer_.Data.size()) - ReceiveBuffer_.WritePosition,
                     AsyncCallback(this, &TPlainSocket::ReceiveCompleted));
}

void TPlainSocket::ReceiveCompleted(IScAsyncResult* Result) {
  std::unique_lock<TCriticalSection> G(Lock_);
  try {
    int32_t N = Vio_->EndReceive(Result);
    // End of stream, or no handler to take the bytes, closes the socket; the lock is released
    // first since Close takes it.
    if (N < 1 || !Handler_) {
      G.unlock();
      Close();
      return;
    }
    ReceiveBuffer_.WritePosition += N;
    int32_t Needed = 0;
    Handler_->ProcessData(ReceiveBuffer_, Needed);
    // Reads exactly the bytes the handler still needs, synchronously, then processes again.
    // Example: Needed 48 loops until 48 bytes are in.
    while (Needed > 0) {
      if (Needed > TSsh2Packet::MaxPacketSize)
        throw EScError::CreateFmt(ScErrorMessage(seInvalidPacketSize), {Needed}, seInvalidPacketSize);
      ReceiveBuffer_.EnsureSpace(Needed);
      int32_t Left = Needed;
      while (Left > 0) {
        int32_t R = Vio_->ReadNoWait(ReceiveBuffer_.Data, ReceiveBuffer_.WritePosition, Left);
        if (R < 1) throw SocketException(Vio_->LastError, Vio_->LastErrorCode);
        ReceiveBuffer_.WritePosition += R;
        Left -= R;
      }
      Handler_->ProcessData(ReceiveBuffer_, Needed);
    }
    // A transport that disconnected meanwhile is closed; otherwise the next receive is armed.
    if (GetClosed()) {
      G.unlock();
      Close();
      return;
    }
    BeginReceive();
  } catch (const std::exception& E) {
    // Socket errors and errors after closing are not reported to the handler; the socket closes
    // either way.
    bool Report = !Closed_ && !dynamic_cast<const SocketException*>(&E) && Handler_;
    if (Report) Handler_->HandleError(E);
    if (G.owns_lock()) G.unlock();
    Close();
  }
}

// ---------------------------------------------------------------------------
// TIPEndPoint

TIPEndPoint::TIPEndPoint(const TBytes* SockAddr) {
  if (!SockAddr || SockAddr->size() < 2) return;
  uint16_t Family;
  std::memcpy(&Family, SockAddr->data(), 2);
  // A family value of 10 copies 28 bytes and any other 16, read in host byte order; too short an
  // input leaves the address empty.
  size_t Len = Family == 10 ? 28 : 16;
  if (SockAddr->size() < Len) return;
  Address_.assign(SockAddr->begin(), SockAddr->begin() + int64_t(Len));
}

std::string TIPEndPoint::GetAddress() const {
  if (Address_.size() < 8) return std::string();
  // Reads bytes 4 to 7 whatever the family.
  return Format("%d.%d.%d.%d", {int32_t(Address_[4]), int32_t(Address_[5]), int32_t(Address_[6]), int32_t(Address_[7])});
}

int32_t TIPEndPoint::GetPort() const {
  if (Address_.size() < 4) return 0;
  uint16_t P;
  std::memcpy(&P, Address_.data() + 2, 2);
  // No byte swap: port 22, stored as bytes 00 16, reads as 5632 on a little-endian host.
  return P;
}

}  // namespace ax
