// The WebSocket client (protocol version 13): the opening handshake over the
// HTTP client, framing (masking, fragmentation, control frames, close
// bodies), the receive side with its frame queue, heart-beat pings and the
// watch-dog that reconnects after an abnormal loss.
#pragma once

#include <functional>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/CRClasses.h"
#include "rtl/Streams.h"
#include "rtl/Threads.h"
#include "security/base/ScUtils.h"
#include "security/web/CRHttp.h"

namespace ax {

enum TScWebSocketState : uint8_t { sConnecting, sOpen, sCloseSent, sCloseReceived, sClosed, sAborted };
enum TScWebSocketMessageType : uint8_t { mtBinary, mtText, mtClose };
enum TScWebSocketControlMessageType : uint8_t { cmtPing, cmtPong };
enum TScWebSocketFrameType : uint8_t { ftContinue, ftText, ftBinary, ftClose, ftPing, ftPong };
enum TScWebSocketCloseStatus : uint8_t {
  csNormalClosure, csEndpointUnavailable, csProtocolError, csUnsupportedData, csEmpty,
  csAbnormalClosure, csInvalidPayloadData, csPolicyViolation, csMessageTooBig,
  csMandatoryExtension, csInternalServerError, csTLSHandshakeError, csUnknown
};

class WebSocketException : public Exception {
  AX_CLASS(WebSocketException, Exception)
 public:
  explicit WebSocketException(std::string Msg, TScWebSocketCloseStatus Status = csProtocolError)
      : Exception(std::move(Msg)), CloseStatus(Status) {}
  // The close code the client answers a peer's fault with.
  TScWebSocketCloseStatus CloseStatus;
};

// "Protocol error: frame type is invalid" for an opcode outside the table.
TScWebSocketFrameType FrameTypeFromOpcode(uint8_t Opcode);
uint8_t FrameTypeOpcode(TScWebSocketFrameType T) noexcept;
TScWebSocketCloseStatus CloseStatusFromCode(int32_t Code) noexcept;
int32_t CloseStatusCode(TScWebSocketCloseStatus S) noexcept;
// The accept value a server must answer Key with (RFC 6455 4.2.2).
std::string WebSocketAcceptValue(const std::string& Key);

class TScWebSocketClient;

class TScWebSocketClientOptions : public TPersistent {
  AX_CLASS(TScWebSocketClientOptions, TPersistent)
 public:
  explicit TScWebSocketClientOptions(TScWebSocketClient* Client);

  TIPVersion IPVersion() const noexcept { return IPVersion_; }
  void SetIPVersion(TIPVersion V);
  int32_t ReadWriteTimeout() const noexcept { return ReadWriteTimeout_; }
  // Allowed while open; also applies to a live connection.
  void SetReadWriteTimeout(int32_t Seconds);
  // The time-out in ms: -1 for a negative value, capped at 2,147,483,647.
  int32_t TimeoutMs() const noexcept { return TimeoutMs_; }
  TScNetworkCredential* Credentials() const noexcept { return Credentials_.get(); }
  void SetCredentials(const TScNetworkCredential* V);
  const std::string& Origin() const noexcept { return Origin_; }
  void SetOrigin(const std::string& V);
  const std::string& SubProtocols() const noexcept { return SubProtocols_; }
  void SetSubProtocols(const std::string& V);
  const std::string& Extensions() const noexcept { return Extensions_; }
  void SetExtensions(const std::string& V);
  const std::string& Cookies() const noexcept { return Cookies_; }
  void SetCookies(const std::string& V);
  const std::string& UserAgent() const noexcept { return UserAgent_; }
  void SetUserAgent(const std::string& V);
  TScWebHeaderCollection* RequestHeaders() const noexcept { return RequestHeaders_.get(); }
  void SetRequestHeaders(const TScWebHeaderCollection* V);
  // 0: no limit. May change at any time.
  std::atomic<uint32_t> MaxFragmentSize{0};
  // The most bytes one received message (all its fragments) may carry; a
  // peer that announces more is closed with 1009. 0: only the frame format's
  // own bound (just under 2 GB). Either way the receive buffer grows with the
  // bytes that have arrived, never with what a header announces.
  std::atomic<uint32_t> MaxMessageSize{0};

 protected:
  void AssignTo(TPersistent* Dest) const override;

 private:
  TScWebSocketClient* Client_;
  TIPVersion IPVersion_ = ivIPv4;
  int32_t ReadWriteTimeout_ = 30;
  std::atomic<int32_t> TimeoutMs_{30000};
  std::unique_ptr<TScNetworkCredential> Credentials_;
  std::string Origin_, SubProtocols_, Extensions_, Cookies_, UserAgent_;
  std::unique_ptr<TScWebHeaderCollection> RequestHeaders_;
};

class TScHeartBeatOptions : public TPersistent {
  AX_CLASS(TScHeartBeatOptions, TPersistent)
 public:
  explicit TScHeartBeatOptions(TScWebSocketClient* Client) : Client_(Client) {}
  bool Enabled() const noexcept { return Enabled_; }
  void SetEnabled(bool V);
  int32_t Interval() const noexcept { return Interval_; }
  void SetInterval(int32_t V);
  int32_t Timeout() const noexcept { return Timeout_; }
  void SetTimeout(int32_t V);

 protected:
  void AssignTo(TPersistent* Dest) const override;

 private:
  TScWebSocketClient* Client_;
  bool Enabled_ = false;
  int32_t Interval_ = 15;
  int32_t Timeout_ = 120;
};

class TScWatchDogOptions : public TPersistent {
  AX_CLASS(TScWatchDogOptions, TPersistent)
 public:
  explicit TScWatchDogOptions(TScWebSocketClient* Client) : Client_(Client) {}
  bool Enabled() const noexcept { return Enabled_; }
  void SetEnabled(bool V);
  int32_t Attempts() const noexcept { return Attempts_; }
  void SetAttempts(int32_t V);
  int32_t Interval() const noexcept { return Interval_; }
  void SetInterval(int32_t V);

 protected:
  void AssignTo(TPersistent* Dest) const override;

 private:
  TScWebSocketClient* Client_;
  bool Enabled_ = false;
  int32_t Attempts_ = 0;
  int32_t Interval_ = -1;
};

struct TScWebSocketDataFrame {
  TBytes Data;
  int32_t Offset = 0;
  TScWebSocketMessageType MessageType = mtBinary;
  bool EndOfMessage = false;
};

using TScOnWebSocketMessageEvent =
    std::function<void(TObject* Sender, const TBytes& Data, TScWebSocketMessageType Type, bool EndOfMessage)>;
using TScOnWebSocketControlMessageEvent =
    std::function<void(TObject* Sender, TScWebSocketControlMessageType Type)>;
using TScWebSocketErrorEvent = std::function<void(TObject* Sender, const Exception& E)>;

class TScWSConnectionIntervalThread;

class TScWebSocketClient : public TObject {
  AX_CLASS(TScWebSocketClient, TObject)
  friend class TScWSConnectionIntervalThread;

 public:
  TScWebSocketClient();
  explicit TScWebSocketClient(const std::string& Url);  // CreateForUrl
  ~TScWebSocketClient() override;

  void Connect(TScCancellationToken* Token = nullptr);
  void Connect(const std::string& Url, TScCancellationToken* Token = nullptr);
  void Send(const TBytes& Buffer, int32_t Offset, int32_t Count, TScWebSocketMessageType Type,
            bool EndOfMessage = true);
  void Send(const std::string& Text);
  // The Receive forms hand out the queued messages; once reading has failed
  // (a protocol fault of the peer, a lost transport) and the queue is empty,
  // they raise that failure. Like Ping, on the main thread with events
  // delivered there they run this client's queued handlers while they wait.
  int32_t Receive(TBytes& Buffer, int32_t Offset, int32_t Count, TScWebSocketMessageType& Type,
                  bool& EndOfMessage);
  void Receive(TStream* Stream, TScWebSocketMessageType& Type);
  void Receive(TStream* Stream, int32_t Timeout, TScWebSocketMessageType& Type);
  void Receive(TBytes& Data, TScWebSocketMessageType& Type);
  void Receive(TBytes& Data, int32_t Timeout, TScWebSocketMessageType& Type);
  // Sends a ping and waits for its pong. The ping carries Data (at most 125
  // bytes) as given, or, without Data, 16 random bytes that no other Ping
  // sends; only a pong that echoes that payload, read
  // on the connection the ping went out on, answers it. A late pong of an
  // earlier Ping without data, a pong of other data or one nobody asked
  // for is no answer (an earlier Ping's late pong of the same Data is one:
  // the caller tells its Pings apart by their data), and a connection
  // that fails, closes, is aborted or replaced before the answer is read
  // makes Ping fail with the time-out's message. In a handler on the
  // receiving thread, which alone could read the pong, it fails at once. On
  // the main thread with events delivered there, the handlers that the
  // receiving thread waits to have run before it can read on run while Ping
  // waits.
  void Ping(const TBytes& Data = TBytes());
  void Pong();
  void Close(TScWebSocketCloseStatus Status = csNormalClosure, const std::string& Description = "");
  void Abort();

  // Properties
  const std::string& RequestUri() const noexcept { return RequestUri_; }
  void SetRequestUri(const std::string& V);
  TScWebSocketClientOptions* Options() const noexcept { return Options_.get(); }
  TScWebProxy* Proxy() const noexcept { return Proxy_.get(); }
  TScSSLClientOptions* SSLOptions() const noexcept { return SSLOptions_.get(); }
  TScHeartBeatOptions* HeartBeatOptions() const noexcept { return HeartBeatOptions_.get(); }
  TScWatchDogOptions* WatchDogOptions() const noexcept { return WatchDogOptions_.get(); }
  TScEventCallMode EventsCallMode() const noexcept { return EventsCallMode_; }
  void SetEventsCallMode(TScEventCallMode V);
  TScWebSocketState State() const noexcept { return State_.load(); }
  TScWebSocketCloseStatus CloseStatus() const noexcept { return CloseStatusFromCode(CloseCode_); }
  std::string CloseStatusDescription() const;
  const std::string& AcceptedSubProtocol() const noexcept { return AcceptedSubProtocol_; }
  const std::string& AcceptedExtensions() const noexcept { return AcceptedExtensions_; }
  TScWebHeaderCollection* ResponseHeaders() const noexcept { return ResponseHeaders_.get(); }
  bool IsSecure() const;
  // How many dropped connections are set aside until their receiving
  // threads have ended.
  size_t KeptConnections() const;

  TScNotifyEvent BeforeConnect, AfterConnect, AfterDisconnect, OnConnectFail;
  TScWebSocketErrorEvent OnAsyncError;
  TScOnWebSocketMessageEvent OnMessage;
  TScOnWebSocketControlMessageEvent OnControlMessage;

  // Raises "Changing an option is not allowed when the client is open" unless closed or aborted.
  void CheckClosed() const;
  // Applies a new time-out to a live connection.
  void TimeoutChanged();

  // Framing, public for tests of the wire format.
  // One frame into the send buffer; returns its bytes.
  const TBytes& BuildFrame(const uint8_t* Data, int32_t Count, TScWebSocketFrameType Type, bool Final);
  int32_t SendCount() const noexcept { return SendCount_; }

 private:
  void SendFrame(TScSecureConnection* Conn, const uint8_t* Data, int32_t Count, TScWebSocketFrameType Type,
                 bool EndOfMessage);
  bool ReadFrame(TBytes& Payload, TScWebSocketFrameType& Type, bool& Final);
  bool EnsureBuffered(int32_t Count);
  // Raised when a read delivers nothing: the connection ended.
  [[noreturn]] void RaiseConnectionEnded();
  // Refuses a request header that the handshake or the HTTP request writes
  // itself.
  void CheckRequestHeaders() const;
  void CompactReceiveBuffer();
  bool HasUnreadData();
  // Raises "The operation is not allowed when the client is closed" unless
  // the state allows sending and Conn is a connection.
  void CheckOpen(const TScSecureConnection* Conn) const;
  void GenerateKey();
  // Drops the client's connection (only the one of generation OnlyGen when
  // given) after closing it.
  void ReleaseConnection(const uint32_t* OnlyGen = nullptr);
  // Closes Conn, which waits for its receiving thread to end. Inside a
  // call of this client on a thread off the transport's callbacks, a
  // handler on that receiving thread may free the client meanwhile, and
  // cannot wait for this call: it goes without it, and false says so
  // (nothing of the client may be touched any more).
  bool CloseCounted(TScSecureConnection* Conn);
  // Runs Step, which may wait for the connection's receiving thread, as
  // CloseCounted runs its close: false when the client was freed meanwhile
  // and went without this call. Step touches nothing of the client.
  bool Counted(const std::function<void()>& Step);
  struct TLife;
  // Whether a client freed by a handler went without the calls of other
  // threads that were closing its connection (CloseCounted); read through
  // the shared block, as the client may be gone.
  static bool LeftBehind(TLife& Life);
  // For a client freed on a thread that the end of its connection waits
  // for: whether every call and Connect of another thread still inside it
  // runs a counted step (Counted), and the client goes without them
  // (LeftBehind, set here and kept).
  bool GoesWithoutOthers();
  // GoesWithoutOthers, and the thread Id is inside a counted step: it
  // touches nothing of the client from then on and is not waited for.
  bool GoesWithout(TThreadID Id);
  // The client's reference to its connection, taken under the connection
  // lock (another thread may release the connection at any time). Hand it
  // to Retire when done.
  TScConnectionRef SharedConnection();
  bool HasConnection();
  // Drops a reference to a connection. The last reference must not go on
  // the connection's own receiving thread, whose transport would wait for
  // that thread to end, nor on another thread inside this client's
  // callbacks, which that receiving thread may be waiting for, nor inside
  // Connect, for which a handler freeing the client on that receiving
  // thread waits, nor once the client is being destroyed (the destructor
  // may wait for this thread): there a reference that may be the last is
  // handed to a dropping thread (DropAside).
  // A reference dropped on this thread inside a call is a counted step
  // (Counted): false when the client went without the call meanwhile, which
  // then touches nothing of it.
  bool Retire(TScConnectionRef Conn);
  // Whether Retire drops a reference on this thread rather than handing it
  // to a dropping thread (when not the client's own).
  bool DropsHere() const;
  // Whether this thread is inside DoDataReceived or DoConnectionClosed of
  // this client: a thread that the connection's end or another thread's
  // Close or Abort may wait for, so it never waits for the connect lock.
  bool OnCallbackThread() const;
  // Whether a thread other than this one is inside Connect of this client:
  // holding the connect lock (or having held it) when Holding, else at any
  // point.
  bool ConnectOnAnotherThread(bool Holding) const;
  // Whether this thread is inside DoDataReceived of this client: the
  // thread that reads the peer's answer to a close once it returns.
  bool OnReadingThread() const;
  // Close on the reading thread cannot wait for the peer's answer, which
  // that thread reads once its handler has returned: a thread of its own
  // ends the connection when the answer has not come within the time-out.
  void WatchClose();
  // Writes the built frame; a write that fails leaves the frame cut short
  // on the wire, so the connection is ended (FrameCut_).
  void WriteFrame(TScSecureConnection* Conn);
  // Writes a close frame, the state already set to say so (the send lock
  // held). The state lock is never held while the send lock is taken: a
  // write that fails closes the connection, whose handler takes the state
  // lock under the send lock.
  void WriteCloseFrame(TScSecureConnection* Conn, const TBytes& Body);
  // Decides on this client's close frame (CloseGoing_) when the state
  // allows one and none is decided yet, for the connection of generation
  // OnlyGen when given; Code and Description, when given, become the
  // client's close code and text. Returns whether it decided, and the
  // connection's generation in Gen.
  bool DecideClose(const int32_t* Code, const std::string* Description, const uint32_t* OnlyGen, uint32_t& Gen);
  // Writes the decided close frame (the send lock held), then, whether or
  // not the write worked, moves the state of the connection of generation
  // Gen to say the close was sent and sets CloseOut_.
  void WriteDecidedClose(TScSecureConnection* Conn, const TBytes& Body, uint32_t Gen);
  // The body of a close frame with the code and its text.
  static TBytes CloseFrameBody(int32_t Code, const std::string& Description);
  // Wakes every wait of the client: Receive, Close and each Ping.
  void WakeAll();
  // Wakes the Pings that wait for a pong of a connection other than the
  // one of generation Gen.
  void WakePingsNotOf(uint32_t Gen);
  // Marks the Pings that wait for a pong of the connection of generation Gen
  // as lost with it: a later generation (the watch-dog's reconnection)
  // leaves them failing as on a server that did not answer.
  void LosePingsOf(uint32_t Gen);
  // Ends the wait of the Ping whose payload a pong read on the connection
  // of generation Gen carries, if one waits for it.
  void MatchPong(const TBytes& Payload, uint32_t Gen);
  // Whether reading frames may take more from the transport: within
  // Connect only until its time-out has passed (ReadDeadline_).
  bool MayReadTransport() const;
  // Waits up to Timeout ms for Event. On the main thread, with handlers run
  // there, the receiving thread may be waiting for this thread to run a
  // handler of this client before it can read what sets Event (a message
  // read before the pong): those handlers run here meanwhile, in their
  // order. One of them may free the client: then the result is false and
  // nothing of the client may be touched (Life_->Alive says so).
  bool WaitRunningHandlers(TEvent& Event, uint32_t Timeout);
  // Waits up to Timeout ms for frames to receive (DataEvent_). A handler
  // that connected again while a Connect reads the frames of its answer
  // holds a connection that nobody reads until it returns
  // (AnswerFramesLeft_): its Receive reads that connection's frames itself.
  bool WaitForFrames(uint32_t Timeout);
  // The client's connection when it is the one left to the reading Connect
  // (AnswerFramesLeft_), else nil.
  TScConnectionRef LeftConnection();
  // Whether this thread is the one to read the left connection.
  bool ReadsLeftConnection();
  // Reads the left connection's frames until one is queued, the connection
  // has gone, or Timeout ms have passed; true when a frame is there. The
  // handlers that its frames would run on this thread wait in
  // DeferredHandlers_ for the reading Connect.
  bool ReadLeftConnection(uint32_t Timeout);
  // Whether this thread reads frames for a Receive (ReadLeftConnection).
  bool ReadingForReceive() const;
  // Whether Deliver runs a handler on the calling thread.
  bool HandlersRunHere() const;
  // Runs the handlers held back in DeferredHandlers_, in their order, until
  // none is left (those they hold back in turn among them).
  void RunDeferredHandlers();
  // Before this thread reports anything else or connects again: the reports
  // it holds back come first, while the connection they are about is still
  // the client's.
  void RunHeldBackFirst();
  // Runs Fn as EventsCallMode says, holding nothing back.
  // Runs a handler as the events call mode has it. Kept: a report of a
  // connection's end, which a wait of the main thread (MainWaits) holds
  // back for that thread instead of dropping it.
  void DeliverNow(const std::function<void()>& Fn, bool Kept = false);
  // Runs Write on the client's connection under the send lock. A failed
  // write closes the transport on this thread, whose disconnect report
  // would then run handlers under the send lock while the receiving thread
  // may wait for it: the report waits until the outermost write of this
  // thread has left the lock. A frame cut short by a failed write ends the
  // connection once the lock is left. With OnlyGen, Write gets no
  // connection unless the client's is still the one of that generation.
  void WriteLocked(const std::function<void(TScSecureConnection*)>& Write, const uint32_t* OnlyGen = nullptr);
  // WriteLocked for a caller's Send or Pong, counted as a call (TCallMark):
  // once a handler of another thread frees the client, the write that
  // failed because the connection went fails as on a closed client.
  void CallerWrite(const std::function<void(TScSecureConnection*)>& Write);
  // The connect lock: recursive, and a thread waiting for it may give up
  // when told to (the client is being destroyed) without polling.
  class TConnectLock {
   public:
    void Enter();
    void Leave();
    bool TryEnter();
    // Waits until the lock is taken (true) or Stop is set (false); whoever
    // sets Stop calls WakeWaiters.
    bool EnterUnless(const std::atomic<bool>& Stop);
    void WakeWaiters();
    void lock() { Enter(); }
    void unlock() { Leave(); }
    bool try_lock() { return TryEnter(); }

   private:
    std::mutex Guard_;
    std::condition_variable Changed_;  // left, or a waiter's Stop or Holders set
    std::thread::id Owner_;
    int32_t Depth_ = 0;
  };
  // Sets Life_->Destroying and wakes the calls waiting for the connect lock.
  void SetDestroying();
  // The connect lock for Close and Abort. A thread inside the transport's
  // callbacks takes it only when it is free: the thread that holds it may
  // be waiting for that thread (to read the peer's close, or to end).
  std::unique_lock<TConnectLock> LockForClosing();
  // The connect lock for a Connect off the transport's callbacks, waited
  // for until it is free or the client is being destroyed (then it is not
  // taken).
  std::unique_lock<TConnectLock> LockUnlessDestroyed();
  void ReportDisconnect();
  // Holds the report of a session's end on a thread whose Connect of this
  // client has not reported its own session yet (it runs after that
  // report): true when held.
  bool HoldEndForConnect();
  // Reads the frames that have arrived on the client's connection. With
  // OnlyGen, the call of the receiving thread of the connection of that
  // generation: once the client has let that connection go, it reads
  // nothing (and never the connection that came after).
  void DoDataReceived(const uint32_t* OnlyGen = nullptr);
  // The end of the connection of generation Gen: it settles the state and
  // wakes the waiters only while no later Connect has begun.
  void DoConnectionClosed(TObject* Sender, uint32_t Gen);
  // Ends the connection of generation Gen, if it is still the client's,
  // without the connect lock, whose holder (a handler inside Connect) may be
  // reading that very connection on its own thread or waiting for its
  // frames: the client lets it go aborted, its waiters go on, its socket is
  // shut down (the holder's reads meet its end), and its end is reported
  // here. Whoever drops the last reference closes it. With EndsHandshake
  // (an Abort), a Connect of that generation still in its handshake fails
  // once its answer has come; without (the destructor), it ends as it
  // would have, and the connection it opens goes with the client.
  void AbortConnectionOf(uint32_t Gen, bool EndsHandshake);
  void ProcessDataFrame(TBytes Payload, TScWebSocketFrameType Type, bool Final);
  // Whether the connection this thread reads frames from is still the
  // client's.
  bool ReadingCurrent();
  // Records the peer's close code, runs Queue (which makes the close message
  // readable), then marks the connection closed by the peer.
  void ProcessCloseFrame(const TBytes& Payload, const std::function<void()>& Queue);
  void ProcessControlMessage(const TBytes& Payload, TScWebSocketFrameType Type);
  void CallControlMessages();
  // True when this call sent the close frame (or tried to).
  // With OnlyGen, only while the connection of that generation is the
  // client's.
  bool SendClose(TScWebSocketCloseStatus Status, const std::string& Description, const uint32_t* OnlyGen = nullptr);
  void DoAsyncError(const std::exception& E);
  void Deliver(std::function<void()> Fn, bool Kept = false);
  // Terminates the interval thread and, with Wait, waits for it to end. On
  // a thread that the end of the connection waits for, the interval thread
  // may be closing that connection (its watch-dog's Connect, the heart-beat
  // giving up): once the client goes without it there, it ends alone.
  void StopIntervalThread(bool Wait);
  void CheckReceive();
  // By: the interval thread when the watch-dog reconnects, else null.
  void ConnectInternal(TScCancellationToken* Token, TScWSConnectionIntervalThread* By);
  // The connect lock for a Connect on a thread inside the transport's
  // callbacks, which must not wait for a holder that may wait for it: true
  // when taken.
  bool TryConnectLockOnCallbackThread();
  // Clears FinishingConnect_ when this thread set it.
  void EndFinishingConnect();

  std::string RequestUri_;
  std::string Key_, ExpectedAccept_;
  std::string AcceptedSubProtocol_, AcceptedExtensions_;
  std::atomic<int32_t> CloseCode_{0};
  std::string CloseDescription_;
  std::atomic<TScWebSocketState> State_{sClosed};
  // This client's close frame (its own close or the answer to the peer's)
  // is decided (under the state lock): it is the last frame sent, and no
  // other close follows it. The state says a close was sent only once the
  // frame is on the wire.
  std::atomic<bool> CloseGoing_{false};
  // Set once that frame is out (or can no longer go): whoever would end the
  // connection meanwhile (the receiving thread on the peer's close, a Close
  // of another thread) waits for it, so that the frame is not cut off.
  TEvent CloseOut_{true, false};
  bool LastFrameFinal_ = true;
  TScWebSocketFrameType SendingType_ = ftBinary;
  TScWebSocketMessageType ReceivingType_ = mtBinary;
  bool ReceivingFragmented_ = false;
  uint64_t ReceivingMessageSize_ = 0;  // payload bytes of the message being received so far
  // Checks UTF-8 (RFC 3629) a byte at a time, so that a text message can be
  // checked across the borders of its fragments.
  class TUtf8Check {
   public:
    // False when the byte cannot continue well-formed text.
    bool Take(uint8_t B) noexcept;
    // True when no sequence is left unfinished.
    bool Complete() const noexcept { return Need_ == 0; }
    // True when Bytes is complete UTF-8 text.
    static bool Valid(const uint8_t* Bytes, size_t Count) noexcept;
    void Reset() noexcept { Need_ = 0; }

   private:
    int32_t Need_ = 0;  // bytes still expected of the current sequence
    uint8_t Low_ = 0x80, High_ = 0xBF;  // bounds of the next byte
  };
  TUtf8Check ReceivingText_;  // the text message being received
  TScEventCallMode EventsCallMode_ = ecAsynchronous;

  TBytes SendBuffer_ = TBytes(1024);
  int32_t SendCount_ = 0;
  TBytes ReceiveBuffer_ = TBytes(2048);
  int32_t ReadPos_ = 0;
  int32_t Filled_ = 0;

  std::vector<TScWebSocketDataFrame> Frames_;
  TCriticalSection QueueLock_;
  TEvent DataEvent_{true, false};
  // The control messages a held-back report will report, in their order:
  // each entry is a run of messages of one type, so that a flood read
  // meanwhile takes no more room than one entry.
  struct TControlRun {
    TScWebSocketControlMessageType Type;
    uint64_t Count;
  };
  std::vector<TControlRun> ControlQueue_;
  std::atomic<uint32_t> LastPingTick_{0}, LastPongTick_{0};
  // A Ping waiting for its answer: the payload its pong must echo, the
  // generation of the connection the ping went out on, and its wake-up.
  struct TPingWait {
    TBytes Payload;
    uint32_t Gen = 0;
    std::atomic<bool> Answered{false};
    // The connection was lost (the peer or the transport ended it, or a
    // fault of reading did) before the client let it go.
    std::atomic<bool> Lost{false};
    TEvent Wake{true, false};
  };
  // The Pings waiting, under PingLock_ (no other lock is taken under it).
  std::vector<std::shared_ptr<TPingWait>> PingWaits_;
  TCriticalSection PingLock_;
  std::atomic<bool> Reconnect_{false};
  TEvent CloseEvent_{true, false};
  mutable TCriticalSection StateLock_;
  TCriticalSection SendLock_;
  // Guards Connection_ and ConnGen_'s changes; held for no I/O
  // and no wait, and no other lock is taken under it.
  mutable TCriticalSection ConnLock_;

  TScConnectionRef Connection_;
  // Whether the end of the client's connection has been reported, shared
  // with its disconnect handler (under ConnLock_): reported once, either by
  // the transport's close or by AbortConnectionOf.
  std::shared_ptr<std::atomic<bool>> ConnEndReported_;
  // Counts the connections taken and dropped, and each Connect's start: a
  // receiving thread whose handler replaced or dropped the connection
  // leaves the new one alone, and an Abort or an end reported for one
  // connection never touches a later one.
  std::atomic<uint32_t> ConnGen_{0};
  // The references that threads inside the transport's callbacks set
  // aside (Retire): each is dropped by a thread of its own, which may wait
  // for the connection's receiving thread to end. Shared with those
  // threads, which a client freed from a handler leaves running.
  struct TKeptConnections {
    std::mutex Lock;
    std::condition_variable Dropped;     // Dropping fell to 0
    size_t Dropping = 0;                 // handed to a thread, not yet dropped
    // No thread could be had for these: the next dropping thread takes
    // them, or the destructor when none comes.
    std::vector<TScConnectionRef> Left;
  };
  std::shared_ptr<TKeptConnections> Kept_ = std::make_shared<TKeptConnections>();
  // Hands Conn to a dropping thread of its own (Retire), through Kept only:
  // also when the client is gone.
  static void DropAside(const std::shared_ptr<TKeptConnections>& Kept, TScConnectionRef Conn);
  // A frame write failed under the send lock (guarded by it).
  bool FrameCut_ = false;
  // The threads of WatchClose, under WatchLock_; each sets Done as it ends.
  struct TCloseWatch {
    std::thread Thread;
    std::shared_ptr<std::atomic<bool>> Done;
  };
  std::vector<TCloseWatch> CloseWatches_;
  TCriticalSection WatchLock_;
  // The thread destroying the client off the transport's callbacks, if
  // any: it drops the last reference to a connection itself (Retire).
  std::atomic<std::thread::id> DestroyingThread_{};
  // The thread of a Connect that has opened its connection and holds the
  // connect lock only until it returns, if any.
  std::atomic<std::thread::id> FinishingConnect_{};
  // How many calls of ConnectInternal of the thread holding the connect
  // lock hold it (under that lock).
  int32_t ConnectNesting_ = 0;
  // While a Connect reads the frames that came with its handshake answer:
  // where a Connect that a handler there runs (on the same thread, under
  // the same connect lock) leaves its own connection when frames came with
  // its answer too, for the outer one to read next; nil otherwise.
  TScConnectionRef* AnswerFramesLeft_ = nullptr;
  // The thread of a Connect reading the frames that came with its answer,
  // for as long as it reads them, and how many reports of a connection's
  // end other threads handed to it meanwhile (ecDirectly). That Connect's
  // close of a connection waits for the connection's receiving thread, so
  // a disconnect handler run there could not connect again while that
  // Connect holds the lock: the report runs on the reading thread instead,
  // inside that Connect, as if its own read had met the end. Under
  // HandOverLock_.
  std::mutex HandOverLock_;
  std::thread::id AnswerReader_;
  int32_t HandedReports_ = 0;
  // On a thread other than that of the Connect reading its answer's frames:
  // hands a report of a connection's end to that Connect (true), if one
  // reads them and handlers run on the calling thread.
  bool HandReportOver();
  // On the reading Connect's thread: runs the reports handed to it, in
  // their order, until none is left or one frees the client; with Last,
  // none is handed over any more.
  void RunHandedReports(bool Last);
  // Handlers held back by a Receive that reads the left connection, run by
  // the reading Connect once the handler that received has returned; only
  // the thread holding the connect lock touches them.
  std::deque<std::function<void()>> DeferredHandlers_;
  // A report of the queued control messages is among DeferredHandlers_:
  // it reports every message queued until it runs, so a flood of pings read
  // meanwhile holds back one report, not one for each ping. On the thread
  // that reads for Receive only.
  bool ControlReportHeld_ = false;
  // Marks a thread as inside a transport callback of this client for a
  // scope, and counts such threads in Life_: the destructor waits
  // until none is left (a handler may still run there after the connection
  // was dropped).
  class TInCallback;
  // Marks a call of Ping, Send, Pong, Receive, Close or Abort, or the
  // interval thread's ping or giving up, for its whole run (TLife::Calls).
  class TCallMark;
  // How many finishing marks (FinishingConnect_) their Connects have cleared.
  std::atomic<uint32_t> FinishedConnects_{0};
  // The thread writing under the send lock (WriteLocked), if any, and
  // whether the transport closed during its write and the report waits.
  std::atomic<std::thread::id> WriterId_{};
  std::atomic<bool> DisconnectPending_{false};
  // The connection frames are read from, set by DoDataReceived.
  TScSecureConnection* ReadConn_ = nullptr;
  // While Connect reads the frames that came with the handshake answer: the
  // tick (GetTickCount64) from which it takes only what the connection
  // holds already (its time-out), so that a peer streaming frames cannot
  // keep it reading; INT64_MAX for none.
  std::atomic<int64_t> ReadDeadline_{INT64_MAX};
  std::unique_ptr<TScWebHeaderCollection> ResponseHeaders_;
  std::unique_ptr<TScWebSocketClientOptions> Options_;
  std::unique_ptr<TScWebProxy> Proxy_;
  std::unique_ptr<TScSSLClientOptions> SSLOptions_;
  std::unique_ptr<TScHeartBeatOptions> HeartBeatOptions_;
  std::unique_ptr<TScWatchDogOptions> WatchDogOptions_;
  std::unique_ptr<TScWSConnectionIntervalThread> IntervalThread_;
  std::unique_ptr<Exception> PendingError_;
  // The failure that ended reading (under the queue lock): Receive raises
  // it once the messages that came before it are taken.
  std::exception_ptr ReceiveFault_;
  // Raises the failure that ended reading, else a WebSocketException with
  // Message (the queue lock held).
  [[noreturn]] void RaiseNoMessage(const char* Message) const;
  // Outlives the client for whoever may still hold it: deliveries still
  // queued, and threads inside the transport's callbacks, whose handlers
  // may free the client (Alive false once it is gone).
  struct TLife {
    std::atomic<bool> Alive{true};
    // Set by the destructor: the watching threads leave, and the calls
    // under way on other threads fail as on a closed client.
    std::atomic<bool> Destroying{false};
    // Calls of Ping, Send, Pong, Receive, Close and Abort under way, on any
    // thread, and the interval thread's ping or giving up: a client freed by
    // a handler (on the receiving thread, say) goes only once those of other
    // threads have left it, woken as on a closed client.
    std::atomic<int32_t> Calls{0};
    // Threads inside a transport callback of this client.
    std::atomic<int32_t> InCallbacks{0};
    // Calls of Connect that hold the connect lock, or held it and have not
    // returned yet; and all calls of Connect under way.
    std::atomic<int32_t> Connects{0};
    std::atomic<int32_t> ConnectsEntered{0};
    // Calls of Close and Abort that hold the connect lock: a Connect that
    // their disconnect handler makes on their own thread is refused, as the
    // caller is ending the session.
    std::atomic<int32_t> Closings{0};
    // Set while this client waits on the main thread (Close, Abort, the
    // release of a connection, destruction): the calls its threads would
    // have the main thread run (ecSynchronous) are dropped unrun, since
    // the thread making one may be the very thread waited for.
    std::atomic<bool> MainWaits{false};
    // Set by the destructor, for good: MainWaits stays set whatever wait
    // of the main thread ends afterwards.
    std::atomic<bool> MainWaitsForGood{false};
    // The reports of a connection's end that MainWaits kept from the main
    // thread, run there once its wait has ended (RunHeldReports): such a
    // report is delayed, never lost. Under HeldLock, with every change of
    // MainWaits but the one that begins a wait.
    std::mutex HeldLock;
    std::vector<std::function<void()>> HeldReports;
    // The connect lock: a Close or Abort that a client freed by a handler
    // leaves behind (LeftBehind) still holds it when the client is gone.
    TConnectLock ConnectLock;
    // Calls of other threads that close a connection (which waits for its
    // receiving thread to end), and whether a client freed on a thread
    // that such a close may wait for went without waiting for them: they
    // touch nothing of it from then on. Both under ReleaseLock.
    std::mutex ReleaseLock;
    // The threads running such a step, once for each step under way.
    std::vector<TThreadID> Releasing;
    bool LeftBehind = false;
    // The threads running a handler that the main thread's queue delivered
    // (ecAsynchronous) or that a wait of the main thread held back, once
    // for each such run under way; and whether the destructor has shut
    // later runs out. Both under RunLock. A client destroyed on another
    // thread stays until those runs have returned: the handler's closure
    // (what its captures refer to) is the client's and goes with it.
    std::mutex RunLock;
    std::condition_variable RunEnded;
    std::vector<TThreadID> Running;
    bool RunShut = false;
  };
  // Runs Fn as a handler of the client of Life on the main thread's queue,
  // unless the client's destructor has shut such runs out; counted in
  // TLife::Running meanwhile. False when Fn was not run.
  static bool RunQueuedHandler(const std::shared_ptr<TLife>& Life, const std::function<void()>& Fn);
  // For the destructor: shuts later queued runs out and waits until those
  // of other threads have returned (this thread's own run, which frees the
  // client, is below it on the stack).
  void EndQueuedHandlers();
  // Sets Life_->MainWaits for a scope on the main thread, and drops the
  // calls already queued.
  class TMainThreadWait;
  // The bodies of Close and Abort, run as one wait of the main thread.
  void CloseWaiting(TScWebSocketCloseStatus Status, const std::string& Description,
                    const std::shared_ptr<TLife>& Life);
  void AbortWaiting(const std::shared_ptr<TLife>& Life);
  std::shared_ptr<TLife> Life_ = std::make_shared<TLife>();
  TConnectLock& ConnectLock_ = Life_->ConnectLock;
};

}  // namespace ax
