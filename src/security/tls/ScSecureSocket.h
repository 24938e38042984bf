// Secure sockets: one connection whose bytes go out as they are until TLS is
// switched on, then through a TLS session. The base holds what does not
// depend on where the bytes go; TSecureSocket sends them over a transport
// (TCP, an HTTP tunnel or any TCRVio handed in), TSecureConnection hands
// them to the caller's events.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "provider/CRVio.h"
#include "security/tls/ScLayers.h"
#include "security/tls/ScSecurityOptions.h"

namespace ax {

class TScCancellationToken;

// How a wait for the peer's bytes ended (WaitForPeerBytes).
enum class TPeerWait { pwReadable, pwIdle, pwClosed };

// Waits until a socket transport has bytes to read (or the peer's end),
// looking at DeadlineLeft (milliseconds left of a read deadline, INT64_MAX
// without one) at least every 100 ms: a deadline set by another thread
// while the wait runs ends it too, with seConnectionTimeout, once it has
// passed. pwIdle after IdleMs without bytes (0 or less: no limit);
// pwClosed when the transport was closed meanwhile. A transport of another
// kind is waited on only by the deadline (its reads bound themselves).
TPeerWait WaitForPeerBytes(TCRVio& Vio, const std::function<int64_t()>& DeadlineLeft, int64_t IdleMs);

class TCustomSecureConnection : public TObject {
  AX_CLASS(TCustomSecureConnection, TObject)
 public:
  TCustomSecureConnection() = default;
  TCustomSecureConnection(const TCustomSecureConnection&) = delete;
  TCustomSecureConnection& operator=(const TCustomSecureConnection&) = delete;
  ~TCustomSecureConnection() override;

  TScSecurityOptions& Options() { return Options_; }
  // Copies the settings the next negotiation runs on.
  void SetOptions(const TScSecurityOptions& Value);

  // Application bytes: through the session when secure, else straight to
  // the peer. Buffer must hold Offset + Count bytes.
  int32_t Write(const TBytes& Buffer, int32_t Offset, int32_t Count);
  int32_t Write(const uint8_t* Buffer, int32_t Count);
  // One piece: whatever the session (or the transport) has, blocking until
  // something arrives; 0 once the peer closed.
  int32_t ReadNoWait(TBytes& Buffer, int32_t Offset, int32_t Count);
  int32_t ReadNoWait(uint8_t* Buffer, int32_t Count);
  // Pieces until Count bytes came, the peer closed, or the read time-out
  // passed after a piece. A failure after a piece (a reset, a record cut
  // short) leaves the bytes read so far to this call and is raised by the
  // next read; a time-out there only ends this call.
  int32_t Read(TBytes& Buffer, int32_t Offset, int32_t Count);
  int32_t Read(uint8_t* Buffer, int32_t Count);

  // A new handshake (a key update in TLS 1.3); seConnectionNotSecure
  // without a session.
  void Renegotiate();
  // Null without a session.
  TScSSLSessionInfo* GetSessionInfo();
  TScCertificate* GetRemoteCertificate();

  bool GetIsSecure() const { return IsSecure_; }
  // Switching on over an open connection runs the handshake; switching off
  // only sends the next bytes unprotected, the session stays.
  void SetIsSecure(bool Value);
  int32_t GetTimeout() const { return Timeout_; }
  // Seconds; 0 or below means no limit.
  virtual void SetTimeout(int32_t Seconds);
  // Bounds every read of the session to end by Deadline, however slowly
  // the peer sends (time_point::max(): no bound); passing it raises
  // seConnectionTimeout. A read waiting now is held to it as well.
  void SetReadDeadline(std::chrono::steady_clock::time_point Deadline);
  virtual void Negotiate();
  // Called on the receiving thread each time decrypted data arrive.
  virtual void SetOnAsyncReceive(std::function<void()> Event);

  virtual void Connect(TScCancellationToken* Cancel = nullptr) = 0;
  virtual void Close() = 0;
  virtual bool GetConnected() = 0;
  // Decrypted bytes waiting; more than 2 GiB may wait for a slow reader.
  virtual size_t GetAvailable();
  // Decrypted bytes are waiting (the transport is open when not secure).
  virtual bool HasData();
  virtual bool WaitForData(int32_t Milliseconds);
  // The session ended on a failure that the next read (or write) raises.
  bool HasPendingFailure();
  // The close notification of a session; never raises.
  virtual void Shutdown();
  // A copy of the last failure of an operation, null when none. The thread
  // that reads and the one that writes both record theirs: the copy stays
  // whole whatever is recorded after.
  virtual std::shared_ptr<const Exception> GetLastError();

  TSecureController* Controller() const { return Controller_.get(); }

 protected:
  virtual std::unique_ptr<TSecureController> CreateController() = 0;
  virtual void SendDataToTarget(const uint8_t* Buffer, int32_t Count) = 0;
  virtual int32_t ReceiveDataFromSource(uint8_t* Buffer, int32_t Count) = 0;
  // Whether ReceiveDataFromSource's waits end at the session's read
  // deadline (the socket's do; a caller's receive event may wait for ever).
  virtual bool ReceiveKeepsDeadline() const { return false; }
  virtual void CloseTarget() = 0;

  void ClearLastError() { SetLastError(nullptr); }
  void KeepLastError(const std::exception& E);
  void SetLastError(std::shared_ptr<const Exception> E) {
    std::lock_guard<std::mutex> G(LastErrorLock_);
    LastError_ = std::move(E);
  }
  void FreeController() {
    TakeController().reset();
    TakeDeferredReadFailure();
  }
  // A reference of its own to the session, for a thread that must keep it
  // while it runs whoever frees the connection.
  std::shared_ptr<TSecureController> SharedController() const { return Controller_; }

  std::function<void()> OnAsyncReceive_;

 private:
  std::exception_ptr TakeDeferredReadFailure();
  // Takes the session out of the connection under ControllerLock_; the
  // caller frees it outside the lock (its end calls back into the owner).
  std::shared_ptr<TSecureController> TakeController();

  std::mutex LastErrorLock_;
  std::shared_ptr<const Exception> LastError_;
  // A failure met by Read after it had bytes for its caller, kept for the
  // next read; guarded by LastErrorLock_.
  std::exception_ptr DeferredReadFailure_;

 private:
  TScSecurityOptions Options_;
  bool IsSecure_ = false;
  int32_t Timeout_ = 0;
  // SetReadDeadline may come from any thread while the connection's own
  // thread starts a session or frees one (a handshake that failed): the
  // deadline and every replacement of Controller_ are guarded by
  // ControllerLock_. The connection's own thread, the only one that
  // replaces Controller_, reads it without the lock.
  std::mutex ControllerLock_;
  std::chrono::steady_clock::time_point ReadDeadline_ = std::chrono::steady_clock::time_point::max();
  std::shared_ptr<TSecureController> Controller_;
};

// Makes the transport that carries a connection through an HTTP tunnel
// script. The web layer, which has that transport and builds on this one,
// registers it at its start-up; an empty factory takes it back.
using THttpTunnelVioFactory = std::function<std::unique_ptr<TCRVio>(
    const THttpOptions* HttpOptions, const TProxyOptions* ProxyOptions,
    const std::string& Hostname, int32_t Port, TIPVersion IPVersion)>;
void RegisterHttpTunnelVio(THttpTunnelVioFactory Factory);

// TLS over a transport.
class TSecureSocket : public TCustomSecureConnection {
  AX_CLASS(TSecureSocket, TCustomSecureConnection)
 public:
  // A TCP transport to Hostname:Port (through ProxyOptions when given),
  // owned by the socket; AsyncReceive sets both receive switches.
  TSecureSocket(const TProxyOptions* ProxyOptions, const std::string& UserAgent,
                const std::string& Hostname, int32_t Port, TIPVersion IPVersion,
                bool AsyncReceive);
  // The same through an HTTP tunnel when HttpOptions is given and enabled
  // (seInvalidOperation while no tunnel transport is registered).
  TSecureSocket(const THttpOptions* HttpOptions, const TProxyOptions* ProxyOptions,
                const std::string& UserAgent, const std::string& Hostname, int32_t Port,
                TIPVersion IPVersion, bool AsyncReceive);
  // An existing transport (required); freed with the socket when OwnsVio.
  TSecureSocket(TCRVio* Vio, bool OwnsVio);
  ~TSecureSocket() override;

  TCRVio* Vio() const { return Vio_; }
  void SetBindAddress(const std::string& Address);
  bool SetSocketOption(int32_t Level, int32_t OptName, int32_t Value);
  std::string GetLocalAddress();
  int32_t GetLocalPort();
  std::string GetRemoteAddress();
  int32_t GetRemotePort();
  TMethod<void(TObject*)> GetOnClose();
  void SetOnClose(TMethod<void(TObject*)> Value);

  void SetTimeout(int32_t Seconds) override;
  void Negotiate() override;
  void SetOnAsyncReceive(std::function<void()> Event) override;
  void Connect(TScCancellationToken* Cancel = nullptr) override;
  void Close() override;
  bool GetConnected() override;
  size_t GetAvailable() override;
  bool HasData() override;
  bool WaitForData(int32_t Milliseconds) override;
  void Shutdown() override;
  std::shared_ptr<const Exception> GetLastError() override;

 protected:
  std::unique_ptr<TSecureController> CreateController() override;
  void SendDataToTarget(const uint8_t* Buffer, int32_t Count) override;
  int32_t ReceiveDataFromSource(uint8_t* Buffer, int32_t Count) override;
  bool ReceiveKeepsDeadline() const override { return true; }
  void CloseTarget() override;

 private:
  // With the receive switch on, a thread of the socket reads the transport
  // after the handshake and hands every piece to the session, so that the
  // data-arrived event fires there and readers wait on decrypted data. The
  // thread holds its own reference to the session and its own stop flag:
  // an event it delivers may end the connection or free the socket, and
  // what it returns into must still be there.
  void StartBackgroundReceive();
  // Tells the thread to stop, closes the transport (which ends its wait for
  // data) and waits for it to end. Called on the thread itself (from an
  // event it delivers) it only tells it to stop, as a thread cannot wait
  // for itself: the next call from another thread, the destructor's at the
  // latest, waits.
  void StopBackgroundReceive();
  TCRVio* Vio_ = nullptr;
  std::unique_ptr<TCRVio> OwnedVio_;
  TBytes Scratch_;
  std::mutex ReceiverLock_;  // one thread at a time starts or waits for Receiver_
  std::thread Receiver_;
  std::atomic<std::thread::id> ReceiverId_{};  // Receiver_'s, set by the thread
  std::shared_ptr<std::atomic<bool>> ReceiverStop_;  // the stop flag Receiver_ holds too
};

// TLS over the caller's send and receive events.
class TSecureConnection : public TCustomSecureConnection {
  AX_CLASS(TSecureConnection, TCustomSecureConnection)
 public:
  std::function<void()> OnConnect;
  std::function<void()> OnClose;
  // Hands bytes to the peer.
  std::function<void(const uint8_t* Buffer, int32_t Count)> OnSendDataToTarget;
  // Reads up to Count bytes from the peer; 0 or less when it closed.
  std::function<int32_t(uint8_t* Buffer, int32_t Count)> OnReceiveDataFromSource;

  void Negotiate() override;
  void Connect(TScCancellationToken* Cancel = nullptr) override;
  void Close() override;
  bool GetConnected() override { return Connected_; }

 protected:
  std::unique_ptr<TSecureController> CreateController() override;
  void SendDataToTarget(const uint8_t* Buffer, int32_t Count) override;
  int32_t ReceiveDataFromSource(uint8_t* Buffer, int32_t Count) override;
  void CloseTarget() override;

 private:
  void CheckEvents();
  bool Connected_ = false;
};

}  // namespace ax
