// The TLS client component: connection settings (host, port, proxy,
// time-out) and TLS settings (versions, suites, trust rules) as properties;
// a secure socket is opened on connect, TLS is switched on when told, and
// data arrival and failures are reported through events delivered in a
// chosen thread mode.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "security/base/ScUtils.h"
#include "security/tls/ScSSLClientOptions.h"
#include "security/tls/ScSecureSocket.h"

namespace ax {

class TScSSLClient : public TObject {
  AX_CLASS(TScSSLClient, TObject)
 public:
  TScSSLClient();
  TScSSLClient(const TScSSLClient&) = delete;
  TScSSLClient& operator=(const TScSSLClient&) = delete;
  // Disconnects (failures swallowed) and drops queued deliveries.
  ~TScSSLClient() override;

  // Copies onto Target through its setters (and so under their checks) the
  // connection and TLS settings; events, extension lists, the receive switch
  // and the session are not copied.
  void AssignTo(TScSSLClient& Target) const;
  // Takes a published option set (the HTTP and WebSocket clients' SSLOptions).
  void AssignOptions(const TScSSLClientOptions& Options);

  // Connection.
  void Connect(TScCancellationToken* Cancel = nullptr);
  void Disconnect();
  bool GetConnected();
  void SetConnected(bool Value);
  bool GetIsSecure();
  // On: the handshake runs over the open connection with options built from
  // the client's settings. seClientClosed without a connection.
  void SetIsSecure(bool Value);
  void Renegotiate();
  TScSSLSessionInfo* GetSessionInfo();
  // The next handshake resumes this session (a copy is kept) when its
  // protocol and suite are among the client's; the settings stay as set.
  void SetSessionInfo(const TScSSLSessionInfo* Info);
  void CopySessionFrom(TScSSLClient* Source);
  std::shared_ptr<const Exception> GetLastError();
  TScCertificate* GetRemoteCertificate();
  std::string GetLocalAddress();
  int32_t GetLocalPort();
  std::string GetRemoteAddress();
  int32_t GetRemotePort();
  bool SetSocketOption(int32_t Level, int32_t OptName, int32_t Value);

  // Data: the reads, WaitForData and GetAvailable answer 0 or false at once
  // without a socket, or when it is closed and holds no decrypted data.
  int32_t ReadBuffer(TBytes& Data, int32_t Offset, int32_t Count);
  int32_t ReadNoWait(TBytes& Data, int32_t Offset, int32_t Count);
  int32_t WriteBuffer(const TBytes& Data, int32_t Offset, int32_t Count);
  bool WaitForData(int32_t Milliseconds);
  size_t GetAvailable();

  // Settings; "inactive" setters refuse while connected, "not secure" ones
  // while the connection is secure (seClientOpened).
  const std::string& GetBindAddress() const { return BindAddress_; }
  void SetBindAddress(const std::string& Value);
  const std::string& GetHostName() const { return HostName_; }
  void SetHostName(const std::string& Value);
  int32_t GetPort() const { return Port_; }
  void SetPort(int32_t Value);
  int32_t GetTimeout() const { return Timeout_; }
  void SetTimeout(int32_t Value);
  TIPVersion GetIPVersion() const { return IPVersion_; }
  void SetIPVersion(TIPVersion Value);
  TProxyOptions& ProxyOptions() { return *ProxyOptions_; }
  void SetProxyOptions(const TProxyOptions& Value);
  // Enabled, the connection runs through the HTTP tunnel script they name.
  THttpOptions& HttpOptions() { return *HttpOptions_; }
  void SetHttpOptions(const THttpOptions& Value);
  TScSSLSecurityOptions& SecurityOptions() { return *SecurityOptions_; }
  void SetSecurityOptions(const TScSSLSecurityOptions& Value);
  TScSSLCipherSuites& CipherSuites() { return *CipherSuites_; }
  void SetCipherSuites(const TScSSLCipherSuites& Value);
  TScCompression GetCompression() const { return Compression_; }
  void SetCompression(TScCompression Value);
  TScSSLProtocols GetProtocols() const { return Protocols_; }
  void SetProtocols(TScSSLProtocols Value);
  bool GetDisableInsertEmptyFragment() const { return DisableInsertEmptyFragment_; }
  void SetDisableInsertEmptyFragment(bool Value);
  bool GetDisableCloseSocketOnShutdownAlert() const { return DisableCloseSocketOnShutdownAlert_; }
  void SetDisableCloseSocketOnShutdownAlert(bool Value);
  int32_t GetMinDHKeyLength() const { return MinDHKeyLength_; }
  void SetMinDHKeyLength(int32_t Value);
  bool GetAsyncReceive() const { return AsyncReceive_; }
  void SetAsyncReceive(bool Value);
  TScEventCallMode GetEventsCallMode() const { return EventsCallMode_; }
  void SetEventsCallMode(TScEventCallMode Value);
  TTLSHelloExtensions& ClientHelloExtensions() { return ClientHelloExtensions_; }
  TTLSHelloExtensions& ServerHelloExtensions() { return ServerHelloExtensions_; }
  // The storage of the client's certificates (not owned): CertName names
  // the one to present, CACertName the CA its server's chain must lead to;
  // without CertName the first certificate with a private key issued by an
  // authority the server names is presented. Replacing one storage by
  // another disconnects first.
  TScStorage* GetStorage() const { return Storage_; }
  void SetStorage(TScStorage* Value);
  const std::string& GetCertName() const { return CertName_; }
  void SetCertName(const std::string& Value);
  const std::string& GetCACertName() const { return CACertName_; }
  void SetCACertName(const std::string& Value);
  // The same without a storage: the certificate presented and the CA
  // (both not owned); a storage's named certificates come first.
  TScCertificate* GetClientCertificate() const { return ClientCertificate_; }
  void SetClientCertificate(TScCertificate* Value);
  // The certificates sent after that client certificate (not owned), in
  // the order they stand: the intermediates a server needs to reach the CA
  // it trusts.
  const std::vector<TScCertificate*>& GetClientCertificateIssuers() const { return ClientCertificateIssuers_; }
  void SetClientCertificateIssuers(std::vector<TScCertificate*> Value);
  TScCertificate* GetCACertificate() const { return CACertificate_; }
  void SetCACertificate(TScCertificate* Value);

  std::function<void(TScSSLClient* Sender)> BeforeConnect;
  std::function<void(TScSSLClient* Sender)> AfterConnect;
  std::function<void(TScSSLClient* Sender)> BeforeDisconnect;
  std::function<void(TScSSLClient* Sender)> AfterDisconnect;
  TScRemoteCertificateValidationEvent OnServerCertificateValidation;
  // Asked for a revocation list the client finds neither stored (in its
  // storage or the process-wide list) nor (when downloads are allowed) at
  // the http address a certificate names; the sender is the client.
  TScObtainCRLEvent OnObtainCRL;
  std::function<void(TScSSLClient* Sender, const Exception& E)> OnAsyncError;
  std::function<void(TScSSLClient* Sender)> GetOnAsyncReceive() const { return OnAsyncReceive_; }
  void SetOnAsyncReceive(std::function<void(TScSSLClient* Sender)> Value);

  // The connection: a secure socket over a transport, or a secure
  // connection over caller events (TScSSLClientUtils::AttachEvents).
  TCustomSecureConnection* Socket() const { return Socket_.get(); }

 private:
  friend class TScSSLClientUtils;
  // What every way of opening does first: the certificate checks, the event
  // processor, and the old connection dropped.
  void Prepare();
  TSecureSocket* TransportSocket() const;
  void CheckInactive();
  void CheckNotConnected();
  void InternalConnect(TScCancellationToken* Cancel);
  void InternalDisconnect();
  // The handshake's options; StorageCA receives the copy of the storage's
  // CA named CACertName that Options point to (none when not found).
  void BuildOptions(TScSecurityOptions& Options, std::unique_ptr<TScCertificate>& StorageCA);
  // The data-arrived event of the socket, on the receiving thread.
  void ReceiveRelay();
  void DeliverAsyncReceive();
  void SocketClosed(TObject* Sender);
  bool CanRead();

  std::string BindAddress_;
  std::string HostName_;
  int32_t Port_ = 0;
  int32_t Timeout_ = 30;
  TIPVersion IPVersion_ = ivIPv4;
  std::unique_ptr<TProxyOptions> ProxyOptions_;
  std::unique_ptr<THttpOptions> HttpOptions_;
  TTLSHelloExtensions ClientHelloExtensions_;
  TTLSHelloExtensions ServerHelloExtensions_;
  std::unique_ptr<TScSSLSecurityOptions> SecurityOptions_;
  std::unique_ptr<TScSSLCipherSuites> CipherSuites_;
  TScCompression Compression_ = csNone;
  TScSSLProtocols Protocols_{spTls11, spTls12};
  bool DisableInsertEmptyFragment_ = false;
  bool DisableCloseSocketOnShutdownAlert_ = false;
  int32_t MinDHKeyLength_ = 1024;
  bool AsyncReceive_ = true;
  TScEventCallMode EventsCallMode_ = ecAsynchronous;
  // seStorageNoSet for a certificate name without a storage; a named
  // certificate that is there must hold its private key.
  void CheckCertificates();
  // The certificate to present to a server that accepts these authorities:
  // from the storage's list List, held and locked by the caller (none: no
  // storage); valid while the list stays locked.
  TScCertificate* SelectClientCertificate(TScCertificateList* List, const TScDistinguishedNameList* Authorities);
  TScStorage* Storage_ = nullptr;
  std::string CertName_;
  std::string CACertName_;
  TScCertificate* ClientCertificate_ = nullptr;
  std::vector<TScCertificate*> ClientCertificateIssuers_;
  TScCertificate* CACertificate_ = nullptr;
  // The copy of the storage's CA the socket's options point to: it outlives
  // the socket (declared before it).
  std::unique_ptr<TScCertificate> StorageCACertificate_;
  // The current connection's copy of ClientHelloExtensions_, which its
  // handshake fills and changes; it outlives the socket (declared before
  // it), whose options point to it.
  std::unique_ptr<TTLSHelloExtensions> ConnectionHelloExtensions_;
  std::unique_ptr<TScSSLSessionInfo> SessionInfo_;
  std::function<void(TScSSLClient* Sender)> OnAsyncReceive_;
  std::unique_ptr<TCustomSecureConnection> Socket_;
};

// A client opened over something other than a host and port; either is
// followed by SetIsSecure(true) to run the handshake.
class TScSSLClientUtils {
 public:
  // Over a transport that is already open (the client takes it over).
  static void AttachVio(TScSSLClient* Client, TCRVio* Vio);
  // Over the caller's events: connected at once, not yet secure.
  static void AttachEvents(TScSSLClient* Client,
                           std::function<int32_t(uint8_t* Buffer, int32_t Count)> OnReceiveDataFromSource,
                           std::function<void(const uint8_t* Buffer, int32_t Count)> OnSendDataToTarget);
};

}  // namespace ax
