// TScTCPConnection forwards to its transport; TScTCPServerThread accepts
// connections on its own listener.
#include "security/base/ScTCPConnection.h"

#include <sys/socket.h>

#include "crypto/ScConsts.h"

namespace ax {

TScTCPConnection::TScTCPConnection() : OwnedVio_(std::make_unique<TCRVioTcp>()), Vio_(OwnedVio_.get()) {
  Vio_->SetOnClose(TMethod<void(TObject*)>(this, &TScTCPConnection::VioClosed));
}

TScTCPConnection::TScTCPConnection(TCRVioTcp* Vio, bool OwnsVio) : Vio_(Vio) {
  if (!Vio) throw EScError(seInvalidInputArgs);
  if (OwnsVio) OwnedVio_.reset(Vio);
  PreviousOnClose_ = Vio->GetOnClose();
  Vio->SetOnClose(TMethod<void(TObject*)>(this, &TScTCPConnection::VioClosed));
}

TScTCPConnection::~TScTCPConnection() {
  if (OwnedVio_) {
    // The transport goes with the connection: its close must not call back here.
    OwnedVio_->SetOnClose(TMethod<void(TObject*)>());
    OwnedVio_.reset();
  } else if (Vio_->GetOnClose() == TMethod<void(TObject*)>(this, &TScTCPConnection::VioClosed)) {
    // The transport lives on: give it back the handler it had.
    Vio_->SetOnClose(PreviousOnClose_);
  }
}

void TScTCPConnection::VioClosed(TObject* Sender) {
  std::exception_ptr Error;
  if (OnClose_) {
    try {
      OnClose_(this);
    } catch (...) {
      Error = std::current_exception();
    }
  }
  if (PreviousOnClose_) PreviousOnClose_(Sender);
  if (Error) std::rethrow_exception(Error);
}

// ---------------------------------------------------------------------------
// TScTCPServerThread

TScTCPServerThread::TScTCPServerThread(const TScTCPServerThreadEvents& Events, const std::string& BindAddress,
                                       int32_t Port, TIPVersion IPVersion, int32_t ReceiveTimeout,
                                       bool KeepAlive, int32_t Backlog, int32_t MaxConnections)
    : TThread(true), Events_(Events), MaxConnections_(MaxConnections) {
  Listener_ = std::make_unique<TCRVioTcp>();
  Listener_->SetBindAddress(BindAddress);
  Listener_->SetBindPort(Port);
  Listener_->SetIPVersion(IPVersion);
  Listener_->SetReceiveTimeout(ReceiveTimeout);
  if (Events_.BeforeBind) Events_.BeforeBind(this);
  Listener_->Bind();
  Listener_->SetSocketOption(SOL_SOCKET, SO_KEEPALIVE, KeepAlive ? 1 : 0);
  Listener_->Listen(Backlog);
  TThread::Start();
}

TScTCPServerThread::~TScTCPServerThread() {
  // Both waits of the body end: the one for the start and the one for a
  // connection (a shut-down listener reports readable at once).
  Terminate();
  StartEvent_.SetEvent();
  Listener_->ShutdownSocket(SHUT_RDWR);
  WaitFor();
}

bool TScTCPServerThread::ShouldStop() {
  if (MaxConnections_ > 0 && Accepted_.load() >= MaxConnections_) return true;
  bool NeedStop = false;
  if (Events_.CheckIfStopListen) Events_.CheckIfStopListen(this, NeedStop);
  return NeedStop;
}

void TScTCPServerThread::Execute() {
  try {
    StartEvent_.WaitFor(INFINITE);
    if (!Terminated() && Events_.OnStart) Events_.OnStart(this);
    while (!Terminated() && !ShouldStop()) {
      if (!Listener_->WaitForData(-1) || Terminated()) continue;
      try {
        int64_t Handle = -1;
        TBytes Addr;
        Listener_->Accept(Handle, Addr);
        ++Accepted_;
        std::unique_ptr<TCRVioTcp> Vio = Listener_->CreateAccepted(Handle, std::move(Addr));
        if (Events_.AfterAccept)
          Events_.AfterAccept(this, Vio.release());
        // Without a handler the connection closes at once.
      } catch (const Exception& E) {
        if (Events_.OnAcceptError) Events_.OnAcceptError(this, E);
      }
    }
    Listener_->Close();
  } catch (...) {
    CatchAll([&] { Listener_->Close(); });
    CatchAll([&] { if (Events_.OnStop) Events_.OnStop(this); });
    Finished_ = true;
    throw;
  }
  CatchAll([&] { if (Events_.OnStop) Events_.OnStop(this); });
  Finished_ = true;
}

}  // namespace ax
