// Byte transports: the option objects that say how a connection reaches its
// server (HTTP tunnel, proxy, TLS, SSH tunnel), the abstract transport TCRVio
// with its read buffer, write retries, orderly close and receive thread, the
// pluggable handler TCRIOHandler with its adapter TCRVioHandler, and the
// reference-counted buffered stream base TCRWebHandler with line reading.
#pragma once

#include <cstdint>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/CREncoding.h"
#include "core/CRTypes.h"
#include "rtl/Classes.h"
#include "rtl/Exceptions.h"
#include "rtl/Streams.h"
#include "rtl/SysUtils.h"
#include "rtl/Threads.h"

namespace ax {

enum THttpAuthenticationType : uint8_t { atBasic, atBearerToken };
enum TCRSocksVersion : uint8_t { svNoSocks, svSocks4, svSocks5 };
enum TCRProxyType : uint8_t { ptAll, ptHttp, ptHttps, ptFtp, ptSocks };
enum TIPVersion : uint8_t { ivIPv4, ivIPv6, ivIPBoth };

// The proxy type names, indexed by TCRProxyType: "all", "http", "https", "ftp", "socks".
const char* ProxyTypeName(TCRProxyType T) noexcept;
constexpr int32_t ProxyTypeCount = 5;

// Lets the owner choose which environment entry GetSystemProxy uses.
using TCRSelectProxyTypeEvent = TMethod<void(TCRProxyType& AType)>;

class TProxyOptions;

// ---------------------------------------------------------------------------
// Option objects

class THttpOptions : public TPersistent {
  AX_CLASS(THttpOptions, TPersistent)
 public:
  bool Enabled = false;
  std::string Url;
  std::string Username;
  std::string Password;
  std::string Token;
  THttpAuthenticationType AuthenticationType = atBasic;
  bool TrustServerCertificate = false;

  // Compares Url, Username, Password, Token, AuthenticationType and
  // TrustServerCertificate; false for a null Other.
  bool Equals(const THttpOptions* Other) const noexcept;

  // The proxy options the owner links in (not owned).
  void SetProxyOptions(TProxyOptions* Value) noexcept { ProxyOptions_ = Value; }
  TProxyOptions* GetProxyOptions() const noexcept { return ProxyOptions_; }
  // The linked proxy options; EArgumentException "ProxyOptions" when none are linked.
  TProxyOptions* CheckProxyOptions() const;

 protected:
  void AssignTo(TPersistent* Dest) const override;

 private:
  TProxyOptions* ProxyOptions_ = nullptr;
};

class TProxyOptions : public TPersistent {
  AX_CLASS(TProxyOptions, TPersistent)
 public:
  std::string Hostname;
  int32_t Port = 0;
  std::string Username;
  std::string Password;
  TCRSocksVersion SocksVersion = svNoSocks;
  bool ResolveDNS = true;
  // When set with svNoSocks, the TCP transport drops Hostname before connecting.
  bool DropHttpProxy = false;
  // Take the proxy from the environment (GetSystemProxy).
  bool UseSystemSettings = false;
  // The result of the last GetSystemProxy.
  bool SystemProxyFound = false;
  TCRSelectProxyTypeEvent OnSelectProxyType;

  // Compares Hostname, Port, Username, Password, SocksVersion, DropHttpProxy
  // and UseSystemSettings (not ResolveDNS); false for a null Other.
  bool Equals(const TProxyOptions* Other) const noexcept;

  // The environment's proxy settings, one line "type=value" per proxy type
  // that is set ("all_proxy" before "ALL_PROXY", and so on).
  static void ReadSystemProxies(TStrings& List);
  // The proxy of the type OnSelectProxyType chooses (ptSocks without it), or
  // of "all" when that type is not set. The value may be a plain host, a
  // host and port, or a URL: a scheme, user information and a path are left
  // out of Host, and an IPv6 address may be written in brackets. Port is 0
  // when none is given or its text is not a plain decimal number. True (and
  // SystemProxyFound) when a host was found.
  bool GetSystemProxy(std::string& Host, int32_t& Port);

 protected:
  void AssignTo(TPersistent* Dest) const override;
};

class TSSLOptions : public TPersistent {
  AX_CLASS(TSSLOptions, TPersistent)
 public:
  bool Enabled = false;
  std::string CA;
  std::string Cert;
  std::string Key;
  std::string KeyPassword;
  std::string Cipher;
  bool IgnoreServerCertificateValidity = false;
  bool IgnoreServerCertificateConstraints = false;
  bool IgnoreServerCertificateInsecurity = false;
  bool TrustServerCertificate = false;

  // Compares every field, strings byte for byte; false for a null Other.
  bool Equals(const TSSLOptions* Other) const noexcept;

 protected:
  void AssignTo(TPersistent* Dest) const override;
};

class TSSHOptions : public TPersistent {
  AX_CLASS(TSSHOptions, TPersistent)
 public:
  bool Enabled = false;
  std::string Hostname;
  int32_t Port = 0;
  std::string Username;
  std::string Password;
  std::string ClientKey;
  std::string ClientKeyPassword;
  std::string ServerKey;
  std::string Path;

 protected:
  void AssignTo(TPersistent* Dest) const override;
};

// ---------------------------------------------------------------------------
// Errors

// The error a transport raises: a message and a code (0 unless given).
class SocketException : public Exception {
  AX_CLASS(SocketException, Exception)
 public:
  explicit SocketException(std::string Msg, int32_t Code = 0)
      : Exception(std::move(Msg)), ErrorCode(Code) {}
  static SocketException CreateFmt(const std::string& Fmt, std::initializer_list<TVarRec> Args,
                                   int32_t Code);
  int32_t ErrorCode = 0;
};

// Raises EArgumentOutOfRangeException when [Offset, Offset + Count) is not
// inside a buffer of Size bytes or Count is negative.
void CheckBufferRange(size_t Size, int32_t Offset, int32_t Count);

// ---------------------------------------------------------------------------
// TCRVio

class TCRVio;

// A thread that serves one transport's asynchronous requests.
class TAsyncThread : public TThread {
  AX_CLASS(TAsyncThread, TThread)
 public:
  TAsyncThread() : TThread(true) {}
  ~TAsyncThread() override;
  bool Done() const noexcept { return Done_.load(std::memory_order_acquire); }
  TCriticalSection Lock;
  TEvent Event{true, false};

 protected:
  void TerminatedSet() override { Event.SetEvent(); }
  std::atomic<bool> Done_{false};
};

class TAsyncReceiveThread : public TAsyncThread {
  AX_CLASS(TAsyncReceiveThread, TAsyncThread)
 public:
  TAsyncReceiveThread(TCRVio* Vio, TBytes* Buffer, int32_t Offset, int32_t Count,
                      AsyncCallback Routine);
  ~TAsyncReceiveThread() override;

  // Stores a new request and arms the thread.
  void SetRequest(TCRVio* Vio, TBytes* Buffer, int32_t Offset, int32_t Count,
                  AsyncCallback Routine);
  // Disarms the thread and forgets the routine.
  void CancelRequest();
  bool HasRoutine();

  TCRVio* Vio = nullptr;
  AsyncCallback Routine;
  TBytes* Buffer = nullptr;
  int32_t Offset = 0;
  int32_t Count = 0;

 protected:
  void Execute() override;
};

// The base of every byte transport. A concrete transport supplies Connect,
// ReadNoWait, WriteNoWait and WaitForData, and usually Shutdown and
// InternalClose; it calls InitConnect at the start of Connect. A transport
// that may own a receive thread calls Close in its own destructor, so the
// thread stops while the transport's own parts still exist.
//
// Who owns the handle: the transport holds its handle (socket, pipe ...)
// from Connect until InternalClose releases it. The base calls
// InternalClose exactly once per connection: on the receive thread as that
// thread ends when the transport has one, otherwise in Close. It calls
// Shutdown only while the handle is still held, and never at the same time
// as InternalClose (both run under the base's handle lock), so Shutdown may
// use the handle that InternalClose releases without a lock of its own.
// While a receive thread runs, the reads it makes (WaitForData, ReadNoWait)
// and the release are on that thread; Shutdown is the only call that
// reaches the handle from another thread.
// The text of a transport's last failure. A receive thread and the thread
// that writes both record theirs: each reading and each change is whole,
// under the text's own lock.
class TVioErrorText {
 public:
  TVioErrorText& operator=(std::string Value) {
    std::lock_guard<std::mutex> G(Lock_);
    Text_ = std::move(Value);
    return *this;
  }
  TVioErrorText& operator=(const char* Value) { return *this = std::string(Value ? Value : ""); }
  void clear() {
    std::lock_guard<std::mutex> G(Lock_);
    Text_.clear();
  }
  bool empty() const {
    std::lock_guard<std::mutex> G(Lock_);
    return Text_.empty();
  }
  // A copy.
  std::string Get() const {
    std::lock_guard<std::mutex> G(Lock_);
    return Text_;
  }
  operator std::string() const { return Get(); }

 private:
  mutable std::mutex Lock_;
  std::string Text_;
};

class TCRVio : public TObject {
  AX_CLASS(TCRVio, TObject)
  friend class TAsyncReceiveThread;

 public:
  static constexpr int32_t ReadBufferSize = 32768;

  TCRVio() = default;
  TCRVio(const TCRVio&) = delete;
  TCRVio& operator=(const TCRVio&) = delete;
  // Closes (failures swallowed) and frees the receive thread.
  ~TCRVio() override;

  virtual int32_t GetTimeout();
  virtual void SetTimeout(int32_t Value);
  virtual int32_t GetConnectionTimeout() { return 0; }
  virtual void SetConnectionTimeout(int32_t Value) { (void)Value; }
  virtual int32_t GetSendTimeout() { return 0; }
  virtual void SetSendTimeout(int32_t Value) { (void)Value; }
  virtual int32_t GetReceiveTimeout() { return 0; }
  virtual void SetReceiveTimeout(int32_t Value) { (void)Value; }
  virtual bool GetConnected();
  // Stops traffic in both directions so that a blocked wait returns.
  virtual void Shutdown() {}
  // Shutdown from any thread, while the handle is held: a read or write
  // waiting on it returns, and the handle stays for Close to release.
  void Interrupt() { ShutdownHandle(); }
  // Releases the underlying handle.
  virtual void InternalClose() {}
  virtual int32_t GetAvailable();
  virtual void InitConnect();
  virtual void Connect() = 0;
  virtual void Close();
  // One attempt: the bytes read, 0 when nothing arrived or the peer closed
  // (a failure is recorded in LastError / LastErrorCode).
  virtual int32_t ReadNoWait(TBytes& Buffer, int32_t Offset, int32_t Count) = 0;
  virtual int32_t WriteNoWait(const TBytes& Buffer, int32_t Offset, int32_t Count) = 0;
  // Buffered read; fewer bytes than asked only after a read that returned nothing.
  virtual int32_t Read(TBytes& Buffer, int32_t Offset, int32_t Count);
  // Writes with up to three empty attempts in a row, 10 ms apart.
  virtual int32_t Write(const TBytes& Buffer, int32_t Offset, int32_t Count);
  // Whether a read would find data within Timeout ms (-1: no limit).
  virtual bool WaitForData(int32_t Timeout);
  virtual void BeginReceive(TBytes& Buffer, int32_t Offset, int32_t Count,
                            AsyncCallback Routine);
  virtual int32_t EndReceive(IScAsyncResult* Result);

  void SetOnClose(TMethod<void(TObject*)> Value);
  TMethod<void(TObject*)> GetOnClose();
  bool Closed() const noexcept { return Closed_.load(std::memory_order_acquire); }
  bool DataNotification() const noexcept { return DataNotification_; }
  void SetDataNotification(bool Value);
  TMethod<void(TObject*)> OnDataArrived;
  void TerminateReceiveThread();
  void WaitReceiveEvent() { ReceiveEvent.WaitFor(INFINITE); }
  TAsyncReceiveThread* ReceiveThread() const noexcept { return ReceiveThread_.get(); }

  // The last failure of an operation, written by whichever thread ran it
  // (a receive thread beside the writer).
  TVioErrorText LastError;
  std::atomic<int32_t> LastErrorCode{0};
  // Records a failure as the last error and raises it, with the values
  // given (another thread may record its own failure meanwhile).
  [[noreturn]] void RaiseRecorded(const std::string& Text, int32_t Code) {
    LastErrorCode = Code;
    LastError = Text;
    throw SocketException(Text, Code);
  }

 protected:
  void StopReceiveThread();
  TAsyncReceiveThread* CurrentReceiveThread();
  void StartReceive(TBytes* Buffer, int32_t Offset, int32_t Count, AsyncCallback Routine);
  void DoDataArrived(IScAsyncResult* Result);

  // Shutdown while the handle is held, never beside InternalClose.
  void ShutdownHandle();
  // InternalClose, once per connection.
  void ReleaseHandle();

  TCriticalSection Lock;
  TEvent ReceiveEvent{true, false};
  TBytes ReadBuffer;
  int32_t ReadCount = 0;
  int32_t ReadPos = 0;

 private:
  std::atomic<bool> Closed_{false};
  TCriticalSection HandleLock_;
  bool HandleReleased_ = false;  // guarded by HandleLock_
  TMethod<void(TObject*)> OnClose_;
  std::unique_ptr<TAsyncReceiveThread> ReceiveThread_;
  bool DataNotification_ = false;
};

// ---------------------------------------------------------------------------
// Pluggable handlers

// A transport handler: makes a context per connection and moves bytes for it.
class TCRIOHandler : public TObject {
  AX_CLASS(TCRIOHandler, TObject)
 public:
  explicit TCRIOHandler(TObject* Owner = nullptr) : Owner_(Owner) {}
  TObject* Owner() const noexcept { return Owner_; }

  virtual void NotifyContext(TObject* Context, bool Flag) { (void)Context; (void)Flag; }
  virtual bool GetContextFlag(TObject* Context) { (void)Context; return false; }
  virtual void Renegotiate(TObject* Context);
  virtual void GetHandlerName(std::string& Name) { Name.clear(); }
  virtual std::unique_ptr<TObject> Connect(const std::string& Server, int32_t Port,
                                           THttpOptions* HttpOptions,
                                           TProxyOptions* ProxyOptions,
                                           TSSLOptions* SSLOptions, TSSHOptions* SSHOptions,
                                           TIPVersion IPVersion) = 0;
  virtual void Disconnect(TObject* Context);
  virtual void NotifyHandler(TObject* Context) { (void)Context; }
  virtual int32_t ReadNoWait(TObject* Context, TBytes& Buffer, int32_t Offset, int32_t Count);
  virtual int32_t Read(TObject* Context, TBytes& Buffer, int32_t Offset, int32_t Count);
  virtual int32_t Write(TObject* Context, const TBytes& Buffer, int32_t Offset, int32_t Count);
  virtual bool WaitForData(TObject* Context, int32_t Timeout);
  virtual int32_t GetTimeout(TObject* Context);
  virtual void SetTimeout(TObject* Context, int32_t Value);

  // The objects registered with this handler (not owned).
  TList Clients;

 private:
  TObject* Owner_ = nullptr;
};

class TCRIOHandlerUtils {
 public:
  static void RegisterClient(TCRIOHandler* Handler, TObject* Client);
  static void UnRegisterClient(TCRIOHandler* Handler, TObject* Client);
};

// A transport that hands every operation to a TCRIOHandler with its context.
class TCRVioHandler : public TCRVio {
  AX_CLASS(TCRVioHandler, TCRVio)
 public:
  TCRVioHandler(const std::string& Hostname, int32_t Port, TCRIOHandler* IOHandler,
                const THttpOptions* HttpOptions, const TProxyOptions* ProxyOptions,
                const TSSLOptions* SSLOptions, const TSSHOptions* SSHOptions,
                TIPVersion IPVersion);
  ~TCRVioHandler() override;

  int32_t GetTimeout() override;
  void SetTimeout(int32_t Value) override;
  int32_t GetReceiveTimeout() override;
  void SetReceiveTimeout(int32_t Value) override;
  void Connect() override;
  void Close() override;
  int32_t ReadNoWait(TBytes& Buffer, int32_t Offset, int32_t Count) override;
  int32_t WriteNoWait(const TBytes& Buffer, int32_t Offset, int32_t Count) override;
  int32_t Read(TBytes& Buffer, int32_t Offset, int32_t Count) override;
  int32_t Write(const TBytes& Buffer, int32_t Offset, int32_t Count) override;
  bool WaitForData(int32_t Timeout) override;
  void BeginReceive(TBytes& Buffer, int32_t Offset, int32_t Count,
                    AsyncCallback Routine) override;
  int32_t EndReceive(IScAsyncResult* Result) override;

  void NotifyHandler();
  void Renegotiate();
  void NotifyContext(bool Flag);
  bool GetContextFlag();

  TCRIOHandler* IOHandler() const noexcept { return IOHandler_; }
  TObject* Context() const noexcept { return Context_.get(); }
  THttpOptions HttpOptions;
  TProxyOptions ProxyOptions;
  TSSLOptions SSLOptions;
  TSSHOptions SSHOptions;

 private:
  TCRIOHandler* IOHandler_ = nullptr;
  std::unique_ptr<TObject> Context_;
  std::string Hostname_;
  int32_t Port_ = 0;
  int32_t Timeout_ = 0;
  TIPVersion IPVersion_ = ivIPv4;
};

// ---------------------------------------------------------------------------
// TCRWebHandler: a reference-counted buffered byte stream with line reading.
// Used by one thread at a time.

class TCRWebHandler : public TObject {
  AX_CLASS(TCRWebHandler, TObject)
 public:
  static constexpr int32_t BufferStep = 32768;
  static constexpr int32_t WriteBufferSize = 16384;
  static constexpr int32_t MaxLineBuffer = 3276800;

  TCRWebHandler();
  TCRWebHandler(const TCRWebHandler&) = delete;
  TCRWebHandler& operator=(const TCRWebHandler&) = delete;

  // The count is atomic: a handler is shared by threads (a pool's, a
  // reading thread's, the user's), each taking and dropping references.
  void AddRef() noexcept { RefCount_.fetch_add(1, std::memory_order_relaxed); }
  // Destroys the object on the last reference. A count already at 0 raises
  // EAssertionFailed "<class>.Free RefCount = <count>".
  void Release();
  int32_t RefCount() const noexcept { return RefCount_.load(); }

  void BeginWriteBuffering();
  void FlushWriteBuffer();
  int32_t Write(const TBytes& Buffer, int32_t Offset, int32_t Count);
  void WriteBytes(const TBytes& Data);
  // The text and CR LF, encoded (null: UTF-8).
  void WriteLine(const std::string& Text, Encoding* Enc = nullptr);

  void ClearReadBuffer();
  // Makes sure Needed bytes are buffered if one read can do it; waits up to
  // Timeout ms first unless Timeout is negative. Returns the unread count.
  int32_t FillReadBuffer(int32_t Needed, int32_t Timeout);
  // Copies up to Count unread bytes (Buffer null: only skips them).
  int32_t ReadFromBuffer(TBytes* Buffer, int32_t Offset, int32_t Count);
  int32_t ReadFromBufferToStream(TStream* Stream, int32_t Count);
  int32_t ReadNoWait(TBytes* Buffer, int32_t Offset, int32_t Count);
  int32_t ReadNoWaitToStream(TStream* Stream, int32_t Count);
  // One line ended by CR LF (a lone LF does not end it), decoded from UTF-8.
  // CheckCanceled, when given, is called after every read and may raise.
  void ReadLine(std::string& Text, const std::function<void()>& CheckCanceled = {});
  void ReadLineEncoded(std::string& Text, Encoding* Enc,
                       const std::function<void()>& CheckCanceled = {});

  virtual bool WaitForData(int32_t Timeout);
  virtual bool GetConnected() = 0;
  virtual void RaiseLastError() = 0;

  int32_t ReadPos() const noexcept { return ReadPos_; }
  int32_t ReadEnd() const noexcept { return ReadEnd_; }
  int32_t WriteCount() const noexcept { return WriteCount_; }
  bool WriteBuffering() const noexcept { return WriteBuffering_; }

 protected:
  ~TCRWebHandler() override = default;
  virtual void InternalWrite(const TBytes& Buffer, int32_t Offset, int32_t Count) = 0;
  virtual int32_t InternalRead(TBytes& Buffer, int32_t Offset, int32_t Count) = 0;
  void CompactReadBuffer();

 private:
  std::atomic<int32_t> RefCount_{1};
  TBytes LineBuffer_;
  TBytes WriteBuffer_;
  int32_t WriteCount_ = 0;
  bool WriteBuffering_ = false;
  TBytes ReadBuffer_;
  int32_t ReadPos_ = 0;
  int32_t ReadEnd_ = 0;
};

}  // namespace ax
