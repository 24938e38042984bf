// HTTP text helpers, the web clients' value objects and the secure connection.
// The pool lives in CRSecureConnection.Pool.cpp.
#include "security/tls/CRSecureConnection.h"

#include <algorithm>
#include <cstring>

#include "core/CRClasses.h"
#include "core/CREncoding.h"
#include "core/CRFunctions.Runtime.h"
#include "rtl/SysUtils.h"
#include "security/base/ScVioSocket.h"
#include "security/tls/ScLayers.h"

namespace ax {

namespace {

// Accepts letters, digits, '+', '-' and '.'; ParseURL scans with it to find where a leading scheme
// ends.
bool IsSchemeChar(char C) {
  return (C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z') || (C >= '0' && C <= '9') || C == '+' ||
         C == '-' || C == '.';
}

}  // namespace

// ---------------------------------------------------------------------------
// TScHttpParser

TScHttpParser::TUrlParts TScHttpParser::ParseURL(const std::string& URL) {
  TUrlParts R;
  std::string Path = URL;
  // A scheme needs at least one character followed by ":/", so a shorter text can hold none.
  if (Path.size() >= 3) {
    size_t I = 0;
    while (I + 1 < Path.size() && IsSchemeChar(Path[I])) ++I;
    // The colon counts as ending a scheme only when a '/' follows it. "host:8080/x" stops at the
    // ':' before '8', so that colon stays in place for the port.
    if (I > 0 && Path[I] == ':' && I + 1 < Path.size() && Path[I + 1] == '/') {
      R.Protocol = Path.substr(0, I + 1);
      Path.erase(0, I + 1);
    }
  }
  // Moves everything from the first C onward into Out, the C included. This is why Fragment, Query
  // and Parameters keep their leading sign.
  auto CutFrom = [&Path](char C, std::string& Out) {
    const size_t P = Path.find(C);
    if (P != std::string::npos) {
      Out = Path.substr(P);
      Path.erase(P);
    }
  };
  // The fragment is cut before the query, so a '?' inside "#..." stays in the fragment.
  CutFrom('#', R.Fragment);
  CutFrom('?', R.Query);
  // With a "//" authority, the host runs to the next '/'. With no '/', the whole rest is the host
  // and the path becomes "/".
  if (Path.compare(0, 2, "//") == 0) {
    const size_t P = Path.find('/', 2);
    if (P == std::string::npos) {
      R.Host = Path.substr(2);
      Path.clear();
    } else {
      R.Host = Path.substr(2, P - 2);
      Path.erase(0, P);
    }
  } else {
    // Without "//", the text before the first '/' is taken as the host: "example.com/x" gives Host
    // "example.com" and Path "/x". A text starting with '/' leaves the host empty, and a text with
    // no '/' is all host.
    const size_t P = Path.find('/');
    if (P == std::string::npos) {
      R.Host = Path;
      Path.clear();
    } else if (P >= 1) {
      R.Host = Path.substr(0, P);
      Path.erase(0, P);
    }
  }
  // Parameters are cut only after the host is gone, so they come from the path alone.
  CutFrom(';', R.Parameters);
  // A document is split off only when the path holds a '.': "/a/b" stays whole as the path. The
  // last segment is cut even if the dot sits in a directory, so "/v1.2/x" gives Document "x" and
  // Path "/v1.2/".
  if (Path.find('.') != std::string::npos) {
    const size_t P = Path.rfind('/');
    if (P != std::string::npos) {
      R.Document = Path.substr(P + 1);
      Path.erase(P + 1);
    }
  }
  if (Path.empty()) Path = "/";
  R.Path = Path;
  if (!R.Host.empty()) {
    // User information ends at the first '@', and the password starts after the first ':' of that
    // user part.
    const size_t At = R.Host.find('@');
    if (At != std::string::npos) {
      R.User = R.Host.substr(0, At);
      R.Host.erase(0, At + 1);
      const size_t C = R.User.find(':');
      if (C != std::string::npos) {
        R.Password = R.User.substr(C + 1);
        R.User.erase(C);
      }
    }
    // An IPv6 literal keeps its colons: the port starts after the bracket.
    size_t From = 0;
    // For "[::1]:443", the search for the port starts at the ']', giving Host "[::1]" and Port
    // ":443". With no closing bracket, the search starts at the end of the host, so nothing is
    // taken as a port.
    if (!R.Host.empty() && R.Host[0] == '[') {
      const size_t Close = R.Host.find(']');
      From = Close == std::string::npos ? R.Host.size() : Close;
    }
    const size_t C = R.Host.find(':', From);
    if (C != std::string::npos) {
      R.Port = R.Host.substr(C);
      R.Host.erase(C);
    }
  }
  return R;
}

// Splits at the first colon. The name is kept as written and the value is trimmed. A line with no
// colon becomes all name with an empty value.
void TScHttpParser::SplitHeader(const std::string& Header, std::string& Name, std::string& Value) {
  const size_t P = Header.find(':');
  if (P == std::string::npos) {
    Name = Header;
    Value.clear();
  } else {
    Name = Header.substr(0, P);
    Value = Trim(Header.substr(P + 1));
  }
}

// Splitting "a, b,,c" on ',' gives "a", "b", "" and "c". A trailing delimiter adds no empty last
// item, so "a," gives just "a". An empty text gives an empty array.
TStringDynArray TScHttpParser::SplitValues(const std::string& Text, char Delimiter) {
  TStringDynArray R;
  size_t Start = 0;
  for (;;) {
    const size_t P = Text.find(Delimiter, Start);
    if (P == std::string::npos) {
      if (Start < Text.size()) R.push_back(Trim(Text.substr(Start)));
      break;
    }
    R.push_back(Trim(Text.substr(Start, P - Start)));
    Start = P + 1;
  }
  return R;
}

// Each comma-separated item is trimmed and compared with SameText. An empty List holds one empty
// item, so it contains an empty Value.
bool TScHttpParser::ListContains(const std::string& Value, const std::string& List) {
  size_t Start = 0;
  for (;;) {
    const size_t P = List.find(',', Start);
    const std::string Item = Trim(List.substr(Start, P == std::string::npos ? std::string::npos : P - Start));
    if (SameText(Item, Value)) return true;
    if (P == std::string::npos) return false;
    Start = P + 1;
  }
}

// Finds the first item equal to OldValue, ignoring case, and replaces it, or removes it when
// NewValue is empty. If no item matches, NewValue is appended after ", ". For example, "a, b, c"
// with "b" replaced by "x" gives "a," + " x" + ", c" = "a, x, c". Removing "a" gives "b, c".
std::string TScHttpParser::ReplaceListValue(const std::string& List, const std::string& OldValue,
                                            const std::string& NewValue) {
  size_t Start = 0;
  size_t PrevComma = std::string::npos;
  for (;;) {
    const size_t Comma = List.find(',', Start);
    const bool Last = Comma == std::string::npos;
    const std::string Item = Trim(List.substr(Start, Last ? std::string::npos : Comma - Start));
    // For an empty List, the single empty item would match an empty OldValue. That case is sent to
    // the end instead, which returns NewValue.
    if (SameText(Item, OldValue) && !(List.empty() && Last)) {
      if (!Last) {
        // Removing an item that is not last skips its comma and one more character, which assumes
        // ", " separators. std::min keeps the cut inside the string.
        if (NewValue.empty()) return List.substr(0, Start) + List.substr(std::min(List.size(), Comma + 2));
        if (PrevComma == std::string::npos) return NewValue + List.substr(Comma);
        return List.substr(0, PrevComma + 1) + " " + NewValue + List.substr(Comma);
      }
      if (PrevComma == std::string::npos) return NewValue;
      if (!NewValue.empty()) return List.substr(0, PrevComma + 1) + " " + NewValue;
      // Removing the last item cuts at the comma before it: "a, b" without "b" gives "a".
      return List.substr(0, PrevComma);
    }
    if (Last) break;
    PrevComma = Comma;
    Start = Comma + 1;
  }
  if (List.empty()) return NewValue;
  if (NewValue.empty()) return List;
  return List + ", " + NewValue;
}

// Reads name/value pairs such as `realm="x", nonce="y"`, or `{"a": "1", b=2}` once the outer
// braces are dropped. Commas and separators inside double quotes do not split. The first '=' or
// ':' outside quotes divides name from value, and a value without one stays empty.
std::unique_ptr<TStrValueStringList> TScHttpParser::ParseParams(const std::string& Text) {
  auto R = std::make_unique<TStrValueStringList>();
  auto Blank = [](char C) { return C == '\t' || C == '\n' || C == '\r' || C == ' '; };
  size_t B = 0, E = Text.size();
  while (B < E && Blank(Text[B])) ++B;
  while (E > B && Blank(Text[E - 1])) --E;
  // Braces are stripped only when they enclose the whole trimmed text, and blanks just inside them
  // are stripped too.
  if (E - B >= 2 && Text[B] == '{' && Text[E - 1] == '}') {
    ++B;
    --E;
    while (B < E && Blank(Text[B])) ++B;
    while (E > B && Blank(Text[E - 1])) --E;
  }
  // Drops at most one leading and one trailing quote, so `"1"` becomes 1. Quotes inside the text
  // are kept.
  auto Unquote = [](std::string S) {
    if (!S.empty() && S.front() == '"') S.erase(0, 1);
    if (!S.empty() && S.back() == '"') S.pop_back();
    return S;
  };
  size_t I = B;
  while (I < E) {
    // The item runs to the next comma outside quotes.
    size_t ItemEnd = I;
    size_t Sep = std::string::npos;
    bool Quoted = false;
    for (; ItemEnd < E; ++ItemEnd) {
      const char C = Text[ItemEnd];
      // Each '"' flips the quoted state. An unmatched quote therefore swallows the rest of the
      // text into one item.
      if (C == '"') Quoted = !Quoted;
      else if (!Quoted && C == ',') break;
      else if (!Quoted && Sep == std::string::npos && (C == '=' || C == ':')) Sep = ItemEnd;
    }
    std::string Name, Value;
    if (Sep == std::string::npos) {
      Name = Text.substr(I, ItemEnd - I);
    } else {
      Name = Text.substr(I, Sep - I);
      size_t V = Sep + 1;
      while (V < ItemEnd && Blank(Text[V])) ++V;
      Value = Text.substr(V, ItemEnd - V);
    }
    Name = Unquote(Name);
    Value = Unquote(Value);
    // Empty items, as between ",,", give an empty name and are skipped.
    if (!Name.empty()) R->Add(Name, Value);
    I = ItemEnd;
    if (I < E) ++I;  // the comma
    while (I < E && Blank(Text[I])) ++I;
  }
  return R;
}

// Form-encodes text. A space becomes '+', and letters, digits, '*', '-', '.' and '_' pass through.
// Any other character is encoded by Enc, and each of its bytes becomes "%XX" in upper-case hex.
// With UTF-8, "é" (C3 A9) gives "%C3%A9". A character the encoding cannot map becomes "&#code;".
std::string TScHttpParser::URLEncode(const std::string& Text, Encoding* Enc) {
  static const char Hex[] = "0123456789ABCDEF";
  if (!Enc) Enc = Encoding::GetUTF8();
  std::string R;
  size_t I = 0;
  while (I < Text.size()) {
    const uint8_t C = uint8_t(Text[I]);
    if (C == ' ') {
      R += '+';
      ++I;
      continue;
    }
    if ((C >= 'A' && C <= 'Z') || (C >= 'a' && C <= 'z') || (C >= '0' && C <= '9') || C == '*' ||
        C == '-' || C == '.' || C == '_') {
      R += char(C);
      ++I;
      continue;
    }
    // One character: a UTF-8 sequence (a stray byte counts alone).
    size_t Len = 1;
    uint32_t Code = C;
    // The lead byte sets the sequence length: 0xC0 and above means 2 bytes, 0xE0 and above 3, 0xF0
    // and above 4. The sequence counts only when every continuation byte has the 10xxxxxx form.
    // Otherwise the lead byte stands alone with Code equal to its own value, and so does a lone
    // continuation byte such as 0xA9.
    if (C >= 0xC0) {
      const size_t Want = C >= 0xF0 ? 4 : C >= 0xE0 ? 3 : 2;
      size_t K = 1;
      while (K < Want && I + K < Text.size() && (uint8_t(Text[I + K]) & 0xC0) == 0x80) ++K;
      if (K == Want) {
        Len = Want;
        Code = C & (Want == 2 ? 0x1F : Want == 3 ? 0x0F : 0x07);
        // The code point is built 6 bits per continuation byte. For C3 A9: (0xC3 & 0x1F) = 3, then
        // (3 << 6) | 0x29 = 233, so an unmappable "é" is written "&#233;".
        for (size_t J = 1; J < Len; ++J) Code = (Code << 6) | (uint8_t(Text[I + J]) & 0x3F);
      }
    }
    const TBytes Bytes = Enc->GetBytes(Text.substr(I, Len));
    const bool Unmapped =
        Bytes.empty() || (C != '?' && std::find(Bytes.begin(), Bytes.end(), uint8_t('?')) != Bytes.end());
    if (Unmapped) {
      R += "&#" + std::to_string(Code) + ";";
    } else {
      for (uint8_t X : Bytes) {
        R += '%';
        R += Hex[X >> 4];
        R += Hex[X & 15];
      }
    }
    I += Len;
  }
  return R;
}

// Fields are numbered from 1: "a;b;c" with ';' and Index 2 gives "b". An Index below 1 or past the
// last field gives "".
std::string TScHttpParser::GetField(const std::string& Text, char Delimiter, int32_t Index) {
  if (Index < 1) return std::string();
  size_t Start = 0;
  for (int32_t K = 1;; ++K) {
    const size_t P = Text.find(Delimiter, Start);
    if (K == Index) return Text.substr(Start, P == std::string::npos ? std::string::npos : P - Start);
    if (P == std::string::npos) return std::string();
    Start = P + 1;
  }
}

// The count is delimiters plus one, and an empty text has none. So "a;" counts 2, matching
// GetField("a;", ';', 2), which gives "".
int32_t TScHttpParser::GetFieldCount(const std::string& Text, char Delimiter) {
  if (Text.empty()) return 0;
  return 1 + int32_t(std::count(Text.begin(), Text.end(), Delimiter));
}

// ---------------------------------------------------------------------------
// Value objects

bool TScVersion::IsEqual(const TScVersion& Other) const noexcept {
  return Major == Other.Major && Minor == Other.Minor && Build == Other.Build &&
         Revision == Other.Revision;
}

// A negative Build or Revision is left out, so (1, 1) prints "1.1" and (1, 2, 3) prints "1.2.3".
std::string TScVersion::ToVersionString() const {
  std::string S = std::to_string(Major) + "." + std::to_string(Minor);
  if (Build >= 0) S += "." + std::to_string(Build);
  if (Revision >= 0) S += "." + std::to_string(Revision);
  return S;
}

void TScVersion::Parse(const std::string& Text) {
  int32_t Parts[3] = {0, 0, 0};
  int32_t Dots = 0;
  int64_t Value = 0;
  for (char C : Text) {
    if (C == '.') {
      if (Dots >= 3) throw EConvertError("Invalid version format");
      Parts[Dots++] = int32_t(Value);
      Value = 0;
    } else if (C >= '0' && C <= '9') {
      Value = Value * 10 + (C - '0');
      // A part above 134217727 throws. This also keeps the int32_t casts below exact.
      if (Value > 134217727) throw EConvertError("Invalid version format");
    } else {
      throw EConvertError("Invalid version format");
    }
  }
  if (Dots == 0) throw EConvertError("Invalid version format");
  Major = Parts[0];
  if (Dots == 1) {
    Minor = int32_t(Value);
    Build = Revision = -1;
  } else if (Dots == 2) {
    Minor = Parts[1];
    Build = int32_t(Value);
    Revision = -1;
  } else {
    Minor = Parts[1];
    Build = Parts[2];
    Revision = int32_t(Value);
  }
}

// Copies into another TScVersion field by field. Any other destination goes to
// TPersistent::AssignTo.
void TScVersion::AssignTo(TPersistent* Dest) const {
  if (auto* D = dynamic_cast<TScVersion*>(Dest)) {
    D->Major = Major;
    D->Minor = Minor;
    D->Build = Build;
    D->Revision = Revision;
    return;
  }
  TPersistent::AssignTo(Dest);
}

void TScNetworkCredential::AssignTo(TPersistent* Dest) const {
  if (auto* D = dynamic_cast<TScNetworkCredential*>(Dest)) {
    D->AuthenticationType = AuthenticationType;
    D->Domain = Domain;
    D->Password = Password;
    D->UserName = UserName;
    return;
  }
  TPersistent::AssignTo(Dest);
}

// The credentials object is made here, so Credentials() and AssignTo can use it without a null
// check.
TScWebProxy::TScWebProxy() : Credentials_(std::make_unique<TScNetworkCredential>()) {}

void TScWebProxy::AssignTo(TPersistent* Dest) const {
  if (auto* D = dynamic_cast<TScWebProxy*>(Dest)) {
    D->Address = Address;
    D->Port = Port;
    D->SocksVersion = SocksVersion;
    // Credentials are copied into the destination's own object, not shared between proxies.
    D->Credentials_->Assign(Credentials_.get());
    D->UseSystemSettings = UseSystemSettings;
    return;
  }
  TPersistent::AssignTo(Dest);
}

// ---------------------------------------------------------------------------
// TScSecureConnectionParameters

TScSecureConnectionParameters::TScSecureConnectionParameters()
    : ProxyOptions_(std::make_unique<TProxyOptions>()), SSLOptions_(std::make_unique<TScSSLClientOptions>()) {}

// Proxy and TLS options are copied into the objects the destination already owns. Pointers from
// its ProxyOptions() and SSLOptions() therefore stay valid.
void TScSecureConnectionParameters::AssignTo(TPersistent* Dest) const {
  if (auto* D = dynamic_cast<TScSecureConnectionParameters*>(Dest)) {
    D->ProxyOptions_->Assign(ProxyOptions_.get());
    D->SSLOptions_->Assign(*SSLOptions_);
    D->MinPoolSize = MinPoolSize;
    D->MaxPoolSize = MaxPoolSize;
    D->ConnectionLifeTime = ConnectionLifeTime;
    D->ConnectionGroupName = ConnectionGroupName;
    D->UserAgent = UserAgent;
    D->BindAddress = BindAddress;
    D->HostName = HostName;
    D->Port = Port;
    D->TargetOrigin = TargetOrigin;
    D->IPVersion = IPVersion;
    D->Timeout = Timeout;
    D->IsSecure = IsSecure;
    D->AsyncReceive = AsyncReceive;
    return;
  }
  TPersistent::AssignTo(Dest);
}

namespace {

// Whether two hosts of the pool key name one server. Host names compare
// without regard to case, as DNS does; the zone after "%" of an IPv6
// address names an interface of this machine, and interface names are
// case-sensitive ("lo" is one, "LO" none), so the zone compares exactly.
bool SameHost(const std::string& A, const std::string& B) {
  // Only a host with a ':' is treated as IPv6 with a zone. So "FE80::1%eth0" equals "fe80::1%eth0"
  // but not "fe80::1%ETH0". A host without a ':' compares whole, '%' included, without regard to
  // case.
  const auto ZoneOf = [](const std::string& Host) {
    return Host.find(':') != std::string::npos ? Host.find('%') : std::string::npos;
  };
  const size_t ZoneA = ZoneOf(A), ZoneB = ZoneOf(B);
  const std::string NoZone;
  return SameText(A.substr(0, ZoneA), B.substr(0, ZoneB)) &&
         (ZoneA == std::string::npos ? NoZone : A.substr(ZoneA)) ==
             (ZoneB == std::string::npos ? NoZone : B.substr(ZoneB));
}

}  // namespace

// Timeout and the options' pointers take no part. Connections that differ only in Timeout compare
// equal.
bool TScSecureConnectionParameters::IsEqual(const TScSecureConnectionParameters& O) const {
  const TProxyOptions& P = *ProxyOptions_;
  const TProxyOptions& Q = *O.ProxyOptions_;
  return MinPoolSize == O.MinPoolSize && MaxPoolSize == O.MaxPoolSize &&
         ConnectionLifeTime == O.ConnectionLifeTime &&
         SameText(ConnectionGroupName, O.ConnectionGroupName) &&
         SameHost(BindAddress, O.BindAddress) && SameHost(HostName, O.HostName) &&
         Port == O.Port && LowerCaseKeepingZone(TargetOrigin) == LowerCaseKeepingZone(O.TargetOrigin) &&
         IPVersion == O.IPVersion &&
         AsyncReceive == O.AsyncReceive &&
         SameHost(P.Hostname, Q.Hostname) && P.Port == Q.Port && P.Username == Q.Username &&
         P.Password == Q.Password && P.SocksVersion == Q.SocksVersion &&
         P.UseSystemSettings == Q.UseSystemSettings && P.DropHttpProxy == Q.DropHttpProxy &&
         UserAgent == O.UserAgent && IsSecure == O.IsSecure && SameSSLClientOptions(*SSLOptions_, *O.SSLOptions_);
}

// A validation callback on either side makes the result false, even when an option set is compared
// with a copy of itself.
bool SameSSLClientOptions(const TScSSLClientOptions& A, const TScSSLClientOptions& B) {
  if (A.OnServerCertificateValidation || B.OnServerCertificateValidation) return false;
  return A.Protocols == B.Protocols && A.Storage == B.Storage &&
         A.ClientCertificateName == B.ClientCertificateName && A.CACertificateName == B.CACertificateName &&
         A.AllowLoadCRLByHttp == B.AllowLoadCRLByHttp && A.DisableCRLValidation == B.DisableCRLValidation &&
         A.IgnoreServerCertificateConstraints == B.IgnoreServerCertificateConstraints &&
         A.IgnoreServerCertificateInsecurity == B.IgnoreServerCertificateInsecurity &&
         A.IgnoreServerCertificateValidity == B.IgnoreServerCertificateValidity &&
         A.TrustSelfSignedCertificate == B.TrustSelfSignedCertificate &&
         A.TrustServerCertificate == B.TrustServerCertificate &&
         A.TrustStorageCertificates == B.TrustStorageCertificates &&
         A.UseClientInitiatedRenegotiation == B.UseClientInitiatedRenegotiation &&
         SameText(A.ServerName, B.ServerName) && A.UseSecureSessionResumption == B.UseSecureSessionResumption &&
         A.DisableInsertEmptyFragment == B.DisableInsertEmptyFragment &&
         A.CipherSuites().ToArray() == B.CipherSuites().ToArray();
}

namespace {
// The socket under a transport or a TLS session, if any.
TCRVioSocket* SocketOf(TCRVio* Vio) { return dynamic_cast<TCRVioSocket*>(Vio); }
// A TLS session that is not a TSecureSocket, or that has no socket transport, gives nullptr.
// Callers then skip the socket.
TCRVioSocket* SocketOf(TCustomSecureConnection* Session) {
  auto* S = dynamic_cast<TSecureSocket*>(Session);
  return S ? SocketOf(S->Vio()) : nullptr;
}
}  // namespace

// ---------------------------------------------------------------------------
// TScSecureConnection

TScSecureConnection::~TScSecureConnection() {
  // The destructor must not throw, so any failure of Release is dropped here. The TLS client is
  // freed before the plain transport.
  try {
    Release();
  } catch (...) {
  }
  SSLClient_.reset();
  Vio_.reset();
}

// Exactly one transport is made: a TLS client when Parameters.IsSecure is set, otherwise a plain
// TCP transport. Calling this a second time throws.
void TScSecureConnection::InitConnection(const TScSecureConnectionParameters& Parameters) {
  if (Vio_ || SSLClient_) throw Exception("Secure connection is already created");
  IsReleased_ = false;
  std::lock_guard<TCriticalSection> G(Lock_);
  IsSecure_ = Parameters.IsSecure;
  if (IsSecure_) {
    // TLS runs through the client component over its own TCP socket; it is
    // switched on by SetIsSecure once the plain connection stands.
    auto C = std::make_unique<TScSSLClient>();
    C->SetHostName(Parameters.HostName);
    C->SetPort(Parameters.Port);
    C->SetIPVersion(Parameters.IPVersion);
    C->SetEventsCallMode(ecDirectly);
    C->SetAsyncReceive(Parameters.AsyncReceive);
    // The flag stored by SetDisableCloseSocketOnShutdownAlert reaches a client made only now.
    C->SetDisableCloseSocketOnShutdownAlert(DisableCloseSocketOnShutdownAlert_);
    C->SetProxyOptions(*Parameters.ProxyOptions());
    const TScSSLClientOptions& O = *Parameters.SSLOptions();
    // The storage and the names of its certificates go to the client, which
    // finds them at each handshake: a certificate found here would live only
    // as long as the storage's list, which another thread may let go of
    // before the handshake.
    C->AssignOptions(O);
    SSLClient_ = std::move(C);
  } else {
    Vio_ = std::make_unique<TCRVioTcp>(Parameters.ProxyOptions(), Parameters.UserAgent, Parameters.HostName,
                                       Parameters.Port, Parameters.IPVersion);
  }
  // The time-out is set after the transport exists, so it reaches whichever one was made.
  SetTimeout(Parameters.Timeout);
  if (!Parameters.BindAddress.empty()) {
    if (SSLClient_) {
      SSLClient_->SetBindAddress(Parameters.BindAddress);
    } else {
      // Vio_ was made as a TCRVioTcp just above, in this same branch. A plain transport binds at
      // once, while the TLS client only keeps the address.
      auto* T = static_cast<TCRVioTcp*>(Vio_.get());
      T->SetBindAddress(Parameters.BindAddress);
      T->Bind();
    }
  }
}

void TScSecureConnection::InitConnectionOverVio(const TScSecureConnectionParameters& Parameters,
                                                std::unique_ptr<TCRVio> AVio) {
  // Checks come before the move, so on a throw the by-value AVio frees the transport it was given.
  if (!AVio) throw Exception("Invalid input arguments");
  if (Vio_ || SSLClient_) throw Exception("Secure connection is already created");
  if (Parameters.IsSecure) throw Exception("Invalid input arguments");
  std::lock_guard<TCriticalSection> G(Lock_);
  IsReleased_ = false;
  IsSecure_ = false;
  Vio_ = std::move(AVio);
  SetTimeout(Parameters.Timeout);
}

// A TLS connect may free the client's socket and open a new one. The socket is therefore withdrawn
// from other threads first and published again after both success and failure. A plain connect
// lets the cancellation token close the transport, and the callback is removed on both paths, so a
// later cancel cannot close it.
void TScSecureConnection::Connect(TScCancellationToken* Cancel) {
  LastUseTick_ = uint32_t(GetTickCountMs());
  if (SSLClient_) {
    WithdrawDeadlineSocket();
    try {
      SSLClient_->Connect(Cancel);
    } catch (...) {
      PublishDeadlineSocket();
      throw;
    }
    PublishDeadlineSocket();
  } else {
    if (!Vio_) throw EAssertionFailed("TScSecureConnection: the connection is not initialised");
    TCRVio* V = Vio_.get();
    TMethod<void()> Closer([V] { V->Close(); });
    if (Cancel) Cancel->RegisterCallback(Closer);
    try {
      V->Connect();
    } catch (...) {
      if (Cancel) Cancel->UnregisterCallback(Closer);
      throw;
    }
    if (Cancel) Cancel->UnregisterCallback(Closer);
  }
  IsReleased_ = false;
  IsAlive_ = true;
}

void TScSecureConnection::SetIsSecure(bool Value) {
  // A plain connection has no TLS to switch, so the call does nothing.
  if (!IsSecure_) return;
  if (!SSLClient_) throw EAssertionFailed("TScSecureConnection: no TLS client");
  // The handshake reads the peer too: a peer that sends its handshake a
  // byte at a time is held to the read deadline as a body would be.
  if (Value) ApplyReadDeadline();
  SSLClient_->SetIsSecure(Value);
}

bool TScSecureConnection::GetIsSecure() const noexcept {
  return IsSecure_ && SSLClient_ && SSLClient_->GetIsSecure();
}

void TScSecureConnection::SetDisableCloseSocketOnShutdownAlert(bool Value) {
  DisableCloseSocketOnShutdownAlert_ = Value;
  if (SSLClient_) SSLClient_->SetDisableCloseSocketOnShutdownAlert(Value);
}

// A plain connection has no session and gives nullptr.
TScSSLSessionInfo* TScSecureConnection::GetSessionInfo() { return SSLClient_ ? SSLClient_->GetSessionInfo() : nullptr; }

void TScSecureConnection::SetSessionInfo(const TScSSLSessionInfo* Info) {
  // A null Info and a plain connection raise different errors.
  if (!Info) throw EScError(TScErrorCode(2));
  if (!SSLClient_) throw EScError(seConnectionNotSecure);
  SSLClient_->SetSessionInfo(Info);
}

void TScSecureConnection::CloseTransport() {
  if (SSLClient_) SSLClient_->Disconnect();
  else if (Vio_) Vio_->Close();
}

// The flags are tested and set in one locked step, so only the first of concurrent Release and
// Disconnect calls goes on. Closing and handing back happen outside Lock_.
void TScSecureConnection::Release() {
  {
    std::lock_guard<TCriticalSection> G(Lock_);
    if (IsReleased_) return;
    IsReleased_ = true;
    IsAlive_ = false;
  }
  if (Pool && PoolManagerExists()) {
    // A released connection is dead: the pool drops it, and every idle
    // connection of the pool is checked before its next use.
    Pool->MarkForValidation();
    CloseTransport();
    // A pooled connection is closed before it goes back, and the reference drop is left to the
    // pool.
    Pool->PutConnection(this);
    return;
  }
  CloseTransport();
  DropOrphanedReference();
}

// During a TLS reconnect DeadlineSocket_ is nullptr, so there is nothing to interrupt.
void TScSecureConnection::Interrupt() {
  // Under the lock that keeps the TLS session's socket from being freed
  // meanwhile.
  std::lock_guard<std::mutex> G(DeadlineLock_);
  TCRVio* V = SSLClient_ ? SocketOf(DeadlineSocket_) : Vio_.get();
  if (V) V->Interrupt();
}

// Works like Release but keeps both the pool entry and the reference: it only ends the transport.
void TScSecureConnection::Disconnect() {
  {
    std::lock_guard<TCriticalSection> G(Lock_);
    if (IsReleased_) return;
    IsReleased_ = true;
    IsAlive_ = false;
  }
  CloseTransport();
}

// Hands the connection back open. Without a pool, only an orphaned connection is closed and let
// go; any other is left as it is.
void TScSecureConnection::ReturnToPool() {
  if (Pool && PoolManagerExists()) {
    Pool->PutConnection(this);
    return;
  }
  if (Orphaned) {
    CloseTransport();
    DropOrphanedReference();
  }
}

void TScSecureConnection::DropOrphanedReference() {
  // Last: the reference may be the last one, and this object goes with it.
  if (Orphaned.exchange(false)) TCRWebHandler::Release();
}

// The transport is probed outside Lock_, since the probe may touch the socket. Only storing the
// answer is locked.
bool TScSecureConnection::IsValid() {
  bool Alive = false;
  if (IsReleased_) Alive = false;
  else if (SSLClient_) Alive = SSLClient_->GetConnected();
  else Alive = Vio_ && Vio_->GetConnected();
  // Stored under the lock Release and Disconnect set the flags under: an
  // answer taken just before another thread ended the connection does not
  // make it read alive again once that end has returned.
  std::lock_guard<TCriticalSection> G(Lock_);
  if (IsReleased_) Alive = false;
  IsAlive_ = Alive;
  return Alive;
}

void TScSecureConnection::SetTimeout(int32_t Seconds) {
  if (SSLClient_) {
    SSLClient_->SetTimeout(Seconds);
  } else if (Vio_) {
    // Writes are bounded as reads are, as the TLS socket bounds its own: a
    // peer that stops reading cannot hold a writer.
    Vio_->SetTimeout(Seconds);
    Vio_->SetSendTimeout(Seconds);
  }
}

// An equal event changes nothing. The TLS client's callback is wrapped so the handler sees this
// connection as the sender. On a plain transport, data notification is on only while an event is
// set.
void TScSecureConnection::SetOnAsyncReceive(TMethod<void(TObject*)> Event) {
  if (Event == OnAsyncReceive_) return;
  OnAsyncReceive_ = Event;
  if (SSLClient_) {
    if (Event) SSLClient_->SetOnAsyncReceive([this, Event](TScSSLClient*) { Event(this); });
    else SSLClient_->SetOnAsyncReceive(nullptr);
    return;
  }
  if (!Vio_) return;
  Vio_->OnDataArrived = Event;
  Vio_->SetDataNotification(bool(Event));
}

// The TLS client's callback is a wrapper, so its event is returned from the stored copy. A plain
// transport keeps the event itself.
TMethod<void(TObject*)> TScSecureConnection::GetAfterDisconnect() {
  if (SSLClient_) return AfterDisconnect_;
  return Vio_ ? Vio_->GetOnClose() : TMethod<void(TObject*)>();
}

void TScSecureConnection::SetAfterDisconnect(TMethod<void(TObject*)> Event) {
  if (SSLClient_) {
    AfterDisconnect_ = Event;
    if (Event) SSLClient_->AfterDisconnect = [this, Event](TScSSLClient*) { Event(this); };
    else SSLClient_->AfterDisconnect = nullptr;
    return;
  }
  if (Vio_) Vio_->SetOnClose(std::move(Event));
}

// Only a plain TCP transport reports a system proxy, so a TLS connection gives false.
bool TScSecureConnection::GetSystemProxyUsed() const {
  auto* T = dynamic_cast<TCRVioTcp*>(Vio_.get());
  return T && T->ProxyOptions() && T->ProxyOptions()->SystemProxyFound;
}

// A transport that is neither the TLS client nor TCP gives an empty address or port 0. The same
// holds for the three getters below.
std::string TScSecureConnection::GetLocalAddress() {
  if (SSLClient_) return SSLClient_->GetLocalAddress();
  auto* T = dynamic_cast<TCRVioTcp*>(Vio_.get());
  return T ? T->GetLocalAddress() : std::string();
}
int32_t TScSecureConnection::GetLocalPort() {
  if (SSLClient_) return SSLClient_->GetLocalPort();
  auto* T = dynamic_cast<TCRVioTcp*>(Vio_.get());
  return T ? T->GetLocalPort() : 0;
}
std::string TScSecureConnection::GetRemoteAddress() {
  if (SSLClient_) return SSLClient_->GetRemoteAddress();
  auto* T = dynamic_cast<TCRVioTcp*>(Vio_.get());
  return T ? T->GetRemoteAddress() : std::string();
}
int32_t TScSecureConnection::GetRemotePort() {
  if (SSLClient_) return SSLClient_->GetRemotePort();
  auto* T = dynamic_cast<TCRVioTcp*>(Vio_.get());
  return T ? T->GetRemotePort() : 0;
}

void TScSecureConnection::InternalWrite(const TBytes& Buffer, int32_t Offset, int32_t Count) {
  if (SSLClient_) {
    SSLClient_->WriteBuffer(Buffer, Offset, Count);
    return;
  }
  if (!Vio_) throw EAssertionFailed("TScSecureConnection: the connection is not initialised");
  // A short count is the failure: the recorded text may be another
  // thread's by now (a receive thread records its own).
  if (Vio_->Write(Buffer, Offset, Count) < Count) {
    const std::string Text = Vio_->LastError;
    // When the transport recorded no text, a generic message is raised with its error code.
    throw SocketException(Text.empty() ? "Error on data writing to the connection" : Text, Vio_->LastErrorCode);
  }
}

void TScSecureConnection::SetReadDeadline(std::chrono::steady_clock::time_point Deadline) {
  // A TLS read waiting now looks at the session's deadline, a plain one at
  // this connection's. Under the lock, so that the socket is not freed
  // meanwhile and a later deadline is not overtaken by this one.
  std::lock_guard<std::mutex> G(DeadlineLock_);
  // The deadline is stored even with no published socket. ApplyReadDeadline and
  // PublishDeadlineSocket pick it up later.
  ReadDeadline_ = Deadline;
  if (DeadlineSocket_) DeadlineSocket_->SetReadDeadline(Deadline);
}


void TScSecureConnection::SetWriteStallLimit(int32_t Ms) {
  // Under the lock that keeps the TLS session's socket from being freed
  // meanwhile; a session started later takes the limit when published.
  std::lock_guard<std::mutex> G(DeadlineLock_);
  WriteStallLimit_ = Ms;
  TCRVioSocket* S = SSLClient_ ? SocketOf(DeadlineSocket_) : SocketOf(Vio_.get());
  if (S) S->SetWriteStallLimit(Ms);
}

void TScSecureConnection::WithdrawDeadlineSocket() {
  std::lock_guard<std::mutex> G(DeadlineLock_);
  DeadlineSocket_ = nullptr;
}

void TScSecureConnection::PublishDeadlineSocket() {
  std::lock_guard<std::mutex> G(DeadlineLock_);
  // The current socket receives both the read deadline and the write stall limit, so a limit set
  // during a reconnect is not lost.
  DeadlineSocket_ = SSLClient_ ? SSLClient_->Socket() : nullptr;
  if (DeadlineSocket_) DeadlineSocket_->SetReadDeadline(ReadDeadline_);
  if (TCRVioSocket* S = SocketOf(DeadlineSocket_)) S->SetWriteStallLimit(WriteStallLimit_);
}

void TScSecureConnection::ApplyReadDeadline() {
  // Read once, so both the test and the arithmetic use one value while another thread may set a
  // new deadline.
  const std::chrono::steady_clock::time_point ReadDeadline = ReadDeadline_;
  if (ReadDeadline != std::chrono::steady_clock::time_point::max()) {
    const int64_t Left = std::chrono::duration_cast<std::chrono::milliseconds>(
                             ReadDeadline - std::chrono::steady_clock::now())
                             .count();
    if (Left <= 0) throw EScError(seConnectionTimeout);
    // The wait of this read ends by the deadline, rounded up to the
    // transport's whole seconds.
    SetTimeout(int32_t(std::min<int64_t>((Left + 999) / 1000, INT32_MAX)));
  }
  // The session's time-out is one of idleness, restarted by every byte:
  // the deadline is handed to the session, which holds the whole read (and
  // the handshake's reads) to it.
  if (SSLClient_) PublishDeadlineSocket();
}

int32_t TScSecureConnection::InternalRead(TBytes& Buffer, int32_t Offset, int32_t Count) {
  // The deadline is checked first, so a read that starts after it throws before touching the peer.
  ApplyReadDeadline();
  if (SSLClient_) return SSLClient_->ReadNoWait(Buffer, Offset, Count);
  if (!Vio_) throw EAssertionFailed("TScSecureConnection: the connection is not initialised");
  // The wait is held to the read deadline, also to one set while it runs.
  const int32_t Seconds = Vio_->GetTimeout();
  const auto DeadlineLeft = [this] {
    const std::chrono::steady_clock::time_point ReadDeadline = ReadDeadline_;
    if (ReadDeadline == std::chrono::steady_clock::time_point::max()) return INT64_MAX;
    return int64_t(std::chrono::duration_cast<std::chrono::milliseconds>(ReadDeadline -
                                                                          std::chrono::steady_clock::now())
                       .count());
  };
  // The wait ends at whichever comes first: the deadline, whose time left is read again during the
  // wait, or Seconds of silence. pwClosed reads as the end of the peer's data and returns 0.
  switch (WaitForPeerBytes(*Vio_, DeadlineLeft, Seconds > 0 ? int64_t(Seconds) * 1000 : 0)) {
    case TPeerWait::pwIdle:
      // Seconds * 1000 would overflow int32_t above 2147483 (2147484 * 1000 = 2147484000), so
      // larger values are reported as INT32_MAX.
      ThrowReadTimedOut(Seconds > 2147483 ? INT32_MAX : Seconds * 1000);
    case TPeerWait::pwClosed:
      return 0;
    case TPeerWait::pwReadable:
      break;
  }
  const int32_t N = Vio_->ReadNoWait(Buffer, Offset, Count);
  // The sockets block: "would block" is the read time-out running out. The
  // peer was only quiet, which is neither the end of its data nor a broken
  // connection: the time-out is raised as the TLS session raises it, and a
  // read after it goes on.
  if (N < 1 && IsReceiveTimeout(Vio_->LastErrorCode)) {
    const int32_t Seconds = Vio_->GetTimeout();
    ThrowReadTimedOut(Seconds > 2147483 ? INT32_MAX : Seconds * 1000);
  }
  return N;
}

// This tests only that a transport exists and is not released. It does not probe the socket as
// IsValid does.
bool TScSecureConnection::GetConnected() { return !IsReleased_ && (Vio_ != nullptr || SSLClient_ != nullptr); }

bool TScSecureConnection::WaitForData(int32_t Milliseconds) {
  // The base handler's answer comes first; the transport is asked only when that is false.
  if (TCRWebHandler::WaitForData(Milliseconds)) return true;
  if (SSLClient_) return SSLClient_->WaitForData(Milliseconds);
  return Vio_ && Vio_->GetConnected() && Vio_->WaitForData(Milliseconds);
}

bool TScSecureConnection::HasReadFailure() {
  if (SSLClient_) return SSLClient_->GetLastError() != nullptr;
  return Vio_ && !Vio_->LastError.Get().empty();
}

bool TScSecureConnection::TransportEnded() {
  if (IsReleased_) return true;
  if (SSLClient_) return !SSLClient_->GetConnected();
  return !Vio_ || !Vio_->GetConnected();
}

// Every path throws. The TLS client's stored failure keeps its kind (EScError, SocketException, or
// a plain Exception carrying its message). A plain transport's recorded text is raised with its
// code. With neither, the connection is reported as forcibly closed with code 0.
void TScSecureConnection::RaiseLastError() {
  if (SSLClient_) {
    // The client's own failure, raised again as a copy of its kind.
    if (const std::shared_ptr<const Exception> E = SSLClient_->GetLastError()) {
      if (auto* Sc = dynamic_cast<const EScError*>(E.get())) throw EScError(*Sc);
      if (auto* So = dynamic_cast<const SocketException*>(E.get())) throw SocketException(*So);
      throw Exception(E->Message());
    }
  } else if (const std::string Text = Vio_ ? Vio_->LastError.Get() : std::string(); !Text.empty()) {
    throw SocketException(Text, Vio_->LastErrorCode);
  }
  throw SocketException(
      "Error on data reading from the connection: \r\nAn existing connection was forcibly closed", 0);
}

}  // namespace ax
