// TCRVioTcp: resolution, connecting (directly or through the connector
// thread of a timed connect), reading and writing, bind, listen and accept.
#include "security/base/ScVioTcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "rtl/SysUtils.h"

namespace ax {

namespace {
std::atomic<bool> gFinalizing{false};

std::string CodeText(const char* Fmt, int32_t Code) {
  return Format(Fmt, {SocketErrorText(Code), Code, Code});
}

// Connects Handle, a blocking socket, to the address, but gives up as soon
// as WakeHandle becomes readable: 0 once connected, else the error number
// (ECANCELED when woken). The socket is blocking again afterwards.
int32_t ConnectBreakably(int Handle, const sockaddr* Addr, socklen_t Len, int WakeHandle) {
  const int Flags = fcntl(Handle, F_GETFL);
  if (Flags < 0 || fcntl(Handle, F_SETFL, Flags | O_NONBLOCK) < 0) return GetSocketError();
  int32_t Code = connect(Handle, Addr, Len) == 0 ? 0 : GetSocketError();
  // An interrupted non-blocking connect goes on in the background like one
  // in progress.
  if (Code == EINPROGRESS || Code == EINTR) {
    for (;;) {
      pollfd Waits[2] = {{Handle, POLLOUT, 0}, {WakeHandle, POLLIN, 0}};
      if (poll(Waits, 2, -1) < 0) {
        if (errno == EINTR) continue;
        Code = GetSocketError();
        break;
      }
      if (Waits[1].revents != 0) {
        Code = ECANCELED;
        break;
      }
      if (Waits[0].revents != 0) {
        int Pending = 0;
        socklen_t Size = sizeof(Pending);
        Code = getsockopt(Handle, SOL_SOCKET, SO_ERROR, &Pending, &Size) == 0 ? Pending : GetSocketError();
        break;
      }
    }
  }
  if (fcntl(Handle, F_SETFL, Flags) < 0 && Code == 0) Code = GetSocketError();
  return Code;
}
}  // namespace

void SetSocketsFinalizing(bool Value) noexcept { gFinalizing.store(Value); }

std::string GetLocalHostName() {
  utsname U{};
  if (uname(&U) != 0) return std::string();
  return U.nodename;
}

// One timed connect attempt, shared by the connecting thread and the
// connector thread that makes the socket. Every attempt has its own state,
// wake-up descriptor and completion signal, so that nothing done to one
// attempt (a stop, a wake-up) ever reaches another.
//
// The socket has one owner at a time, decided under Lock: the connector
// while it connects; once Finished, the attempt (Handle) until the
// connecting thread takes it into the transport. When the attempt is
// Stopped first (a close of another thread, or the time-out), whoever sees
// that closes the socket: the connector when its connect returns after the
// stop, the stopping thread when the connect had already returned. The
// connector never writes into the transport, which may be gone by then.
struct TConnectorState {
  std::mutex Lock;
  std::condition_variable Done;  // Finished or Stopped was set
  bool Finished = false;         // guarded by Lock
  bool Stopped = false;          // guarded by Lock
  int64_t Handle = -1;           // guarded by Lock: the connected socket, not yet taken
  TBytes Addr;                   // guarded by Lock
  std::string ErrorText;         // guarded by Lock
  int32_t ErrorCode = 0;         // guarded by Lock
  std::atomic<bool> Aborted{false};
  // Becomes readable once the attempt is stopped, which ends the
  // connector's wait for the handshake at once; -1 when none could be made
  // (the connect then runs to its own end and closes what it made).
  const int WakeHandle = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  std::string Host;
  int32_t Port = 0;
  TIPVersion IPVersion = ivIPv4;
  bool ClientMode = true;

  ~TConnectorState() {
    CloseSocketHandle(Handle);
    if (WakeHandle >= 0) close(WakeHandle);
  }

  // Under Lock: ends the attempt. A socket already made is closed here;
  // one still being made is closed by the connector as it returns.
  void StopLocked() {
    if (Stopped) return;
    Stopped = true;
    Aborted = true;
    CloseSocketHandle(std::exchange(Handle, -1));
    if (!Finished && WakeHandle >= 0) {
      const uint64_t One = 1;
      (void)!write(WakeHandle, &One, sizeof(One));
    }
    Done.notify_all();
  }

  static void Run(std::shared_ptr<TConnectorState> Self) {
    int64_t Made = -1;
    TBytes Addr;
    std::string Text;
    int32_t Code = 0;
    try {
      TCRVioTcp::ConnectSocket(Self->Host, Self->Port, Self->IPVersion, Self->ClientMode,
                               Self->Aborted, Made, Addr, Text, Code, Self->WakeHandle);
    } catch (const std::exception& E) {
      Text = E.what();
    }
    std::lock_guard<std::mutex> G(Self->Lock);
    Self->Finished = true;
    if (Self->Stopped) {
      CloseSocketHandle(Made);
    } else {
      Self->Handle = Made;
      Self->Addr = std::move(Addr);
      Self->ErrorText = std::move(Text);
      Self->ErrorCode = Code;
    }
    Self->Done.notify_all();
  }
};

TCRVioTcp::TCRVioTcp() = default;

TCRVioTcp::TCRVioTcp(const TProxyOptions* ProxyOptions, const std::string& UserAgent_,
                     const std::string& Hostname, int32_t Port, TIPVersion IPVersion)
    : TCRVioSocket(Hostname, Port, IPVersion), UserAgent(UserAgent_) {
  if (ProxyOptions) ProxyOptions_->Assign(ProxyOptions);
}

TCRVioTcp::~TCRVioTcp() {
  StopConnector();
  CatchAll([&] { Close(); });
  CloseSocket();
}

void TCRVioTcp::StopConnector() {
  // The transport's lock, then the attempt's: the connecting thread takes
  // them in the same order to hand the socket over, so a stop and a hand-over
  // never both happen.
  std::lock_guard<TCriticalSection> G(SocketLock);
  if (!Connector_) return;
  {
    std::lock_guard<std::mutex> L(Connector_->Lock);
    Connector_->StopLocked();
  }
  Connector_.reset();
}

int32_t TCRVioTcp::GetAvailable() {
  if (GetSocketHandle() == -1) throw SocketException("Socket not connected");
  return WaitForData(0) ? 1 : 0;
}

void TCRVioTcp::Close() {
  StopConnector();
  TCRVioSocket::Close();
}

void TCRVioTcp::CloseSocket() {
  std::lock_guard<TCriticalSection> G(SocketLock);
  // A timed connect running meanwhile ends with it, at once, rather than
  // waiting for its handshake only to find the transport closed.
  StopConnector();
  TCRVioSocket::CloseSocket();
  LocalSockAddr_.clear();
  RemoteSockAddr_.clear();
}

bool TCRVioTcp::ConnectSocket(const std::string& Host, int32_t Port, TIPVersion IPVersion,
                              bool ClientMode, const std::atomic<bool>& Abort, int64_t& Handle,
                              TBytes& SockAddr, std::string& ErrorText, int32_t& ErrorCode,
                              int WakeHandle) {
  // A port outside 16 bits would be cut to another one and connected to;
  // 0 names no peer, but asks a bind for any free port.
  if (Port < (ClientMode ? 1 : 0) || Port > 65535) {
    ErrorCode = 0;
    ErrorText = Format(ClientMode ? "Cannot connect to server on host '%s': invalid port %d"
                                  : "Cannot bind to address '%s': invalid port %d",
                       {Host, Port});
    return false;
  }
  std::unique_ptr<TAddressRecord> Rec;
  if (ResolveHost(Host, IPVersion, Rec) != 0 || !Rec) {
    ErrorCode = GetSocketError();
    ErrorText = UnknownHostText(Host, ErrorCode);
    return false;
  }
  if (Abort) return false;
  if (Handle == -1) {
    Handle = CreateSocketHandle(Rec->Family, SOCK_STREAM, IPPROTO_TCP);
    if (Handle == -1) {
      ErrorCode = GetSocketError();
      ErrorText = CodeText("Cannot create TCP/IP socket:\r\n%s.\r\nSocket Error Code: %d($%X)", ErrorCode);
      return false;
    }
    SetKeepAlive(Handle, true);
  }
  bool Ok = false;
  if (!Abort) {
    uint16_t NetPort = htons(uint16_t(Port));
    std::memcpy(Rec->SockAddr.data() + 2, &NetPort, 2);
    auto* SA = reinterpret_cast<sockaddr*>(Rec->SockAddr.data());
    auto Len = socklen_t(Rec->AddressLength);
    if (ClientMode) {
      int32_t Code;
      if (WakeHandle >= 0) {
        Code = ConnectBreakably(int(Handle), SA, Len, WakeHandle);
      } else {
        int R;
        do R = connect(int(Handle), SA, Len); while (R != 0 && errno == EINTR);
        Code = R == 0 ? 0 : GetSocketError();
      }
      Ok = Code == 0;
      if (!Ok) {
        ErrorCode = Code;
        ErrorText = Format("Cannot connect to server on host '%s':\r\n%s.\r\nSocket Error Code: %d($%X)",
                           {Host, SocketErrorText(ErrorCode), ErrorCode, ErrorCode});
      }
    } else {
      int32_t One = 1;
      SetSocketOptionRaw(Handle, SOL_SOCKET, SO_REUSEADDR, &One, sizeof(One));
      Ok = bind(int(Handle), SA, Len) == 0;
      if (!Ok) {
        ErrorCode = GetSocketError();
        ErrorText = Format("Cannot bind to address '%s':\r\n%s.\r\nSocket Error Code: %d($%X)",
                           {Host, SocketErrorText(ErrorCode), ErrorCode, ErrorCode});
      }
    }
  }
  if (!Ok || Abort) {
    CloseSocketHandle(Handle);
    Handle = -1;
    return false;
  }
  SockAddr = Rec->SockAddr;
  return true;
}

bool TCRVioTcp::InitConnectSocket() {
  // A connect on a connected transport is a reconnect: the old socket is
  // closed here, once and under the lock as a close does, so that it is
  // neither left open nor handed to the new connect (which would close the
  // number itself on "already connected", and the close after it again).
  CloseSocket();
  // Cleared before the base state is reset: a close of another thread that
  // comes after either has marked the transport aborted by the time the
  // socket would be handed over, and so ends this connect, rather than
  // leaving a transport that counts as closed with a socket open.
  SetAborted(false);
  TCRVio::InitConnect();
  StopConnector();
  {
    std::lock_guard<TCriticalSection> G(SocketLock);
    LocalSockAddr_.clear();
    RemoteSockAddr_.clear();
  }
  LastError.clear();
  LastErrorCode = 0;
  if (Host_.empty()) Host_ = "localhost";
  if (ProxyOptions_->SocksVersion == svNoSocks && ProxyOptions_->DropHttpProxy)
    ProxyOptions_->Hostname.clear();

  std::string TargetHost;
  int32_t TargetPort = 0;
  std::string SysHost;
  int32_t SysPort = 0;
  if (!ClientMode_) {
    TargetHost = BindAddress_;
    TargetPort = BindPort_;
  } else if (ProxyOptions_->UseSystemSettings && ProxyOptions_->GetSystemProxy(SysHost, SysPort)) {
    TargetHost = SysHost;
    TargetPort = SysPort;
  } else if (!ProxyOptions_->Hostname.empty()) {
    TargetHost = ProxyOptions_->Hostname;
    TargetPort = ProxyOptions_->Port;
  } else {
    TargetHost = Host_;
    TargetPort = Port_;
  }

  bool Result = false;
  if (ConnectionTimeout_ <= 0) {
    int64_t Handle = -1;
    TBytes Addr;
    std::string Text;
    int32_t Code = 0;
    Result = ConnectSocket(TargetHost, TargetPort, IPVersion_, ClientMode_, AbortFlag(), Handle,
                           Addr, Text, Code);
    LastError = std::move(Text);
    LastErrorCode = Code;
    if (!Result && Aborted()) {
      // Closed by another thread while connecting: the connect stopped at
      // the mark, or failed because of the close.
      LastErrorCode = 0;
      LastError = "Socket was aborted";
    } else if (Result) {
      std::lock_guard<TCriticalSection> G(SocketLock);
      if (Aborted()) {
        // Closed by another thread since the connect got through.
        CloseSocketHandle(Handle);
        Result = false;
        LastErrorCode = 0;
        LastError = "Socket was aborted";
      } else {
        SetSocketHandle(Handle);
        RemoteSockAddr_ = std::move(Addr);
      }
    }
  } else {
    auto C = std::make_shared<TConnectorState>();
    C->Host = TargetHost;
    C->Port = TargetPort;
    C->IPVersion = IPVersion_;
    C->ClientMode = ClientMode_;
    std::thread(TConnectorState::Run, C).detach();
    {
      // A close of another thread from here on stops the attempt: one that
      // came after this connect began (it marked the transport aborted)
      // stops it at once, a later one through StopConnector.
      std::lock_guard<TCriticalSection> G(SocketLock);
      Connector_ = C;
      if (Aborted()) {
        std::lock_guard<std::mutex> L(C->Lock);
        C->StopLocked();
      }
    }
    int64_t Ms = int64_t(ConnectionTimeout_) * 1000;
    if (Ms > 2147483647) Ms = 2147483647;
    {
      std::unique_lock<std::mutex> L(C->Lock);
      C->Done.wait_for(L, std::chrono::milliseconds(Ms), [&] { return C->Finished || C->Stopped; });
    }
    enum { coConnected, coFailed, coAborted, coTimedOut } Outcome;
    {
      std::lock_guard<TCriticalSection> G(SocketLock);
      std::lock_guard<std::mutex> L(C->Lock);
      if (Connector_ == C) Connector_.reset();
      if (C->Stopped || Aborted()) {
        // Stopped by a close, or a close came after the connect had got
        // through: the socket goes, whoever holds it.
        C->StopLocked();
        Outcome = coAborted;
      } else if (!C->Finished) {
        C->StopLocked();
        Outcome = coTimedOut;
      } else if (C->Handle != -1) {
        SetSocketHandle(std::exchange(C->Handle, -1));
        RemoteSockAddr_ = std::move(C->Addr);
        Outcome = coConnected;
      } else {
        LastError = C->ErrorText;
        LastErrorCode = C->ErrorCode;
        Outcome = coFailed;
      }
    }
    Result = Outcome == coConnected;
    if (Outcome == coAborted || Outcome == coTimedOut) {
      SetAborted(true);
      LastErrorCode = 0;
      LastError = Outcome == coAborted
                      ? std::string("Socket was aborted")
                      : Format("Cannot connect to server on host '%s': Connection timed out", {TargetHost});
    }
  }

  if (Result) {
    try {
      // Held for the calls: a close of another thread meanwhile must not
      // free the number for a new file under them.
      const THandleUse Use(*this);
      const int64_t H = Use.Handle();
      if (ClientMode_) SetNoDelay(H);
      // Apply the stored options to the new socket, bypassing the
      // unchanged-value shortcut of the setters.
      if (SendTimeout_ != 0) SetSendTimeoutOption(H, SendTimeout_);
      SetReceiveTimeoutOption(H, ReceiveTimeout_);
      if (SendBufferSize_ != DefaultBufferSize) SetSendBufferOption(H, SendBufferSize_);
      if (ReceiveBufferSize_ != DefaultBufferSize) SetReceiveBufferOption(H, ReceiveBufferSize_);
    } catch (...) {
      CloseSocket();
      throw;
    }
  } else {
    CloseSocket();
  }
  return Result;
}

void TCRVioTcp::RaiseLastError() {
  if (LastError.empty()) throw SocketException("Unknown socket error", LastErrorCode);
  throw SocketException(LastError, LastErrorCode);
}

void TCRVioTcp::Connect() {
  ClientMode_ = true;
  if (!InitConnectSocket()) RaiseLastError();
  if (!ProxyOptions_->Hostname.empty() || ProxyOptions_->SystemProxyFound) {
    try {
      switch (ProxyOptions_->SocksVersion) {
        case svNoSocks: NegotiateHttpConnect(); break;
        case svSocks4: NegotiateSocks4(); break;
        case svSocks5: NegotiateSocks5(); break;
      }
    } catch (...) {
      CloseSocket();
      throw;
    }
  }
}

int32_t TCRVioTcp::ReadNoWait(TBytes& Buffer, int32_t Offset, int32_t Count) {
  const THandleUse Use(*this);
  const int64_t H = Use.Handle();
  if (H == -1) throw SocketException("Socket not connected");
  CheckBufferRange(Buffer.size(), Offset, Count);
  LastError.clear();
  LastErrorCode = 0;
  int32_t Code = 0;
  // A signal interrupting the receive is retried a few times. The sockets
  // are blocking, so "would block" only means the receive time-out ran
  // out: that is reported at once, not waited for again.
  for (int Attempt = 0; Attempt <= 5; ++Attempt) {
    int32_t N = ReceiveRaw(H, Buffer.data() + Offset, Count, 0);
    if (N >= 0) return N;
    Code = GetSocketError();
    if (Code != EINTR) break;
    Sleep(10);
  }
  if (!gFinalizing.load()) {
    LastErrorCode = Code;
    LastError = CodeText("Error on data reading from the connection:\r\n%s.\r\nSocket Error Code: %d($%X)", Code);
  }
  return 0;
}

int32_t TCRVioTcp::WriteNoWait(const TBytes& Buffer, int32_t Offset, int32_t Count) {
  const THandleUse Use(*this);
  const int64_t H = Use.Handle();
  if (H == -1) throw SocketException("Socket not connected");
  CheckBufferRange(Buffer.size(), Offset, Count);
  LastError.clear();
  LastErrorCode = 0;
  const int32_t StallLimit = WriteStallLimit();
  int32_t N;
  int32_t Code;
  if (StallLimit <= 0) {
    N = SendRaw(H, Buffer.data() + Offset, Count, 0);
    if (N >= 0) return N;
    Code = GetSocketError();
  } else {
    // The wait for room is held to the limit; what fits is sent at once and
    // ends the call, so the next call (the rest of a write) waits afresh.
    const std::chrono::steady_clock::time_point Deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(StallLimit);
    for (;;) {
      const int64_t Left =
          std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - std::chrono::steady_clock::now()).count();
      if (Left <= 0) {
        Code = ETIMEDOUT;
        break;
      }
      if (!WaitForSocketRoom(H, int32_t(std::min<int64_t>(Left, INT32_MAX)), Code)) {
        if (Code != 0) break;
        continue;
      }
      N = SendRawNoWait(H, Buffer.data() + Offset, Count);
      if (N >= 0) return N;
      Code = GetSocketError();
      if (Code != EAGAIN && Code != EWOULDBLOCK && Code != EINTR) break;
    }
  }
  if (!gFinalizing.load()) {
    LastErrorCode = Code;
    LastError = CodeText("Error on data writing to the connection:\r\n%s.\r\nSocket Error Code: %d($%X)", Code);
  }
  return 0;
}

int32_t TCRVioTcp::Write(const TBytes& Buffer, int32_t Offset, int32_t Count) {
  if (GetSocketHandle() == -1) {
    LastErrorCode = 0;
    LastError = "Error on data writing to the connection: Invalid socket";
    return 0;
  }
  return TCRVio::Write(Buffer, Offset, Count);
}

void TCRVioTcp::Bind() {
  if (!BindInternal()) RaiseLastError();
}

bool TCRVioTcp::BindInternal() {
  if (GetSocketHandle() != -1) throw SocketException("Socket error");
  if (BindAddress_.empty()) BindAddress_ = IPVersion_ == ivIPv4 ? "0.0.0.0" : "::";
  ClientMode_ = false;
  try {
    bool R = InitConnectSocket();
    ClientMode_ = true;
    return R;
  } catch (...) {
    ClientMode_ = true;
    throw;
  }
}

void TCRVioTcp::Listen(int32_t Backlog) {
  int64_t H = GetSocketHandle();
  if (H == -1) throw SocketException("Socket not connected");
  try {
    linger L{};
    L.l_onoff = 1;
    L.l_linger = 5;
    SetSocketOptionRaw(H, SOL_SOCKET, SO_LINGER, &L, sizeof(L));
    if (listen(int(H), Backlog) != 0) {
      const int32_t Code = GetSocketError();
      RaiseRecorded(CodeText("Error on listening for incoming connection:\r\n%s.\r\nSocket Error Code: %d($%X)", Code),
                    Code);
    }
  } catch (...) {
    TCRVioSocket::CloseSocket();
    throw;
  }
}

void TCRVioTcp::Accept(int64_t& Handle, TBytes& SockAddr) {
  int64_t H = GetSocketHandle();
  if (H == -1) throw SocketException("Socket not connected");
  bool V6 = RemoteSockAddr_.size() >= 2 &&
            reinterpret_cast<const sockaddr*>(RemoteSockAddr_.data())->sa_family == AF_INET6;
  TBytes Addr(V6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in), 0);
  auto Len = socklen_t(Addr.size());
  int R;
  do R = accept4(int(H), reinterpret_cast<sockaddr*>(Addr.data()), &Len, SOCK_CLOEXEC);
  while (R < 0 && errno == EINTR);
  if (R < 0) {
    const int32_t Code = GetSocketError();
    RaiseRecorded(
        CodeText("Error on accepting of incoming connection attempt:\r\n%s.\r\nSocket Error Code: %d($%X)", Code),
        Code);
  }
  Handle = R;
  SockAddr = std::move(Addr);
}

std::unique_ptr<TCRVioTcp> TCRVioTcp::CreateAccepted(int64_t Handle, TBytes SockAddr) {
  auto V = std::make_unique<TCRVioTcp>();
  V->IPVersion_ = IPVersion_;
  V->TCRVio::InitConnect();
  V->SetSocketHandle(Handle);
  V->RemoteSockAddr_ = std::move(SockAddr);
  SetNoDelay(Handle);
  V->SetSocketOption(SOL_SOCKET, SO_KEEPALIVE, GetSocketOption(SOL_SOCKET, SO_KEEPALIVE));
  return V;
}

int32_t TCRVioTcp::GetSocketOption(int32_t Level, int32_t OptName) {
  int64_t H = GetSocketHandle();
  if (H == -1) throw SocketException("Socket not connected");
  int32_t Value = 0;
  socklen_t Len = sizeof(Value);
  if (GetSocketOptionRaw(H, Level, OptName, &Value, &Len) != 0) {
    const int32_t Code = GetSocketError();
    RaiseRecorded(CodeText("Error on retrieving socket options:\r\n%s.\r\nSocket Error Code: %d($%X)", Code), Code);
  }
  return Value;
}

int32_t TCRVioTcp::SetSocketOption(int32_t Level, int32_t OptName, int32_t Value) {
  int64_t H = GetSocketHandle();
  if (H == -1) throw SocketException("Socket not connected");
  return SetSocketOptionRaw(H, Level, OptName, &Value, sizeof(Value));
}

void TCRVioTcp::ShutdownSocket(int32_t How) { ShutdownSocketHandle(GetSocketHandle(), How); }

namespace {

std::string AddressText(const TBytes& A) {
  if (A.size() >= sizeof(sockaddr_in6) && reinterpret_cast<const sockaddr*>(A.data())->sa_family == AF_INET6) {
    const uint8_t* B = A.data() + offsetof(sockaddr_in6, sin6_addr);
    std::string S;
    for (int I = 0; I < 8; ++I) {
      if (I) S += ':';
      S += Format("%.4X", {int32_t(B[2 * I]) << 8 | B[2 * I + 1]});
    }
    return S;
  }
  if (A.size() >= sizeof(sockaddr_in) && reinterpret_cast<const sockaddr*>(A.data())->sa_family == AF_INET) {
    uint32_t Addr;
    std::memcpy(&Addr, A.data() + offsetof(sockaddr_in, sin_addr), 4);
    return IPv4AddressToText(Addr);
  }
  throw SocketException("Unknown socket error");
}

int32_t AddressPort(const TBytes& A) {
  if (A.size() < 4) throw SocketException("Unknown socket error");
  auto F = reinterpret_cast<const sockaddr*>(A.data())->sa_family;
  if (F != AF_INET && F != AF_INET6) throw SocketException("Unknown socket error");
  return int32_t(A[2]) << 8 | A[3];
}

}  // namespace

const TBytes& TCRVioTcp::LocalSockAddr() {
  std::lock_guard<TCriticalSection> G(SocketLock);
  if (LocalSockAddr_.empty() && !RemoteSockAddr_.empty()) {
    TBytes A(RemoteSockAddr_.size(), 0);
    auto Len = socklen_t(A.size());
    if (getsockname(int(GetSocketHandle()), reinterpret_cast<sockaddr*>(A.data()), &Len) != 0) {
      int32_t Code = GetSocketError();
      throw SocketException(Format("Socket error.\r\nSocket Error Code = %d($%X)", {Code, Code}), Code);
    }
    LocalSockAddr_ = std::move(A);
  }
  if (LocalSockAddr_.empty()) throw SocketException("Socket not connected");
  return LocalSockAddr_;
}

std::string TCRVioTcp::GetLocalAddress() { return AddressText(LocalSockAddr()); }
int32_t TCRVioTcp::GetLocalPort() { return AddressPort(LocalSockAddr()); }

std::string TCRVioTcp::GetRemoteAddress() {
  std::lock_guard<TCriticalSection> G(SocketLock);
  if (RemoteSockAddr_.empty()) throw SocketException("Socket not connected");
  return AddressText(RemoteSockAddr_);
}

int32_t TCRVioTcp::GetRemotePort() {
  std::lock_guard<TCriticalSection> G(SocketLock);
  if (RemoteSockAddr_.empty()) throw SocketException("Socket not connected");
  return AddressPort(RemoteSockAddr_);
}

bool TCRVioTcp::ReadExact(TBytes& Buffer, int32_t Offset, int32_t Count) {
  while (Count > 0) {
    int32_t N = ReadNoWait(Buffer, Offset, Count);
    if (N <= 0) return false;
    Offset += N;
    Count -= N;
  }
  return true;
}

void TCRVioTcp::SendAll(const TBytes& Buffer, int32_t Count) {
  if (WriteNoWait(Buffer, 0, Count) != Count) RaiseLastError();
}

}  // namespace ax
