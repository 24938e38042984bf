// Hello extensions: the base class, the list that writes and reads the
// extensions block of ClientHello, ServerHello and EncryptedExtensions, and
// the extensions that carry no key material.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "security/keys/ScKey.h"
#include "security/tls/ScSSLMessages.h"

namespace ax {

enum TTLSExtensionType : uint8_t {
  etUnknown, etServerName, etMaxFragmentLength, etRecordSizeLimit, etExtendedMasterSecret,
  etSessionTicket, etSignatureAlgorithms, etCertificateStatusRequest,
  etSignedCertificateTimestamp, etApplicationLayerProtocolNegotiation, etTLSChannelId,
  etSupportedGroups, etEllipticCurvePointFormats, etRenegotiationIndication,
  etClientHelloPadding, etSupportedVersions, etPskKeyExchangeModes, etPreSharedKey,
  etEarlyData, etCookie, etSignatureAlgorithmsCert, etKeyShare, etPostHandshakeAuth, etGrease,
};

enum TScGreaseType : uint8_t {
  gtNone, gt0A0A, gt1A1A, gt2A2A, gt3A3A, gt4A4A, gt5A5A, gt6A6A, gt7A7A, gt8A8A,
  gt9A9A, gtAAAA, gtBABA, gtCACA, gtDADA, gtEAEA, gtFAFA,
};
uint16_t GreaseCode(TScGreaseType Grease);  // 0 for gtNone
bool IsGreaseCode(uint16_t Code);
// One of the 16 GREASE values with equal chance (no cryptographic strength needed).
TScGreaseType RandomGrease();
// The groups TLS 1.3 defines among those known here (RFC 8446 4.2.7): the
// NIST prime curves, X25519 and the finite-field groups.
bool IsTls13Group(TScKExNamedGroupType Group);

// The messages that carry extensions: the two hellos, the retry request
// and, in TLS 1.3, the messages after the ServerHello.
enum TScExtensionMessage : uint8_t {
  emClientHello, emServerHello, emHelloRetryRequest, emEncryptedExtensions, emCertificate,
  emCertificateRequest, emNewSessionTicket,
};
// Whether an extension of Type may stand in Message of a handshake of
// Protocol (RFC 8446 4.2 for TLS 1.3; before it only the hellos carry
// extensions). Unknown extensions belong to the ClientHello alone.
bool ExtensionAllowedIn(TTLSExtensionType Type, TScExtensionMessage Message,
                        TScSSLProtocol Protocol);

enum TScMaxFragmentLengthType : uint8_t { mfl_2_9, mfl_2_10, mfl_2_11, mfl_2_12 };
enum TScECPointFormat : uint8_t {
  ecpfUncompressed, ecpfAnsiX962CompressedPrime, ecpfAnsiX962CompressedChar2,
};
using TScECPointFormats = TScSet<TScECPointFormat, 3>;
enum TScPskKeyExchangeMode : uint8_t { kemPskOnly, kemPskWithECDHE };
using TScPskKeyExchangeModes = TScSet<TScPskKeyExchangeMode, 2>;

class TTLSHelloExtension {
 public:
  virtual ~TTLSHelloExtension() = default;
  virtual TTLSExtensionType GetExtensionType() const = 0;
  // The 16-bit code written on the wire.
  virtual uint16_t GetWireType() const;
  virtual const char* ClassName() const = 0;
  virtual void Encode(THandshakeMessage& Writer) = 0;
  virtual void Decode(THandshakeMessage& Reader) = 0;
  virtual std::unique_ptr<TTLSHelloExtension> Clone() const = 0;

  TScSSLConnectionEnd ConnectionEnd = ceClient;
};

// A new, default-made extension of the class that reads Code.
std::unique_ptr<TTLSHelloExtension> CreateExtensionForCode(uint16_t Code);

#define AX_TLS_EXTENSION(Cls, Type)                                              \
  TTLSExtensionType GetExtensionType() const override { return Type; }          \
  const char* ClassName() const override { return #Cls; }                       \
  std::unique_ptr<TTLSHelloExtension> Clone() const override {                  \
    return std::make_unique<Cls>(*this);                                        \
  }

class TTLSUnknownExtension : public TTLSHelloExtension {
 public:
  AX_TLS_EXTENSION(TTLSUnknownExtension, etUnknown)
  uint16_t GetWireType() const override { return WireType; }
  void Encode(THandshakeMessage& W) override;
  void Decode(THandshakeMessage& R) override;
  uint16_t WireType = 0xFFFF;
  TBytes Data;
};

class TTLSServerNameExtension : public TTLSHelloExtension {
 public:
  AX_TLS_EXTENSION(TTLSServerNameExtension, etServerName)
  // Host names only: an address literal is never sent as a server name
  // (RFC 6066 3), though it stays in the list as the name to verify.
  void Encode(THandshakeMessage& W) override;
  void Decode(THandshakeMessage& R) override;
  // No listed name is a host name to send (address literals, empty names,
  // names with an empty label): the extension is left out of the hello.
  bool NoHostNameToSend() const;
  std::vector<std::string> ServerNames;
};

class TTLSMaxFragmentLengthExtension : public TTLSHelloExtension {
 public:
  AX_TLS_EXTENSION(TTLSMaxFragmentLengthExtension, etMaxFragmentLength)
  void Encode(THandshakeMessage& W) override;
  void Decode(THandshakeMessage& R) override;
  int32_t GetMaxFragmentLength() const;
  TScMaxFragmentLengthType MaxFragmentLength = mfl_2_9;
};

class TTLSRecordSizeLimitExtension : public TTLSHelloExtension {
 public:
  AX_TLS_EXTENSION(TTLSRecordSizeLimitExtension, etRecordSizeLimit)
  void Encode(THandshakeMessage& W) override;
  void Decode(THandshakeMessage& R) override;
  uint16_t RecordSizeLimit() const { return RecordSizeLimit_; }
  // 64 .. 16385, else seWrongExtensionData.
  void SetRecordSizeLimit(uint32_t Value);

 private:
  uint16_t RecordSizeLimit_ = 16384;
};

// An extension whose body is empty; a body raises seWrongExtensionData.
class TTLSEmptyBodyExtension : public TTLSHelloExtension {
 public:
  void Encode(THandshakeMessage&) override {}
  void Decode(THandshakeMessage& R) override;
};

class TTLSExtendedMasterSecretExtension : public TTLSEmptyBodyExtension {
 public:
  AX_TLS_EXTENSION(TTLSExtendedMasterSecretExtension, etExtendedMasterSecret)
};

class TTLSPostHandshakeAuthExtension : public TTLSEmptyBodyExtension {
 public:
  AX_TLS_EXTENSION(TTLSPostHandshakeAuthExtension, etPostHandshakeAuth)
};

// An extension written empty whose received body is skipped.
class TTLSSkippedBodyExtension : public TTLSHelloExtension {
 public:
  void Encode(THandshakeMessage&) override {}
  void Decode(THandshakeMessage& R) override { R.SkipBytes(R.GetRestCount()); }
};

class TTLSSignedCertificateTimestampExtension : public TTLSSkippedBodyExtension {
 public:
  AX_TLS_EXTENSION(TTLSSignedCertificateTimestampExtension, etSignedCertificateTimestamp)
};

class TTLSChannelIdExtension : public TTLSSkippedBodyExtension {
 public:
  AX_TLS_EXTENSION(TTLSChannelIdExtension, etTLSChannelId)
};

class TTLSSessionTicketExtension : public TTLSHelloExtension {
 public:
  AX_TLS_EXTENSION(TTLSSessionTicketExtension, etSessionTicket)
  void Encode(THandshakeMessage& W) override { W.WriteBytes(Ticket); }
  void Decode(THandshakeMessage& R) override { Ticket = R.ReadBytes(R.GetRestCount()); }
  TBytes Ticket;
};

class TTLSSignatureAlgorithmsExtension : public TTLSHelloExtension {
 public:
  AX_TLS_EXTENSION(TTLSSignatureAlgorithmsExtension, etSignatureAlgorithms)
  static constexpr int32_t Capacity = ScSSLSignatureSchemeCount;
  static std::unique_ptr<TTLSSignatureAlgorithmsExtension> CreateDefault();
  void Encode(THandshakeMessage& W) override;
  void Decode(THandshakeMessage& R) override;
  // seDuplicateKExNamedGroup when present already.
  void Add(TScSSLSignatureScheme Scheme);
  void Clear() { Count_ = 0; }
  int32_t Count() const { return Count_; }
  // Exception "List index out of bounds (%d)" outside 0..Count-1.
  TScSSLSignatureScheme Items(int32_t Index) const;

 private:
  TScSSLSignatureScheme Items_[Capacity] = {};
  int32_t Count_ = 0;
};

class TTLSSignatureAlgorithmsCertExtension : public TTLSSignatureAlgorithmsExtension {
 public:
  AX_TLS_EXTENSION(TTLSSignatureAlgorithmsCertExtension, etSignatureAlgorithmsCert)
};

class TTLSCertificateStatusRequestExtension : public TTLSHelloExtension {
 public:
  AX_TLS_EXTENSION(TTLSCertificateStatusRequestExtension, etCertificateStatusRequest)
  void Encode(THandshakeMessage& W) override;
  void Decode(THandshakeMessage& R) override;
};

class TTLSApplicationLayerProtocolNegotiationExtension : public TTLSHelloExtension {
 public:
  AX_TLS_EXTENSION(TTLSApplicationLayerProtocolNegotiationExtension,
                   etApplicationLayerProtocolNegotiation)
  void Encode(THandshakeMessage& W) override;
  void Decode(THandshakeMessage& R) override;
  std::vector<std::string> Protocols;
};

class TTLSSupportedGroupsExtension : public TTLSHelloExtension {
 public:
  AX_TLS_EXTENSION(TTLSSupportedGroupsExtension, etSupportedGroups)
  static constexpr int32_t Capacity = ScKExNamedGroupTypeCount;
  void Encode(THandshakeMessage& W) override;
  void Decode(THandshakeMessage& R) override;
  // Each raises seDuplicateKExNamedGroup for a group present already.
  void Add(TScKExNamedGroupType Group);
  void Add(TScECName Curve) { Add(TScKExNamedGroupType(Curve)); }
  void Add(TScFiniteFieldGroupType Group) { Add(TScKExNamedGroupType(int(Group) + int(kex_ffDHE2048))); }
  void Clear() {
    Count_ = 0;
    Grease = gtNone;
  }
  int32_t Count() const { return Count_; }
  TScKExNamedGroupType Items(int32_t Index) const;
  TScGreaseType Grease = gtNone;

 private:
  TScKExNamedGroupType Items_[Capacity] = {};
  int32_t Count_ = 0;
};

class TTLSEllipticCurvePointFormatsExtension : public TTLSHelloExtension {
 public:
  AX_TLS_EXTENSION(TTLSEllipticCurvePointFormatsExtension, etEllipticCurvePointFormats)
  void Encode(THandshakeMessage& W) override;
  void Decode(THandshakeMessage& R) override;
  TScECPointFormats Formats{ecpfUncompressed};
};

class TTLSPskKeyExchangeModesExtension : public TTLSHelloExtension {
 public:
  AX_TLS_EXTENSION(TTLSPskKeyExchangeModesExtension, etPskKeyExchangeModes)
  void Encode(THandshakeMessage& W) override;
  void Decode(THandshakeMessage& R) override;
  TScPskKeyExchangeModes Modes{kemPskOnly, kemPskWithECDHE};
};

class TTLSClientHelloPaddingExtension : public TTLSHelloExtension {
 public:
  AX_TLS_EXTENSION(TTLSClientHelloPaddingExtension, etClientHelloPadding)
  void Encode(THandshakeMessage& W) override;
  void Decode(THandshakeMessage& R) override;
  int32_t PaddingLength = 0;
};

// A GREASE extension: its value is drawn at creation; a received one is
// skipped whatever its body.
class TTLSGreaseExtension : public TTLSHelloExtension {
 public:
  AX_TLS_EXTENSION(TTLSGreaseExtension, etGrease)
  TTLSGreaseExtension();
  uint16_t GetWireType() const override { return WireType; }
  void Encode(THandshakeMessage&) override {}
  void Decode(THandshakeMessage& R) override { R.SkipBytes(R.GetRestCount()); }
  uint16_t WireType;
};

class TTLSEarlyDataExtension : public TTLSHelloExtension {
 public:
  AX_TLS_EXTENSION(TTLSEarlyDataExtension, etEarlyData)
  void Encode(THandshakeMessage& W) override;
  void Decode(THandshakeMessage& R) override;
  uint32_t MaxEarlyDataSize = 0;
};

class TTLSSupportedVersionsExtension : public TTLSHelloExtension {
 public:
  AX_TLS_EXTENSION(TTLSSupportedVersionsExtension, etSupportedVersions)
  void Encode(THandshakeMessage& W) override;
  void Decode(THandshakeMessage& R) override;
  TScSSLProtocols Versions;
  TScSSLProtocol SelectedVersion = spTls13;
};

class TTLSCookieExtension : public TTLSHelloExtension {
 public:
  AX_TLS_EXTENSION(TTLSCookieExtension, etCookie)
  void Encode(THandshakeMessage& W) override { W.WriteVector16(Cookie); }
  // A cookie holds one byte at least (cookie<1..2^16-1>, RFC 8446 4.2.2):
  // an empty one is seInvalidMessage.
  void Decode(THandshakeMessage& R) override;
  TBytes Cookie;
};

class TTLSHelloExtensions;

// One key share: the local key material (an elliptic-curve or X25519 key
// pair, or a finite-field exponent and its power) and the peer's value. A
// share read from the peer holds only the peer's value; local material is
// made for it when it is written.
struct TScKeyShareEntry {
  TScKExNamedGroupType Group = kex_x25519;
  std::unique_ptr<TScKey> Key;
  std::unique_ptr<TScCustomECPoint> RemotePoint;
  std::unique_ptr<TBigInteger> PrivateValue;
  std::unique_ptr<TBigInteger> PublicValue;
};

class TTLSKeyShareExtension : public TTLSHelloExtension {
 public:
  TTLSExtensionType GetExtensionType() const override { return etKeyShare; }
  const char* ClassName() const override { return "TTLSKeyShareExtension"; }
  // A copy of the groups and settings; key material is made afresh when the
  // copy is written.
  std::unique_ptr<TTLSHelloExtension> Clone() const override;
  void Encode(THandshakeMessage& W) override;
  void Decode(THandshakeMessage& R) override;

  void Clear();
  // Drops every entry's key material, local and received, keeping the
  // groups: new key pairs are made when the list is next written.
  void RenewKeyMaterial();
  // Each raises seDuplicateKExNamedGroup for a group present already and
  // makes the entry's key material at once.
  void AddGroup(TScKExNamedGroupType Group);
  void AddECGroup(TScECName Curve) { AddGroup(TScKExNamedGroupType(Curve)); }
  void AddFiniteFieldGroup(TScFiniteFieldGroupType Group) {
    AddGroup(TScKExNamedGroupType(int(Group) + int(kex_ffDHE2048)));
  }
  int32_t Count() const { return int32_t(Entries_.size()); }
  // Exception "List index out of bounds (%d)" outside 0..Count-1.
  TScKeyShareEntry& Entry(int32_t Index) const;
  // The entries of the list last read, those passed over (GREASE, groups
  // not taken) included.
  int32_t EntriesRead() const { return EntriesRead_; }
  TScKExNamedGroupType Groups(int32_t Index) const { return Entry(Index).Group; }
  // The key_exchange bytes of an entry (its public value or point).
  TBytes KeyExchange(int32_t Index) const;

  bool HelloRetryRequest = false;
  TScGreaseType Grease = gtNone;

 private:
  static void MakeKeyMaterial(TScKeyShareEntry& Entry);
  void ReadEntry(THandshakeMessage& R, uint16_t Code);

  std::vector<std::unique_ptr<TScKeyShareEntry>> Entries_;
  int32_t EntriesRead_ = 0;
};

// The pre-shared key: the client's ticket identities with their ages and
// binder placeholders (the binders are written over them once the
// ClientHello is complete), or the identity the server selected.
class TTLSPreSharedKeyExtension : public TTLSHelloExtension {
 public:
  TTLSExtensionType GetExtensionType() const override { return etPreSharedKey; }
  const char* ClassName() const override { return "TTLSPreSharedKeyExtension"; }
  std::unique_ptr<TTLSHelloExtension> Clone() const override;
  void Encode(THandshakeMessage& W) override;
  void Decode(THandshakeMessage& R) override;

  // Appends a copy made through the ticket's own class.
  void AddIdentity(const TScNewSessionTicket& Ticket) { Identities.Add(Ticket.Clone()); }
  void ClearIdentities() { Identities.Clear(); }
  int32_t IdentityCount() const { return Identities.Count(); }

  TScNewSessionTicketList Identities;
  uint16_t SelectedIdentity = 0;
  TScHashAlgorithm BinderHash = haSHA2_256;
  // The clock for ticket ages; the local clock when unset.
  uint32_t (*Clock)() = nullptr;
};

// The renegotiation indication: the Finished verify data of the previous
// handshake, sent and checked so that a renegotiation is bound to it.
class TTLSRenegotiationIndicationExtension : public TTLSHelloExtension {
 public:
  AX_TLS_EXTENSION(TTLSRenegotiationIndicationExtension, etRenegotiationIndication)
  void Encode(THandshakeMessage& W) override;
  void Decode(THandshakeMessage& R) override;
  void SetClientVerifyData(const TBytes& Data);
  void SetServerVerifyData(const TBytes& Data);
  void StartRenegotiation() { Renegotiating = true; }
  void ClearVerifyData();
  // Checks Received, the peer's indication, against the local copies.
  void Check(const TTLSRenegotiationIndicationExtension& Received);

  bool Renegotiating = false;
  TBytes ClientVerifyData;
  TBytes ServerVerifyData;
  TBytes RemoteClientVerifyData;
  TBytes RemoteServerVerifyData;
  bool SecureRenegotiation = false;
};

// The extensions of one hello, at most one object per class (per code for
// unknown extensions).
class TTLSHelloExtensions {
 public:
  int32_t Count() const { return int32_t(Items_.size()); }
  TTLSHelloExtension& Item(int32_t Index) const;
  // The index, or -1 for a second GREASE object (not added; the caller keeps
  // it). Any other duplicate raises seExtensionClassDuplicated.
  int32_t Add(std::unique_ptr<TTLSHelloExtension>& Extension);
  int32_t Add(std::unique_ptr<TTLSHelloExtension>&& Extension) { return Add(Extension); }
  template <class T>
  T* Find() const {
    for (const auto& E : Items_)
      if (auto* P = dynamic_cast<T*>(E.get()); P && typeid(*E) == typeid(T)) return P;
    return nullptr;
  }
  template <class T>
  T& FindOrCreate() {
    if (T* P = Find<T>()) return *P;
    auto Made = std::make_unique<T>();
    T& Ref = *Made;
    Items_.push_back(std::move(Made));
    return Ref;
  }
  template <class T>
  void Remove() {
    for (size_t I = 0; I < Items_.size(); ++I)
      if (typeid(*Items_[I]) == typeid(T)) {
        Items_.erase(Items_.begin() + ptrdiff_t(I));
        return;
      }
  }
  void Clear() { Items_.clear(); }
  void Assign(const TTLSHelloExtensions& Source);

  // Writes the extensions block into the body of Writer's message.
  void Encode(THandshakeMessage& Writer, TScSSLConnectionEnd ConnectionEnd,
              TScSSLProtocol Protocol);
  // Reads the extensions block, if any, into the list.
  void Decode(THandshakeMessage& Reader, TScSSLConnectionEnd ConnectionEnd);

 private:
  std::vector<std::unique_ptr<TTLSHelloExtension>> Items_;
};

}  // namespace ax

namespace ax {

// A ticket with the extensions of its NewSessionTicket message.
class TScNewSessionTicketExt : public TScNewSessionTicket {
 public:
  TScNewSessionTicketExt() = default;
  TScNewSessionTicketExt(const TScNewSessionTicketExt& Source) : TScNewSessionTicket(Source) {
    Extensions.Assign(Source.Extensions);
  }
  std::unique_ptr<TScNewSessionTicket> Clone() const override {
    return std::make_unique<TScNewSessionTicketExt>(*this);
  }
  TTLSHelloExtensions Extensions;
};

}  // namespace ax
