// A TCP peer behind a reference-counted interface (IScTCPConnection over one
// TCRVioTcp), and a listening thread that accepts connections one after
// another and hands each accepted transport to a handler.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "rtl/Object.h"
#include "rtl/Threads.h"
#include "security/base/ScUtils.h"
#include "security/base/ScVioTcp.h"

namespace ax {

// Reference-counted: Ref<IScTCPConnection> frees the object with the last reference.
class IScTCPConnection : public TInterfacedObject {
  AX_CLASS(IScTCPConnection, TInterfacedObject)
 public:
  virtual void Bind() = 0;
  virtual void Connect() = 0;
  virtual void Close() = 0;
  virtual bool GetClosed() = 0;
  virtual int32_t ReadNoWait(TBytes& Buffer, int32_t Count) = 0;
  virtual int32_t Write(const TBytes& Buffer, int32_t Count) = 0;
  virtual bool WaitForData(int32_t Timeout) = 0;
  virtual std::string GetLocalAddress() = 0;
  virtual int32_t GetLocalPort() = 0;
  virtual std::string GetRemoteAddress() = 0;
  virtual int32_t GetRemotePort() = 0;
  virtual std::string GetLastErrorText() = 0;
  virtual int32_t GetLastErrorCode() = 0;
  virtual std::string GetBindAddress() = 0;
  virtual void SetBindAddress(const std::string& Value) = 0;
  virtual std::string GetHost() = 0;
  virtual void SetHost(const std::string& Value) = 0;
  virtual int32_t GetPort() = 0;
  virtual void SetPort(int32_t Value) = 0;
  virtual TIPVersion GetIPVersion() = 0;
  virtual void SetIPVersion(TIPVersion Value) = 0;
  virtual int32_t GetConnectionTimeout() = 0;
  virtual void SetConnectionTimeout(int32_t Value) = 0;
  virtual int32_t GetSendTimeout() = 0;
  virtual void SetSendTimeout(int32_t Value) = 0;
  virtual int32_t GetReceiveTimeout() = 0;
  virtual void SetReceiveTimeout(int32_t Value) = 0;
  virtual bool GetConnected() = 0;
  virtual TCRVioTcp* GetVio() = 0;
  virtual TMethod<void(TObject*)> GetOnClose() = 0;
  virtual void SetOnClose(const TMethod<void(TObject*)>& Value) = 0;
};

class TScTCPConnection : public IScTCPConnection {
  AX_CLASS(TScTCPConnection, IScTCPConnection)
 public:
  // A new transport of its own.
  TScTCPConnection();
  // Vio (required: EScError seInvalidInputArgs otherwise), freed with the
  // connection when OwnsVio. Vio's own close handler is called after the
  // connection's and is put back when the connection goes first.
  TScTCPConnection(TCRVioTcp* Vio, bool OwnsVio);
  ~TScTCPConnection() override;

  void Bind() override { Vio_->Bind(); }
  void Connect() override { Vio_->Connect(); }
  void Close() override { Vio_->Close(); }
  bool GetClosed() override { return !Vio_->GetConnected(); }
  int32_t ReadNoWait(TBytes& Buffer, int32_t Count) override { return Vio_->ReadNoWait(Buffer, 0, Count); }
  int32_t Write(const TBytes& Buffer, int32_t Count) override { return Vio_->Write(Buffer, 0, Count); }
  int32_t ReadNoWait(TBytes& Buffer, int32_t Offset, int32_t Count) { return Vio_->ReadNoWait(Buffer, Offset, Count); }
  int32_t Write(const TBytes& Buffer, int32_t Offset, int32_t Count) { return Vio_->Write(Buffer, Offset, Count); }
  bool WaitForData(int32_t Timeout) override { return Vio_->WaitForData(Timeout); }
  std::string GetLocalAddress() override { return Vio_->GetLocalAddress(); }
  int32_t GetLocalPort() override { return Vio_->GetLocalPort(); }
  std::string GetRemoteAddress() override { return Vio_->GetRemoteAddress(); }
  int32_t GetRemotePort() override { return Vio_->GetRemotePort(); }
  std::string GetLastErrorText() override { return Vio_->LastError; }
  int32_t GetLastErrorCode() override { return Vio_->LastErrorCode; }
  std::string GetBindAddress() override { return Vio_->GetBindAddress(); }
  void SetBindAddress(const std::string& Value) override { Vio_->SetBindAddress(Value); }
  std::string GetHost() override { return Vio_->GetHost(); }
  void SetHost(const std::string& Value) override { Vio_->SetHost(Value); }
  int32_t GetPort() override { return Vio_->GetPort(); }
  void SetPort(int32_t Value) override { Vio_->SetPort(Value); }
  TIPVersion GetIPVersion() override { return Vio_->GetIPVersion(); }
  void SetIPVersion(TIPVersion Value) override { Vio_->SetIPVersion(Value); }
  int32_t GetConnectionTimeout() override { return Vio_->GetConnectionTimeout(); }
  void SetConnectionTimeout(int32_t Value) override { Vio_->SetConnectionTimeout(Value); }
  int32_t GetSendTimeout() override { return Vio_->GetSendTimeout(); }
  void SetSendTimeout(int32_t Value) override { Vio_->SetSendTimeout(Value); }
  int32_t GetReceiveTimeout() override { return Vio_->GetReceiveTimeout(); }
  void SetReceiveTimeout(int32_t Value) override { Vio_->SetReceiveTimeout(Value); }
  bool GetConnected() override { return Vio_->GetConnected(); }
  TCRVioTcp* GetVio() override { return Vio_; }
  TMethod<void(TObject*)> GetOnClose() override { return OnClose_; }
  void SetOnClose(const TMethod<void(TObject*)>& Value) override { OnClose_ = Value; }

 private:
  void VioClosed(TObject* Sender);
  TMethod<void(TObject*)> OnClose_;
  TMethod<void(TObject*)> PreviousOnClose_;
  std::unique_ptr<TCRVioTcp> OwnedVio_;
  TCRVioTcp* Vio_ = nullptr;
};

struct TScTCPServerThreadEvents {
  TMethod<void(TObject*)> BeforeBind;
  TMethod<void(TObject*)> OnStart;
  TMethod<void(TObject*)> OnStop;
  // Receives the accepted transport and owns it from then on.
  TScAfterAcceptEvent AfterAccept;
  TScCheckIfStopListenEvent CheckIfStopListen;
  TScErrorEvent OnAcceptError;
};

class TScTCPServerThread : public TThread {
  AX_CLASS(TScTCPServerThread, TThread)
 public:
  // Binds and listens at once (failures propagate); the body runs after Start.
  TScTCPServerThread(const TScTCPServerThreadEvents& Events, const std::string& BindAddress, int32_t Port,
                     TIPVersion IPVersion, int32_t ReceiveTimeout, bool KeepAlive, int32_t Backlog,
                     int32_t MaxConnections);
  // Wakes the waits for the start and for a connection, then waits for the thread.
  ~TScTCPServerThread() override;
  // Lets the body run (the thread itself runs from construction).
  void Start() { StartEvent_.SetEvent(); }
  TCRVioTcp* Listener() const noexcept { return Listener_.get(); }
  int32_t Accepted() const noexcept { return Accepted_.load(); }
  bool IsFinished() const noexcept { return Finished_.load(); }

 protected:
  void Execute() override;

 private:
  bool ShouldStop();
  TEvent StartEvent_{true, false};
  TScTCPServerThreadEvents Events_;
  int32_t MaxConnections_;
  std::atomic<int32_t> Accepted_{0};
  std::unique_ptr<TCRVioTcp> Listener_;
  std::atomic<bool> Finished_{false};
};

}  // namespace ax
