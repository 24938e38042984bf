// The client end of the handshake.
#include "security/tls/ScClientHandshakeLayer.h"

#include <algorithm>
#include <cstring>

#include "crypto/CRRandom.h"
#include "security/tls/ScServerHandshakeLayer.h"

namespace ax {

TScKeyExchangeKind KeyExchangeKind(TScSSLCipherAlgorithm Suite) {
  if (Suite >= caAES_128_GCM_SHA256) return kekTls13;
  if (Suite >= caECDHE_RSA_RC4_128_SHA) return kekECDHE;
  if (Suite >= caDHE_RSA_DES_56_CBC_SHA) return kekDHE;
  if (Suite >= caRSA_RC4_128_MD5) return kekRSA;
  return kekAnonymous;
}

bool SuiteKeyAlgorithm(TScSSLCipherAlgorithm Suite, TScAsymmetricAlgorithm& Algorithm) {
  switch (KeyExchangeKind(Suite)) {
    case kekRSA:
    case kekDHE: Algorithm = aaRSA; return true;
    case kekECDHE:
      Algorithm = Suite >= caECDHE_ECDSA_RC4_128_SHA ? aaEC : aaRSA;
      return true;
    default: return false;
  }
}

bool SuiteUsableIn(TScSSLCipherAlgorithm Suite, TScSSLProtocol Protocol) {
  if (Suite == caNone) return false;
  const TCipherDefinition& D = TCipherSuites::Definition(Suite);
  if (!D.Protocols.Contains(Protocol)) return false;
  // RC4, the one stream cipher of the table (cmECB), is broken and barred
  // from TLS (RFC 7465); the record layer does not run it.
  if (D.Mode == cmECB) return false;
  if ((Protocol == spTls13) != (KeyExchangeKind(Suite) == kekTls13)) return false;
  // SSL 3.0 runs between our own ends only, with block ciphers and RSA or
  // DHE key exchange.
  if (Protocol == spSsl3 &&
      (D.Mode != cmCBC || (KeyExchangeKind(Suite) != kekRSA && KeyExchangeKind(Suite) != kekDHE)))
    return false;
  // AEAD suites and those with SHA-2 MACs exist from TLS 1.2 on only.
  if (Protocol < spTls12 && (D.Mode == cmGCM || (D.Hash != haSHA1 && D.Hash != haMD5)))
    return false;
  return true;
}

TScSSLProtocols OfferableProtocols(const TScSSLProtocols& Protocols, const TScSSLCipherAlgorithmArray& Suites) {
  TScSSLProtocols Offerable;
  for (int P = spSsl3; P <= spTls13; ++P)
    if (Protocols.Contains(TScSSLProtocol(P)))
      for (TScSSLCipherAlgorithm S : Suites)
        if (SuiteUsableIn(S, TScSSLProtocol(P))) {
          Offerable.Include(TScSSLProtocol(P));
          break;
        }
  return Offerable;
}

TScSSLProtocols CheckOfferableProtocols(const TScSSLProtocols& Protocols, const TScSSLCipherAlgorithmArray& Suites) {
  const TScSSLProtocols Offerable = OfferableProtocols(Protocols, Suites);
  if (Offerable.Empty())
    throw EScError("Invalid cipher algorithm: no cipher suite of the settings runs under a protocol version "
                   "they allow",
                   seInvalidCipherAlgorithm);
  return Offerable;
}

TScSSLProtocol ProtocolOfVersion(uint8_t Major, uint8_t Minor) {
  const int32_t V = Major * 10 + Minor;
  if (V > 32) return spTls12;
  if (V == 32) return spTls11;
  if (V == 31) return spTls1;
  return spSsl3;
}

// The private exponent of a finite-field exchange: 64 random bytes below
// 2048 bits of p, 128 from there on; never starting with a zero byte.
TBigInteger DrawDHPrivate(const TBigInteger& P) {
  TBytes X(P.BitCount() < 2048 ? 64 : 128, 0);
  DefaultRandom->Random(X, 0, int32_t(X.size()));
  if (X[0] > 127) X[0] >>= 1;
  if (X[0] == 0) X[0] = 1;
  TBigInteger R = TBigInteger::CreateFromBytes(X);
  WipeBytes(X);
  return R;
}

TClientHandshakeLayer::TClientHandshakeLayer(TRecordLayer& RecordLayer,
                                             TScSecurityOptions& Options)
    : THandshakeLayer(RecordLayer, Options) {
  Reset();
}

TClientHandshakeLayer::~TClientHandshakeLayer() { ClearSecrets(); }

void TClientHandshakeLayer::ClearSecrets() {
  THandshakeLayer::ClearSecrets();
  DHP_.reset();
  DHG_.reset();
  DHYs_.reset();
  ECKey_.reset();
  ServerPoint_.reset();
  WipeBytes(ResumptionPsk_);
}

void TClientHandshakeLayer::PrepareDefaultExtensions() {
  TTLSHelloExtensions& Hello = *Options().ClientHelloExtensions;
  const TScSSLProtocols Protocols = Offered_;
  bool NeedGroups = false;
  for (TScSSLCipherAlgorithm S : Options().CipherSuites) {
    const TScKeyExchangeKind K = KeyExchangeKind(S);
    if (K != kekECDHE && K != kekTls13 && K != kekDHE) continue;
    for (int P = spTls1; P <= spTls13; ++P)
      if (Protocols.Contains(TScSSLProtocol(P)) && SuiteUsableIn(S, TScSSLProtocol(P)))
        NeedGroups = true;
  }
  if (!NeedGroups) {
    Hello.Remove<TTLSEllipticCurvePointFormatsExtension>();
    Hello.Remove<TTLSSupportedGroupsExtension>();
    return;
  }
  Hello.FindOrCreate<TTLSEllipticCurvePointFormatsExtension>().Formats = {ecpfUncompressed};
  auto& Groups = Hello.FindOrCreate<TTLSSupportedGroupsExtension>();
  const TScGreaseType Grease = RandomGrease();
  Groups.Grease = Grease;
  Hello.FindOrCreate<TTLSGreaseExtension>();
  // A key share that carries a GREASE entry (one an earlier hello over this
  // list left) carries this hello's value: the GREASE group a share names
  // must be one the groups list offers, or the server refuses the share.
  if (auto* Share = Hello.Find<TTLSKeyShareExtension>(); Share && Share->Grease != gtNone) Share->Grease = Grease;
  if (Groups.Count() > 0) return;
  for (TScKExNamedGroupType G :
       {kex_x25519, kex_secp384r1, kex_secp256r1, kex_secp521r1, kex_sect571r1, kex_sect571k1,
        kex_sect409r1, kex_sect409k1, kex_sect283r1, kex_sect283k1, kex_secp256k1})
    Groups.Add(G);
  if (Protocols.Contains(spTls13)) {
    for (TScKExNamedGroupType G :
         {kex_ffDHE2048, kex_ffDHE3072, kex_ffDHE4096, kex_ffDHE6144, kex_ffDHE8192})
      Groups.Add(G);
    auto& Share = Hello.FindOrCreate<TTLSKeyShareExtension>();
    if (Share.Count() == 0) Share.AddGroup(kex_x25519);
    Share.Grease = Grease;
  }
}

void TClientHandshakeLayer::StartHandshake() {
  if (!Options().ClientHelloExtensions) throw EScError(seInvalidInputArgs);
  TTLSHelloExtensions& Hello = *Options().ClientHelloExtensions;
  FinishedSent_ = false;
  CertificateRequested_ = false;
  LocalCertificateWithheld_ = false;
  ExtendedMasterSecret_ = false;
  ServerKeyExchangeSeen_ = false;
  SizeExtensionAccepted_ = false;
  if (!VersionFixed_) {
    Offered_ = CheckOfferableProtocols(Options().Protocols, Options().CipherSuites);
    PrepareDefaultExtensions();
    // A connection's first hello offers key pairs of its own: an ephemeral
    // key that an earlier connection over the same list offered would tie
    // the two together and outlive the first one's secrets.
    if (!Established_ && !HelloRetryRequestReceived_)
      if (auto* Share = Hello.Find<TTLSKeyShareExtension>()) Share->RenewKeyMaterial();
  }
  // The hello that answers a retry request announces no early data: none
  // may follow it (RFC 8446 4.1.2).
  if (HelloRetryRequestReceived_) Hello.Remove<TTLSEarlyDataExtension>();
  // The binding to an earlier handshake belongs to this connection only.
  // The hello that answers a retry request is the first one again, but for
  // its key shares, cookie, early data, pre-shared key and padding (RFC 8446
  // 4.1.2): what the first carried stays.
  if (!Established_ && !HelloRetryRequestReceived_)
    Hello.Remove<TTLSRenegotiationIndicationExtension>();
  if (!HelloRetryRequestReceived_) ForgetChainVerdict();
  // A kept session stands for the server whose certificates were checked
  // when it was made, for the name asked then under the trust of then: it
  // is offered again only where those certificates would be taken now, else
  // dropped for a full handshake, which checks what the server sends.
  if (!VersionFixed_ && !HelloRetryRequestReceived_ && !Established_ && SessionInfo().Enabled() &&
      (!KeptSessionWithinSettings() || !KeptSessionHolds())) {
    SessionInfo().SetEnabled(false);
    SessionInfo().SessionId.clear();
    // The extension stays, empty: it asks for a ticket of the new session.
    if (auto* Ticket = Hello.Find<TTLSSessionTicketExtension>()) Ticket->Ticket.clear();
  }
  // A saved session below TLS 1.3 resumes by its id or its ticket; a TLS
  // 1.3 one is offered as a pre-shared key further down. It is offered in
  // the hello the settings make, every version and suite they enable: a
  // server that cannot take it up (it no longer has the session, its suite
  // or its version) makes a full handshake under them instead of failing.
  // The master secret goes with the protocol service the ServerHello picks.
  KeptSessionOffered_ = false;
  if (!VersionFixed_ && SessionInfo().Enabled() && SessionInfo().Protocol != spTls13 &&
      Offered_.Contains(SessionInfo().Protocol)) {
    Service().SetMasterSecret(SessionInfo().MasterSecret());
    Abbreviated_ = true;
    KeptSessionOffered_ = true;
    KeptSessionProtocol_ = SessionInfo().Protocol;
    KeptSessionSuite_ = SessionInfo().CipherAlgorithm;
    // A session the server keeps in a ticket is offered through it, with a
    // session id of our own that the server echoes when it takes the ticket
    // (RFC 5077 3.4). Beside TLS 1.3 the ticket goes only to a server known
    // to speak no newer version: a server of TLS 1.3 has no use for it, and
    // some take it up all the same and then leave out their certificate, so
    // the session is offered there by its id alone (RFC 8446 4.1.2).
    auto* TicketExtension = Hello.Find<TTLSSessionTicketExtension>();
    if (TicketExtension) TicketExtension->Ticket.clear();
    if (SessionInfo().Tickets().Count() > 0 &&
        (!Offered_.Contains(spTls13) || SessionInfo().Tls13Declined)) {
      Hello.FindOrCreate<TTLSSessionTicketExtension>().Ticket =
          SessionInfo().Tickets().Item(SessionInfo().Tickets().Count() - 1).Ticket;
      if (SessionInfo().SessionId.empty()) {
        SessionInfo().SessionId.assign(32, 0);
        DefaultRandom->Random(SessionInfo().SessionId, 0, 32);
      }
    }
  } else if (Established_ && VersionFixed_ && GetProtocol() != spTls13 &&
             !SessionInfo().MasterSecret().empty()) {
    // A renegotiation offers the current session id: the server may take
    // the session up again instead of running a full handshake.
    Service().SetMasterSecret(SessionInfo().MasterSecret());
    Abbreviated_ = true;
  } else if (!HelloRetryRequestReceived_) {
    Abbreviated_ = false;
  }
  const TScSSLProtocols Protocols = Offered_;
  TScSSLProtocol Highest;
  std::vector<TScSSLCipherAlgorithm> Suites;
  if (VersionFixed_ && HelloRetryRequestReceived_) {
    Highest = spTls13;
    Suites = FirstHelloSuites_;
  } else if (VersionFixed_) {
    Highest = GetProtocol();
    Suites.push_back(SessionInfo().CipherAlgorithm);
    OnlyVersionOffered_ = Highest;
  } else {
    OnlyVersionOffered_.reset();
    Highest = TScSSLVersionHelper::GetMaxProtocol(Protocols);
    for (TScSSLCipherAlgorithm S : Options().CipherSuites) {
      bool Usable = false;
      for (int P = spSsl3; P <= spTls13; ++P)
        if (Protocols.Contains(TScSSLProtocol(P)) && SuiteUsableIn(S, TScSSLProtocol(P)))
          Usable = true;
      if (Usable && std::find(Suites.begin(), Suites.end(), S) == Suites.end())
        Suites.push_back(S);
    }
    if (Suites.empty()) throw EScError(seInvalidCipherAlgorithm);
    if (!HelloRetryRequestReceived_ && Hello.Find<TTLSCookieExtension>())
      throw EScError(seCookiesInInitialClientHello);
  }
  const bool Tls13 = VersionFixed_ ? GetProtocol() == spTls13 : Protocols.Contains(spTls13);
  // The legacy session id of TLS 1.3 is random, unless it names the kept
  // session offered.
  if (!VersionFixed_ && Tls13 && !HelloRetryRequestReceived_ &&
      !(KeptSessionOffered_ && !SessionInfo().SessionId.empty())) {
    TBytes Id(32, 0);
    DefaultRandom->Random(Id, 0, 32);
    SessionInfo().SessionId = Id;
  }
  if (Tls13 && !HelloRetryRequestReceived_) {
    auto& Versions = Hello.FindOrCreate<TTLSSupportedVersionsExtension>();
    Versions.Versions = {spTls13};
    // Every other version allowed, down to TLS 1.0: a server of TLS 1.3
    // that speaks only an older one picks it from this list.
    if (!VersionFixed_)
      for (const TScSSLProtocol P : {spTls12, spTls11, spTls1})
        if (Protocols.Contains(P)) Versions.Versions.Include(P);
  } else if (!Tls13) {
    Hello.Remove<TTLSSupportedVersionsExtension>();
    Hello.Remove<TTLSKeyShareExtension>();
  }
  if (!Tls13 || !VersionFixed_) {
    // Extended master secret and secure renegotiation are asked for in every
    // handshake that may end below TLS 1.3.
    if (Options().ExtendedMasterSecretMode != emsmDisable)
      Hello.FindOrCreate<TTLSExtendedMasterSecretExtension>();
    Hello.FindOrCreate<TTLSRenegotiationIndicationExtension>();
  }
  if (Tls13 || Protocols.Contains(spTls12)) {
    if (!Hello.Find<TTLSSignatureAlgorithmsExtension>()) {
      auto Algs = TTLSSignatureAlgorithmsExtension::CreateDefault();
      Hello.Add(std::unique_ptr<TTLSHelloExtension>(std::move(Algs)));
    }
  }
  // A TLS 1.3 session is offered again through its newest ticket, still
  // young enough, as a pre-shared key with (EC)DHE. The hello that answers a
  // retry request offers it again, with a new age and binder, when the suite
  // the request named (the session's suite since) has the hash of the
  // ticket's; a key of another hash cannot go with that suite (RFC 8446
  // 4.1.4).
  const TScNewSessionTicket* Ticket = nullptr;
  Hello.Remove<TTLSPreSharedKeyExtension>();
  const bool OfferedBefore = HelloRetryRequestReceived_ && !ResumptionPsk_.empty() &&
                             TCipherSuites::Definition(SessionInfo().CipherAlgorithm).Hash ==
                                 ResumptionHash_;
  WipeBytes(ResumptionPsk_);
  if ((OfferedBefore || (!VersionFixed_ && !HelloRetryRequestReceived_)) && Tls13 &&
      SessionInfo().Enabled() && SessionInfo().Protocol == spTls13 &&
      SessionInfo().Tickets().Count() > 0) {
    const TScNewSessionTicket& Newest =
        SessionInfo().Tickets().Item(SessionInfo().Tickets().Count() - 1);
    // No ticket is kept past 7 days, whatever lifetime it names (RFC 8446
    // 4.6.1): a kept session may come from a file, or from a server that
    // named a longer one.
    const uint32_t Lifetime = std::min<uint32_t>(Newest.Lifetime, MaxSessionTicketLifetime);
    if (GetLocalUnixTime() - uint32_t(Newest.CreateTime) < Lifetime) {
      Ticket = &Newest;
      if (!HelloRetryRequestReceived_)
        ResumptionHash_ = TCipherSuites::Definition(SessionInfo().CipherAlgorithm).Hash;
      Hello.FindOrCreate<TTLSPskKeyExchangeModesExtension>().Modes = {kemPskWithECDHE};
      auto& Psk = Hello.FindOrCreate<TTLSPreSharedKeyExtension>();
      Psk.ClearIdentities();
      Psk.BinderHash = ResumptionHash_;
      Psk.AddIdentity(Newest);
    }
  }
  if (!HelloRetryRequestReceived_) {
    const TBytes Time = GetUnixTimeBytes();
    std::copy(Time.begin(), Time.end(), Randoms_.begin());
    DefaultRandom->Random(Randoms_, 4, 28);
  }
  Out_.Reset(htClientHello);
  const TScSSLVersionRec V = TScSSLVersionHelper::GetVersion(Highest == spTls13 ? spTls12 : Highest);
  Out_.WriteUInt8(V.Major);
  Out_.WriteUInt8(V.Minor);
  Out_.WriteBuf(Randoms_.data(), 32);
  Out_.WriteVector8(SessionInfo().SessionId);
  Out_.WriteUInt16(uint16_t(2 * Suites.size()));
  for (TScSSLCipherAlgorithm S : Suites) {
    TBytes Code(2);
    TCipherSuites::WriteCipherCode(S, Code, 0);
    Out_.WriteBytes(Code);
  }
  // Only the null compression method is ever offered.
  Out_.WriteVector8(TScCompressionHelper::GetCompressionMethods(csNone));
  Hello.Encode(Out_, ceClient, Highest);
  if (Ticket) {
    Out_.WriteHeader();
    TTls13KeySchedule Schedule(ResumptionHash_);
    ResumptionPsk_ = Schedule.ResumptionPSK(SessionInfo().MasterSecret(), Ticket->Nonce);
    // After a retry request the transcript holds the first hello's
    // message_hash and the request.
    Schedule.WriteClientBinder(Out_, Service().Transcript().Messages(), ResumptionPsk_);
  }
  if (!HelloRetryRequestReceived_) FirstHelloSuites_ = Suites;
  SendMessage();
  State_ = htClientHello;
}

void TClientHandshakeLayer::Renegotiate() {
  if (GetNegotiating()) return;
  if (auto* R = Options().ClientHelloExtensions->Find<TTLSRenegotiationIndicationExtension>())
    R->StartRenegotiation();
  SetNegotiating(true);
  StartHandshake();
}

bool TClientHandshakeLayer::Accepts(TScHandshakeType Type) const {
  const bool Tls13 = GetProtocol() == spTls13;
  const TScHandshakeType S = State_;
  if (Tls13) {
    switch (Type) {
      case htServerHello: return S == htClientHello;
      case htEncryptedExtensions: return S == htServerHello;
      case htCertificate: return S == htEncryptedExtensions || S == htCertificateRequest;
      case htCertificateRequest:
        return S == htEncryptedExtensions || (FinishedSent_ && IsPostHandshakeAuth());
      case htCertificateVerify: return S == htCertificate;
      case htFinished:
        return S == htCertificateVerify || (Abbreviated_ && S == htEncryptedExtensions);
      case htNewSessionTicket: return FinishedSent_;
      case htKeyUpdate: return FinishedSent_ && !GetNegotiating();
      default: return false;
    }
  }
  const TScKeyExchangeKind Kind = KeyExchangeKind(const_cast<TClientHandshakeLayer*>(this)
                                                      ->SessionInfo()
                                                      .CipherAlgorithm);
  switch (Type) {
    case htHelloRequest: return !GetNegotiating() || S == htFinished;
    case htServerHello: return S == htClientHello;
    // An anonymous key exchange has no server certificate: a server on one
    // sends none, and nothing would prove the key of one it sent.
    case htCertificate: return S == htServerHello && !Abbreviated_ && Kind != kekAnonymous;
    case htServerKeyExchange:
      return S == htCertificate || (Kind == kekAnonymous && S == htServerHello);
    case htCertificateRequest: return S == htCertificate || S == htServerKeyExchange;
    case htServerHelloDone:
      return S == htCertificate || S == htServerKeyExchange || S == htCertificateRequest;
    case htFinished: return S == htChangeCipherSpec;
    case htNewSessionTicket: return Abbreviated_ ? S == htServerHello : S == htServerHelloDone;
    default: return false;
  }
}

void TClientHandshakeLayer::ProcessHandshakeMessage(THandshakeMessage& Message) {
  const TScHandshakeType Type = Message.HandshakeType();
  if (!Accepts(Type)) RaiseAlert(adUnexpectedMessage, seUnexpectedPacketType);
  switch (Type) {
    case htHelloRequest:
      if (Message.GetRestCount() != 0) throw EScError(seInvalidMessage);
      HelloRequested_ = false;
      if (GetNegotiating()) return;
      if (auto* R = Options().ClientHelloExtensions->Find<TTLSRenegotiationIndicationExtension>();
          R && R->SecureRenegotiation && Options().AllowRenegotiation) {
        HelloRequested_ = true;
      } else {
        // Refused politely: the connection goes on with the keys it has.
        SendAlert(alWarning, adNoRenegotiation);
      }
      return;
    case htServerHello: ProcessServerHello(Message); return;
    case htEncryptedExtensions: ProcessEncryptedExtensions(Message); return;
    case htCertificate:
      if (GetProtocol() == spTls13 && State_ == htCertificateRequest && FinishedSent_)
        RaiseAlert(adUnexpectedMessage, seUnexpectedPacketType);
      ProcessCertificate(Message);
      if (GetProtocol() != spTls13 && PeerCertificate_) {
        // The key must be of the kind the suite uses it for; an RSASSA-PSS
        // key signs only, so it takes no RSA key transport (RFC 4055), and
        // only TLS 1.2 has signatures it can make.
        TScAsymmetricAlgorithm Needed;
        const TScSSLCipherAlgorithm Suite = SessionInfo().CipherAlgorithm;
        const bool Pss = IsPssKeyCertificate(*PeerCertificate_);
        if ((SuiteKeyAlgorithm(Suite, Needed) && PeerCertificate_->GetKey()->Algorithm() != Needed) ||
            (Pss && (KeyExchangeKind(Suite) == kekRSA || GetProtocol() < spTls12)))
          RaiseAlert(adUnsupportedCertificate, seInvalidPublicKeyAlgorithm);
      }
      return;
    case htServerKeyExchange: ProcessServerKeyExchange(Message); return;
    case htCertificateRequest:
      // An anonymous server may not ask for the client's certificate: that
      // is a handshake_failure (RFC 5246 7.4.4).
      if (GetProtocol() != spTls13 && KeyExchangeKind(SessionInfo().CipherAlgorithm) == kekAnonymous)
        RaiseAlert(adHandshakeFailure, seUnexpectedPacketType);
      ProcessCertificateRequest(Message);
      if (GetProtocol() == spTls13 && FinishedSent_) {
        const int32_t Start = Message.BodyStart() - HandshakeHeaderSize;
        PostHandshakeRequest_.assign(Message.Buffer().begin() + Start,
                                     Message.Buffer().begin() + Message.End());
      }
      return;
    case htServerHelloDone: {
      if (Message.GetRestCount() != 0) throw EScError(seInvalidMessage);
      // DHE, ECDHE and anonymous suites carry their key exchange in the
      // ServerKeyExchange: without it there would be no key to agree on.
      const TScKeyExchangeKind Kind = KeyExchangeKind(SessionInfo().CipherAlgorithm);
      if (Kind != kekRSA && !ServerKeyExchangeSeen_)
        RaiseAlert(adUnexpectedMessage, seUnexpectedPacketType);
      Abbreviated_ = false;
      return;
    }
    case htCertificateVerify:
      VerifyCertificateVerify(Message);
      return;
    case htFinished: {
      if (auto* R = Options().ClientHelloExtensions->Find<TTLSRenegotiationIndicationExtension>())
        R->SetServerVerifyData(TBytes(Message.Buffer().begin() + Message.BodyStart(),
                                      Message.Buffer().begin() + Message.End()));
      Service().VerifyFinished(Message);
      // Under RSA key transport only the Finished proves the server's key.
      JudgeWithheldRevocation();
      return;
    }
    case htNewSessionTicket:
      // A server that did not take up the session_ticket extension sends
      // no ticket (RFC 5077 3.3): the message has no place in its flight.
      if (GetProtocol() != spTls13 &&
          !(Options().ServerHelloExtensions &&
            Options().ServerHelloExtensions->Find<TTLSSessionTicketExtension>()))
        RaiseAlert(adUnexpectedMessage, seSessionTicketDenied);
      if (GetProtocol() == spTls13)
        ReadNewSessionTicket(Message);
      else
        ReadLegacySessionTicket(Message);
      return;
    case htKeyUpdate: ProcessKeyUpdate(Message); return;
    default: RaiseAlert(adUnexpectedMessage, seUnexpectedPacketType);
  }
}

void TClientHandshakeLayer::ReadNewSessionTicket(THandshakeMessage& Message) {
  auto T = std::make_unique<TScNewSessionTicketExt>();
  T->Lifetime = std::min<uint32_t>(Message.ReadUInt32(), MaxSessionTicketLifetime);
  T->AgeAdd = Message.ReadUInt32();
  T->Nonce = Message.ReadBytes(Message.ReadUInt8());
  T->Ticket = Message.ReadBytes(Message.ReadUInt16());
  if (T->Ticket.empty()) RaiseAlert(adDecodeError, seInvalidMessage);
  try {
    T->Extensions.Decode(Message, ceClient);
  } catch (const std::exception&) {
    RaiseAlert(adDecodeError, seInvalidMessage);
  }
  // A ticket of no lifetime is to be dropped at once (RFC 8446 4.6.1): kept,
  // it would push out a live one.
  if (T->Lifetime == 0) return;
  T->CreateTime = int32_t(GetLocalUnixTime());
  TScSSLSessionInfo& Session = SessionInfo();
  Session.SetMasterSecret(
      static_cast<TTls13HandshakeProtocol&>(Service()).Schedule().ResumptionMasterSecret());
  // A server may send tickets without end; only the newest is offered,
  // so a few are kept and older ones make room.
  Session.Tickets().Add(std::move(T));
  Session.Tickets().KeepNewest(MaxKeptSessionTickets);
  Session.SetEnabled(true);
  if (Options().SessionInfo) Options().SessionInfo->Assign(Session);
}

namespace {

// Whether a kept session is one a handshake could have made: its suite runs
// under its protocol, its master secret has the length that protocol gives
// it (48 bytes below TLS 1.3, the suite's hash length as the resumption
// secret of TLS 1.3), its session id, tickets and ticket nonces fit the
// fields that carry them, and the server's certificates are no more than a
// Certificate message may hold, each one encoding exactly. A session kept
// outside the process may have been edited: one of another form would be
// sent malformed or with a secret the server never agreed to.
bool KeptSessionWellFormed(const TScSSLSessionInfo& Session) {
  const TScSSLCipherAlgorithm Suite = Session.CipherAlgorithm;
  if (!SuiteUsableIn(Suite, Session.Protocol)) return false;
  const size_t SecretLength = Session.Protocol != spTls13 ? 48
                              : TCipherSuites::Definition(Suite).Hash == haSHA2_384 ? 48
                                                                                    : 32;
  if (Session.MasterSecret().size() != SecretLength) return false;
  if (Session.SessionId.size() > 32) return false;
  for (int32_t I = 0; I < Session.Tickets().Count(); ++I) {
    const TScNewSessionTicket& T = Session.Tickets().Item(I);
    if (T.Ticket.empty() || T.Ticket.size() > 0xFFFF || T.Nonce.size() > 0xFF) return false;
  }
  if (Session.PeerCertificates.size() > MaxPeerCertificates) return false;
  for (const TBytes& Der : Session.PeerCertificates)
    if (!IsOneDerElement(Der)) return false;
  return true;
}

}  // namespace

bool TClientHandshakeLayer::KeptSessionWithinSettings() {
  const TScSSLSessionInfo& Session = SessionInfo();
  const TScSSLCipherAlgorithmArray& Suites = Options().CipherSuites;
  return OfferableProtocols(Options().Protocols, Suites).Contains(Session.Protocol) &&
         std::find(Suites.begin(), Suites.end(), Session.CipherAlgorithm) != Suites.end();
}

bool TClientHandshakeLayer::KeptSessionHolds() {
  if (!KeptSessionWellFormed(SessionInfo())) return false;
  std::vector<std::unique_ptr<TScCertificate>> Kept;
  std::vector<TScCertificate*> Chain;
  try {
    for (const TBytes& Der : SessionInfo().PeerCertificates) {
      Kept.push_back(std::make_unique<TScCertificate>());
      Kept.back()->ImportFromDER(Der);
      Chain.push_back(Kept.back().get());
    }
    // The verdict stands for the handshake: a server that does not take
    // the session up and sends these certificates again is held to it.
    const TScErrorCode Verdict = JudgePeerChain(Chain);
    KeepChainVerdict(SessionInfo().PeerCertificates, Verdict);
    return Verdict == seSuccess;
  } catch (const Exception&) {
    // A certificate that no longer reads, or none at all where the options
    // ask for a check (nothing then vouches for the session).
    return false;
  }
}

void TClientHandshakeLayer::ReadLegacySessionTicket(THandshakeMessage& Message) {
  // RFC 5077 3.3: a lifetime hint and the opaque ticket; an empty ticket
  // says the server keeps none for this session.
  const uint32_t LifetimeHint = Message.ReadUInt32();
  TBytes Ticket = Message.ReadBytes(Message.ReadUInt16());
  TScSSLSessionInfo& Session = SessionInfo();
  Session.Tickets().Clear();
  if (Ticket.empty()) return;
  auto T = std::make_unique<TScNewSessionTicket>();
  T->Lifetime = std::min<uint32_t>(LifetimeHint, MaxSessionTicketLifetime);
  T->Ticket = std::move(Ticket);
  T->CreateTime = int32_t(GetLocalUnixTime());
  Session.Tickets().Add(std::move(T));
}

void TClientHandshakeLayer::ApplyFragmentExtensions(TTLSHelloExtension& E) {
  TTLSHelloExtensions& Hello = *Options().ClientHelloExtensions;
  if (auto* M = dynamic_cast<TTLSMaxFragmentLengthExtension*>(&E)) {
    auto* Offered = Hello.Find<TTLSMaxFragmentLengthExtension>();
    if (SizeExtensionAccepted_ || !Offered || Offered->MaxFragmentLength != M->MaxFragmentLength)
      RaiseAlert(adIllegalParameter, seWrongExtensionData);
    SizeExtensionAccepted_ = true;
    RecordLayer().SetMaxFragmentLength(M->GetMaxFragmentLength());
  } else if (auto* L = dynamic_cast<TTLSRecordSizeLimitExtension*>(&E)) {
    if (SizeExtensionAccepted_) RaiseAlert(adIllegalParameter, seWrongExtensionData);
    SizeExtensionAccepted_ = true;
    RecordLayer().SetSendFragmentLength(
        std::min<int32_t>(L->RecordSizeLimit() - (GetProtocol() == spTls13 ? 1 : 0),
                          ax::MaxFragmentLength));
  }
}

void TClientHandshakeLayer::CheckServerExtension(TTLSHelloExtension& E, TScExtensionMessage Message,
                                                 TScSSLProtocol Protocol) {
  // A server answers what was asked and nothing else (RFC 8446 4.2, RFC
  // 5246 7.4.1.4); only a retry request may bring a cookie unasked.
  const TTLSExtensionType T = E.GetExtensionType();
  if (T == etUnknown)
    RaiseAlert(adUnsupportedExtension,
               EScError("Unknown extension class type: " + std::to_string(E.GetWireType()),
                        seUnknownExtensionClass));
  const EScError Unsupported(std::string("Unsupported extension: ") + E.ClassName(),
                             seUnsupportedExtension);
  TTLSHelloExtensions& Hello = *Options().ClientHelloExtensions;
  bool Offered = T == etCookie && Message == emHelloRetryRequest;
  for (int32_t J = 0; J < Hello.Count() && !Offered; ++J)
    Offered = typeid(Hello.Item(J)) == typeid(E);
  if (!Offered) RaiseAlert(adUnsupportedExtension, Unsupported);
  // Offered, but answered in a message that has no place for it.
  if (!ExtensionAllowedIn(T, Message, Protocol)) RaiseAlert(adIllegalParameter, Unsupported);
}

void TClientHandshakeLayer::ProcessServerHello(THandshakeMessage& Message) {
  if (!Options().ServerHelloExtensions) throw EScError(seInvalidInputArgs);
  TTLSHelloExtensions& Hello = *Options().ClientHelloExtensions;
  TTLSHelloExtensions& Server = *Options().ServerHelloExtensions;
  SetNegotiating(true);
  const uint8_t Major = Message.ReadUInt8();
  const uint8_t Minor = Message.ReadUInt8();
  if (Major < 3) RaiseAlert(adProtocolVersion, seNotAgreeOnProtocol);
  TScSSLProtocol Protocol = ProtocolOfVersion(Major, Minor);
  // A hello that offered one version (a renegotiation's) is answered at
  // that version or not at all.
  if (OnlyVersionOffered_ && Protocol != *OnlyVersionOffered_)
    RaiseAlert(adProtocolVersion, seNotAgreeOnProtocol);
  Message.ReadBuf(Randoms_.data() + 32, 32);
  const auto& HRR = TScLayersHelper::HelloRetryRequestRandom;
  const bool IsRetry = std::equal(HRR.begin(), HRR.end(), Randoms_.begin() + 32);
  const bool AfterRetry = HelloRetryRequestReceived_ && !IsRetry;
  if (IsRetry) {
    if (HelloRetryRequestReceived_) RaiseAlert(adUnexpectedMessage, seUnexpectedPacketType);
    HelloRetryRequestReceived_ = true;
  } else {
    HelloRetryRequestReceived_ = false;
  }
  const int32_t IdLength = Message.ReadUInt8();
  if (IdLength > 32) throw EScError(seInvalidMessage);
  const TBytes Id = Message.ReadBytes(IdLength);
  const TScSSLCipherAlgorithm Suite = TCipherSuites::CodeToCipherAlgorithm(Message.ReadUInt16());
  const auto& Allowed = Options().CipherSuites;
  if (Suite == caNone || std::find(Allowed.begin(), Allowed.end(), Suite) == Allowed.end())
    RaiseAlert(adIllegalParameter, seVerifyEncAlgFailed);
  // Compression is never offered, so a peer that picks any, known or not,
  // has chosen a value the client did not offer: illegal_parameter.
  const uint8_t Compression = Message.ReadUInt8();
  if (Compression > 1) RaiseAlert(adIllegalParameter, seInvalidCompressionAlgorithm);
  if (Compression != 0) RaiseAlert(adIllegalParameter, seVerifyCompressAlgFailed);
  if (VersionFixed_ && !IsRetry && Suite != SessionInfo().CipherAlgorithm) {
    if (!Abbreviated_ || GetProtocol() == spTls13)
      RaiseAlert(adIllegalParameter, seVerifyEncAlgFailed);
  }
  SessionInfo().CipherAlgorithm = Suite;
  SessionInfo().Compression = csNone;
  SessionInfo().DisableInsertEmptyFragment = Options().DisableInsertEmptyFragment;
  Server.Clear();
  try {
    Server.Decode(Message, ceClient);
  } catch (const EScError& E) {
    if (E.ErrorCode == seInvalidMessage)
      RaiseAlert(adDecodeError, seInvalidMessage);
    RaiseAlert(adIllegalParameter, E);
  } catch (const std::exception&) {
    RaiseAlert(adDecodeError, seInvalidMessage);
  }
  bool RenegotiationInfoSeen = false;
  // supported_versions makes the hello one of TLS 1.3, whose extensions
  // are checked against that version wherever it stands in the list.
  const TScSSLProtocol Placement =
      Server.Find<TTLSSupportedVersionsExtension>() ? spTls13 : Protocol;
  const TScExtensionMessage Kind =
      IsRetry && Placement == spTls13 ? emHelloRetryRequest : emServerHello;
  for (int32_t I = 0; I < Server.Count(); ++I) {
    TTLSHelloExtension& E = Server.Item(I);
    const TTLSExtensionType T = E.GetExtensionType();
    CheckServerExtension(E, Kind, Placement);
    if (T == etCookie) {
      if (Hello.Find<TTLSCookieExtension>()) throw EScError(seCookiesInInitialClientHello);
      Hello.Add(E.Clone());
      continue;
    }
    if (T == etSupportedVersions) {
      // Only a TLS 1.2 hello may select TLS 1.3 (RFC 8446 4.1.3).
      if (Protocol != spTls12)
        RaiseAlert(adIllegalParameter, EScError("Unsupported extension: 43", seUnsupportedExtension));
      Protocol = spTls13;
    } else if (T == etEllipticCurvePointFormats) {
      // The server takes uncompressed points as every ECC peer must
      // (RFC 8422 5.2).
      if (!static_cast<TTLSEllipticCurvePointFormatsExtension&>(E).Formats.Contains(ecpfUncompressed))
        RaiseAlert(adIllegalParameter, seWrongECPointFormat);
    } else if (T == etExtendedMasterSecret) {
      ExtendedMasterSecret_ = true;
    } else if (T == etMaxFragmentLength || T == etRecordSizeLimit) {
      ApplyFragmentExtensions(E);
    } else if (T == etRenegotiationIndication) {
      RenegotiationInfoSeen = true;
      CheckRenegotiationInfo(*Hello.Find<TTLSRenegotiationIndicationExtension>(),
                             static_cast<TTLSRenegotiationIndicationExtension&>(E));
    }
  }
  const bool WasFixed = VersionFixed_;
  if (WasFixed && Protocol != GetProtocol()) {
    // A saved session the server did not take back: start afresh.
    if (Abbreviated_ && !HelloRetryRequestReceived_) {
      VersionFixed_ = false;
    }
  }
  SetProtocol(Protocol);
  if (Protocol == spTls13) {
    // The server speaks TLS 1.3 now: a kept session's ticket no longer goes
    // beside it. The mark is taken off the caller's session at once, before
    // anything here can fail, so that a server that mistakes the ticket for
    // a TLS 1.3 resumption fails one connection at most.
    if (!Established_ && SessionInfo().Tls13Declined) {
      SessionInfo().Tls13Declined = false;
      if (Options().SessionInfo) Options().SessionInfo->Tls13Declined = false;
    }
    if (RenegotiationInfoSeen) throw EScError(seRenegotiationDenied);
    if (Id != SessionInfo().SessionId) RaiseAlert(adIllegalParameter, seIllegalSessionIDParameter);
    Abbreviated_ = Server.Find<TTLSPreSharedKeyExtension>() != nullptr;
    // One identity is offered (index 0): the server may select no other.
    if (Abbreviated_ && (ResumptionPsk_.empty() ||
                         Server.Find<TTLSPreSharedKeyExtension>()->SelectedIdentity != 0))
      RaiseAlert(adIllegalParameter,
                 EScError("The pre-shared key identity selected in the ServerHello message was not offered",
                          seWrongExtensionData));
    // The suite of a resumed session keeps the hash its key was made with.
    if (Abbreviated_ && TCipherSuites::Definition(Suite).Hash != ResumptionHash_)
      RaiseAlert(adIllegalParameter, seVerifyEncAlgFailed);
    ExtendedMasterSecret_ = false;
  } else {
    const bool Resumed = Abbreviated_ && !Id.empty() && Id == SessionInfo().SessionId;
    // A server that takes the kept session up goes on with its version and
    // its suite (RFC 5246 7.4.1.3); any other answer resumes nothing.
    if (Resumed && KeptSessionOffered_) {
      if (Protocol != KeptSessionProtocol_) RaiseAlert(adProtocolVersion, seNotAgreeOnProtocol);
      if (Suite != KeptSessionSuite_) RaiseAlert(adIllegalParameter, seVerifyEncAlgFailed);
    }
    if (Abbreviated_ && !Resumed) {
      Abbreviated_ = false;
      // A fresh connection may still settle on another version; a
      // renegotiation keeps the one it has.
      if (!Established_) VersionFixed_ = false;
    }
    SessionInfo().SessionId = Id;
    // A renegotiation offers the session's version alone: it tells nothing
    // of the versions the server speaks.
    if (!Established_) SessionInfo().Tls13Declined = VersionOffered(spTls13);
    HelloRetryRequestReceived_ = false;
    // A session is taken up with the kind of master secret it was made
    // with, or not at all (RFC 7627 5.3): the two ends cannot go on.
    if (Abbreviated_ && SessionInfo().ExtendedMasterSecret != ExtendedMasterSecret_)
      RaiseAlert(adHandshakeFailure, EScError("Unsupported extension: TTLSExtendedMasterSecretExtension",
                                              seUnsupportedExtension));
    SessionInfo().ExtendedMasterSecret = ExtendedMasterSecret_;
    // A renegotiation answered without the binding to the handshake before
    // it is aborted with handshake_failure (RFC 5746 3.5, 4.1).
    auto* R = Hello.Find<TTLSRenegotiationIndicationExtension>();
    if (R && R->SecureRenegotiation && !RenegotiationInfoSeen)
      RaiseAlert(adHandshakeFailure, seRenegotiationDenied);
    if (Options().ExtendedMasterSecretMode == emsmRequire && !ExtendedMasterSecret_)
      RaiseAlert(adHandshakeFailure, seExtendedMasterSecretModeRequired);
  }
  SessionInfo().Protocol = Protocol;
  if (!IsRetry) {
    static const uint8_t Sentinel[7] = {'D', 'O', 'W', 'N', 'G', 'R', 'D'};
    const uint8_t* Tail = Randoms_.data() + 64 - 8;
    if (std::memcmp(Tail, Sentinel, 7) == 0 && (Tail[7] == 0 || Tail[7] == 1)) {
      if ((VersionOffered(spTls13) && Protocol != spTls13) ||
          (VersionOffered(spTls12) && Protocol < spTls12 && Tail[7] == 0))
        RaiseAlert(adIllegalParameter, seIllegalRandomParameter);
    }
  }
  // A suite of another version was not offered for this one.
  if (!SuiteUsableIn(Suite, Protocol)) RaiseAlert(adIllegalParameter, seInvalidCipherAlgorithm);
  // The early secret comes from the ServerHello that settles the handshake,
  // with the pre-shared key it took; a retry request only turns the first
  // hello into its message_hash.
  if (Protocol == spTls13 && IsRetry && !WasFixed) {
    Service().SaveTranscriptHash();
    Service().ReplaceTranscriptWithMessageHash();
  } else if (Protocol == spTls13 && (!WasFixed || AfterRetry)) {
    Service().DeriveEarlySecrets(Abbreviated_ ? ResumptionPsk_ : TBytes());
  }
  VersionFixed_ = true;
}

bool TClientHandshakeLayer::VersionOffered(TScSSLProtocol V) {
  return OnlyVersionOffered_ ? V == *OnlyVersionOffered_ : Offered_.Contains(V);
}

void TClientHandshakeLayer::ProcessEncryptedExtensions(THandshakeMessage& Message) {
  TTLSHelloExtensions& Server = *Options().ServerHelloExtensions;
  TTLSHelloExtensions Received;
  try {
    Received.Decode(Message, ceClient);
  } catch (const EScError& E) {
    if (E.ErrorCode == seInvalidMessage) RaiseAlert(adDecodeError, seInvalidMessage);
    RaiseAlert(adIllegalParameter, seWrongExtensionData);
  } catch (const std::exception&) {
    RaiseAlert(adIllegalParameter, seWrongExtensionData);
  }
  for (int32_t I = 0; I < Received.Count(); ++I) {
    TTLSHelloExtension& E = Received.Item(I);
    CheckServerExtension(E, emEncryptedExtensions, spTls13);
    ApplyFragmentExtensions(E);
  }
  for (int32_t I = 0; I < Received.Count(); ++I) {
    std::unique_ptr<TTLSHelloExtension> Copy = Received.Item(I).Clone();
    if (Server.Add(Copy) < 0) continue;
  }
}

void TClientHandshakeLayer::ProcessServerKeyExchange(THandshakeMessage& Message) {
  const TScKeyExchangeKind Kind = KeyExchangeKind(SessionInfo().CipherAlgorithm);
  // RSA key transport has no ServerKeyExchange in its flight.
  if (Kind == kekRSA || Kind == kekTls13) RaiseAlert(adUnexpectedMessage, seErrorServerKeyExchangeNonExportable);
  if (Kind != kekAnonymous && !PeerCertificate_) throw EScError(seServerCertificateNotReceived);
  ServerKeyExchangeSeen_ = true;
  if (Kind == kekDHE || Kind == kekAnonymous) {
    const TBytes P = Message.ReadBytes(Message.ReadUInt16());
    const TBytes G = Message.ReadBytes(Message.ReadUInt16());
    const TBytes Ys = Message.ReadBytes(Message.ReadUInt16());
    DHP_ = std::make_unique<TBigInteger>(TBigInteger::CreateFromBytes(P));
    DHG_ = std::make_unique<TBigInteger>(TBigInteger::CreateFromBytes(G));
    DHYs_ = std::make_unique<TBigInteger>(TBigInteger::CreateFromBytes(Ys));
    // The strength lies in p alone: leading zero bytes of the encoding
    // count for nothing, and the server's value may well be shorter.
    if (DHP_->BitCount() < Options().MinDHKeyLength)
      RaiseAlert(adInsufficientSecurity, seErrorDiffieHelmanKeyLength);
    // A prime larger than any group in use would make each power taken
    // with it cost up to a minute; an even p is no prime at all. (Whether
    // an odd p is prime is the server's own risk: a composite one weakens
    // only the secret it shares, and a test of it would cost seconds.)
    if (DHP_->BitCount() > MaxDHPrimeBits) RaiseAlert(adIllegalParameter, seLargePublicKey);
    if (!DHP_->IsOdd()) RaiseAlert(adIllegalParameter, seIllegalKeyShareParameters);
    // 1 < g < p - 1 and 1 < Ys < p - 1: the values outside confine the
    // shared secret to one everybody can guess.
    const TBigInteger PMinus1 = DHP_->SubtractInt(1);
    if (DHG_->BitCount() < 2 || TBigInteger::Compare(*DHG_, PMinus1) >= 0 ||
        DHYs_->BitCount() < 2 || TBigInteger::Compare(*DHYs_, PMinus1) >= 0)
      RaiseAlert(adIllegalParameter, seIllegalKeyShareParameters);
  } else {
    // Only named curves are offered (RFC 8422 5.4).
    if (Message.ReadUInt8() != 3) RaiseAlert(adIllegalParameter, seECurveDomainTypeNotSupported);
    const uint16_t Code = Message.ReadUInt16();
    // The curve must be one this side offered (RFC 8422 5.4), and a curve:
    // a finite-field group offered for DHE is none.
    TScKExNamedGroupType Group;
    const auto* Offered = Options().ClientHelloExtensions->Find<TTLSSupportedGroupsExtension>();
    bool Listed = !Offered;
    for (int32_t I = 0; Offered && I < Offered->Count(); ++I)
      Listed |= TScLayersHelper::TryCodeToNamedGroup(Code, Group) && Offered->Items(I) == Group;
    if (!Listed) RaiseAlert(adIllegalParameter, seVerifyKeyExAlgFailed);
    TScECName Curve{};
    try {
      Curve = TCipherSuites::CodeToECName(Code);
    } catch (const EScError& E) {
      RaiseAlert(adIllegalParameter, E);
    }
    const int32_t Length = Message.ReadUInt8();
    const int32_t Expected =
        Curve == x25519 ? 32 : 2 * TCipherSuites::ECParameters(Curve).Size + 1;
    if (Length != Expected || Length > Message.GetRestCount()) throw EScError(seInvalidMessage);
    const TBytes Point = Message.ReadBytes(Length);
    ECKey_ = std::make_unique<TScKey>();
    ECKey_->GenerateEC(Curve);
    try {
      ServerPoint_ = ECKey_->ECData().Crypto->DecodePoint(Point, 0, Length);
    } catch (const EScError&) {
      RaiseAlert(adIllegalParameter, seIllegalKeyShareParameters);
    }
    auto* Affine = dynamic_cast<TScECPointBI*>(ServerPoint_.get());
    if (!ServerPoint_ || (Affine && Affine->IsInfinity()))
      RaiseAlert(adIllegalParameter, seIllegalKeyShareParameters);
  }
  if (Kind != kekAnonymous) {
    Service().VerifyServerKeyExchange(Message, PeerCertificate_.get());
    JudgeWithheldRevocation();
  }
}

void TClientHandshakeLayer::ProcessCertificateRequest(THandshakeMessage& Message) {
  std::unique_ptr<TScDistinguishedNameList> Names = Service().ReadCertificateRequest(Message);
  LocalCertificateList().Clear();
  if (Names && Options().OnCertificateRequest)
    Options().OnCertificateRequest(Names.get(), &LocalCertificateList());
  CertificateRequested_ = !Abbreviated_;
}

void TClientHandshakeLayer::AdjustKeyShare() {
  TTLSHelloExtensions& Hello = *Options().ClientHelloExtensions;
  auto* Mine = Hello.Find<TTLSKeyShareExtension>();
  auto* Theirs = Options().ServerHelloExtensions->Find<TTLSKeyShareExtension>();
  auto* Groups = Hello.Find<TTLSSupportedGroupsExtension>();
  // A retry request that names no group asks only for its cookie back: the
  // shares stay as offered. One with neither would change nothing.
  if (!Theirs && Mine && Hello.Find<TTLSCookieExtension>()) return;
  if (!Mine || !Theirs || Theirs->Count() != 1 || !Groups)
    RaiseAlert(adIllegalParameter, seVerifyKeyExAlgFailed);
  const TScKExNamedGroupType Group = Theirs->Groups(0);
  // The group asked for is one the hello offered and one of TLS 1.3: the
  // groups listed for older versions as well (binary curves, secp256k1)
  // are no key exchange of TLS 1.3 (RFC 8446 4.2.7), nor one shared already.
  bool Listed = false;
  for (int32_t I = 0; I < Groups->Count(); ++I)
    if (Groups->Items(I) == Group && IsTls13Group(Group)) Listed = true;
  for (int32_t I = 0; I < Mine->Count(); ++I)
    if (Mine->Groups(I) == Group) Listed = false;
  if (!Listed) RaiseAlert(adIllegalParameter, seVerifyKeyExAlgFailed);
  // A single share, of the group asked for, without a GREASE one beside it;
  // the groups offered stay as they were (RFC 8446 4.1.2).
  Mine->Clear();
  Mine->AddGroup(Group);
}

void TClientHandshakeLayer::CompleteKeyShare() {
  auto* Mine = Options().ClientHelloExtensions->Find<TTLSKeyShareExtension>();
  auto* Theirs = Options().ServerHelloExtensions->Find<TTLSKeyShareExtension>();
  if (!Mine || !Theirs || Theirs->Count() != 1)
    RaiseAlert(adIllegalParameter, seIllegalKeyShareParameters);
  TScKeyShareEntry& Remote = Theirs->Entry(0);
  TScKeyShareEntry* Local = nullptr;
  for (int32_t I = 0; I < Mine->Count(); ++I)
    if (Mine->Groups(I) == Remote.Group) Local = &Mine->Entry(I);
  if (!Local) RaiseAlert(adIllegalParameter, seIllegalKeyShareParameters);
  TBytes Secret;
  try {
    if (Remote.Group >= kex_ffDHE2048) {
      if (!Remote.PublicValue || !Local->PrivateValue)
        RaiseAlert(adIllegalParameter, seIllegalKeyShareParameters);
      Secret = FFDHSharedSecret(
          *Remote.PublicValue, *Local->PrivateValue,
          FFDHE_PRIME(TScFiniteFieldGroupType(Remote.Group - kex_ffDHE2048)));
    } else {
      if (!Remote.RemotePoint || !Local->Key)
        RaiseAlert(adIllegalParameter, seIllegalKeyShareParameters);
      Secret = ECSharedSecret(*Local->Key, *Remote.RemotePoint);
    }
  } catch (const EScAlertError&) {
    throw;
  } catch (const EScError& E) {
    RaiseAlert(adIllegalParameter, E.ErrorCode);
  }
  Service().DeriveHandshakeSecrets(Secret);
  WipeBytes(Secret);
  UpdateCipher(cpBoth);
}

void TClientHandshakeLayer::SendClientKeyExchange() {
  const TScKeyExchangeKind Kind = KeyExchangeKind(SessionInfo().CipherAlgorithm);
  Out_.Reset(htClientKeyExchange);
  TBytes PreMaster;
  if (Kind == kekDHE || Kind == kekAnonymous) {
    if (!DHP_) throw EScError(seServerCertificateNotReceived);
    const int32_t PLength = (DHP_->BitCount() + 7) / 8;
    // A new exponent until the secret fills p's length, so that the
    // pre-master secret never starts with a zero byte.
    for (int32_t Attempt = 0;; ++Attempt) {
      const TBigInteger X = DrawDHPrivate(*DHP_);
      const TBigInteger Z = DHYs_->ModPow(X, *DHP_);
      TBytes Candidate = Z.ToBytes();
      if (int32_t(Candidate.size()) == PLength || Attempt >= 64) {
        if (int32_t(Candidate.size()) != PLength)
          RaiseAlert(adIllegalParameter, seIllegalKeyShareParameters);
        Out_.WriteVector16(DHG_->ModPow(X, *DHP_).ToBytesLength(PLength));
        PreMaster = std::move(Candidate);
        break;
      }
      WipeBytes(Candidate);
    }
  } else if (Kind == kekECDHE) {
    if (!ECKey_ || !ServerPoint_) throw EScError(seServerCertificateNotReceived);
    PreMaster = ECSharedSecret(*ECKey_, *ServerPoint_);
    TBytes Point;
    ECKey_->ECData().Crypto->EncodePoint(Point, ECKey_->ECData().PublicPoint.get());
    Out_.WriteVector8(Point);
  } else {
    if (!PeerCertificate_) throw EScError(seServerCertificateNotReceived);
    PreMaster.assign(48, 0);
    // The premaster names the highest version the hello offered.
    TScSSLProtocol Max = OnlyVersionOffered_
                             ? *OnlyVersionOffered_
                             : TScSSLVersionHelper::GetMaxProtocol(Offered_);
    if (Max == spTls13) Max = spTls12;
    const TScSSLVersionRec V = TScSSLVersionHelper::GetVersion(Max);
    PreMaster[0] = V.Major;
    PreMaster[1] = V.Minor;
    DefaultRandom->Random(PreMaster, 2, 46);
    TBytes Encrypted;
    PeerCertificate_->Encrypt(Encrypted, PreMaster);
    if (GetProtocol() == spSsl3)
      Out_.WriteBytes(Encrypted);
    else
      Out_.WriteVector16(Encrypted);
  }
  SendMessage();
  Service().ComputeMasterSecret(PreMaster);
  WipeBytes(PreMaster);
}

std::vector<TScCertificate*> TClientHandshakeLayer::CertificatesToPresent() {
  std::vector<TScCertificate*> Mine = LocalCertificates();
  LocalCertificateWithheld_ =
      !Mine.empty() && Mine[0] && !Service().CanAnswerCertificateRequest(*Mine[0]);
  if (!Mine.empty() && (!Mine[0] || LocalCertificateWithheld_)) Mine.clear();
  return Mine;
}

void TClientHandshakeLayer::SendClientAuthentication(bool Requested) {
  if (!Requested) return;
  std::vector<TScCertificate*> Mine = CertificatesToPresent();
  SendCertificate(&Mine);
  if (!Mine.empty()) SendCertificateVerify(Mine[0]);
}

void TClientHandshakeLayer::AnswerPostHandshakeRequest() {
  THandshakeProtocolService& S = Service();
  const int32_t HandshakeEnd = S.Transcript().Length();
  try {
    S.AppendTranscript(PostHandshakeRequest_, 0, int32_t(PostHandshakeRequest_.size()));
    // Also after a resumed handshake: the server asked, so a Certificate
    // (empty when there is none to present) answers.
    SendClientAuthentication(true);
    SendFinished();
  } catch (...) {
    S.TruncateTranscript(HandshakeEnd);
    WipeBytes(PostHandshakeRequest_);
    throw;
  }
  S.TruncateTranscript(HandshakeEnd);
  WipeBytes(PostHandshakeRequest_);
}

void TClientHandshakeLayer::AfterMessage(TScHandshakeType ReceivedType) {
  switch (ReceivedType) {
    case htHelloRequest:
      if (HelloRequested_) {
        HelloRequested_ = false;
        Renegotiate();
      }
      return;
    case htServerHello:
      if (GetProtocol() != spTls13) return;
      SendChangeCipherSpec();
      if (HelloRetryRequestReceived_) {
        AdjustKeyShare();
        StartHandshake();
      } else {
        CompleteKeyShare();
      }
      return;
    case htServerHelloDone: {
      if (CertificateRequested_) {
        std::vector<TScCertificate*> Mine = CertificatesToPresent();
        // SSL 3.0 has no empty Certificate message: a client without a
        // certificate says so with a no_certificate warning instead.
        if (Mine.empty() && GetProtocol() == spSsl3)
          SendNoCertificateAlert();
        else
          SendCertificate(&Mine);
        SendClientKeyExchange();
        if (!Mine.empty()) SendCertificateVerify(Mine[0]);
      } else {
        SendClientKeyExchange();
      }
      SendChangeCipherSpec();
      SendFinished();
      if (RecordLayer().WriteIsCBC() && !Options().DisableInsertEmptyFragment &&
          GetProtocol() < spTls11)
        RecordLayer().SendData(nullptr, 0, ctApplicationData);
      return;
    }
    case htCertificateRequest:
      if (GetProtocol() == spTls13 && FinishedSent_) AnswerPostHandshakeRequest();
      return;
    case htFinished:
      if (GetProtocol() == spTls13) {
        Service().DeriveApplicationSecrets();
        if (!FinishedSent_) {
          SendClientAuthentication(CertificateRequested_);
          SendFinished();
          SetNegotiating(false);
          Service().DeriveResumptionSecret();
        }
        UpdateCipher(cpBoth);
      } else {
        if (Abbreviated_) {
          SendChangeCipherSpec();
          SendFinished();
        }
        SetNegotiating(false);
        SessionInfo().SetEnabled(true);
        SessionInfo().SetMasterSecret(Service().MasterSecret());
        if (Options().SessionInfo) Options().SessionInfo->Assign(SessionInfo());
      }
      ClearSecrets();
      // A TLS 1.3 client that offered post-handshake authentication keeps
      // the transcript: every later CertificateRequest is answered over it,
      // whether or not the handshake asked for a certificate already.
      if (!(GetProtocol() == spTls13 && IsPostHandshakeAuth())) ClearTranscript();
      return;
    case htKeyUpdate:
      if (PeerRequestedUpdate_) {
        PeerRequestedUpdate_ = false;
        SendKeyUpdate(kurUpdateNotRequested);
      }
      return;
    default: return;
  }
}

}  // namespace ax

namespace ax {

THandshakeLayerFactory DefaultHandshakeLayerFactory() {
  return [](TRecordLayer& Records, TScSecurityOptions& Options) -> std::unique_ptr<THandshakeLayer> {
    if (Options.ConnectionEnd == ceClient)
      return std::make_unique<TClientHandshakeLayer>(Records, Options);
    return std::make_unique<TServerHandshakeLayer>(Records, Options);
  };
}

}  // namespace ax
