// Transport option objects: defaults, equality, assignment and the system
// proxy taken from the environment.
#include "provider/CRVio.h"

#include <cstdlib>
#include <cstring>

#include "rtl/SysUtils.h"

namespace ax {

namespace {

// Ordered as TCRProxyType, so an enum value indexes its name; ReadSystemProxies builds the
// variable names from these.
const char* const kProxyTypeNames[ProxyTypeCount] = {"all", "http", "https", "ftp", "socks"};

// The longest environment value looked at; anything longer is not a proxy.
constexpr size_t kMaxProxyValue = 4096;

// Decimal digits only, within a signed 32-bit integer; anything else is 0.
int32_t PlainPort(const std::string& S) {
  // Ten digits at most, accumulated in int64_t so even 9999999999 cannot overflow; "8080" gives
  // 8080, while "80a", "+80" and "4294967296" give 0.
  if (S.empty() || S.size() > 10) return 0;
  int64_t V = 0;
  for (char C : S) {
    if (C < '0' || C > '9') return 0;
    V = V * 10 + (C - '0');
  }
  return V > INT32_MAX ? 0 : int32_t(V);
}

std::string ReadEnvironment(const std::string& Name) {
  const char* V = std::getenv(Name.c_str());
  if (!V) return std::string();
  size_t N = std::strlen(V);
  // An unset variable and one longer than kMaxProxyValue both read as empty, so ReadSystemProxies
  // falls back to the upper-case name.
  if (N > kMaxProxyValue) return std::string();
  return std::string(V, N);
}

// The assignment target of an option class, matched by the exact class name
// (objects of either build of the transport unit assign to each other).
template <class T>
T* SameKind(TPersistent* Dest, const char* Name) {
  // The exact name is tested before the cast, so a destination of a derived class with another
  // name is not filled here and goes to the base AssignTo.
  if (!Dest || std::strcmp(Dest->ClassType()->Name, Name) != 0) return nullptr;
  return dynamic_cast<T*>(Dest);
}

}  // namespace

const char* ProxyTypeName(TCRProxyType T) noexcept {
  // The unsigned compare turns any out-of-range value into "", which GetSystemProxy skips.
  return unsigned(T) < unsigned(ProxyTypeCount) ? kProxyTypeNames[T] : "";
}

// ---------------------------------------------------------------------------
// THttpOptions

bool THttpOptions::Equals(const THttpOptions* Other) const noexcept {
  // Enabled and the linked proxy options take no part in the comparison.
  if (!Other) return false;
  return Url == Other->Url && Username == Other->Username && Password == Other->Password &&
         Token == Other->Token && AuthenticationType == Other->AuthenticationType &&
         TrustServerCertificate == Other->TrustServerCertificate;
}

TProxyOptions* THttpOptions::CheckProxyOptions() const {
  if (!ProxyOptions_) throw EArgumentException("ProxyOptions");
  return ProxyOptions_;
}

void THttpOptions::AssignTo(TPersistent* Dest) const {
  THttpOptions* D = nullptr;
  // Unlike the other option classes, the destination is matched through IsClassByName rather than
  // an exact name compare.
  if (Dest && Dest->ClassType()->IsClassByName("THttpOptions"))
    D = dynamic_cast<THttpOptions*>(Dest);
  if (!D) {
    TPersistent::AssignTo(Dest);
    return;
  }
  if (D == this) return;
  D->Enabled = Enabled;
  D->Url = Url;
  D->Username = Username;
  D->Password = Password;
  D->Token = Token;
  D->AuthenticationType = AuthenticationType;
  D->TrustServerCertificate = TrustServerCertificate;
  // The proxy settings are copied into the destination's own linked object, only when both sides
  // have one and they differ; the link itself is never changed.
  if (ProxyOptions_ && D->ProxyOptions_ && ProxyOptions_ != D->ProxyOptions_)
    D->ProxyOptions_->Assign(ProxyOptions_);
}

// ---------------------------------------------------------------------------
// TProxyOptions

bool TProxyOptions::Equals(const TProxyOptions* Other) const noexcept {
  // ResolveDNS, SystemProxyFound and OnSelectProxyType are not compared.
  if (!Other) return false;
  return Hostname == Other->Hostname && Port == Other->Port && Username == Other->Username &&
         Password == Other->Password && SocksVersion == Other->SocksVersion &&
         DropHttpProxy == Other->DropHttpProxy && UseSystemSettings == Other->UseSystemSettings;
}

void TProxyOptions::AssignTo(TPersistent* Dest) const {
  auto* D = SameKind<TProxyOptions>(Dest, "TProxyOptions");
  if (!D) {
    TPersistent::AssignTo(Dest);
    return;
  }
  if (D == this) return;
  // Everything but SystemProxyFound is copied, the OnSelectProxyType handler included.
  D->Hostname = Hostname;
  D->Port = Port;
  D->Username = Username;
  D->Password = Password;
  D->SocksVersion = SocksVersion;
  D->ResolveDNS = ResolveDNS;
  D->DropHttpProxy = DropHttpProxy;
  D->UseSystemSettings = UseSystemSettings;
  D->OnSelectProxyType = OnSelectProxyType;
}

void TProxyOptions::ReadSystemProxies(TStrings& List) {
  List.Clear();
  for (int32_t I = 0; I < ProxyTypeCount; ++I) {
    const std::string Name = kProxyTypeNames[I];
    // The lower-case name wins; the upper-case one is read only when the first is unset or empty,
    // e.g. "http_proxy" before "HTTP_PROXY".
    std::string Value = ReadEnvironment(Name + "_proxy");
    if (Value.empty()) Value = ReadEnvironment(UpperCase(Name) + "_PROXY");
    if (!Value.empty()) List.Add(Name + "=" + Value);
  }
}

bool TProxyOptions::GetSystemProxy(std::string& Host, int32_t& Port) {
  Host.clear();
  Port = 0;
  // Without a handler the SOCKS entry is wanted; the handler may pick another type.
  TCRProxyType Type = ptSocks;
  if (OnSelectProxyType) OnSelectProxyType(Type);

  TStringList Lines;
  ReadSystemProxies(Lines);
  std::string Value;
  bool Found = false;
  // The chosen type first, then "all"; for ptAll both passes look for "all", and the first match
  // ends both loops.
  for (const char* Want : {ProxyTypeName(Type), "all"}) {
    if (!*Want) continue;
    for (int32_t I = 0; I < Lines.Count() && !Found; ++I) {
      const std::string Line = Lines.Get(I);
      const size_t Eq = Line.find('=');
      // Compares the whole key before '=' with Want, so a line "https=..." does not match a wanted
      // "http".
      if (Eq != std::string::npos && Line.compare(0, Eq, Want) == 0) {
        Value = Line.substr(Eq + 1);
        Found = true;
      }
    }
    if (Found) break;
  }

  if (Found) {
    // Written as a URL or as host[:port]: drop the scheme, the path and any
    // user information, so that only the host and the port remain.
    std::string Authority = Value;
    const size_t Scheme = Authority.find("://");
    if (Scheme != std::string::npos) Authority.erase(0, Scheme + 3);
    const size_t Slash = Authority.find_first_of("/?#");
    if (Slash != std::string::npos) Authority.erase(Slash);
    // rfind cuts at the last '@', so one inside the user information is removed as well.
    const size_t At = Authority.rfind('@');
    if (At != std::string::npos) Authority.erase(0, At + 1);

    std::string PortText;
    bool HasPort = false;
    // A bracketed address keeps its colons: "[::1]:3128" gives Host "::1" and port text "3128".
    // Without a closing bracket the whole text, bracket included, becomes Host.
    if (!Authority.empty() && Authority[0] == '[') {
      const size_t Close = Authority.find(']');
      if (Close != std::string::npos) {
        Host = Authority.substr(1, Close - 1);
        if (Close + 1 < Authority.size() && Authority[Close + 1] == ':') {
          PortText = Authority.substr(Close + 2);
          HasPort = true;
        }
      } else {
        Host = Authority;
      }
    } else {
      const size_t Colon = Authority.find(':');
      if (Colon == std::string::npos) {
        Host = Authority;
      } else {
        Host = Authority.substr(0, Colon);
        PortText = Authority.substr(Colon + 1);
        HasPort = true;
      }
    }
    // Port stays 0 when no port was written; PlainPort turns bad text into 0 too.
    if (HasPort) Port = PlainPort(PortText);
  }
  // Success depends on Host alone: ":8080" leaves Host empty and returns false though Port is
  // 8080.
  SystemProxyFound = !Host.empty();
  return SystemProxyFound;
}

// ---------------------------------------------------------------------------
// TSSLOptions, TSSHOptions

bool TSSLOptions::Equals(const TSSLOptions* Other) const noexcept {
  if (!Other) return false;
  // Unlike THttpOptions::Equals, Enabled is compared here.
  return Enabled == Other->Enabled && CA == Other->CA && Cert == Other->Cert &&
         Key == Other->Key && KeyPassword == Other->KeyPassword && Cipher == Other->Cipher &&
         IgnoreServerCertificateValidity == Other->IgnoreServerCertificateValidity &&
         IgnoreServerCertificateConstraints == Other->IgnoreServerCertificateConstraints &&
         IgnoreServerCertificateInsecurity == Other->IgnoreServerCertificateInsecurity &&
         TrustServerCertificate == Other->TrustServerCertificate;
}

void TSSLOptions::AssignTo(TPersistent* Dest) const {
  auto* D = SameKind<TSSLOptions>(Dest, "TSSLOptions");
  if (!D) {
    TPersistent::AssignTo(Dest);
    return;
  }
  if (D == this) return;
  D->Enabled = Enabled;
  D->CA = CA;
  D->Cert = Cert;
  D->Key = Key;
  D->KeyPassword = KeyPassword;
  D->Cipher = Cipher;
  D->IgnoreServerCertificateValidity = IgnoreServerCertificateValidity;
  D->IgnoreServerCertificateConstraints = IgnoreServerCertificateConstraints;
  D->IgnoreServerCertificateInsecurity = IgnoreServerCertificateInsecurity;
  D->TrustServerCertificate = TrustServerCertificate;
}

void TSSHOptions::AssignTo(TPersistent* Dest) const {
  auto* D = SameKind<TSSHOptions>(Dest, "TSSHOptions");
  if (!D) {
    TPersistent::AssignTo(Dest);
    return;
  }
  if (D == this) return;
  D->Enabled = Enabled;
  D->Hostname = Hostname;
  D->Port = Port;
  D->Username = Username;
  D->Password = Password;
  D->ClientKey = ClientKey;
  D->ClientKeyPassword = ClientKeyPassword;
  D->ServerKey = ServerKey;
  D->Path = Path;
}

// ---------------------------------------------------------------------------
// Errors

SocketException SocketException::CreateFmt(const std::string& Fmt,
                                           std::initializer_list<TVarRec> Args, int32_t Code) {
  return SocketException(Format(Fmt, Args), Code);
}

void CheckBufferRange(size_t Size, int32_t Offset, int32_t Count) {
  // The sum is taken in uint64_t so it cannot wrap: Offset INT32_MAX with Count 1 is compared as
  // 2147483648 and raises for any buffer smaller than that.
  if (Offset < 0 || Count < 0 || uint64_t(Offset) + uint64_t(Count) > Size)
    throw EArgumentOutOfRangeException("Buffer offset or count out of range");
}

}  // namespace ax
