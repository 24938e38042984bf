// The record layer, the receive buffer and the secure controller.
#include "security/tls/ScLayers.h"

#include <algorithm>
#include <chrono>
#include <climits>

#include "crypto/CRRandom.h"
#include "provider/CRVio.h"
#include "rtl/Streams.h"
#include "rtl/SysUtils.h"

namespace ax {

namespace {

constexpr uint64_t KeyUpdateInterval = 1ull << 24;
constexpr int32_t TransportRead = 36864;
// What a failed write still reads of the peer's last records, for the
// alert that may say why the peer went: a few records' worth, for a short
// while. A peer that keeps sending gets no more than that.
constexpr int32_t FarewellReadMilliseconds = 1000;
constexpr int64_t FarewellReadBytes = 4 * int64_t(TransportRead);
// The controller whose received bytes this thread is processing (its
// background reader, delivering an event): a write made there cannot wait
// for that reader.
thread_local const void* tProcessingController = nullptr;
// The read a failed write makes on this thread of its controller's peer,
// and when it ends (steady-clock milliseconds): the transport's waits on
// this thread end then too.
thread_local const void* tFarewellController = nullptr;
thread_local int64_t tFarewellDeadline = INT64_MAX;

// Zeroes the first Count bytes of buffered plaintext before they are let
// go; the barrier keeps the compiler from dropping the stores as dead when
// the memory is freed right after.
void ZeroFront(std::deque<uint8_t>& Data, size_t Count) noexcept {
  std::fill_n(Data.begin(), std::min(Count, Data.size()), uint8_t(0));
  asm volatile("" : : "r"(&Data) : "memory");
}

}  // namespace

// ---- record layer ----

TRecordLayer::TRecordLayer(TScSecurityOptions& Options, THandshakeLayerFactory Factory)
    : Options_(Options), Factory_(std::move(Factory)) {
  if (!DefaultRandom) throw Exception("Internal Error");
  Handshake_ = Factory_(*this, Options_);
}

TRecordLayer::~TRecordLayer() { Handshake_.reset(); }

void TRecordLayer::SetWriteCipher(const Ref<TSymmetricAlgorithm>& Cipher, const TBytes& IV,
                                  const Ref<THMAC>& Mac) {
  if (!Cipher) throw EScError(seInvalidInputArgs);
  std::lock_guard<std::recursive_mutex> Guard(WriteLock_);
  auto P = std::make_unique<TRecordProtection>(Handshake_->GetProtocol());
  P->SetCipher(Cipher, IV, Mac);
  WriteCBC_ = Cipher->GetMode() == cmCBC;
  Write_ = std::move(P);
}

void TRecordLayer::SetReadCipher(const Ref<TSymmetricAlgorithm>& Cipher, const TBytes& IV,
                                 const Ref<THMAC>& Mac) {
  if (!Cipher) throw EScError(seInvalidInputArgs);
  auto P = std::make_unique<TRecordProtection>(Handshake_->GetProtocol());
  P->SetCipher(Cipher, IV, Mac);
  Read_ = std::move(P);
}

void TRecordLayer::SendData(const uint8_t* Data, int32_t Count, TScContentType ContentType) {
  if (Count < 0 || (Count > 0 && !Data)) throw EScError(seInvalidInputArgs);
  std::lock_guard<std::recursive_mutex> Guard(WriteLock_);
  const TScSSLProtocol Protocol = Handshake_->GetProtocol();
  // TLS 1.3 sends its compatibility ChangeCipherSpec in the clear.
  const bool Clear = !Write_ || !Write_->Protected() ||
                     (Protocol == spTls13 && ContentType == ctChangeCipherSpec &&
                      Handshake_->GetNegotiating());
  const TScSSLVersionRec Version = TScSSLVersionHelper::GetVersion(Protocol);
  TBytes Out;
  int32_t Done = 0;
  do {
    const int32_t Chunk = std::min(Count - Done, MaxFragment_);
    if (Clear) {
      const size_t At = Out.size();
      Out.resize(At + RecordHeaderSize + size_t(Chunk));
      Out[At] = TScLayersHelper::ContentTypeCode(ContentType);
      Out[At + 1] = Version.Major;
      Out[At + 2] = Version.Minor;
      Out[At + 3] = uint8_t(Chunk >> 8);
      Out[At + 4] = uint8_t(Chunk);
      if (Chunk > 0) std::copy(Data + Done, Data + Done + Chunk, Out.begin() + ptrdiff_t(At + 5));
    } else {
      Write_->Encode(ContentType, Data ? Data + Done : nullptr, Chunk, Out);
    }
    Done += Chunk;
  } while (Done < Count);
  {
    std::lock_guard<std::mutex> OutGuard(OutLock_);
    Outgoing_.insert(Outgoing_.end(), Out.begin(), Out.end());
  }
  if (WriteSequence() > KeyUpdateInterval &&
      (Options_.ConnectionEnd == ceServer || Options_.UseClientInitiatedRenegotiation))
    Handshake_->RequestKeyUpdate();
}

void TRecordLayer::SendHandshakeMessage(const THandshakeMessage& Message) {
  const int32_t Start = Message.BodyStart() - HandshakeHeaderSize;
  SendData(Message.Buffer().data() + Start, Message.End() - Start, ctHandshake);
}

TBytes TRecordLayer::TakeOutgoing() {
  std::lock_guard<std::mutex> Guard(OutLock_);
  TBytes R;
  R.swap(Outgoing_);
  return R;
}

TScSSLStatus TRecordLayer::ProcessRecords(TRecordMessage& Records, TReceiveBuffer& Received,
                                          int32_t& NeedCount) {
  TScSSLStatus Status = ssMessageIncomplete;
  NeedCount = 0;
  // Each record's plaintext, handed on to its reader; none of it stays behind.
  TBytes Plain;
  const TWipeOnExit PlainWiped(Plain);
  for (;;) {
    const int32_t Available = Records.DataEnd - Records.ReadOffset;
    // The first byte names the content type: a record of no known type (an
    // SSL 2.0 hello starts with 0x80) is refused at once, not waited for by
    // a length that means nothing.
    if (Available > 0 &&
        TScLayersHelper::GetContentType(Records.Buffer[size_t(Records.ReadOffset)]) == ctUnknown)
      Handshake_->RaiseAlert(adUnexpectedMessage, seUnknownMessageType);
    if (Available < RecordHeaderSize) {
      NeedCount = Available == 0 ? 0 : RecordHeaderSize - Available;
      break;
    }
    const uint8_t* Header = Records.Buffer.data() + Records.ReadOffset;
    const int32_t Length = (int32_t(Header[3]) << 8) | Header[4];
    int32_t Limit = ReceiveFragment_ + (Read_ ? Read_->ExpansionLimit() : 0);
    // Early data this side refused was protected under the client's early
    // keys, whatever this side reads under now (nothing, after a retry
    // request): its records take the size of any protected TLS 1.3 record.
    if (TScLayersHelper::GetContentType(Header[0]) == ctApplicationData && Handshake_->GetNegotiating() &&
        Handshake_->SkippingEarlyData())
      Limit = std::max(Limit, ax::MaxFragmentLength + RecordExpansionLimit(spTls13, true));
    if (Length > Limit) Handshake_->RaiseAlert(adRecordOverflow, seInvalidMessageLength);
    if (Available < RecordHeaderSize + Length) {
      NeedCount = RecordHeaderSize + Length - Available;
      break;
    }
    TScContentType Type = TScLayersHelper::GetContentType(Header[0]);
    Records.ContentType = Type;
    Records.Major = Header[1];
    Records.Minor = Header[2];
    Records.RecordLength = Length;
    const bool Clear = !Read_ || !Read_->Protected() ||
                       (Handshake_->GetProtocol() == spTls13 && Type == ctChangeCipherSpec &&
                        Handshake_->GetNegotiating());
    // Early data the server did not take arrives under keys it does not
    // have: in the clear after a HelloRetryRequest, else failing to decrypt.
    const bool MayBeEarlyData = Type == ctApplicationData && Handshake_->GetNegotiating();
    if (Clear) {
      if (MayBeEarlyData && Handshake_->SkipEarlyData(Length)) {
        Records.ReadOffset += RecordHeaderSize + Length;
        continue;
      }
      WipeBytes(Plain);  // an earlier record's plaintext, before the array is reused
      Plain.assign(Header + RecordHeaderSize, Header + RecordHeaderSize + Length);
    } else {
      bool Skip = false;
      try {
        Type = Read_->Decode(Header, RecordHeaderSize + Length, Plain);
      } catch (const EScAlertError& E) {
        Skip = MayBeEarlyData && E.Description() == adBadRecordMac &&
               E.ErrorCode == seCorruptMessage && Handshake_->SkipEarlyData(Length);
        if (!Skip) Handshake_->RaiseAlert(E.Description(), E.ErrorCode);
      } catch (const std::exception&) {
        // A failed authentication tag: the peer learns it as bad_record_mac.
        Skip = MayBeEarlyData && Handshake_->SkipEarlyData(Length);
        if (!Skip) Handshake_->RaiseAlert(adBadRecordMac, seCorruptMessage);
      }
      if (Skip) {
        Records.ReadOffset += RecordHeaderSize + Length;
        continue;
      }
    }
    if (Type != ctChangeCipherSpec) Handshake_->EndEarlyData();
    if (int32_t(Plain.size()) > ReceiveFragment_)
      Handshake_->RaiseAlert(adRecordOverflow, seInvalidMessageLength);
    Records.ReadOffset += RecordHeaderSize + Length;
    Records.PlaintextLength = int32_t(Plain.size());
    const int32_t Count = int32_t(Plain.size());
    if (Type != ctHandshake) Handshake_->CheckNoMessageBegun();
    switch (Type) {
      case ctApplicationData:
        if (!Handshake_->AcceptsApplicationData())
          Handshake_->RaiseAlert(adUnexpectedMessage, seErrorHandshakeProcedure);
        Received.Write(Plain.data(), Count);
        Status = ssOK;
        break;
      case ctChangeCipherSpec:
        Status = Handshake_->ProcessChangeCipherSpec(Plain.data(), Count);
        break;
      case ctHandshake: Status = Handshake_->ProcessHandshakeRecord(Plain.data(), Count); break;
      case ctAlert: Status = Handshake_->ProcessAlert(Plain.data(), Count); break;
      default: Handshake_->RaiseAlert(adUnexpectedMessage, seUnknownMessageType);
    }
    if (Status == ssShuttedDown) break;
  }
  Records.Compact();
  if (Read_ && ReadSequence() > KeyUpdateInterval) {
    if (Handshake_->GetNegotiating() && ReadSequence() > KeyUpdateInterval + 20)
      Handshake_->RaiseAlert(adUnexpectedMessage, seErrorHandshakeProcedure);
    if (Options_.ConnectionEnd == ceServer || Options_.UseClientInitiatedRenegotiation) {
      std::lock_guard<std::recursive_mutex> Guard(WriteLock_);
      Handshake_->RequestKeyUpdate();
    }
  }
  return Status;
}

void TRecordLayer::StartHandshake() {
  std::lock_guard<std::recursive_mutex> Guard(WriteLock_);
  Handshake_->StartHandshake();
}

void TRecordLayer::Renegotiate() {
  std::lock_guard<std::recursive_mutex> Guard(WriteLock_);
  Handshake_->RequestKeyUpdate();
}

void TRecordLayer::Shutdown() {
  std::lock_guard<std::recursive_mutex> Guard(WriteLock_);
  Handshake_->SendCloseNotify();
}

void TRecordLayer::Reset() {
  std::lock_guard<std::recursive_mutex> G1(WriteLock_);
  std::lock_guard<std::recursive_mutex> G2(SendLock_);
  Handshake_.reset();
  Write_.reset();
  Read_.reset();
  WriteCBC_ = false;
  MaxFragment_ = ReceiveFragment_ = ax::MaxFragmentLength;
  SignalHandshakeDone(false);
  Handshake_ = Factory_(*this, Options_);
}

bool TRecordLayer::WaitHandshakeDone(int32_t Milliseconds) {
  std::unique_lock<std::mutex> Guard(DoneLock_);
  return DoneEvent_.wait_for(Guard, std::chrono::milliseconds(std::max(Milliseconds, 0)),
                             [this] { return Done_; });
}

void TRecordLayer::SignalHandshakeDone(bool Done) {
  {
    std::lock_guard<std::mutex> Guard(DoneLock_);
    Done_ = Done;
  }
  if (Done) DoneEvent_.notify_all();
}

// ---- receive buffer ----

TReceiveBuffer::~TReceiveBuffer() { ZeroFront(Data_, Data_.size()); }

void TReceiveBuffer::Write(const uint8_t* Buffer, int32_t Count) {
  if (Count < 1) return;
  bool Closed;
  {
    std::lock_guard<std::mutex> Guard(Lock_);
    Data_.insert(Data_.end(), Buffer, Buffer + Count);
    Closed = Closed_;
  }
  Event_.notify_all();
  // No event once the session ended: its handler may have freed the
  // connection that it serves (the rest of a piece that arrived with the
  // end is still decrypted).
  if (Closed) return;
  std::lock_guard<std::mutex> Guard(CallbackLock_);
  if (OnDataArrived_) OnDataArrived_();
}

int32_t TReceiveBuffer::Read(uint8_t* Buffer, int32_t Count) {
  if (Count <= 0) return 0;
  std::lock_guard<std::mutex> Guard(Lock_);
  // The count is compared in the buffer's own width: more than 2 GiB may
  // be waiting.
  const size_t N = std::min(size_t(Count), Data_.size());
  if (N == 0) return 0;
  if (Buffer) std::copy(Data_.begin(), Data_.begin() + ptrdiff_t(N), Buffer);
  ZeroFront(Data_, N);
  Data_.erase(Data_.begin(), Data_.begin() + ptrdiff_t(N));
  return int32_t(N);
}

size_t TReceiveBuffer::ReadToStream(TStream& Stream) {
  // The size of one block of the buffer, the unit its readers take.
  constexpr size_t Piece = 16384;
  TBytes Chunk;
  size_t Total = 0;
  for (;;) {
    {
      std::lock_guard<std::mutex> Guard(Lock_);
      if (Data_.empty()) break;
      Chunk.assign(Data_.begin(), Data_.begin() + ptrdiff_t(std::min(Piece, Data_.size())));
    }
    // The stream is written without the lock, so that arriving records are
    // not held up by it; the one reader's bytes stay at the front meanwhile.
    // The chunk is wiped once written, whatever comes: a later, shorter or
    // longer chunk would leave its bytes past the size or in a freed array.
    const size_t Taken = Chunk.size();
    try {
      Stream.WriteBuffer(Chunk.data(), int32_t(Taken));
    } catch (...) {
      WipeBytes(Chunk);
      throw;
    }
    WipeBytes(Chunk);
    std::lock_guard<std::mutex> Guard(Lock_);
    ZeroFront(Data_, Taken);
    Data_.erase(Data_.begin(), Data_.begin() + ptrdiff_t(Taken));
    Total += Taken;
  }
  return Total;
}

bool TReceiveBuffer::Wait(int32_t Count, int32_t Timeout, TScErrorCode& ErrorCode, bool Wakeable) {
  ErrorCode = seConnectionTimeout;
  std::unique_lock<std::mutex> Guard(Lock_);
  auto Enough = [&] { return Count <= 0 || Data_.size() >= size_t(Count); };
  if (Timeout == 0) {
    if (!Enough()) return false;
    ErrorCode = seSuccess;
    return true;
  }
  const uint64_t Wakes = Wakes_;
  Event_.wait_for(Guard, std::chrono::milliseconds(std::max(Timeout, 0)),
                  [&] { return Enough() || Closed_ || (Wakeable && Wakes_ != Wakes); });
  if (Enough()) {
    ErrorCode = seSuccess;
    return true;
  }
  if (Closed_) ErrorCode = seSocketClosed;
  return false;
}

size_t TReceiveBuffer::GetAvailable() {
  std::lock_guard<std::mutex> Guard(Lock_);
  return Data_.size();
}

uint8_t TReceiveBuffer::PeekByte(size_t Index) {
  std::lock_guard<std::mutex> Guard(Lock_);
  if (Index >= Data_.size()) throw EScError(seNotEnoughData);
  return Data_[Index];
}

ptrdiff_t TReceiveBuffer::IndexOf(uint8_t Value, size_t Start) {
  std::lock_guard<std::mutex> Guard(Lock_);
  for (size_t I = Start; I < Data_.size(); ++I)
    if (Data_[I] == Value) return ptrdiff_t(I);
  return -1;
}

void TReceiveBuffer::WakeWaiters() {
  {
    std::lock_guard<std::mutex> Guard(Lock_);
    ++Wakes_;
  }
  Event_.notify_all();
}

void TReceiveBuffer::Close() {
  {
    std::lock_guard<std::mutex> Guard(Lock_);
    Closed_ = true;
  }
  Event_.notify_all();
}

void TReceiveBuffer::SetOnDataArrived(std::function<void()> Method) {
  std::lock_guard<std::mutex> Guard(CallbackLock_);
  OnDataArrived_ = std::move(Method);
}

// ---- controller ----

TSecureController::TSecureController(TScSecurityOptions& Options, THandshakeLayerFactory Factory)
    : Options_(Options), Records_(std::make_unique<TRecordLayer>(Options, std::move(Factory))) {}

TSecureController::TSecureController(TScSecurityOptions& Options)
    : TSecureController(Options, DefaultHandshakeLayerFactory()) {}

TSecureController::~TSecureController() {
  try {
    Disconnect();
  } catch (...) {
  }
}

bool TSecureController::HasStoredException() {
  std::lock_guard<std::mutex> Guard(Lock_);
  return bool(Stored_);
}

bool TSecureController::Closed() {
  std::lock_guard<std::mutex> Guard(Lock_);
  return Closed_;
}

void TSecureController::Negotiate() {
  if (!OnSend || !OnReceive) throw EScError(seInvalidInputArgs);
  if (Options_.Protocols.Empty()) throw EScError(seNormalConnectionIsNotSupported);
  if (Options_.CipherSuites.empty()) throw EScError(seInvalidCipherAlgorithm);
  if (Options_.ConnectionEnd == ceServer && !Options_.OnCertificateRequest)
    throw EScError(seServerCertificateNotSpecified);
  if (Options_.ConnectionEnd == ceServer && Options_.AsyncNegotiate) return;
  HandshakeLoop();
}

void TSecureController::HandshakeLoop() {
  try {
    if (Options_.ConnectionEnd == ceClient) {
      Records_->StartHandshake();
      FlushOutgoing();
    }
    while (Records_->GetNegotiating()) {
      ReceiveFromTransport(0);
      ProcessAndFlush();
    }
  } catch (...) {
    // Data that came right behind the last handshake message, before the
    // failure, is read first: the session stands, and the failure waits for
    // the read that finds nothing left.
    const bool Delivered = Records_->WaitHandshakeDone(0) && Received_.GetAvailable() > 0;
    Close(std::current_exception());
    if (Delivered) return;
    Stored_ = nullptr;  // the caller gets it now
    throw;
  }
}

void TSecureController::Restart() {
  Records_->Reset();
  PeerClosed_ = false;
  Negotiate();
}

EScError TruncatedRecordError() {
  return EScError::CreateFmt(ScErrorMessage(seConnectionClosedWithMessage), {"the last record is incomplete"},
                             seConnectionClosedWithMessage);
}

void TSecureController::ReceiveFromTransport(int32_t MinCount) {
  if (MinCount <= 0) {
    if (!ReceiveNextRecords()) throw EScError(seConnectionClosed);
    return;
  }
  Incoming_.EnsureCapacity(MinCount);
  for (int32_t Got = 0; Got < MinCount;) {
    if (Closed()) throw EScError(seConnectionClosed);
    const int32_t Want = MinCount - Got;
    const int32_t N = OnReceive(Incoming_.Buffer.data() + Incoming_.DataEnd, Want);
    // The bytes still missing belong to a record begun.
    if (N <= 0) throw TruncatedRecordError();
    Incoming_.DataEnd += std::min(N, Want);
    Got += std::min(N, Want);
  }
}

bool TSecureController::ReceiveNextRecords() {
  if (HasUnprocessedBytes()) return true;
  if (Closed()) throw EScError(seConnectionClosed);
  Incoming_.EnsureCapacity(TransportRead);
  const int32_t N = OnReceive(Incoming_.Buffer.data() + Incoming_.DataEnd, TransportRead);
  if (N <= 0) return false;
  Incoming_.DataEnd += std::min(N, TransportRead);
  return true;
}

TScSSLStatus TSecureController::ProcessReceived() {
  const bool Negotiating = Records_->GetNegotiating();
  for (;;) {
    int32_t Need = 0;
    const TScSSLStatus Status = Records_->ProcessRecords(Incoming_, Received_, Need);
    if (Status == ssShuttedDown || Need == 0) return Status;
    // A handshake is complete at its Finished: the start of a record that
    // came behind it stays for the first read, which waits for the rest.
    if (Negotiating && !Records_->GetNegotiating()) return Status;
    ReceiveFromTransport(Need);
  }
}

TScSSLStatus TSecureController::ProcessAndFlush() {
  TScSSLStatus Status;
  try {
    Status = ProcessReceived();
  } catch (...) {
    if (!Closed()) FlushOutgoing();
    throw;
  }
  if (!Closed()) FlushOutgoing(Status == ssShuttedDown);
  if (Status == ssShuttedDown) PeerClosed_ = true;
  return Status;
}

namespace {

int64_t SteadyMilliseconds() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

TScSSLStatus TSecureController::ProcessIncoming(const uint8_t* Data, int32_t Count) {
  struct TProcessing {
    const void* Outer = tProcessingController;
    explicit TProcessing(const void* Controller) { tProcessingController = Controller; }
    ~TProcessing() { tProcessingController = Outer; }
  } Mark(this);
  if (Count > 0) LastIncoming_ = SteadyMilliseconds();
  Incoming_.EnsureCapacity(Count);
  std::copy(Data, Data + Count, Incoming_.Buffer.begin() + Incoming_.DataEnd);
  Incoming_.DataEnd += Count;
  int32_t Need = 0;
  TScSSLStatus Status;
  try {
    Status = Records_->ProcessRecords(Incoming_, Received_, Need);
  } catch (...) {
    FlushOutgoing();
    Close(std::current_exception());
    throw;
  }
  // The caller ends the transport at a close_notify: the answer goes first.
  if (Status == ssShuttedDown) Records_->Shutdown();
  FlushOutgoing(Status == ssShuttedDown);
  return Status;
}

int32_t TSecureController::Send(const uint8_t* Buffer, int32_t Count) {
  CheckException();
  if (Closed()) throw EScError(seConnectionClosed);
  if (Records_->GetNegotiating()) {
    if (Options_.AsyncReceive) {
      if (!Records_->WaitHandshakeDone(Options_.Timeout) || Closed())
        throw EScError(seTimeoutSession);
    } else {
      // Nothing else may be reading the peer's answer: wait for it here.
      DriveHandshake(Options_.Timeout);
    }
  }
  Records_->SendData(Buffer, Count, ctApplicationData);
  if (std::exception_ptr Failure = SendOutgoing()) CloseAfterSendFailure(Failure);
  CheckException();
  return Count;
}

void ThrowReadTimedOut(int32_t Milliseconds) {
  throw SocketException(Format("The reading timed out after %d milliseconds", {Milliseconds}), ReadTimedOutCode);
}

int32_t TSecureController::Receive(uint8_t* Buffer, int32_t Count) {
  // Data that arrived before a failure is the reader's first; the failure
  // is raised once nothing received is left.
  if (Options_.AsyncReceive) {
    const int64_t Start = SteadyMilliseconds();
    for (;;) {
      int32_t N = Received_.Read(Buffer, Count);
      if (N > 0 || Count <= 0) return N;
      CheckException();
      if (!WaitForReceived(Start)) {
        N = Received_.Read(Buffer, Count);
        if (N == 0) CheckException();
        return N;
      }
      // Another reader woken by the same data may have taken it all: 0 is
      // the end of the data only, so this one waits on.
    }
  }
  int32_t N = Received_.Read(Buffer, Count);
  if (N != 0 || Count <= 0) return N;
  std::lock_guard<std::mutex> Reading(ReadLock_);
  N = Received_.Read(Buffer, Count);
  while (N == 0) {
    if (Closed()) {
      CheckException();
      return 0;
    }
    if (PeerClosed_) {
      EndAfterPeerClosed();
      return 0;
    }
    try {
      if (!ReceiveNextRecords()) {
        // The transport ended between records without close_notify: the
        // end of the peer's data, as the background reader takes it too (a
        // record cut short raises instead).
        Close();
        return Received_.Read(Buffer, Count);
      }
      if (ProcessAndFlush() == ssShuttedDown) {
        N = Received_.Read(Buffer, Count);
        // A TLS 1.3 peer still reads: what came before its close_notify
        // may be answered, and the end is told on the next read.
        if (N == 0 || Records_->Handshake().GetProtocol() != spTls13) EndAfterPeerClosed();
        return N;
      }
    } catch (const EScError& E) {
      if (E.ErrorCode == seConnectionClosed && Closed()) return Received_.Read(Buffer, Count);
      // The read deadline passing says only that this read waited long
      // enough: the session stays, as in the background mode, and a read
      // after it goes on with the record begun.
      if (E.ErrorCode == seConnectionTimeout) {
        N = Received_.Read(Buffer, Count);
        if (N > 0) return N;
        throw;
      }
      return DeliverBeforeFailure(Buffer, Count, std::current_exception());
    } catch (const SocketException& E) {
      // A read time-out only says the peer is quiet: the session stays, and
      // the next read waits for the rest of the record again.
      if (E.ErrorCode == ReadTimedOutCode) {
        N = Received_.Read(Buffer, Count);
        if (N > 0) return N;
        throw;
      }
      return DeliverBeforeFailure(Buffer, Count, std::current_exception());
    } catch (...) {
      return DeliverBeforeFailure(Buffer, Count, std::current_exception());
    }
    N = Received_.Read(Buffer, Count);
  }
  return N;
}

bool TSecureController::WaitForReceived(int64_t Start) {
  const int32_t Timeout = Options_.Timeout;
  TScErrorCode Code;
  for (;;) {
    const int64_t Now = SteadyMilliseconds();
    int64_t Wait = INT32_MAX;
    // The time-out is one of idleness: it restarts whenever the transport
    // delivers bytes, also bytes of a record not yet whole (a record that
    // arrives slowly gives no plaintext until its last byte).
    if (Timeout > 0) {
      const int64_t Idle = Now - std::max(Start, LastIncoming_.load());
      if (Idle >= Timeout) ThrowReadTimedOut(Timeout);
      Wait = Timeout - Idle;
    }
    // The deadline bounds the whole read, however the bytes are spread.
    const int64_t Deadline = ReadDeadline_.load();
    if (Deadline != INT64_MAX) {
      if (Now >= Deadline) throw EScError(seConnectionTimeout);
      Wait = std::min(Wait, Deadline - Now);
    }
    if (Received_.WaitForDataOrWake(1, int32_t(Wait), Code)) return true;
    if (Code != seConnectionTimeout) return false;
  }
}

void TSecureController::SetReadDeadline(std::chrono::steady_clock::time_point Deadline) {
  using namespace std::chrono;
  ReadDeadline_ = Deadline == steady_clock::time_point::max()
                      ? INT64_MAX
                      : duration_cast<milliseconds>(Deadline.time_since_epoch()).count();
  // A background read waiting now measured its wait by the old deadline.
  Received_.WakeWaiters();
}

int64_t TSecureController::ReadDeadlineLeft() const {
  const int64_t Deadline =
      std::min(ReadDeadline_.load(), tFarewellController == this ? tFarewellDeadline : INT64_MAX);
  return Deadline == INT64_MAX ? INT64_MAX : Deadline - SteadyMilliseconds();
}

int32_t TSecureController::DeliverBeforeFailure(uint8_t* Buffer, int32_t Count, std::exception_ptr Failure) {
  // Records that came whole before the failure (a reset or a record cut
  // short behind them) are the reader's first; the failure is kept for the
  // read that finds nothing left.
  Close(Failure);
  const int32_t N = Received_.Read(Buffer, Count);
  if (N > 0) return N;
  Stored_ = nullptr;  // the caller gets it now
  std::rethrow_exception(Failure);
}

void TSecureController::EndAfterPeerClosed() {
  // This side's close_notify answers the peer's before the transport ends
  // (sent once: a version that answered at once sends nothing now).
  try {
    Records_->Shutdown();
    FlushOutgoing(true);
  } catch (const std::exception&) {
    // The peer may be gone already; its data ended all the same.
  }
  Close();
}

void TSecureController::Renegotiate() {
  if (Closed() || Records_->GetNegotiating()) throw EScError(seInvalidOperation);
  Records_->Renegotiate();
  FlushOutgoing();
  // Read synchronously, nobody else would move the new handshake on.
  // Without a time-out of its own, only the transport's reads bound it.
  if (!Options_.AsyncReceive)
    DriveHandshake(Options_.Timeout > 0 ? Options_.Timeout : INT32_MAX);
  CheckException();
}

void TSecureController::DriveHandshake(int32_t Milliseconds) {
  using Clock = std::chrono::steady_clock;
  // A time-out of 0 means no waiting at all.
  const auto Deadline = Clock::now() + std::chrono::milliseconds(std::max(Milliseconds, 0));
  // Slice of waiting while another thread reads, so that this one takes
  // over once that reader returns with the handshake still running.
  constexpr int32_t WaitSlice = 50;
  while (Records_->GetNegotiating()) {
    if (Closed()) throw EScError(seConnectionClosed);
    const auto Left =
        std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - Clock::now()).count();
    if (Left <= 0) throw EScError(seTimeoutSession);
    std::unique_lock<std::mutex> Reading(ReadLock_, std::try_to_lock);
    if (!Reading.owns_lock()) {
      Records_->WaitHandshakeDone(int32_t(std::min<int64_t>(Left, WaitSlice)));
      continue;
    }
    try {
      // One transport read at a time, so the deadline is looked at between
      // reads; each read is bounded by the transport's own time-out.
      if (Records_->GetNegotiating()) {
        ReceiveFromTransport(0);
        ProcessAndFlush();
      }
    } catch (...) {
      Close(std::current_exception());
      Stored_ = nullptr;
      throw;
    }
  }
  if (Closed()) {
    CheckException();
    throw EScError(seConnectionClosed);
  }
}

void TSecureController::Shutdown() {
  CheckException();
  if (Closed()) return;
  if (Records_->GetNegotiating()) throw EScError(seInvalidOperation);
  Records_->Shutdown();
  FlushOutgoing();
}

void TSecureController::Close(std::exception_ptr E) {
  // A copy is called: the owner may clear OnClose (Disconnect on another
  // thread, or the handler itself) while it runs.
  TCloseFunc Notify;
  {
    std::lock_guard<std::mutex> Guard(Lock_);
    if (Closed_) return;
    Closed_ = true;
    Stored_ = E;
    Notify = OnClose;
  }
  if (Notify) try {
      Notify();
    } catch (...) {
    }
  Records_->SetNegotiating(false);
  Received_.Close();
}

void TSecureController::Disconnect() {
  Close();
  std::lock_guard<std::mutex> Guard(Lock_);
  OnClose = nullptr;
}

void TSecureController::CheckException() {
  std::exception_ptr E;
  {
    std::lock_guard<std::mutex> Guard(Lock_);
    E.swap(Stored_);
  }
  if (E) std::rethrow_exception(E);
}

std::exception_ptr TSecureController::SendOutgoing() {
  std::lock_guard<std::recursive_mutex> Guard(Records_->SendLock());
  const TBytes Out = Records_->TakeOutgoing();
  if (Out.empty() || !OnSend) return nullptr;
  try {
    OnSend(Out.data(), int32_t(Out.size()));
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

void TSecureController::FlushOutgoing(bool PeerClosed) {
  if (std::exception_ptr Failure = SendOutgoing()) Close(PeerClosed ? nullptr : Failure);
}

void TSecureController::CloseAfterSendFailure(std::exception_ptr Failure) {
  const int32_t Limit =
      Options_.Timeout > 0 ? std::min(Options_.Timeout, FarewellReadMilliseconds) : FarewellReadMilliseconds;
  if (Options_.AsyncReceive) {
    // The background reader reads on and ends the session at the peer's
    // alert or at its end; it is waited for a short while, and not at all
    // from its own thread, where it cannot read while this write waits.
    if (tProcessingController != this) Received_.WaitForData(INT32_MAX, Limit);
  } else {
    std::unique_lock<std::mutex> Reading(ReadLock_, std::defer_lock);
    if (ReceiveKeepsDeadline_.load() && Reading.try_lock()) ReadPeerFarewell(Limit);
  }
  Close(Failure);
}

void TSecureController::ReadPeerFarewell(int32_t Milliseconds) {
  // The transport's waits end at this deadline too (a socket's reads look
  // at ReadDeadlineLeft on this thread); the caller's own deadline stays as
  // it was set.
  struct TFarewell {
    TFarewell(const void* Controller, int64_t Deadline) {
      tFarewellController = Controller;
      tFarewellDeadline = Deadline;
    }
    ~TFarewell() {
      tFarewellController = nullptr;
      tFarewellDeadline = INT64_MAX;
    }
  } Bound(this, SteadyMilliseconds() + Milliseconds);
  try {
    // Records only: nothing can be sent any more. Each transport read
    // takes at most TransportRead bytes, and completing a record begun at
    // most a record's length more: what is taken in stays within the budget
    // and a record.
    for (int64_t Reads = 0; Reads * TransportRead < FarewellReadBytes; ++Reads) {
      if (Closed() || ReadDeadlineLeft() <= 0) break;
      if (!ReceiveNextRecords() || ProcessReceived() == ssShuttedDown) break;
    }
  } catch (const EScError& E) {
    // The peer's alert is what ended the connection; an error of the
    // reading itself (a reset behind the peer's last records, the deadline)
    // says no more than the failed write.
    if (E.ErrorCode == seFailureAlert) Close(std::current_exception());
  } catch (const std::exception&) {
  }
}

}  // namespace ax
