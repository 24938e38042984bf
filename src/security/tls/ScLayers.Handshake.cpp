// The handshake layer base: messages out of records, ChangeCipherSpec,
// alerts, key updates, and the certificate messages both sides share.
#include <cstring>
#include <string.h>  // explicit_bzero
#include <utility>

#include "crypto/CRRandom.h"
#include "security/keys/ScCRL.h"
#include "security/tls/ScClientHandshakeLayer.h"
#include "security/tls/ScLayers.h"

namespace ax {

namespace {

// A handshake message longer than this is refused: no message a peer
// needs to send comes near it, and it bounds what a peer can make us hold.
constexpr int32_t MaxHandshakeMessage = 1 << 20;

// The body length in the header of the message at Pos (4 bytes there).
int32_t MessageLengthAt(const TBytes& Buffer, int32_t Pos) {
  return (int32_t(Buffer[size_t(Pos + 1)]) << 16) | (int32_t(Buffer[size_t(Pos + 2)]) << 8) |
         Buffer[size_t(Pos + 3)];
}

}  // namespace

THandshakeLayer::THandshakeLayer(TRecordLayer& RecordLayer, TScSecurityOptions& Options)
    : Randoms_(64, 0), RecordLayer_(RecordLayer), Options_(Options) {
  if (!DefaultRandom) throw Exception("Internal Error");
  if (Options_.SessionTicketLifetime > MaxSessionTicketLifetime)
    Options_.SessionTicketLifetime = MaxSessionTicketLifetime;
  const bool Kept = Options_.SessionInfo && Options_.SessionInfo->Enabled();
  if (Kept) SessionInfo_.Assign(*Options_.SessionInfo);
  const TScSSLProtocol KeptProtocol = SessionInfo_.Protocol;
  // The first records carry the lowest version this side allows.
  const TScSSLProtocol Lowest = Options_.Protocols.Empty()
                                    ? spTls12
                                    : TScSSLVersionHelper::GetMinProtocol(Options_.Protocols);
  SetProtocolService(THandshakeProtocolService::CreateFor(Lowest, *this, Options_.ConnectionEnd));
  // A kept session stays of the protocol it was made under until a hello
  // agrees on one: it is offered, or not, by that protocol.
  if (Kept) SessionInfo_.Protocol = KeptProtocol;
}

THandshakeLayer::~THandshakeLayer() {
  if (Service_) Service_->Clear();
  WipeBytes(Randoms_);
  WipeBytes(Partial_);
}

void THandshakeLayer::Reset() {
  ChangeCipherSpecSent_ = false;
  Abbreviated_ = false;
}

void THandshakeLayer::ClearSecrets() {
  std::fill(Randoms_.begin(), Randoms_.end(), 0);
  PendingKeys_.reset();
}

void THandshakeLayer::SetProtocolService(std::unique_ptr<THandshakeProtocolService> Service) {
  Service_ = std::move(Service);
  SessionInfo_.Protocol = Service_->GetProtocol();
}

void THandshakeLayer::SetProtocol(TScSSLProtocol Protocol) {
  if (Protocol == GetProtocol()) {
    if (VersionFixed_ || Options_.Protocols.Contains(Protocol)) return;
  }
  if (VersionFixed_ || !Options_.Protocols.Contains(Protocol))
    RaiseAlert(adProtocolVersion, seNotAgreeOnProtocol);
  auto Next = THandshakeProtocolService::CreateFor(Protocol, *this, Options_.ConnectionEnd);
  Next->TakeFrom(*Service_);
  SetProtocolService(std::move(Next));
}

void THandshakeLayer::InstallPendingKeys(TCipherPart Part) {
  if (!PendingKeys_) PendingKeys_ = Service_->DeriveKeys(cpBoth);
  TCipherSuite& K = *PendingKeys_;
  if (Part != cpRemote) {
    RecordLayer_.SetWriteCipher(K.Encryptor, K.LocalIV, K.LocalMac);
    K.Encryptor = nullptr;
    K.LocalMac = nullptr;
  }
  if (Part != cpLocal) {
    RecordLayer_.SetReadCipher(K.Decryptor, K.RemoteIV, K.RemoteMac);
    K.Decryptor = nullptr;
    K.RemoteMac = nullptr;
  }
  if (!K.Encryptor && !K.Decryptor) PendingKeys_.reset();
}

void THandshakeLayer::UpdateCipher(TCipherPart Part) {
  // Bytes that came under the old keys may not continue under new ones.
  if (Part != cpLocal && (!Partial_.empty() || BytesAfterMessage_ > 0))
    RaiseAlert(adUnexpectedMessage, seUnexpectedPacketType);
  std::unique_ptr<TCipherSuite> K = Service_->DeriveKeys(Part);
  if (Part != cpRemote) RecordLayer_.SetWriteCipher(K->Encryptor, K->LocalIV, K->LocalMac);
  if (Part != cpLocal) RecordLayer_.SetReadCipher(K->Decryptor, K->RemoteIV, K->RemoteMac);
}

TScSSLStatus THandshakeLayer::ProcessHandshakeRecord(const uint8_t* Data, int32_t Count) {
  if (Count <= 0) RaiseAlert(adDecodeError, seInvalidMessage);
  std::lock_guard<std::recursive_mutex> Guard(RecordLayer_.WriteLock());
  // The record is appended to the bytes held, in the one array that holds
  // them, which grows by doubling: a message arriving in many small records
  // costs time in proportion to its length. While its messages are handled
  // nothing is held (a change of keys looks at that); whatever way this
  // ends, the bytes are wiped before their memory is let go.
  TBytes Buffer;
  Buffer.swap(Partial_);
  const TWipeOnExit BufferWiped(Buffer);
  const int32_t Held = int32_t(Buffer.size());
  ReserveWiped(Buffer, Buffer.size() + size_t(Count));
  Buffer.insert(Buffer.end(), Data, Data + Count);
  int32_t Pos = 0;
  const int32_t Size = int32_t(Buffer.size());
  // A message whose header came earlier and whose body is still short
  // waits, without a look at what it holds so far.
  if (Held >= HandshakeHeaderSize && Size - HandshakeHeaderSize < MessageLengthAt(Buffer, 0)) {
    Buffer.swap(Partial_);
    return ssOK;
  }
  while (Size - Pos >= HandshakeHeaderSize) {
    const int32_t Length = MessageLengthAt(Buffer, Pos);
    if (Length > MaxHandshakeMessage) RaiseAlert(adDecodeError, seInvalidMessageLength);
    if (Size - Pos - HandshakeHeaderSize < Length) break;
    THandshakeMessage Message = THandshakeMessage::CreateFromData(Buffer, Pos);
    const TScHandshakeType Type = Message.HandshakeType();
    // Messages may share records and span them; what they may not do is
    // straddle a change of keys, which UpdateCipher checks against the
    // bytes that follow the message being handled.
    BytesAfterMessage_ = Size - Message.End();
    // What a TLS 1.3 peer sends once the handshake is over (tickets, key
    // updates, a later certificate request) is no part of the handshake's
    // transcript (RFC 8446 4.4.1): the resumption secret and every later
    // client authentication are computed over the handshake alone.
    const bool PostHandshake = GetProtocol() == spTls13 && Established_ && !GetNegotiating();
    try {
      ProcessHandshakeMessage(Message);
    } catch (const EScAlertError&) {
      throw;
    } catch (const EScError& E) {
      // A message whose fields run past its end, or whose lengths do not
      // add up, is a decode_error (RFC 5246 7.2.2, RFC 8446 6.2); the
      // peer is told so before the connection ends.
      if (E.ErrorCode == seInvalidMessage) RaiseAlert(adDecodeError, E);
      throw;
    }
    // The first message taken after held bytes is the one they began.
    if (std::exchange(RecordBetweenPieces_, false) && GetProtocol() == spTls13)
      RaiseAlert(adUnexpectedMessage, seUnexpectedPacketType);
    // Each reader takes what its message defines; bytes left after that are
    // not part of any field (RFC 5246 7.4, RFC 8446 4).
    if (Message.GetRestCount() != 0) RaiseAlert(adDecodeError, seInvalidMessage);
    State_ = Type;
    if (Type != htHelloRequest && Type != htKeyUpdate && !PostHandshake)
      Service_->AddToTranscript(Message);
    Pos = Message.End();
    AfterMessage(Type);
  }
  BytesAfterMessage_ = 0;
  if (Pos < Size) {
    // The start of the next message moves to the front; the bytes of the
    // messages handled, which it leaves behind, are wiped.
    if (Pos > 0) {
      std::memmove(Buffer.data(), Buffer.data() + Pos, size_t(Size - Pos));
      explicit_bzero(Buffer.data() + (Size - Pos), size_t(Pos));
      Buffer.resize(size_t(Size - Pos));
    }
    Buffer.swap(Partial_);
  }
  return ssOK;
}

void THandshakeLayer::CheckNoMessageBegun() {
  if (Partial_.empty()) return;
  if (GetProtocol() == spTls13) RaiseAlert(adUnexpectedMessage, seUnexpectedPacketType);
  if (!VersionFixed_ && Options_.Protocols.Contains(spTls13)) RecordBetweenPieces_ = true;
}

TScSSLStatus THandshakeLayer::ProcessChangeCipherSpec(const uint8_t* Data, int32_t Count) {
  if (Count != 1 || Data[0] != 1) RaiseAlert(adDecodeError, seInvalidMessage);
  std::lock_guard<std::recursive_mutex> Guard(RecordLayer_.WriteLock());
  if (!Partial_.empty()) RaiseAlert(adUnexpectedMessage, seUnexpectedPacketType);
  if (GetProtocol() == spTls13) {
    if (State_ != htClientHello && State_ != htServerHello)
      RaiseAlert(adUnexpectedMessage, seUnexpectedPacketType);
    return ssMessageIncomplete;
  }
  bool Allowed;
  if (Options_.ConnectionEnd == ceServer)
    Allowed = Abbreviated_ ? State_ == htClientHello
                           : (PeerCertificate_ ? State_ == htCertificateVerify
                                               : State_ == htClientKeyExchange);
  else
    Allowed = Abbreviated_ ? (State_ == htServerHello || State_ == htNewSessionTicket)
                           : (State_ == htServerHelloDone || State_ == htNewSessionTicket);
  if (!Allowed) RaiseAlert(adUnexpectedMessage, seUnexpectedPacketType);
  InstallPendingKeys(cpRemote);
  State_ = htChangeCipherSpec;
  PeerChangedCipher_ = true;
  return ssMessageIncomplete;
}

bool THandshakeLayer::AcceptsApplicationData() const {
  if (!GetNegotiating()) return true;
  return Established_ && GetProtocol() != spTls13 && !PeerChangedCipher_;
}

TScSSLStatus THandshakeLayer::ProcessAlert(const uint8_t* Data, int32_t Count) {
  if (Count != 2) RaiseAlert(adDecodeError, seInvalidMessage);
  // An alert is a warning (1) or fatal (2); a level of no other value is
  // defined.
  if (Data[0] != 1 && Data[0] != 2) RaiseAlert(adIllegalParameter, seInvalidMessage);
  // In TLS 1.3 the level carries nothing: every alert but close_notify and
  // user_canceled, of a known description or not, ends the connection
  // (RFC 8446 6).
  const bool Tls13Error = GetProtocol() == spTls13 && Data[1] != 0 &&
                          Data[1] != TScLayersHelper::AlertDescriptionCode(adUserCanceled);
  if (Data[0] == 2 || Tls13Error) {
    std::string Text = "The other side has sent a failure alert: [" + std::to_string(Data[1]) + "]";
    if (LocalCertificateWithheld_)
      Text += ". This side's certificate was withheld: its key fits none of the certificate "
              "types and signature schemes the other side's certificate request names";
    throw EScError(Text, seFailureAlert);
  }
  // A close_notify before the handshake is complete ends it: no session
  // exists whose data it could close, and answering it and waiting on would
  // hold this side until the peer drops the connection.
  if (Data[1] == 0 && GetNegotiating()) throw EScError(seConnectionClosed);
  // A warning takes no step in a handshake; a peer that sends nothing else
  // would hold the handshake (and this side's work) without end.
  constexpr int32_t kMaxHandshakeWarnings = 8;
  if (!GetNegotiating())
    HandshakeWarnings_ = 0;
  else if (Data[1] != 0 && ++HandshakeWarnings_ > kMaxHandshakeWarnings)
    RaiseAlert(adUnexpectedMessage, seUnexpectedPacketType);
  if (Data[0] == TScLayersHelper::AlertLevelCode(alWarning) && Data[1] == NoCertificateAlertCode &&
      Options_.ConnectionEnd == ceServer && GetProtocol() == spSsl3 && GetNegotiating() &&
      State_ == htClientHello && Options_.RequestClientCertificate && !Abbreviated_) {
    // An SSL 3.0 client answers the certificate request this way when it
    // has no certificate: it stands where the Certificate message would,
    // and the client's key exchange follows.
    AcceptNoPeerCertificate();
    State_ = htCertificate;
    return ssOK;
  }
  if (Data[1] == TScLayersHelper::AlertDescriptionCode(adNoRenegotiation) &&
      Options_.ConnectionEnd == ceClient && GetNegotiating() && VersionFixed_ &&
      State_ == htClientHello && GetProtocol() != spTls13) {
    // The server keeps the session it has: so does this side.
    State_ = htFinished;
    FinishedSent_ = true;
    SetNegotiating(false);
  }
  if (Data[1] != 0) return ssOK;
  bool Answer = false;
  {
    std::lock_guard<std::mutex> Guard(StateLock_);
    if (State_ == htShuttdownSent || State_ == htShuttedDown) {
      State_ = htShuttedDown;
    } else {
      State_ = htShuttdownRecv;
      // In TLS 1.3 a close_notify ends only its sender's direction: this
      // side may still answer what came before it, and its own close_notify
      // follows when it shuts down or reads the end. Earlier versions
      // answer at once and send nothing more.
      Answer = GetProtocol() != spTls13;
    }
  }
  if (Answer) SendCloseNotify();
  return ssShuttedDown;
}

void THandshakeLayer::SendAlert(TScAlertLevel Level, TScAlertDescription Description) {
  const uint8_t Body[2] = {TScLayersHelper::AlertLevelCode(Level),
                           TScLayersHelper::AlertDescriptionCode(Description)};
  RecordLayer_.SendData(Body, 2, ctAlert);
}

void THandshakeLayer::SendNoCertificateAlert() {
  const uint8_t Body[2] = {TScLayersHelper::AlertLevelCode(alWarning), NoCertificateAlertCode};
  RecordLayer_.SendData(Body, 2, ctAlert);
}

void THandshakeLayer::RaiseAlert(TScAlertDescription Description, TScErrorCode ErrorCode) {
  SendAlertFor(Description);
  throw EScAlertError(Description, ErrorCode);
}

void THandshakeLayer::RaiseAlert(TScAlertDescription Description, const EScError& Cause) {
  SendAlertFor(Description);
  throw EScAlertError(Description, Cause.Message(), Cause.ErrorCode);
}

void THandshakeLayer::SendAlertFor(TScAlertDescription Description) {
  // The alert goes with an error that ends the connection, so it is fatal
  // in every version: a warning would tell the peer it may go on (a
  // certificate refused as a warning reads as one the peer may pass over).
  try {
    SendAlert(alFatal, Description);
  } catch (const std::exception&) {
    // The peer may be gone; the error the caller raises is what matters.
  }
}

void THandshakeLayer::SendCloseNotify() {
  bool Send = true;
  {
    std::lock_guard<std::mutex> Guard(StateLock_);
    if (State_ == htShuttdownSent || State_ == htShuttedDown)
      Send = false;
    else
      State_ = State_ == htShuttdownRecv ? htShuttedDown : htShuttdownSent;
  }
  if (Send) SendAlert(alWarning, adCloseNotify);
}

bool THandshakeLayer::SkipEarlyData(int32_t RecordLength) {
  // Only early data this side refused may pass unread; any other
  // application data in a handshake is an unexpected message.
  if (!SkippingEarlyData_) return false;
  // Each record counts whole, as it arrived, header included: records that
  // carry little or nothing cost their bytes all the same, so no number of
  // them passes unread past the budget.
  const int32_t Received = RecordHeaderSize + RecordLength;
  if (!GetNegotiating() || Received > EarlyDataBudget_) return false;
  EarlyDataBudget_ -= Received;
  return true;
}

void THandshakeLayer::SendChangeCipherSpec() {
  if (ChangeCipherSpecSent_) return;
  const uint8_t One = 1;
  RecordLayer_.SendData(&One, 1, ctChangeCipherSpec);
  ChangeCipherSpecSent_ = true;
  if (GetProtocol() != spTls13) InstallPendingKeys(cpLocal);
}

void THandshakeLayer::SendMessage(bool AddToTranscript) {
  Out_.WriteHeader();
  if (AddToTranscript) Service_->AddToTranscript(Out_);
  RecordLayer_.SendHandshakeMessage(Out_);
}

void THandshakeLayer::SendFinished() {
  Out_.Reset(htFinished);
  Service_->WriteFinished(Out_);
  Out_.WriteHeader();
  const TBytes Body(Out_.Buffer().begin() + Out_.BodyStart(), Out_.Buffer().begin() + Out_.End());
  TTLSHelloExtensions* List = Options_.ConnectionEnd == ceServer ? Options_.ServerHelloExtensions
                                                                 : Options_.ClientHelloExtensions;
  if (List)
    if (auto* R = List->Find<TTLSRenegotiationIndicationExtension>()) {
      if (Options_.ConnectionEnd == ceServer)
        R->SetServerVerifyData(Body);
      else
        R->SetClientVerifyData(Body);
    }
  SendMessage();
  FinishedSent_ = true;
  ChangeCipherSpecSent_ = false;
}

void THandshakeLayer::SendCertificate(const std::vector<TScCertificate*>* Certificates) {
  Out_.Reset(htCertificate);
  Service_->WriteCertificate(Out_, Certificates);
  SendMessage();
}

void THandshakeLayer::SendCertificateVerify(TScCertificate* Certificate) {
  Out_.Reset(htCertificateVerify);
  Service_->WriteCertificateVerify(Out_, Certificate);
  SendMessage();
}

namespace {

// The alert that tells the peer why its certificate is refused (RFC 5246
// 7.2.2, RFC 8446 6.2): out of its validity period, revoked by its
// issuer, under no trusted CA, not for this use (its key usage or extended
// key usage, as other TLS ends tell it), or bad otherwise.
TScAlertDescription CertificateRefusalAlert(TScErrorCode Code) {
  switch (Code) {
    case seCertNotValidityPeriod: return adCertificateExpired;
    case seCertificateIsRevoked: return adCertificateRevoked;
    case seCertNotTrusted: return adUnknownCa;
    case seCertKeyUsageNotValid: return adUnsupportedCertificate;
    default: return adBadCertificate;
  }
}

}  // namespace

void THandshakeLayer::ProcessCertificate(THandshakeMessage& Message) {
  PeerCertificate_.reset();
  PeerChain_.clear();
  RevocationWithheld_ = false;
  std::vector<std::unique_ptr<TScCertificate>> List;
  Service_->ReadCertificate(Message, List);
  if (List.empty()) {
    if (Options_.ConnectionEnd == ceServer) {
      AcceptNoPeerCertificate();
      return;
    }
    RaiseAlert(adDecodeError, sePeerCertificateNotReceived);
  }
  std::shared_ptr<TScKey> Key;
  try {
    Key = List[0]->GetKey();
  } catch (const std::exception&) {
    RaiseAlert(adUnsupportedCertificate, seInvalidPublicKeyAlgorithm);
  }
  if (Key->Algorithm() == aaDSA) RaiseAlert(adHandshakeFailure, seInvalidPublicKeyAlgorithm);
  if (Key->Algorithm() == aaRSA && Key->BitCount() < 1024)
    RaiseAlert(adInsufficientSecurity, seErrorPublicKeyLength);
  // A key beyond the bounds of the public operations is refused before any
  // check would spend minutes on it.
  if (!Key->PublicKeyBounded()) RaiseAlert(adUnsupportedCertificate, seLargePublicKey);
  std::vector<TScCertificate*> Chain;
  for (auto& C : List) Chain.push_back(C.get());
  std::vector<TBytes> Received;
  if (Options_.ConnectionEnd == ceClient)
    for (auto& C : List) {
      TBytes Der;
      C->GetRawData(Der);
      Received.push_back(std::move(Der));
    }
  // The places of the chain's revocation lists are the peer's word until it
  // proves it holds the leaf's key: anyone may send a copy of a certificate.
  // The chain is judged here without them; one whose lists are wanted is
  // judged whole (and handed to the application's handler) once the key
  // is proved. A chain already judged whole in this handshake keeps that
  // verdict.
  bool Withheld = false;
  TScErrorCode Code = seSuccess;
  if (!TakeKeptVerdict(Received, Code)) Code = JudgePeerChain(Chain, &Withheld);
  if (Code != seSuccess && !Withheld) RaiseAlert(CertificateRefusalAlert(Code), Code);
  RevocationWithheld_ = Withheld;
  // A client's session remembers its server's certificates, so that it is
  // taken up again only where they still hold.
  if (Options_.ConnectionEnd == ceClient) SessionInfo_.PeerCertificates = std::move(Received);
  PeerCertificate_ = std::move(List[0]);
  for (size_t I = 1; I < List.size(); ++I) PeerChain_.push_back(std::move(List[I]));
}

TScErrorCode THandshakeLayer::JudgePeerChain(std::vector<TScCertificate*>& Chain, bool* RevocationWithheld) {
  if (RevocationWithheld) *RevocationWithheld = false;
  bool NeedVerify = true;
  if (Options_.OnNeedVerifyCertificate) Options_.OnNeedVerifyCertificate(NeedVerify);
  if (!NeedVerify || Options_.TrustServerCertificate) return seSuccess;
  // The heaviest finding the options do not waive fails the chain.
  return CertificateStatusError(VerifyCertificateChain(Chain, RevocationWithheld), Options_);
}

void THandshakeLayer::JudgeWithheldRevocation() {
  if (!RevocationWithheld_ || !PeerCertificate_) return;
  RevocationWithheld_ = false;
  std::vector<TScCertificate*> Chain{PeerCertificate_.get()};
  for (auto& C : PeerChain_) Chain.push_back(C.get());
  if (const TScErrorCode Code = CertificateStatusError(VerifyCertificateChain(Chain), Options_); Code != seSuccess)
    RaiseAlert(CertificateRefusalAlert(Code), Code);
}

void THandshakeLayer::KeepChainVerdict(const std::vector<TBytes>& Chain, TScErrorCode Verdict) {
  VerdictChain_ = Chain;
  Verdict_ = Verdict;
  VerdictKeyUsage_ = PeerKeyUsageWanted();
  HasVerdict_ = true;
}

void THandshakeLayer::ForgetChainVerdict() {
  VerdictChain_.clear();
  Verdict_ = seSuccess;
  HasVerdict_ = false;
}

bool THandshakeLayer::TakeKeptVerdict(const std::vector<TBytes>& Chain, TScErrorCode& Verdict) {
  if (!HasVerdict_) return false;
  const bool Same = Chain == VerdictChain_ && PeerKeyUsageWanted() == VerdictKeyUsage_;
  if (Same) Verdict = Verdict_;
  ForgetChainVerdict();
  return Same;
}

TScKeyUsageFlag THandshakeLayer::PeerKeyUsageWanted() {
  // Under RSA key transport the server's key decrypts the premaster secret
  // the client sends and signs nothing (RFC 5246 7.4.2, RFC 5280 4.2.1.3);
  // in every other exchange, and for a client's certificate, the key signs.
  // A client judging a kept session holds it to the suite of that session.
  return Options_.ConnectionEnd == ceClient && KeyExchangeKind(SessionInfo_.CipherAlgorithm) == kekRSA
             ? kfKeyEncipherment
             : kfDigitalSignature;
}

void THandshakeLayer::AcceptNoPeerCertificate() {
  PeerCertificate_.reset();
  PeerChain_.clear();
  RevocationWithheld_ = false;
  // A client may send no certificate; the application decides whether it
  // may go on without one.
  if (Options_.OnRemoteCertificateValidation) {
    TScCertificateStatusSet Status;
    Options_.OnRemoteCertificateValidation(nullptr, {}, Status);
    if (!Status.Empty()) RaiseAlert(adBadCertificate, seCertificateNotValid);
  }
}

TScCertificateStatusSet THandshakeLayer::VerifyCertificateChain(std::vector<TScCertificate*>& Chain,
                                                                bool* RevocationWithheld) {
  Options_.SortCertificateChain = true;
  Options_.ServerNameToVerify = Options_.ConnectionEnd == ceClient ? GetServerName() : "";
  Options_.PeerKeyUsage = PeerKeyUsageWanted();
  // Lists the chain names are fetched within the handshake's time-out: a
  // peer's addresses must not hold the handshake past it.
  const TScCRLFetchLimit Limit(Options_.Timeout > 0
                                   ? NegotiationStart_ + std::chrono::milliseconds(Options_.Timeout)
                                   : TScCRLFetchLimit::TClock::time_point::max());
  return TScTLSCertificateChain::Verify(Chain, Options_, RevocationWithheld);
}

void THandshakeLayer::VerifyCertificateVerify(THandshakeMessage& Message) {
  Service_->ReadCertificateVerify(Message, PeerCertificate_.get());
  JudgeWithheldRevocation();
}

void THandshakeLayer::CheckRenegotiationInfo(
    TTLSRenegotiationIndicationExtension& Mine,
    const TTLSRenegotiationIndicationExtension& Received) {
  try {
    Mine.Check(Received);
  } catch (const EScError& E) {
    RaiseAlert(adHandshakeFailure, E);
  }
}

void THandshakeLayer::RequestKeyUpdate() {
  if (Negotiating_ || UpdatePending_) return;
  UpdatePending_ = true;
  if (GetProtocol() == spTls13)
    SendKeyUpdate(kurUpdateRequested);
  else
    Renegotiate();
}

void THandshakeLayer::SendKeyUpdate(TScKeyUpdateRequest Request) {
  Out_.Reset(htKeyUpdate);
  Out_.WriteUInt8(TScLayersHelper::KeyUpdateRequestCode(Request));
  SendMessage(false);
  if (Options_.ConnectionEnd == ceServer)
    Service_->UpdateServerTrafficSecret();
  else
    Service_->UpdateClientTrafficSecret();
  UpdateCipher(cpLocal);
}

void THandshakeLayer::ProcessKeyUpdate(THandshakeMessage& Message) {
  if (Message.GetRestCount() != 1) RaiseAlert(adDecodeError, seInvalidMessage);
  UpdatePending_ = false;
  const uint8_t Request = Message.ReadUInt8();
  if (Request > 1) RaiseAlert(adIllegalParameter, seInvalidMessage);
  PeerRequestedUpdate_ = Request == 1;
  if (Options_.ConnectionEnd == ceServer)
    Service_->UpdateClientTrafficSecret();
  else
    Service_->UpdateServerTrafficSecret();
  UpdateCipher(cpRemote);
}

void THandshakeLayer::SetNegotiating(bool Value) {
  if (Negotiating_ == Value) return;
  Negotiating_ = Value;
  PeerChangedCipher_ = false;
  if (Value) NegotiationStart_ = std::chrono::steady_clock::now();
  if (!Value) Established_ = true;
  RecordLayer_.SignalHandshakeDone(!Value);
}

TScCertificate* THandshakeLayer::GetLocalCertificate() const {
  auto& List = const_cast<TScCertificateList&>(LocalCertificates_);
  return List.GetCount() > 0 ? List.GetCertificate(0) : nullptr;
}

std::vector<TScCertificate*> THandshakeLayer::LocalCertificates() {
  std::vector<TScCertificate*> R;
  for (int32_t I = 0; I < LocalCertificates_.GetCount(); ++I)
    R.push_back(LocalCertificates_.GetCertificate(I));
  return R;
}

bool THandshakeLayer::IsPostHandshakeAuth() const {
  return GetProtocol() == spTls13 && Options_.ClientHelloExtensions &&
         Options_.ClientHelloExtensions->Find<TTLSPostHandshakeAuthExtension>();
}

std::string THandshakeLayer::GetServerName() const {
  if (!Options_.ClientHelloExtensions) return {};
  auto* E = Options_.ClientHelloExtensions->Find<TTLSServerNameExtension>();
  if (!E || E->ServerNames.empty()) return {};
  return E->ServerNames.back();
}

TBytes THandshakeLayer::GetUnixTimeBytes() {
  const uint32_t Now = GetLocalUnixTime();
  return TBytes{uint8_t(Now >> 24), uint8_t(Now >> 16), uint8_t(Now >> 8), uint8_t(Now)};
}

}  // namespace ax
