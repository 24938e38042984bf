// The socket transport of the security library: TCRVioSocket owns one
// operating-system socket with its endpoint settings, time-outs and buffer
// sizes; beside it the thin socket procedures (resolver, dotted-quad parser,
// readiness wait, option setters) shared by the TCP transport and the plain
// socket.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "provider/CRVio.h"
#include "rtl/Threads.h"

namespace ax {

// One resolved address. The socket address buffer is the system's
// sockaddr_in (16 bytes) or sockaddr_in6 (28 bytes); the port is left 0.
struct TAddressRecord {
  int32_t Flags = 0;
  int32_t Family = 0;  // AF_INET or AF_INET6
  int32_t SocketType = 0;
  int32_t Protocol = 0;
  int64_t AddressLength = 0;
  TBytes SockAddr;
};

// The calling thread's last error number.
int32_t GetSocketError() noexcept;
// Whether a receive failed with Code only because its time-out (SO_RCVTIMEO) ran out.
bool IsReceiveTimeout(int32_t Code) noexcept;
// The system's text for an error number.
std::string SocketErrorText(int32_t Code);
// A dotted-quad IPv4 literal in network byte order (the first byte of the
// text is the lowest byte of the value), or -1 for anything the system's
// address parser refuses ("1.2.3.300", "10.0.0", " 1.2.3.4").
int64_t ParseIPv4Address(const std::string& Text) noexcept;
// Dotted decimal text of an address in network byte order.
std::string IPv4AddressToText(uint32_t Address);
// The octets of an IPv4 (4) or IPv6 (16) address literal, the IPv6 one
// with or without brackets; empty for a text that is no address (a host
// name).
TBytes IPAddressOctets(const std::string& Text);
// The port Text names: any run of decimal digits worth 1 to 65535, leading
// zeros allowed (RFC 3986 3.2.3); 0 for anything else (empty text, a sign,
// a blank, a number past 65535 that 16 bits would wrap onto another port).
int32_t PortNumberOf(const std::string& Text) noexcept;
// Text with each "%" and two hex digits after it replaced by the byte they
// name (RFC 3986 2.1); a "%" without two hex digits stays as it is.
std::string PercentDecoded(const std::string& Text);
// Whether Host, the host of an address's authority (an IPv6 literal in its
// brackets), names a server plainly (RFC 3986 3.2.2): not empty (a client
// would reach its own machine); a name of letters, digits, "-._~",
// "!$&'()*+,;=" and "%" with two hex digits (an IPv4 address is one); or an
// IPv6 address in brackets, with a zone id after "%25" (RFC 6874). Anything
// else (a blank, a control, a quote, "<>", an at sign, a backslash, bytes
// from 0x80 up) is read as another host by some parser.
bool IsAddressHost(const std::string& Host);
// Whether Text, the zone id of an IPv6 literal as an address writes it
// (after "%25", RFC 6874), names an interface plainly: unreserved
// characters and "%" with two hex digits, and, decoded, not empty and free
// of control characters.
bool IsZoneIdText(const std::string& Text);
// Whether Host, the host of an address's authority, names a server plainly
// as IsAddressHost takes it and, for a name, also once its percent-escapes
// are decoded: the decoded name is the one looked up, so it must be a plain
// name in turn (no "%", "/", at sign, bracket, control or other character a
// host name cannot hold).
bool IsPlainAddressHost(const std::string& Host);
// Host as an authority writes it: an IPv6 address, bare or in brackets, in
// brackets so that its colons are not taken for the port separator, and
// without its zone id, which names an interface of this machine and means
// nothing to a server or proxy (RFC 6874 4); any other host unchanged.
std::string AuthorityHost(const std::string& Host);
// Text (a host, or an origin holding one) with its ASCII letters in lower
// case, but for the zone id of an IPv6 literal in brackets, from "%25" to
// the closing bracket: schemes and host names compare without regard to
// case, while a zone names an interface, and interface names are
// case-sensitive ("lo" is one, "LO" none).
std::string LowerCaseKeepingZone(const std::string& Text);

int32_t GetSocketOptionRaw(int64_t Handle, int32_t Level, int32_t OptName, void* Value,
                           socklen_t* Length) noexcept;
int32_t SetSocketOptionRaw(int64_t Handle, int32_t Level, int32_t OptName, const void* Value,
                           socklen_t Length) noexcept;
int32_t ShutdownRaw(int64_t Handle, int32_t How) noexcept;
// recv: bytes received, 0 at an orderly close, -1 on error.
int32_t ReceiveRaw(int64_t Handle, void* Buffer, int32_t Count, int32_t Flags) noexcept;
// send with MSG_NOSIGNAL added: a closed peer gives an error, not a signal.
int32_t SendRaw(int64_t Handle, const void* Buffer, int32_t Count, int32_t Flags) noexcept;

// Resolves Host for the family of Family (AF_INET, AF_INET6 or 0 for
// either; IPv6 is tried first). 0 and a record, or -1 and none.
int32_t ResolveAddress(const std::string& Host, int32_t Family, int32_t SocketType,
                       int32_t Protocol, std::unique_ptr<TAddressRecord>& Record);
// True when every character is an ASCII letter or digit, "%", "/" or ":"
// and at least one ":" occurs.
bool LooksLikeIPv6Address(const std::string& Text) noexcept;
// ResolveAddress for a TCP stream socket of the IP version.
int32_t ResolveHost(const std::string& Host, TIPVersion IPVersion,
                    std::unique_ptr<TAddressRecord>& Record);
// The text of a failed ResolveHost: "Unknown host '%s'.\r\nSocket Error
// Code: %d($%X)". The host is the caller's or a peer's text, quoted as a
// value is (ValueInMessage): a line break in it would pass for the
// message's own, and a megabyte name would bury the code.
std::string UnknownHostText(const std::string& Host, int32_t Code);

// Only for an open handle and Seconds above 0.
void SetSendTimeoutOption(int64_t Handle, int32_t Seconds) noexcept;
// For an open handle, any value (0 switches the time-out off).
void SetReceiveTimeoutOption(int64_t Handle, int32_t Seconds) noexcept;
// Only for an open handle and Bytes above 0.
void SetSendBufferOption(int64_t Handle, int32_t Bytes) noexcept;
void SetReceiveBufferOption(int64_t Handle, int32_t Bytes) noexcept;
// Switches TCP_NODELAY on.
int32_t SetNoDelay(int64_t Handle) noexcept;
int32_t SetKeepAlive(int64_t Handle, bool On) noexcept;
int32_t SetBroadcast(int64_t Handle, bool On) noexcept;
// A new close-on-exec socket, or -1.
int64_t CreateSocketHandle(int32_t Family, int32_t Type, int32_t Protocol) noexcept;
void ShutdownSocketHandle(int64_t Handle, int32_t How) noexcept;
void CloseSocketHandle(int64_t Handle) noexcept;
// Waits up to TimeoutMs (negative: no limit) for the handle to be readable
// (data, an orderly close or a pending connection). A time-out gives False
// with ErrorCode 0; a failed wait gives False with the error number. Any
// descriptor number works.
bool WaitForSocketData(int64_t Handle, int32_t TimeoutMs, int32_t& ErrorCode) noexcept;
// The same for room to send.
bool WaitForSocketRoom(int64_t Handle, int32_t TimeoutMs, int32_t& ErrorCode) noexcept;
// SendRaw that sends only what fits now: -1 with EAGAIN when nothing does.
int32_t SendRawNoWait(int64_t Handle, const void* Buffer, int32_t Count) noexcept;

class TCRVioSocket : public TCRVio {
  AX_CLASS(TCRVioSocket, TCRVio)
 public:
  static constexpr int32_t DefaultBufferSize = 8192;

  TCRVioSocket();
  TCRVioSocket(const std::string& Hostname, int32_t Port, TIPVersion IPVersion);
  ~TCRVioSocket() override;

  int32_t GetConnectionTimeout() override { return ConnectionTimeout_; }
  void SetConnectionTimeout(int32_t Value) override { ConnectionTimeout_ = Value; }
  int32_t GetSendTimeout() override { return SendTimeout_; }
  void SetSendTimeout(int32_t Value) override;
  int32_t GetReceiveTimeout() override { return ReceiveTimeout_; }
  void SetReceiveTimeout(int32_t Value) override;
  bool GetConnected() override { return SocketHandle_.load(std::memory_order_acquire) != -1; }
  void Shutdown() override;
  void InternalClose() override;
  bool WaitForData(int32_t Timeout) override;

  // Under the lock: marks the socket aborted and takes the handle out. The
  // handle is closed at once, or, while another thread reads, writes or
  // waits through it (see THandleUse), shut down at once (which ends that
  // wait) and closed when the last such use ends: a number closed under a
  // running call could be given to a new file meanwhile.
  virtual void CloseSocket();
  int64_t GetSocketHandle() const noexcept { return SocketHandle_.load(std::memory_order_acquire); }

  void SetBindAddress(const std::string& Value);
  void SetBindPort(int32_t Value);
  void SetHost(const std::string& Value);
  void SetPort(int32_t Value);
  void SetIPVersion(TIPVersion Value);
  void SetSendBufferSize(int32_t Value);
  void SetReceiveBufferSize(int32_t Value);

  const std::string& GetBindAddress() const noexcept { return BindAddress_; }
  int32_t GetBindPort() const noexcept { return BindPort_; }
  const std::string& GetHost() const noexcept { return Host_; }
  int32_t GetPort() const noexcept { return Port_; }
  TIPVersion GetIPVersion() const noexcept { return IPVersion_; }
  int32_t GetSendBufferSize() const noexcept { return SendBufferSize_; }
  int32_t GetReceiveBufferSize() const noexcept { return ReceiveBufferSize_; }
  bool Aborted() const noexcept { return Aborted_.load(std::memory_order_acquire); }
  // No write waits for room longer than Ms since its bytes last went out:
  // one that stalls that long fails with a time-out, one whose peer keeps
  // taking bytes goes on however long it takes. 0 or less lifts the bound
  // (the send time-out alone then applies). May be set from any thread.
  void SetWriteStallLimit(int32_t Ms) noexcept { WriteStallLimit_ = Ms; }
  int32_t WriteStallLimit() const noexcept { return WriteStallLimit_; }

 protected:
  // Refuses a change of endpoint while connected.
  void CheckNotConnected(const char* Msg);
  void SetSocketHandle(int64_t Value) noexcept { SocketHandle_.store(Value, std::memory_order_release); }
  void SetAborted(bool Value) noexcept { Aborted_.store(Value, std::memory_order_release); }
  const std::atomic<bool>& AbortFlag() const noexcept { return Aborted_; }
  // The handle held open for one system call on it: -1 when the socket is
  // closed.
  class THandleUse {
   public:
    explicit THandleUse(TCRVioSocket& Owner);
    ~THandleUse();
    THandleUse(const THandleUse&) = delete;
    THandleUse& operator=(const THandleUse&) = delete;
    int64_t Handle() const noexcept { return Handle_; }

   private:
    TCRVioSocket& Owner_;
    int64_t Handle_;
  };

  std::string BindAddress_;
  int32_t BindPort_ = 0;
  std::string Host_;
  int32_t Port_ = 0;
  int32_t ConnectionTimeout_ = 0;
  int32_t SendTimeout_ = 0;
  int32_t ReceiveTimeout_ = 30;
  int32_t SendBufferSize_ = DefaultBufferSize;
  int32_t ReceiveBufferSize_ = DefaultBufferSize;
  TIPVersion IPVersion_ = ivIPv4;
  // Guards the handle and the abort flag.
  TCriticalSection SocketLock;

 private:
  std::atomic<int64_t> SocketHandle_{-1};
  std::atomic<bool> Aborted_{false};
  std::atomic<int32_t> WriteStallLimit_{0};
  // Guarded by SocketLock: the uses of the handle running now, and a handle
  // taken out while they ran, closed by the last of them.
  int32_t HandleUsers_ = 0;
  int64_t PendingClose_ = -1;
};

}  // namespace ax
