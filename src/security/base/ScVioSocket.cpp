// The socket procedures and the socket transport TCRVioSocket.
#include "security/base/ScVioSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <cstring>

#include "core/CRDataUtils.h"
#include "rtl/SysUtils.h"

namespace ax {

// errno is kept per thread, so this reports the last failure of the calling thread only; read it
// before another call can change it.
int32_t GetSocketError() noexcept { return errno; }

std::string SocketErrorText(int32_t Code) {
  char Buf[256];
  // The GNU form returns the text, which may or may not be in Buf.
  const char* Text = strerror_r(Code, Buf, sizeof(Buf));
  return Text ? std::string(Text) : std::string();
}

// The result is the address as s_addr holds it, in network byte order, widened so that -1 can mean
// failure while every 32-bit address stays representable.
int64_t ParseIPv4Address(const std::string& Text) noexcept {
  in_addr A{};
  if (Text.find('\0') != std::string::npos) return -1;
  if (inet_pton(AF_INET, Text.c_str(), &A) != 1) return -1;
  return int64_t(uint32_t(A.s_addr));
}

// Returns the 4 or 16 address bytes in network order, or nothing; IPv4 is tried first, and only
// the IPv6 form may come in brackets, so "[::1]" gives 16 bytes.
TBytes IPAddressOctets(const std::string& Text) {
  if (Text.find('\0') != std::string::npos) return {};
  in_addr A{};
  if (inet_pton(AF_INET, Text.c_str(), &A) == 1) {
    const auto* B = reinterpret_cast<const uint8_t*>(&A);
    return TBytes(B, B + 4);
  }
  std::string Six = Text;
  if (Six.size() > 2 && Six.front() == '[' && Six.back() == ']') Six = Six.substr(1, Six.size() - 2);
  in6_addr A6{};
  if (inet_pton(AF_INET6, Six.c_str(), &A6) == 1) {
    const auto* B = reinterpret_cast<const uint8_t*>(&A6);
    return TBytes(B, B + 16);
  }
  return {};
}

namespace {

// Whether Text, between the brackets of an address, is an IPv6 address,
// with a zone id after "%25" that IsZoneIdText takes (RFC 6874). Anything
// else in brackets (an IPv4 address, a name, a future form) would be reached
// under another name than the address shows.
bool IsIPv6Literal(const std::string& Text) {
  const size_t Zone = Text.find('%');
  // The zone must be introduced by "%25", the encoded percent sign: in "fe80::1%25eth0" the zone
  // "eth0" goes to IsZoneIdText and "fe80::1" must give 16 bytes, while a bare "%eth0" fails.
  if (Zone != std::string::npos && (Text.compare(Zone, 3, "%25") != 0 || !IsZoneIdText(Text.substr(Zone + 3))))
    return false;
  return IPAddressOctets(Text.substr(0, Zone)).size() == 16;
}

}  // namespace

bool IsZoneIdText(const std::string& Text) {
  // Only unreserved characters and "%" may appear; each "%" must start a two-digit hex escape, so
  // "eth%4" fails because its escape runs past the end.
  if (Text.empty() ||
      Text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~%") !=
          std::string::npos)
    return false;
  for (size_t I = 0; I < Text.size(); ++I)
    if (Text[I] == '%' && (I + 2 >= Text.size() || HexDigitValue(uint8_t(Text[I + 1])) < 0 ||
                           HexDigitValue(uint8_t(Text[I + 2])) < 0))
      return false;
  // A control character (a NUL above all) in the decoded zone would be cut
  // off or misread by the resolver: the zone is refused here, whole.
  for (const char C : PercentDecoded(Text))
    if (uint8_t(C) < 0x20 || uint8_t(C) == 0x7F) return false;
  return true;
}

bool IsPlainAddressHost(const std::string& Host) {
  if (!IsAddressHost(Host)) return false;
  if (Host[0] == '[') return true;
  // The decoded host must still be a reg-name with no "%" or "[" left: "ex%41mple" decodes to
  // "exAmple" and passes, "a%2541" decodes to "a%41" and fails.
  const std::string Name = PercentDecoded(Host);
  return Name.find_first_of("%[") == std::string::npos && IsAddressHost(Name);
}

// Drops any zone and brackets an IPv6 address: "[fe80::1%25eth0]" and "fe80::1%eth0" both give
// "[fe80::1]"; names and IPv4 addresses, having no colon, come back unchanged.
std::string AuthorityHost(const std::string& Host) {
  const bool Bracketed = Host.size() > 2 && Host.front() == '[' && Host.back() == ']';
  const std::string Inner = Bracketed ? Host.substr(1, Host.size() - 2) : Host;
  const std::string Address = Inner.substr(0, Inner.find('%'));
  if (Address.find(':') != std::string::npos && IPAddressOctets(Address).size() == 16) return "[" + Address + "]";
  return Host;
}

std::string LowerCaseKeepingZone(const std::string& Text) {
  std::string Out = Text;
  bool InBrackets = false, InZone = false;
  for (size_t I = 0; I < Out.size(); ++I) {
    const char C = Out[I];
    if (C == '[') InBrackets = true;
    else if (C == ']') InBrackets = InZone = false;
    else if (InBrackets && !InZone && Text.compare(I, 3, "%25") == 0) InZone = true;
    if (!InZone && C >= 'A' && C <= 'Z') Out[I] = char(C - 'A' + 'a');
  }
  return Out;
}

int32_t PortNumberOf(const std::string& Text) noexcept {
  if (Text.empty() || Text.find_first_not_of("0123456789") != std::string::npos) return 0;
  int32_t Value = 0;
  for (const char C : Text) {
    // The bound is checked after each digit, so Value never exceeds 655359 and cannot overflow;
    // "080" gives 80, while "65536", "" and "0" all give 0.
    Value = Value * 10 + (C - '0');
    if (Value > 65535) return 0;
  }
  return Value;
}

std::string PercentDecoded(const std::string& Text) {
  std::string Out;
  Out.reserve(Text.size());
  for (size_t I = 0; I < Text.size(); ++I) {
    // A "%" counts only with two hex digits after it, else it is copied as it stands: "a%41b"
    // gives "aAb", "%4" and "%zz" stay. Decoded bytes are not scanned again, so "%2541" gives
    // "%41".
    const int High = Text[I] == '%' && I + 2 < Text.size() ? HexDigitValue(uint8_t(Text[I + 1])) : -1;
    const int Low = High >= 0 ? HexDigitValue(uint8_t(Text[I + 2])) : -1;
    if (Low < 0) {
      Out += Text[I];
      continue;
    }
    Out += char(High * 16 + Low);
    I += 2;
  }
  return Out;
}

bool IsAddressHost(const std::string& Host) {
  if (Host.empty()) return false;
  if (Host[0] == '[')
    return Host.back() == ']' && Host.size() > 2 && IsIPv6Literal(Host.substr(1, Host.size() - 2));
  // A reg-name (an IPv4 address is one too): unreserved characters,
  // sub-delims and "%" with two hex digits (RFC 3986 3.2.2).
  for (size_t I = 0; I < Host.size(); ++I) {
    const char C = Host[I];
    // C != 0 is needed because strchr also finds the terminating NUL, which would let a NUL byte
    // through as a sub-delim.
    if ((C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z') || (C >= '0' && C <= '9') ||
        (C != 0 && std::strchr("-._~!$&'()*+,;=", C) != nullptr))
      continue;
    if (C != '%' || I + 2 >= Host.size() || HexDigitValue(uint8_t(Host[I + 1])) < 0 ||
        HexDigitValue(uint8_t(Host[I + 2])) < 0)
      return false;
    I += 2;
  }
  return true;
}

std::string IPv4AddressToText(uint32_t Address) {
  const auto* B = reinterpret_cast<const uint8_t*>(&Address);
  return Format("%d.%d.%d.%d", {int32_t(B[0]), int32_t(B[1]), int32_t(B[2]), int32_t(B[3])});
}

int32_t GetSocketOptionRaw(int64_t Handle, int32_t Level, int32_t OptName, void* Value,
                           socklen_t* Length) noexcept {
  return getsockopt(int(Handle), Level, OptName, Value, Length) == 0 ? 0 : -1;
}

int32_t SetSocketOptionRaw(int64_t Handle, int32_t Level, int32_t OptName, const void* Value,
                           socklen_t Length) noexcept {
  return setsockopt(int(Handle), Level, OptName, Value, Length) == 0 ? 0 : -1;
}

int32_t ShutdownRaw(int64_t Handle, int32_t How) noexcept { return shutdown(int(Handle), How); }

// A recv whose SO_RCVTIMEO expired fails with EAGAIN or EWOULDBLOCK; the two may be the same
// value.
bool IsReceiveTimeout(int32_t Code) noexcept { return Code == EAGAIN || Code == EWOULDBLOCK; }

int32_t ReceiveRaw(int64_t Handle, void* Buffer, int32_t Count, int32_t Flags) noexcept {
  // The result is the byte count, 0 when the peer has closed its side, or -1 with errno set.
  return int32_t(recv(int(Handle), Buffer, size_t(Count), Flags));
}

int32_t SendRaw(int64_t Handle, const void* Buffer, int32_t Count, int32_t Flags) noexcept {
  // MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE rather than raise SIGPIPE in the
  // process.
  return int32_t(send(int(Handle), Buffer, size_t(Count), Flags | MSG_NOSIGNAL));
}

namespace {

// The first address of the family the system's resolver gives for Host.
bool LookupHost(const std::string& Host, int32_t Family, void* Address, size_t Size) {
  addrinfo Hints{};
  Hints.ai_family = Family;
  Hints.ai_socktype = SOCK_STREAM;
  addrinfo* Res = nullptr;
  if (getaddrinfo(Host.c_str(), nullptr, &Hints, &Res) != 0 || !Res) return false;
  bool Found = false;
  // The hints already ask for Family, but each entry's family and length are checked before
  // copying; Size is the caller's buffer, 16 bytes for in6_addr and 4 for in_addr.
  for (addrinfo* A = Res; A && !Found; A = A->ai_next) {
    if (A->ai_family != Family) continue;
    if (Family == AF_INET6 && A->ai_addrlen >= sizeof(sockaddr_in6)) {
      std::memcpy(Address, &reinterpret_cast<sockaddr_in6*>(A->ai_addr)->sin6_addr, Size);
      Found = true;
    } else if (Family == AF_INET && A->ai_addrlen >= sizeof(sockaddr_in)) {
      std::memcpy(Address, &reinterpret_cast<sockaddr_in*>(A->ai_addr)->sin_addr, Size);
      Found = true;
    }
  }
  freeaddrinfo(Res);
  return Found;
}

// The scope id a zone names: an interface's name or its number.
bool ZoneScopeId(const std::string& Zone, uint32_t& Scope) {
  // IF_NAMESIZE counts the terminating NUL, so a name must be shorter; the same bound limits a
  // number to a few digits.
  if (Zone.empty() || Zone.size() >= IF_NAMESIZE) return false;
  if (Zone.find_first_not_of("0123456789") == std::string::npos) {
    // Fewer than IF_NAMESIZE digits: the 64-bit value holds it.
    const unsigned long long Number = std::stoull(Zone);
    if (Number == 0 || Number > UINT32_MAX) return false;
    Scope = uint32_t(Number);
    return true;
  }
  Scope = if_nametoindex(Zone.c_str());
  // if_nametoindex gives 0 for an unknown name, which is the failure case here.
  return Scope != 0;
}

}  // namespace

int32_t ResolveAddress(const std::string& Host, int32_t Family, int32_t SocketType,
                       int32_t Protocol, std::unique_ptr<TAddressRecord>& Record) {
  // The record is emptied first, so on a -1 return Record holds nothing.
  Record.reset();
  if (Host.find('\0') != std::string::npos) return -1;
  // AF_UNSPEC tries IPv6 first and falls back to IPv4, so a name with both kinds of address yields
  // the IPv6 one.
  if (Family != AF_INET) {
    in6_addr A6{};
    uint32_t Scope = 0;
    bool Found;
    const size_t Zone = Host.find('%');
    if (Zone != std::string::npos && inet_pton(AF_INET6, Host.substr(0, Zone).c_str(), &A6) == 1) {
      // An address literal with a zone ("fe80::1%eth0", RFC 4007 11): the
      // zone, an interface name or number, is the scope id the socket
      // connects through; without it a link-local address is unreachable.
      if (IN6_IS_ADDR_UNSPECIFIED(&A6) || !ZoneScopeId(Host.substr(Zone + 1), Scope)) return -1;
      Found = true;
    } else {
      Found = inet_pton(AF_INET6, Host.c_str(), &A6) == 1 && !IN6_IS_ADDR_UNSPECIFIED(&A6);
      if (!Found) Found = LookupHost(Host, AF_INET6, &A6, sizeof(A6));
    }
    if (Found) {
      auto R = std::make_unique<TAddressRecord>();
      R->Family = AF_INET6;
      R->SocketType = SocketType;
      R->Protocol = Protocol;
      R->AddressLength = sizeof(sockaddr_in6);
      sockaddr_in6 S{};
      S.sin6_family = AF_INET6;
      S.sin6_addr = A6;
      S.sin6_scope_id = Scope;
      R->SockAddr.assign(reinterpret_cast<uint8_t*>(&S), reinterpret_cast<uint8_t*>(&S) + sizeof(S));
      Record = std::move(R);
      return 0;
    }
  }
  if (Family != AF_INET6) {
    in_addr A4{};
    // A dotted literal is used as is; anything else goes to the resolver.
    int64_t Literal = ParseIPv4Address(Host);
    bool Found = Literal != -1;
    if (Found)
      A4.s_addr = uint32_t(Literal);
    else
      Found = LookupHost(Host, AF_INET, &A4, sizeof(A4));
    if (Found) {
      auto R = std::make_unique<TAddressRecord>();
      R->Family = AF_INET;
      R->SocketType = SocketType;
      R->Protocol = Protocol;
      R->AddressLength = sizeof(sockaddr_in);
      sockaddr_in S{};
      S.sin_family = AF_INET;
      S.sin_addr = A4;
      R->SockAddr.assign(reinterpret_cast<uint8_t*>(&S), reinterpret_cast<uint8_t*>(&S) + sizeof(S));
      Record = std::move(R);
      return 0;
    }
  }
  return -1;
}

bool LooksLikeIPv6Address(const std::string& Text) noexcept {
  bool Colon = false;
  for (char C : Text) {
    if (C == ':') Colon = true;
    else if (!((C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z') || (C >= '0' && C <= '9') ||
               C == '%' || C == '/'))
      return false;
  }
  return Colon;
}

// A quote in the host is escaped: it would end the quoted host early.
std::string UnknownHostText(const std::string& Host, int32_t Code) {
  return Format("Unknown host '%s'.\r\nSocket Error Code: %d($%X)", {ValueInMessage(Host, '\''), Code, Code});
}

int32_t ResolveHost(const std::string& Host, TIPVersion IPVersion,
                    std::unique_ptr<TAddressRecord>& Record) {
  // Any version other than ivIPv4 or ivIPv6 lets ResolveAddress try both; the record is always for
  // TCP streams.
  int32_t Family = IPVersion == ivIPv4 ? AF_INET : IPVersion == ivIPv6 ? AF_INET6 : AF_UNSPEC;
  return ResolveAddress(Host, Family, SOCK_STREAM, IPPROTO_TCP, Record);
}

namespace {
void SetTimeOption(int64_t Handle, int32_t OptName, int32_t Seconds) noexcept {
  // Whole seconds only; a zero timeval means no time limit for these options, and a failure is
  // ignored.
  timeval T{};
  T.tv_sec = Seconds;
  T.tv_usec = 0;
  SetSocketOptionRaw(Handle, SOL_SOCKET, OptName, &T, sizeof(T));
}
void SetIntOption(int64_t Handle, int32_t Level, int32_t OptName, int32_t Value) noexcept {
  SetSocketOptionRaw(Handle, Level, OptName, &Value, sizeof(Value));
}
}  // namespace

void SetSendTimeoutOption(int64_t Handle, int32_t Seconds) noexcept {
  // Zero or a negative value leaves the socket's current send timeout as it is.
  if (Handle != -1 && Seconds > 0) SetTimeOption(Handle, SO_SNDTIMEO, Seconds);
}

void SetReceiveTimeoutOption(int64_t Handle, int32_t Seconds) noexcept {
  // A negative value is set as 0, that is, no limit on receiving.
  if (Handle != -1) SetTimeOption(Handle, SO_RCVTIMEO, Seconds < 0 ? 0 : Seconds);
}

void SetSendBufferOption(int64_t Handle, int32_t Bytes) noexcept {
  // Only a positive size is applied, while the receive buffer below passes any value to the
  // system.
  if (Handle != -1 && Bytes > 0) SetIntOption(Handle, SOL_SOCKET, SO_SNDBUF, Bytes);
}

void SetReceiveBufferOption(int64_t Handle, int32_t Bytes) noexcept {
  if (Handle != -1) SetIntOption(Handle, SOL_SOCKET, SO_RCVBUF, Bytes);
}

int32_t SetNoDelay(int64_t Handle) noexcept {
  // Turns off Nagle's algorithm so small writes go out at once; returns 0 or -1.
  int32_t One = 1;
  return SetSocketOptionRaw(Handle, IPPROTO_TCP, TCP_NODELAY, &One, sizeof(One));
}

int32_t SetKeepAlive(int64_t Handle, bool On) noexcept {
  int32_t V = On ? 1 : 0;
  return SetSocketOptionRaw(Handle, SOL_SOCKET, SO_KEEPALIVE, &V, sizeof(V));
}

int32_t SetBroadcast(int64_t Handle, bool On) noexcept {
  int32_t V = On ? 1 : 0;
  return SetSocketOptionRaw(Handle, SOL_SOCKET, SO_BROADCAST, &V, sizeof(V));
}

int64_t CreateSocketHandle(int32_t Family, int32_t Type, int32_t Protocol) noexcept {
  int H = socket(Family, Type | SOCK_CLOEXEC, Protocol);
  return H < 0 ? -1 : int64_t(H);
}

void ShutdownSocketHandle(int64_t Handle, int32_t How) noexcept {
  if (Handle != -1) shutdown(int(Handle), How);
}

void CloseSocketHandle(int64_t Handle) noexcept {
  if (Handle != -1) close(int(Handle));
}

namespace {
// Waits up to TimeoutMs (-1: no limit) for one of Events on the handle. An
// error or hang-up counts as ready: the call that follows reports it.
bool WaitForSocket(int64_t Handle, int16_t Events, int32_t TimeoutMs, int32_t& ErrorCode) noexcept {
  ErrorCode = 0;
  pollfd P{};
  P.fd = int(Handle);
  P.events = Events;
  // A deadline exists only for a positive timeout; 0 polls once and -1 waits without limit.
  uint64_t Deadline = TimeoutMs > 0 ? GetTickCount64() + uint64_t(TimeoutMs) : 0;
  int32_t Left = TimeoutMs < 0 ? -1 : TimeoutMs;
  for (;;) {
    int R = poll(&P, 1, Left);
    if (R > 0) {
      if (P.revents & POLLNVAL) {
        ErrorCode = EBADF;
        return false;
      }
      return (P.revents & (Events | POLLHUP | POLLERR)) != 0;
    }
    if (R == 0) return false;  // the time ran out: no error
    if (errno != EINTR) {
      ErrorCode = errno;
      return false;
    }
    // After an interrupting signal the wait resumes with the time left, so signals do not stretch
    // it: 1000 ms interrupted after 400 polls again for 600.
    if (TimeoutMs > 0) {
      uint64_t Now = GetTickCount64();
      if (Now >= Deadline) return false;
      Left = int32_t(Deadline - Now);
    }
  }
}
}  // namespace

bool WaitForSocketData(int64_t Handle, int32_t TimeoutMs, int32_t& ErrorCode) noexcept {
  return WaitForSocket(Handle, POLLIN, TimeoutMs, ErrorCode);
}

bool WaitForSocketRoom(int64_t Handle, int32_t TimeoutMs, int32_t& ErrorCode) noexcept {
  return WaitForSocket(Handle, POLLOUT, TimeoutMs, ErrorCode);
}

int32_t SendRawNoWait(int64_t Handle, const void* Buffer, int32_t Count) noexcept {
  return SendRaw(Handle, Buffer, Count, MSG_DONTWAIT);
}

// ---------------------------------------------------------------------------
// TCRVioSocket

TCRVioSocket::TCRVioSocket() = default;

TCRVioSocket::TCRVioSocket(const std::string& Hostname, int32_t Port, TIPVersion IPVersion)
    : Host_(Hostname), Port_(Port), IPVersion_(IPVersion) {}

TCRVioSocket::~TCRVioSocket() {
  // Close here, while this object's parts still exist.
  CatchAll([&] { Close(); });
  CloseSocket();
  // A handle parked for the last user is closed here if it is still pending.
  CloseSocketHandle(std::exchange(PendingClose_, -1));
}

TCRVioSocket::THandleUse::THandleUse(TCRVioSocket& Owner) : Owner_(Owner) {
  // Taking the handle and counting the user under SocketLock lets CloseSocket see the user and
  // defer the close, so the descriptor number cannot be reused by another socket while this holder
  // still calls on it.
  std::lock_guard<TCriticalSection> G(Owner_.SocketLock);
  Handle_ = Owner_.GetSocketHandle();
  if (Handle_ != -1) ++Owner_.HandleUsers_;
}

TCRVioSocket::THandleUse::~THandleUse() {
  if (Handle_ == -1) return;
  std::lock_guard<TCriticalSection> G(Owner_.SocketLock);
  // The last user out closes a handle that CloseSocket parked meanwhile.
  if (--Owner_.HandleUsers_ == 0) CloseSocketHandle(std::exchange(Owner_.PendingClose_, -1));
}

void TCRVioSocket::SetSendTimeout(int32_t Value) {
  // An unchanged value costs no system call; with no socket (-1) the value is only stored, as the
  // option helpers skip -1.
  if (Value == SendTimeout_) return;
  SendTimeout_ = Value;
  SetSendTimeoutOption(GetSocketHandle(), Value);
}

void TCRVioSocket::SetReceiveTimeout(int32_t Value) {
  if (Value == ReceiveTimeout_) return;
  ReceiveTimeout_ = Value;
  SetReceiveTimeoutOption(GetSocketHandle(), Value);
}

void TCRVioSocket::Shutdown() { ShutdownSocketHandle(GetSocketHandle(), SHUT_RDWR); }

void TCRVioSocket::InternalClose() { CloseSocket(); }

void TCRVioSocket::CloseSocket() {
  std::lock_guard<TCriticalSection> G(SocketLock);
  // Marks the connection aborted before the handle goes, under the same lock THandleUse takes.
  SetAborted(true);
  int64_t H = SocketHandle_.exchange(-1, std::memory_order_acq_rel);
  if (H == -1) return;
  // With no user the descriptor is closed at once.
  if (HandleUsers_ == 0) {
    CloseSocketHandle(H);
    return;
  }
  // With users, shutdown wakes their blocked calls while the descriptor stays open; it is parked
  // in PendingClose_ for the last user, and whatever was parked before is closed now.
  ShutdownSocketHandle(H, SHUT_RDWR);
  CloseSocketHandle(std::exchange(PendingClose_, H));
}

bool TCRVioSocket::WaitForData(int32_t Timeout) {
  // Holds the handle for the whole wait, so a close from another thread shuts it down rather than
  // closing it under poll.
  const THandleUse Use(*this);
  const int64_t H = Use.Handle();
  if (H == -1) throw SocketException("Socket not connected");
  LastError.clear();
  int32_t Code = 0;
  bool Result = WaitForSocketData(H, Timeout, Code);
  LastErrorCode = Code;
  if (Code != 0) {
    // A failure caused by a close from another thread is no error.
    if (GetSocketHandle() == -1) return false;
    RaiseRecorded(Format("Error on data waiting from the connection:\r\n%s.\r\nSocket Error Code: %d($%X)",
                         {SocketErrorText(Code), Code, Code}),
                  Code);
  }
  return Result;
}

void TCRVioSocket::CheckNotConnected(const char* Msg) {
  if (!GetConnected()) return;
  RaiseRecorded(Msg, 0);
}

void TCRVioSocket::SetBindAddress(const std::string& Value) {
  CheckNotConnected("Cannot change host for the active connection");
  BindAddress_ = Value;
}

void TCRVioSocket::SetBindPort(int32_t Value) {
  CheckNotConnected("Cannot change port for the active connection");
  BindPort_ = Value;
}

void TCRVioSocket::SetHost(const std::string& Value) {
  CheckNotConnected("Cannot change host for the active connection");
  Host_ = Value;
}

void TCRVioSocket::SetPort(int32_t Value) {
  CheckNotConnected("Cannot change port for the active connection");
  Port_ = Value;
}

void TCRVioSocket::SetIPVersion(TIPVersion Value) {
  CheckNotConnected("Cannot change TCP/IP version for the active connection");
  IPVersion_ = Value;
}

void TCRVioSocket::SetSendBufferSize(int32_t Value) {
  if (Value == SendBufferSize_) return;
  SendBufferSize_ = Value;
  SetSendBufferOption(GetSocketHandle(), Value);
}

void TCRVioSocket::SetReceiveBufferSize(int32_t Value) {
  if (Value == ReceiveBufferSize_) return;
  ReceiveBufferSize_ = Value;
  SetReceiveBufferOption(GetSocketHandle(), Value);
}

}  // namespace ax
