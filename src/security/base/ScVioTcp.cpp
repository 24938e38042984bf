// TCRVioTcp: resolution, connecting (directly or through the connector
// thread of a timed connect), reading and writing, bind, listen and accept.
#include "security/base/ScVioTcp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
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
}  // namespace

void SetSocketsFinalizing(bool Value) noexcept { gFinalizing.store(Value); }

std::string GetLocalHostName() {
  utsname U{};
  if (uname(&U) != 0) return std::string();
  return U.nodename;
}

// The state a timed connect shares between the transport and its connector
// thread. The thread holds it alive; Owner is cleared when the transport
// gives up, after which the thread closes whatever it made.
struct TConnectorState {
  std::mutex Lock;
  TCRVioTcp* Owner = nullptr;  // guarded by Lock
  std::atomic<bool> Aborted{false};
  std::string Host;
  int32_t Port = 0;
  TIPVersion IPVersion = ivIPv4;
  bool ClientMode = true;
  bool Finished = false;  // guarded by Lock

  static void Run(std::shared_ptr<TConnectorState> Self) {
    int64_t Handle = -1;
    TBytes Addr;
    std::string Text;
    int32_t Code = 0;
    try {
      TCRVioTcp::ConnectSocket(Self->Host, Self->Port, Self->IPVersion, Self->ClientMode,
                               Self->Aborted, Handle, Addr, Text, Code);
    } catch (const std::exception& E) {
      Text = E.what();
    }
    std::lock_guard<std::mutex> G(Self->Lock);
    Self->Finished = true;
    if (TCRVioTcp* Owner = Self->Owner) {
      {
        std::lock_guard<TCriticalSection> O(Owner->SocketLock);
        Owner->SetSocketHandle(Handle);
        Owner->RemoteSockAddr_ = std::move(Addr);
        Owner->LastError = Text;
        Owner->LastErrorCode = Code;
      }
      Self->Owner = nullptr;
      Owner->ConnectEvent_.SetEvent();
    } else {
      CloseSocketHandle(Handle);
    }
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
  std::shared_ptr<TConnectorState> C;
  {
    std::lock_guard<TCriticalSection> G(SocketLock);
    C = Connector_;
  }
  // The connector's lock is taken without the transport's: the connector
  // takes its own and then the transport's, so holding both here could
  // deadlock.
  if (C) {
    std::lock_guard<std::mutex> G(C->Lock);
    if (C->Owner) {
      C->Aborted = true;
      C->Owner = nullptr;
      LastError = "Socket was aborted";
    }
  }
  // Forgotten only once let go of: a stop of another thread running at the
  // same time finds it still and waits for its lock, so that whichever
  // returns first, the connector no longer writes into this transport (a
  // connect given up on never gets a socket afterwards, a transport freed
  // after its stop is never written to).
  if (C) {
    std::lock_guard<TCriticalSection> G(SocketLock);
    if (Connector_ == C) Connector_.reset();
  }
  ConnectEvent_.SetEvent();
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
  TCRVioSocket::CloseSocket();
  LocalSockAddr_.clear();
  RemoteSockAddr_.clear();
}

bool TCRVioTcp::ConnectSocket(const std::string& Host, int32_t Port, TIPVersion IPVersion,
                              bool ClientMode, const std::atomic<bool>& Abort, int64_t& Handle,
                              TBytes& SockAddr, std::string& ErrorText, int32_t& ErrorCode) {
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
      int R;
      do R = connect(int(Handle), SA, Len); while (R != 0 && errno == EINTR);
      Ok = R == 0;
      if (!Ok) {
        ErrorCode = GetSocketError();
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
  TCRVio::InitConnect();
  StopConnector();
  {
    std::lock_guard<TCriticalSection> G(SocketLock);
    LocalSockAddr_.clear();
    RemoteSockAddr_.clear();
  }
  SetAborted(false);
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
    int64_t Handle = GetSocketHandle();
    TBytes Addr;
    std::string Text;
    int32_t Code = 0;
    Result = ConnectSocket(TargetHost, TargetPort, IPVersion_, ClientMode_, AbortFlag(), Handle,
                           Addr, Text, Code);
    LastError = std::move(Text);
    LastErrorCode = Code;
    if (Result) {
      std::lock_guard<TCriticalSection> G(SocketLock);
      SetSocketHandle(Handle);
      RemoteSockAddr_ = std::move(Addr);
    }
  } else {
    ConnectEvent_.ResetEvent();
    auto C = std::make_shared<TConnectorState>();
    C->Owner = this;
    C->Host = TargetHost;
    C->Port = TargetPort;
    C->IPVersion = IPVersion_;
    C->ClientMode = ClientMode_;
    {
      std::lock_guard<TCriticalSection> G(SocketLock);
      Connector_ = C;
    }
    std::thread(TConnectorState::Run, C).detach();
    int64_t Ms = int64_t(ConnectionTimeout_) * 1000;
    if (Ms > 2147483647) Ms = 2147483647;
    if (ConnectEvent_.WaitFor(uint32_t(Ms)) == wrSignaled) {
      std::lock_guard<std::mutex> G(C->Lock);
      Result = C->Finished && LastError.empty() && GetSocketHandle() != -1;
    }
    if (!Result) {
      bool Finished;
      {
        std::lock_guard<std::mutex> G(C->Lock);
        Finished = C->Finished;
      }
      if (!Finished) {
        // Give up: the connector closes what it makes once its connect returns.
        StopConnector();
        SetAborted(true);
        LastErrorCode = 0;
        LastError = Format("Cannot connect to server on host '%s': Connection timed out", {TargetHost});
      }
    }
  }

  if (Result) {
    try {
      int64_t H = GetSocketHandle();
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
