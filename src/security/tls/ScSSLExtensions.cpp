/*
 * Reads and writes the bodies of TLS hello extensions and the list that holds them. On input,
 * TTLSHelloExtensions::Decode reads a wire code and a length, gets an object from
 * CreateExtensionForCode, bounds the reader to that body, lets the object decode it and adds it to
 * the list. On output, Encode puts GREASE first and pre_shared_key last, splits a TLS 1.3 list
 * between ServerHello and EncryptedExtensions by PlacementRows, writes each body behind a reserved
 * length and may pad a client hello to 512 bytes. Many bodies read and write differently by
 * ConnectionEnd, which the list sets on each extension before it is used.
 */
#include "security/tls/ScSSLExtensions.h"

#include <algorithm>
#include <random>
#include <string>
#include <typeinfo>

#include "crypto/CRCryptoUtils.h"
#include "crypto/CRRandom.h"
#include "crypto/ScConsts.h"
#include "security/base/ScVioSocket.h"

namespace ax {

namespace {

// One row per extension class that has a fixed wire code; CreateExtensionForCode and GetWireType
// search it in both directions.
struct TExtensionRow {
  TTLSExtensionType Type;
  // The 16-bit extension type as it appears on the wire.
  uint16_t Code;
};

constexpr TExtensionRow ExtensionRows[] = {
    {etServerName, 0},
    {etMaxFragmentLength, 1},
    {etRecordSizeLimit, 28},
    {etExtendedMasterSecret, 23},
    {etSessionTicket, 35},
    {etSignatureAlgorithms, 13},
    {etCertificateStatusRequest, 5},
    {etSignedCertificateTimestamp, 18},
    {etApplicationLayerProtocolNegotiation, 16},
    {etTLSChannelId, 0x7550},
    {etSupportedGroups, 10},
    {etEllipticCurvePointFormats, 11},
    {etRenegotiationIndication, 0xFF01},
    {etClientHelloPadding, 21},
    {etSupportedVersions, 43},
    {etPskKeyExchangeModes, 45},
    {etPreSharedKey, 41},
    {etEarlyData, 42},
    {etCookie, 44},
    {etSignatureAlgorithmsCert, 50},
    {etKeyShare, 51},
    {etPostHandshakeAuth, 49},
    {etGrease, 0x7A7A},
};

// Raised when a body has the right shape but a value the decoder does not accept.
[[noreturn]] void WrongData() { throw EScError(seWrongExtensionData); }

// Raised by the bounds-checked accessors below; the message carries the offending index.
[[noreturn]] void IndexOutOfBounds(int32_t Index) {
  throw Exception("List index out of bounds (" + std::to_string(Index) + ")");
}

// The length in front of a list that is the whole body of its extension:
// a list that ends before the body or runs past it is malformed.
int32_t ReadBodyList16(THandshakeMessage& R) {
  // The caller must already have limited the reader to the extension body, so GetRestCount is what
  // is left of that body.
  const int32_t Length = R.ReadUInt16();
  if (Length != R.GetRestCount()) throw EScError(seInvalidMessage);
  return Length;
}

// The same check for lists with a one-byte length, such as point formats, PSK modes and client
// supported versions.
int32_t ReadBodyList8(THandshakeMessage& R) {
  const int32_t Length = R.ReadUInt8();
  if (Length != R.GetRestCount()) throw EScError(seInvalidMessage);
  return Length;
}

// Takes the bytes as they are; no UTF-8 validation is done here.
std::string ReadUtf8(THandshakeMessage& R, int32_t Length) {
  const TBytes B = R.ReadBytes(Length);
  return std::string(B.begin(), B.end());
}

}  // namespace

// Maps GREASE slot 1..16 to its code, both bytes being nibble then 0xA. Example: slot 3 gives
// Nibble 2, so 0x2000 | 0x0A00 | 0x20 | 0x0A = 0x2A2A; slot 16 gives 0xFAFA. gtNone and anything
// past gtFAFA give 0.
uint16_t GreaseCode(TScGreaseType Grease) {
  if (Grease == gtNone || Grease > gtFAFA) return 0;
  const uint16_t Nibble = uint16_t(Grease - 1);
  return uint16_t((Nibble << 12) | 0x0A00 | (Nibble << 4) | 0x0A);
}

bool IsGreaseCode(uint16_t Code) {
  // True when both bytes end in nibble 0xA and their high nibbles match. Example: 0x3A3A passes
  // (0x3A3A & 0x0F0F = 0x0A0A, both high nibbles 3); 0x3A4A fails because 3 differs from 4.
  return (Code & 0x0F0F) == 0x0A0A && (Code >> 12) == ((Code >> 4) & 0x0F);
}

TScGreaseType RandomGrease() {
  // Seeded once per thread, so threads never share generator state; the result is a slot from 1 to
  // 16 for GreaseCode.
  static thread_local std::minstd_rand Generator{std::random_device{}()};
  return TScGreaseType(1 + Generator() % 16);
}

// The groups a TLS 1.3 key share may use; ReadEntry passes over a client's share of any other
// known group.
bool IsTls13Group(TScKExNamedGroupType Group) {
  switch (Group) {
    case kex_x25519:
    case kex_secp256r1:
    case kex_secp384r1:
    case kex_secp521r1:
    case kex_ffDHE2048:
    case kex_ffDHE3072:
    case kex_ffDHE4096:
    case kex_ffDHE6144:
    case kex_ffDHE8192: return true;
    default: return false;
  }
}

namespace {

// One bit per message kind, so a row can hold several messages in one byte; this needs each
// message value to be below 8.
constexpr uint8_t InMessage(TScExtensionMessage M) { return uint8_t(1u << M); }
constexpr uint8_t CH = InMessage(emClientHello), SH = InMessage(emServerHello),
                  HRR = InMessage(emHelloRetryRequest), EE = InMessage(emEncryptedExtensions),
                  CT = InMessage(emCertificate), CR = InMessage(emCertificateRequest),
                  NST = InMessage(emNewSessionTicket);

// Where each extension may stand: in TLS 1.3, and in the hellos of the
// versions before it. Every extension a client knows may open a ClientHello,
// which is written before the version is known.
struct TPlacementRow {
  // Type is looked up by linear search; a type with no row is allowed nowhere.
  TTLSExtensionType Type;
  // Bit sets of InMessage values: Tls13 when the protocol is TLS 1.3, Before13 for every older
  // protocol.
  uint8_t Tls13, Before13;
};

constexpr TPlacementRow PlacementRows[] = {
    {etUnknown, CH, CH},
    {etServerName, CH | EE, CH | SH},
    {etMaxFragmentLength, CH | EE, CH | SH},
    {etRecordSizeLimit, CH | EE, CH | SH},
    {etExtendedMasterSecret, CH, CH | SH},
    {etSessionTicket, CH, CH | SH},
    {etSignatureAlgorithms, CH | CR, CH},
    {etCertificateStatusRequest, CH | CR | CT, CH | SH},
    {etSignedCertificateTimestamp, CH | CR | CT, CH | SH},
    {etApplicationLayerProtocolNegotiation, CH | EE, CH | SH},
    {etTLSChannelId, CH | EE, CH | SH},
    {etSupportedGroups, CH | EE, CH},
    {etEllipticCurvePointFormats, CH, CH | SH},
    {etRenegotiationIndication, CH, CH | SH},
    {etClientHelloPadding, CH, CH},
    {etSupportedVersions, CH | SH | HRR, CH},
    {etPskKeyExchangeModes, CH, CH},
    {etPreSharedKey, CH | SH, CH},
    {etEarlyData, CH | EE | NST, CH},
    {etCookie, CH | HRR, CH},
    {etSignatureAlgorithmsCert, CH | CR, CH},
    {etKeyShare, CH | SH | HRR, CH},
    {etPostHandshakeAuth, CH, CH},
    // A server never answers with GREASE (RFC 8701 3); it may send its own
    // in the messages that it writes unasked.
    {etGrease, CH | CR | NST, CH},
};

}  // namespace

bool ExtensionAllowedIn(TTLSExtensionType Type, TScExtensionMessage Message,
                        TScSSLProtocol Protocol) {
  // The first row for Type decides; because of the row for etUnknown, an unknown extension is
  // placed only in a ClientHello.
  for (const TPlacementRow& Row : PlacementRows)
    if (Row.Type == Type)
      return ((Protocol == spTls13 ? Row.Tls13 : Row.Before13) & InMessage(Message)) != 0;
  return false;
}

// Classes with no row, such as the unknown and GREASE extensions, get 0xFFFF here; those two keep
// their own WireType, which CreateExtensionForCode sets.
uint16_t TTLSHelloExtension::GetWireType() const {
  const TTLSExtensionType Type = GetExtensionType();
  for (const auto& Row : ExtensionRows)
    if (Row.Type == Type) return Row.Code;
  return 0xFFFF;
}

// The table is searched first, so 0x7A7A is matched by its row; any other code of the GREASE
// pattern is caught by IsGreaseCode. Codes that still have no type become an unknown extension
// that keeps its code and raw body.
std::unique_ptr<TTLSHelloExtension> CreateExtensionForCode(uint16_t Code) {
  TTLSExtensionType Type = etUnknown;
  for (const auto& Row : ExtensionRows)
    if (Row.Code == Code) {
      Type = Row.Type;
      break;
    }
  // Every branch below returns a fresh object; its ConnectionEnd is set by the caller before
  // Decode.
  if (Type == etUnknown && IsGreaseCode(Code)) Type = etGrease;
  switch (Type) {
    case etServerName: return std::make_unique<TTLSServerNameExtension>();
    case etMaxFragmentLength: return std::make_unique<TTLSMaxFragmentLengthExtension>();
    case etRecordSizeLimit: return std::make_unique<TTLSRecordSizeLimitExtension>();
    case etExtendedMasterSecret: return std::make_unique<TTLSExtendedMasterSecretExtension>();
    case etSessionTicket: return std::make_unique<TTLSSessionTicketExtension>();
    case etSignatureAlgorithms: return std::make_unique<TTLSSignatureAlgorithmsExtension>();
    case etCertificateStatusRequest:
      return std::make_unique<TTLSCertificateStatusRequestExtension>();
    case etSignedCertificateTimestamp:
      return std::make_unique<TTLSSignedCertificateTimestampExtension>();
    case etApplicationLayerProtocolNegotiation:
      return std::make_unique<TTLSApplicationLayerProtocolNegotiationExtension>();
    case etTLSChannelId: return std::make_unique<TTLSChannelIdExtension>();
    case etSupportedGroups: return std::make_unique<TTLSSupportedGroupsExtension>();
    case etEllipticCurvePointFormats:
      return std::make_unique<TTLSEllipticCurvePointFormatsExtension>();
    case etClientHelloPadding: return std::make_unique<TTLSClientHelloPaddingExtension>();
    case etSupportedVersions: return std::make_unique<TTLSSupportedVersionsExtension>();
    case etPskKeyExchangeModes: return std::make_unique<TTLSPskKeyExchangeModesExtension>();
    case etEarlyData: return std::make_unique<TTLSEarlyDataExtension>();
    case etCookie: return std::make_unique<TTLSCookieExtension>();
    case etSignatureAlgorithmsCert:
      return std::make_unique<TTLSSignatureAlgorithmsCertExtension>();
    case etPostHandshakeAuth: return std::make_unique<TTLSPostHandshakeAuthExtension>();
    case etPreSharedKey: return std::make_unique<TTLSPreSharedKeyExtension>();
    case etKeyShare: return std::make_unique<TTLSKeyShareExtension>();
    case etRenegotiationIndication:
      return std::make_unique<TTLSRenegotiationIndicationExtension>();
    case etGrease: {
      auto G = std::make_unique<TTLSGreaseExtension>();
      // The code read is kept so that a duplicate check and a later Encode use the peer's value,
      // not the random one the constructor picks.
      G->WireType = Code;
      return G;
    }
    default: {
      auto U = std::make_unique<TTLSUnknownExtension>();
      U->WireType = Code;
      return U;
    }
  }
}

// --- bodies ---

void TTLSUnknownExtension::Encode(THandshakeMessage& W) { W.WriteBytes(Data); }
void TTLSUnknownExtension::Decode(THandshakeMessage& R) {
  // compress_certificate (RFC 8879 3) is not taken up here, but a peer that
  // sends it malformed is told so: 2 to 254 bytes of 16-bit algorithms.
  constexpr uint16_t CompressCertificate = 27;
  // The whole body is kept raw, so Encode writes back exactly what was read.
  Data = R.ReadBytes(R.GetRestCount());
  // Data[0] is the one-byte list length: it must be even, at least 2, and exactly cover the rest.
  // Example: bytes 02 00 01 pass (length 2, size 3); 03 00 01 02 fails on the odd length.
  if (WireType == CompressCertificate &&
      (Data.empty() || Data[0] < 2 || Data[0] % 2 != 0 || size_t(Data[0]) + 1 != Data.size()))
    throw EScError(seInvalidMessage);
}

namespace {

// The host name a client sends for Name, or nothing. A fully qualified name
// goes on the wire without its one trailing dot (RFC 6066 3); what is left
// must be a host name: labels of 1 to 63 bytes, 253 bytes at most in all.
// An address literal is never sent (RFC 6066 3), trailing dot or not.
std::string HostNameToSend(const std::string& Name) {
  constexpr size_t MaxLabel = 63;
  constexpr size_t MaxName = 253;
  // Only one dot is dropped: "example.com." becomes "example.com", while "host.." becomes "host."
  // and then fails in the label loop.
  std::string Host = !Name.empty() && Name.back() == '.' ? Name.substr(0, Name.size() - 1) : Name;
  // A non-empty result from IPAddressOctets means Host is an address literal, so nothing is sent.
  if (Host.empty() || Host.size() > MaxName || !IPAddressOctets(Host).empty()) return std::string();
  size_t Start = 0;
  // Using <= lets the loop see the label after the last dot; with "host." it reaches Start 5, End
  // is then Host.size() too, and the empty label rejects the name.
  while (Start <= Host.size()) {
    size_t End = Host.find('.', Start);
    if (End == std::string::npos) End = Host.size();
    if (End == Start || End - Start > MaxLabel) return std::string();
    Start = End + 1;
  }
  return Host;
}

}  // namespace

void TTLSServerNameExtension::Encode(THandshakeMessage& W) {
  // Only a client writes a body; a server's answer is left empty, which is what Decode requires of
  // it.
  if (ConnectionEnd != ceClient) return;
  // With no names the list is written empty; TTLSHelloExtensions::Encode checks NoHostNameToSend
  // and leaves the extension out in that case.
  if (ServerNames.empty()) ServerNames.emplace_back();
  const int32_t Start = W.End();
  // Space for the server_name_list length, filled in at the end once the entries are written.
  W.Reserve(2);
  for (const auto& Name : ServerNames) {
    const std::string Host = HostNameToSend(Name);
    if (Host.empty()) continue;
    // Name type 0 is host_name, the only type written or accepted here.
    W.WriteUInt8(0);
    W.WriteVector16(TBytes(Host.begin(), Host.end()));
  }
  W.SetUInt16(uint16_t(W.End() - Start - 2), Start);
}

// True when no entry survives HostNameToSend, including when the list is empty.
bool TTLSServerNameExtension::NoHostNameToSend() const {
  for (const auto& Name : ServerNames)
    if (!HostNameToSend(Name).empty()) return false;
  return true;
}

void TTLSServerNameExtension::Decode(THandshakeMessage& R) {
  ServerNames.clear();
  // A server answers with an empty body; a client's list names at least
  // one host, and no name is empty (RFC 6066 3).
  if (R.GetRestCount() == 0) {
    if (ConnectionEnd == ceServer) throw EScError(seInvalidMessage);
    return;
  }
  // A server's answer has no body at all: it only says that it used the name.
  if (ConnectionEnd == ceClient) throw EScError(seInvalidMessage);
  if (ReadBodyList16(R) == 0) throw EScError(seInvalidMessage);
  while (R.GetRestCount() > 0) {
    // Only name type 0 (host_name) is accepted; any other type is rejected as wrong data.
    if (R.ReadUInt8() != 0) WrongData();
    const int32_t Length = R.ReadUInt16();
    if (Length == 0) throw EScError(seInvalidMessage);
    // One name of each type (RFC 6066 3): a second host name leaves the
    // server to guess which one the client meant.
    if (!ServerNames.empty()) throw EScError(seInvalidMessage);
    ServerNames.push_back(ReadUtf8(R, Length));
  }
}

// Any value outside the four codes, including the default, means the full record size of 16384
// bytes.
int32_t TTLSMaxFragmentLengthExtension::GetMaxFragmentLength() const {
  switch (MaxFragmentLength) {
    case mfl_2_9: return 512;
    case mfl_2_10: return 1024;
    case mfl_2_11: return 2048;
    case mfl_2_12: return 4096;
  }
  return 16384;
}

void TTLSMaxFragmentLengthExtension::Encode(THandshakeMessage& W) {
  // The wire code is the enum value plus one, so mfl_2_9 is sent as 1 and mfl_2_12 as 4.
  W.WriteUInt8(uint8_t(MaxFragmentLength + 1));
}

void TTLSMaxFragmentLengthExtension::Decode(THandshakeMessage& R) {
  const uint8_t Code = R.ReadUInt8();
  // Codes 1 to 4 map back to mfl_2_9 .. mfl_2_12; 0 and 5 or more are rejected.
  if (Code < 1 || Code > 4) WrongData();
  MaxFragmentLength = TScMaxFragmentLengthType(Code - 1);
}

void TTLSRecordSizeLimitExtension::SetRecordSizeLimit(uint32_t Value) {
  // The limit set locally lies between 64 and 16385 bytes; the value from a peer in Decode has no
  // upper bound.
  if (Value < 64 || Value > 16385) WrongData();
  RecordSizeLimit_ = uint16_t(Value);
}

void TTLSRecordSizeLimitExtension::Encode(THandshakeMessage& W) { W.WriteUInt16(RecordSizeLimit_); }
void TTLSRecordSizeLimitExtension::Decode(THandshakeMessage& R) {
  // A peer may announce more than a record can carry (RFC 8449 4): the
  // record layer takes the smaller of the two. Below 64 is an error.
  const uint16_t Value = R.ReadUInt16();
  if (Value < 64) WrongData();
  RecordSizeLimit_ = Value;
}

// Shared by extensions that carry no data, so that any stray byte in such a body is rejected.
void TTLSEmptyBodyExtension::Decode(THandshakeMessage& R) {
  // The extension has no body: bytes in it are malformed, not a value.
  if (R.GetRestCount() != 0) throw EScError(seInvalidMessage);
}

// The order of the list is the order in which the schemes are offered.
std::unique_ptr<TTLSSignatureAlgorithmsExtension> TTLSSignatureAlgorithmsExtension::CreateDefault() {
  auto E = std::make_unique<TTLSSignatureAlgorithmsExtension>();
  for (TScSSLSignatureScheme S :
       {ssRSA_PKCS1_SHA256, ssRSA_PKCS1_SHA384, ssRSA_PKCS1_SHA512, ssECDSA_SECP256r1_SHA256,
        ssECDSA_SECP384r1_SHA384, ssECDSA_SECP521r1_SHA512, ssRSA_PSS_RSAE_SHA256,
        ssRSA_PSS_RSAE_SHA384, ssRSA_PSS_RSAE_SHA512, ssRSA_PSS_PSS_SHA256, ssRSA_PSS_PSS_SHA384,
        ssRSA_PSS_PSS_SHA512, ssRSA_PKCS1_SHA1, ssECDSA_SHA1, ssEd25519})
    E->Add(S);
  return E;
}

// Duplicates and a full array throw, so Count_ never passes Capacity through Add.
void TTLSSignatureAlgorithmsExtension::Add(TScSSLSignatureScheme Scheme) {
  for (int32_t I = 0; I < Count_; ++I)
    if (Items_[I] == Scheme) throw EScError(seDuplicateKExNamedGroup);
  if (Count_ >= Capacity) throw EScError(seInvalidInputArgs);
  Items_[Count_++] = Scheme;
}

TScSSLSignatureScheme TTLSSignatureAlgorithmsExtension::Items(int32_t Index) const {
  if (Index < 0 || Index >= Count_) IndexOutOfBounds(Index);
  return Items_[Index];
}

void TTLSSignatureAlgorithmsExtension::Encode(THandshakeMessage& W) {
  // Each scheme takes two bytes: 15 schemes give a length of 30.
  W.WriteUInt16(uint16_t(2 * Count_));
  for (int32_t I = 0; I < Count_; ++I)
    W.WriteUInt16(TCipherSuites::SignatureSchemeCode(Items_[I]));
}

void TTLSSignatureAlgorithmsExtension::Decode(THandshakeMessage& R) {
  // Earlier contents are dropped, so decoding twice does not merge lists.
  Count_ = 0;
  // The list holds one scheme at least (RFC 5246 7.4.1.4.1, RFC 8446 4.2.3).
  const int32_t Length = ReadBodyList16(R);
  if (Length == 0 || Length % 2 != 0) throw EScError(seInvalidMessage);
  // Every distinct scheme known here, however long the list: a usable one
  // may follow any number of others.
  while (R.GetRestCount() > 0) {
    // Schemes that map to ssNone are skipped, and a repeated scheme is kept only once.
    const TScSSLSignatureScheme S = TCipherSuites::CodeToSignatureScheme(R.ReadUInt16());
    if (S != ssNone && std::find(Items_, Items_ + Count_, S) == Items_ + Count_)
      Items_[Count_++] = S;
  }
}

// Status type 1 is ocsp; the four zero bytes are the two empty 16-bit lists, responder ids and
// request extensions.
void TTLSCertificateStatusRequestExtension::Encode(THandshakeMessage& W) {
  W.WriteUInt8(1);
  W.WriteUInt32(0);
}

void TTLSCertificateStatusRequestExtension::Decode(THandshakeMessage& R) {
  // A server's answer is empty; a client's request is its type and two
  // lists (responder ids, request extensions), read past but not used
  // (RFC 6066 8).
  if (R.GetRestCount() == 0) return;
  // The status type is read but not checked.
  R.ReadUInt8();
  R.SkipBytes(R.ReadUInt16());
  R.SkipBytes(R.ReadUInt16());
}

void TTLSApplicationLayerProtocolNegotiationExtension::Encode(THandshakeMessage& W) {
  // The 16-bit list length is reserved, then set from how many bytes the names took.
  const int32_t Start = W.End();
  W.Reserve(2);
  // Each name goes with a one-byte length, so a name longer than 255 bytes does not fit that
  // field.
  for (const auto& P : Protocols) W.WriteVector8(TBytes(P.begin(), P.end()));
  W.SetUInt16(uint16_t(W.End() - Start - 2), Start);
}

void TTLSApplicationLayerProtocolNegotiationExtension::Decode(THandshakeMessage& R) {
  Protocols.clear();
  // The list names one protocol at least, and a name is never empty (RFC
  // 7301 3.1: protocol_name_list<2..2^16-1>, ProtocolName<1..2^8-1>).
  if (ReadBodyList16(R) == 0) throw EScError(seInvalidMessage);
  while (R.GetRestCount() > 0) {
    const int32_t Length = R.ReadUInt8();
    if (Length == 0) throw EScError(seInvalidMessage);
    Protocols.push_back(ReadUtf8(R, Length));
  }
}

// Rejects values outside the enum and repeats; the order of calls is the order written on the
// wire.
void TTLSSupportedGroupsExtension::Add(TScKExNamedGroupType Group) {
  if (Group >= ScKExNamedGroupTypeCount) throw EScError(seInvalidInputArgs);
  for (int32_t I = 0; I < Count_; ++I)
    if (Items_[I] == Group) throw EScError(seDuplicateKExNamedGroup);
  Items_[Count_++] = Group;
}

TScKExNamedGroupType TTLSSupportedGroupsExtension::Items(int32_t Index) const {
  if (Index < 0 || Index >= Count_) IndexOutOfBounds(Index);
  return Items_[Index];
}

void TTLSSupportedGroupsExtension::Encode(THandshakeMessage& W) {
  // Each entry is two bytes, plus two for a GREASE value: three groups with GREASE give a length
  // of 8.
  W.WriteUInt16(uint16_t(2 * Count_ + (Grease != gtNone ? 2 : 0)));
  // The GREASE value goes first, ahead of the real groups.
  if (Grease != gtNone) W.WriteUInt16(GreaseCode(Grease));
  for (int32_t I = 0; I < Count_; ++I) W.WriteUInt16(TScLayersHelper::NamedGroupCode(Items_[I]));
}

void TTLSSupportedGroupsExtension::Decode(THandshakeMessage& R) {
  Count_ = 0;
  // An empty body is taken as an empty list rather than an error.
  if (R.GetRestCount() == 0) return;
  // The list must end exactly at the body's end and hold whole two-byte codes.
  if (ReadBodyList16(R) % 2 != 0) throw EScError(seInvalidMessage);
  // Every distinct group known here, however long the list.
  while (R.GetRestCount() > 0) {
    TScKExNamedGroupType G;
    // Codes TryCodeToNamedGroup does not know, GREASE among them, are skipped; repeats are kept
    // once.
    if (TScLayersHelper::TryCodeToNamedGroup(R.ReadUInt16(), G) &&
        std::find(Items_, Items_ + Count_, G) == Items_ + Count_)
      Items_[Count_++] = G;
  }
}

void TTLSEllipticCurvePointFormatsExtension::Encode(THandshakeMessage& W) {
  // An empty set is filled with ecpfUncompressed before writing; the bytes written are always the
  // one-entry list 01 00.
  if (Formats.Empty()) Formats.Include(ecpfUncompressed);
  W.WriteUInt8(1);
  W.WriteUInt8(0);
}

void TTLSEllipticCurvePointFormatsExtension::Decode(THandshakeMessage& R) {
  Formats = {};
  // An empty body leaves the set empty rather than failing.
  if (R.GetRestCount() == 0) return;
  const int32_t Count = ReadBodyList8(R);
  if (Count == 0) throw EScError(seInvalidMessage);
  for (int32_t I = 0; I < Count; ++I) {
    const uint8_t F = R.ReadUInt8();
    // Values above 2 are skipped rather than rejected.
    if (F <= 2) Formats.Include(TScECPointFormat(F));
  }
}

void TTLSPskKeyExchangeModesExtension::Encode(THandshakeMessage& W) {
  // Both modes give the two-entry list 0, 1; otherwise one mode is written, 1 only for exactly
  // {kemPskWithECDHE} and 0 in every other case, the empty set included.
  if (Modes == TScPskKeyExchangeModes{kemPskOnly, kemPskWithECDHE}) {
    W.WriteUInt8(2);
    W.WriteUInt8(0);
    W.WriteUInt8(1);
  } else {
    W.WriteUInt8(1);
    W.WriteUInt8(Modes == TScPskKeyExchangeModes{kemPskWithECDHE} ? 1 : 0);
  }
}

void TTLSPskKeyExchangeModesExtension::Decode(THandshakeMessage& R) {
  Modes = {};
  // The list names one mode at least (RFC 8446 4.2.9: ke_modes<1..255>).
  const int32_t Count = ReadBodyList8(R);
  if (Count == 0) throw EScError(seInvalidMessage);
  for (int32_t I = 0; I < Count; ++I) {
    const uint8_t M = R.ReadUInt8();
    // Modes above 1 are not known here and are skipped.
    if (M <= 1) Modes.Include(TScPskKeyExchangeMode(M));
  }
}

void TTLSClientHelloPaddingExtension::Encode(THandshakeMessage& W) {
  // The padding body is PaddingLength reserved bytes.
  W.Reserve(PaddingLength);
}

void TTLSClientHelloPaddingExtension::Decode(THandshakeMessage& R) {
  // Whatever the body holds is taken as padding; the bytes are skipped, not checked.
  PaddingLength = R.GetRestCount();
  R.SkipBytes(PaddingLength);
}

// Each new GREASE extension takes a random slot, so a client need not send the same code every
// time.
TTLSGreaseExtension::TTLSGreaseExtension() : WireType(GreaseCode(RandomGrease())) {}

void TTLSEarlyDataExtension::Encode(THandshakeMessage& W) {
  // A zero size writes an empty body, which is the form used outside NewSessionTicket.
  if (MaxEarlyDataSize != 0) W.WriteUInt32(MaxEarlyDataSize);
}

void TTLSEarlyDataExtension::Decode(THandshakeMessage& R) {
  // The body is either empty or exactly four bytes; any other size is wrong data.
  const int32_t N = R.GetRestCount();
  if (N == 4)
    MaxEarlyDataSize = R.ReadUInt32();
  else if (N == 0)
    MaxEarlyDataSize = 0;
  else
    WrongData();
}

void TTLSSupportedVersionsExtension::Encode(THandshakeMessage& W) {
  // The server names only its choice, 3,4, which is TLS 1.3.
  if (ConnectionEnd == ceServer) {
    W.WriteUInt8(3);
    W.WriteUInt8(4);
    return;
  }
  // Every TLS version the client is prepared to negotiate, newest first
  // (RFC 8446 4.2.1): a server that knows the extension decides by it alone
  // and never looks at the legacy version field. TLS 1.3 goes with its last
  // draft, 127.28; SSL 3.0 is never listed.
  const bool Tls13 = Versions.Contains(spTls13);
  const TScSSLProtocol Older[] = {spTls12, spTls11, spTls1};
  // TLS 1.3 takes two entries, 0x0304 and the draft 0x7F1C. Example: TLS 1.3 and 1.2 give Count 3,
  // a length byte of 6, then 0304, 7F1C, 0303.
  int32_t Count = Tls13 ? 2 : 0;
  for (const TScSSLProtocol P : Older)
    if (Versions.Contains(P)) ++Count;
  W.WriteUInt8(uint8_t(Count * 2));
  if (Tls13) {
    W.WriteUInt16(0x0304);
    W.WriteUInt16(0x7F1C);
  }
  // TLS 1.2, 1.1 and 1.0 are 3,3, 3,2 and 3,1.
  for (const TScSSLProtocol P : Older)
    if (Versions.Contains(P)) W.WriteUInt16(uint16_t(0x0300 + (P - spSsl3)));
}

void TTLSSupportedVersionsExtension::Decode(THandshakeMessage& R) {
  Versions = {};
  // A client only ever accepts TLS 1.3 or its draft from the server, so SelectedVersion is always
  // TLS 1.3 after a client decode.
  SelectedVersion = spTls13;
  if (ConnectionEnd == ceClient) {  // the server's choice
    const uint8_t Major = R.ReadUInt8();
    const uint8_t Minor = R.ReadUInt8();
    if (!((Major == 3 && Minor == 4) || (Major == 127 && Minor == 28))) WrongData();
    return;
  }
  // Whole pairs, one at least, filling the body (RFC 8446 4.2.1:
  // versions<2..254>).
  const int32_t Length = ReadBodyList8(R);
  if (Length == 0 || Length % 2 != 0) throw EScError(seInvalidMessage);
  while (R.GetRestCount() > 0) {
    const uint8_t Major = R.ReadUInt8();
    const uint8_t Minor = R.ReadUInt8();
    // Pairs with another major version or an unknown minor are passed over, so a GREASE pair does
    // not break decoding.
    if (Major != 3) continue;
    if (Minor == 4) Versions.Include(spTls13);
    if (Minor == 3) Versions.Include(spTls12);
    if (Minor == 2) Versions.Include(spTls11);
    if (Minor == 1) Versions.Include(spTls1);
  }
}

// --- key share ---

namespace {

// This relies on the finite field groups being the last values of the enum, starting at
// kex_ffDHE2048.
bool IsFiniteField(TScKExNamedGroupType Group) { return Group >= kex_ffDHE2048; }

const TBigInteger& GroupPrime(TScKExNamedGroupType Group) {
  // The offset from kex_ffDHE2048 picks the matching prime, so ffDHE2048 is index 0.
  return FFDHE_PRIME(TScFiniteFieldGroupType(int(Group) - int(kex_ffDHE2048)));
}

}  // namespace

// Only the groups are copied, not the keys; the copy makes fresh keys the first time an entry is
// written, through KeyExchange.
std::unique_ptr<TTLSHelloExtension> TTLSKeyShareExtension::Clone() const {
  auto Copy = std::make_unique<TTLSKeyShareExtension>();
  Copy->ConnectionEnd = ConnectionEnd;
  Copy->HelloRetryRequest = HelloRetryRequest;
  Copy->Grease = Grease;
  for (const auto& E : Entries_) {
    auto N = std::make_unique<TScKeyShareEntry>();
    N->Group = E->Group;
    Copy->Entries_.push_back(std::move(N));
  }
  return Copy;
}

// Also drops the GREASE value, so a decoded list starts with no GREASE entry.
void TTLSKeyShareExtension::Clear() {
  Entries_.clear();
  Grease = gtNone;
}

// Keeps the groups; the next KeyExchange or Encode makes new key pairs for every entry.
void TTLSKeyShareExtension::RenewKeyMaterial() {
  for (const auto& E : Entries_) {
    E->Key.reset();
    E->RemotePoint.reset();
    E->PrivateValue.reset();
    E->PublicValue.reset();
  }
}

// A reference into the list; it stays valid only until the list is cleared or decoded again.
TScKeyShareEntry& TTLSKeyShareExtension::Entry(int32_t Index) const {
  if (Index < 0 || Index >= Count()) IndexOutOfBounds(Index);
  return *Entries_[size_t(Index)];
}

void TTLSKeyShareExtension::MakeKeyMaterial(TScKeyShareEntry& E) {
  // Needs the global random source; without it nothing is generated.
  if (!DefaultRandom) throw Exception("Internal Error");
  if (IsFiniteField(E.Group)) {
    // An entry that already has a private value keeps it, so repeated writes send the same share.
    if (E.PrivateValue) return;
    const TBigInteger& P = GroupPrime(E.Group);
    // The exponent is half as long in bytes as the prime: a 2048-bit prime gives 128 random bytes,
    // a 1024-bit exponent.
    TBytes X(size_t(P.BitCount() / 16), 0);
    DefaultRandom->Random(X, 0, int32_t(X.size()));
    X[0] |= 0x80;  // a full-length exponent, never 0 or 1
    E.PrivateValue = std::make_unique<TBigInteger>(TBigInteger::CreateFromBytes(X));
    // The exponent bytes are wiped once they are in the big integer.
    WipeBytes(X);
    E.PublicValue = std::make_unique<TBigInteger>(FFDHE_GENERATOR().ModPow(*E.PrivateValue, P));
  } else if (!E.Key) {
    E.Key = std::make_unique<TScKey>();
    // An EC entry gets a fresh key pair on the curve named by the group, only when it has none
    // yet.
    E.Key->GenerateEC(TScECName(E.Group));
  }
}

void TTLSKeyShareExtension::AddGroup(TScKExNamedGroupType Group) {
  if (Group >= ScKExNamedGroupTypeCount) throw EScError(seInvalidInputArgs);
  for (const auto& E : Entries_)
    if (E->Group == Group) throw EScError(seDuplicateKExNamedGroup);
  auto E = std::make_unique<TScKeyShareEntry>();
  E->Group = Group;
  // The key pair is made when the group is added, so adding is costly for finite field groups.
  MakeKeyMaterial(*E);
  Entries_.push_back(std::move(E));
}

TBytes TTLSKeyShareExtension::KeyExchange(int32_t Index) const {
  TScKeyShareEntry& E = Entry(Index);
  MakeKeyMaterial(E);
  if (IsFiniteField(E.Group))
    return E.PublicValue->ToBytesLength(GroupPrime(E.Group).BitCount() / 8);
  const TScECData& Data = E.Key->ECData();
  TBytes Out;
  // The curve's own point encoding is used for the public point.
  Data.Crypto->EncodePoint(Out, Data.PublicPoint.get());
  return Out;
}

void TTLSKeyShareExtension::Encode(THandshakeMessage& W) {
  if (ConnectionEnd == ceServer) {
    // The server answers with its first entry, which must exist.
    if (Entries_.empty()) throw EScError(seInvalidInputArgs);
    W.WriteUInt16(TScLayersHelper::NamedGroupCode(Entries_[0]->Group));
    // A HelloRetryRequest names only the group it asks for; a ServerHello also carries the key.
    if (!HelloRetryRequest) W.WriteVector16(KeyExchange(0));
    return;
  }
  const int32_t Start = W.End();
  W.Reserve(2);
  if (Grease != gtNone) {
    W.WriteUInt16(GreaseCode(Grease));
    // The GREASE share comes first and carries a one-byte zero key.
    W.WriteVector16(TBytes{0});
  }
  for (int32_t I = 0; I < Count(); ++I) {
    W.WriteUInt16(TScLayersHelper::NamedGroupCode(Entries_[size_t(I)]->Group));
    W.WriteVector16(KeyExchange(I));
  }
  W.SetUInt16(uint16_t(W.End() - Start - 2), Start);
}

void TTLSKeyShareExtension::ReadEntry(THandshakeMessage& R, uint16_t Code) {
  TScKExNamedGroupType Group;
  const bool Known = TScLayersHelper::TryCodeToNamedGroup(Code, Group);
  // A client only accepts a group it knows from the server.
  if (!Known && ConnectionEnd == ceClient) throw EScError(seInvalidEllipticCurveName);
  if (!Known || (ConnectionEnd == ceServer && !IsTls13Group(Group))) {
    // GREASE, a group we do not support, or one TLS 1.3 does not define:
    // a client's share of it is passed over (RFC 8446 4.2.8).
    const int32_t Length = R.ReadUInt16();
    // A skipped share's length is still checked against the body so skipping cannot leave it.
    if (Length > R.GetRestCount()) throw EScError(seInvalidMessage);
    R.SkipBytes(Length);
    return;
  }
  // A group named twice is an error, not a second share.
  for (const auto& E : Entries_)
    if (E->Group == Group) throw EScError(seDuplicateKExNamedGroup);
  auto E = std::make_unique<TScKeyShareEntry>();
  E->Group = Group;
  // Fewer than two bytes left means the entry has no key field, the HelloRetryRequest form, which
  // only a client may read.
  if (R.GetRestCount() < 2) {
    // Only a HelloRetryRequest names a group without a key; a client's
    // share always carries one.
    if (ConnectionEnd == ceServer) throw EScError(seWrongExtensionData);
    Entries_.push_back(std::move(E));
    return;
  }
  const int32_t Length = R.ReadUInt16();
  // The key is non-empty and inside the body.
  if (Length > R.GetRestCount() || Length == 0) throw EScError(seWrongExtensionData);
  const TBytes Value = R.ReadBytes(Length);
  if (IsFiniteField(Group)) {
    const TBigInteger& P = GroupPrime(Group);
    // A finite field share has exactly the prime's byte length, 256 for a 2048-bit group.
    if (Length != P.BitCount() / 8) throw EScError(seWrongExtensionData);
    TBigInteger Y = TBigInteger::CreateFromBytes(Value);
    // 1 < Y < p - 1: the values 0, 1 and p - 1 confine the shared secret.
    if (Y.BitCount() < 2 || TBigInteger::Compare(Y, P.SubtractInt(1)) >= 0)
      throw EScError(seWrongExtensionData);
    E->PublicValue = std::make_unique<TBigInteger>(std::move(Y));
  } else {
    // The peer's point needs only the curve: no local key pair is made for
    // it (one is made when the entry is written).
    E->RemotePoint = CreateNamedCurve(TScECName(Group))->DecodePoint(Value, 0, Length);
    // A point that failed to decode, or the point at infinity, is rejected.
    if (auto* Point = dynamic_cast<TScECPointBI*>(E->RemotePoint.get());
        !E->RemotePoint || (Point && Point->IsInfinity()))
      throw EScError(seWrongECPointFormat);
  }
  Entries_.push_back(std::move(E));
}

void TTLSKeyShareExtension::Decode(THandshakeMessage& R) {
  Clear();
  // A client's list (possibly empty) or the server's one entry: never an
  // empty body.
  if (R.GetRestCount() == 0) throw EScError(seInvalidMessage);
  // A server reads the client's list, whose length must fill the body; a client reads one entry
  // with no list length.
  if (ConnectionEnd == ceServer) ReadBodyList16(R);
  EntriesRead_ = 0;
  // EntriesRead_ counts every entry read, skipped ones included, while Count() holds only the ones
  // kept.
  for (; R.GetRestCount() > 0; ++EntriesRead_) ReadEntry(R, R.ReadUInt16());
  // The server must send exactly one share that the client can use.
  if (ConnectionEnd == ceClient && Count() != 1) throw EScError(seInvalidEllipticCurveName);
}

void TTLSCookieExtension::Decode(THandshakeMessage& R) {
  // The cookie is a 16-bit length and its bytes; an empty cookie is rejected.
  Cookie = R.ReadBytes(R.ReadUInt16());
  if (Cookie.empty()) throw EScError(seInvalidMessage);
}

// --- pre-shared key ---

std::unique_ptr<TTLSHelloExtension> TTLSPreSharedKeyExtension::Clone() const {
  // The clock is copied too, so a clone computes ticket ages the same way.
  auto Copy = std::make_unique<TTLSPreSharedKeyExtension>();
  Copy->ConnectionEnd = ConnectionEnd;
  Copy->Identities.Assign(Identities);
  Copy->SelectedIdentity = SelectedIdentity;
  Copy->BinderHash = BinderHash;
  Copy->Clock = Clock;
  return Copy;
}

void TTLSPreSharedKeyExtension::Encode(THandshakeMessage& W) {
  if (ConnectionEnd == ceServer) {
    // The server writes only the index of the identity it chose.
    W.WriteUInt16(SelectedIdentity);
    return;
  }
  // Clock, when set, replaces the local Unix time, in seconds.
  const uint32_t Now = Clock ? Clock() : GetLocalUnixTime();
  const int32_t Start = W.End();
  W.Reserve(2);
  for (int32_t I = 0; I < Identities.Count(); ++I) {
    const TScNewSessionTicket& T = Identities.Item(I);
    // Seconds since the ticket was made; a ticket older than its Lifetime is refused.
    const uint32_t Age = Now - uint32_t(T.CreateTime);
    if (Age > T.Lifetime) throw EScError(seSesionTicketTimeExpired);
    W.WriteVector16(T.Ticket);
    W.WriteUInt32(Age * 1000u + T.AgeAdd);
  }
  W.SetUInt16(uint16_t(W.End() - Start - 2), Start);
  // The binder is as long as the hash: 48 bytes for SHA-384, 32 otherwise.
  const int32_t BinderLength = BinderHash == haSHA2_384 ? 48 : 32;
  // Each binder is a length byte and its bytes: two identities with SHA-256 give 2 * 33 = 66.
  W.WriteUInt16(uint16_t(Identities.Count() * (BinderLength + 1)));
  for (int32_t I = 0; I < Identities.Count(); ++I) {
    W.WriteUInt8(uint8_t(BinderLength));
    // Each binder is left as reserved bytes of its length here; this method does not compute its
    // value.
    W.Reserve(BinderLength);
  }
}

void TTLSPreSharedKeyExtension::Decode(THandshakeMessage& R) {
  if (ConnectionEnd == ceClient) {
    SelectedIdentity = R.ReadUInt16();
    return;
  }
  Identities.Clear();
  // The reader is limited to the identities list, so a bad length cannot reach the binders;
  // RestoreEnd puts the saved end back.
  int32_t Saved = R.LimitTo(R.ReadUInt16());
  while (R.GetRestCount() > 0) {
    auto T = std::make_unique<TScNewSessionTicketExt>();
    // An identity is one byte at least (RFC 8446 4.2.11: identity<1..2^16-1>).
    const int32_t Length = R.ReadUInt16();
    if (Length == 0) throw EScError(seInvalidMessage);
    T->Ticket = R.ReadBytes(Length);
    T->Lifetime = R.ReadUInt32();  // the obfuscated age, for the server's check
    Identities.Add(std::move(T));
  }
  R.RestoreEnd(Saved);
  // One binder per identity, no more and no fewer.
  Saved = R.LimitTo(R.ReadUInt16());
  for (int32_t I = 0; I < Identities.Count(); ++I)
    Identities.Item(I).Binder = R.ReadBytes(R.ReadUInt8());
  // Bytes left over in the binder list or an empty identity list are errors, so there is one
  // binder per identity.
  if (R.GetRestCount() != 0 || Identities.Count() == 0) throw EScError(seWrongExtensionData);
  R.RestoreEnd(Saved);
}

// --- renegotiation indication ---

void TTLSRenegotiationIndicationExtension::SetClientVerifyData(const TBytes& Data) {
  // Setting new local data forgets what the peer sent, so an old value cannot pass a later Check.
  ClientVerifyData = Data;
  RemoteClientVerifyData.clear();
}

void TTLSRenegotiationIndicationExtension::SetServerVerifyData(const TBytes& Data) {
  ServerVerifyData = Data;
  RemoteServerVerifyData.clear();
}

void TTLSRenegotiationIndicationExtension::ClearVerifyData() {
  // All four copies are wiped, including what came from the peer.
  WipeBytes(ClientVerifyData);
  WipeBytes(ServerVerifyData);
  WipeBytes(RemoteClientVerifyData);
  WipeBytes(RemoteServerVerifyData);
}

void TTLSRenegotiationIndicationExtension::Encode(THandshakeMessage& W) {
  if (!Renegotiating) {
    // The first handshake sends an empty renegotiated_connection, a single zero length byte.
    W.WriteUInt8(0);
  } else if (ConnectionEnd == ceClient) {
    W.WriteVector8(ClientVerifyData);
  } else {
    // The server sends the client's verify data, then its own.
    TBytes Both = ClientVerifyData;
    Both.insert(Both.end(), ServerVerifyData.begin(), ServerVerifyData.end());
    W.WriteVector8(Both);
  }
}

void TTLSRenegotiationIndicationExtension::Decode(THandshakeMessage& R) {
  // The length fits in one byte, so a body holds at most 255 bytes of verify data.
  const int32_t Length = R.ReadUInt8();
  if (ConnectionEnd == ceServer) {
    RemoteClientVerifyData = R.ReadBytes(Length);
  } else {
    // A client splits the server's value into two equal halves, the client part first.
    RemoteClientVerifyData = R.ReadBytes(Length / 2);
    RemoteServerVerifyData = R.ReadBytes(Length / 2);
    // Odd lengths are rejected only after both halves are read.
    if (Length % 2 != 0) throw EScError(seInvalidRenegotiationInfo);
  }
}

namespace {

bool SameBytes(const TBytes& A, const TBytes& B) {
  // Sizes are compared first; equal non-empty data is then compared in constant time.
  return A.size() == B.size() &&
         (A.empty() || ConstantTimeCompare(A.data(), B.data(), int32_t(A.size())) == 0);
}

}  // namespace

// Takes the peer's values from the decoded extension and compares them with this side's own state.
void TTLSRenegotiationIndicationExtension::Check(
    const TTLSRenegotiationIndicationExtension& Received) {
  RemoteClientVerifyData = Received.RemoteClientVerifyData;
  RemoteServerVerifyData = Received.RemoteServerVerifyData;
  if (!Renegotiating) {
    // On a first handshake the peer must send an empty value; that marks the connection as able to
    // renegotiate securely.
    if (!RemoteClientVerifyData.empty()) throw EScError(seInvalidMessage);
    SecureRenegotiation = true;
    return;
  }
  // Renegotiating without a secure first handshake is refused.
  if (!SecureRenegotiation) throw EScError(seRenegotiationDenied);
  if (RemoteClientVerifyData.empty()) throw EScError(seInvalidMessage);
  if (!SameBytes(RemoteClientVerifyData, ClientVerifyData))
    throw EScError(seInvalidRenegotiationInfo);
  // Only the client also checks the server's verify data, since the server receives just the
  // client part.
  if (ConnectionEnd == ceClient && !SameBytes(RemoteServerVerifyData, ServerVerifyData))
    throw EScError(seInvalidRenegotiationInfo);
}

// --- the list ---

TTLSHelloExtension& TTLSHelloExtensions::Item(int32_t Index) const {
  if (Index < 0 || Index >= Count()) IndexOutOfBounds(Index);
  return *Items_[size_t(Index)];
}

// Takes ownership by moving out of Extension only on success; on a GREASE repeat it returns -1 and
// leaves the object with the caller.
int32_t TTLSHelloExtensions::Add(std::unique_ptr<TTLSHelloExtension>& Extension) {
  if (!Extension) throw EScError(seInvalidInputArgs);
  const TTLSExtensionType Type = Extension->GetExtensionType();
  for (const auto& E : Items_) {
    // Known classes are repeats when their dynamic types match; unknown extensions are repeats
    // only when their wire codes also match.
    const bool Duplicate = Type == etUnknown ? E->GetExtensionType() == etUnknown &&
                                                   E->GetWireType() == Extension->GetWireType()
                                             : typeid(*E) == typeid(*Extension);
    if (!Duplicate) continue;
    if (Type == etGrease) return -1;
    // Any other repeat throws, naming the class in the message.
    throw EScError::CreateFmt(ScErrorMessage(seExtensionClassDuplicated),
                              {Extension->ClassName()}, seExtensionClassDuplicated);
  }
  Items_.push_back(std::move(Extension));
  return Count() - 1;
}

void TTLSHelloExtensions::Assign(const TTLSHelloExtensions& Source) {
  // Copying from itself is a no-op.
  if (&Source == this) return;
  std::vector<std::unique_ptr<TTLSHelloExtension>> Copy;
  // Clones go into a local vector first, so a failing Clone leaves this list as it was.
  for (const auto& E : Source.Items_) Copy.push_back(E->Clone());
  Items_ = std::move(Copy);
}

void TTLSHelloExtensions::Encode(THandshakeMessage& Writer, TScSSLConnectionEnd ConnectionEnd,
                                 TScSSLProtocol Protocol) {
  // A padding extension added by an earlier Encode is dropped, so encoding twice does not pad
  // twice.
  Remove<TTLSClientHelloPaddingExtension>();
  if (Items_.empty()) return;
  const int32_t Start = Writer.End();
  // Space for the whole block's length, set at the end.
  Writer.Reserve(2);

  // GREASE is moved to the front.
  for (size_t I = 1; I < Items_.size(); ++I)
    if (Items_[I]->GetExtensionType() == etGrease) {
      std::swap(Items_[0], Items_[I]);
      break;
    }
  // pre_shared_key is moved to the end, since it must be the last extension in a ClientHello.
  for (size_t I = 0; I + 1 < Items_.size(); ++I)
    if (Items_[I]->GetExtensionType() == etPreSharedKey) {
      std::swap(Items_[I], Items_.back());
      break;
    }

  const TScHandshakeType Message = Writer.HandshakeType();
  bool PskWritten = false;
  auto WriteOne = [&](TTLSHelloExtension& E) {
    // Each extension learns which side writes it before its body is encoded.
    E.ConnectionEnd = ConnectionEnd;
    Writer.WriteUInt16(E.GetWireType());
    const int32_t LengthAt = Writer.End();
    // Space for the body length, filled in after Encode has written the body.
    Writer.Reserve(2);
    E.Encode(Writer);
    const int32_t BodyLength = Writer.End() - LengthAt - 2;
    // A body longer than a 16-bit length can hold is refused.
    if (BodyLength > 0xFFFF) throw EScError(seWrongExtensionData);
    Writer.SetUInt16(uint16_t(BodyLength), LengthAt);
  };
  for (auto& E : Items_) {
    const TTLSExtensionType T = E->GetExtensionType();
    // TLS 1.3 splits one list: what the ServerHello or the retry request
    // carries goes there, everything else into EncryptedExtensions.
    const bool HelloPart = T != etUnknown && (ExtensionAllowedIn(T, emServerHello, spTls13) ||
                                              ExtensionAllowedIn(T, emHelloRetryRequest, spTls13));
    if (Protocol == spTls13 && Message == htServerHello && !HelloPart) continue;
    if (Protocol == spTls13 && Message == htEncryptedExtensions && HelloPart) continue;
    if (const auto* Sni = dynamic_cast<const TTLSServerNameExtension*>(E.get()))
      if (ConnectionEnd == ceClient && Sni->NoHostNameToSend()) continue;
    WriteOne(*E);
    if (T == etPreSharedKey) PskWritten = true;
  }

  // No padding follows a pre_shared_key, which must stay last.
  if (ConnectionEnd == ceClient && !PskWritten) {
    // The whole ClientHello becomes 512 bytes: header, body so far and the
    // padding extension's own header.
    const int32_t L = Writer.End() - Writer.BodyStart() + HandshakeHeaderSize + 4;
    if (L < 512) {
      auto Padding = std::make_unique<TTLSClientHelloPaddingExtension>();
      Padding->PaddingLength = 512 - L;
      WriteOne(*Padding);
      // The padding is kept in the list, so the next Encode removes it first.
      Items_.push_back(std::move(Padding));
    }
  }
  const int32_t BlockLength = Writer.End() - Start - 2;
  // The whole block also has to fit its 16-bit length.
  if (BlockLength > 0xFFFF) throw EScError(seWrongExtensionData);
  Writer.SetUInt16(uint16_t(BlockLength), Start);
}

void TTLSHelloExtensions::Decode(THandshakeMessage& Reader, TScSSLConnectionEnd ConnectionEnd) {
  // A message that ends before the block simply has no extensions.
  if (Reader.GetRestCount() == 0) return;
  // Every length is checked against what is left before it is used: the
  // block against the message, each body against the block.
  const int32_t SavedMessageEnd = Reader.LimitTo(Reader.ReadUInt16());
  while (Reader.GetRestCount() > 0) {
    const uint16_t Code = Reader.ReadUInt16();
    const int32_t Length = Reader.ReadUInt16();
    // Any code gets an object, so unknown extensions are kept rather than dropped.
    std::unique_ptr<TTLSHelloExtension> E = CreateExtensionForCode(Code);
    E->ConnectionEnd = ConnectionEnd;
    // Limiting the reader to Length keeps the decoder inside its body and makes GetRestCount that
    // body's remainder.
    const int32_t SavedBlockEnd = Reader.LimitTo(Length);
    E->Decode(Reader);
    // A body holds exactly what its own fields say: bytes its decoder left
    // make it malformed (decode_error), not a place to carry anything.
    if (Reader.GetRestCount() != 0) throw EScError(seInvalidMessage);
    Reader.RestoreEnd(SavedBlockEnd);
    // Add throws on a repeated extension, except a repeated GREASE, which is dropped.
    Add(E);
  }
  Reader.RestoreEnd(SavedMessageEnd);
}

}  // namespace ax
