// The TCP transport of the security library: resolves, connects directly,
// with a connection time-out through a connector thread, or through a proxy
// (HTTP CONNECT, SOCKS4, SOCKS5), and binds, listens and accepts.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "security/base/ScVioSocket.h"

namespace ax {

// Set while the library unloads: read and write failures then record no text.
void SetSocketsFinalizing(bool Value) noexcept;

// The machine's host name.
std::string GetLocalHostName();

struct TConnectorState;

class TCRVioTcp : public TCRVioSocket {
  AX_CLASS(TCRVioTcp, TCRVioSocket)
 public:
  // A proxy head or SOCKS exchange never needs more than this.
  static constexpr int32_t ProxyBufferSize = 1024;

  TCRVioTcp();
  // Copies ProxyOptions (may be null).
  TCRVioTcp(const TProxyOptions* ProxyOptions, const std::string& UserAgent,
            const std::string& Hostname, int32_t Port, TIPVersion IPVersion);
  ~TCRVioTcp() override;

  int32_t GetAvailable() override;
  void Connect() override;
  void Close() override;
  // One receive; the count read, 0 when the peer closed or on failure (recorded).
  int32_t ReadNoWait(TBytes& Buffer, int32_t Offset, int32_t Count) override;
  // One send; the count sent, 0 on failure (recorded).
  int32_t WriteNoWait(const TBytes& Buffer, int32_t Offset, int32_t Count) override;
  int32_t Write(const TBytes& Buffer, int32_t Offset, int32_t Count) override;
  void CloseSocket() override;

  // Resolves and opens the socket (connect or bind); False with the error
  // recorded in LastError / LastErrorCode and no socket.
  bool InitConnectSocket();

  void Bind();
  bool BindInternal();
  void Listen(int32_t Backlog);
  // Accepts one connection; the caller owns Handle.
  void Accept(int64_t& Handle, TBytes& SockAddr);
  std::unique_ptr<TCRVioTcp> CreateAccepted(int64_t Handle, TBytes SockAddr);
  int32_t GetSocketOption(int32_t Level, int32_t OptName);
  int32_t SetSocketOption(int32_t Level, int32_t OptName, int32_t Value);
  void ShutdownSocket(int32_t How);

  std::string GetLocalAddress();
  int32_t GetLocalPort();
  std::string GetRemoteAddress();
  int32_t GetRemotePort();

  // Client handshakes over an open connection to the proxy.
  void NegotiateHttpConnect();
  void NegotiateSocks4();
  void NegotiateSocks5();
  // Writes a SOCKS5 address and port at Length and advances it.
  void AppendSocksAddress(TBytes& Buffer, int32_t& Length, const std::string& Host, int32_t Port);
  // The server half of a SOCKS CONNECT exchange.
  void ReadSocksRequest(std::string& Host, int32_t& Port);
  void SendSocksReply(const std::string& Host, int32_t Port);

  // Resolves Host and connects (client mode) or binds a socket to it. Abort
  // is read between the steps. On success Handle is open and SockAddr holds
  // the address; on failure Handle is -1 and ErrorText / ErrorCode say why.
  // A WakeHandle of 0 or more ends the wait for the handshake as soon as it
  // becomes readable (the attempt is then aborted).
  static bool ConnectSocket(const std::string& Host, int32_t Port, TIPVersion IPVersion,
                            bool ClientMode, const std::atomic<bool>& Abort, int64_t& Handle,
                            TBytes& SockAddr, std::string& ErrorText, int32_t& ErrorCode,
                            int WakeHandle = -1);

  TProxyOptions* ProxyOptions() const noexcept { return ProxyOptions_.get(); }
  std::string UserAgent;
  uint8_t SocksServerVersion() const noexcept { return SocksServerVersion_; }

 protected:
  // Stops the running timed connect attempt, if any: its socket is closed,
  // now or by its connector as soon as its connect returns, and its
  // connecting thread fails with "Socket was aborted".
  void StopConnector();
  [[noreturn]] void RaiseLastError();
  // Reads exactly Count bytes into Buffer at Offset; False when a read
  // brought nothing (the peer closed or failed).
  bool ReadExact(TBytes& Buffer, int32_t Offset, int32_t Count);
  // One send of the whole request; raises the last error when short.
  void SendAll(const TBytes& Buffer, int32_t Count);

 private:
  const TBytes& LocalSockAddr();
  std::unique_ptr<TProxyOptions> ProxyOptions_ = std::make_unique<TProxyOptions>();
  std::shared_ptr<TConnectorState> Connector_;
  TBytes LocalSockAddr_;
  TBytes RemoteSockAddr_;
  bool ClientMode_ = true;
  uint8_t SocksServerVersion_ = 0;
};

}  // namespace ax
