// A transport that carries a TCP byte stream to a host and port through a
// script on a web server: every operation is one or more HTTP exchanges
// with the script (connect, test, read, write, wait, keep-alive, close).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "provider/CRVio.h"
#include "rtl/Threads.h"
#include "security/web/CRHttp.h"

namespace ax {

class TCRVioHttpTimer;

class TCRVioHttp : public TCRVio {
  AX_CLASS(TCRVioHttp, TCRVio)
 public:
  // The largest piece one write exchange carries.
  static constexpr int32_t MaxWritePiece = 2097152;

  TCRVioHttp(TObject* Owner, const THttpOptions* HttpOptions, const TProxyOptions* ProxyOptions,
             const std::string& Hostname, int32_t Port, TIPVersion IPVersion);
  ~TCRVioHttp() override;

  int32_t GetConnectionTimeout() override { return ConnectionTimeout_; }
  void SetConnectionTimeout(int32_t Value) override { ConnectionTimeout_ = Value; }
  int32_t GetSendTimeout() override { return SendTimeout_; }
  void SetSendTimeout(int32_t Value) override { SendTimeout_ = Value; }
  int32_t GetReceiveTimeout() override { return ReceiveTimeout_; }
  void SetReceiveTimeout(int32_t Value) override { ReceiveTimeout_ = Value; }
  bool GetConnected() override { return !Closed_; }
  void Connect() override;
  void Close() override;
  int32_t ReadNoWait(TBytes& Buffer, int32_t Offset, int32_t Count) override;
  int32_t WriteNoWait(const TBytes& Buffer, int32_t Offset, int32_t Count) override;
  int32_t Write(const TBytes& Buffer, int32_t Offset, int32_t Count) override;
  // Polls the script until data waits or Timeout ms pass (-1: no limit);
  // failed polls are repeated after a pause that grows up to one second.
  bool WaitForData(int32_t Timeout) override;
  // SocketException "Cannot change TCP/IP version for the active connection" while connected.
  void SetIPVersion(TIPVersion Value);

  const std::string& ScriptUrl() const noexcept { return ScriptUrl_; }
  const std::string& ConnectionId() const noexcept { return ConnectionId_; }
  const std::string& TestUrl() const noexcept { return TestUrl_; }
  std::string ConnectUrl() const;
  int32_t TunnelNumber() const noexcept { return TunnelNumber_; }
  uint32_t KeepAliveInterval() const noexcept { return KeepAliveInterval_; }
  // The keep-alive interval in ms for a receive time-out and a script lifetime, both in seconds.
  static uint32_t ComputeKeepAliveInterval(int32_t ReceiveTimeout, int32_t Lifetime);
  // Checks a script answer's flag; leaves the payload readable.
  static void CheckAnswer(TScHttpWebResponse& Response);
  // Called by the keep-alive timer.
  void KeepAlive();

 private:
  std::unique_ptr<TScHttpWebRequest> MakeRequest(char Action) const;
  std::unique_ptr<TScHttpWebResponse> Exchange(char Action, bool CheckStoredError, int32_t Timeout);
  void RaiseStoredError();
  bool TryTest();
  void Touch();

  TObject* Owner_;
  std::unique_ptr<THttpOptions> HttpOptions_;
  std::unique_ptr<TProxyOptions> ProxyOptions_;
  std::string Hostname_;
  int32_t Port_;
  std::string ScriptUrl_, ConnectionId_, TestUrl_;
  std::atomic<int32_t> TunnelNumber_{0};
  std::atomic<bool> Closed_{true};
  std::unique_ptr<TScHttpWebResponse> Pending_;
  int32_t ConnectionTimeout_ = 30, SendTimeout_ = 0, ReceiveTimeout_ = 30;
  uint32_t KeepAliveInterval_ = 0;
  TCriticalSection ErrorLock_;
  std::unique_ptr<Exception> StoredError_;
  TIPVersion IPVersion_;
  std::unique_ptr<TCRVioHttpTimer> Timer_;
  std::atomic<uint32_t> LastActivity_{0};
  friend class TCRVioHttpTimer;
};

// Start-up of the unit: registers the tunnel transport with the secure
// socket, which offers it to callers that enable their HTTP options; the
// shut-down takes it back.
void InitVioHttpTunnel();
void DoneVioHttpTunnel();

}  // namespace ax
