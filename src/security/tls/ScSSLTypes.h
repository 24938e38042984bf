// The vocabulary of the TLS stack: enumerations with their wire codes, the
// helpers that translate between them and wire bytes, the downgrade and
// HelloRetryRequest sentinels, the session a client keeps for resumption,
// and the primes of the named finite-field groups.
#pragma once

#include <array>
#include <atomic>
#include <exception>
#include <functional>
#include <mutex>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/CRTypes.h"
#include "crypto/CRBigInteger.h"
#include "rtl/Threads.h"
#include "rtl/WipedBytes.h"
#include "security/asn1/ScCipherSuites.h"
#include "security/base/ScCollections.h"
#include "security/base/ScUtils.h"

namespace ax {

struct TScSSLVersionRec {
  uint8_t Major = 3;
  uint8_t Minor = 3;
  bool operator==(const TScSSLVersionRec&) const = default;
};

using TScSSLCipherAlgorithms = TScSet<TScSSLCipherAlgorithm, 32>;  // unused above 31
using TScSSLCipherAlgorithmArray = std::vector<TScSSLCipherAlgorithm>;

// Named groups; ordinals 0..25 are elliptic curves, 26..30 finite fields.
enum TScKExNamedGroupType : uint8_t {
  kex_x25519, kex_secp160r1, kex_secp160r2, kex_secp160k1, kex_secp192r1,
  kex_secp192k1, kex_secp224r1, kex_secp224k1, kex_secp256r1, kex_secp256k1,
  kex_secp384r1, kex_secp521r1, kex_sect163r1, kex_sect163r2, kex_sect163k1,
  kex_sect193r1, kex_sect193r2, kex_sect233r1, kex_sect233k1, kex_sect239k1,
  kex_sect283r1, kex_sect283k1, kex_sect409r1, kex_sect409k1, kex_sect571r1,
  kex_sect571k1, kex_ffDHE2048, kex_ffDHE3072, kex_ffDHE4096, kex_ffDHE6144,
  kex_ffDHE8192,
};
constexpr int ScKExNamedGroupTypeCount = 31;
using TScKExNamedGroupTypes = TScSet<TScKExNamedGroupType, 31>;

enum TScFiniteFieldGroupType : uint8_t { ffDHE2048, ffDHE3072, ffDHE4096, ffDHE6144, ffDHE8192 };
enum TScECurveDomainType : uint8_t { ecdtExplicitPrime, ecdtExplicitChar2, ecdtNamedCurve };
enum TScSSLStatus : uint8_t { ssOK, ssContinueNeeded, ssMessageIncomplete, ssShuttedDown };
enum TScSSLConnectionEnd : uint8_t { ceClient, ceServer };
enum TScExtendedMasterSecretMode : uint8_t { emsmDisable, emsmAllow, emsmRequire };
enum TScCredentialVerification : uint8_t { cvManual, cvAuto, cvNone };

enum TScContentType : uint8_t {
  ctChangeCipherSpec, ctAlert, ctHandshake, ctApplicationData, ctHeartBeat, ctUnknown,
};

enum TScHandshakeType : uint8_t {
  htHelloRequest, htClientHello, htServerHello, htNewSessionTicket, htEndOfEarlyData,
  htEncryptedExtensions, htCertificate, htServerKeyExchange, htCertificateRequest,
  htServerHelloDone, htCertificateVerify, htClientKeyExchange, htFinished, htKeyUpdate,
  htMessageHash,
  // States of the handshake layer; never sent.
  htShuttdownSent, htShuttdownRecv, htShuttedDown, htChangeCipherSpec, htNothing,
};

enum TScAlertLevel : uint8_t { alWarning, alFatal };

enum TScAlertDescription : uint8_t {
  adCloseNotify, adUnexpectedMessage, adBadRecordMac, adDecryptionFailed, adRecordOverflow,
  adDecompressionFailure, adHandshakeFailure, adBadCertificate, adUnsupportedCertificate,
  adCertificateRevoked, adCertificateExpired, adCertificateUnknown, adIllegalParameter,
  adUnknownCa, adAccessDenied, adDecodeError, adDecryptError, adExportRestriction,
  adProtocolVersion, adInsufficientSecurity, adInternalError, adInappropriateFallback,
  adUserCanceled, adNoRenegotiation, adMissingExtension, adUnsupportedExtension,
  adUnrecognizedName, adBadCertificateStatusResponse, adUnknownPskIdentity,
  adCertificateRequired, adNoApplicationProtocol,
};

enum TScKeyUpdateRequest : uint8_t { kurUpdateNotRequested, kurUpdateRequested };

class TScSSLVersionHelper {
 public:
  static TScSSLVersionRec GetVersion(TScSSLProtocol Protocol);
  // Never answers spTls13: that version is only known through supported_versions.
  static TScSSLProtocol GetProtocol(TScSSLVersionRec Version);
  static TScSSLProtocol GetMinProtocol(TScSSLProtocols Protocols);
  static TScSSLProtocol GetMaxProtocol(TScSSLProtocols Protocols);
  // The highest allowed protocol not above Offered.
  static bool TryGetBestProtocol(TScSSLProtocols Protocols, TScSSLProtocol Offered,
                                 TScSSLProtocol& Protocol);
  // seNotAgreeOnProtocol when there is none.
  static TScSSLProtocol GetBestProtocol(TScSSLProtocols Protocols, TScSSLProtocol Offered);
};

// Record compression is a known attack vector (CRIME): only the null method
// is ever offered, and a peer's choice of any other is refused.
class TScCompressionHelper {
 public:
  // The compression_methods of a ClientHello: always the null method alone.
  static TBytes GetCompressionMethods(TScCompression Compression);
  // 0 gives csNone; any other byte raises seInvalidCompressionAlgorithm.
  static TScCompression GetCompression(uint8_t Method);
};

class TScLayersHelper {
 public:
  static uint8_t ContentTypeCode(TScContentType Type);   // ctUnknown has no code: 255
  static uint8_t HandshakeTypeCode(TScHandshakeType Type);
  static uint8_t AlertLevelCode(TScAlertLevel Level);
  static uint8_t AlertDescriptionCode(TScAlertDescription Description);
  static uint8_t KeyUpdateRequestCode(TScKeyUpdateRequest Request);
  static uint16_t NamedGroupCode(TScKExNamedGroupType Group);
  // false when no group has Code.
  static bool TryCodeToNamedGroup(uint16_t Code, TScKExNamedGroupType& Group);
  // ctUnknown for any byte without a row.
  static TScContentType GetContentType(uint8_t Code);
  // htNothing for any byte without a row; 201..204 read as the layer states.
  static TScHandshakeType GetHandshakeType(uint8_t Code);

  // Last eight bytes of a server random: "DOWNGRD" then 1 (TLS 1.2
  // negotiated) or 0 (TLS 1.1 or lower) while the server supports TLS 1.3.
  static const std::array<uint8_t, 8> DowngradeTls12;
  static const std::array<uint8_t, 8> DowngradeTls11;
  // The server random of a HelloRetryRequest.
  static const std::array<uint8_t, 32> HelloRetryRequestRandom;
};

// One session ticket as issued or received.
class TScNewSessionTicket {
 public:
  TScNewSessionTicket() = default;
  TScNewSessionTicket(const TScNewSessionTicket&) = default;
  TScNewSessionTicket& operator=(const TScNewSessionTicket&) = default;
  virtual ~TScNewSessionTicket() = default;
  // A new object of this ticket's own class with the same contents.
  virtual std::unique_ptr<TScNewSessionTicket> Clone() const {
    return std::make_unique<TScNewSessionTicket>(*this);
  }

  int32_t CreateTime = 0;
  uint32_t Lifetime = 0;  // the obfuscated age while a server checks an identity
  uint32_t AgeAdd = 0;
  TBytes Nonce;
  TBytes Ticket;
  TBytes Binder;
};

class TScNewSessionTicketList {
 public:
  int32_t Count() const { return static_cast<int32_t>(Items_.size()); }
  // seInvalidInputArgs outside 0..Count-1.
  TScNewSessionTicket& Item(int32_t Index) const;
  void Add(std::unique_ptr<TScNewSessionTicket> Ticket);
  // Drops the oldest tickets until at most Count are left.
  void KeepNewest(int32_t Count);
  void Clear() { Items_.clear(); }
  // A deep copy that keeps each ticket's own class.
  void Assign(const TScNewSessionTicketList& Source);

 private:
  std::vector<std::unique_ptr<TScNewSessionTicket>> Items_;
};

class TCRX509Certificate;

// The state of a finished session, kept for resumption.
class TScSSLSessionInfo {
 public:
  TScSSLSessionInfo() = default;
  TScSSLSessionInfo(const TScSSLSessionInfo&) = delete;
  TScSSLSessionInfo& operator=(const TScSSLSessionInfo&) = delete;
  ~TScSSLSessionInfo();

  void Assign(const TScSSLSessionInfo& Source);
  bool Enabled() const { return Enabled_; }
  // false also clears the session.
  void SetEnabled(bool Value);
  const TBytes& MasterSecret() const { return MasterSecret_; }
  void SetMasterSecret(const TBytes& Value);
  // Wipes the master secret, drops the extended-master-secret flag, the
  // tickets and the server's certificates.
  void Clear();
  TScNewSessionTicketList& Tickets() { return Tickets_; }
  const TScNewSessionTicketList& Tickets() const { return Tickets_; }

  TScSSLCipherAlgorithm CipherAlgorithm = caNone;
  TScCompression Compression = csNone;
  TScSSLProtocol Protocol = spTls12;
  const TCRX509Certificate* RemoteCertificate = nullptr;  // not owned
  // The certificates the server sent in the full handshake of the session,
  // in the order sent (DER): a client takes the session up again only
  // where they would be taken now.
  std::vector<TBytes> PeerCertificates;
  bool DisableInsertEmptyFragment = false;
  TBytes SessionId;
  bool ExtendedMasterSecret = false;
  // The server answered a hello that offered TLS 1.3 with an older version:
  // it speaks none newer, so the session's ticket may go beside TLS 1.3.
  bool Tls13Declined = false;
  TBytes TicketNonce;
  int32_t TicketCounter = 0;

 private:
  bool Enabled_ = false;
  TBytes MasterSecret_;
  TScNewSessionTicketList Tickets_;
};

// The shared prime p of a named finite-field group (generator 2); the same
// object on every call. A value outside the enumeration raises Exception.
const TBigInteger& FFDHE_PRIME(TScFiniteFieldGroupType Group);
const TBigInteger& FFDHE_GENERATOR();
void InitFFDHEPrimes();
void DoneFFDHEPrimes();

// The suites a TLS end offers or accepts, in order of preference, as a
// collection whose items read and write the suites' names.
class TScSSLCipherSuiteItem : public TScCollectionItem {
  AX_CLASS(TScSSLCipherSuiteItem, TScCollectionItem)
 public:
  using TScCollectionItem::TScCollectionItem;
  TScSSLCipherAlgorithm CipherAlgorithm = caNone;
  // The suite's name without "TLS_" and "WITH_" ("ECDHE_RSA_AES_128_GCM_SHA256").
  std::string GetAsString() const override;
  // An unknown name raises seInvalidCipherAlgorithm.
  void SetAsString(const std::string& Text) override;
  void Assign(const TPersistent* Source) override;
};

class TScSSLCipherSuites : public TScCollection {
  AX_CLASS(TScSSLCipherSuites, TScCollection)
 public:
  explicit TScSSLCipherSuites(TObject* Owner = nullptr);
  TScSSLCipherSuiteItem* GetItem(int32_t Index) const {
    return static_cast<TScSSLCipherSuiteItem*>(TScCollection::GetItem(Index));
  }
  void AddSuite(TScSSLCipherAlgorithm Algorithm);
  // Item i is element i.
  TScSSLCipherAlgorithmArray ToArray() const;
};

// The completion record of an asynchronous operation: the caller waits on
// its event or is called back, and the operation's failure is kept for it.
// Reference counted through IScAsyncResult: the first AddRef takes it, the
// last Release frees it.
class TScAsyncResult : public IScAsyncResult {
 public:
  using TCallback = std::function<void(IScAsyncResult* Result)>;
  // Section (may be null) is the caller's lock, held while Complete runs;
  // it is left around the callback so that the callback may take it.
  TScAsyncResult(TCallback Callback, void* AsyncState, TCriticalSection* Section);
  TScAsyncResult(const TScAsyncResult&) = delete;
  TScAsyncResult& operator=(const TScAsyncResult&) = delete;
  void AddRef() noexcept override { ++References_; }
  void Release() noexcept override {
    if (--References_ == 0) delete this;
  }

  void* GetAsyncState() const { return AsyncState_; }
  bool GetIsCompleted();
  // Made on the first call; already set when the operation has completed.
  TEvent& GetAsyncWaitHandle();
  // Once: keeps E, marks completion, calls the callback (whose exception
  // passes on, the section held again), then sets the wait event.
  void Complete(std::exception_ptr E);
  // The same with the failure already kept.
  void Complete();
  // Raises the kept failure once, taking it out; nothing without one.
  void RaiseStoredException();

 private:
  ~TScAsyncResult() override = default;

  TCallback Callback_;
  void* AsyncState_;
  TCriticalSection* Section_;
  std::mutex Lock_;
  bool Completed_ = false;
  std::unique_ptr<TEvent> WaitEvent_;
  std::exception_ptr Stored_;
  std::atomic<int32_t> References_{0};
};

}  // namespace ax
