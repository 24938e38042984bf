#include "security/tls/ScSecureSocket.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <mutex>

#include "core/CRClasses.h"
#include "core/CRFunctions.Runtime.h"
#include "crypto/ScConsts.h"
#include "security/base/ScVioTcp.h"

namespace ax {

namespace {

// Bytes asked of the transport per read in the background.
constexpr int32_t BackgroundReadSize = 36864;

void CheckRange(const TBytes& Buffer, int32_t Offset, int32_t Count) {
  if (Offset < 0 || Count < 0 || int64_t(Offset) + Count > int64_t(Buffer.size()))
    throw EScError(seInvalidInputArgs);
}

}  // namespace

TPeerWait WaitForPeerBytes(TCRVio& Vio, const std::function<int64_t()>& DeadlineLeft, int64_t IdleMs) {
  // The longest stretch of waiting without a look at the deadline.
  constexpr int64_t WakeSlice = 100;
  const bool Socket = dynamic_cast<TCRVioSocket*>(&Vio) != nullptr;
  const auto Start = std::chrono::steady_clock::now();
  for (;;) {
    const int64_t Left = DeadlineLeft();
    if (Left <= 0) throw EScError(seConnectionTimeout);
    if (!Socket) {
      // Only a deadline nearer than what bounds the transport's own read
      // needs a wait here.
      if (Left == INT64_MAX || (IdleMs > 0 && Left >= IdleMs) || Vio.WaitForData(int32_t(std::min<int64_t>(Left, INT32_MAX))))
        return TPeerWait::pwReadable;
      continue;
    }
    int64_t Wait = std::min(Left, WakeSlice);
    if (IdleMs > 0) {
      const int64_t Waited = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - Start)
                                 .count();
      if (Waited >= IdleMs) return TPeerWait::pwIdle;
      Wait = std::min(Wait, IdleMs - Waited);
    }
    if (Vio.WaitForData(int32_t(Wait))) return TPeerWait::pwReadable;
    if (!Vio.GetConnected()) return TPeerWait::pwClosed;
  }
}

// ---------------------------------------------------------------------------
// TCustomSecureConnection

TCustomSecureConnection::~TCustomSecureConnection() {
  // The session ends with the object; its callbacks would reach virtual
  // operations of a derived part that is gone already.
  if (std::shared_ptr<TSecureController> C = TakeController()) {
    C->OnClose = nullptr;
    C->OnSend = nullptr;
    C->OnReceive = nullptr;
  }
}

std::shared_ptr<TSecureController> TCustomSecureConnection::TakeController() {
  std::shared_ptr<TSecureController> Taken;
  std::lock_guard<std::mutex> G(ControllerLock_);
  Taken.swap(Controller_);
  return Taken;
}

void TCustomSecureConnection::SetOptions(const TScSecurityOptions& Value) {
  if (&Value != &Options_) Options_ = Value;
}

void TCustomSecureConnection::KeepLastError(const std::exception& E) { SetLastError(CloneScException(&E)); }

int32_t TCustomSecureConnection::Write(const TBytes& Buffer, int32_t Offset, int32_t Count) {
  CheckRange(Buffer, Offset, Count);
  return Write(Buffer.data() + Offset, Count);
}

int32_t TCustomSecureConnection::Write(const uint8_t* Buffer, int32_t Count) {
  if (!IsSecure_) {
    SendDataToTarget(Buffer, Count);
    return Count;
  }
  ClearLastError();
  if (!GetConnected() || !Controller_) throw SocketException("Socket error", 0);
  try {
    return Controller_->Send(Buffer, Count);
  } catch (const std::exception& E) {
    KeepLastError(E);
    throw;
  }
}

int32_t TCustomSecureConnection::ReadNoWait(TBytes& Buffer, int32_t Offset, int32_t Count) {
  CheckRange(Buffer, Offset, Count);
  return ReadNoWait(Buffer.data() + Offset, Count);
}

int32_t TCustomSecureConnection::ReadNoWait(uint8_t* Buffer, int32_t Count) {
  if (std::exception_ptr Failure = TakeDeferredReadFailure()) std::rethrow_exception(Failure);
  if (!IsSecure_) return ReceiveDataFromSource(Buffer, Count);
  ClearLastError();
  if (!Controller_) return 0;
  try {
    return Controller_->Receive(Buffer, Count);
  } catch (const std::exception& E) {
    KeepLastError(E);
    throw;
  }
}

int32_t TCustomSecureConnection::Read(TBytes& Buffer, int32_t Offset, int32_t Count) {
  CheckRange(Buffer, Offset, Count);
  return Read(Buffer.data() + Offset, Count);
}

int32_t TCustomSecureConnection::Read(uint8_t* Buffer, int32_t Count) {
  const int64_t Start = GetTickCountMs();
  int32_t Total = 0;
  while (Total < Count) {
    int32_t N;
    try {
      N = ReadNoWait(Buffer + Total, Count - Total);
    } catch (const std::exception& E) {
      // Bytes already in the caller's buffer are returned: a time-out after
      // them on a session still open ends this read only (the next waits
      // anew), any other failure waits for the next read.
      if (Total == 0) throw;
      const auto* Socket = dynamic_cast<const SocketException*>(&E);
      if (!Socket || Socket->ErrorCode != ReadTimedOutCode || !GetConnected()) {
        std::lock_guard<std::mutex> G(LastErrorLock_);
        DeferredReadFailure_ = std::current_exception();
      }
      break;
    }
    if (N <= 0) break;
    Total += N;
    // The time is looked at between pieces only; one blocking piece is
    // bounded by the session's own wait. A socket given no time-out (0) has
    // no limit.
    if (Options_.Timeout > 0 && GetTickInterval64(Start, GetTickCountMs()) > Options_.Timeout) break;
  }
  return Total;
}

void TCustomSecureConnection::Renegotiate() {
  if (!GetConnected() || !Controller_) throw EScError(seConnectionNotSecure);
  Controller_->Renegotiate();
}

TScSSLSessionInfo* TCustomSecureConnection::GetSessionInfo() {
  return Controller_ ? &Controller_->GetSessionInfo() : nullptr;
}

TScCertificate* TCustomSecureConnection::GetRemoteCertificate() {
  return Controller_ ? Controller_->GetRemoteCertificate() : nullptr;
}

void TCustomSecureConnection::SetIsSecure(bool Value) {
  if (Value == IsSecure_) return;
  if (Value && GetConnected()) Negotiate();
  IsSecure_ = Value;
}

void TCustomSecureConnection::SetTimeout(int32_t Seconds) {
  if (Seconds == Timeout_) return;
  // 0 or below is no limit.
  Timeout_ = Seconds <= 0 ? INT32_MAX : Seconds;
  Options_.Timeout = Timeout_ > 2147483 ? INT32_MAX : Timeout_ * 1000;
}

void TCustomSecureConnection::SetReadDeadline(std::chrono::steady_clock::time_point Deadline) {
  // Under the lock that replaces the session: the session is reached whole
  // or not at all, and one that starts meanwhile takes this deadline.
  std::lock_guard<std::mutex> G(ControllerLock_);
  ReadDeadline_ = Deadline;
  if (Controller_) Controller_->SetReadDeadline(Deadline);
}

void TCustomSecureConnection::Negotiate() {
  if (Controller_) {
    try {
      Controller_->Restart();
    } catch (const std::exception& E) {
      KeepLastError(E);
      throw;
    }
    return;
  }
  ClearLastError();
  try {
    std::shared_ptr<TSecureController> C = CreateController();
    C->OnSend = [this](const uint8_t* Buffer, int32_t Count) {
      SendDataToTarget(Buffer, Count);
    };
    C->OnReceive = [this](uint8_t* Buffer, int32_t Count) {
      return ReceiveDataFromSource(Buffer, Count);
    };
    C->SetReceiveKeepsDeadline(ReceiveKeepsDeadline());
    C->OnClose = [this] { CloseTarget(); };
    if (OnAsyncReceive_) C->ReceiveBuffer().SetOnDataArrived(OnAsyncReceive_);
    {
      // The deadline and the session's publication under one lock, so that
      // a deadline set meanwhile from another thread is not missed.
      std::lock_guard<std::mutex> G(ControllerLock_);
      C->SetReadDeadline(ReadDeadline_);
      Controller_ = C;
    }
    C->Negotiate();
  } catch (const std::exception& E) {
    KeepLastError(E);
    TakeController().reset();
    throw;
  }
}

void TCustomSecureConnection::SetOnAsyncReceive(std::function<void()> Event) {
  OnAsyncReceive_ = std::move(Event);
  if (Controller_) Controller_->ReceiveBuffer().SetOnDataArrived(OnAsyncReceive_);
}

size_t TCustomSecureConnection::GetAvailable() {
  return Controller_ ? Controller_->GetAvailable() : 0;
}

bool TCustomSecureConnection::HasData() { return GetAvailable() > 0; }

bool TCustomSecureConnection::HasPendingFailure() {
  {
    std::lock_guard<std::mutex> G(LastErrorLock_);
    if (DeferredReadFailure_) return true;
  }
  return Controller_ && Controller_->HasStoredException();
}

std::exception_ptr TCustomSecureConnection::TakeDeferredReadFailure() {
  std::lock_guard<std::mutex> G(LastErrorLock_);
  std::exception_ptr Failure;
  Failure.swap(DeferredReadFailure_);
  return Failure;
}

bool TCustomSecureConnection::WaitForData(int32_t Milliseconds) {
  return Controller_ ? Controller_->WaitForData(1, Milliseconds) : false;
}

void TCustomSecureConnection::Shutdown() {
  if (!GetConnected() || !Controller_) return;
  try {
    Controller_->Shutdown();
  } catch (const std::exception&) {
  }
}

std::shared_ptr<const Exception> TCustomSecureConnection::GetLastError() {
  std::lock_guard<std::mutex> G(LastErrorLock_);
  return LastError_;
}

// ---------------------------------------------------------------------------
// TSecureSocket

TSecureSocket::TSecureSocket(const TProxyOptions* ProxyOptions, const std::string& UserAgent,
                             const std::string& Hostname, int32_t Port, TIPVersion IPVersion,
                             bool AsyncReceive)
    : TSecureSocket(nullptr, ProxyOptions, UserAgent, Hostname, Port, IPVersion, AsyncReceive) {}

namespace {

std::mutex TunnelLock;
THttpTunnelVioFactory& TunnelFactory() {
  static THttpTunnelVioFactory Factory;
  return Factory;
}

}  // namespace

void RegisterHttpTunnelVio(THttpTunnelVioFactory Factory) {
  std::lock_guard<std::mutex> Guard(TunnelLock);
  TunnelFactory() = std::move(Factory);
}

TSecureSocket::TSecureSocket(const THttpOptions* HttpOptions, const TProxyOptions* ProxyOptions,
                             const std::string& UserAgent, const std::string& Hostname,
                             int32_t Port, TIPVersion IPVersion, bool AsyncReceive) {
  if (HttpOptions && HttpOptions->Enabled) {
    THttpTunnelVioFactory Factory;
    {
      std::lock_guard<std::mutex> Guard(TunnelLock);
      Factory = TunnelFactory();
    }
    if (!Factory) throw EScError(seInvalidOperation);
    OwnedVio_ = Factory(HttpOptions, ProxyOptions, Hostname, Port, IPVersion);
  } else {
    OwnedVio_ = std::make_unique<TCRVioTcp>(ProxyOptions, UserAgent, Hostname, Port, IPVersion);
  }
  Vio_ = OwnedVio_.get();
  Options().AsyncReceive = AsyncReceive;
  Options().AsyncNegotiate = AsyncReceive;
}

TSecureSocket::TSecureSocket(TCRVio* Vio, bool OwnsVio) : Vio_(Vio) {
  if (!Vio_) throw EScError(seInvalidInputArgs);
  if (OwnsVio) OwnedVio_.reset(Vio);
}

TSecureSocket::~TSecureSocket() {
  try {
    Close();
  } catch (const std::exception&) {
  }
  StopBackgroundReceive();
  // Freed from an event on its own receiving thread, which cannot wait for
  // itself: told to stop, the thread goes on alone on its own references
  // and ends once the event returns.
  if (Receiver_.joinable()) Receiver_.detach();
  FreeController();
}

void TSecureSocket::SetBindAddress(const std::string& Address) {
  auto* Tcp = dynamic_cast<TCRVioTcp*>(Vio_);
  if (Address.empty() || !Tcp) return;
  Tcp->SetBindAddress(Address);
  Tcp->Bind();
}

bool TSecureSocket::SetSocketOption(int32_t Level, int32_t OptName, int32_t Value) {
  auto* Tcp = dynamic_cast<TCRVioTcp*>(Vio_);
  return Tcp && Tcp->SetSocketOption(Level, OptName, Value) == 0;
}

std::string TSecureSocket::GetLocalAddress() {
  auto* Tcp = dynamic_cast<TCRVioTcp*>(Vio_);
  return Tcp ? Tcp->GetLocalAddress() : std::string();
}

int32_t TSecureSocket::GetLocalPort() {
  auto* Tcp = dynamic_cast<TCRVioTcp*>(Vio_);
  return Tcp ? Tcp->GetLocalPort() : 0;
}

std::string TSecureSocket::GetRemoteAddress() {
  auto* Tcp = dynamic_cast<TCRVioTcp*>(Vio_);
  return Tcp ? Tcp->GetRemoteAddress() : std::string();
}

int32_t TSecureSocket::GetRemotePort() {
  auto* Tcp = dynamic_cast<TCRVioTcp*>(Vio_);
  return Tcp ? Tcp->GetRemotePort() : 0;
}

TMethod<void(TObject*)> TSecureSocket::GetOnClose() { return Vio_->GetOnClose(); }

void TSecureSocket::SetOnClose(TMethod<void(TObject*)> Value) { Vio_->SetOnClose(std::move(Value)); }

void TSecureSocket::SetTimeout(int32_t Seconds) {
  if (Seconds == GetTimeout()) return;
  TCustomSecureConnection::SetTimeout(Seconds);
  Vio_->SetTimeout(GetTimeout());
  Vio_->SetSendTimeout(GetTimeout());
}

void TSecureSocket::Negotiate() {
  Vio_->SetDataNotification(false);
  TCustomSecureConnection::Negotiate();
  if (Options().AsyncReceive) StartBackgroundReceive();
}

void TSecureSocket::SetOnAsyncReceive(std::function<void()> Event) {
  if (Controller()) {
    TCustomSecureConnection::SetOnAsyncReceive(std::move(Event));
    return;
  }
  OnAsyncReceive_ = std::move(Event);
  if (OnAsyncReceive_) {
    std::function<void()> Relay = OnAsyncReceive_;
    Vio_->OnDataArrived = TMethod<void(TObject*)>([Relay](TObject*) { Relay(); });
    Vio_->SetDataNotification(true);
  } else {
    Vio_->OnDataArrived = TMethod<void(TObject*)>();
    Vio_->SetDataNotification(false);
  }
}

void TSecureSocket::Connect(TScCancellationToken* Cancel) {
  StopBackgroundReceive();
  FreeController();
  ClearLastError();
  TCRVio* Vio = Vio_;
  const TMethod<void()> Abort([Vio] { Vio->Close(); }, this);
  if (Cancel) Cancel->RegisterCallback(Abort);
  try {
    Vio_->Connect();
  } catch (...) {
    if (Cancel) Cancel->UnregisterCallback(Abort);
    throw;
  }
  if (Cancel) {
    Cancel->UnregisterCallback(Abort);
    Cancel->CheckCanceled();
  }
  if (GetIsSecure()) Negotiate();
}

void TSecureSocket::Close() {
  ClearLastError();
  try {
    if (Controller())
      Controller()->Disconnect();
    else
      Vio_->Close();
  } catch (const std::exception& E) {
    KeepLastError(E);
    StopBackgroundReceive();
    throw;
  }
  StopBackgroundReceive();
}

bool TSecureSocket::GetConnected() { return Vio_->GetConnected(); }

size_t TSecureSocket::GetAvailable() {
  if (GetIsSecure()) return TCustomSecureConnection::GetAvailable();
  // The transport tells only whether something waits.
  return size_t(std::max<int32_t>(Vio_->GetAvailable(), 0));
}

bool TSecureSocket::HasData() {
  return Controller() ? TCustomSecureConnection::HasData() : Vio_->GetConnected();
}

bool TSecureSocket::WaitForData(int32_t Milliseconds) {
  return GetIsSecure() ? TCustomSecureConnection::WaitForData(Milliseconds)
                       : Vio_->WaitForData(Milliseconds);
}

void TSecureSocket::Shutdown() {
  if (GetIsSecure()) {
    TCustomSecureConnection::Shutdown();
    return;
  }
  auto* Tcp = dynamic_cast<TCRVioTcp*>(Vio_);
  if (!Tcp || !Tcp->GetConnected()) return;
  try {
    Tcp->ShutdownSocket(2);
  } catch (const std::exception&) {
  }
}

std::shared_ptr<const Exception> TSecureSocket::GetLastError() {
  if (auto E = TCustomSecureConnection::GetLastError()) return E;
  if (GetIsSecure()) return nullptr;
  const std::string Text = Vio_->LastError;
  if (Text.empty()) return nullptr;
  auto E = std::make_shared<const SocketException>(Text, Vio_->LastErrorCode);
  SetLastError(E);
  return E;
}

std::unique_ptr<TSecureController> TSecureSocket::CreateController() {
  return std::make_unique<TSecureController>(Options());
}

void TSecureSocket::SendDataToTarget(const uint8_t* Buffer, int32_t Count) {
  const TBytes Data(Buffer, Buffer + Count);
  int32_t Sent = 0;
  while (Sent < Count) {
    const int32_t N = Vio_->Write(Data, Sent, Count - Sent);
    if (N <= 0) {
      if (!Vio_->LastError.empty()) throw SocketException(Vio_->LastError, Vio_->LastErrorCode);
      throw EScError(seCannotWriteSocketData);
    }
    Sent += N;
  }
}

int32_t TSecureSocket::ReceiveDataFromSource(uint8_t* Buffer, int32_t Count) {
  if (Count <= 0) return 0;
  if (int32_t(Scratch_.size()) < Count) Scratch_.resize(size_t(Count));
  // The transport's own time-out restarts with every byte and counts whole
  // seconds: the wait is held to the read deadline instead, so that a peer
  // that spreads a record thin cannot stretch a read, and a deadline set
  // while the read waits ends it.
  // Without bytes the wait ends after the transport's own receive
  // time-out (whole seconds, 0: none), as its read would.
  const TSecureController* C = Controller();
  const int64_t Idle = int64_t(std::max(Vio_->GetReceiveTimeout(), 0)) * 1000;
  switch (WaitForPeerBytes(*Vio_, [C] { return C ? C->ReadDeadlineLeft() : INT64_MAX; }, Idle)) {
    case TPeerWait::pwIdle:
      ThrowReadTimedOut(Options().Timeout);
    case TPeerWait::pwClosed:
      return 0;
    case TPeerWait::pwReadable:
      break;
  }
  const int32_t N = Vio_->ReadNoWait(Scratch_, 0, Count);
  if (N < 1) {
    // The sockets block: "would block" is the read time-out running out,
    // and is said as the session's own reads say it.
    if (IsReceiveTimeout(Vio_->LastErrorCode)) ThrowReadTimedOut(Options().Timeout);
    if (!Vio_->LastError.empty()) throw SocketException(Vio_->LastError, Vio_->LastErrorCode);
    return N;
  }
  std::memcpy(Buffer, Scratch_.data(), size_t(N));
  return N;
}

void TSecureSocket::CloseTarget() { Vio_->Close(); }

void TSecureSocket::StartBackgroundReceive() {
  StopBackgroundReceive();
  std::shared_ptr<TSecureController> C = SharedController();
  if (!C) return;
  std::lock_guard<std::mutex> Guard(ReceiverLock_);
  // Started again from an event on the running thread, which was told to
  // stop and ends on its own references once the event returns.
  if (Receiver_.joinable()) Receiver_.detach();
  ReceiverId_ = std::thread::id();  // the new thread sets its own
  auto Stop = std::make_shared<std::atomic<bool>>(false);
  ReceiverStop_ = Stop;
  TCRVio* Vio = Vio_;
  const bool KeepTransport = Options().DisableCloseSocketOnShutdownAlert;
  // The thread holds the session, its stop flag and copies of what else it
  // needs: an event that frees the socket closes the session and sets the
  // flag first, so that after it the thread reads neither the socket nor
  // its transport again.
  Receiver_ = std::thread([this, C, Stop, Vio, KeepTransport] {
    ReceiverId_ = std::this_thread::get_id();
    TBytes Buffer(static_cast<size_t>(BackgroundReadSize), 0);
    try {
      while (!*Stop && !C->Closed()) {
        const int32_t N = Vio->ReadNoWait(Buffer, 0, BackgroundReadSize);
        // The read time-out running out only means the peer was quiet; the
        // background reader waits on (a reader that wants a time-out has
        // its own). Anything else that reads nothing is the end.
        if (N <= 0 && IsReceiveTimeout(Vio->LastErrorCode) && Vio->GetConnected()) continue;
        if (N <= 0) {
          // A reset is the transport's failure and an end inside a record
          // cuts the peer's data short: the reader is told either. Only an
          // end between records (or this side's own stop) ends quietly.
          std::exception_ptr Failure;
          if (!*Stop && !Vio->LastError.empty())
            Failure = std::make_exception_ptr(SocketException(Vio->LastError, Vio->LastErrorCode));
          else if (!*Stop && C->HasUnprocessedBytes())
            Failure = std::make_exception_ptr(TruncatedRecordError());
          C->Close(Failure);
          break;
        }
        if (C->ProcessIncoming(Buffer.data(), N) == ssShuttedDown) {
          if (!KeepTransport) {
            C->Close();
            break;
          }
          // The transport stays open for its owner, but no data can follow
          // a close_notify: a reader gets what came before it and then the
          // end, and bytes behind the alert are the peer's fault, raised to
          // the next caller.
          if (C->HasUnprocessedBytes()) throw EScError(seDataSentAfterShutdown);
          C->ReceiveBuffer().Close();
          break;
        }
      }
    } catch (...) {
      C->Close(std::current_exception());
    }
  });
}

void TSecureSocket::StopBackgroundReceive() {
  if (ReceiverId_.load() == std::this_thread::get_id()) {
    *ReceiverStop_ = true;
    return;
  }
  std::thread Running;
  {
    std::lock_guard<std::mutex> Guard(ReceiverLock_);
    if (!Receiver_.joinable()) return;
    *ReceiverStop_ = true;
    Running = std::move(Receiver_);
  }
  // Not under the lock: an event on the thread may still start or stop it.
  Vio_->Close();
  std::thread::id Id = Running.get_id();
  Running.join();
  ReceiverId_.compare_exchange_strong(Id, std::thread::id());
}

// ---------------------------------------------------------------------------
// TSecureConnection

void TSecureConnection::CheckEvents() {
  if (!OnSendDataToTarget)
    throw EScError::CreateFmt(ScErrorMessage(seEventHandlerNotDefined), {"OnSendDataToTarget"},
                              seEventHandlerNotDefined);
  if (!OnReceiveDataFromSource)
    throw EScError::CreateFmt(ScErrorMessage(seEventHandlerNotDefined), {"OnReceiveDataFromSource"},
                              seEventHandlerNotDefined);
}

void TSecureConnection::Negotiate() {
  CheckEvents();
  TCustomSecureConnection::Negotiate();
}

void TSecureConnection::Connect(TScCancellationToken* Cancel) {
  FreeController();
  ClearLastError();
  if (OnConnect) OnConnect();
  Connected_ = true;
  if (Cancel) Cancel->CheckCanceled();
  if (GetIsSecure()) Negotiate();
}

void TSecureConnection::Close() {
  ClearLastError();
  Connected_ = false;
  try {
    if (Controller())
      Controller()->Disconnect();
    else if (OnClose)
      OnClose();
  } catch (const std::exception& E) {
    KeepLastError(E);
    throw;
  }
}

std::unique_ptr<TSecureController> TSecureConnection::CreateController() {
  return std::make_unique<TSecureController>(Options());
}

void TSecureConnection::SendDataToTarget(const uint8_t* Buffer, int32_t Count) {
  CheckEvents();
  OnSendDataToTarget(Buffer, Count);
}

int32_t TSecureConnection::ReceiveDataFromSource(uint8_t* Buffer, int32_t Count) {
  CheckEvents();
  return OnReceiveDataFromSource(Buffer, Count);
}

void TSecureConnection::CloseTarget() {
  // The session calls this once; forget it so that a later close does not
  // fire the event again.
  if (Controller()) Controller()->OnClose = nullptr;
  if (OnClose) OnClose();
}

}  // namespace ax
