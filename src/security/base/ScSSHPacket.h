// The SSH-2 binary packet layer: the receive buffer TDataPacket, the packet
// TSsh2Packet that encodes and decodes one packet at a time (compression,
// random padding, encryption, MAC or authentication tag, sequence number),
// the consumers TDataHandler / TSsh2DataHandler, and TPlainSocket, which
// joins a transport to a handler.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "crypto/CRHashAlgorithm.h"
#include "crypto/CRRandom.h"
#include "crypto/CRSymmetricAlgorithm.h"
#include "provider/CRVio.h"
#include "security/base/ScUtils.h"

namespace ax {

// The receive buffer: the first 4 bytes stay free for the sequence number
// written in front of the packet whose MAC is checked.
class TDataPacket : public TObject {
  AX_CLASS(TDataPacket, TObject)
 public:
  static constexpr int32_t InitialSize = 264192;
  static constexpr int32_t HeaderSpace = 4;
  TBytes Data = TBytes(InitialSize);
  int32_t ReadPosition = HeaderSpace;
  int32_t WritePosition = HeaderSpace;
  // Makes room for Count bytes after WritePosition.
  void EnsureSpace(int32_t Count);
  // Moves the unread bytes to the front when that is worth it.
  void Compact();
  bool HasData() const noexcept { return WritePosition > ReadPosition; }
  int32_t Buffered() const noexcept { return WritePosition - ReadPosition; }
};

// The consumer of a receive buffer.
class TDataHandler : public TObject {
  AX_CLASS(TDataHandler, TObject)
 public:
  // Takes what it can from DataPacket; Needed: how many more bytes must arrive.
  virtual void ProcessData(TDataPacket& DataPacket, int32_t& Needed) = 0;
  virtual void HandleError(const std::exception& E) = 0;
  virtual void HandleClose() = 0;
};

class TPlainSocket;

class TSsh2Packet : public TObject {
  AX_CLASS(TSsh2Packet, TObject)
 public:
  static constexpr int32_t MaxPacketSize = 133120;

  // Cipher alone: the packet cipher (CBC, CTR or GCM). With SecondCipher:
  // the ChaCha20-Poly1305 pair, Cipher for the length and SecondCipher for
  // the packet. Both are oriented already (made as encryptor or decryptor).
  void SetCiphers(const Ref<ICryptoTransform>& Cipher, const Ref<ICryptoTransform>& SecondCipher,
                  const Ref<IHashTransform>& Mac, bool EncryptThenMac);
  void SetCompressor(const Ref<TScZCompression>& Compressor) { Compressor_ = Compressor; }

  // Builds the packet for Count payload bytes at Offset in Data.
  void Encode(const TBytes& Payload, int32_t Offset, int32_t Count, IScRandom* Random);
  void SendTo(TPlainSocket& Socket);
  // True when a whole packet was decoded from DataPacket (its payload is
  // then in Data[0 .. Length)); otherwise Needed says how many bytes more.
  bool TryDecode(TDataPacket& DataPacket, int32_t& Needed);
  void Decode(TBytes& Buffer, int32_t Offset);
  int32_t GetMacSize();

  int32_t TotalLength = 0;
  int32_t Length = 0;
  TBytes Data;
  uint32_t SequenceNumber = 0;
  bool HeaderDecrypted = false;

 private:
  void AppendMac();
  void VerifyMac(TBytes& Buffer, int32_t Offset, int32_t PacketLength);
  void SetNonce(uint32_t Sequence);
  void ChaChaTag(const uint8_t* Data, int32_t Count, TBytes& Tag);
  bool ChaChaMode_ = false;
  bool EncryptThenMac_ = false;
  uint8_t Nonce_[12] = {};
  uint8_t SavedLength_[4] = {};
  Ref<ICryptoTransform> Cipher_;
  Ref<ICryptoTransform> PacketCipher_;
  Ref<IHashTransform> Mac_;
  Ref<TScZCompression> Compressor_;
};

// Cuts SSH-2 packets out of the receive buffer.
class TSsh2DataHandler : public TDataHandler {
  AX_CLASS(TSsh2DataHandler, TDataHandler)
 public:
  void ProcessData(TDataPacket& DataPacket, int32_t& Needed) override;
  virtual void HandlePacket(TSsh2Packet& Packet) = 0;
  TSsh2Packet* TryGetPacket(TDataPacket& DataPacket, int32_t& Needed);
  void SetCiphers(const Ref<ICryptoTransform>& Cipher, const Ref<ICryptoTransform>& SecondCipher,
                  const Ref<IHashTransform>& Mac, bool EncryptThenMac) {
    Packet_.SetCiphers(Cipher, SecondCipher, Mac, EncryptThenMac);
  }
  void SetCompressor(const Ref<TScZCompression>& Compressor) { Packet_.SetCompressor(Compressor); }
  TSsh2Packet& Packet() noexcept { return Packet_; }

 private:
  TSsh2Packet Packet_;
};

// A transport (not owned) joined to a handler (not owned, may be null).
class TPlainSocket : public TObject {
  AX_CLASS(TPlainSocket, TObject)
 public:
  static constexpr int32_t ReceiveStep = 4096;
  TPlainSocket(TCRVio* Vio, TDataHandler* Handler);
  ~TPlainSocket() override;
  // Closes once: the handler's HandleClose, the transport, the earlier close handler.
  void Close();
  bool GetClosed() { return !Vio_->GetConnected(); }
  void Send(const TBytes& Buffer, int32_t Offset, int32_t Count);
  // Count <= 0: what is buffered, or one read; otherwise exactly Count more bytes.
  TDataPacket& Receive(int32_t Count);
  void BeginReceive();
  TDataPacket& ReceiveBuffer() noexcept { return ReceiveBuffer_; }

 private:
  void ReceiveCompleted(IScAsyncResult* Result);
  void VioClosed(TObject* Sender) { (void)Sender; Close(); }
  [[noreturn]] void RaiseReadError();
  TDataPacket ReceiveBuffer_;
  TCriticalSection Lock_;
  TCRVio* Vio_;
  TMethod<void(TObject*)> PreviousOnClose_;
  TDataHandler* Handler_;
  bool Closed_ = false;
};

// A copy of a socket address.
class TIPEndPoint : public TObject {
  AX_CLASS(TIPEndPoint, TObject)
 public:
  explicit TIPEndPoint(const TBytes* SockAddr = nullptr);
  // Dotted decimal of the four bytes after the port field; empty without an address.
  std::string GetAddress() const;
  // The port field as stored (network byte order); 0 without an address.
  int32_t GetPort() const;

 private:
  TBytes Address_;
};

}  // namespace ax
