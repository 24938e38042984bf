// The server end of the handshake.
#include "security/tls/ScServerHandshakeLayer.h"

#include <algorithm>

#include "crypto/CRCryptoUtils.h"
#include "crypto/CRRandom.h"
#include "security/asn1/ScMODPPrimes.h"
#include "security/tls/ScSessionTickets.h"

namespace ax {

namespace {

// The early data a client may send before it learns that none is taken, as
// received: one full record of it, that is 2^14 bytes of data (as much as
// servers commonly allow), its inner content type, its tag and the header.
constexpr int32_t MaxSkippedEarlyData = RecordHeaderSize + ax::MaxFragmentLength + 1 + AEADTagSize;

// Whether the client's supported_groups names an elliptic curve.
bool OffersCurve(TTLSHelloExtensions& Hello) {
  const auto* Groups = Hello.Find<TTLSSupportedGroupsExtension>();
  for (int32_t I = 0; Groups && I < Groups->Count(); ++I)
    if (Groups->Items(I) < kex_ffDHE2048) return true;
  return false;
}

}  // namespace

TServerHandshakeLayer::TServerHandshakeLayer(TRecordLayer& RecordLayer,
                                             TScSecurityOptions& Options)
    : THandshakeLayer(RecordLayer, Options) {
  Reset();
}

TServerHandshakeLayer::~TServerHandshakeLayer() { ClearSecrets(); }

void TServerHandshakeLayer::Reset() {
  THandshakeLayer::Reset();
  HelloRetryRequestSent_ = false;
}

void TServerHandshakeLayer::ClearSecrets() {
  THandshakeLayer::ClearSecrets();
  WipeBytes(PreMasterSecret_);
  WipeBytes(ResumptionPsk_);
  DHP_.reset();
  DHX_.reset();
  ECKey_.reset();
}

void TServerHandshakeLayer::Renegotiate() {
  if (GetNegotiating()) return;
  Out_.Reset(htHelloRequest);
  SendMessage(false);
}

const TBigInteger* TServerHandshakeLayer::DHEPrime(const TTLSSupportedGroupsExtension* Groups,
                                                  TScKExNamedGroupTypes Allowed) {
  bool Named = false;
  if (Groups)
    for (int32_t I = 0; I < Groups->Count(); ++I)
      if (Groups->Items(I) >= kex_ffDHE2048) {
        if (Allowed.Contains(Groups->Items(I)))
          return &FFDHE_PRIME(TScFiniteFieldGroupType(Groups->Items(I) - kex_ffDHE2048));
        Named = true;
      }
  return Named ? nullptr : &MODPPrime2048();
}

bool TServerHandshakeLayer::ChooseECGroup(const TTLSSupportedGroupsExtension* Groups, TScKExNamedGroupTypes Allowed,
                                          TScKExNamedGroupType& Group) {
  if (!Groups) {
    for (TScKExNamedGroupType G : {kex_secp256r1, kex_secp384r1, kex_secp521r1, kex_x25519})
      if (Allowed.Contains(G)) {
        Group = G;
        return true;
      }
    return false;
  }
  for (int32_t I = 0; I < Groups->Count(); ++I)
    if (Groups->Items(I) < kex_ffDHE2048 && Allowed.Contains(Groups->Items(I))) {
      Group = Groups->Items(I);
      return true;
    }
  return false;
}

TScKExNamedGroupTypes TServerHandshakeLayer::Tls13Groups(TScKExNamedGroupTypes Allowed) {
  TScKExNamedGroupTypes R;
  for (int G = 0; G < ScKExNamedGroupTypeCount; ++G)
    if (IsTls13Group(TScKExNamedGroupType(G)) && Allowed.Contains(TScKExNamedGroupType(G)))
      R.Include(TScKExNamedGroupType(G));
  return R;
}

TBytes TServerHandshakeLayer::DHEPreMasterSecret(const TBigInteger& Yc, const TBigInteger& X,
                                                 const TBigInteger& P) {
  TBytes Z = FFDHSharedSecret(Yc, X, P);
  // Z without its leading zero bytes, as both ends must agree.
  size_t Zeros = 0;
  while (Zeros + 1 < Z.size() && Z[Zeros] == 0) ++Zeros;
  TBytes R(Z.begin() + ptrdiff_t(Zeros), Z.end());
  WipeBytes(Z);
  return R;
}

TBytes TServerHandshakeLayer::RSAPreMasterSecret(TScKey& Key, const TBytes& Encrypted,
                                                 const std::array<uint8_t, 2>& Version) {
  // The substitute is drawn first and the choice made by masks over every
  // byte: a bad block is never reported here, nor does it take another path
  // or another time. The handshake then fails at the Finished check, and the
  // client learns nothing about its padding (RFC 5246 7.4.7.1).
  TBytes Random(48);
  DefaultRandom->Random(Random, 0, 48);
  TBytes Secret = Random;
  uint32_t Good = 0;
  try {
    Good = Key.DecryptPKCS1Masked(Secret, Encrypted);
  } catch (const EScError&) {
    // A ciphertext of the wrong length or not below the modulus: what the
    // sender knows already. Secret is still the substitute.
  }
  // The block carries the version the hello offered in its own field,
  // whatever supported_versions then agreed on.
  Good &= MaskEqual(Secret[0], Version[0]) & MaskEqual(Secret[1], Version[1]);
  MaskCopy(~Good, Secret.data(), Random.data(), Secret.size());
  WipeBytes(Random);
  return Secret;
}

bool TServerHandshakeLayer::Accepts(TScHandshakeType Type) const {
  const TScHandshakeType S = State_;
  if (GetProtocol() == spTls13) {
    switch (Type) {
      case htClientHello: return S == htNothing || (HelloRetryRequestSent_ && S == htClientHello);
      case htCertificate: return S == htClientHello && CertificateRequested();
      case htCertificateVerify: return S == htCertificate && PeerCertificate_;
      case htFinished:
        // A client that presented a certificate must prove it holds the key.
        if (Abbreviated_ || !CertificateRequested()) return S == htClientHello;
        return S == htCertificateVerify || (S == htCertificate && !PeerCertificate_);
      case htKeyUpdate: return FinishedSent_ && !GetNegotiating();
      default: return false;
    }
  }
  switch (Type) {
    case htClientHello: return S == htNothing || S == htFinished;
    case htCertificate: return S == htClientHello && CertificateRequested() && !Abbreviated_;
    case htClientKeyExchange:
      return (CertificateRequested() && !Abbreviated_) ? S == htCertificate : S == htClientHello;
    case htCertificateVerify: return S == htClientKeyExchange && PeerCertificate_;
    case htFinished: return S == htChangeCipherSpec;
    default: return false;
  }
}

void TServerHandshakeLayer::ProcessHandshakeMessage(THandshakeMessage& Message) {
  const TScHandshakeType Type = Message.HandshakeType();
  IgnoredHello_ = false;
  if (Type == htClientHello && FinishedSent_ && !Options().AllowRenegotiation &&
      GetProtocol() != spTls13) {
    // A renegotiation this side does not take: the peer is told so and the
    // connection goes on with the keys it has.
    IgnoredHello_ = true;
    Message.SkipBytes(Message.GetRestCount());
    SendAlert(alWarning, adNoRenegotiation);
    return;
  }
  if (!Accepts(Type)) RaiseAlert(adUnexpectedMessage, seUnexpectedPacketType);
  switch (Type) {
    case htClientHello: ProcessClientHello(Message); return;
    case htCertificate: ProcessCertificate(Message); return;
    case htClientKeyExchange: ProcessClientKeyExchange(Message); return;
    case htCertificateVerify: VerifyCertificateVerify(Message); return;
    case htFinished:
      if (auto* R = Options().ServerHelloExtensions->Find<TTLSRenegotiationIndicationExtension>())
        R->SetClientVerifyData(TBytes(Message.Buffer().begin() + Message.BodyStart(),
                                      Message.Buffer().begin() + Message.End()));
      Service().VerifyFinished(Message);
      // A client's certificate is proved by its CertificateVerify; a chain
      // still waiting then is judged before the handshake ends.
      JudgeWithheldRevocation();
      return;
    case htKeyUpdate: ProcessKeyUpdate(Message); return;
    default: RaiseAlert(adUnexpectedMessage, seUnexpectedPacketType);
  }
}

void TServerHandshakeLayer::LoadLocalCertificates() {
  LocalCertificateList().Clear();
  if (Options().OnCertificateRequest) Options().OnCertificateRequest(nullptr, &LocalCertificateList());
}

void TServerHandshakeLayer::ProcessClientHello(THandshakeMessage& Message) {
  if (!Options().ClientHelloExtensions || !Options().ServerHelloExtensions)
    throw EScError(seInvalidInputArgs);
  TTLSHelloExtensions& Hello = *Options().ClientHelloExtensions;
  TTLSHelloExtensions& Server = *Options().ServerHelloExtensions;
  const bool SecondHello = HelloRetryRequestSent_;
  SetNegotiating(true);
  UpdatePending_ = false;
  FinishedSent_ = false;
  const uint8_t Major = Message.ReadUInt8();
  const uint8_t Minor = Message.ReadUInt8();
  if (Major < 3) RaiseAlert(adProtocolVersion, seNotAgreeOnProtocol);
  ClientProtocol_ = ProtocolOfVersion(Major, Minor);
  LegacyVersion_ = {Major, Minor};
  TBytes Random = Message.ReadBytes(32);
  if (SecondHello && !std::equal(Random.begin(), Random.end(), Randoms_.begin()))
    RaiseAlert(adIllegalParameter, seIllegalRandomParameter);
  std::copy(Random.begin(), Random.end(), Randoms_.begin());
  const int32_t IdLength = Message.ReadUInt8();
  if (IdLength > 32) RaiseAlert(adDecodeError, seInvalidMessage);
  TBytes SessionId = Message.ReadBytes(IdLength);
  // The hello that answers a retry request keeps the first one's session id
  // (RFC 8446 4.1.2), which the retry request echoed.
  if (SecondHello && SessionId != SessionInfo().SessionId)
    RaiseAlert(adIllegalParameter, seIllegalSessionIDParameter);
  SessionInfo().SessionId = std::move(SessionId);
  const int32_t SuitesLength = Message.ReadUInt16();
  if (SuitesLength == 0 || SuitesLength % 2 != 0 || SuitesLength > Message.GetRestCount())
    RaiseAlert(adDecodeError, seInvalidMessage);
  std::vector<TScSSLCipherAlgorithm> ClientSuites;
  std::vector<uint16_t> SuiteCodes;
  bool RenegotiationSignal = false;
  bool FallbackSignal = false;
  for (int32_t I = 0; I < SuitesLength / 2; ++I) {
    const uint16_t Code = Message.ReadUInt16();
    SuiteCodes.push_back(Code);
    if (Code == 0x00FF) RenegotiationSignal = true;  // TLS_EMPTY_RENEGOTIATION_INFO_SCSV
    if (Code == 0x5600) FallbackSignal = true;       // TLS_FALLBACK_SCSV (RFC 7507)
    ClientSuites.push_back(TCipherSuites::CodeToCipherAlgorithm(Code));
  }
  // A renegotiating client has the extension and never the signalling
  // suite (RFC 5746 3.7).
  if (Established_ && RenegotiationSignal) RaiseAlert(adHandshakeFailure, seRenegotiationDenied);
  // Any number of methods may be offered; only the null one is ever used.
  const int32_t Methods = Message.ReadUInt8();
  if (Methods == 0 || Methods > Message.GetRestCount()) RaiseAlert(adDecodeError, seInvalidMessage);
  bool NullOffered = false;
  for (int32_t I = 0; I < Methods; ++I) NullOffered |= Message.ReadUInt8() == 0;
  const bool OnlyNull = NullOffered && Methods == 1;
  ExtendedMasterSecret_ = false;
  SentGroups_ = SentKeyShare_ = SentSignatureAlgorithms_ = false;
  RecordLayer().SetMaxFragmentLength(ax::MaxFragmentLength);
  Hello.Clear();
  try {
    Hello.Decode(Message, ceServer);
  } catch (const EScError& E) {
    RaiseAlert(E.ErrorCode == seInvalidMessage ? adDecodeError : adIllegalParameter, E);
  } catch (const std::exception&) {
    RaiseAlert(adDecodeError, seInvalidMessage);
  }
  if (Message.GetRestCount() != 0) RaiseAlert(adDecodeError, seInvalidMessage);
  // What this server answers is decided afresh for every hello.
  Server.Remove<TTLSSupportedVersionsExtension>();
  Server.Remove<TTLSExtendedMasterSecretExtension>();
  Server.Remove<TTLSMaxFragmentLengthExtension>();
  Server.Remove<TTLSRecordSizeLimitExtension>();
  Server.Remove<TTLSPreSharedKeyExtension>();
  Server.Remove<TTLSSessionTicketExtension>();
  if (!SecondHello) Server.Remove<TTLSKeyShareExtension>();
  if (!Established_) Server.Remove<TTLSRenegotiationIndicationExtension>();
  TTLSRenegotiationIndicationExtension* ClientRenegotiation = nullptr;
  bool SizeLimitSeen = false;
  int32_t PeerRecordSizeLimit = 0;
  bool EarlyDataOffered = false;
  for (int32_t I = 0; I < Hello.Count(); ++I) {
    TTLSHelloExtension& E = Hello.Item(I);
    switch (E.GetExtensionType()) {
      case etSupportedVersions: {
        TScSSLProtocols Common;
        for (int P = spTls1; P <= spTls13; ++P)
          if (static_cast<TTLSSupportedVersionsExtension&>(E).Versions.Contains(TScSSLProtocol(P)) &&
              Options().Protocols.Contains(TScSSLProtocol(P)))
            Common.Include(TScSSLProtocol(P));
        if (Common.Empty()) RaiseAlert(adProtocolVersion, seNotAgreeOnProtocol);
        ClientProtocol_ = TScSSLVersionHelper::GetMaxProtocol(Common);
        break;
      }
      case etExtendedMasterSecret:
        if (Options().ExtendedMasterSecretMode != emsmDisable) ExtendedMasterSecret_ = true;
        break;
      case etMaxFragmentLength:
        if (!SizeLimitSeen) {
          auto& M = static_cast<TTLSMaxFragmentLengthExtension&>(E);
          RecordLayer().SetMaxFragmentLength(M.GetMaxFragmentLength());
          Server.FindOrCreate<TTLSMaxFragmentLengthExtension>().MaxFragmentLength =
              M.MaxFragmentLength;
        }
        break;
      case etRecordSizeLimit: {
        SizeLimitSeen = true;
        Server.Remove<TTLSMaxFragmentLengthExtension>();
        PeerRecordSizeLimit = static_cast<TTLSRecordSizeLimitExtension&>(E).RecordSizeLimit();
        if (Options().RecordSizeLimit > 0)
          Server.FindOrCreate<TTLSRecordSizeLimitExtension>().SetRecordSizeLimit(
              uint32_t(Options().RecordSizeLimit));
        break;
      }
      case etRenegotiationIndication:
        ClientRenegotiation = &static_cast<TTLSRenegotiationIndicationExtension&>(E);
        break;
      case etEarlyData: EarlyDataOffered = true; break;
      case etSignatureAlgorithms: SentSignatureAlgorithms_ = true; break;
      case etSupportedGroups: SentGroups_ = true; break;
      case etKeyShare: SentKeyShare_ = true; break;
      case etPreSharedKey:
        if (I != Hello.Count() - 1) RaiseAlert(adIllegalParameter, seInvalidMessage);
        break;
      default: break;
    }
  }
  TScSSLProtocol Protocol;
  if (!TScSSLVersionHelper::TryGetBestProtocol(Options().Protocols, ClientProtocol_, Protocol))
    RaiseAlert(adProtocolVersion, seNotAgreeOnProtocol);
  // A client that retries with a lower version says so; a server that could
  // have spoken a higher one refuses the downgrade (RFC 7507 3).
  if (FallbackSignal && Protocol < TScSSLVersionHelper::GetMaxProtocol(Options().Protocols))
    RaiseAlert(adInappropriateFallback, seNotAgreeOnProtocol);
  // SSL 3.0 in the legacy version never leads to TLS 1.3 (RFC 8446 D.5).
  if (Protocol == spTls13 && (Major < 3 || (Major == 3 && Minor == 0)))
    RaiseAlert(adProtocolVersion, seNotAgreeOnProtocol);
  SetProtocol(Protocol);
  // The client's record_size_limit counts the inner content type of TLS 1.3.
  if (PeerRecordSizeLimit > 0)
    RecordLayer().SetSendFragmentLength(std::min<int32_t>(
        PeerRecordSizeLimit - (Protocol == spTls13 ? 1 : 0), ax::MaxFragmentLength));
  // The hello that answers a retry request offers its pre-shared key anew,
  // bound to the first hello and the request as well: it is tried again.
  Abbreviated_ = false;
  if (!VersionFixed_ || SecondHello) Abbreviated_ = TryResumption(Message);
  if (Protocol == spTls13) {
    // A TLS 1.3 hello offers the null method alone (RFC 8446 4.1.2).
    if (!OnlyNull) RaiseAlert(adIllegalParameter, seVerifyCompressAlgFailed);
    if (SecondHello) {
      // The hello that answers a retry request is the first one again with
      // one share of the group asked for, and without early data (RFC 8446
      // 4.1.2). Its suites are the first's, or some of them (clients narrow
      // them to the one the retry request named), and that one among them:
      // a suite the first did not offer, or the named one left out, is
      // another hello.
      bool Narrowed = true;
      for (uint16_t Code : SuiteCodes)
        if (std::find(FirstHelloSuites_.begin(), FirstHelloSuites_.end(), Code) == FirstHelloSuites_.end())
          Narrowed = false;
      if (!Narrowed || std::find(ClientSuites.begin(), ClientSuites.end(), SessionInfo().CipherAlgorithm) ==
                           ClientSuites.end())
        RaiseAlert(adIllegalParameter, seVerifyEncAlgFailed);
      if (EarlyDataOffered)
        RaiseAlert(adIllegalParameter,
                   EScError("Unsupported extension: TTLSEarlyDataExtension", seUnsupportedExtension));
    }
    const auto* Name = Hello.Find<TTLSServerNameExtension>();
    std::vector<std::string> Names = Name ? Name->ServerNames : std::vector<std::string>();
    // Another name would be another hello, which a retry request does not
    // ask for.
    if (SecondHello && Names != FirstHelloServerNames_)
      RaiseAlert(adIllegalParameter, seWrongExtensionData);
    FirstHelloServerNames_ = std::move(Names);
    FirstHelloSuites_ = std::move(SuiteCodes);
    // Early data is never accepted: the extension goes unanswered and the
    // records the client sends before its second flight are skipped.
    if (EarlyDataOffered && !SecondHello) {
      SkippingEarlyData_ = true;
      EarlyDataBudget_ = MaxSkippedEarlyData;
    }
    Server.FindOrCreate<TTLSSupportedVersionsExtension>().SelectedVersion = spTls13;
    if (!SentSignatureAlgorithms_ || !SentGroups_ || !SentKeyShare_)
      RaiseAlert(adMissingExtension, seMissingExtension);
    // A client that offers a pre-shared key says in which modes it may be
    // used; without them the offer is malformed, not merely passed over
    // (RFC 8446 4.2.9).
    if (Hello.Find<TTLSPreSharedKeyExtension>() && !Hello.Find<TTLSPskKeyExchangeModesExtension>())
      RaiseAlert(adMissingExtension, seMissingExtension);
    ExtendedMasterSecret_ = false;
    Server.Remove<TTLSRenegotiationIndicationExtension>();
  } else {
    if (Protocol == spSsl3) ExtendedMasterSecret_ = false;  // SSL 3.0 has no such thing
    auto* Mine = Server.Find<TTLSRenegotiationIndicationExtension>();
    if (ClientRenegotiation || (RenegotiationSignal && !Mine && !VersionFixed_)) {
      if (Mine)
        Mine->StartRenegotiation();
      else
        Mine = &Server.FindOrCreate<TTLSRenegotiationIndicationExtension>();
      if (ClientRenegotiation)
        CheckRenegotiationInfo(*Mine, *ClientRenegotiation);
      else
        Mine->SecureRenegotiation = true;  // the signalling suite says as much as the extension
    } else if (Mine || VersionFixed_) {
      // A renegotiation without the extension is refused as RFC 5746 3.7
      // says, with the alert this version has for it.
      RaiseAlert(adHandshakeFailure, seRenegotiationDenied);
    }
    // A client that named the curves of RFC 8422 and sent point formats
    // must take uncompressed points (RFC 8422 5.1.2).
    if (const auto* Formats = Hello.Find<TTLSEllipticCurvePointFormatsExtension>();
        Formats && !Formats->Formats.Contains(ecpfUncompressed) && OffersCurve(Hello))
      RaiseAlert(adIllegalParameter, seWrongECPointFormat);
    if (Options().ExtendedMasterSecretMode == emsmRequire && !ExtendedMasterSecret_)
      RaiseAlert(adHandshakeFailure, seExtendedMasterSecretModeRequired);
    if (ExtendedMasterSecret_) Server.FindOrCreate<TTLSExtendedMasterSecretExtension>();
    // A session resumes only with the same kind of master secret, and only
    // an extended one.
    if (!ExtendedMasterSecret_ || TicketSession_.ExtendedMasterSecret != ExtendedMasterSecret_)
      Abbreviated_ = false;
  }
  // Only the null method is ever used, and the client must offer it.
  if (!NullOffered) RaiseAlert(adHandshakeFailure, seVerifyCompressAlgFailed);
  const TScSSLCipherAlgorithm Previous = SessionInfo().CipherAlgorithm;
  if (!SecondHello) ChooseSuite(ClientSuites);
  // An ECC suite before TLS 1.3 answers the client's point formats with the
  // one this server sends (RFC 8422 5.2).
  Server.Remove<TTLSEllipticCurvePointFormatsExtension>();
  if (Protocol != spTls13 && KeyExchangeKind(SessionInfo().CipherAlgorithm) == kekECDHE &&
      Hello.Find<TTLSEllipticCurvePointFormatsExtension>())
    Server.FindOrCreate<TTLSEllipticCurvePointFormatsExtension>().Formats = {ecpfUncompressed};
  if (VersionFixed_ && Protocol != spTls13) {
    if (SessionInfo().CipherAlgorithm != Previous)
      RaiseAlert(adHandshakeFailure, seVerifyEncAlgFailed);
    if (SessionInfo().ExtendedMasterSecret != ExtendedMasterSecret_)
      RaiseAlert(adHandshakeFailure, seExtendedMasterSecretModeRequired);
  }
  SessionInfo().Compression = csNone;
  SessionInfo().ExtendedMasterSecret = ExtendedMasterSecret_;
  if (Options().AfterClientHelloMessage) {
    bool Cancel = false;
    Options().AfterClientHelloMessage(Cancel);
    if (Cancel) RaiseAlert(adHandshakeFailure, seSSLNegotiationCommandFailed);
  }
}

bool TServerHandshakeLayer::TryResumption(THandshakeMessage& Message) {
  TTLSHelloExtensions& Hello = *Options().ClientHelloExtensions;
  TTLSHelloExtensions& Server = *Options().ServerHelloExtensions;
  const int64_t Now = GetLocalUnixTime();
  const uint32_t Lifetime = uint32_t(Options().EffectiveSessionTicketLifetime());
  TicketSession_.Clear();
  if (GetProtocol() != spTls13) {
    auto* Ticket = Hello.Find<TTLSSessionTicketExtension>();
    if (!Ticket) return false;
    if (Options().SessionTicketCount > 0) Server.FindOrCreate<TTLSSessionTicketExtension>();
    if (Ticket->Ticket.empty()) return false;
    TScNewSessionTicket T;
    T.Ticket = Ticket->Ticket;
    if (!DecodeTicketData(T, TicketSession_, Lifetime, Now, &Options().TicketEvents) ||
        TicketSession_.Protocol != GetProtocol())
      return false;
    Service().SetMasterSecret(TicketSession_.MasterSecret());
    return true;
  }
  auto* Psk = Hello.Count() > 0 ? dynamic_cast<TTLSPreSharedKeyExtension*>(
                                      &Hello.Item(Hello.Count() - 1))
                                : nullptr;
  if (!Psk) return false;
  if (auto* Modes = Hello.Find<TTLSPskKeyExchangeModesExtension>();
      !Modes || !Modes->Modes.Contains(kemPskWithECDHE))
    return false;
  // The binders list ends the hello: its length and one length byte and
  // binder per identity.
  int32_t BindersLength = 2;
  for (int32_t I = 0; I < Psk->Identities.Count(); ++I)
    BindersLength += 1 + int32_t(Psk->Identities.Item(I).Binder.size());
  const int32_t Start = Message.BodyStart() - HandshakeHeaderSize;
  const TBytes Whole(Message.Buffer().begin() + Start, Message.Buffer().begin() + Message.End());
  // Empty for a first hello; after a retry request the first hello's
  // message_hash and the request.
  const TBytes Before = Service().Transcript().Messages();
  WipeBytes(ResumptionPsk_);
  for (int32_t I = 0; I < Psk->Identities.Count(); ++I) {
    TScNewSessionTicket& Identity = Psk->Identities.Item(I);
    TScNewSessionTicket T;
    T.Ticket = Identity.Ticket;
    T.Lifetime = Identity.Lifetime;
    TicketSession_.Clear();
    if (!DecodeTicketData(T, TicketSession_, Lifetime, Now, &Options().TicketEvents) || TicketSession_.Protocol != spTls13)
      continue;
    const TScHashAlgorithm Hash = TCipherSuites::Definition(TicketSession_.CipherAlgorithm).Hash;
    // The suite is the one the retry request named: a key of another hash
    // cannot go with it.
    if (HelloRetryRequestSent_ &&
        Hash != TCipherSuites::Definition(SessionInfo().CipherAlgorithm).Hash)
      continue;
    TTls13KeySchedule Schedule(Hash);
    TBytes Key = Schedule.ResumptionPSK(TicketSession_.MasterSecret(), TicketSession_.TicketNonce);
    // The first identity this server can take is the one it selects; a
    // binder that does not verify for it says the hello was altered or the
    // client does not hold the key: the handshake ends there, it does not
    // fall back to a full one (RFC 8446 4.2.11).
    if (!TTls13KeySchedule::BinderMatches(Schedule.ExpectedBinder(Before, Whole, BindersLength, Key),
                                          Identity.Binder)) {
      WipeBytes(Key);
      TicketSession_.Clear();
      RaiseAlert(adDecryptError, seHashVerificationNotCorrespond);
    }
    ResumptionPsk_ = std::move(Key);
    auto& Selected = Server.FindOrCreate<TTLSPreSharedKeyExtension>();
    Selected.SelectedIdentity = uint16_t(I);
    return true;
  }
  TicketSession_.Clear();
  return false;
}

void TServerHandshakeLayer::SendNewSessionTicket() {
  TScSSLSessionInfo& Session = SessionInfo();
  const uint32_t Lifetime = uint32_t(Options().EffectiveSessionTicketLifetime());
  Out_.Reset(htNewSessionTicket);
  if (GetProtocol() == spTls13) {
    Session.SetMasterSecret(
        static_cast<TTls13HandshakeProtocol&>(Service()).Schedule().ResumptionMasterSecret());
    const auto T = EncodeTicket(Session, Lifetime, GetLocalUnixTime(), &Options().TicketEvents);
    Out_.WriteUInt32(T->Lifetime);
    Out_.WriteUInt32(T->AgeAdd);
    Out_.WriteVector8(T->Nonce);
    Out_.WriteVector16(T->Ticket);
    Out_.WriteUInt16(0);
    SendMessage(false);
    return;
  }
  Session.SetMasterSecret(Service().MasterSecret());
  const auto T = EncodeTicket(Session, Lifetime, GetLocalUnixTime(), &Options().TicketEvents);
  Out_.WriteUInt32(T->Lifetime);
  Out_.WriteVector16(T->Ticket);
  SendMessage();
}

void TServerHandshakeLayer::ChooseSuite(const std::vector<TScSSLCipherAlgorithm>& ClientSuites) {
  // The certificate comes first: the suite must suit its key.
  LoadLocalCertificates();
  TScCertificate* Certificate = GetLocalCertificate();
  const bool HaveKey = Certificate != nullptr;
  const TScAsymmetricAlgorithm KeyKind = HaveKey ? Certificate->GetKey()->Algorithm() : aaRSA;
  // An RSASSA-PSS key signs only (RFC 4055): no RSA key transport, and no
  // version before TLS 1.2, whose signatures are PKCS #1 v1.5.
  const bool PssKey = HaveKey && IsPssKeyCertificate(*Certificate);
  const auto& Allowed = Options().CipherSuites;
  const TScSSLProtocol Protocol = GetProtocol();
  // A suite whose key exchange needs a group the two sides do not share is
  // not a choice at all (RFC 8422 5.1.1, RFC 7919 4).
  const auto* Groups = Options().ClientHelloExtensions->Find<TTLSSupportedGroupsExtension>();
  const bool ECShared = ChooseECGroup(Groups, Options().NamedGroups, ECGroup_);
  DHEGroupPrime_ = DHEPrime(Groups, Options().NamedGroups);
  // A suite whose handshake the certificate signs needs a scheme the client
  // offered for that key; without one the client could not check the
  // signature, and the suite is passed over.
  const auto* Offered = Options().ClientHelloExtensions->Find<TTLSSignatureAlgorithmsExtension>();
  const bool CanSign =
      HaveKey && (Protocol < spTls12 || OfferedSignatureScheme(Offered, *Certificate, Protocol) != ssNone);
  bool Unsigned = false;  // a suite was passed over for want of a scheme
  TScSSLCipherAlgorithm Chosen = caNone;
  // A TLS 1.3 pre-shared key goes only with a suite of its own hash (RFC
  // 8446 4.2.11): the ticket's suite, else the client's first of that hash.
  const bool KeyTaken = Abbreviated_ && Protocol == spTls13;
  const TScSSLCipherAlgorithm Ticketed = TicketSession_.CipherAlgorithm;
  const TScHashAlgorithm KeyHash = KeyTaken ? TCipherSuites::Definition(Ticketed).Hash : haNone;
  TScSSLCipherAlgorithm ForKey = caNone;
  if (KeyTaken)
    for (TScSSLCipherAlgorithm S : ClientSuites)
      if (SuiteUsableIn(S, Protocol) && std::find(Allowed.begin(), Allowed.end(), S) != Allowed.end() &&
          TCipherSuites::Definition(S).Hash == KeyHash && (ForKey == caNone || S == Ticketed))
        ForKey = S;
  for (TScSSLCipherAlgorithm S : ClientSuites) {
    if (!SuiteUsableIn(S, Protocol) || std::find(Allowed.begin(), Allowed.end(), S) == Allowed.end())
      continue;
    const TScKeyExchangeKind Kind = KeyExchangeKind(S);
    if ((Kind == kekECDHE && !ECShared) || (Kind == kekDHE && !DHEGroupPrime_)) continue;
    TScAsymmetricAlgorithm Needed;
    if (SuiteKeyAlgorithm(S, Needed) && (!HaveKey || Needed != KeyKind)) continue;
    if (PssKey && (Kind == kekRSA || Protocol < spTls12)) continue;
    if (Kind == kekAnonymous) continue;
    if (Kind == kekTls13 && !HaveKey) continue;
    if ((Kind == kekDHE || Kind == kekECDHE || Kind == kekTls13) && !CanSign) {
      Unsigned = true;
      continue;
    }
    Chosen = S;
    break;
  }
  if (KeyTaken) {
    if (ForKey != caNone) {
      Chosen = ForKey;
    } else {
      // The key cannot be used: a full handshake, which selects no identity.
      Abbreviated_ = false;
      Options().ServerHelloExtensions->Remove<TTLSPreSharedKeyExtension>();
    }
  } else if (Abbreviated_) {
    // Below TLS 1.3 a session resumes with its own suite only.
    if (std::find(ClientSuites.begin(), ClientSuites.end(), Ticketed) != ClientSuites.end() &&
        SuiteUsableIn(Ticketed, Protocol))
      Chosen = Ticketed;
    else
      Abbreviated_ = false;
  }
  if (Chosen == caNone) {
    if (Unsigned) RaiseNoSchemeFits(*this, true);
    RaiseAlert(adHandshakeFailure, seVerifyEncAlgFailed);
  }
  SessionInfo().CipherAlgorithm = Chosen;
}

void TServerHandshakeLayer::SendServerHello() {
  const TScSSLProtocol Protocol = GetProtocol();
  Out_.Reset(htServerHello);
  const TScSSLVersionRec V = TScSSLVersionHelper::GetVersion(Protocol == spTls13 ? spTls12 : Protocol);
  Out_.WriteUInt8(V.Major);
  Out_.WriteUInt8(V.Minor);
  if (HelloRetryRequestSent_ && Protocol == spTls13 && !FinishedSent_ &&
      Options().ServerHelloExtensions->Find<TTLSKeyShareExtension>()->HelloRetryRequest) {
    const auto& R = TScLayersHelper::HelloRetryRequestRandom;
    std::copy(R.begin(), R.end(), Randoms_.begin() + 32);
  } else {
    const TBytes Time = GetUnixTimeBytes();
    std::copy(Time.begin(), Time.end(), Randoms_.begin() + 32);
    DefaultRandom->Random(Randoms_, 36, 28);
    const TScSSLProtocols P = Options().Protocols;
    const std::array<uint8_t, 8>* Sentinel = nullptr;
    if (P.Contains(spTls13) && Protocol == spTls12) Sentinel = &TScLayersHelper::DowngradeTls12;
    if ((P.Contains(spTls12) || P.Contains(spTls13)) && Protocol < spTls12)
      Sentinel = &TScLayersHelper::DowngradeTls11;
    if (Sentinel) std::copy(Sentinel->begin(), Sentinel->end(), Randoms_.begin() + 56);
  }
  Out_.WriteBuf(Randoms_.data() + 32, 32);
  if (!Abbreviated_ && Protocol != spTls13) SessionInfo().SessionId.clear();
  Out_.WriteVector8(SessionInfo().SessionId);
  TBytes Code(2);
  TCipherSuites::WriteCipherCode(SessionInfo().CipherAlgorithm, Code, 0);
  Out_.WriteBytes(Code);
  Out_.WriteUInt8(0);
  Options().ServerHelloExtensions->Encode(Out_, ceServer, Protocol);
  SendMessage();
  VersionFixed_ = true;
}

void TServerHandshakeLayer::SendServerKeyExchange() {
  const TScKeyExchangeKind Kind = KeyExchangeKind(SessionInfo().CipherAlgorithm);
  TScCertificate* Certificate = GetLocalCertificate();
  if (Kind == kekRSA) {
    if (!Certificate || !Certificate->GetKey()->IsPrivate())
      RaiseAlert(adHandshakeFailure, seCertificateMustBePrivate);
    return;
  }
  Out_.Reset(htServerKeyExchange);
  if (Kind == kekDHE) {
    if (!DHEGroupPrime_) RaiseAlert(adHandshakeFailure, seVerifyKeyExAlgFailed);
    DHP_ = std::make_unique<TBigInteger>(*DHEGroupPrime_);
    DHX_ = std::make_unique<TBigInteger>(DrawDHPrivate(*DHP_));
    const TBigInteger& G = FFDHE_GENERATOR();
    Out_.WriteVector16(DHP_->ToBytes());
    Out_.WriteVector16(G.ToBytes());
    Out_.WriteVector16(G.ModPow(*DHX_, *DHP_).ToBytes());
  } else {
    // The two enumerations share their order up to the finite-field groups.
    const TScECName Curve = TScECName(ECGroup_);
    ECKey_ = std::make_unique<TScKey>();
    ECKey_->GenerateEC(Curve);
    Out_.WriteUInt8(3);  // a named curve
    Out_.WriteUInt16(TScLayersHelper::NamedGroupCode(TScKExNamedGroupType(Curve)));
    TBytes Point;
    ECKey_->ECData().Crypto->EncodePoint(Point, ECKey_->ECData().PublicPoint.get());
    Out_.WriteVector8(Point);
  }
  Service().SignServerKeyExchange(Out_, Certificate);
  SendMessage();
}

void TServerHandshakeLayer::SendFlight12() {
  SendServerHello();
  if (Abbreviated_) {
    if (Options().ServerHelloExtensions->Find<TTLSSessionTicketExtension>()) SendNewSessionTicket();
    SendChangeCipherSpec();
    SendFinished();
    return;
  }
  std::vector<TScCertificate*> Mine = LocalCertificates();
  SendCertificate(&Mine);
  SendServerKeyExchange();
  if (Options().RequestClientCertificate) {
    Out_.Reset(htCertificateRequest);
    Service().WriteCertificateRequest(Out_, Options().CertificateAuthorities);
    SendMessage();
  }
  Out_.Reset(htServerHelloDone);
  SendMessage();
}

void TServerHandshakeLayer::SendFlight13() {
  TTLSHelloExtensions& Hello = *Options().ClientHelloExtensions;
  TTLSHelloExtensions& Server = *Options().ServerHelloExtensions;
  auto* Groups = Hello.Find<TTLSSupportedGroupsExtension>();
  auto* Shares = Hello.Find<TTLSKeyShareExtension>();
  if (!Groups || !Shares) RaiseAlert(adMissingExtension, seVerifyKeyExAlgFailed);
  // Only the groups TLS 1.3 defines, and among them only those the client
  // lists in supported_groups (RFC 8446 4.2.8: a share of a group it does not
  // list is illegal).
  const TScKExNamedGroupTypes Allowed = Tls13Groups(Options().NamedGroups);
  TScKExNamedGroupTypes Listed;
  for (int32_t I = 0; I < Groups->Count(); ++I) Listed.Include(Groups->Items(I));
  TScKeyShareEntry* ClientShare = nullptr;
  for (int32_t I = 0; I < Shares->Count(); ++I)
    if (!Listed.Contains(Shares->Groups(I))) RaiseAlert(adIllegalParameter, seIllegalKeyShareParameters);
  for (int32_t I = 0; I < Shares->Count() && !ClientShare; ++I)
    if (Allowed.Contains(Shares->Groups(I))) ClientShare = &Shares->Entry(I);
  TScKExNamedGroupType Group;
  const bool WasRetry = HelloRetryRequestSent_;
  // After a retry request the client sends one share, of the group asked for.
  if (WasRetry) {
    const auto* Asked = Server.Find<TTLSKeyShareExtension>();
    if (!Asked || Asked->Count() != 1 || Shares->EntriesRead() != 1 || Shares->Count() != 1 ||
        Shares->Groups(0) != Asked->Groups(0))
      RaiseAlert(adIllegalParameter, seVerifyKeyExAlgFailed);
  }
  if (ClientShare) {
    Group = ClientShare->Group;
    HelloRetryRequestSent_ = false;
  } else {
    if (WasRetry) RaiseAlert(adIllegalParameter, seVerifyKeyExAlgFailed);
    HelloRetryRequestSent_ = true;
    bool Found = false;
    for (int32_t I = 0; I < Groups->Count() && !Found; ++I)
      if (Allowed.Contains(Groups->Items(I))) {
        Group = Groups->Items(I);
        Found = true;
      }
    // No group in common: the parameters cannot be negotiated (RFC 8446 4.1.1).
    if (!Found) RaiseAlert(adHandshakeFailure, seVerifyKeyExAlgFailed);
  }
  auto& Mine = Server.FindOrCreate<TTLSKeyShareExtension>();
  if (Mine.Count() == 0)
    Mine.AddGroup(Group);
  else if (Mine.Groups(0) != Group)
    RaiseAlert(adIllegalParameter, seVerifyKeyExAlgFailed);
  Mine.HelloRetryRequest = HelloRetryRequestSent_;
  if (HelloRetryRequestSent_) {
    // A retry request takes no pre-shared key (RFC 8446 4.1.4): the client
    // offers it again in its second hello, where it is tried anew, and the
    // first hello becomes its message_hash.
    Server.Remove<TTLSPreSharedKeyExtension>();
    Abbreviated_ = false;
    Service().SaveTranscriptHash();
    Service().ReplaceTranscriptWithMessageHash();
  } else {
    // The early secret comes with the ServerHello that settles the
    // handshake, from the key it took.
    Service().DeriveEarlySecrets(Abbreviated_ ? ResumptionPsk_ : TBytes());
  }
  SendServerHello();
  SendChangeCipherSpec();
  if (HelloRetryRequestSent_) {
    ChangeCipherSpecSent_ = true;
    return;
  }
  TBytes Secret;
  try {
    if (Group >= kex_ffDHE2048) {
      if (!ClientShare->PublicValue) RaiseAlert(adIllegalParameter, seIllegalKeyShareParameters);
      Secret = FFDHSharedSecret(*ClientShare->PublicValue, *Mine.Entry(0).PrivateValue,
                                FFDHE_PRIME(TScFiniteFieldGroupType(Group - kex_ffDHE2048)));
    } else {
      if (!ClientShare->RemotePoint) RaiseAlert(adIllegalParameter, seIllegalKeyShareParameters);
      Secret = ECSharedSecret(*Mine.Entry(0).Key, *ClientShare->RemotePoint);
    }
  } catch (const EScAlertError&) {
    throw;
  } catch (const EScError& E) {
    RaiseAlert(adIllegalParameter, E.ErrorCode);
  }
  Service().DeriveHandshakeSecrets(Secret);
  WipeBytes(Secret);
  UpdateCipher(cpBoth);
  Out_.Reset(htEncryptedExtensions);
  Server.Encode(Out_, ceServer, spTls13);
  if (Out_.End() == Out_.BodyStart()) Out_.WriteUInt16(0);
  SendMessage();
  if (!Abbreviated_) {
    if (Options().RequestClientCertificate) {
      Out_.Reset(htCertificateRequest);
      Service().WriteCertificateRequest(Out_, Options().CertificateAuthorities);
      SendMessage();
    }
    std::vector<TScCertificate*> Certificates = LocalCertificates();
    SendCertificate(&Certificates);
    if (!Certificates.empty()) SendCertificateVerify(Certificates[0]);
  }
  SendFinished();
  Service().DeriveApplicationSecrets();
  UpdateCipher(cpLocal);
}

void TServerHandshakeLayer::ProcessClientKeyExchange(THandshakeMessage& Message) {
  const TScKeyExchangeKind Kind = KeyExchangeKind(SessionInfo().CipherAlgorithm);
  WipeBytes(PreMasterSecret_);
  if (Kind == kekDHE) {
    // dh_Yc holds one byte at least (RFC 5246 7.4.7.2).
    const int32_t Length = Message.ReadUInt16();
    if (Length == 0) RaiseAlert(adDecodeError, seInvalidMessage);
    const TBigInteger Yc = TBigInteger::CreateFromBytes(Message.ReadBytes(Length));
    try {
      PreMasterSecret_ = DHEPreMasterSecret(Yc, *DHX_, *DHP_);
    } catch (const EScError&) {
      RaiseAlert(adIllegalParameter, seIllegalKeyShareParameters);
    }
  } else if (Kind == kekECDHE) {
    const int32_t Length = Message.ReadUInt8();
    if (Length > Message.GetRestCount()) RaiseAlert(adDecodeError, seInvalidMessage);
    const TBytes Encoded = Message.ReadBytes(Length);
    try {
      const auto Point = ECKey_->ECData().Crypto->DecodePoint(Encoded, 0, Length);
      if (!Point) throw EScError(seIllegalKeyShareParameters);
      PreMasterSecret_ = ECSharedSecret(*ECKey_, *Point);
    } catch (const EScError&) {
      RaiseAlert(adIllegalParameter, seIllegalKeyShareParameters);
    }
  } else {
    // SSL 3.0 sends the encrypted block without a length in front.
    const TBytes Encrypted = Message.ReadBytes(
        GetProtocol() == spSsl3 ? Message.GetRestCount() : Message.ReadUInt16());
    TScCertificate* Certificate = GetLocalCertificate();
    if (!Certificate) RaiseAlert(adHandshakeFailure, seServerCertificateNotSpecified);
    PreMasterSecret_ = RSAPreMasterSecret(*Certificate->GetKey(), Encrypted, LegacyVersion_);
  }
}

void TServerHandshakeLayer::AfterMessage(TScHandshakeType ReceivedType) {
  switch (ReceivedType) {
    case htClientHello:
      if (IgnoredHello_) {
        State_ = htFinished;
        return;
      }
      if (GetProtocol() == spTls13) {
        SendFlight13();
      } else {
        SendFlight12();
      }
      return;
    case htClientKeyExchange:
      Service().ComputeMasterSecret(PreMasterSecret_);
      WipeBytes(PreMasterSecret_);
      return;
    case htFinished:
      if (GetProtocol() == spTls13) {
        UpdateCipher(cpRemote);
        Service().DeriveResumptionSecret();
        for (int32_t I = 0; I < Options().SessionTicketCount; ++I) SendNewSessionTicket();
      } else if (!FinishedSent_) {
        if (Options().SessionTicketCount > 0 &&
            Options().ServerHelloExtensions->Find<TTLSSessionTicketExtension>())
          SendNewSessionTicket();
        SendChangeCipherSpec();
        SendFinished();
      }
      SetNegotiating(false);
      ClearSecrets();
      ClearTranscript();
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
