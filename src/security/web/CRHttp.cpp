// The HTTP request: validation, the header block, the body (whole, in
// blocks or chunked), and the loop of redirects, retries and 401 answers.
#include "security/web/CRHttp.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "core/CREncoding.h"
#include "core/CRFunctions.Date.h"
#include "core/CRFunctions.Text.h"
#include "crypto/CRBase64.h"
#include "crypto/CRHash.h"
#include "crypto/ScConsts.h"
#include "rtl/Platform.h"
#include "rtl/SysUtils.h"
#include "security/base/ScVioSocket.h"

namespace ax {

namespace {

const char* const kMethodNames[] = {"GET", "HEAD", "OPTIONS", "POST", "PUT", "DELETE", "TRACE", "CONNECT", "PATCH"};

// The most of an error answer's body kept as its server message.
constexpr int32_t kMaxServerMessage = 1 << 20;

bool CarriesBody(TScRequestMethod M) {
  return M == rmOPTIONS || M == rmPOST || M == rmPUT || M == rmDELETE || M == rmTRACE || M == rmPATCH;
}

// The message of a status raised on: its reason phrase, the server's text,
// quoted as every peer's value is (a long one cut, control characters
// escaped). The phrase is optional (RFC 9112 4): without one the status is
// named by its code, as "status code %d", never by an empty message.
std::string StatusMessage(int32_t Status, const std::string& Description) {
  if (Description.empty()) return Format("status code %d", {Status});
  return ValueInMessage(Description);
}

// Methods whose repetition has the effect of one request (RFC 9110 9.2.2).
bool Idempotent(TScRequestMethod M) {
  return M == rmGET || M == rmHEAD || M == rmOPTIONS || M == rmPUT || M == rmDELETE || M == rmTRACE;
}

std::string DefaultPort(const std::string& Scheme) {
  static const struct {
    const char* Scheme;
    const char* Port;
  } kPorts[] = {{"http:", "80"},    {"https:", "443"}, {"ws:", "80"},       {"wss:", "443"},  {"ftp:", "21"},
                {"telnet:", "23"},  {"smtp:", "25"},   {"whois:", "43"},    {"whois++:", "63"}, {"gopher:", "70"},
                {"pop3:", "110"},   {"nntp:", "119"},  {"news:", "119"},    {"imap2:", "143"}, {"irc:", "194"},
                {"wais:", "210"},   {"imap3:", "220"}, {"ldap:", "389"}};
  for (const auto& P : kPorts)
    if (SameText(Scheme, P.Scheme)) return P.Port;
  return "80";
}

bool IsHttpScheme(const std::string& Scheme) {
  return SameText(Scheme, "http") || SameText(Scheme, "https") || SameText(Scheme, "ws") || SameText(Scheme, "wss");
}

std::string BasicValue(const std::string& User, const std::string& Password) {
  const std::string Pair = User + ":" + Password;
  const TBytes B = TBase64::Encode(TBytes(Pair.begin(), Pair.end()));
  return "Basic " + std::string(B.begin(), B.end());
}


// RFC 3986 5.2.4: removes "." and ".." segments from a path.
std::string RemoveDotSegments(std::string In) {
  std::string Out;
  while (!In.empty()) {
    if (In.compare(0, 3, "../") == 0) In.erase(0, 3);
    else if (In.compare(0, 2, "./") == 0) In.erase(0, 2);
    else if (In.compare(0, 3, "/./") == 0) In.erase(0, 2);
    else if (In == "/.") In = "/";
    else if (In.compare(0, 4, "/../") == 0 || In == "/..") {
      In = In.size() == 3 ? "/" : In.substr(3);
      const size_t P = Out.rfind('/');
      Out.erase(P == std::string::npos ? 0 : P);
    } else if (In == "." || In == "..") In.clear();
    else {
      size_t P = In.find('/', In[0] == '/' ? 1 : 0);
      if (P == std::string::npos) P = In.size();
      Out += In.substr(0, P);
      In.erase(0, P);
    }
  }
  return Out;
}

struct TRef {
  std::string Scheme, Authority, Path, Query, Fragment;
  bool HasAuthority = false, HasQuery = false, HasFragment = false;
};

TRef SplitReference(const std::string& S) {
  TRef R;
  std::string Rest = S;
  size_t I = 0;
  if (!Rest.empty() && std::isalpha(uint8_t(Rest[0]))) {
    while (I < Rest.size() && (std::isalnum(uint8_t(Rest[I])) || Rest[I] == '+' || Rest[I] == '-' || Rest[I] == '.')) ++I;
    if (I < Rest.size() && Rest[I] == ':') {
      R.Scheme = Rest.substr(0, I);
      Rest.erase(0, I + 1);
    }
  }
  const size_t Hash = Rest.find('#');
  if (Hash != std::string::npos) {
    R.HasFragment = true;
    R.Fragment = Rest.substr(Hash + 1);
    Rest.erase(Hash);
  }
  const size_t Q = Rest.find('?');
  if (Q != std::string::npos) {
    R.HasQuery = true;
    R.Query = Rest.substr(Q + 1);
    Rest.erase(Q);
  }
  if (Rest.compare(0, 2, "//") == 0) {
    R.HasAuthority = true;
    const size_t P = Rest.find('/', 2);
    R.Authority = Rest.substr(2, P == std::string::npos ? std::string::npos : P - 2);
    Rest = P == std::string::npos ? std::string() : Rest.substr(P);
  }
  R.Path = Rest;
  return R;
}

// SHA-512/256 (FIPS 180-4 5.3.6.2): SHA-512 with its own starting values,
// cut to 32 bytes. Digest's "SHA-512-256" names this hash; SHA-512 merely
// cut short gives other values.
class THash_SHA2_512_256 : public THash_SHA2_512 {
  AX_CLASS(THash_SHA2_512_256, THash_SHA2_512)
 public:
  THash_SHA2_512_256() { THash_SHA2_512_256::Initialize(); }
  void Initialize() override {
    THash_SHA2_512::Initialize();
    static const uint64_t kStart[8] = {0x22312194FC2BF72Cull, 0x9F555FA3C84C64C2ull, 0x2393B86B6F53B151ull,
                                       0x963877195940EABDull, 0x96283EE2A88EFFE3ull, 0xBE5E1E2553863992ull,
                                       0x2B0199FC2C85B8AAull, 0x0EB72DDC81C52CA2ull};
    std::memcpy(FDigest, kStart, sizeof(kStart));
  }
  TBytes FinishHash() override {
    TBytes H = THash_SHA2_512::FinishHash();
    H.resize(32);
    return H;
  }
};

}  // namespace

const char* RequestMethodName(TScRequestMethod M) noexcept {
  return M <= rmPATCH ? kMethodNames[M] : "";
}

// A Location resolved against the address it answered (RFC 3986 5.2.2).
std::string ResolveHttpReference(const std::string& Base, const std::string& Reference) {
  const TRef B = SplitReference(Base);
  const TRef R = SplitReference(Reference);
  TRef T;
  if (!R.Scheme.empty()) {
    T = R;
    T.Path = RemoveDotSegments(R.Path);
  } else {
    T.Scheme = B.Scheme;
    if (R.HasAuthority) {
      T.HasAuthority = true;
      T.Authority = R.Authority;
      T.Path = RemoveDotSegments(R.Path);
      T.HasQuery = R.HasQuery;
      T.Query = R.Query;
    } else {
      T.HasAuthority = B.HasAuthority;
      T.Authority = B.Authority;
      if (R.Path.empty()) {
        T.Path = B.Path;
        T.HasQuery = R.HasQuery || B.HasQuery;
        T.Query = R.HasQuery ? R.Query : B.Query;
      } else {
        if (R.Path[0] == '/') {
          T.Path = RemoveDotSegments(R.Path);
        } else {
          std::string Merged;
          if (B.HasAuthority && B.Path.empty()) Merged = "/" + R.Path;
          else {
            const size_t P = B.Path.rfind('/');
            Merged = (P == std::string::npos ? std::string() : B.Path.substr(0, P + 1)) + R.Path;
          }
          T.Path = RemoveDotSegments(Merged);
        }
        T.HasQuery = R.HasQuery;
        T.Query = R.Query;
      }
    }
    T.HasFragment = R.HasFragment;
    T.Fragment = R.Fragment;
  }
  std::string Out;
  if (!T.Scheme.empty()) Out += T.Scheme + ":";
  if (T.HasAuthority) Out += "//" + T.Authority;
  Out += T.Path;
  if (T.HasQuery) Out += "?" + T.Query;
  if (T.HasFragment) Out += "#" + T.Fragment;
  return Out;
}

// ---------------------------------------------------------------------------
// TScHttpWebRequest: properties

TScHttpWebRequest::TScHttpWebRequest() : Headers_(std::make_unique<TScWebRequestHeaderCollection>(this)) {}

TScHttpWebRequest::TScHttpWebRequest(const std::string& Url) : TScHttpWebRequest() {
  RequestUri_ = Trim(Url);
  Address_ = RequestUri_;
  AsyncReceive = true;
}

TScHttpWebRequest::~TScHttpWebRequest() { Conn_.Reset(); }

void TScHttpWebRequest::CheckIdle() const {
  if (Conn_) throw HttpException("The operation is not allowed when the request is executed");
}

void TScHttpWebRequest::CheckAborted() const {
  std::lock_guard<TCriticalSection> G(Lock_);
  if (Aborted_) throw OperationCanceledException("Operation canceled");
}

void TScHttpWebRequest::SetRequestUri(const std::string& V) {
  CheckIdle();
  RequestUri_ = Trim(V);
  Address_ = RequestUri_;
}

void TScHttpWebRequest::SetKeepAlive(bool V) {
  if (V == KeepAlive_) return;
  CheckIdle();
  KeepAlive_ = V;
}

void TScHttpWebRequest::SetReadWriteTimeout(int32_t V) {
  if (V == ReadWriteTimeout_) return;
  CheckIdle();
  ReadWriteTimeout_ = V;
}

void TScHttpWebRequest::SetSendChunked(bool V) {
  CheckIdle();
  SendChunked_ = V;
  if (V && SameText(TransferEncoding_, "binary")) TransferEncoding_ = "chunked";
}

void TScHttpWebRequest::SetTransferEncoding(const std::string& V) {
  CheckIdle();
  if (SendChunked_ && SameText(V, "binary"))
    throw EArgumentException("TransferEncoding can not be 'binary' when SendChunked is set");
  TransferEncoding_ = V;
}

void TScHttpWebRequest::WriteBuffer(const TBytes& Data, int32_t Offset, int32_t Count) {
  if (SendChunked_) throw HttpException("You can not write buffered data when SendChunked is set");
  CheckBufferRange(Data.size(), Offset, Count);
  Body_.insert(Body_.end(), Data.begin() + Offset, Data.begin() + Offset + Count);
}

void TScHttpWebRequest::WriteStream(TStream* Stream) {
  if (SendChunked_) throw HttpException("You can not write buffered data when SendChunked is set");
  const int64_t Left = Stream->GetSize() - Stream->Position();
  Body_.assign(size_t(std::max<int64_t>(0, Left)), 0);
  if (Left > 0) Stream->ReadBuffer(Body_.data(), Left);
}

void TScHttpWebRequest::WriteFormData(const TStrings& Values, Encoding* Enc) {
  if (SendChunked_) throw HttpException("You can not write buffered data when SendChunked is set");
  std::string Text;
  for (int32_t I = 0; I < Values.Count(); ++I) {
    if (I > 0) Text += "&";
    const std::string Line = Values.Get(I);
    const size_t Eq = Line.find('=');
    if (Eq == std::string::npos) Text += TScHttpParser::URLEncode(Line, Enc);
    else
      Text += TScHttpParser::URLEncode(Line.substr(0, Eq), Enc) + "=" +
              TScHttpParser::URLEncode(Line.substr(Eq + 1), Enc);
  }
  Body_.insert(Body_.end(), Text.begin(), Text.end());
}

TBytes TScHttpWebRequest::GetRequestData() const {
  if (ContentLength_ >= 0 && size_t(ContentLength_) < Body_.size())
    return TBytes(Body_.begin(), Body_.begin() + ptrdiff_t(ContentLength_));
  return Body_;
}

void TScHttpWebRequest::Abort() {
  std::lock_guard<TCriticalSection> G(Lock_);
  if (Conn_) Conn_->Disconnect();
  Aborted_ = true;
}

void TScHttpWebRequest::ReleaseConnection() {
  TScConnectionRef C;
  {
    std::lock_guard<TCriticalSection> G(Lock_);
    C = Conn_;
    Conn_.Reset();
  }
  // A pooled connection is the response's to give back (it may already be
  // idle in its pool, serving another request); only a connection outside
  // any pool is ended here.
  if (C && !ConnPooled_) C->Release();
  Body_.clear();
}

bool TScHttpWebRequest::GetIsSecure() const { return Conn_ && Conn_->GetIsSecure(); }

void TScHttpWebRequest::CopySessionInfo(const TScHttpWebRequest& Source) {
  TScSSLSessionInfo* Info = Source.Conn_ ? Source.Conn_->GetSessionInfo() : nullptr;
  if (!Info) throw HttpException("The operation is not allowed when the request is not executed");
  if (!Session_) Session_ = std::make_unique<TScSSLSessionInfo>();
  Session_->Assign(*Info);
}

// ---------------------------------------------------------------------------
// Digest

bool TScHttpWebRequest::BuildDigestAuthorization(const std::string& Challenge) {
  const std::string C = Trim(Challenge);
  const size_t Blank = C.find(' ');
  if (Blank == std::string::npos || !SameText(C.substr(0, Blank), "digest")) return false;
  const std::string Rest = Trim(C.substr(Blank + 1));
  if (Rest.empty()) return false;
  auto Params = TScHttpParser::ParseParams(Rest);
  auto Get = [&Params](const char* Name) { return Params->GetValueByName(Name); };
  const TStringDynArray Qops = TScHttpParser::SplitValues(Get("qop"), ',');
  if (Qops.empty() || !SameText(Qops[0], "auth")) return false;
  const std::string Qop = Qops[0];
  const std::string Alg = UpperCase(Get("algorithm"));
  std::function<TBytes(const TBytes&)> Digest;
  if (Alg == "SHA-256") Digest = [](const TBytes& X) { return MakeRef<THash_SHA2_256>()->ComputeHash(X); };
  else if (Alg == "SHA-512-256")
    Digest = [](const TBytes& X) { return MakeRef<THash_SHA2_512_256>()->ComputeHash(X); };
  else if (Alg.empty() || Alg == "MD5") Digest = [](const TBytes& X) { return MakeRef<THash_MD5>()->ComputeHash(X); };
  else return false;
  auto H = [&Digest](const std::string& X) { return BytesToHex(Digest(TBytes(X.begin(), X.end()))); };

  const std::string Realm = Get("realm"), Nonce = Get("nonce"), Opaque = Get("opaque");
  const bool UserHash = SameText(Get("userhash"), "true");
  const std::string User = UserHash ? H(Credentials_.UserName + ":" + Realm) : Credentials_.UserName;
  const std::string A1 = H(Credentials_.UserName + ":" + Realm + ":" + Credentials_.Password);
  if (Parts_.Protocol.empty()) SplitAddress();  // called before any request was sent
  const std::string Uri = RequestTarget();
  const std::string A2 = H(std::string(RequestMethodName(Method_)) + ":" + Uri);
  TBytes Random(16, 0);
  SecureRandomBytes(Random.data(), Random.size());
  const std::string CNonce = H(BytesToHex(Random));
  const std::string Nc = "00000001";
  const std::string Response = H(A1 + ":" + Nonce + ":" + Nc + ":" + CNonce + ":" + Qop + ":" + A2);
  // A quoted string (RFC 9110 5.6.4): a backslash or a double quote in the
  // name ("CORP\alice") is escaped, or the server reads another name.
  std::string QuotedUser;
  for (const char Ch : User) {
    if (Ch == '\\' || Ch == '"') QuotedUser += '\\';
    QuotedUser += Ch;
  }
  std::string V = "Digest username=\"" + QuotedUser + "\", realm=\"" + Realm + "\", uri=\"" + Uri + "\", nonce=\"" +
                  Nonce + "\", qop=auth, nc=" + Nc + ", cnonce=\"" + CNonce + "\", response=\"" + Response + "\"";
  // opaque goes back only when the challenge carried it: servers that never
  // hand one out may refuse an answer that carries an empty one.
  if (Params->IndexOf("opaque") >= 0) V += ", opaque=\"" + Opaque + "\"";
  if (UserHash) V += ", userhash=true";
  const int32_t I = Headers_->IndexOf("Authorization");
  if (I >= 0) Headers_->SetValue(I, V);
  else Headers_->Add("Authorization", V);
  Credentials_.AuthenticationType = watDigest;
  return true;
}

// ---------------------------------------------------------------------------
// The wire

namespace {

// The scheme an address begins with (RFC 3986 3.1: a letter, then letters,
// digits, "+", "-" or ".", then ":"), whether "//" follows or not; empty
// when it has none. A host and its port without a scheme
// ("localhost:8080/x") has only digits after its colon; the schemes spoken
// here are schemes whatever follows them.
std::string LeadingScheme(const std::string& Address) {
  const TRef R = SplitReference(Address);
  if (R.Scheme.empty() || R.HasAuthority || IsHttpScheme(R.Scheme)) return R.Scheme;
  const std::string Rest = R.Path.substr(0, R.Path.find('/'));
  if (!Rest.empty() && Rest.find_first_not_of("0123456789") == std::string::npos) return {};
  return R.Scheme;
}

}  // namespace

void TScHttpWebRequest::SplitAddress() {
  // The client speaks HTTP alone: an address of another scheme would send an
  // HTTP request to that scheme's service (ftp: to port 21, file: to port 80,
  // mailto:u@host to the host with "mailto:u" as credentials), a request
  // nobody meant to make. The address is quoted cut as every long value
  // is: after a redirect it is the server's Location, which may run to a
  // megabyte.
  const std::string Scheme = LeadingScheme(Address_);
  auto Unsupported = [this] {
    return HttpException(Format("The address \"%s\" has an unsupported scheme: only http, https, ws and wss are spoken",
                                {ValueInMessage(Address_)}));
  };
  // No host: the request would go to this machine. A backslash in the
  // authority: some read the host before it, others after an "@" behind it.
  auto NoHost = [this] {
    return HttpException(Format("The address \"%s\" names no valid host", {ValueInMessage(Address_)}));
  };
  if (!Scheme.empty() && !IsHttpScheme(Scheme)) throw Unsupported();
  Parts_ = TScHttpParser::ParseURL(Address_);
  if (Parts_.Protocol.empty()) {
    // "http:host/x": a scheme without "//" has no authority.
    if (!Scheme.empty()) throw NoHost();
    Parts_.Protocol = "http:";
  }
  if (!IsHttpScheme(Parts_.Protocol.substr(0, Parts_.Protocol.size() - 1))) throw Unsupported();
  // A zone id is decoded and handed to the resolver: a control character in
  // it is refused by name, before anything is looked up.
  const size_t Zone = Parts_.Host.find("%25");
  if (!Parts_.Host.empty() && Parts_.Host[0] == '[' && Parts_.Host.back() == ']' && Zone != std::string::npos &&
      !IsZoneIdText(Parts_.Host.substr(Zone + 3, Parts_.Host.size() - Zone - 4)))
    throw HttpException(Format("The address \"%s\" names no valid host: its IPv6 zone id must name an interface, "
                               "without control characters",
                               {ValueInMessage(Address_)}));
  if (!IsPlainAddressHost(Parts_.Host) || (Parts_.User + Parts_.Password).find('\\') != std::string::npos)
    throw NoHost();
  // A name may carry percent-escapes (RFC 3986 3.2.2). The name they stand
  // for is the one connected to, written in Host and given as the TLS server
  // name.
  if (Parts_.Host[0] != '[') Parts_.Host = PercentDecoded(Parts_.Host);
  if (!Parts_.User.empty() || !Parts_.Password.empty()) {
    // The user information is written percent-encoded (RFC 3986 3.2.1):
    // "%40" stands for an at sign, "%3A" for a colon, "%5C" for a backslash.
    Credentials_.UserName = PercentDecoded(Parts_.User);
    Credentials_.Password = PercentDecoded(Parts_.Password);
  }
  // A larger number than 65535 would wrap to another port than the one the
  // address (and the Host header) names.
  const std::string PortText = Parts_.Port.size() <= 1 ? DefaultPort(Parts_.Protocol) : Parts_.Port.substr(1);
  const int32_t Port = PortNumberOf(PortText);
  if (Port == 0) throw EScError(seWrongPort);
  PortNumber_ = Port;
}

std::string TScHttpWebRequest::RequestTarget() const {
  std::string T;
  if (Method_ == rmCONNECT) {
    T = AuthorityHost(Parts_.Host) + ":" + std::to_string(PortNumber_);
  } else {
    T = (Parts_.Path.empty() ? std::string("/") : Parts_.Path) + Parts_.Document + Parts_.Parameters +
        Parts_.Query;
  }
  // The fragment belongs to the client and never goes on the wire. A blank
  // is no URL character: in the query it becomes "+" (the form encoding's
  // blank), in the path "%20", since a "+" there names another resource.
  // Other control bytes (a tab, DEL ...) and bytes from 0x80 up (UTF-8
  // text, RFC 3987 3.1) are written percent-encoded, so the request line
  // stays one a server reads; a "%" is left as it is, so text already encoded
  // is not encoded twice. CR, LF and NUL are left for the header check to
  // refuse, since they would end the line.
  const size_t QueryAt = Method_ == rmCONNECT ? T.size() : T.size() - Parts_.Query.size();
  static const char Hex[] = "0123456789ABCDEF";
  std::string Out;
  Out.reserve(T.size());
  for (size_t I = 0; I < T.size(); ++I) {
    const uint8_t Ch = uint8_t(T[I]);
    if (Ch == ' ') {
      Out += I < QueryAt ? "%20" : "+";
    } else if ((Ch < 0x20 && Ch != '\r' && Ch != '\n' && Ch != 0) || Ch >= 0x7F) {
      Out += '%';
      Out += Hex[Ch >> 4];
      Out += Hex[Ch & 15];
    } else {
      Out += T[I];
    }
  }
  return Out;
}

bool TScHttpWebRequest::UsesHttpProxy() const {
  return (!Proxy_.Address.empty() || Proxy_.SystemProxyUsed) && Proxy_.SocksVersion == svNoSocks;
}

namespace {

// A CR, LF or NUL inside a request line or header would end it early and let
// the rest of the text stand as headers or a request of the caller's choosing
// (header injection): such text is refused, never sent. The refusal quotes
// the caller's text as every refusal quotes a value, escaped and a long one
// cut: a NUL or line break in it would end the message or break its line, and
// a megabyte of it would bury the reason.
void CheckHeaderText(const std::string& Text, const char* What, const std::string& Name) {
  if (Text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos)
    throw HttpException(
        Format("Invalid %s \"%s\": CR, LF and NUL are not allowed", {std::string(What), ValueInMessage(Name)}));
}

// A field name is a token (RFC 9110 5.1): a colon, a blank or another
// separator in it would let the rest of the name stand as the value or as a
// header of the caller's choosing.
void CheckHeaderName(const std::string& Name) {
  CheckHeaderText(Name, "header name", Name);
  if (!IsHttpToken(Name))
    throw HttpException(Format("Invalid header name \"%s\": a field name is a token", {ValueInMessage(Name)}));
}

}  // namespace

bool IsHttpToken(const std::string& Text) {
  const auto TokenChar = [](char Ch) {
    return (Ch >= '0' && Ch <= '9') || (Ch >= 'A' && Ch <= 'Z') || (Ch >= 'a' && Ch <= 'z') ||
           (Ch != 0 && std::strchr("!#$%&'*+-.^_`|~", Ch) != nullptr);
  };
  return !Text.empty() && std::all_of(Text.begin(), Text.end(), TokenChar);
}

std::string TScHttpWebRequest::BuildHeaderBlock() const {
  std::string S;
  S.reserve(1024);
  auto Line = [&S](const std::string& Name, const std::string& Value) {
    CheckHeaderName(Name);
    CheckHeaderText(Value, "header value", Name);
    S += Name + ": " + Value + "\r\n";
  };
  const std::string Target = RequestTarget();
  CheckHeaderText(Target, "request target", Target);
  S += std::string(RequestMethodName(Method_)) + " " + Target + " HTTP/" + ProtocolVersion_.ToVersionString() + "\r\n";
  // The port as its decimal value: the address may spell it with any number
  // of leading zeros.
  Line("Host", !Host.empty() ? Host
                             : AuthorityHost(Parts_.Host) +
                                   (Parts_.Port.size() > 1 ? ":" + std::to_string(PortNumber_) : std::string()));
  // Proxy lines belong to the CONNECT the request makes itself; the request
  // that follows inside the tunnel goes to the origin and carries none.
  if (UsesHttpProxy() && Method_ == rmCONNECT && !TunnelIsCallers_) {
    if (KeepAlive_) Line("Proxy-Connection", "keep-alive");
    Line("Port", std::to_string(PortNumber_));
    const TScNetworkCredential* PC = Proxy_.Credentials();
    if (!PC->UserName.empty() && !PC->Password.empty())
      Line("Proxy-Authorization", BasicValue(PC->UserName, PC->Password));
  }
  if (Method_ != rmCONNECT || TunnelIsCallers_) {
    if (CacheLevel == clNoCacheNoStore) {
      Line("Cache-Control", "no-store,no-cache");
      Line("Pragma", "no-cache");
    } else if (CacheLevel == clReload) {
      Line("Cache-Control", "no-cache");
      Line("Pragma", "no-cache");
    }
    // Credentials go only to the origin the caller addressed.
    if (!CrossOrigin_) {
      if (Credentials_.AuthenticationType == watBasic && !Credentials_.UserName.empty() &&
          !Credentials_.Password.empty())
        Line("Authorization", BasicValue(Credentials_.UserName, Credentials_.Password));
      if (Credentials_.AuthenticationType == watBearerToken && !Credentials_.Token.empty())
        Line("Authorization", "Bearer " + Credentials_.Token);
    }
    if (!Upgrade.empty()) Line("Upgrade", Upgrade);
    std::string Conn = Connection_;
    if (KeepAlive_) {
      Conn = TScHttpParser::ReplaceListValue(Conn, "close", "");
      if (!TScHttpParser::ListContains("keep-alive", Conn)) Conn = TScHttpParser::ReplaceListValue(Conn, "keep-alive", "keep-alive");
    } else {
      Conn = TScHttpParser::ReplaceListValue(Conn, "keep-alive", "");
      if (!TScHttpParser::ListContains("close", Conn)) Conn = TScHttpParser::ReplaceListValue(Conn, "close", "close");
    }
    Line("Connection", Conn);
    if (Date != 0) Line("Date", FormatHttpDateTime(Date));
    const std::string TE = SendChunked_ && TransferEncoding_.empty() ? std::string("chunked") : TransferEncoding_;
    if (!TE.empty()) Line("Transfer-Encoding", TE);
    if (!Accept.empty()) Line("Accept", Accept);
    if (!Expect.empty()) Line("Expect", Expect);
    if (!From.empty()) Line("From", From);
    if (IfModifiedSince != 0) Line("If-Modified-Since", FormatHttpDateTime(IfModifiedSince));
    if (!Range.empty()) Line("Range", Range);
    if (!Referer.empty()) Line("Referer", Referer);
    if (Cookies_.Count() > 0 && !CrossOrigin_) {
      std::string V;
      for (int32_t I = 0; I < Cookies_.Count(); ++I) {
        std::string Item = Cookies_.Get(I);
        const bool Quote = std::any_of(Item.begin(), Item.end(),
                                       [](char Ch) { return uint8_t(Ch) <= 32 || Ch == '"' || Ch == ';'; });
        if (Quote) {
          std::string Q = "\"";
          for (char Ch : Item) {
            if (Ch == '"') Q += '"';
            Q += Ch;
          }
          Item = Q + "\"";
        }
        if (I > 0) V += ";";
        V += Item;
      }
      Line("Cookie", V);
    }
    if (CarriesBody(Method_)) {
      if (!ContentType.empty()) Line("Content-Type", ContentType);
      if (ContentLength_ >= 0 && !SendChunked_) Line("Content-Length", std::to_string(ContentLength_));
    }
    for (int32_t I = 0; I < Headers_->Count(); ++I) {
      if (CrossOrigin_ && (SameText(Headers_->GetKey(I), "Authorization") || SameText(Headers_->GetKey(I), "Cookie")))
        continue;
      Line(Headers_->GetKey(I), Headers_->GetValue(I));
    }
  }
  if (!UserAgent.empty()) Line("User-Agent", UserAgent);
  S += "\r\n";
  return S;
}

void TScHttpWebRequest::SendPiece(const TBytes& Data, int32_t Offset, int32_t Count, TScCancellationToken* Token) {
  if (BeforeSendData) {
    bool Cancel = false;
    BeforeSendData(this, BytesSent_, ContentLength_, Cancel);
    if (Cancel) throw OperationCanceledException("Data sending canceled");
  }
  Conn_->Write(Data, Offset, Count);
  BytesSent_ += Count;
  if (Token) Token->CheckCanceled();
}

void TScHttpWebRequest::SendRequest(TScCancellationToken* Token) {
  if (SendChunked_ && TransferEncoding_.empty()) TransferEncoding_ = "chunked";
  const std::string Head = BuildHeaderBlock();
  HeadSent_ = false;
  Conn_->Write(TBytes(Head.begin(), Head.end()), 0, int32_t(Head.size()));
  Conn_->FlushWriteBuffer();
  HeadSent_ = true;
  if (Token) Token->CheckCanceled();
  if (CarriesBody(Method_) && Method_ != rmCONNECT) SendBody(Token);
}

void TScHttpWebRequest::SendBody(TScCancellationToken* Token) {
  BytesSent_ = 0;
  if (!SendChunked_) {
    while (ContentLength_ >= 0 && BytesSent_ < ContentLength_) {
      int64_t Piece = ContentLength_ - BytesSent_;
      if (SendBlockSize > 0 && SendBlockSize < Piece) Piece = SendBlockSize;
      SendPiece(Body_, int32_t(BytesSent_), int32_t(Piece), Token);
    }
    return;
  }
  TBytes Buffer;
  if (RequestStream)
    Buffer.assign(size_t(SendBlockSize > 0 ? SendBlockSize : ContentLength_ > 0 ? ContentLength_ : 16384), 0);
  static const char Hex[] = "0123456789ABCDEF";
  while (ContentLength_ == -1 || BytesSent_ < ContentLength_) {
    const uint8_t* Data = nullptr;
    int32_t Count = 0;
    if (RequestStream) {
      int64_t Want = int64_t(Buffer.size());
      if (ContentLength_ > 0) Want = std::min(Want, ContentLength_ - BytesSent_);
      Count = RequestStream->Read(Buffer.data(), int32_t(Want));
      Data = Buffer.data();
    } else {
      OnGetNextChunkData(this, Data, Count);
    }
    if (Count <= 0) break;
    std::string Size;
    for (uint32_t V = uint32_t(Count); V; V >>= 4) Size.insert(Size.begin(), Hex[V & 15]);
    Size += "\r\n";
    Conn_->Write(TBytes(Size.begin(), Size.end()), 0, int32_t(Size.size()));
    SendPiece(TBytes(Data, Data + Count), 0, Count, Token);
    Conn_->Write(TBytes{'\r', '\n'}, 0, 2);
  }
  const std::string End = "0\r\n\r\n";
  Conn_->Write(TBytes(End.begin(), End.end()), 0, int32_t(End.size()));
}

void TScHttpWebRequest::ValidateBeforeSend() const {
  if ((Method_ == rmGET || Method_ == rmHEAD) && (ContentLength_ >= 0 || SendChunked_))
    throw HttpException(Format("Cannot send a content-body with the %s verb-type", {std::string(RequestMethodName(Method_))}));
  if ((Method_ == rmPOST || Method_ == rmPUT) && ContentLength_ == -1 && !SendChunked_)
    throw HttpException("ContentLength must be set for POST or PUT requests");
  if (SendChunked_) {
    if (!RequestStream && !OnGetNextChunkData)
      throw HttpException("RequestStream must be assigned when SendChunked is set");
    if (!Body_.empty()) throw HttpException("Buffered data should not be wrote when SendChunked is set");
  } else {
    if (RequestStream) throw HttpException("RequestStream should not be assigned when SendChunked is set");
    if (ContentLength_ > 0 && int64_t(Body_.size()) < ContentLength_)
      throw HttpException("You must write ContentLength bytes to the request buffer before calling GetResponse");
    if (TransferEncoding_ == "chunked") throw HttpException("SendChunked must be set when TransferEncoding is set");
  }
}

// Ends one pass's use of the connection: a pooled connection whose answer
// was read off completely goes back to its pool, any other is closed.
void TScHttpWebRequest::ReleaseCurrent(TScHttpWebResponse* R, bool Reusable) {
  TScConnectionRef C;
  {
    std::lock_guard<TCriticalSection> G(Lock_);
    C = Conn_;
    Conn_.Reset();
  }
  if (R) {
    Reusable = Reusable && R->Drain() && !R->ServerCloses_;
    R->Connection_.Reset();
  }
  if (!C) return;
  if (C->Pool && Reusable) C->ReturnToPool();
  else C->Release();
}

namespace {
// The origin a request goes to, as redirects and pooled tunnels compare it:
// scheme and host name without case, an IPv6 zone id exactly.
std::string OriginOf(const TScHttpParser::TUrlParts& P, int32_t Port) {
  return LowerCase(P.Protocol) + "//" + LowerCaseKeepingZone(P.Host) + ":" + std::to_string(Port);
}
}  // namespace

void TScHttpWebRequest::RunLoop(TScHttpWebResponse& R, TScCancellationToken* Token) {
  int32_t Redirects = 0, Reconnects = 0, AuthPasses = 0;
  bool First = true;
  for (;;) {
    if (BeforeSendRequest) BeforeSendRequest(this);
    SplitAddress();
    const std::string Origin = OriginOf(Parts_, PortNumber_);
    if (First) FirstOrigin_ = Origin;
    else if (Origin != FirstOrigin_) CrossOrigin_ = true;
    First = false;

    const bool HttpProxy = !Proxy_.Address.empty() && Proxy_.SocksVersion == svNoSocks;
    std::string TargetHost = HttpProxy ? Proxy_.Address : Parts_.Host;
    // The resolver takes an IPv6 literal without its brackets and its zone
    // id decoded ("%25" stands for the "%" before the zone).
    if (TargetHost.size() > 2 && TargetHost.front() == '[' && TargetHost.back() == ']')
      TargetHost = PercentDecoded(TargetHost.substr(1, TargetHost.size() - 2));
    const int32_t TargetPort = HttpProxy ? Proxy_.Port : PortNumber_;
    const bool Secure = SameText(Parts_.Protocol, "https:") || SameText(Parts_.Protocol, "wss:");
    const bool Pooled = !ConnectionGroupName_.empty() && KeepAlive_;

    TScSecureConnectionParameters P;
    P.ConnectionGroupName = ConnectionGroupName_;
    P.HostName = TargetHost;
    P.Port = TargetPort;
    P.TargetOrigin = Origin;
    // An IPv6 literal the socket connects to (the server's, or an HTTP
    // proxy's) is reached over IPv6 whatever family the request takes for
    // names: IPv4 alone would never find it. Through a SOCKS or system
    // proxy the socket connects to that proxy, by the family asked.
    const bool Direct = (Proxy_.Address.empty() || HttpProxy) && !Proxy_.UseSystemSettings;
    P.IPVersion = IPVersion == ivIPv4 && Direct && TargetHost.find(':') != std::string::npos ? ivIPv6 : IPVersion;
    P.Timeout = ReadWriteTimeout_;
    P.IsSecure = Secure;
    P.SSLOptions()->Assign(SSLOptions_);
    P.SSLOptions()->ServerName = AuthorityHost(Parts_.Host);
    P.AsyncReceive = AsyncReceive;
    P.UserAgent = UserAgent;
    TProxyOptions* PO = P.ProxyOptions();
    PO->Hostname = Proxy_.Address;
    PO->Port = Proxy_.Port;
    PO->Username = Proxy_.Credentials()->UserName;
    PO->Password = Proxy_.Credentials()->Password;
    PO->SocksVersion = Proxy_.SocksVersion;
    PO->UseSystemSettings = Proxy_.UseSystemSettings;
    PO->DropHttpProxy = true;

    CheckAborted();
    TScSecureConnection* C;
    if (Pooled) {
      C = TScConnectionPoolManager::GetConnection(P);
      C->AddRef();  // the pool keeps its own reference
      C->SetTimeout(ReadWriteTimeout_);
    } else {
      C = TScSecureConnection::Create();
      try {
        C->InitConnection(P);
      } catch (...) {
        C->TCRWebHandler::Release();
        throw;
      }
    }
    C->SetReadDeadline(ReadDeadline_);
    {
      std::lock_guard<TCriticalSection> G(Lock_);
      Conn_ = TScConnectionRef(C);
      ConnPooled_ = Pooled;
    }
    R.Connection_ = Conn_;
    R.StatusCode_ = 0;
    R.HeadersRead_ = false;
    if (Token) Token->CheckCanceled();
    CheckAborted();

    const bool Reused = C->IsAlive();
    if (!Reused) {
      C->Connect(Token);
      Proxy_.SystemProxyUsed = C->GetSystemProxyUsed();
      if (UsesHttpProxy() && Method_ != rmCONNECT) {
        const TScRequestMethod Saved = Method_;
        Method_ = rmCONNECT;
        try {
          TunnelIsCallers_ = false;
          SendRequest(Token);
          R.Method_ = rmCONNECT;
          R.RetrieveHeaders(Token);
        } catch (...) {
          Method_ = Saved;
          TunnelIsCallers_ = true;
          throw;
        }
        Method_ = Saved;
        TunnelIsCallers_ = true;
      }
    }

    if (R.StatusCode_ == 0 || R.StatusCode_ == 200) {
      R.StatusCode_ = 0;
      HeadSent_ = false;
      try {
        if (Secure && !C->GetIsSecure()) {
          if (Session_) C->SetSessionInfo(Session_.get());
          C->SetIsSecure(true);
        }
        BytesSent_ = 0;
        SendRequest(Token);
        if (AfterSendRequest) AfterSendRequest(this);
        if (OnConnected) OnConnected(this);
        R.Method_ = Method_;
        R.RetrieveHeaders(Token);
        if (AfterRetrieveHeaders) AfterRetrieveHeaders(this);
      } catch (const SocketException&) {
        // A kept-alive connection the server has since closed: sent again
        // only when a repeat cannot do harm.
        if (!(Pooled && Reused) || (HeadSent_ && !Idempotent(Method_))) throw;
        PooledFailed_ = true;
        R.StatusCode_ = 504;
      } catch (const HttpException& E) {
        if (!(Pooled && Reused) || R.HeadersRead_ || !Idempotent(Method_)) throw;
        PooledFailed_ = true;
        R.StatusCode_ = 504;
      }
    }

    // A status raised on becomes the exception's message by StatusMessage.
    // The phrase callers read stays whole.
    const int32_t S = R.StatusCode_;
    if (S == 502 || S == 503 || S == 504) {
      ++Reconnects;
      if (Reconnects > MaximumAutomaticReconnections) {
        if (PooledFailed_) Conn_->RaiseLastError();
        throw HttpException(S, StatusMessage(S, R.StatusDescription_));
      }
      int32_t WaitSeconds;
      if (S == 503 && !PooledFailed_) {
        if (R.RetryAfter_ < 1 || R.RetryAfter_ > ReadWriteTimeout_)
          throw HttpException(S, StatusMessage(S, R.StatusDescription_));
        WaitSeconds = R.RetryAfter_;
      } else {
        // A gateway failure may come after the request reached its target:
        // only requests that may safely run twice are sent again.
        if (!PooledFailed_ && !Idempotent(Method_)) throw HttpException(S, StatusMessage(S, R.StatusDescription_));
        WaitSeconds = PooledFailed_ ? 0 : std::min(Reconnects, MaxBackoffSeconds);
      }
      PooledFailed_ = false;
      ReleaseCurrent(&R, true);
      if (WaitSeconds > 0) {
        if (Token) Token->WaitCanceled(uint32_t(WaitSeconds) * 1000);
        else Sleep(uint32_t(WaitSeconds) * 1000);
      }
      CheckAborted();
      continue;
    }
    // 304 is a final answer; 305 asks for a proxy the answer itself names,
    // which is never taken on a server's word.
    if (S >= 300 && S <= 308 && S != 304 && S != 305) {
      ++Redirects;
      if (Redirects > MaximumAutomaticRedirections || R.Location_.empty() || R.Location_ == Address_)
        throw HttpException(S, StatusMessage(S, R.StatusDescription_));
      // An address without a scheme is an http one: its "host:port" would
      // read as a scheme, so the Location is resolved against the http form.
      std::string Base = Address_;
      if (LeadingScheme(Base).empty()) Base = (Base.compare(0, 2, "//") == 0 ? "http:" : "http://") + Base;
      const std::string Next = ResolveHttpReference(Base, R.Location_);
      if (Next == Base) throw HttpException(S, StatusMessage(S, R.StatusDescription_));
      // A server's word never turns the client to another service: a
      // Location of another scheme (file:, ftp:, mailto: ...) is not followed.
      const std::string LocationScheme = SplitReference(R.Location_).Scheme;
      if (!LocationScheme.empty() && !IsHttpScheme(LocationScheme))
        throw HttpException(S, Format("The redirect to \"%s\" is not followed: only http, https, ws and wss are spoken",
                                      {ValueInMessage(R.Location_)}));
      if (R.Cookies_.Count() > 0) {
        // The answer's list holds the Set-Cookie header's items: the cookie's
        // name=value pair first, then its attributes (Path=/, HttpOnly ...),
        // which tell the client how to keep it and are never sent back as
        // cookies (RFC 6265 4.1.1, 5.2).
        Cookies_.Clear();
        Cookies_.Add(R.Cookies_.Get(0));
      }
      if (Method_ == rmCONNECT) Method_ = rmGET;
      // 303 asks for the result with GET; the body stays behind.
      if (S == 303 && Method_ != rmHEAD && Method_ != rmGET) {
        Method_ = rmGET;
        ContentLength_ = -1;
        SendChunked_ = false;
        TransferEncoding_.clear();
      }
      Address_ = Next;
      ReleaseCurrent(&R, true);
      CheckAborted();
      continue;
    }
    if (S >= 400) {
      CheckAborted();
      if ((R.ContentLength_ > 0 || R.Chunked_) && !AllowedStatusCodes.Contains(StatusCodeFromNumber(S))) {
        // The server's explanation, up to a size a message can sensibly have.
        TBytes Text(size_t(kMaxServerMessage), 0);
        int32_t N = 0;
        while (N < kMaxServerMessage) {
          const int32_t Got = R.Read(&Text, N, kMaxServerMessage - N);
          if (Got <= 0) break;
          N += Got;
        }
        ServerMessage_.assign(Text.begin(), Text.begin() + N);
      }
      if (S == 401) {
        bool Again = false;
        if (!DigestTried_ && !CrossOrigin_ && BuildDigestAuthorization(R.WWWAuthenticate_)) {
          DigestTried_ = true;
          Again = true;
        } else if (OnAuthenticationNeeded && AuthPasses < MaximumAutomaticRedirections) {
          ++AuthPasses;
          OnAuthenticationNeeded(this);
          Again = true;
        }
        if (Again) {
          ReleaseCurrent(&R, true);
          CheckAborted();
          continue;
        }
      }
      throw HttpException(S, StatusMessage(S, R.StatusDescription_), ServerMessage_);
    }
    return;
  }
}

std::unique_ptr<TScHttpWebResponse> TScHttpWebRequest::GetResponse(TScCancellationToken* Token) {
  CheckAborted();
  CheckIdle();
  ValidateBeforeSend();
  LastStatus_ = 0;
  StatusDescription_.clear();
  ServerMessage_.clear();
  DigestTried_ = false;
  PooledFailed_ = false;
  CrossOrigin_ = false;
  Address_ = RequestUri_.empty() ? Address_ : RequestUri_;
  // A 303 may turn the request into a GET for this call only.
  const TScRequestMethod SavedMethod = Method_;
  const int64_t SavedLength = ContentLength_;
  const bool SavedChunked = SendChunked_;
  const std::string SavedEncoding = TransferEncoding_;
  auto Restore = [&] {
    Method_ = SavedMethod;
    ContentLength_ = SavedLength;
    SendChunked_ = SavedChunked;
    TransferEncoding_ = SavedEncoding;
  };
  auto R = std::make_unique<TScHttpWebResponse>();
  // A cancellation ends a read or write that is waiting on the network, not
  // only the next check.
  TMethod<void()> OnCancel([this] {
    std::lock_guard<TCriticalSection> G(Lock_);
    if (Conn_) Conn_->Disconnect();
  });
  if (Token) Token->RegisterCallback(OnCancel);
  struct TUnregister {
    TScCancellationToken* T;
    TMethod<void()>& M;
    ~TUnregister() {
      if (T) T->UnregisterCallback(M);
    }
  } Unregister{Token, OnCancel};
  try {
    RunLoop(*R, Token);
  } catch (const std::exception& E) {
    Restore();
    if (OnConnected) OnConnected(this);
    LastStatus_ = R->StatusCode_;
    StatusDescription_ = R->StatusDescription_.empty() ? std::string(E.what()) : R->StatusDescription_;
    if (AllowedStatusCodes.Contains(StatusCodeFromNumber(LastStatus_))) {
      R->ResponseUri_ = Address_;
      return R;
    }
    ReleaseCurrent(R.get(), false);
    if (Token && Token->IsCanceled() && !dynamic_cast<const OperationCanceledException*>(&E))
      throw OperationCanceledException("Operation canceled");
    if (LastStatus_ != 0 && LastStatus_ != 200 && !PooledFailed_ && !dynamic_cast<const HttpException*>(&E))
      throw HttpException(LastStatus_,
                          R->StatusDescription_.empty() ? StatusDescription_ : ValueInMessage(StatusDescription_),
                          ServerMessage_);
    throw;
  }
  Restore();
  if (OnConnected) OnConnected(this);
  R->ResponseUri_ = Address_;
  return R;
}

}  // namespace ax
