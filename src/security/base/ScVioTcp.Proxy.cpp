// The proxy handshakes of TCRVioTcp: HTTP CONNECT, SOCKS4 and SOCKS5 (with
// user/password authentication) on the client side, and the server half of
// a SOCKS CONNECT exchange. Every reply is read exactly: nothing of the
// tunnelled stream that follows is ever consumed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "crypto/CRBase64.h"
#include "rtl/SysUtils.h"
#include "security/base/ScVioTcp.h"

namespace ax {

namespace {

TBytes Utf8Bytes(const std::string& S) { return TBytes(S.begin(), S.end()); }

void Append(TBytes& B, const uint8_t* P, size_t N) {
  size_t At = B.size();
  B.resize(At + N);
  if (N) std::memcpy(B.data() + At, P, N);
}

std::string TrimBlanks(const std::string& S) {
  size_t B = 0, E = S.size();
  while (B < E && uint8_t(S[B]) <= ' ') ++B;
  while (E > B && uint8_t(S[E - 1]) <= ' ') --E;
  return S.substr(B, E - B);
}

// SOCKS5 carries these in one length byte: a longer value is refused
// rather than sent with a wrapped length.
void CheckSocksLength(const TBytes& Value, const char* What) {
  if (Value.size() > 255) throw SocketException(Format("%s is longer than 255 bytes", {What}));
}

// Whether Host is an IPv6 address as a resolver takes it: bare, with an
// optional zone after "%" that names an interface plainly (no blank,
// bracket or other character an interface name cannot hold).
bool IsBareIPv6Host(const std::string& Host) {
  const size_t Zone = Host.find('%');
  if (Zone != std::string::npos && !IsZoneIdText(Host.substr(Zone + 1))) return false;
  const std::string Address = Host.substr(0, Zone);
  return Address.find(':') != std::string::npos && IPAddressOctets(Address).size() == 16;
}

[[noreturn]] void SocksDenied(int32_t Code) {
  throw SocketException(Format("Socks access denided [%d]", {Code}));
}

}  // namespace

void TCRVioTcp::NegotiateHttpConnect() {
  // A CR, LF or NUL in the host or agent would end the CONNECT line early and
  // put text of the caller's choosing on the proxy's wire. The refusals quote
  // the caller's text as every refusal quotes a value, escaped and a long one
  // cut: a NUL or line break would end the message or break its line.
  for (const std::string* Text : {&Host_, &UserAgent})
    if (Text->find_first_of(std::string("\r\n\0", 3)) != std::string::npos)
      throw SocketException(
          Format("Invalid proxy request text \"%s\": CR, LF and NUL are not allowed", {ValueInMessage(*Text)}));
  // The host is written into the request line as a name or a bracketed
  // address: anything else (stray brackets, blanks, colons that make no
  // address) would name another host or port to the proxy than the caller
  // meant, so it is refused before a byte is sent.
  if (!IsPlainAddressHost(Host_) && !IsBareIPv6Host(Host_))
    throw SocketException(
        Format("The host \"%s\" is neither a host name nor an IPv6 address", {ValueInMessage(Host_)}));
  std::string AgentPart;
  if (!TrimBlanks(UserAgent).empty()) AgentPart = "\r\nUser-Agent: " + UserAgent;
  // An IPv6 address goes in brackets, without its zone ("fe80::1%eth0.100").
  const std::string Target = AuthorityHost(Host_);
  std::string Request;
  if (!ProxyOptions_->Username.empty()) {
    TBytes Cred = Utf8Bytes(ProxyOptions_->Username + ":" + ProxyOptions_->Password);
    TBytes B64 = TBase64::Encode(Cred);
    Request = Format("CONNECT %s:%d HTTP/1.1%s\r\nProxy-Authorization: Basic %s\r\n\r\n",
                     {Target, Port_, AgentPart, std::string(B64.begin(), B64.end())});
  } else {
    Request = Format("CONNECT %s:%d HTTP/1.0%s\r\n\r\n", {Target, Port_, AgentPart});
  }
  TBytes Out = Utf8Bytes(Request);
  SendAll(Out, int32_t(Out.size()));

  TBytes Buf(ProxyBufferSize, 0);
  int32_t Received = ReadNoWait(Buf, 0, 16);
  if (Received <= 0) RaiseLastError();
  int32_t State = 0;
  int32_t Scanned = 0;
  for (;;) {
    for (; Scanned < Received && State < 4; ++Scanned) {
      uint8_t C = Buf[size_t(Scanned)];
      if (C == '\r')
        State = State == 2 ? 3 : 1;
      else if (C == '\n')
        State = State == 1 ? 2 : State == 3 ? 4 : 0;
      else
        State = 0;
    }
    if (State == 4) break;
    if (Received + 4 >= ProxyBufferSize) throw SocketException("HTTP response is too large");
    int32_t N = ReadNoWait(Buf, Received, 4 - State);
    if (N <= 0) RaiseLastError();
    Received += N;
  }
  // A first read of 16 bytes may end past a very short head; the head is
  // what precedes the blank line.
  std::string Head(reinterpret_cast<const char*>(Buf.data()), size_t(Scanned - 4));
  std::string Version = Head.substr(0, 9);
  if (Version != "HTTP/1.1 " && Version != "HTTP/1.0 ")
    throw SocketException("Unknown HTTP version: " + ValueInMessage(Version));  // the proxy's bytes
  // The rest of the head is the proxy's text, up to a kilobyte: quoted as a
  // value is, so its line breaks never pass for the message's own and a
  // long head does not bury the status.
  if (Head.compare(9, 3, "200") != 0 || Head.size() < 12)
    throw SocketException("HTTP error: " + (Head.size() > 9 ? ValueInMessage(Head.substr(9)) : std::string()));
}

void TCRVioTcp::NegotiateSocks4() {
  int64_t Addr = ParseIPv4Address(Host_);
  if (Addr == -1) {
    std::unique_ptr<TAddressRecord> Rec;
    if (ResolveHost(Host_, ivIPv4, Rec) != 0 || !Rec) {
      const int32_t Code = GetSocketError();
      const std::string Text = UnknownHostText(Host_, Code);
      LastErrorCode = Code;
      LastError = Text;
      throw SocketException(Text, Code);
    }
    uint32_t A;
    std::memcpy(&A, Rec->SockAddr.data() + offsetof(sockaddr_in, sin_addr), 4);
    Addr = A;
  }
  TBytes User = Utf8Bytes(ProxyOptions_->Username);
  if (!User.empty() && std::memchr(User.data(), 0, User.size()))
    throw SocketException("Socks user name holds a zero byte");
  TBytes Req{4, 1, uint8_t(Port_ >> 8), uint8_t(Port_)};
  uint32_t A32 = uint32_t(Addr);
  const auto* AB = reinterpret_cast<const uint8_t*>(&A32);
  Append(Req, AB, 4);
  Append(Req, User.data(), User.size());
  Req.push_back(0);
  SendAll(Req, int32_t(Req.size()));
  TBytes Reply(8, 0);
  if (!ReadExact(Reply, 0, 8)) RaiseLastError();
  if (Reply[1] != 90) throw SocketException("Socks access denided");
}

void TCRVioTcp::AppendSocksAddress(TBytes& Buffer, int32_t& Length, const std::string& Host,
                                   int32_t Port) {
  TBytes Addr;
  int64_t V4 = ParseIPv4Address(Host);
  if (V4 != -1) {
    uint32_t A32 = uint32_t(V4);
    const auto* AB = reinterpret_cast<const uint8_t*>(&A32);
    Addr.push_back(1);
    Addr.insert(Addr.end(), AB, AB + 4);
  } else if (ProxyOptions_->ResolveDNS) {
    std::unique_ptr<TAddressRecord> Rec;
    if (ResolveHost(Host, IPVersion_, Rec) != 0 || !Rec) {
      const int32_t Code = GetSocketError();
      const std::string Text = UnknownHostText(Host, Code);
      LastErrorCode = Code;
      LastError = Text;
      throw SocketException(Text, Code);
    }
    if (Rec->Family == AF_INET6) {
      const uint8_t* B = Rec->SockAddr.data() + offsetof(sockaddr_in6, sin6_addr);
      Addr.push_back(4);
      Addr.insert(Addr.end(), B, B + 16);
    } else {
      const uint8_t* B = Rec->SockAddr.data() + offsetof(sockaddr_in, sin_addr);
      Addr.push_back(1);
      Addr.insert(Addr.end(), B, B + 4);
    }
  } else {
    TBytes Name = Utf8Bytes(Host);
    CheckSocksLength(Name, "Socks host name");
    Addr.push_back(3);
    Addr.push_back(uint8_t(Name.size()));
    Addr.insert(Addr.end(), Name.begin(), Name.end());
  }
  Addr.push_back(uint8_t(Port >> 8));
  Addr.push_back(uint8_t(Port));
  if (Length < 0 || size_t(Length) + Addr.size() > Buffer.size())
    throw SocketException("Socks response is too large");
  std::memcpy(Buffer.data() + Length, Addr.data(), Addr.size());
  Length += int32_t(Addr.size());
}

void TCRVioTcp::NegotiateSocks5() {
  TBytes User = Utf8Bytes(ProxyOptions_->Username);
  TBytes Password = Utf8Bytes(ProxyOptions_->Password);
  CheckSocksLength(User, "Socks user name");
  CheckSocksLength(Password, "Socks password");
  TBytes Greeting = User.empty() ? TBytes{5, 1, 0} : TBytes{5, 2, 0, 2};
  SendAll(Greeting, int32_t(Greeting.size()));
  TBytes Buf(ProxyBufferSize, 0);
  if (!ReadExact(Buf, 0, 2)) RaiseLastError();
  if (Buf[0] != 5 || Buf[1] == 255) throw SocketException("Socks access denided");
  if (Buf[1] == 2) {
    TBytes Auth{1, uint8_t(User.size())};
    Append(Auth, User.data(), User.size());
    Auth.push_back(uint8_t(Password.size()));
    Append(Auth, Password.data(), Password.size());
    SendAll(Auth, int32_t(Auth.size()));
    if (!ReadExact(Buf, 0, 2)) RaiseLastError();
    if (Buf[1] != 0) throw SocketException("Socks access denided");
  }
  Buf[0] = 5;
  Buf[1] = 1;
  Buf[2] = 0;
  int32_t Len = 3;
  AppendSocksAddress(Buf, Len, Host_, Port_);
  SendAll(Buf, Len);
  // The fixed part up to the first address byte, then exactly the rest.
  if (!ReadExact(Buf, 0, 5)) RaiseLastError();
  if (Buf[1] != 0) SocksDenied(Buf[1]);
  int32_t Expected;
  switch (Buf[3]) {
    case 1: Expected = 10; break;
    case 3: Expected = Buf[4] + 7; break;
    case 4: Expected = 22; break;
    default: throw SocketException(Format("Unknown Socks address type [%d]", {int32_t(Buf[3])}));
  }
  if (!ReadExact(Buf, 5, Expected - 5)) RaiseLastError();
}

void TCRVioTcp::ReadSocksRequest(std::string& Host, int32_t& Port) {
  TBytes Buf(ProxyBufferSize, 0);
  if (!ReadExact(Buf, 0, 2)) RaiseLastError();
  if (Buf[0] == 4) {
    SocksServerVersion_ = 1;
    if (!ReadExact(Buf, 2, 7)) RaiseLastError();
    // The user id ends with a zero byte; it must fit the buffer.
    int32_t Pos = 8;
    while (Buf[size_t(Pos)] != 0) {
      if (++Pos >= ProxyBufferSize) throw SocketException("Socks response is too large");
      if (!ReadExact(Buf, Pos, 1)) RaiseLastError();
    }
    if (Buf[1] != 1) throw SocketException("Unsupported Socks command type");
    Port = int32_t(Buf[2]) << 8 | Buf[3];
    Host = Format("%d.%d.%d.%d", {int32_t(Buf[4]), int32_t(Buf[5]), int32_t(Buf[6]), int32_t(Buf[7])});
    return;
  }
  if (Buf[0] != 5) throw SocketException("Unknown Socks version");
  SocksServerVersion_ = 2;
  int32_t Methods = Buf[1];
  if (!ReadExact(Buf, 2, Methods)) RaiseLastError();
  bool Usable = false;
  for (int32_t I = 0; I < Methods; ++I)
    if (Buf[size_t(2 + I)] == 0 || Buf[size_t(2 + I)] == 2) Usable = true;
  if (!Usable) throw SocketException("Unsupported Socks auth type");
  TBytes Choice{5, 0};
  SendAll(Choice, 2);
  if (!ReadExact(Buf, 0, 5)) RaiseLastError();
  if (Buf[0] != 5) throw SocketException("Unknown Socks version");
  if (Buf[1] != 1) throw SocketException("Unsupported Socks command type");
  int32_t Total;
  switch (Buf[3]) {
    case 1: Total = 10; break;
    case 3: Total = Buf[4] + 7; break;
    case 4: Total = 22; break;
    default: throw SocketException("Unknown Socks address type");
  }
  if (!ReadExact(Buf, 5, Total - 5)) RaiseLastError();
  if (Buf[3] == 1) {
    Host = Format("%d.%d.%d.%d", {int32_t(Buf[4]), int32_t(Buf[5]), int32_t(Buf[6]), int32_t(Buf[7])});
  } else if (Buf[3] == 3) {
    Host.assign(reinterpret_cast<const char*>(Buf.data() + 5), Buf[4]);
  } else {
    Host.clear();
    for (int32_t I = 0; I < 8; ++I) {
      if (I) Host += ':';
      Host += Format("%.4X", {int32_t(Buf[size_t(4 + 2 * I)]) << 8 | Buf[size_t(5 + 2 * I)]});
    }
  }
  Port = int32_t(Buf[size_t(Total - 2)]) << 8 | Buf[size_t(Total - 1)];
}

void TCRVioTcp::SendSocksReply(const std::string& Host, int32_t Port) {
  TBytes Buf(ProxyBufferSize, 0);
  int32_t Len;
  if (SocksServerVersion_ == 1) {
    Buf[1] = 90;
    Len = 8;
  } else if (SocksServerVersion_ == 2) {
    Buf[0] = 5;
    Len = 3;
    AppendSocksAddress(Buf, Len, Host, Port);
  } else {
    throw SocketException("Unknown Socks version");
  }
  SendAll(Buf, Len);
}

}  // namespace ax
