#include "security/tls/ScSSLClient.h"

#include <algorithm>
#include <climits>
#include <memory>
#include <mutex>
#include <typeinfo>

#include "rtl/Exceptions.h"
#include "rtl/SysUtils.h"
#include "rtl/Threads.h"
#include "security/base/ScThread.h"
#include "security/keys/ScKey.h"
#include "security/keys/ScStorage.h"
#include "security/tls/ScClientHandshakeLayer.h"

namespace ax {

TScSSLClient::TScSSLClient()
    : ProxyOptions_(std::make_unique<TProxyOptions>()),
      HttpOptions_(std::make_unique<THttpOptions>()),
      SecurityOptions_(std::make_unique<TScSSLSecurityOptions>(&ClientHelloExtensions_)),
      CipherSuites_(std::make_unique<TScSSLCipherSuites>(this)) {
  SetDefaultCipherSuites(*CipherSuites_, false);
  // Editing the suites of a secure connection is refused like any setter.
  CipherSuites_->OnChanged = TMethod<void(TObject*)>([this](TObject*) { CheckNotConnected(); }, this);
}

TScSSLClient::~TScSSLClient() {
  try {
    SetConnected(false);
  } catch (const std::exception&) {
  }
  RemoveAsyncMethod(TScAsyncMethod(this, &TScSSLClient::DeliverAsyncReceive));
  Socket_.reset();
}

void TScSSLClient::CheckInactive() {
  if (GetConnected()) throw EScError(seClientOpened);
}

void TScSSLClient::CheckNotConnected() {
  if (GetConnected() && GetIsSecure()) throw EScError(seClientOpened);
}

void TScSSLClient::AssignTo(TScSSLClient& Target) const {
  if (&Target == this) return;
  Target.SetBindAddress(BindAddress_);
  Target.SetHostName(HostName_);
  Target.SetPort(Port_);
  Target.SetTimeout(Timeout_);
  Target.SetIPVersion(IPVersion_);
  Target.SetCipherSuites(*CipherSuites_);
  Target.SetCompression(Compression_);
  Target.SetProtocols(Protocols_);
  Target.SetDisableInsertEmptyFragment(DisableInsertEmptyFragment_);
  Target.SetDisableCloseSocketOnShutdownAlert(DisableCloseSocketOnShutdownAlert_);
  Target.SetMinDHKeyLength(MinDHKeyLength_);
  Target.SetEventsCallMode(EventsCallMode_);
  Target.SetStorage(Storage_);
  Target.SetCertName(CertName_);
  Target.SetCACertName(CACertName_);
  Target.SetClientCertificate(ClientCertificate_);
  Target.SetClientCertificateIssuers(ClientCertificateIssuers_);
  Target.SetCACertificate(CACertificate_);
  Target.SetProxyOptions(*ProxyOptions_);
  Target.SetHttpOptions(*HttpOptions_);
  Target.SetSecurityOptions(*SecurityOptions_);
}

void TScSSLClient::AssignOptions(const TScSSLClientOptions& Options) {
  CheckNotConnected();
  SetCipherSuites(Options.CipherSuites());
  SetProtocols(Options.Protocols);
  SetStorage(Options.Storage);
  SetCertName(Options.ClientCertificateName);
  SetCACertName(Options.CACertificateName);
  TScSSLSecurityOptions& S = *SecurityOptions_;
  S.AllowLoadCRLByHttp = Options.AllowLoadCRLByHttp;
  S.DisableCRLValidation = Options.DisableCRLValidation;
  S.IgnoreServerCertificateConstraints = Options.IgnoreServerCertificateConstraints;
  S.IgnoreServerCertificateInsecurity = Options.IgnoreServerCertificateInsecurity;
  S.IgnoreServerCertificateValidity = Options.IgnoreServerCertificateValidity;
  S.TrustSelfSignedCertificate = Options.TrustSelfSignedCertificate;
  S.TrustServerCertificate = Options.TrustServerCertificate;
  S.TrustStorageCertificates = Options.TrustStorageCertificates;
  S.UseClientInitiatedRenegotiation = Options.UseClientInitiatedRenegotiation;
  S.ServerName = Options.ServerName;
  S.SetUseSecureSessionResumption(Options.UseSecureSessionResumption);
  DisableInsertEmptyFragment_ = Options.DisableInsertEmptyFragment;
  OnServerCertificateValidation = Options.OnServerCertificateValidation;
  // Every extension the options carry replaces (or joins) the client's own
  // of the same class; the others stay where they are.
  const TTLSHelloExtensions& From = Options.HelloExtensions();
  auto IndexOfClass = [](const TTLSHelloExtensions& List, const TTLSHelloExtension& E) {
    for (int32_t I = 0; I < List.Count(); ++I)
      if (typeid(List.Item(I)) == typeid(E)) return I;
    return int32_t(-1);
  };
  TTLSHelloExtensions Merged;
  for (int32_t I = 0; I < ClientHelloExtensions_.Count(); ++I) {
    const TTLSHelloExtension& Mine = ClientHelloExtensions_.Item(I);
    const int32_t J = IndexOfClass(From, Mine);
    Merged.Add(J >= 0 ? From.Item(J).Clone() : Mine.Clone());
  }
  for (int32_t I = 0; I < From.Count(); ++I)
    if (IndexOfClass(Merged, From.Item(I)) < 0) Merged.Add(From.Item(I).Clone());
  ClientHelloExtensions_.Assign(Merged);
}

// ---------------------------------------------------------------------------
// Connection

void TScSSLClient::Connect(TScCancellationToken* Cancel) {
  if (GetConnected()) return;
  if (BeforeConnect) BeforeConnect(this);
  InternalConnect(Cancel);
  if (AfterConnect) AfterConnect(this);
}

void TScSSLClient::Disconnect() { SetConnected(false); }

bool TScSSLClient::GetConnected() { return Socket_ && Socket_->GetConnected(); }

void TScSSLClient::SetConnected(bool Value) {
  if (GetConnected() == Value) return;
  if (Value) {
    Connect();
  } else {
    if (BeforeDisconnect) BeforeDisconnect(this);
    InternalDisconnect();
  }
}

void TScSSLClient::InternalConnect(TScCancellationToken* Cancel) {
  if (Trim(HostName_).empty()) throw EScError(seWrongHostname);
  if (Port_ == 0) throw EScError(seWrongPort);
  Prepare();
  auto Socket = std::make_unique<TSecureSocket>(HttpOptions_.get(), ProxyOptions_.get(), std::string(),
                                                HostName_, Port_, IPVersion_, AsyncReceive_);
  Socket->SetTimeout(Timeout_);
  Socket->SetOnClose(TMethod<void(TObject*)>(this, &TScSSLClient::SocketClosed));
  if (!BindAddress_.empty()) Socket->SetBindAddress(BindAddress_);
  Socket->Connect(Cancel);
  if (OnAsyncReceive_) Socket->SetOnAsyncReceive([this] { ReceiveRelay(); });
  Socket_ = std::move(Socket);
}

void TScSSLClient::Prepare() {
  // Settings under which no hello can be made fail here, before anything
  // is connected; empty ones are refused when TLS starts.
  if (!Protocols_.Empty() && CipherSuites_->Count() > 0)
    CheckOfferableProtocols(Protocols_, CipherSuites_->ToArray());
  CheckCertificates();
  if (ClientCertificate_ && !ClientCertificate_->GetKey()->IsPrivate())
    throw EScError(seCertificateMustBePrivate);
  if (EventsCallMode_ == ecAsynchronous && OnAsyncReceive_) StartAsyncEventProcessor();
  Socket_.reset();
}

void TScSSLClient::InternalDisconnect() {
  if (!Socket_) return;
  if (GetConnected()) Socket_->Shutdown();
  Socket_->Close();
}

void TScSSLClient::SocketClosed(TObject*) {
  if (AfterDisconnect) AfterDisconnect(this);
}

bool TScSSLClient::GetIsSecure() { return Socket_ && Socket_->GetIsSecure(); }

void TScSSLClient::BuildOptions(TScSecurityOptions& O, std::unique_ptr<TScCertificate>& StorageCA) {
  const TScSSLSecurityOptions& S = *SecurityOptions_;
  if (!S.ServerName.empty()) {
    auto& Names = ClientHelloExtensions_.FindOrCreate<TTLSServerNameExtension>().ServerNames;
    if (std::find(Names.begin(), Names.end(), S.ServerName) == Names.end())
      Names.push_back(S.ServerName);
  }
  O.ConnectionEnd = ceClient;
  O.Protocols = Protocols_;
  O.CipherSuites = CipherSuites_->ToArray();
  O.Compression = Compression_;
  O.IgnoreServerCertificateConstraints = S.IgnoreServerCertificateConstraints;
  O.IgnoreServerCertificateInsecurity = S.IgnoreServerCertificateInsecurity;
  O.IgnoreServerCertificateValidity = S.IgnoreServerCertificateValidity;
  O.TrustSelfSignedCertificate = S.TrustSelfSignedCertificate;
  O.TrustServerCertificate = S.TrustServerCertificate;
  O.UseClientInitiatedRenegotiation = S.UseClientInitiatedRenegotiation;
  O.AllowRenegotiation = S.AllowRenegotiation;
  O.ClientHelloExtensions = &ClientHelloExtensions_;
  O.ServerHelloExtensions = &ServerHelloExtensions_;
  O.DisableInsertEmptyFragment = DisableInsertEmptyFragment_;
  O.DisableCloseSocketOnShutdownAlert = DisableCloseSocketOnShutdownAlert_;
  O.MinDHKeyLength = MinDHKeyLength_;
  O.AsyncReceive = AsyncReceive_;
  O.AsyncNegotiate = AsyncReceive_;
  // A time-out of 0 or below is no limit, as the socket takes it.
  O.Timeout = Timeout_ > 0 && Timeout_ < 2147484 ? Timeout_ * 1000 : INT32_MAX;
  O.SessionInfo = SessionInfo_.get();
  if (SessionInfo_ && SessionInfo_->Protocol != spTls13 && !S.GetUseSecureSessionResumption())
    SessionInfo_->SetEnabled(false);
  O.CACertificate = CACertificate_;
  if (Storage_) {
    if (!CertName_.empty() || !CACertName_.empty()) {
      // The handshake trusts a copy of the storage's CA, which lives as long
      // as the socket's options point to it: the storage's certificate lives
      // only as long as its list, which another thread may let go of
      // meanwhile (a storage made read-only or given another folder does),
      // or may remove from the list. The list is held while the
      // certificates are looked at and copied, and locked so that they are
      // not removed halfway (the list before its item, as everywhere).
      const std::shared_ptr<TScCertificateList> List = Storage_->HeldCertificates();
      std::lock_guard<THandoverLock> G(List->Lock());
      if (!CertName_.empty()) {
        TScCertificate* Named = List->FindCertificate(CertName_);
        if (Named && !Named->GetKey()->IsPrivate()) throw EScError(seCertificateMustBePrivate);
      }
      if (!CACertName_.empty())
        if (TScCertificate* CA = List->FindCertificate(CACertName_)) {
          // The copy carries the name the CA was found by: the validation
          // handler sees it as the storage's certificate, as it sees one
          // given as an object.
          StorageCA = CopyCertificateWithKey(*CA);
          StorageCA->SetName(CA->Name());
        }
    }
    if (StorageCA) O.CACertificate = StorageCA.get();
    if (S.TrustStorageCertificates) O.TrustedStorage = Storage_;
  }
  if (Storage_ || ClientCertificate_) {
    O.OnCertificateRequest = [this](const TScDistinguishedNameList* Authorities,
                                    TScCertificateList* List) {
      // A storage's certificate is chosen and copied while the storage's
      // list is held and locked, as the CA is.
      const std::shared_ptr<TScCertificateList> Stored = Storage_ ? Storage_->HeldCertificates() : nullptr;
      std::unique_lock<THandoverLock> G;
      if (Stored) G = std::unique_lock<THandoverLock>(Stored->Lock());
      TScCertificate* Mine = SelectClientCertificate(Stored.get(), Authorities);
      if (!Mine) return;
      std::unique_ptr<TScCertificate> Copy = CopyCertificateWithKey(*Mine);
      const bool Given = Mine == ClientCertificate_;
      if (G.owns_lock()) G.unlock();
      List->Add(Copy, false);
      // The certificate set without a storage goes with its issuers.
      if (Given)
        for (TScCertificate* Issuer : ClientCertificateIssuers_) {
          std::unique_ptr<TScCertificate> IssuerCopy = CopyCertificateWithKey(*Issuer);
          List->Add(IssuerCopy, false);
        }
    };
  }
  // Revocation lists come from the storage's lists and the process-wide
  // one, by address or by issuer and key, or a download, else from the
  // client's own event (which sees the client as its sender); switched off,
  // revocation is not checked.
  if (!S.DisableCRLValidation) {
    const bool Download = S.AllowLoadCRLByHttp;
    const TScObtainCRLEvent Own(
        [this](TObject*, const TScGeneralNames* Point, bool Update, TScCRL*& CRL) {
          if (OnObtainCRL) OnObtainCRL(this, Point, Update, CRL);
        },
        this);
    O.OnObtainCRL = TScObtainCRLEvent(
        [this, Download, Own](TObject* Certificate, const TScGeneralNames* Point, bool Update, TScCRL*& CRL) {
          // Asked afresh: a storage rebuilds its lists after a change. The
          // list is held while it is searched: another thread may let go of
          // it meanwhile.
          const std::shared_ptr<TScCRLList> Kept = Storage_ ? Storage_->HeldCRLs() : nullptr;
          TScCRLList::ObtainCRL(Certificate, Kept.get(), Download, ProxyOptions_.get(), Point, Own, Update, CRL);
        },
        this);
  }
  if (OnServerCertificateValidation) {
    O.OnRemoteCertificateValidation = [this](TScCertificate* Leaf,
                                             const std::vector<TScCertificate*>& Chain,
                                             TScCertificateStatusSet& Status) {
      OnServerCertificateValidation(this, Leaf, Chain, Status);
    };
  }
}

void TScSSLClient::SetIsSecure(bool Value) {
  if (!Socket_) throw EScError(seClientClosed);
  if (Socket_->GetIsSecure() == Value) return;
  if (Value) {
    TScSecurityOptions O;
    std::unique_ptr<TScCertificate> StorageCA;
    BuildOptions(O, StorageCA);
    // Each connection's handshake writes into a copy of the extensions the
    // caller set: what it adds and changes there (its key share with a
    // fresh key pair and the GREASE value drawn for it, the group a retry
    // request asked for, the server's cookie, the defaults) belongs to that
    // connection. The next one starts again from the caller's list, so
    // that no ephemeral key serves two connections and no retry state is
    // offered to a server that never asked for it.
    auto Hello = std::make_unique<TTLSHelloExtensions>();
    Hello->Assign(ClientHelloExtensions_);
    O.ClientHelloExtensions = Hello.get();
    // Only a socket over a transport has a reader of its own in the
    // background; over caller events the reads come from the caller.
    if (!TransportSocket()) O.AsyncReceive = O.AsyncNegotiate = false;
    Socket_->SetOptions(O);
    // The socket's options point to the new copies of the storage's CA and
    // of the extensions from now on; the ones they pointed to before may go.
    StorageCACertificate_ = std::move(StorageCA);
    ConnectionHelloExtensions_ = std::move(Hello);
  }
  Socket_->SetIsSecure(Value);
}

void TScSSLClient::Renegotiate() {
  if (GetConnected() && GetIsSecure()) Socket_->Renegotiate();
}

TScSSLSessionInfo* TScSSLClient::GetSessionInfo() {
  return Socket_ ? Socket_->GetSessionInfo() : nullptr;
}

void TScSSLClient::SetSessionInfo(const TScSSLSessionInfo* Info) {
  if (!Info) throw EScError(seInvalidInputArgs);
  if (!SessionInfo_) SessionInfo_ = std::make_unique<TScSSLSessionInfo>();
  if (Info != SessionInfo_.get()) SessionInfo_->Assign(*Info);
  SessionInfo_->SetEnabled(true);
  // The client's protocols and suites stay as they were set: the session is
  // offered only when its own are among them (a full handshake otherwise).
  DisableInsertEmptyFragment_ = SessionInfo_->DisableInsertEmptyFragment;
  if (SessionInfo_->Protocol == spTls13) return;
  SecurityOptions_->SetUseSecureSessionResumption(true);
  auto* Ticket = ClientHelloExtensions_.Find<TTLSSessionTicketExtension>();
  if (!Ticket) throw EScError(seMissingExtension);
  Ticket->Ticket = SessionInfo_->Tickets().Count() > 0 ? SessionInfo_->Tickets().Item(0).Ticket : TBytes();
}

void TScSSLClient::CopySessionFrom(TScSSLClient* Source) {
  if (!Source) throw EScError(seInvalidInputArgs);
  TScSSLSessionInfo* Info = Source->GetSessionInfo();
  if (!Info) throw EScError(seSourceConnectionNotSecure);
  if (Info->Protocol == spTls13) {
    if (Info->Tickets().Count() == 0) throw EScError(seSourceSessionTicketAbsent);
  } else if (!Source->ClientHelloExtensions_.Find<TTLSSessionTicketExtension>() &&
             Info->SessionId.empty()) {
    throw EScError(seSourceSessionTicketAbsent);
  }
  SetSessionInfo(Info);
}

std::shared_ptr<const Exception> TScSSLClient::GetLastError() {
  return Socket_ ? Socket_->GetLastError() : nullptr;
}

TScCertificate* TScSSLClient::GetRemoteCertificate() {
  return Socket_ ? Socket_->GetRemoteCertificate() : nullptr;
}

TSecureSocket* TScSSLClient::TransportSocket() const {
  return dynamic_cast<TSecureSocket*>(Socket_.get());
}

std::string TScSSLClient::GetLocalAddress() {
  return TransportSocket() ? TransportSocket()->GetLocalAddress() : std::string();
}
int32_t TScSSLClient::GetLocalPort() { return TransportSocket() ? TransportSocket()->GetLocalPort() : 0; }
std::string TScSSLClient::GetRemoteAddress() {
  return TransportSocket() ? TransportSocket()->GetRemoteAddress() : std::string();
}
int32_t TScSSLClient::GetRemotePort() { return TransportSocket() ? TransportSocket()->GetRemotePort() : 0; }

bool TScSSLClient::SetSocketOption(int32_t Level, int32_t OptName, int32_t Value) {
  return GetConnected() && TransportSocket() && TransportSocket()->SetSocketOption(Level, OptName, Value);
}

// ---------------------------------------------------------------------------
// Data

// A session the background reader ended on a failure is read once more:
// the read raises that failure, never a clean end of the data.
bool TScSSLClient::CanRead() {
  return Socket_ && (Socket_->GetConnected() || Socket_->GetAvailable() > 0 || Socket_->HasPendingFailure());
}

int32_t TScSSLClient::ReadBuffer(TBytes& Data, int32_t Offset, int32_t Count) {
  return CanRead() ? Socket_->Read(Data, Offset, Count) : 0;
}

int32_t TScSSLClient::ReadNoWait(TBytes& Data, int32_t Offset, int32_t Count) {
  return CanRead() ? Socket_->ReadNoWait(Data, Offset, Count) : 0;
}

int32_t TScSSLClient::WriteBuffer(const TBytes& Data, int32_t Offset, int32_t Count) {
  return GetConnected() ? Socket_->Write(Data, Offset, Count) : 0;
}

bool TScSSLClient::WaitForData(int32_t Milliseconds) {
  return CanRead() && Socket_->WaitForData(Milliseconds);
}

size_t TScSSLClient::GetAvailable() { return CanRead() ? Socket_->GetAvailable() : 0; }

// ---------------------------------------------------------------------------
// Events

void TScSSLClient::SetOnAsyncReceive(std::function<void(TScSSLClient* Sender)> Value) {
  const bool Had = bool(OnAsyncReceive_);
  if (!Had && !Value) return;
  if (Value && EventsCallMode_ == ecAsynchronous && GetConnected()) StartAsyncEventProcessor();
  OnAsyncReceive_ = std::move(Value);
  if (Socket_) {
    if (OnAsyncReceive_)
      Socket_->SetOnAsyncReceive([this] { ReceiveRelay(); });
    else
      Socket_->SetOnAsyncReceive(nullptr);
  }
}

void TScSSLClient::ReceiveRelay() {
  if (!OnAsyncReceive_) return;
  switch (EventsCallMode_) {
    case ecAsynchronous:
      QueueAsyncMethod(TScAsyncMethod(this, &TScSSLClient::DeliverAsyncReceive));
      break;
    case ecSynchronous:
      TThread::Synchronize([this] { DeliverAsyncReceive(); });
      break;
    case ecDirectly:
      DeliverAsyncReceive();
      break;
  }
}

void TScSSLClient::DeliverAsyncReceive() {
  try {
    if (OnAsyncReceive_) OnAsyncReceive_(this);
  } catch (const EAbort&) {
  } catch (const Exception& E) {
    if (OnAsyncError) OnAsyncError(this, E);
    if (EventsCallMode_ == ecDirectly) throw;
  }
}

// ---------------------------------------------------------------------------
// Setters

void TScSSLClient::SetBindAddress(const std::string& Value) {
  if (Value == BindAddress_) return;
  CheckInactive();
  BindAddress_ = Trim(Value);
}

void TScSSLClient::SetHostName(const std::string& Value) {
  // Compared before trimming: the same padded text again counts as a change.
  if (Value == HostName_) return;
  CheckInactive();
  HostName_ = Trim(Value);
}

void TScSSLClient::SetPort(int32_t Value) {
  if (Value == Port_) return;
  CheckInactive();
  Port_ = Value;
}

void TScSSLClient::SetTimeout(int32_t Value) {
  if (Value == Timeout_) return;
  Timeout_ = Value;
  if (Socket_) Socket_->SetTimeout(Value);
}

void TScSSLClient::SetIPVersion(TIPVersion Value) {
  if (Value == IPVersion_) return;
  CheckInactive();
  IPVersion_ = Value;
}

void TScSSLClient::SetProxyOptions(const TProxyOptions& Value) {
  CheckInactive();
  if (&Value != ProxyOptions_.get()) ProxyOptions_->Assign(&Value);
}

void TScSSLClient::SetHttpOptions(const THttpOptions& Value) {
  CheckInactive();
  if (&Value != HttpOptions_.get()) HttpOptions_->Assign(&Value);
}

void TScSSLClient::SetSecurityOptions(const TScSSLSecurityOptions& Value) {
  CheckNotConnected();
  SecurityOptions_->Assign(Value);
}

void TScSSLClient::SetCipherSuites(const TScSSLCipherSuites& Value) {
  if (&Value == CipherSuites_.get()) return;
  CheckNotConnected();
  CipherSuites_->Assign(&Value);
}

void TScSSLClient::SetCompression(TScCompression Value) {
  if (Value == Compression_) return;
  CheckNotConnected();
  Compression_ = Value;
}

void TScSSLClient::SetProtocols(TScSSLProtocols Value) {
  if (Value == Protocols_) return;
  CheckNotConnected();
  Protocols_ = Value;
}

void TScSSLClient::SetDisableInsertEmptyFragment(bool Value) {
  if (Value == DisableInsertEmptyFragment_) return;
  CheckNotConnected();
  DisableInsertEmptyFragment_ = Value;
}

void TScSSLClient::SetDisableCloseSocketOnShutdownAlert(bool Value) {
  if (Value == DisableCloseSocketOnShutdownAlert_) return;
  DisableCloseSocketOnShutdownAlert_ = Value;
  if (Socket_) Socket_->Options().DisableCloseSocketOnShutdownAlert = Value;
}

void TScSSLClient::SetMinDHKeyLength(int32_t Value) {
  if (Value == MinDHKeyLength_) return;
  CheckNotConnected();
  MinDHKeyLength_ = Value;
}

void TScSSLClient::SetAsyncReceive(bool Value) {
  if (Value == AsyncReceive_) return;
  CheckInactive();
  AsyncReceive_ = Value;
}

void TScSSLClient::SetEventsCallMode(TScEventCallMode Value) {
  if (Value == EventsCallMode_) return;
  CheckInactive();
  EventsCallMode_ = Value;
}

void TScSSLClient::CheckCertificates() {
  if (CACertName_.empty() && CertName_.empty()) return;
  if (!Storage_) throw EScError(seStorageNoSet);
  // The storage's list is held and locked while its certificates are
  // loaded and looked at: another thread may let go of it or remove them
  // meanwhile (the list before its item, as everywhere).
  const std::shared_ptr<TScCertificateList> List = Storage_->HeldCertificates();
  std::lock_guard<THandoverLock> G(List->Lock());
  if (!CACertName_.empty())
    if (TScCertificate* CA = List->FindCertificate(CACertName_)) CA->SetReady(true);
  if (!CertName_.empty()) {
    if (TScCertificate* Mine = List->FindCertificate(CertName_)) {
      Mine->SetReady(true);
      if (!Mine->GetKey()->IsPrivate()) throw EScError(seCertificateMustBePrivate);
    }
  }
}

TScCertificate* TScSSLClient::SelectClientCertificate(TScCertificateList* List,
                                                      const TScDistinguishedNameList* Authorities) {
  if (!List) return ClientCertificate_;
  if (!CertName_.empty()) {
    TScCertificate* Named = List->FindCertificate(CertName_);
    return Named && Named->GetKey()->IsPrivate() ? Named : nullptr;
  }
  // A server that names no authorities (TLS 1.3 leaves them out as a rule)
  // takes any: the first certificate that can sign.
  if (!Authorities || Authorities->Count() == 0) {
    for (int32_t I = 0; I < List->GetCount(); ++I)
      if (List->GetCertificate(I)->GetKey()->IsPrivate()) return List->GetCertificate(I);
    return ClientCertificate_;
  }
  for (int32_t A = 0; A < Authorities->Count(); ++A)
    for (int32_t I = 0; I < List->GetCount(); ++I) {
      TScCertificate* C = List->GetCertificate(I);
      if (C->GetIssuerName()->IsEqual(Authorities->GetName(A)) && C->GetKey()->IsPrivate()) return C;
    }
  return ClientCertificate_;
}

void TScSSLClient::SetStorage(TScStorage* Value) {
  if (Value == Storage_) return;
  // Another storage may hold other certificates: the session ends first.
  if (Storage_ && GetConnected()) Disconnect();
  Storage_ = Value;
}

void TScSSLClient::SetCertName(const std::string& Value) {
  if (Value == CertName_) return;
  CheckNotConnected();
  CertName_ = Value;
}

void TScSSLClient::SetCACertName(const std::string& Value) {
  if (Value == CACertName_) return;
  CheckNotConnected();
  CACertName_ = Value;
}

void TScSSLClient::SetClientCertificate(TScCertificate* Value) {
  if (Value == ClientCertificate_) return;
  CheckNotConnected();
  ClientCertificate_ = Value;
}

void TScSSLClient::SetClientCertificateIssuers(std::vector<TScCertificate*> Value) {
  if (Value == ClientCertificateIssuers_) return;
  CheckNotConnected();
  ClientCertificateIssuers_ = std::move(Value);
}

void TScSSLClient::SetCACertificate(TScCertificate* Value) {
  if (Value == CACertificate_) return;
  CheckNotConnected();
  CACertificate_ = Value;
}

}  // namespace ax

namespace ax {

void TScSSLClientUtils::AttachVio(TScSSLClient* Client, TCRVio* Vio) {
  if (!Client || !Vio) throw EScError(seInvalidInputArgs);
  Client->Prepare();
  auto Socket = std::make_unique<TSecureSocket>(Vio, true);
  Socket->SetTimeout(Client->Timeout_);
  Socket->SetOnClose(TMethod<void(TObject*)>(Client, &TScSSLClient::SocketClosed));
  if (Client->OnAsyncReceive_) Socket->SetOnAsyncReceive([Client] { Client->ReceiveRelay(); });
  Client->Socket_ = std::move(Socket);
}

void TScSSLClientUtils::AttachEvents(
    TScSSLClient* Client, std::function<int32_t(uint8_t* Buffer, int32_t Count)> OnReceiveDataFromSource,
    std::function<void(const uint8_t* Buffer, int32_t Count)> OnSendDataToTarget) {
  if (!Client) throw EScError(seInvalidInputArgs);
  Client->Prepare();
  auto Connection = std::make_unique<TSecureConnection>();
  Connection->SetTimeout(Client->Timeout_);
  Connection->OnReceiveDataFromSource = std::move(OnReceiveDataFromSource);
  Connection->OnSendDataToTarget = std::move(OnSendDataToTarget);
  Connection->OnClose = [Client] { Client->SocketClosed(nullptr); };
  if (Client->OnAsyncReceive_) Connection->SetOnAsyncReceive([Client] { Client->ReceiveRelay(); });
  Connection->Connect();
  Client->Socket_ = std::move(Connection);
}

}  // namespace ax
