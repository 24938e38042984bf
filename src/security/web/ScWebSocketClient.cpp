// The WebSocket client: handshake, framing, receiving, closing, heart-beat
// and watch-dog.
#include "security/web/ScWebSocketClient.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iterator>
#include <system_error>
#include <thread>

#include "core/CRFunctions.Runtime.h"
#include "crypto/CRBase64.h"
#include "crypto/CRHash.h"
#include "crypto/ScConsts.h"
#include "rtl/Platform.h"
#include "rtl/SysUtils.h"
#include "security/base/ScThread.h"

namespace ax {

namespace {

const uint8_t kOpcodes[] = {0, 1, 2, 8, 9, 10};
const int16_t kCloseCodes[] = {1000, 1001, 1002, 1003, 1005, 1006, 1007, 1008, 1009, 1010, 1011, 1015, 0};
constexpr uint32_t kInfinite = INFINITE;
// No deadline for reading frames (TScWebSocketClient::ReadDeadline_).
constexpr int64_t kNoDeadline = INT64_MAX;

uint32_t NowTick() { return uint32_t(GetTickCountMs()); }

// Codes a close frame may carry on the wire (RFC 6455 7.4 and the codes
// registered since, 1012 to 1014); 1005, 1006 and 1015 only name local
// conditions.
bool SendableCloseCode(int32_t Code) {
  return (Code >= 1000 && Code <= 1003) || (Code >= 1007 && Code <= 1014) || (Code >= 3000 && Code <= 4999);
}

// The clients whose transport callbacks (DoDataReceived, DoConnectionClosed)
// this thread is inside, the innermost last, and whether the callback is the
// one that reads frames.
struct TCallbackEntry {
  const TScWebSocketClient* Client;
  bool Reading;
};
thread_local std::vector<TCallbackEntry> tInCallback;
// The clients whose Connect this thread is inside, past taking the connect
// lock (a handler run by that Connect may connect again: nested calls).
thread_local std::vector<const TScWebSocketClient*> tInConnect;
// The clients whose connect lock this thread holds for a Connect, Close or
// Abort, once for each call that took it and has not left it yet
// (AfterConnect runs after the lock was left).
thread_local std::vector<const TScWebSocketClient*> tHoldingConnectLock;
// The clients whose Ping, Send, Pong or Receive this thread is inside (a
// handler run while one of them waits may call again, or free the client).
thread_local std::vector<const TScWebSocketClient*> tInCall;
// The clients for which this thread reads frames inside a Receive of a
// handler (ReadLeftConnection): the handlers that reading would run on this
// thread wait for the reading loop of the Connect that ran that handler.
thread_local std::vector<const TScWebSocketClient*> tReadingForReceive;
// The clients for which this thread runs a step counted in TLife::Releasing
// (a close of the connection, taking its receive handler off): a client
// freed by a handler that this very step runs must not take it for one of
// another thread.
thread_local std::vector<const TScWebSocketClient*> tReleasing;
// The clients whose Connect on this thread has begun a session and not yet
// reported it (AfterConnect), once for each such Connect. The end of a
// session reported on this thread meanwhile (a close or the transport's end
// that came with the handshake's answer) waits in tEndsAfterConnect: a user
// hears of a session's start before its end. Those reports run once no
// Connect of this thread is opening a session any more, in their order, from
// one loop: a disconnect handler there that connects again has its own
// session's end run by that loop after it returns, never one level deeper.
thread_local std::vector<const TScWebSocketClient*> tOpening;
thread_local std::deque<std::function<void()>> tEndsAfterConnect;
thread_local bool tRunningEndsAfterConnect = false;

// Runs the held reports in their order, those they hold meanwhile included.
void DrainEndsAfterConnect() {
  while (!tEndsAfterConnect.empty()) {
    const std::function<void()> Run = std::move(tEndsAfterConnect.front());
    tEndsAfterConnect.pop_front();
    // The transport swallows what its close handler raises; so does a
    // report made on its behalf.
    try {
      Run();
    } catch (...) {
    }
  }
}

void RunEndsAfterConnect() {
  if (!tOpening.empty() || tRunningEndsAfterConnect) return;
  tRunningEndsAfterConnect = true;
  DrainEndsAfterConnect();
  tRunningEndsAfterConnect = false;
}

// A session that a disconnect handler begins comes after the ends held
// before it (of the sessions that handler's earlier Connects opened): they
// run here, first, unless a Connect of this thread is opening a session.
void RunEndsBeforeConnect() {
  if (!tOpening.empty()) return;
  DrainEndsAfterConnect();
}

// Marks this thread's Connect of Client as opening a session, from Begin to
// End; the reports held meanwhile run at End's caller's word (RunEnds) or,
// on a way out that did not, as the mark goes. Touches nothing of Client.
class TOpeningSession {
 public:
  explicit TOpeningSession(const TScWebSocketClient* Client) : Client_(Client) {}
  ~TOpeningSession() {
    End();
    RunEndsAfterConnect();
  }
  TOpeningSession(const TOpeningSession&) = delete;
  TOpeningSession& operator=(const TOpeningSession&) = delete;
  void Begin() {
    if (On_) return;
    tOpening.push_back(Client_);
    On_ = true;
  }
  void End() {
    if (!On_) return;
    On_ = false;
    tOpening.erase(std::find(tOpening.begin(), tOpening.end(), Client_));
  }
  void EndAndRun() {
    End();
    RunEndsAfterConnect();
  }

 private:
  const TScWebSocketClient* Client_;
  bool On_ = false;
};

// Marks the connect lock that a Close or Abort of this thread holds (when
// it does), for as long as it does: a disconnect handler run inside that
// call may free the client, which then leaves the lock first. Closings
// (shared with the client, which may go meanwhile) counts such calls.
class TClosingHold {
 public:
  TClosingHold(const TScWebSocketClient* Client, bool Owns, std::shared_ptr<std::atomic<int32_t>> Closings)
      : Client_(Owns ? Client : nullptr), Closings_(Owns ? std::move(Closings) : nullptr) {
    if (Client_) tHoldingConnectLock.push_back(Client_);
    if (Closings_) ++*Closings_;
  }
  ~TClosingHold() {
    if (Closings_) --*Closings_;
    if (Client_) tHoldingConnectLock.erase(std::find(tHoldingConnectLock.begin(), tHoldingConnectLock.end(), Client_));
  }
  TClosingHold(const TClosingHold&) = delete;
  TClosingHold& operator=(const TClosingHold&) = delete;

 private:
  const TScWebSocketClient* Client_;
  std::shared_ptr<std::atomic<int32_t>> Closings_;
};

void CloseConnection(TScSecureConnection* C) {
  try {
    C->Release();
  } catch (...) {
  }
}

class TFnEvent : public TScAsyncEvent {
  AX_CLASS(TFnEvent, TScAsyncEvent)
 public:
  explicit TFnEvent(std::function<void()> Fn) : Fn_(std::move(Fn)) {}
  void Execute() override { Fn_(); }

 private:
  std::function<void()> Fn_;
};

}  // namespace

TScWebSocketFrameType FrameTypeFromOpcode(uint8_t Opcode) {
  for (uint8_t I = 0; I < 6; ++I)
    if (kOpcodes[I] == Opcode) return TScWebSocketFrameType(I);
  throw WebSocketException("Protocol error: frame type is invalid");
}

uint8_t FrameTypeOpcode(TScWebSocketFrameType T) noexcept { return T <= ftPong ? kOpcodes[T] : 0; }

TScWebSocketCloseStatus CloseStatusFromCode(int32_t Code) noexcept {
  for (uint8_t I = 0; I < 13; ++I)
    if (kCloseCodes[I] == Code) return TScWebSocketCloseStatus(I);
  return csUnknown;
}

int32_t CloseStatusCode(TScWebSocketCloseStatus S) noexcept { return S <= csUnknown ? kCloseCodes[S] : 0; }

std::string WebSocketAcceptValue(const std::string& Key) {
  const std::string Text = Key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  const TBytes Digest = MakeRef<THash_SHA1>()->ComputeHash(TBytes(Text.begin(), Text.end()));
  const TBytes B = TBase64::Encode(Digest);
  return std::string(B.begin(), B.end());
}

// ---------------------------------------------------------------------------
// Options

TScWebSocketClientOptions::TScWebSocketClientOptions(TScWebSocketClient* Client)
    : Client_(Client),
      Credentials_(std::make_unique<TScNetworkCredential>()),
      RequestHeaders_(std::make_unique<TScWebHeaderCollection>()) {}

#define AX_WS_SETTER(Class, Name, Type, Field) \
  void Class::Set##Name(Type V) {              \
    if (V == Field) return;                    \
    if (Client_) Client_->CheckClosed();       \
    Field = V;                                 \
  }
AX_WS_SETTER(TScWebSocketClientOptions, IPVersion, TIPVersion, IPVersion_)
AX_WS_SETTER(TScWebSocketClientOptions, Origin, const std::string&, Origin_)
AX_WS_SETTER(TScWebSocketClientOptions, SubProtocols, const std::string&, SubProtocols_)
AX_WS_SETTER(TScWebSocketClientOptions, Extensions, const std::string&, Extensions_)
AX_WS_SETTER(TScWebSocketClientOptions, Cookies, const std::string&, Cookies_)
AX_WS_SETTER(TScWebSocketClientOptions, UserAgent, const std::string&, UserAgent_)
AX_WS_SETTER(TScHeartBeatOptions, Enabled, bool, Enabled_)
AX_WS_SETTER(TScHeartBeatOptions, Interval, int32_t, Interval_)
AX_WS_SETTER(TScHeartBeatOptions, Timeout, int32_t, Timeout_)
AX_WS_SETTER(TScWatchDogOptions, Enabled, bool, Enabled_)
AX_WS_SETTER(TScWatchDogOptions, Attempts, int32_t, Attempts_)
AX_WS_SETTER(TScWatchDogOptions, Interval, int32_t, Interval_)
#undef AX_WS_SETTER

void TScWebSocketClientOptions::SetReadWriteTimeout(int32_t Seconds) {
  if (Seconds == ReadWriteTimeout_) return;
  ReadWriteTimeout_ = Seconds;
  TimeoutMs_ = Seconds < 0 ? -1 : Seconds >= 2147484 ? 2147483647 : Seconds * 1000;
  if (Client_) Client_->TimeoutChanged();
}

void TScWebSocketClientOptions::SetCredentials(const TScNetworkCredential* V) {
  if (Client_) Client_->CheckClosed();
  Credentials_->Assign(V);
}

void TScWebSocketClientOptions::SetRequestHeaders(const TScWebHeaderCollection* V) {
  if (Client_) Client_->CheckClosed();
  RequestHeaders_->Assign(V);
}

void TScWebSocketClientOptions::AssignTo(TPersistent* Dest) const {
  if (auto* D = dynamic_cast<TScWebSocketClientOptions*>(Dest)) {
    D->SetIPVersion(IPVersion_);
    D->SetReadWriteTimeout(ReadWriteTimeout_);
    D->SetCredentials(Credentials_.get());
    D->SetOrigin(Origin_);
    D->SetSubProtocols(SubProtocols_);
    D->SetExtensions(Extensions_);
    D->SetCookies(Cookies_);
    D->SetUserAgent(UserAgent_);
    D->SetRequestHeaders(RequestHeaders_.get());
    D->MaxFragmentSize = MaxFragmentSize.load();
    D->MaxMessageSize = MaxMessageSize.load();
    return;
  }
  TPersistent::AssignTo(Dest);
}

void TScHeartBeatOptions::AssignTo(TPersistent* Dest) const {
  if (auto* D = dynamic_cast<TScHeartBeatOptions*>(Dest)) {
    D->SetEnabled(Enabled_);
    D->SetInterval(Interval_);
    D->SetTimeout(Timeout_);
    return;
  }
  TPersistent::AssignTo(Dest);
}

void TScWatchDogOptions::AssignTo(TPersistent* Dest) const {
  if (auto* D = dynamic_cast<TScWatchDogOptions*>(Dest)) {
    D->SetEnabled(Enabled_);
    D->SetAttempts(Attempts_);
    D->SetInterval(Interval_);
    return;
  }
  TPersistent::AssignTo(Dest);
}

// Counts a call of Ping, Send, Pong, Receive, Close or Abort (or the
// interval thread's ping or giving up, which write and close as those do)
// from its start to its return, touching only what outlives the client.
class TScWebSocketClient::TCallMark {
 public:
  TCallMark(const TScWebSocketClient* Client, std::shared_ptr<TLife> Life) : Life_(std::move(Life)) {
    ++Life_->Calls;
    tInCall.push_back(Client);
  }
  ~TCallMark() {
    tInCall.pop_back();
    --Life_->Calls;
  }
  TCallMark(const TCallMark&) = delete;
  TCallMark& operator=(const TCallMark&) = delete;

 private:
  std::shared_ptr<TLife> Life_;
};

// ---------------------------------------------------------------------------
// Interval thread: heart-beat pings and the watch-dog's reconnections.

class TScWSConnectionIntervalThread : public TThread {
  AX_CLASS(TScWSConnectionIntervalThread, TThread)
 public:
  explicit TScWSConnectionIntervalThread(TScWebSocketClient* Client)
      : TThread(true), Client_(Client), Life_(Client->Life_) {}
  ~TScWSConnectionIntervalThread() override {
    Terminate();
    WakeUp.SetEvent();
    WaitFor();
  }
  TEvent WakeUp{true, false};
  std::atomic<bool> Done{false};

  // The client is being freed by a handler that this thread raised (run on
  // it, or on the main thread while it waits), so it cannot wait for this
  // thread: a thread of its own frees this one once it has ended. From here
  // nothing of the client is touched. Terminated already.
  static void FreeWhenEnded(std::unique_ptr<TScWSConnectionIntervalThread> T) {
    T->Orphaned_ = true;
    try {
      std::thread([Left = T.get()] { delete Left; }).detach();
      (void)T.release();
    } catch (const std::system_error&) {
      // No thread to be had: the object stays, as freeing it here would
      // wait for the thread that may be waiting for this one.
      (void)T.release();
    }
  }

 protected:
  void TerminatedSet() override {
    WakeUp.SetEvent();
    if (!Orphaned_) Client_->CloseEvent_.SetEvent();
  }
  void Execute() override {
    try {
      Run();
    } catch (...) {
    }
    Done = true;
  }

 private:
  void Run() {
    constexpr int32_t kNone = 2147483647;
    uint32_t W = kInfinite;
    int32_t A = kNone;
    int32_t N = 0;
    // Whether a loss is being worked on. A flag of its own, because an
    // attempt budget without limit has the same value as no loss at all.
    bool Armed = false;
    TScWebSocketClient* C = Client_;
    // A handler this thread raises may free the client: after each call
    // that may run one, Gone says whether it did.
    // Left behind by a client freed on a thread that this one's close of
    // the connection waited for, it touches nothing of the client either.
    auto Gone = [this] { return !Life_->Alive || TScWebSocketClient::LeftBehind(*Life_); };
    while (!Terminated()) {
      WakeUp.WaitFor(W);
      WakeUp.ResetEvent();
      if (Terminated()) return;
      bool Active = false;
      if (C->HeartBeatOptions_->Enabled() && C->State() == sOpen) {
        Active = true;
        A = kNone;
        Armed = false;
        if (W == kInfinite) N = 0;
        W = 1000;
        ++N;
        const uint32_t Ping = C->LastPingTick_, Pong = C->LastPongTick_;
        const bool Answered = Pong >= Ping || (Ping > 4026531840u && Pong != 0 && Pong < 268435456u);
        if (!Answered && (NowTick() - Ping) / 1000 > uint32_t(C->HeartBeatOptions_->Timeout())) {
          try {
            // Counted as a Close of another thread: its close of the
            // connection waits for the receiving thread, where a handler
            // may be freeing the client.
            const TScWebSocketClient::TCallMark Mark(C, Life_);
            C->Reconnect_ = true;
            C->SendClose(csAbnormalClosure, std::string());
            if (!Gone()) C->ReleaseConnection();
          } catch (...) {
          }
          if (Gone()) return;
          continue;
        }
        if (N >= C->HeartBeatOptions_->Interval()) {
          if (Answered) C->LastPingTick_ = NowTick();
          N = 0;
          try {
            // Counted as a Send is: a write that fails closes the connection.
            const TScWebSocketClient::TCallMark Mark(C, Life_);
            C->WriteLocked([C](TScSecureConnection* Conn) { C->SendFrame(Conn, nullptr, 0, ftPing, true); });
          } catch (const std::exception& E) {
            if (!Gone()) C->DoAsyncError(E);
          }
          if (Gone()) return;
        }
      }
      if (C->WatchDogOptions_->Enabled() && !Terminated()) {
        // While the heart-beat runs, the watch-dog only looks whether the
        // connection was lost; waiting for that would stop the pings.
        const bool Beating = Active;
        Active = true;
        if (C->CloseEvent_.WaitFor(Beating ? 0 : kInfinite) != wrSignaled) continue;
        if (Terminated()) return;
        if (!Armed) {
          Armed = true;
          A = C->WatchDogOptions_->Attempts() > 0 ? C->WatchDogOptions_->Attempts() : kNone;
          if (C->WatchDogOptions_->Interval() < 0) {
            uint32_t R = 0;
            SecureRandomBytes(&R, sizeof(R));
            W = R % 5000 + 1;
          } else {
            W = uint32_t(C->WatchDogOptions_->Interval()) * 1000;
          }
          continue;
        }
        if (A != kNone) --A;
        try {
          if (C->State() != sOpen) C->ConnectInternal(nullptr, this);
          if (Gone()) return;
          W = kInfinite;
          A = kNone;
          Armed = false;
        } catch (const std::exception& E) {
          if (Gone()) return;
          if (C->State() == sOpen) {
            W = kInfinite;
            A = kNone;
            Armed = false;
          } else {
            C->DoAsyncError(E);
            if (Gone()) return;
            if (A <= 0) {
              if (C->OnConnectFail) C->Deliver([C] { if (C->OnConnectFail) C->OnConnectFail(C); });
              return;
            }
            if (C->WatchDogOptions_->Interval() < 0 && W < 120000) W += W / 2;
          }
        }
      }
      if (!Active) W = kInfinite;
    }
  }
  TScWebSocketClient* Client_;
  // Outlives the client: whether it is still there.
  std::shared_ptr<TScWebSocketClient::TLife> Life_;
  // Handed to a thread of its own (FreeWhenEnded).
  std::atomic<bool> Orphaned_{false};
};

// ---------------------------------------------------------------------------
// TScWebSocketClient

class TScWebSocketClient::TInCallback {
 public:
  TInCallback(TScWebSocketClient* Client, bool Reading) : Life_(Client->Life_) {
    ++Life_->InCallbacks;
    tInCallback.push_back({Client, Reading});
  }
  // The count goes last: the client may go as soon as it drops. A handler
  // may have freed the client: only the shared block is touched.
  ~TInCallback() {
    tInCallback.pop_back();
    --Life_->InCallbacks;
  }
  TInCallback(const TInCallback&) = delete;
  TInCallback& operator=(const TInCallback&) = delete;
  // A handler run in this callback freed the client: the callback returns
  // at once, touching nothing of it.
  bool ClientGone() const noexcept { return !Life_->Alive; }

 private:
  std::shared_ptr<TLife> Life_;
};

class TScWebSocketClient::TMainThreadWait {
 public:
  explicit TMainThreadWait(const std::shared_ptr<TLife>& Life) {
    if (!IsMainThread()) return;
    Life_ = Life;
    Before_ = Life_->MainWaits.exchange(true);
    TThread::CancelSynchronize(Life_->MainWaits);
  }
  // Touches only the shared block but for the reports held back meanwhile,
  // which run only while the client is alive. The outermost wait ends the
  // flag, unless the client is being destroyed (then it stays for good),
  // and runs those reports: a handler they run may free the client. While
  // an exception unwinds, they are left for the next wait's end or the
  // main thread's next wait for its frames, as the caller may still touch
  // the client.
  ~TMainThreadWait() {
    if (!Life_ || Before_) return;
    {
      std::lock_guard<std::mutex> G(Life_->HeldLock);
      if (Life_->MainWaitsForGood) return;
      Life_->MainWaits = false;
    }
    if (std::uncaught_exceptions() == 0) RunHeldReports(Life_);
  }
  TMainThreadWait(const TMainThreadWait&) = delete;
  TMainThreadWait& operator=(const TMainThreadWait&) = delete;

  // Runs Body, a whole call of the user's (Close, Abort), as one wait. The
  // reports held back meanwhile are owed however the call ends: a call that
  // fails (a write into a connection the peer reset) runs them too, once
  // the wait has ended and before its exception goes on to the caller, so
  // that no handler runs while the exception unwinds and none waits for a
  // later wait that may never come.
  template <class TBody>
  static void Around(const std::shared_ptr<TLife>& Life, TBody&& Body) {
    std::exception_ptr Failure;
    {
      const TMainThreadWait Wait(Life);
      try {
        Body();
      } catch (...) {
        Failure = std::current_exception();
      }
    }
    if (Failure) std::rethrow_exception(Failure);
  }

  // On the main thread, outside its waits: runs the reports held back for
  // it, in their order, until one frees the client (the rest are dropped
  // with it). A handler there that waits in turn has the later ones run at
  // the end of its own wait.
  static void RunHeldReports(const std::shared_ptr<TLife>& Life) {
    for (;;) {
      std::function<void()> Report;
      {
        std::lock_guard<std::mutex> G(Life->HeldLock);
        if (Life->HeldReports.empty() || Life->MainWaits || !Life->Alive || Life->Destroying) return;
        Report = std::move(Life->HeldReports.front());
        Life->HeldReports.erase(Life->HeldReports.begin());
      }
      // An exception of a handler goes nowhere: its report was made on a
      // thread that has moved on.
      try {
        (void)TScWebSocketClient::RunQueuedHandler(Life, Report);
      } catch (...) {
      }
    }
  }

 private:
  std::shared_ptr<TLife> Life_;
  bool Before_ = false;
};

TScWebSocketClient::TScWebSocketClient()
    : ResponseHeaders_(std::make_unique<TScWebHeaderCollection>()),
      Options_(std::make_unique<TScWebSocketClientOptions>(this)),
      Proxy_(std::make_unique<TScWebProxy>()),
      SSLOptions_(std::make_unique<TScSSLClientOptions>()),
      HeartBeatOptions_(std::make_unique<TScHeartBeatOptions>(this)),
      WatchDogOptions_(std::make_unique<TScWatchDogOptions>(this)) {}

TScWebSocketClient::TScWebSocketClient(const std::string& Url) : TScWebSocketClient() { RequestUri_ = Url; }

TScWebSocketClient::~TScWebSocketClient() {
  // The threads waited for below may be waiting for the main thread to run
  // a handler of this client, while the main thread waits for this one (it
  // is this thread, or it joins it): their calls are dropped from here on,
  // for good, whatever wait of the main thread ends meanwhile. A client
  // being destroyed reports nothing more there, nor what was held back.
  {
    std::lock_guard<std::mutex> G(Life_->HeldLock);
    Life_->MainWaitsForGood = true;
    Life_->MainWaits = true;
    Life_->HeldReports.clear();
  }
  TThread::CancelSynchronize(Life_->MainWaits);
  const bool Callback = OnCallbackThread();
  if (!Callback) DestroyingThread_ = std::this_thread::get_id();
  bool Locked;
  {
    // Under the connect lock: a Connect under way ends first, and every
    // later one (a handler's, the watch-dog's) sees the flag and fails.
    // Freed from a handler, the client cannot wait for a Close or Abort
    // holding the lock to leave it, as that call may be waiting for the
    // handler: it ends the connection, which ends the call's waits, and
    // waits below until the call has returned (TCallMark). A Connect of
    // another thread waits for no handler (what it drops goes to dropping
    // threads), so it is waited for here.
    std::unique_lock<TConnectLock> CL(ConnectLock_, std::defer_lock);
    if (!Callback) {
      // A Close of another thread holding the lock may wait for the peer's
      // answer up to its time-out: it is woken, and the calls behind it find
      // the client closed (none takes the lock any more but to give up).
      // Either wait sleeps on the lock.
      // The holder may also be a handler inside Connect waiting in Receive
      // on the connection it opened, for as long as its time-out (or
      // without end): that connection ends first, which ends the wait.
      if (!ConnectLock_.TryEnter()) {
        SetDestroying();
        uint32_t Gen;
        {
          std::lock_guard<TCriticalSection> G(ConnLock_);
          Gen = ConnGen_;
        }
        try {
          AbortConnectionOf(Gen, false);
        } catch (...) {
        }
        WakeAll();
        ConnectLock_.Enter();
      }
      CL = std::unique_lock<TConnectLock>(ConnectLock_, std::adopt_lock);
    } else {
      // From here a Connect, Close or Abort that a handler of a Connect on
      // another thread calls (AfterConnect) gives up instead of waiting for
      // the lock: that Connect is waited for below, and the lock's holder
      // may wait for this thread.
      SetDestroying();
      bool Released = false;
      for (;;) {
        if (ConnectLock_.TryEnter()) {
          CL = std::unique_lock<TConnectLock>(ConnectLock_, std::adopt_lock);
          break;
        }
        // The holder (a Close or Abort of another thread) may wait for the
        // connection's end, which waits for this thread: the connection
        // ends here first, and the holder's waits with it.
        if (!Released) {
          Released = true;
          try {
            ReleaseConnection();
          } catch (...) {
          }
        }
        // That Connect may be taking the old connection down, which waits
        // for this thread: the client then goes without it.
        if (!ConnectOnAnotherThread(true) || GoesWithoutOthers()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    SetDestroying();
    Locked = CL.owns_lock();
  }
  // A Connect of another thread goes on after it left the lock (its
  // AfterConnect among the rest): the client stays until it has returned,
  // also when freed off the transport's callbacks (a handler delivered
  // asynchronously). One still on its way to the lock finds the flag and
  // fails at once; it is waited for only when the lock was had here, that
  // is, when no Close or Abort that may wait for this handler holds it
  // before that Connect.
  // That Connect may wait for this thread (its AfterConnect pings, and only
  // this receiving thread reads the pong): its waits end at once, failing
  // as on a closed client.
  if (ConnectOnAnotherThread(!Locked)) {
    WakeAll();
    while (ConnectOnAnotherThread(!Locked) && !(Callback && GoesWithoutOthers()))
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  {
    std::lock_guard<TCriticalSection> G(WatchLock_);
    for (TCloseWatch& W : CloseWatches_) W.Thread.join();
    CloseWatches_.clear();
  }
  StopIntervalThread(true);
  State_ = sClosed;
  try {
    ReleaseConnection();
  } catch (...) {
  }
  // The connection is closed, which ends a write that waited on it: the
  // writer leaves the send buffer before it goes.
  { std::lock_guard<TCriticalSection> G(SendLock_); }
  // A Ping, Send, Pong, Receive, Close or Abort of another thread (freed by
  // a handler there, the client is not the caller's to free under it) fails
  // as on a closed client: the client stays until it has left, the connect
  // lock included. Such a call waits for nothing of this thread: its wait is
  // woken here, its write ended with the connection above, and a connection
  // it holds goes to a dropping thread (Retire). This thread's own calls (a
  // handler run while one waits, or run by its write's end) see that the
  // client is gone.
  // On a thread that the connection's end waits for (its receiving
  // thread, or one that thread waits for), a call whose close of the
  // connection waits for that end cannot be waited for: once only such
  // calls are left, the client goes without them (LeftBehind), and they
  // touch nothing of it from then on.
  {
    const auto Own = int32_t(std::count(tInCall.begin(), tInCall.end(), this));
    while (Life_->Calls.load() - Own > 0 && !(Callback && GoesWithoutOthers())) {
      WakeAll();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // A handler may still run on a receiving thread whose connection was
  // dropped already (by that thread itself, on the peer's close): the
  // client stays until it has returned. Freed from such a handler, it
  // cannot wait for itself.
  if (!OnCallbackThread()) {
    while (Life_->InCallbacks.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Whatever is left once the last handler has returned goes before the
    // members do: its end reports to this client.
    StopIntervalThread(true);
    try {
      ReleaseConnection();
    } catch (...) {
    }
    while (Life_->InCallbacks.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // What those threads set aside goes, each once its receiving thread has
  // ended. Freed from a handler, the client cannot wait for the dropping
  // threads, one of which may wait for this thread: they finish alone
  // (what they drop is closed already and reports to no client).
  std::vector<TScConnectionRef> Left;
  {
    std::unique_lock<std::mutex> L(Kept_->Lock);
    if (!OnCallbackThread()) Kept_->Dropped.wait(L, [this] { return Kept_->Dropping == 0; });
    Left.swap(Kept_->Left);
  }
  // Only when no thread could be had: here they may be this thread's own,
  // which must not go on it, so they are left for good.
  if (OnCallbackThread() && !Left.empty()) new std::vector<TScConnectionRef>(std::move(Left));
  EndQueuedHandlers();
  Life_->Alive = false;
  // Freed from a handler that a Connect, Close or Abort of this thread ran
  // while holding the connect lock, the client leaves the lock for that
  // call: it gives up the lock without leaving it, and a lock must not go
  // while held. A Connect in its AfterConnect has left the lock already.
  for (auto N = std::count(tHoldingConnectLock.begin(), tHoldingConnectLock.end(), this); N > 0; --N)
    ConnectLock_.Leave();
}

bool TScWebSocketClient::RunQueuedHandler(const std::shared_ptr<TLife>& Life, const std::function<void()>& Fn) {
  const TThreadID Self = GetCurrentThreadId();
  {
    std::lock_guard<std::mutex> G(Life->RunLock);
    if (Life->RunShut) return false;
    Life->Running.push_back(Self);
  }
  // Left however the handler ends; the client may be gone by then, its
  // shared block is not.
  class TRun {
   public:
    TRun(std::shared_ptr<TLife> Life, TThreadID Self) : Life_(std::move(Life)), Self_(Self) {}
    ~TRun() {
      {
        std::lock_guard<std::mutex> G(Life_->RunLock);
        Life_->Running.erase(std::find(Life_->Running.begin(), Life_->Running.end(), Self_));
      }
      Life_->RunEnded.notify_all();
    }
    TRun(const TRun&) = delete;
    TRun& operator=(const TRun&) = delete;

   private:
    const std::shared_ptr<TLife> Life_;
    const TThreadID Self_;
  } Run(Life, Self);
  Fn();
  return true;
}

void TScWebSocketClient::EndQueuedHandlers() {
  // A handler that waits for the destroying thread while it runs would
  // wait for good; one that waits in a call of this client has been woken
  // above, and its later calls fail as on a closed client.
  const TThreadID Self = GetCurrentThreadId();
  std::unique_lock<std::mutex> L(Life_->RunLock);
  Life_->RunShut = true;
  Life_->RunEnded.wait(L, [&] {
    return std::all_of(Life_->Running.begin(), Life_->Running.end(), [&](TThreadID Id) { return Id == Self; });
  });
}

void TScWebSocketClient::SetDestroying() {
  Life_->Destroying = true;
  ConnectLock_.WakeWaiters();
}

bool TScWebSocketClient::TConnectLock::TryEnter() {
  std::lock_guard<std::mutex> G(Guard_);
  if (Depth_ > 0 && Owner_ != std::this_thread::get_id()) return false;
  Owner_ = std::this_thread::get_id();
  ++Depth_;
  return true;
}

void TScWebSocketClient::TConnectLock::Enter() {
  std::unique_lock<std::mutex> G(Guard_);
  Changed_.wait(G, [this] { return Depth_ == 0 || Owner_ == std::this_thread::get_id(); });
  Owner_ = std::this_thread::get_id();
  ++Depth_;
}

bool TScWebSocketClient::TConnectLock::EnterUnless(const std::atomic<bool>& Stop) {
  std::unique_lock<std::mutex> G(Guard_);
  Changed_.wait(G, [&] { return Depth_ == 0 || Owner_ == std::this_thread::get_id() || Stop.load(); });
  if (Depth_ > 0 && Owner_ != std::this_thread::get_id()) return false;
  Owner_ = std::this_thread::get_id();
  ++Depth_;
  return true;
}

void TScWebSocketClient::TConnectLock::Leave() {
  {
    std::lock_guard<std::mutex> G(Guard_);
    if (--Depth_ > 0) return;
    Owner_ = std::thread::id();
  }
  Changed_.notify_all();
}

void TScWebSocketClient::TConnectLock::WakeWaiters() {
  // Under the guard: a waiter that has just found Stop unset is inside its
  // wait before this wakes it.
  { std::lock_guard<std::mutex> G(Guard_); }
  Changed_.notify_all();
}

void TScWebSocketClient::CheckClosed() const {
  const TScWebSocketState S = State_;
  if (S != sClosed && S != sAborted)
    throw WebSocketException("Changing an option is not allowed when the client is open");
}

void TScWebSocketClient::SetRequestUri(const std::string& V) {
  if (V == RequestUri_) return;
  CheckClosed();
  RequestUri_ = V;
}

void TScWebSocketClient::SetEventsCallMode(TScEventCallMode V) {
  if (V == EventsCallMode_) return;
  CheckClosed();
  EventsCallMode_ = V;
}

void TScWebSocketClient::TimeoutChanged() {
  TScConnectionRef C = SharedConnection();
  if (C) C->SetTimeout(Options_->ReadWriteTimeout());
  Retire(std::move(C));
}

std::string TScWebSocketClient::CloseStatusDescription() const {
  std::lock_guard<TCriticalSection> G(StateLock_);
  return CloseDescription_;
}

bool TScWebSocketClient::IsSecure() const {
  auto* Self = const_cast<TScWebSocketClient*>(this);
  TScConnectionRef C = Self->SharedConnection();
  const bool Secure = C && C->GetIsSecure();
  Self->Retire(std::move(C));
  return Secure;
}

size_t TScWebSocketClient::KeptConnections() const {
  std::lock_guard<std::mutex> G(Kept_->Lock);
  return Kept_->Dropping + Kept_->Left.size();
}

TScConnectionRef TScWebSocketClient::SharedConnection() {
  std::lock_guard<TCriticalSection> G(ConnLock_);
  return Connection_;
}

bool TScWebSocketClient::HasConnection() {
  std::lock_guard<TCriticalSection> G(ConnLock_);
  return bool(Connection_);
}

bool TScWebSocketClient::OnCallbackThread() const {
  return std::any_of(tInCallback.begin(), tInCallback.end(), [this](const TCallbackEntry& E) { return E.Client == this; });
}

bool TScWebSocketClient::ConnectOnAnotherThread(bool Holding) const {
  // This thread's own Connects (a handler run by one frees the client)
  // hold the lock already.
  const auto Own = std::count(tInConnect.begin(), tInConnect.end(), this);
  return (Holding ? Life_->Connects.load() : Life_->ConnectsEntered.load()) > Own;
}

bool TScWebSocketClient::OnReadingThread() const {
  return std::any_of(tInCallback.begin(), tInCallback.end(),
                     [this](const TCallbackEntry& E) { return E.Client == this && E.Reading; });
}

bool TScWebSocketClient::DropsHere() const {
  // Once the client is being destroyed, the thread dropping the reference
  // may be one that the destructor waits for (a Ping of another thread);
  // the destructor's own thread, off the callbacks, waits for the dropping
  // anyway and drops it itself.
  return !OnCallbackThread() && std::find(tInConnect.begin(), tInConnect.end(), this) == tInConnect.end() &&
         (!Life_->Destroying || DestroyingThread_.load() == std::this_thread::get_id());
}

bool TScWebSocketClient::Retire(TScConnectionRef Conn) {
  if (!Conn) return true;
  // The last reference waits for the connection's receiving thread to end,
  // where a handler may be freeing the client and waiting for this call.
  if (DropsHere()) return Counted([&Conn] { Conn.Reset(); });
  {
    std::lock_guard<TCriticalSection> G(ConnLock_);
    // While the client holds the connection this is not the last reference.
    if (Conn.Get() == Connection_.Get()) {
      Conn.Reset();
      return true;
    }
  }
  // This thread may be the connection's receiving thread, or one that
  // thread waits for: the reference goes to a thread of its own, which runs
  // no callback and which nothing waits for but the destructor. Each has
  // its own: one connection whose receiving thread is still busy holds up
  // no other.
  DropAside(Kept_, std::move(Conn));
  return true;
}

void TScWebSocketClient::DropAside(const std::shared_ptr<TKeptConnections>& Kept, TScConnectionRef Conn) {
  // On the heap: a thread that cannot start must not drop them here.
  auto* Refs = new std::vector<TScConnectionRef>();
  Refs->push_back(std::move(Conn));
  std::lock_guard<std::mutex> G(Kept->Lock);
  // Those that found no thread before go with this one: they wait for no
  // later thread, nor for the client to go.
  std::move(Kept->Left.begin(), Kept->Left.end(), std::back_inserter(*Refs));
  Kept->Left.clear();
  Kept->Dropping += Refs->size();
  try {
    std::thread([Kept, Refs] {
      for (;;) {
        // Each waits for its connection's receiving thread to end.
        const size_t Count = Refs->size();
        Refs->clear();
        std::lock_guard<std::mutex> G(Kept->Lock);
        Kept->Dropping -= Count;
        // Those set aside meanwhile without a thread of their own go here.
        if (Kept->Left.empty()) {
          if (Kept->Dropping == 0) Kept->Dropped.notify_all();
          break;
        }
        std::move(Kept->Left.begin(), Kept->Left.end(), std::back_inserter(*Refs));
        Kept->Left.clear();
        Kept->Dropping += Refs->size();
      }
      delete Refs;
    }).detach();
  } catch (const std::system_error&) {
    // No thread to be had: the next one set aside, a dropping thread that
    // ends, or else the destructor drops them.
    Kept->Dropping -= Refs->size();
    std::move(Refs->begin(), Refs->end(), std::back_inserter(Kept->Left));
    delete Refs;
  }
}

void TScWebSocketClient::CheckOpen(const TScSecureConnection* Conn) const {
  const TScWebSocketState S = State_;
  if ((S != sOpen && S != sCloseReceived) || !Conn || CloseGoing_)
    throw WebSocketException("The operation is not allowed when the client is closed");
}

void TScWebSocketClient::GenerateKey() {
  TBytes Raw(16, 0);
  SecureRandomBytes(Raw.data(), Raw.size());
  const TBytes B = TBase64::Encode(Raw);
  Key_.assign(B.begin(), B.end());
  ExpectedAccept_ = WebSocketAcceptValue(Key_);
}

bool TScWebSocketClient::ReadingForReceive() const {
  return std::find(tReadingForReceive.begin(), tReadingForReceive.end(), this) != tReadingForReceive.end();
}

bool TScWebSocketClient::HandlersRunHere() const {
  return EventsCallMode_ == ecDirectly ||
         (EventsCallMode_ == ecSynchronous && (IsMainThread() || MainThreadID() == 0));
}

void TScWebSocketClient::Deliver(std::function<void()> Fn, bool Kept) {
  // A handler run here, inside a Receive that a handler made, could connect
  // again and receive in turn, one level deeper for each reconnect: it runs
  // once that handler has returned, in its order.
  if (ReadingForReceive() && HandlersRunHere()) {
    DeferredHandlers_.push_back([this, Fn = std::move(Fn), Kept] { DeliverNow(Fn, Kept); });
    return;
  }
  // A report of this moment comes after those held back before it.
  if (HandlersRunHere()) {
    const std::shared_ptr<TLife> Life = Life_;
    RunHeldBackFirst();
    if (!Life->Alive) return;
  }
  DeliverNow(Fn, Kept);
}

void TScWebSocketClient::RunHeldBackFirst() {
  // Only the thread holding the connect lock for its Connect holds reports
  // back, and it alone touches them.
  if (DeferredHandlers_.empty() || ReadingForReceive() ||
      std::find(tHoldingConnectLock.begin(), tHoldingConnectLock.end(), this) == tHoldingConnectLock.end())
    return;
  RunDeferredHandlers();
}

void TScWebSocketClient::DeliverNow(const std::function<void()>& Fn, bool Kept) {
  switch (EventsCallMode_) {
    case ecDirectly:
      Fn();
      break;
    case ecSynchronous: {
      // The handler runs on the main thread for this thread, which waits
      // for it: there it counts as inside this thread's callbacks, so that
      // a Close, Abort or free it makes waits for nothing this thread
      // would have to do first.
      const bool Callback = OnCallbackThread();
      const bool Reading = OnReadingThread();
      const std::shared_ptr<TLife> Life = Life_;
      const std::function<void()> Run = [this, &Fn, Callback, Reading] {
        // Only the entry's values are kept: the handler may free the
        // client.
        if (Callback) tInCallback.push_back({this, Reading});
        try {
          Fn();
        } catch (...) {
          if (Callback) tInCallback.pop_back();
          throw;
        }
        if (Callback) tInCallback.pop_back();
      };
      while (!TThread::Synchronize(Run, Life->MainWaits)) {
        // Dropped, as the main thread waits (maybe for this thread). A
        // report of a connection's end is held back for it, to run once
        // that wait has ended, unless the client is being destroyed; a wait
        // that ended meanwhile has the call queued again.
        if (!Kept) break;
        std::lock_guard<std::mutex> G(Life->HeldLock);
        if (Life->MainWaitsForGood) break;
        if (Life->MainWaits) {
          Life->HeldReports.push_back(Fn);
          break;
        }
      }
      break;
    }
    default: {
      auto Life = Life_;
      DispatchAsyncEvent(std::make_unique<TFnEvent>([Life, Fn] {
                           if (Life->Alive) (void)RunQueuedHandler(Life, Fn);
                         }),
                         ecAsynchronous);
    }
  }
}

void TScWebSocketClient::WakeAll() {
  DataEvent_.SetEvent();
  {
    std::lock_guard<TCriticalSection> G(PingLock_);
    for (const auto& W : PingWaits_) W->Wake.SetEvent();
  }
  CloseEvent_.SetEvent();
  CloseOut_.SetEvent();
}

void TScWebSocketClient::WakePingsNotOf(uint32_t Gen) {
  std::lock_guard<TCriticalSection> G(PingLock_);
  for (const auto& W : PingWaits_)
    if (W->Gen != Gen) W->Wake.SetEvent();
}

void TScWebSocketClient::LosePingsOf(uint32_t Gen) {
  std::lock_guard<TCriticalSection> G(PingLock_);
  for (const auto& W : PingWaits_)
    if (W->Gen == Gen) W->Lost = true;
}

void TScWebSocketClient::MatchPong(const TBytes& Payload, uint32_t Gen) {
  std::lock_guard<TCriticalSection> G(PingLock_);
  for (const auto& W : PingWaits_)
    if (W->Gen == Gen && !W->Answered && W->Payload == Payload) {
      W->Answered = true;
      W->Wake.SetEvent();
      return;
    }
}

// Ends the connection's use: closes it, then drops the client's reference.
// A thread inside the transport's callbacks (its own receiving thread
// among them) only closes: the transport it runs on must outlive it, so
// the reference is dropped later by another thread (Retire), whose close
// of the transport waits for the receiving thread to end first.
void TScWebSocketClient::ReleaseConnection(const uint32_t* OnlyGen) {
  // The close below may wait for the receiving thread to end.
  const TMainThreadWait MainWait(Life_);
  TScConnectionRef C;
  std::shared_ptr<std::atomic<bool>> Reported;
  uint32_t Gen = 0;
  {
    std::lock_guard<TCriticalSection> G(ConnLock_);
    if (OnlyGen && *OnlyGen != ConnGen_) return;
    C = Connection_;
    Connection_.Reset();
    if (C) {
      Reported = ConnEndReported_;
      Gen = ConnGen_++;
    }
    // With the generation: a Connect that begins later resets the events
    // after this, so the wake-up never reaches its session.
    WakeAll();
  }
  if (C) {
    // The close reports the disconnect, whose handler may free the client.
    const std::shared_ptr<TLife> Life = Life_;
    const std::shared_ptr<TKeptConnections> Kept = Kept_;
    const bool Callback = OnCallbackThread();
    // Left behind, this thread's close has waited for the receiving thread
    // to end: the last reference goes here.
    if (!CloseCounted(C.Get())) return;
    if (!Life->Alive) {
      if (Callback) DropAside(Kept, std::move(C));
      return;
    }
    // A transport that ended before the client took the connection over
    // (while the handshake's answer was read) reported that end to nobody,
    // and the close above found nothing to end: the end is reported here,
    // once, as the transport would have. Its handler may free the client.
    if (Reported && !Reported->exchange(true)) {
      DoConnectionClosed(C.Get(), Gen);
      if (!Life->Alive) {
        if (Callback) DropAside(Kept, std::move(C));
        return;
      }
    }
    if (!Callback) {
      // Taking the receive handler off the connection waits for a receiving
      // thread inside it, and dropping what may be the last reference waits
      // for that thread to end: a handler there may be freeing the client
      // and waiting for this call, so both steps are counted as the close
      // is, and touch only the connection.
      const bool Here = DropsHere();
      if (!Counted([&] {
            C->SetOnAsyncReceive(TMethod<void(TObject*)>());
            if (Here) C.Reset();
          }))
        return;
      if (Here) return;
    }
  }
  Retire(std::move(C));
}

bool TScWebSocketClient::CloseCounted(TScSecureConnection* Conn) {
  return Counted([Conn] { CloseConnection(Conn); });
}

bool TScWebSocketClient::Counted(const std::function<void()>& Step) {
  const std::shared_ptr<TLife> Life = Life_;
  // A Connect taking the old connection down is counted as a call is.
  const bool InCall = std::find(tInCall.begin(), tInCall.end(), this) != tInCall.end() ||
                      std::find(tInConnect.begin(), tInConnect.end(), this) != tInConnect.end();
  if (OnCallbackThread() || !InCall) {
    Step();
    return true;
  }
  const TThreadID Self = GetCurrentThreadId();
  {
    std::lock_guard<std::mutex> G(Life->ReleaseLock);
    Life->Releasing.push_back(Self);
  }
  tReleasing.push_back(this);
  auto Done = [&Life, Self] {
    tReleasing.pop_back();
    std::lock_guard<std::mutex> G(Life->ReleaseLock);
    Life->Releasing.erase(std::find(Life->Releasing.begin(), Life->Releasing.end(), Self));
    return !Life->LeftBehind;
  };
  try {
    Step();
  } catch (...) {
    Done();
    throw;
  }
  return Done();
}

bool TScWebSocketClient::LeftBehind(TLife& Life) {
  std::lock_guard<std::mutex> G(Life.ReleaseLock);
  return Life.LeftBehind;
}

bool TScWebSocketClient::GoesWithoutOthers() {
  // The calls and Connects of this thread, and the steps they count, are no
  // other thread's.
  const auto OwnCalls = int32_t(std::count(tInCall.begin(), tInCall.end(), this));
  const auto OwnConnects = int32_t(std::count(tInConnect.begin(), tInConnect.end(), this));
  const auto OwnReleasing = int32_t(std::count(tReleasing.begin(), tReleasing.end(), this));
  std::lock_guard<std::mutex> G(Life_->ReleaseLock);
  if (Life_->LeftBehind) return true;
  const int32_t Others = Life_->Calls.load() - OwnCalls + Life_->ConnectsEntered.load() - OwnConnects;
  if (Others > 0 && Others <= int32_t(Life_->Releasing.size()) - OwnReleasing) Life_->LeftBehind = true;
  return Life_->LeftBehind;
}

bool TScWebSocketClient::GoesWithout(TThreadID Id) {
  if (!GoesWithoutOthers()) return false;
  std::lock_guard<std::mutex> G(Life_->ReleaseLock);
  return std::find(Life_->Releasing.begin(), Life_->Releasing.end(), Id) != Life_->Releasing.end();
}

void TScWebSocketClient::StopIntervalThread(bool Wait) {
  if (!Wait) {
    if (IntervalThread_) IntervalThread_->Terminate();
    return;
  }
  // Taken out under the state lock, under which the receiving threads and
  // Close and Abort reach the thread; joined outside it, as the thread
  // itself takes that lock.
  std::unique_ptr<TScWSConnectionIntervalThread> T;
  {
    std::lock_guard<TCriticalSection> G(StateLock_);
    if (!IntervalThread_) return;
    IntervalThread_->Terminate();
    // A handler that the thread raised runs here (on the thread itself, or
    // on the main thread while the thread waits for it): the thread cannot
    // be waited for. Once the client is going, it is let go to end alone.
    const TThreadID Id = IntervalThread_->ThreadID();
    if (Id == GetCurrentThreadId() || TThread::RunningCallOf(Id)) {
      if (Life_->Destroying) TScWSConnectionIntervalThread::FreeWhenEnded(std::move(IntervalThread_));
      return;
    }
    T = std::move(IntervalThread_);
  }
  // Its close of the connection (or the steps around it) may wait for this
  // very thread: it is counted as a Close of another thread is, and once the
  // client goes without it, it is let go instead of waited for.
  if (OnCallbackThread()) {
    const TThreadID Id = T->ThreadID();
    // A thread terminated before it ran its body ends without setting Done:
    // its end is seen as the thread's own, and one never started has none.
    while (T->Started() && !T->Done && !T->Finished()) {
      if (GoesWithout(Id)) {
        TScWSConnectionIntervalThread::FreeWhenEnded(std::move(T));
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  T.reset();
}

void TScWebSocketClient::Connect(const std::string& Url, TScCancellationToken* Token) {
  SetRequestUri(Url);
  Connect(Token);
}

// A caller's header may not stand beside the handshake's own, nor beside one
// the HTTP request writes from its properties: a second Host or Sec-WebSocket-Key,
// or a body length on the GET, would let a server or proxy read the request
// as another.
void TScWebSocketClient::CheckRequestHeaders() const {
  static const char* const kHandshake[] = {"Origin", "Sec-WebSocket-Key", "Sec-WebSocket-Version",
                                           "Sec-WebSocket-Protocol", "Sec-WebSocket-Extensions"};
  const TScWebHeaderCollection& Headers = *Options_->RequestHeaders();
  for (int32_t I = 0; I < Headers.Count(); ++I) {
    const std::string& Name = Headers.GetKey(I);
    if (TScWebRequestHeaderCollection::IsProtectedName(Name) ||
        std::any_of(std::begin(kHandshake), std::end(kHandshake), [&](const char* H) { return SameText(Name, H); }))
      throw WebSocketException(TScWebRequestHeaderCollection::ProtectedNameMessage(Name));
  }
}

void TScWebSocketClient::Connect(TScCancellationToken* Token) { ConnectInternal(Token, nullptr); }

void TScWebSocketClient::ConnectInternal(TScCancellationToken* Token, TScWSConnectionIntervalThread* By) {
  // Declared first: on a way out that ran no reports held for this call,
  // they run once the lock has been left.
  TOpeningSession Opening(this);
  {
    // A handler there may free the client.
    const std::shared_ptr<TLife> Life = Life_;
    RunEndsBeforeConnect();
    if (!Life->Alive) throw WebSocketException("The operation is not allowed when the client is closed");
  }
  // Counts this call as inside Connect from its start, and as holding the
  // connect lock from taking it, to its return (after the lock is left,
  // when an exception leaves it too), touching only what outlives the
  // client.
  class TConnectMark {
   public:
    TConnectMark(std::shared_ptr<TLife> Life, const TScWebSocketClient* Client)
        : Life_(std::move(Life)), Client_(Client) {
      ++Life_->ConnectsEntered;
      tInConnect.push_back(Client_);
    }
    ~TConnectMark() {
      LeftLock();
      if (Holding_) --Life_->Connects;
      tInConnect.erase(std::find(tInConnect.begin(), tInConnect.end(), Client_));
      --Life_->ConnectsEntered;
    }
    TConnectMark(const TConnectMark&) = delete;
    TConnectMark& operator=(const TConnectMark&) = delete;
    void Hold() {
      ++Life_->Connects;
      Holding_ = true;
      tHoldingConnectLock.push_back(Client_);
      HoldsLock_ = true;
    }
    // The connect lock is left (or went with the client).
    void LeftLock() {
      if (!HoldsLock_) return;
      HoldsLock_ = false;
      tHoldingConnectLock.erase(std::find(tHoldingConnectLock.begin(), tHoldingConnectLock.end(), Client_));
    }

   private:
    std::shared_ptr<TLife> Life_;
    const TScWebSocketClient* Client_;
    bool Holding_ = false;
    bool HoldsLock_ = false;
  } Mark(Life_, this);
  const bool FromIntervalThread = By != nullptr;
  // Reading the frames that came with the handshake answer ends at the
  // time-out counted from here.
  const int64_t Started = int64_t(GetTickCount64());
  const int32_t TimeoutMs = Options_->TimeoutMs();
  if (RequestUri_.empty()) throw WebSocketException("The RequestUri cannot be empty");
  CheckRequestHeaders();
  if (EventsCallMode_ == ecAsynchronous) StartAsyncEventProcessor();
  // A thread inside the transport's callbacks does not wait for the
  // connect lock: its holder (a Close or Abort of another thread) may be
  // waiting for this thread.
  std::unique_lock<TConnectLock> CL;
  if (!OnCallbackThread()) {
    // This call is counted in tInConnect already.
    CL = LockUnlessDestroyed();
    if (!CL.owns_lock()) throw WebSocketException("The operation is not allowed when the client is closed");
  } else if (TryConnectLockOnCallbackThread()) {
    CL = std::unique_lock<TConnectLock>(ConnectLock_, std::adopt_lock);
  } else {
    throw WebSocketException("The operation is not allowed when the client is open");
  }
  Mark.Hold();
  // A handler run below may free the client.
  const std::shared_ptr<TLife> Life = Life_;
  // A handler that reconnects on frames read below runs a Connect nested
  // in this one, on this thread: only the outermost leaves the lock. The
  // count is the client's: once a handler has freed the client (its
  // destructor marks Life), it is neither read nor written.
  class TNesting {
   public:
    TNesting(int32_t& Depth, std::shared_ptr<TLife> Life) : Depth_(Depth), Life_(std::move(Life)) { ++Depth_; }
    ~TNesting() { Leave(); }
    TNesting(const TNesting&) = delete;
    TNesting& operator=(const TNesting&) = delete;
    // True when no frame of this thread holds the lock any more; false once
    // the client is gone.
    bool Leave() {
      if (!Life_->Alive || LeftBehind(*Life_)) return false;
      if (!Left_) {
        Left_ = true;
        --Depth_;
      }
      return Depth_ == 0;
    }

   private:
    int32_t& Depth_;
    const std::shared_ptr<TLife> Life_;
    bool Left_ = false;
  } Nesting(ConnectNesting_, Life);
  // A handler connecting again has the reports it held back run first: they
  // are about the connection this call replaces, and come before what it
  // reports itself. A handler there may free the client.
  RunHeldBackFirst();
  if (!Life->Alive) {
    (void)CL.release();
    throw WebSocketException("The operation is not allowed when the client is closed");
  }
  // A Close or Abort stopped the watch-dog while its attempt waited, or
  // the client is being destroyed.
  if (By && (By->Terminated() || Life_->Destroying)) return;
  if (Life_->Destroying) throw WebSocketException("The operation is not allowed when the client is closed");
  // The connect lock is held by a Close or Abort only on this thread (it is
  // had here): a disconnect handler run inside that call connects while
  // the caller ends the session, as on any other thread while Close runs.
  if (Life_->Closings > 0) throw WebSocketException("The operation is not allowed when the client is open");
  {
    std::lock_guard<TCriticalSection> G(StateLock_);
    const TScWebSocketState S = State_;
    if (S != sClosed && S != sAborted) throw WebSocketException("The operation is not allowed when the client is open");
    PendingError_.reset();
  }
  ReleaseConnection();
  // Left behind by a client freed on the receiving thread while this call
  // took the old connection down, or freed by the disconnect handler that
  // the close ran here (it left the lock then): nothing of the client is
  // touched any more; the connect lock outlives it.
  if (LeftBehind(*Life)) throw WebSocketException("The operation is not allowed when the client is closed");
  if (!Life->Alive) {
    (void)CL.release();
    throw WebSocketException("The operation is not allowed when the client is closed");
  }
  uint32_t SessionGen;
  {
    // A session of its own: an end reported, or an Abort asked, for a
    // connection let go before this point leaves it alone (both look at
    // the generation under this lock), and the wake-ups given before are
    // taken back.
    std::lock_guard<TCriticalSection> G(ConnLock_);
    SessionGen = ++ConnGen_;
    State_ = sConnecting;
    CloseEvent_.ResetEvent();
    CloseOut_.ResetEvent();
    DataEvent_.ResetEvent();
  }
  // The new connection: dropped once the lock is left (its receiving
  // thread may then be waited for).
  TScConnectionRef C;
  // Whether this call reads its answer's frames as the outermost reader
  // on this thread (THandOver).
  bool ReadsAnswer = false;
  try {
    Opening.Begin();
    Reconnect_ = false;
    CloseGoing_ = false;
    {
      std::lock_guard<TCriticalSection> G(QueueLock_);
      Frames_.clear();
      ControlQueue_.clear();
      ReceiveFault_ = nullptr;
    }
    ResponseHeaders_->Clear();
    CloseCode_ = 0;
    {
      std::lock_guard<TCriticalSection> G(StateLock_);
      CloseDescription_.clear();
    }
    AcceptedExtensions_.clear();
    AcceptedSubProtocol_.clear();
    LastFrameFinal_ = true;
    ReceivingFragmented_ = false;
    ReadPos_ = Filled_ = 0;
    if (BeforeConnect) BeforeConnect(this);
    if (!FromIntervalThread || Key_.empty()) GenerateKey();
    if (HeartBeatOptions_->Enabled() || WatchDogOptions_->Enabled()) {
      std::unique_ptr<TScWSConnectionIntervalThread> Ended;
      std::lock_guard<TCriticalSection> G(StateLock_);
      if (IntervalThread_ && IntervalThread_->Done && !FromIntervalThread) Ended = std::move(IntervalThread_);
      if (!IntervalThread_) {
        IntervalThread_ = std::make_unique<TScWSConnectionIntervalThread>(this);
        IntervalThread_->AfterConstruction();
        IntervalThread_->Start();
      }
      LastPingTick_ = 0;
      LastPongTick_ = 0;
    }
    TScHttpWebRequest R(RequestUri_);
    R.SetReadWriteTimeout(Options_->ReadWriteTimeout());
    R.Credentials()->Assign(Options_->Credentials());
    R.Credentials()->Token = Options_->Credentials()->Token;
    R.Proxy()->Assign(Proxy_.get());
    R.SSLOptions()->Assign(*SSLOptions_);
    R.IPVersion = Options_->IPVersion();
    for (const std::string& C : TScHttpParser::SplitValues(Options_->Cookies(), ';'))
      if (!C.empty()) R.Cookies()->Add(C);
    R.UserAgent = Options_->UserAgent();
    R.Headers()->OnCheckNewStrValue = [](const std::string&, const std::string&) {};
    R.Headers()->AddList(*Options_->RequestHeaders());
    R.Upgrade = "websocket";
    R.SetConnection("Upgrade");
    if (!Options_->Origin().empty()) R.Headers()->Add("Origin", Options_->Origin());
    R.Headers()->Add("Sec-WebSocket-Key", Key_);
    if (!Options_->SubProtocols().empty()) R.Headers()->Add("Sec-WebSocket-Protocol", Options_->SubProtocols());
    R.Headers()->Add("Sec-WebSocket-Version", "13");
    if (!Options_->Extensions().empty()) R.Headers()->Add("Sec-WebSocket-Extensions", Options_->Extensions());
    auto Resp = R.GetResponse(Token);
    if (Resp->StatusCodeNumber() != 101) throw WebSocketException("WebSocket protocol is not used by the server");
    auto Check = [&](const char* Name, const std::function<bool(const std::string&)>& Ok) {
      std::string V;
      if (!Resp->Headers()->TryGetValue(Name, V))
        throw WebSocketException(Format("\"%s\" header field is not found", {std::string(Name)}));
      if (!Ok(V)) throw WebSocketException(Format("\"%s\" header field is incorrect", {std::string(Name)}));
    };
    Check("Upgrade", [](const std::string& V) { return SameText(V, "websocket"); });
    Check("Connection", [](const std::string& V) { return TScHttpParser::ListContains("Upgrade", V); });
    // The accept value is a Base64 digest: it must match byte for byte.
    Check("Sec-WebSocket-Accept", [this](const std::string& V) { return V == ExpectedAccept_; });
    std::string V;
    if (Resp->Headers()->TryGetValue("Sec-WebSocket-Extensions", V)) {
      AcceptedExtensions_ = V;
      if (!TScHttpParser::ListContains(V, Options_->Extensions()))
        throw WebSocketException("\"Sec-WebSocket-Extensions\" header field is incorrect");
    }
    if (Resp->Headers()->TryGetValue("Sec-WebSocket-Protocol", V)) {
      AcceptedSubProtocol_ = V;
      if (Options_->SubProtocols().empty() || !TScHttpParser::ListContains(V, Options_->SubProtocols()))
        throw WebSocketException("\"Sec-WebSocket-Protocol\" header field is incorrect");
    }
    ResponseHeaders_->AddList(*Resp->Headers());
    TScConnectionRef Old;
    uint32_t Gen;
    const auto Reported = std::make_shared<std::atomic<bool>>(false);
    {
      // The connection is installed and the client opened in one step,
      // under the locks an Abort of another thread takes: such an Abort
      // either finds the client open with this connection and ends it, or
      // came before, while the handshake ran, and moved the session on;
      // the client is then left aborted, never open without a connection.
      std::lock_guard<TCriticalSection> S(StateLock_);
      std::lock_guard<TCriticalSection> G(ConnLock_);
      // A Close or Abort stopped the watch-dog while its attempt ran, or an
      // Abort ended this session during its handshake: it leaves no
      // connection behind (the response closes this one).
      if ((By && By->Terminated()) || ConnGen_ != SessionGen)
        throw WebSocketException("The operation is not allowed when the client is closed");
      Old = Connection_;
      Connection_ = TScHttpWebResponseHelper::TakeSecureConnection(Resp.get());
      Gen = ++ConnGen_;
      ConnEndReported_ = Reported;
      C = Connection_;
      State_ = sOpen;
    }
    // No pong of an earlier connection can come any more: the Pings that
    // wait for one end now, whatever their time-out.
    WakePingsNotOf(Gen);
    Retire(std::move(Old));
    Resp.reset();
    // A call left behind by a client freed meanwhile closes the connection
    // once the client is gone: its report then reaches no client.
    C->SetAfterDisconnect(TMethod<void(TObject*)>(
        [this, Life, Gen, Reported](TObject* Sender) {
          if (Life->Alive && !Reported->exchange(true)) DoConnectionClosed(Sender, Gen);
        },
        this));
    // Frames that came with the handshake answer are read here, before the
    // receiving thread starts, so that only one thread ever reads frames.
    // Once the time-out of this call has passed, only what the connection
    // holds already is read: a peer that keeps sending is left to the
    // receiving thread.
    // A handler run there may connect again; that Connect runs inside this
    // one. Were it to read its own answer's frames, the next handler's
    // Connect would run inside it, and so on: a peer that ends every
    // session in the same write as its answer would deepen the stack (and
    // the connections its frames hold) with each reconnect until it
    // overflows. So that Connect leaves those frames to this call, which
    // reads them once the handler has returned, with a deadline of their
    // own, connection after connection, without going deeper.
    const bool AnswerFrames = C->ReadEnd() > C->ReadPos();
    if (AnswerFrames && AnswerFramesLeft_) {
      // A handler of another Connect's reading runs this one: a connection
      // left there before by the same handler is no longer the client's.
      Retire(std::exchange(*AnswerFramesLeft_, C));
    } else {
      // Sets the deadline and the place for connections left by inner
      // Connects while the frames are read; a handler may have freed the
      // client by the end.
      class TAnswerReading {
       public:
        TAnswerReading(TScWebSocketClient& Client, int64_t Deadline, TScConnectionRef& Left,
                       std::shared_ptr<TLife> Life)
            : Client_(Client), Before_(Client.ReadDeadline_.exchange(Deadline)), Life_(std::move(Life)) {
          Client_.AnswerFramesLeft_ = &Left;
        }
        ~TAnswerReading() {
          if (!Life_->Alive) return;
          Client_.ReadDeadline_ = Before_;
          Client_.AnswerFramesLeft_ = nullptr;
        }
        TAnswerReading(const TAnswerReading&) = delete;
        TAnswerReading& operator=(const TAnswerReading&) = delete;

       private:
        TScWebSocketClient& Client_;
        const int64_t Before_;
        const std::shared_ptr<TLife> Life_;
      };
      // Reports of a connection's end handed to this thread while it reads
      // (HandReportOver) run here, the last of them once the reading is
      // over, also when it ends by an exception; a handler there may free
      // the client.
      class THandOver {
       public:
        THandOver(TScWebSocketClient& Client, std::shared_ptr<TLife> Life, bool& Outer)
            : Client_(Client), Life_(std::move(Life)), Outer_(Outer) {
          std::lock_guard<std::mutex> G(Client_.HandOverLock_);
          Outer_ = Client_.AnswerReader_ == std::thread::id();
          if (Outer_) Client_.AnswerReader_ = std::this_thread::get_id();
        }
        // A reading that ends by an exception leaves the reports to the
        // call's clean-up, which runs them once the client is aborted.
        ~THandOver() {
          if (!Outer_ || !Life_->Alive || std::uncaught_exceptions() > Unwinding_) return;
          try {
            Client_.RunHandedReports(true);
          } catch (...) {
          }
        }
        THandOver(const THandOver&) = delete;
        THandOver& operator=(const THandOver&) = delete;

       private:
        TScWebSocketClient& Client_;
        const std::shared_ptr<TLife> Life_;
        bool& Outer_;
        const int Unwinding_ = std::uncaught_exceptions();
      } HandOver(*this, Life, ReadsAnswer);
      TScConnectionRef Reading = C;
      int64_t ReadFrom = Started;
      bool Read = AnswerFrames;
      // Whether the end of a transport found ended has been read here.
      bool EndRead = false;
      for (;;) {
        TScConnectionRef Left;
        if (Read) {
          const TAnswerReading In(*this, TimeoutMs < 0 ? kNoDeadline : ReadFrom + int64_t(TimeoutMs), Left, Life);
          DoDataReceived(nullptr);
          // Connects of the handlers that a handler's Receive held back
          // leave their connections here too, as do those of the reports
          // handed over meanwhile; a handler of the frames just read may
          // have freed the client.
          if (Life->Alive) RunDeferredHandlers();
          if (Life->Alive) RunHandedReports(false);
        }
        if (!Life->Alive) {
          // A handler there freed the client, its locks with it: nothing of
          // it is touched on the way out.
          (void)CL.release();
          throw WebSocketException("The operation is not allowed when the client is closed");
        }
        // A handler there may have dropped or replaced the connection: a
        // receiving thread only for one the client still holds; one that an
        // inner Connect left with its answer's frames is read first.
        bool Held, LeftHeld;
        uint32_t ReadingGen;
        {
          std::lock_guard<TCriticalSection> G(ConnLock_);
          Held = Connection_.Get() == Reading.Get();
          LeftHeld = Left && Connection_.Get() == Left.Get();
          ReadingGen = ConnGen_;
        }
        if (LeftHeld) {
          Retire(std::exchange(Reading, std::move(Left)));
          ReadFrom = int64_t(GetTickCount64());
          Read = true;
          continue;
        }
        Retire(std::move(Left));
        if (Held && !EndRead && Reading->TransportEnded()) {
          // The transport ended before its receiving thread was set, maybe
          // before the client took it over (that end reached no handler of
          // the client): no receiving thread would ever read on. What it
          // left is read here, and its end ends the session.
          EndRead = true;
          Read = true;
          continue;
        }
        if (Held) {
          // From here this call holds the connect lock only to return.
          FinishingConnect_ = std::this_thread::get_id();
          // Its receiving thread reads it only while it is the client's.
          Reading->SetOnAsyncReceive(TMethod<void(TObject*)>(
              [this, ReadingGen](TObject*) { DoDataReceived(&ReadingGen); }, this));
        }
        break;
      }
      Retire(std::move(Reading));
    }
  } catch (...) {
    // A Connect that fails reports no session: the ends held for it run
    // here, as they came.
    Opening.End();
    if (!Life->Alive) throw;
    if (Nesting.Leave()) EndFinishingConnect();
    State_ = sAborted;
    Retire(std::move(C));
    if (ReadsAnswer) {
      try {
        RunHandedReports(true);
      } catch (...) {
      }
      if (!Life->Alive) throw;
    }
    try {
      RunEndsAfterConnect();
    } catch (...) {
    }
    if (!Life->Alive) throw;
    throw;
  }
  // The last report handed over ran as the reading ended; its handler may
  // have freed the client: nothing of it is touched on the way out.
  if (!Life->Alive) {
    (void)CL.release();
    throw WebSocketException("The operation is not allowed when the client is closed");
  }
  {
    std::lock_guard<TCriticalSection> G(StateLock_);
    if (HeartBeatOptions_->Enabled() && IntervalThread_) IntervalThread_->WakeUp.SetEvent();
  }
  const bool Outermost = Nesting.Leave();
  Mark.LeftLock();
  CL.unlock();
  if (Outermost) EndFinishingConnect();
  Retire(std::move(C));
  Opening.End();
  if (AfterConnect) AfterConnect(this);
  // Then the ends of sessions reported meanwhile on this thread (this one's
  // among them); their handlers may free the client.
  RunEndsAfterConnect();
}

bool TScWebSocketClient::TryConnectLockOnCallbackThread() {
  // A Connect that has started its connection's reading holds the lock
  // only to return, waiting for no thread: the new connection may end, and
  // its disconnect handler connect again, before that Connect has left.
  // That handler waits for it; for any other holder it gives up at once.
  // A try that fails while a finishing Connect holds the lock, followed by
  // a look at the mark after that Connect has left and cleared it, finds no
  // mark: the count of cleared marks tells that case from another holder,
  // and the lock is tried again.
  for (;;) {
    const uint32_t Ended = FinishedConnects_.load();
    if (ConnectLock_.TryEnter()) return true;
    const std::thread::id Finishing = FinishingConnect_.load();
    if (Finishing == std::this_thread::get_id()) return false;
    if (Finishing == std::thread::id()) {
      if (FinishedConnects_.load() == Ended) return false;
      continue;
    }
    std::this_thread::yield();
  }
}

void TScWebSocketClient::EndFinishingConnect() {
  // Another Connect may have taken the lock and marked itself meanwhile.
  // The count goes up before the mark is cleared: whoever sees the mark
  // cleared sees the count changed too.
  std::thread::id Self = std::this_thread::get_id();
  if (FinishingConnect_.load() != Self) return;
  ++FinishedConnects_;
  FinishingConnect_.compare_exchange_strong(Self, std::thread::id());
}

// ---- Framing ----------------------------------------------------------------

const TBytes& TScWebSocketClient::BuildFrame(const uint8_t* Data, int32_t Count, TScWebSocketFrameType Type,
                                             bool Final) {
  const int32_t LenBytes = Count > 65535 ? 8 : Count > 125 ? 2 : 0;
  const size_t Need = size_t(2 + LenBytes + 4) + size_t(Count);
  if (SendBuffer_.size() < Need) SendBuffer_.resize(Need);
  uint8_t* P = SendBuffer_.data();
  size_t I = 0;
  P[I++] = uint8_t(FrameTypeOpcode(Type) | (Final ? 0x80 : 0));
  if (LenBytes == 0) {
    P[I++] = uint8_t(0x80 | Count);
  } else if (LenBytes == 2) {
    P[I++] = 0x80 | 126;
    P[I++] = uint8_t(Count >> 8);
    P[I++] = uint8_t(Count);
  } else {
    P[I++] = 0x80 | 127;
    for (int K = 0; K < 4; ++K) P[I++] = 0;
    for (int K = 3; K >= 0; --K) P[I++] = uint8_t(uint32_t(Count) >> (8 * K));
  }
  uint8_t Key[4];
  SecureRandomBytes(Key, 4);
  std::memcpy(P + I, Key, 4);
  I += 4;
  int32_t J = 0;
  uint32_t Key32;
  std::memcpy(&Key32, Key, 4);
  for (; J + 4 <= Count; J += 4) {
    uint32_t W;
    std::memcpy(&W, Data + J, 4);
    W ^= Key32;
    std::memcpy(P + I + size_t(J), &W, 4);
  }
  for (; J < Count; ++J) P[I + size_t(J)] = Data[J] ^ Key[J & 3];
  SendCount_ = int32_t(I) + Count;
  return SendBuffer_;
}

void TScWebSocketClient::WriteFrame(TScSecureConnection* Conn) {
  try {
    Conn->Write(SendBuffer_, 0, SendCount_);
  } catch (...) {
    FrameCut_ = true;
    throw;
  }
}

void TScWebSocketClient::SendFrame(TScSecureConnection* Conn, const uint8_t* Data, int32_t Count,
                                   TScWebSocketFrameType Type, bool EndOfMessage) {
  CheckOpen(Conn);
  if (!Data && Count > 0) throw WebSocketException("Invalid input argument: Data");
  if (Type >= ftClose) {
    BuildFrame(Data, Count, Type, true);
    WriteFrame(Conn);
    return;
  }
  if (Type == ftContinue) throw WebSocketException("Invalid input argument: FrameType");
  if (LastFrameFinal_) {
    SendingType_ = Type;
  } else {
    if (Type != SendingType_) throw WebSocketException("The MessageType argument is not equal to the previous value");
    Type = ftContinue;
  }
  LastFrameFinal_ = EndOfMessage;
  int32_t Off = 0;
  do {
    const uint32_t Max = Options_->MaxFragmentSize;
    const int32_t Left = Count - Off;
    int32_t N = Left;
    bool Final = EndOfMessage;
    if (Max > 0 && int64_t(Max) < Left) {
      N = int32_t(Max);
      Final = false;
    }
    BuildFrame(Data ? Data + Off : nullptr, N, Type, Final);
    WriteFrame(Conn);
    Off += N;
    Type = ftContinue;
  } while (Off < Count);
}

void TScWebSocketClient::Send(const TBytes& Buffer, int32_t Offset, int32_t Count, TScWebSocketMessageType Type,
                              bool EndOfMessage) {
  TScWebSocketFrameType FT;
  if (Type == mtBinary) FT = ftBinary;
  else if (Type == mtText) FT = ftText;
  else if (Type == mtClose) throw WebSocketException("Use the Close method to send the close message");
  else throw WebSocketException("Invalid input argument: MessageType");
  CheckBufferRange(Buffer.size(), Offset, Count);
  CallerWrite([&](TScSecureConnection* Conn) {
    SendFrame(Conn, Buffer.empty() ? nullptr : Buffer.data() + Offset, Count, FT, EndOfMessage);
  });
}

void TScWebSocketClient::CallerWrite(const std::function<void(TScSecureConnection*)>& Write) {
  // A handler on another thread may free the client while the write waits
  // on the peer or for the send lock: the destructor ends the connection,
  // which ends the write, and waits until this call has left (TCallMark).
  // A disconnect handler run by the write's end may free it too.
  const std::shared_ptr<TLife> Life = Life_;
  const TCallMark Mark(this, Life);
  // Whether the write failed on a connection that another thread had let go
  // (an Abort or Close dropped it, a Connect replaced it): seen when the
  // write fails, before its own end runs any handler.
  const uint32_t Gen = ConnGen_;
  bool LetGo = false;
  try {
    WriteLocked([&](TScSecureConnection* Conn) {
      try {
        Write(Conn);
      } catch (const WebSocketException&) {
        throw;
      } catch (...) {
        LetGo = Gen != ConnGen_;
        throw;
      }
    });
  } catch (...) {
    // The write failed because the client let its connection go, not
    // because the transport did. Freed by another thread, which waits for
    // this call, likewise. Freed here, by the handler of the write's own
    // failure, the client is gone already and the failure stands.
    if (LetGo || (Life->Destroying && (Life->Alive || LeftBehind(*Life))))
      throw WebSocketException("The operation is not allowed when the client is closed");
    throw;
  }
}

void TScWebSocketClient::Send(const std::string& Text) {
  const TBytes B(Text.begin(), Text.end());
  Send(B, 0, int32_t(B.size()), mtText, true);
}

bool TScWebSocketClient::EnsureBuffered(int32_t Count) {
  // Count comes from a peer's header: the buffer grows only as bytes arrive
  // (at most doubling), so a header that announces 2 GB and sends nothing
  // costs nothing. The caller keeps ReadPos_ + Count within int32_t.
  const int64_t Need = int64_t(ReadPos_) + Count;
  while (int64_t(Filled_) < Need) {
    if (!ReadConn_) return false;
    if (ReadConn_->ReadEnd() <= ReadConn_->ReadPos() && (!MayReadTransport() || !ReadConn_->WaitForData(0))) {
      // A transport that has ended brings no more bytes: a frame it cut
      // short (or the close frame it never sent) is the end of the session,
      // not a frame still on its way, which nobody would ever read on.
      if (ReadConn_->TransportEnded()) RaiseConnectionEnded();
      return false;
    }
    if (size_t(Filled_) == ReceiveBuffer_.size()) {
      const int64_t Size = int64_t(ReceiveBuffer_.size());
      ReceiveBuffer_.resize(size_t(std::min<int64_t>(Need, std::max<int64_t>(2 * Size, Size + 2048))));
    }
    // Bytes the connection already holds are taken alone: a read that went
    // on to the transport could wait for more than has arrived.
    const int32_t Room = int32_t(ReceiveBuffer_.size()) - Filled_;
    const int32_t N = ReadConn_->ReadEnd() > ReadConn_->ReadPos()
                          ? ReadConn_->ReadFromBuffer(&ReceiveBuffer_, Filled_, Room)
                          : ReadConn_->ReadNoWait(&ReceiveBuffer_, Filled_, Room);
    if (N <= 0) RaiseConnectionEnded();
    Filled_ += N;
  }
  return true;
}

// The peer must end a session with a close frame; a transport that ends
// first is an abnormal loss, reported in this client's own exception class so
// that callers catch every receiving fault alike. An orderly end (the peer
// shut TCP down) is no forced close: the transport's text is added only when
// it recorded a failure of its own (a reset, a TLS alert).
void TScWebSocketClient::RaiseConnectionEnded() {
  const std::string Message = "The connection was closed without a close frame";
  try {
    ReadConn_->RaiseLastError();
  } catch (const SocketException& E) {
    if (E.ErrorCode == 0) throw WebSocketException(Message, csAbnormalClosure);
    throw WebSocketException(Message + ": " + E.Message(), csAbnormalClosure);
  } catch (const Exception& E) {
    throw WebSocketException(Message + ": " + E.Message(), csAbnormalClosure);
  }
  throw WebSocketException(Message, csAbnormalClosure);
}

void TScWebSocketClient::CompactReceiveBuffer() {
  if (ReadPos_ == Filled_) {
    ReadPos_ = Filled_ = 0;
  } else if (ReadPos_ >= 2048) {
    std::memmove(ReceiveBuffer_.data(), ReceiveBuffer_.data() + ReadPos_, size_t(Filled_ - ReadPos_));
    Filled_ -= ReadPos_;
    ReadPos_ = 0;
  }
}

bool TScWebSocketClient::HasUnreadData() {
  if (Filled_ > ReadPos_) return true;
  if (!ReadConn_) return false;
  if (ReadConn_->ReadEnd() > ReadConn_->ReadPos()) return true;
  return MayReadTransport() && ReadConn_->WaitForData(0);
}

bool TScWebSocketClient::MayReadTransport() const {
  const int64_t Until = ReadDeadline_;
  return Until == kNoDeadline || int64_t(GetTickCount64()) < Until;
}

bool TScWebSocketClient::ReadFrame(TBytes& Payload, TScWebSocketFrameType& Type, bool& Final) {
  Payload.clear();
  const int32_t Start = ReadPos_;
  auto Back = [&] {
    ReadPos_ = Start;
    return false;
  };
  if (!EnsureBuffered(2)) return Back();
  const uint8_t B0 = ReceiveBuffer_[size_t(ReadPos_)], B1 = ReceiveBuffer_[size_t(ReadPos_) + 1];
  Final = (B0 & 0x80) != 0;
  // No extension was agreed, so a reserved bit is a protocol error.
  if (B0 & 0x70) throw WebSocketException("Protocol error: reserved bits are set", csProtocolError);
  Type = FrameTypeFromOpcode(B0 & 0x0F);
  if (B1 & 0x80) throw WebSocketException("The client detects a masked frame from the server");
  uint64_t Len = B1 & 0x7F;
  ReadPos_ += 2;
  if (Len == 126) {
    if (!EnsureBuffered(2)) return Back();
    Len = (uint64_t(ReceiveBuffer_[size_t(ReadPos_)]) << 8) | ReceiveBuffer_[size_t(ReadPos_) + 1];
    ReadPos_ += 2;
  } else if (Len == 127) {
    if (!EnsureBuffered(8)) return Back();
    Len = 0;
    for (int K = 0; K < 8; ++K) Len = (Len << 8) | ReceiveBuffer_[size_t(ReadPos_ + K)];
    ReadPos_ += 8;
  }
  // The payload must fit the receive buffer's 32-bit positions behind what
  // is buffered already.
  if (Len > uint64_t(INT32_MAX - ReadPos_))
    throw WebSocketException("Protocol error: frame is too large", csMessageTooBig);
  if (Type >= ftClose && (!Final || Len > 125))
    throw WebSocketException("Protocol error: control frame is invalid", csProtocolError);
  if (Type < ftClose) {
    const uint64_t Limit = Options_->MaxMessageSize;
    const uint64_t Before = Type == ftContinue ? ReceivingMessageSize_ : 0;
    if (Limit > 0 && Before + Len > Limit)
      throw WebSocketException("Protocol error: message is too large", csMessageTooBig);
  }
  if (Len > 0) {
    if (!EnsureBuffered(int32_t(Len))) return Back();
    Payload.assign(ReceiveBuffer_.begin() + ReadPos_, ReceiveBuffer_.begin() + ReadPos_ + int64_t(Len));
    ReadPos_ += int32_t(Len);
  }
  CompactReceiveBuffer();
  return true;
}

// ---- Receiving ------------------------------------------------------------------

void TScWebSocketClient::DoDataReceived(const uint32_t* OnlyGen) {
  const TInCallback In(this, true);
  // The frames are read through this pointer: another thread may drop the
  // client's reference meanwhile, but the connection lives until this
  // thread has ended (its transport waits for it before it goes).
  uint32_t Gen;
  bool LetGo = false;
  {
    std::lock_guard<TCriticalSection> G(ConnLock_);
    if (OnlyGen && *OnlyGen != ConnGen_) {
      LetGo = true;
    } else {
      ReadConn_ = Connection_.Get();
      Gen = ConnGen_;
    }
  }
  // A connection the client let go is left to whoever closes it (an Abort
  // of another thread only shut it down, and the last reference closes it,
  // which ends this thread); it is never read for a later one.
  if (LetGo || !ReadConn_) return;
  try {
    do {
      TBytes Payload;
      TScWebSocketFrameType Type;
      bool Final;
      if (!ReadFrame(Payload, Type, Final)) return;
      if (Type == ftPing || Type == ftPong) ProcessControlMessage(Payload, Type);
      else ProcessDataFrame(std::move(Payload), Type, Final);
      if (In.ClientGone()) return;
      // A handler dropped or replaced the connection: the receive buffer
      // and what follows belong to the new one.
    } while (Gen == ConnGen_ && State_ != sClosed && HasUnreadData());
  } catch (const std::exception& E) {
    if (In.ClientGone() || Gen != ConnGen_) return;
    const auto* W = dynamic_cast<const WebSocketException*>(&E);
    {
      std::lock_guard<TCriticalSection> G(QueueLock_);
      if (!ReceiveFault_) ReceiveFault_ = std::current_exception();
    }
    LosePingsOf(Gen);
    // Each step on its own: a close frame that cannot be written must not
    // keep the connection from being released.
    try {
      DoAsyncError(E);
    } catch (...) {
    }
    if (In.ClientGone()) return;
    // The report's handler, run here, may have let the failed connection go
    // and connected again: the close and the reconnect flag below belong
    // to the failed connection only, never to the one that replaced it.
    if (Gen != ConnGen_) return;
    Reconnect_ = true;
    try {
      SendClose(W ? W->CloseStatus : csAbnormalClosure, std::string(), &Gen);
    } catch (...) {
    }
    // The close's failed write reports the disconnect, whose handler may
    // free the client.
    if (In.ClientGone()) return;
    try {
      ReleaseConnection(&Gen);
    } catch (...) {
    }
  }
}

void TScWebSocketClient::ProcessDataFrame(TBytes Payload, TScWebSocketFrameType Type, bool Final) {
  const uint32_t Gen = ConnGen_;
  TScWebSocketMessageType MT;
  if (Type == ftContinue) {
    if (!ReceivingFragmented_) throw WebSocketException("Protocol error: continuation without a message");
    MT = ReceivingType_;
  } else if (Type == ftText || Type == ftBinary) {
    if (ReceivingFragmented_) throw WebSocketException("Protocol error: a message began inside another");
    MT = Type == ftText ? mtText : mtBinary;
    ReceivingType_ = MT;
    ReceivingText_.Reset();
  } else {
    MT = mtClose;
    // The close message is queued after its code is recorded and before the
    // state says the peer closed: a Receive that sees the closed state finds
    // the message (and its code) instead of raising for a message still on
    // its way to the queue.
    ProcessCloseFrame(Payload, [&] {
      if (OnMessage) return;
      std::lock_guard<TCriticalSection> G(QueueLock_);
      Frames_.push_back(TScWebSocketDataFrame{Payload, 0, MT, Final});
      DataEvent_.SetEvent();
    });
  }
  if (Type != ftClose) {
    ReceivingFragmented_ = !Final;
    ReceivingMessageSize_ = Final ? 0 : (Type == ftContinue ? ReceivingMessageSize_ : 0) + Payload.size();
    if (MT == mtText) {
      // Text must be UTF-8, checked across fragment borders.
      const bool Valid = std::all_of(Payload.begin(), Payload.end(), [this](uint8_t B) { return ReceivingText_.Take(B); });
      if (!Valid || (Final && !ReceivingText_.Complete()))
        throw WebSocketException("Protocol error: text is not valid UTF-8", csInvalidPayloadData);
    }
  }
  // A handler, or a disconnect reported by a failed write, may free the
  // client.
  const std::shared_ptr<TLife> Life = Life_;
  if (OnMessage) {
    auto Data = std::make_shared<TBytes>(Payload);
    Deliver([this, Data, MT, Final] {
      if (OnMessage) OnMessage(this, *Data, MT, Final);
    });
    // The handler freed the client, or dropped or replaced the connection.
    if (!Life->Alive || Gen != ConnGen_) return;
  } else if (Type != ftClose) {
    std::lock_guard<TCriticalSection> G(QueueLock_);
    Frames_.push_back(TScWebSocketDataFrame{std::move(Payload), 0, MT, Final});
    DataEvent_.SetEvent();
  }
  if (Type == ftClose) {
    // Echo the peer's code when it may stand on the wire.
    const int32_t Code = CloseCode_;
    std::string Desc;
    {
      std::lock_guard<TCriticalSection> G(StateLock_);
      Desc = CloseDescription_;
    }
    // The answer is decided before it goes, so that no other close (nor any
    // frame) follows it; the state says closed only once it is on the wire:
    // a caller that frees the client on seeing the closed state must not
    // cut it off. Only while the connection the close came on is still the
    // client's: once a Close has let it go, the state belongs to the next
    // Connect.
    uint32_t Decided;
    if (DecideClose(nullptr, nullptr, &Gen, Decided)) {
      try {
        WriteLocked([&](TScSecureConnection* Conn) { WriteDecidedClose(Conn, CloseFrameBody(Code, Desc), Gen); },
                    &Gen);
      } catch (...) {
      }
      if (!Life->Alive) return;
    } else if (CloseGoing_ && Gen == ConnGen_) {
      // The client's own close crossed the peer's: it is on its way (its
      // writer may wait for the send lock), and the connection stays until
      // it is out, or the time-out ends the wait.
      const int32_t T = Options_->TimeoutMs();
      CloseOut_.WaitFor(T < 0 ? INFINITE : uint32_t(T));
      if (!Life->Alive) return;
    }
    ReleaseConnection(&Gen);
  }
}

bool TScWebSocketClient::TUtf8Check::Take(uint8_t B) noexcept {
  if (Need_ == 0) {
    if (B < 0x80) return true;
    if (B >= 0xC2 && B <= 0xDF) Need_ = 1, Low_ = 0x80, High_ = 0xBF;
    else if (B == 0xE0) Need_ = 2, Low_ = 0xA0, High_ = 0xBF;  // no overlong form
    else if (B == 0xED) Need_ = 2, Low_ = 0x80, High_ = 0x9F;  // no surrogate
    else if (B >= 0xE1 && B <= 0xEF) Need_ = 2, Low_ = 0x80, High_ = 0xBF;
    else if (B == 0xF0) Need_ = 3, Low_ = 0x90, High_ = 0xBF;  // no overlong form
    else if (B >= 0xF1 && B <= 0xF3) Need_ = 3, Low_ = 0x80, High_ = 0xBF;
    else if (B == 0xF4) Need_ = 3, Low_ = 0x80, High_ = 0x8F;  // nothing above U+10FFFF
    else return false;
    return true;
  }
  if (B < Low_ || B > High_) return false;
  --Need_;
  Low_ = 0x80;
  High_ = 0xBF;
  return true;
}

bool TScWebSocketClient::TUtf8Check::Valid(const uint8_t* Bytes, size_t Count) noexcept {
  TUtf8Check Check;
  return std::all_of(Bytes, Bytes + Count, [&Check](uint8_t B) { return Check.Take(B); }) && Check.Complete();
}

bool TScWebSocketClient::ReadingCurrent() {
  std::lock_guard<TCriticalSection> G(ConnLock_);
  return ReadConn_ && Connection_.Get() == ReadConn_;
}

void TScWebSocketClient::ProcessCloseFrame(const TBytes& Payload, const std::function<void()>& Queue) {
  if (Payload.size() == 1) throw WebSocketException("Protocol error: close frame is invalid");
  // A peer may send only the codes meant for the wire, and its reason is
  // UTF-8 text (RFC 6455 5.5.1, 7.4): anything else fails the connection.
  if (Payload.size() >= 2) {
    if (!SendableCloseCode(Payload[0] * 256 + Payload[1]))
      throw WebSocketException("Protocol error: close code is invalid", csProtocolError);
    if (!TUtf8Check::Valid(Payload.data() + 2, Payload.size() - 2))
      throw WebSocketException("Protocol error: close reason is not valid UTF-8", csInvalidPayloadData);
  }
  {
    std::lock_guard<TCriticalSection> G(StateLock_);
    // A connection that the client let go while its close was being read
    // (an Abort of another thread) left the client aborted: what the peer
    // says on it changes nothing any more.
    if (!ReadingCurrent()) return;
    if (!Reconnect_) StopIntervalThread(false);
    if (Payload.size() < 2) {
      CloseCode_ = 1005;
      CloseDescription_.clear();
    } else {
      CloseCode_ = Payload[0] * 256 + Payload[1];
      CloseDescription_.assign(Payload.begin() + 2, Payload.end());
    }
  }
  if (Queue) Queue();
  std::lock_guard<TCriticalSection> G(StateLock_);
  // The same, for an Abort that came meanwhile: the state stays aborted.
  // Under the state lock, which an Abort takes to let the connection go.
  if (!ReadingCurrent()) return;
  const TScWebSocketState S = State_;
  if (S == sCloseSent) State_ = sClosed;
  else if (S != sClosed) State_ = sCloseReceived;
  CloseEvent_.SetEvent();
}

void TScWebSocketClient::ProcessControlMessage(const TBytes& Payload, TScWebSocketFrameType Type) {
  const uint32_t Gen = ConnGen_;
  TScWebSocketControlMessageType CT;
  if (Type == ftPing) {
    CT = cmtPing;
  } else if (Type == ftPong) {
    CT = cmtPong;
    LastPongTick_ = NowTick();
  } else {
    throw Exception(Format("Internal error in %s.\r\nInvalid %s: %s",
                           {std::string("TScWebSocketClient.ProcessControlMessage"), std::string("FrameType"),
                            IntToStr(int32_t(Type))}));
  }
  // The handler, wherever it runs, may free the client; so may a disconnect
  // reported by the answer's failed write.
  const std::shared_ptr<TLife> Life = Life_;
  // Without a handler nobody would ever read a report: none is kept, so a
  // peer's flood of pings costs nothing but their answers.
  if (OnControlMessage) {
    if (ReadingForReceive() && HandlersRunHere()) {
      // Held back until the handler that receives has returned: one report
      // for every message read meanwhile.
      {
        std::lock_guard<TCriticalSection> G(QueueLock_);
        if (!ControlQueue_.empty() && ControlQueue_.back().Type == CT) ++ControlQueue_.back().Count;
        else ControlQueue_.push_back({CT, 1});
      }
      if (!ControlReportHeld_) {
        ControlReportHeld_ = true;
        Deliver([this] {
          ControlReportHeld_ = false;
          CallControlMessages();
        });
      }
    } else if (EventsCallMode_ == ecDirectly) {
      // As Deliver would, without wrapping the call: a flood of pings comes
      // this way.
      RunHeldBackFirst();
      if (Life->Alive && OnControlMessage) OnControlMessage(this, CT);
    } else {
      // Each report carries its message: a Connect meanwhile (which empties
      // the queue) takes nothing from a report already on its way.
      Deliver([this, CT] {
        if (OnControlMessage) OnControlMessage(this, CT);
      });
    }
  }
  if (!Life->Alive) return;
  // The Ping whose payload the pong echoes returns once the pong has been
  // reported; any other pong answers no Ping.
  if (Type == ftPong) MatchPong(Payload, Gen);
  // The answer goes on the connection the ping came on, unless a handler
  // dropped or replaced it.
  if (Type == ftPing && Gen == ConnGen_) {
    try {
      WriteLocked(
          [&](TScSecureConnection* Conn) {
            SendFrame(Conn, Payload.empty() ? nullptr : Payload.data(), int32_t(Payload.size()), ftPong, true);
          },
          &Gen);
    } catch (const WebSocketException&) {
      // A client that has sent (or is sending) its close sends nothing after
      // it: the ping goes unanswered while the peer's close is awaited.
      if (!Life->Alive) return;
      const TScWebSocketState S = State_;
      if ((S == sOpen || S == sCloseReceived) && !CloseGoing_) throw;
    }
  }
}

void TScWebSocketClient::CallControlMessages() {
  // Taken also when the handler has gone meanwhile: what nobody reads is
  // not kept.
  std::vector<TControlRun> Copy;
  {
    std::lock_guard<TCriticalSection> G(QueueLock_);
    Copy.swap(ControlQueue_);
  }
  // A handler may free the client: the reports still queued go with it.
  const std::shared_ptr<TLife> Life = Life_;
  for (const TControlRun& Run : Copy)
    for (uint64_t I = 0; I < Run.Count; ++I) {
      if (!Life->Alive || !OnControlMessage) return;
      OnControlMessage(this, Run.Type);
    }
}

void TScWebSocketClient::DoConnectionClosed(TObject* Sender, uint32_t Gen) {
  (void)Sender;
  const TInCallback In(this, false);
  {
    std::lock_guard<TCriticalSection> G(StateLock_);
    // The connection is the client's still (Gen), or was let go with no
    // Connect begun since (Gen + 1): the state and the waiters are its. A
    // later session is left alone, whatever thread reports this end late.
    std::lock_guard<TCriticalSection> C(ConnLock_);
    if (ConnGen_ - Gen <= 1) {
      // One that ended by itself is lost before the watch-dog (woken below)
      // can take another; one the client let go was not lost.
      if (ConnGen_ == Gen) LosePingsOf(Gen);
      if (IntervalThread_ && !WatchDogOptions_->Enabled()) StopIntervalThread(false);
      const TScWebSocketState S = State_;
      if (S == sCloseReceived || S == sClosed) {
        State_ = sClosed;
      } else {
        State_ = sAborted;
        CloseCode_ = 1006;
      }
      WakeAll();
    }
  }
  if (WriterId_.load() == std::this_thread::get_id()) DisconnectPending_ = true;
  else if (!HandReportOver()) ReportDisconnect();
  if (In.ClientGone()) return;
  std::lock_guard<TCriticalSection> G(StateLock_);
  if (IntervalThread_) IntervalThread_->WakeUp.SetEvent();
}

bool TScWebSocketClient::HandReportOver() {
  if (EventsCallMode_ != ecDirectly) return false;
  std::lock_guard<std::mutex> G(HandOverLock_);
  if (AnswerReader_ == std::thread::id() || AnswerReader_ == std::this_thread::get_id()) return false;
  ++HandedReports_;
  return true;
}

void TScWebSocketClient::RunHandedReports(bool Last) {
  const std::shared_ptr<TLife> Life = Life_;
  for (;;) {
    {
      std::lock_guard<std::mutex> G(HandOverLock_);
      if (HandedReports_ == 0) {
        if (Last) AnswerReader_ = std::thread::id();
        return;
      }
      --HandedReports_;
    }
    ReportDisconnect();
    if (!Life->Alive) return;
  }
}

bool TScWebSocketClient::HoldEndForConnect() {
  if (std::find(tOpening.begin(), tOpening.end(), this) == tOpening.end()) return false;
  // A Connect of this thread has not reported its session yet: this end
  // comes after that report. A handler may free the client meanwhile.
  const std::shared_ptr<TLife> Life = Life_;
  tEndsAfterConnect.push_back([this, Life] {
    if (Life->Alive) ReportDisconnect();
  });
  return true;
}

void TScWebSocketClient::ReportDisconnect() {
  if (HoldEndForConnect()) return;
  // Also where the report runs: another thread's report that the main
  // thread runs while its own Connect waits there (ecSynchronous).
  if (AfterDisconnect)
    Deliver(
        [this] {
          if (!HoldEndForConnect() && AfterDisconnect) AfterDisconnect(this);
        },
        true);
}

void TScWebSocketClient::WriteLocked(const std::function<void(TScSecureConnection*)>& Write, const uint32_t* OnlyGen) {
  const std::thread::id Self = std::this_thread::get_id();
  // A reference of its own: Abort may drop the client's while this write
  // waits (it closes the connection, which ends the write). A frame meant
  // for one connection (the answer to its ping, its close) goes nowhere
  // once another has taken its place.
  TScConnectionRef C;
  {
    std::lock_guard<TCriticalSection> G(ConnLock_);
    if (!OnlyGen || *OnlyGen == ConnGen_) C = Connection_;
  }
  std::exception_ptr Failure;
  bool Outermost;
  bool Cut = false;
  {
    std::lock_guard<TCriticalSection> G(SendLock_);
    Outermost = WriterId_.load() != Self;
    WriterId_ = Self;
    // The time-out bounds how long the call waits with no byte going out,
    // across all the partial writes of the call: a peer that stops reading
    // ends the send (and frees a Close waiting for the lock) within one
    // time-out, while one that keeps reading, however slowly, gets the whole
    // message. A time-out of 0 or less sets no bound.
    const int32_t Timeout = Options_->TimeoutMs();
    const bool Bounded = Outermost && C && Timeout > 0;
    if (Bounded) C->SetWriteStallLimit(Timeout);
    try {
      Write(C.Get());
    } catch (...) {
      Failure = std::current_exception();
    }
    if (Bounded) C->SetWriteStallLimit(0);
    if (Outermost) {
      WriterId_ = std::thread::id();
      Cut = std::exchange(FrameCut_, false);
    }
  }
  // A frame cut short (a write time-out, a broken connection) leaves the
  // peer reading the rest of it from whatever follows: the connection ends
  // as if the transport had failed.
  // The close, and the report below, may run a disconnect handler that
  // frees the client.
  const std::shared_ptr<TLife> Life = Life_;
  if (Cut && C) {
    const std::shared_ptr<TKeptConnections> Kept = Kept_;
    const bool Callback = OnCallbackThread();
    {
      // The close waits for the receiving thread to end, which may be
      // waiting for this thread to run a handler (a fault's report).
      const TMainThreadWait MainWait(Life);
      if (!CloseCounted(C.Get())) {
        // Left behind by a client freed meanwhile: the receiving thread has
        // ended, the last reference goes here.
        C.Reset();
        if (Failure) std::rethrow_exception(Failure);
        return;
      }
    }
    if (!Life->Alive) {
      if (Callback) DropAside(Kept, std::move(C));
      if (Failure) std::rethrow_exception(Failure);
      return;
    }
  }
  // Left behind by a client freed meanwhile: nothing of it is touched, and
  // the call fails as on a closed client.
  if (!Retire(std::move(C))) throw WebSocketException("The operation is not allowed when the client is closed");
  // The transport swallows what its close handler raises; so does this
  // report, made on its behalf.
  if (Outermost && DisconnectPending_.exchange(false)) {
    try {
      ReportDisconnect();
    } catch (...) {
    }
  }
  if (Failure) std::rethrow_exception(Failure);
}

void TScWebSocketClient::DoAsyncError(const std::exception& E) {
  if (!OnAsyncError) return;
  auto Copy = std::shared_ptr<Exception>(CloneScException(&E).release());
  Deliver([this, Copy] {
    if (OnAsyncError && Copy) OnAsyncError(this, *Copy);
  });
}

// A close frame carries its code unless the code is one that only names a
// local condition (no code, abnormal loss, TLS failure): then it goes empty.
bool TScWebSocketClient::SendClose(TScWebSocketCloseStatus Status, const std::string& Description,
                                   const uint32_t* OnlyGen) {
  const int32_t Code = CloseStatusCode(Status);
  uint32_t Gen;
  if (!DecideClose(&Code, &Description, OnlyGen, Gen)) return false;
  WriteLocked([&](TScSecureConnection* Conn) { WriteDecidedClose(Conn, CloseFrameBody(Code, Description), Gen); },
              &Gen);
  return true;
}

bool TScWebSocketClient::DecideClose(const int32_t* Code, const std::string* Description, const uint32_t* OnlyGen,
                                     uint32_t& Gen) {
  std::lock_guard<TCriticalSection> G(StateLock_);
  Gen = ConnGen_;
  const TScWebSocketState S = State_;
  if ((S != sOpen && S != sCloseReceived) || CloseGoing_ || (OnlyGen && *OnlyGen != Gen)) return false;
  CloseGoing_ = true;
  if (Code) CloseCode_ = *Code;
  if (Description) CloseDescription_ = *Description;
  if (!Reconnect_) StopIntervalThread(false);
  return true;
}

void TScWebSocketClient::WriteDecidedClose(TScSecureConnection* Conn, const TBytes& Body, uint32_t Gen) {
  // The state moves and the waiters go on however the write ends: a write
  // that failed has ended the connection, whose report settles the state.
  auto Out = [this, Gen] {
    {
      std::lock_guard<TCriticalSection> G(StateLock_);
      const TScWebSocketState S = State_;
      if (Gen == ConnGen_) {
        if (S == sCloseReceived) State_ = sClosed;
        else if (S == sOpen) State_ = sCloseSent;
      }
    }
    CloseOut_.SetEvent();
  };
  try {
    WriteCloseFrame(Conn, Body);
  } catch (...) {
    Out();
    throw;
  }
  Out();
}

TBytes TScWebSocketClient::CloseFrameBody(int32_t Code, const std::string& Description) {
  TBytes Body;
  if (SendableCloseCode(Code)) {
    Body = {uint8_t(Code >> 8), uint8_t(Code)};
    Body.insert(Body.end(), Description.begin(), Description.end());
  }
  return Body;
}

void TScWebSocketClient::WriteCloseFrame(TScSecureConnection* Conn, const TBytes& Body) {
  if (!Conn) throw WebSocketException("The operation is not allowed when the client is closed");
  BuildFrame(Body.empty() ? nullptr : Body.data(), int32_t(Body.size()), ftClose, true);
  WriteFrame(Conn);
}

std::unique_lock<TScWebSocketClient::TConnectLock> TScWebSocketClient::LockForClosing() {
  if (!OnCallbackThread()) {
    // Once the client is being destroyed the wait ends without the lock:
    // its holder may be a call left behind (CloseCounted), which keeps it
    // until the receiving thread has ended, and that thread, freeing the
    // client, waits for this call.
    if (ConnectLock_.EnterUnless(Life_->Destroying))
      return std::unique_lock<TConnectLock>(ConnectLock_, std::adopt_lock);
    return std::unique_lock<TConnectLock>(ConnectLock_, std::defer_lock);
  }
  if (ConnectLock_.TryEnter()) return std::unique_lock<TConnectLock>(ConnectLock_, std::adopt_lock);
  return std::unique_lock<TConnectLock>(ConnectLock_, std::defer_lock);
}

std::unique_lock<TScWebSocketClient::TConnectLock> TScWebSocketClient::LockUnlessDestroyed() {
  // Once destruction has begun a Connect waits no more: the destructor may
  // hold the lock itself (freed by a handler of this client's Close or
  // Abort) and wait for this Connect, or a handler of this thread's Connect
  // may be what a handler freeing the client on another thread waits for.
  if (ConnectLock_.EnterUnless(Life_->Destroying))
    return std::unique_lock<TConnectLock>(ConnectLock_, std::adopt_lock);
  return std::unique_lock<TConnectLock>(ConnectLock_, std::defer_lock);
}

void TScWebSocketClient::Close(TScWebSocketCloseStatus Status, const std::string& Description) {
  // A handler on another thread may free the client while this call waits
  // for the connect lock or for the peer's answer: the destructor ends the
  // connection, which ends the wait, and goes only once this call has left
  // it and its lock (TCallMark, destroyed after the lock is left).
  const std::shared_ptr<TLife> Life = Life_;
  const TCallMark Mark(this, Life);
  // Close waits for the receiving thread (the peer's answer, the end of the
  // connection), which must not wait for the main thread meanwhile.
  TMainThreadWait::Around(Life, [&] { CloseWaiting(Status, Description, Life); });
}

void TScWebSocketClient::CloseWaiting(TScWebSocketCloseStatus Status, const std::string& Description,
                                      const std::shared_ptr<TLife>& Life) {
  std::unique_lock<TConnectLock> CL = LockForClosing();
  const TClosingHold Hold(this, CL.owns_lock(), std::shared_ptr<std::atomic<int32_t>>(Life_, &Life_->Closings));
  // A destructor waiting for the lock learns that this call holds it, and
  // wakes it.
  if (CL.owns_lock()) ConnectLock_.WakeWaiters();
  {
    // The caller ends the session in whatever state it is: the watch-dog
    // reconnects no more, also after a loss or between its attempts.
    std::lock_guard<TCriticalSection> G(StateLock_);
    // A handler that runs while the client is destroyed finds it closed.
    if (Life_->Destroying) throw WebSocketException("The operation is not allowed when the client is closed");
    StopIntervalThread(false);
  }
  if (!HasConnection()) throw WebSocketException("The operation is not allowed when the client is closed");
  // The reason goes behind the two-byte code in a control frame of at most
  // 125 bytes, and the peer fails a reason that is not UTF-8 text.
  if (Description.size() > 123 ||
      !TUtf8Check::Valid(reinterpret_cast<const uint8_t*>(Description.data()), Description.size()))
    throw WebSocketException("Invalid input argument: Description");
  // A disconnect handler run inside this call (a failed write, the release)
  // may free the client, which then left the lock: nothing of it is touched
  // any more.
  // Left behind by a client freed on the receiving thread while this call
  // closed the connection, it returns touching nothing of the client; the
  // connect lock outlives the client and is left as usual.
  try {
    const bool Sent = SendClose(Status, Description);
    if (LeftBehind(*Life)) return;
    if (!Life->Alive) {
      (void)CL.release();
      return;
    }
    // The peer's close is read by the receiving thread: while that thread
    // is in here, it cannot come. There the connection stays for that
    // thread to read the answer, which ends the close as it would end a
    // wait here.
    if (Sent && State_ == sCloseSent && OnReadingThread()) {
      WatchClose();
      return;
    }
    // The receiving thread answers the peer's close (it has decided to, and
    // its frame may wait behind a send of another thread): the connection
    // stays until that answer is out, or the time-out ends the wait.
    if (!Sent && CloseGoing_ && !OnCallbackThread()) {
      const int32_t T = Options_->TimeoutMs();
      CloseOut_.WaitFor(T < 0 ? INFINITE : uint32_t(T));
    }
    if (State_ == sCloseSent && !OnCallbackThread()) {
      const int32_t T = Options_->TimeoutMs();
      CloseEvent_.WaitFor(T < 0 ? INFINITE : uint32_t(T));
    }
  } catch (...) {
    if (LeftBehind(*Life)) throw;
    if (Life->Alive) ReleaseConnection();
    if (LeftBehind(*Life)) throw;
    if (!Life->Alive) (void)CL.release();
    throw;
  }
  ReleaseConnection();
  if (LeftBehind(*Life)) return;
  if (!Life->Alive) {
    (void)CL.release();
    return;
  }
  if (State_ != sAborted) State_ = sClosed;
}

void TScWebSocketClient::WatchClose() {
  const int32_t T = Options_->TimeoutMs();
  const uint32_t Gen = ConnGen_;
  auto Done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard<TCriticalSection> G(WatchLock_);
  // Those that ended are joined here; the destructor joins the rest.
  for (auto It = CloseWatches_.begin(); It != CloseWatches_.end();) {
    if (!*It->Done) {
      ++It;
      continue;
    }
    It->Thread.join();
    It = CloseWatches_.erase(It);
  }
  CloseWatches_.push_back({std::thread([this, T, Gen, Done] {
                             const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(T);
                             // The answer, another end or another connection ends the watch.
                             while (!Life_->Destroying && Gen == ConnGen_ && State_ == sCloseSent) {
                               if (T >= 0 && std::chrono::steady_clock::now() >= Deadline) {
                                 try {
                                   ReleaseConnection(&Gen);
                                 } catch (...) {
                                 }
                                 break;
                               }
                               std::this_thread::sleep_for(std::chrono::milliseconds(20));
                             }
                             *Done = true;
                           }),
                           Done});
}

void TScWebSocketClient::Abort() {
  // Counted as Close is: a handler of another thread freeing the client
  // waits until this call has left it and its lock.
  const std::shared_ptr<TLife> Life = Life_;
  const TCallMark Mark(this, Life);
  TMainThreadWait::Around(Life, [&] { AbortWaiting(Life); });
}

void TScWebSocketClient::AbortWaiting(const std::shared_ptr<TLife>& Life) {
  // The connection the call is asked against: it ends that one, if it is
  // still the client's, and never one that a later Connect opens.
  uint32_t Gen;
  {
    std::lock_guard<TCriticalSection> G(ConnLock_);
    Gen = ConnGen_;
  }
  // The connect lock is never waited for: its holder may be a handler inside
  // Connect waiting in Receive for that very connection's frames (or any
  // other call that may hold it for long). Without it the connection is
  // ended from here all the same (AbortConnectionOf).
  std::unique_lock<TConnectLock> CL;
  if (OnCallbackThread()) CL = LockForClosing();
  else if (ConnectLock_.TryEnter()) CL = std::unique_lock<TConnectLock>(ConnectLock_, std::adopt_lock);
  const TClosingHold Hold(this, CL.owns_lock(), std::shared_ptr<std::atomic<int32_t>>(Life_, &Life_->Closings));
  // A destructor waiting for the lock learns that this call holds it, and
  // wakes it.
  if (CL.owns_lock()) ConnectLock_.WakeWaiters();
  {
    std::lock_guard<TCriticalSection> G(StateLock_);
    // The destructor ends whatever is left.
    if (Life_->Destroying) return;
    // Also without a connection: the watch-dog may be between attempts.
    StopIntervalThread(false);
    if (CL.owns_lock() || OnCallbackThread()) {
      std::lock_guard<TCriticalSection> C(ConnLock_);
      if (!Connection_ || ConnGen_ != Gen) return;
      State_ = sAborted;
    }
  }
  // Releasing the connection wakes every waiter of its session.
  if (CL.owns_lock() || OnCallbackThread()) ReleaseConnection(&Gen);
  else AbortConnectionOf(Gen, true);
  // Left behind by a client freed on the receiving thread while this call
  // closed the connection: nothing of the client is touched any more.
  if (LeftBehind(*Life)) return;
  // A disconnect handler run inside this call freed the client, which left
  // the lock: nothing of it is touched any more.
  if (!Life->Alive) (void)CL.release();
}

void TScWebSocketClient::AbortConnectionOf(uint32_t Gen, bool EndsHandshake) {
  TScConnectionRef C;
  std::shared_ptr<std::atomic<bool>> Reported;
  {
    std::lock_guard<TCriticalSection> S(StateLock_);
    std::lock_guard<TCriticalSection> G(ConnLock_);
    if (ConnGen_ != Gen) return;
    if (!Connection_) {
      // A Connect whose handshake is under way (it began this generation
      // and holds no connection yet): the session moves on, and that
      // Connect, once its answer has come, finds it so and fails, leaving
      // the client aborted. Nothing is waited for here.
      if (EndsHandshake && State_ == sConnecting) ++ConnGen_;
      return;
    }
    State_ = sAborted;
    C = std::move(Connection_);
    Connection_.Reset();
    ++ConnGen_;
    Reported = ConnEndReported_;
    WakeAll();
  }
  C->Interrupt();
  // Reported as the close of the transport would report it; a disconnect
  // handler run here may free the client.
  const std::shared_ptr<TLife> Life = Life_;
  const std::shared_ptr<TKeptConnections> Kept = Kept_;
  if (Reported && !Reported->exchange(true)) DoConnectionClosed(nullptr, Gen);
  if (!Life->Alive) {
    DropAside(Kept, std::move(C));
    return;
  }
  Retire(std::move(C));
}

namespace {
constexpr size_t kOwnPingPayloadBytes = 16;
}  // namespace

void TScWebSocketClient::Ping(const TBytes& Data) {
  // The pong is read by the receiving thread: there the wait could only
  // end by the time-out, or never without one.
  if (OnCallbackThread())
    throw WebSocketException("Calling the Ping method is prohibited on the thread that receives the pong");
  // A control frame carries at most 125 bytes.
  if (Data.size() > 125) throw WebSocketException("Invalid input argument: Data");
  // A handler on another thread may free the client while this call runs:
  // the destructor waits until this call has left (TCallMark), and a
  // handler run here may free it too (Life->Alive says so).
  const std::shared_ptr<TLife> Life = Life_;
  const TCallMark Mark(this, Life);
  const char* const Closed = "The operation is not allowed when the client is closed";
  // Waits for the pong that echoes this payload, on the connection the
  // ping goes out on: a close, an abort or a new connection (a handler run
  // while Ping waits may make one) wakes the wait, and no pong of that
  // connection can answer it any more. Registered before the write, as
  // the pong may be read before the write returns; the generation is taken
  // before the write too, and the ping goes out only on the connection of
  // that generation, so that Ping never takes another connection's pong
  // for its own nor waits for one that cannot come.
  auto Wait = std::make_shared<TPingWait>();
  {
    std::lock_guard<TCriticalSection> G(PingLock_);
    // The caller's data goes out as given. A Ping without data carries 16
    // random bytes, which no other Ping sends (a count could be any caller's
    // data too), so that the late pong of an earlier one cannot answer it.
    Wait->Payload = Data;
    if (Data.empty()) {
      Wait->Payload.resize(kOwnPingPayloadBytes);
      SecureRandomBytes(Wait->Payload.data(), Wait->Payload.size());
    }
    Wait->Gen = ConnGen_;
    PingWaits_.push_back(Wait);
  }
  auto Unregister = [this, &Wait] {
    std::lock_guard<TCriticalSection> G(PingLock_);
    PingWaits_.erase(std::remove(PingWaits_.begin(), PingWaits_.end(), Wait), PingWaits_.end());
  };
  // A client being freed by a handler on the receiving thread reads no
  // pong: the flag is set before the wake-up, so a wake-up that came before
  // the registration above is seen here. Its waits go with it.
  if (Life->Destroying) throw WebSocketException(Closed);
  try {
    WriteLocked([&](TScSecureConnection* Conn) {
      {
        std::lock_guard<TCriticalSection> G(ConnLock_);
        if (Wait->Gen != ConnGen_ || !Conn || Conn != Connection_.Get()) throw WebSocketException(Closed);
      }
      SendFrame(Conn, Wait->Payload.data(), int32_t(Wait->Payload.size()), ftPing, true);
    });
  } catch (const WebSocketException&) {
    // A client being destroyed drops the waits with itself.
    if (Life->Alive && !Life->Destroying) Unregister();
    throw;
  } catch (...) {
    if (!Life->Alive || Life->Destroying) throw WebSocketException(Closed);
    Unregister();
    // The connection was dropped or replaced under the write (an Abort, a
    // Close or a Connect of another thread): the write failed because the
    // client let it go, not because the transport did.
    if (Wait->Gen != ConnGen_) throw WebSocketException(Closed);
    throw;
  }
  const int32_t T = Options_->TimeoutMs();
  WaitRunningHandlers(Wait->Wake, T < 0 ? INFINITE : uint32_t(T));
  if (!Life->Alive || Life->Destroying) throw WebSocketException(Closed);
  Unregister();
  if (Wait->Answered) return;
  // The client let the connection go (an Abort, a Close or a Connect, of
  // another thread or of a handler run meanwhile): no pong could come any
  // more, and the server was not waited for. One that the peer dropped, or
  // that a fault of reading ended, was lost first, whatever connection came
  // after it.
  if (Wait->Gen != ConnGen_ && !Wait->Lost) throw WebSocketException(Closed);
  throw WebSocketException("Timeout expired, server has not responded");
}

bool TScWebSocketClient::WaitRunningHandlers(TEvent& Event, uint32_t Timeout) {
  if (!IsMainThread() || EventsCallMode_ != ecSynchronous) return Event.WaitFor(Timeout) == wrSignaled;
  // Short enough for a handler not to wait long, long enough for the wait
  // to cost nothing.
  constexpr uint32_t kSliceMs = 5;
  // The receiving thread queues its next handler as soon as the one before
  // has run (a burst of messages already read): the queue is watched this
  // long for it, which ends the moment it comes, so a burst costs its
  // handlers' own time and not a slice each.
  constexpr uint32_t kNextCallMs = 1;
  const std::shared_ptr<TLife> Life = Life_;
  const uint64_t Start = GetTickCount64();
  uint32_t WaitForCall = 0;
  for (;;) {
    if (Event.WaitFor(0) == wrSignaled) return true;
    TMainThreadWait::RunHeldReports(Life);
    if (!Life->Alive) return false;
    const bool Ran = TThread::CheckSynchronizeOf(Life->MainWaits, WaitForCall);
    if (!Life->Alive) return false;
    const uint64_t Spent = GetTickCount64() - Start;
    if (Timeout != INFINITE && Spent >= Timeout) return Event.WaitFor(0) == wrSignaled;
    if (Ran) {
      WaitForCall = kNextCallMs;
      continue;
    }
    WaitForCall = 0;
    const uint32_t Slice = Timeout == INFINITE ? kSliceMs : uint32_t(std::min<uint64_t>(kSliceMs, Timeout - Spent));
    if (Event.WaitFor(Slice) == wrSignaled) return true;
  }
}

bool TScWebSocketClient::WaitForFrames(uint32_t Timeout) {
  if (ReadsLeftConnection()) return ReadLeftConnection(Timeout);
  return WaitRunningHandlers(DataEvent_, Timeout);
}

TScConnectionRef TScWebSocketClient::LeftConnection() {
  std::lock_guard<TCriticalSection> G(ConnLock_);
  if (AnswerFramesLeft_ && *AnswerFramesLeft_ && Connection_.Get() == AnswerFramesLeft_->Get()) return Connection_;
  return TScConnectionRef();
}

bool TScWebSocketClient::ReadsLeftConnection() {
  // Only the holder of the connect lock sets AnswerFramesLeft_, while its
  // Connect reads: a thread that holds it is that one.
  if (std::find(tHoldingConnectLock.begin(), tHoldingConnectLock.end(), this) == tHoldingConnectLock.end() ||
      ReadingForReceive())
    return false;
  return bool(LeftConnection());
}

bool TScWebSocketClient::ReadLeftConnection(uint32_t Timeout) {
  // Marks the reading and lets it take from the transport until Until.
  class TReading {
   public:
    TReading(TScWebSocketClient& Client, int64_t Until)
        : Client_(Client), Before_(Client.ReadDeadline_.exchange(Until)) {
      tReadingForReceive.push_back(&Client);
    }
    ~TReading() {
      tReadingForReceive.pop_back();
      Client_.ReadDeadline_ = Before_;
    }
    TReading(const TReading&) = delete;
    TReading& operator=(const TReading&) = delete;

   private:
    TScWebSocketClient& Client_;
    const int64_t Before_;
  };
  // Short enough to see soon a wake-up of another thread (an Abort).
  constexpr int64_t kSliceMs = 50;
  const int64_t Until = Timeout == INFINITE ? kNoDeadline : int64_t(GetTickCount64()) + int64_t(Timeout);
  for (;;) {
    if (DataEvent_.WaitFor(0) == wrSignaled) return true;
    // Once the connection has gone (its close read here, or another
    // thread's Abort), its end has set the event.
    const TScConnectionRef C = LeftConnection();
    if (!C) return DataEvent_.WaitFor(0) == wrSignaled;
    {
      const TReading In(*this, Until);
      DoDataReceived(nullptr);
    }
    if (DataEvent_.WaitFor(0) == wrSignaled) return true;
    const int64_t Now = int64_t(GetTickCount64());
    if (Now >= Until) return false;
    if (C->ReadEnd() <= C->ReadPos()) C->WaitForData(int32_t(std::min(kSliceMs, Until - Now)));
  }
}

void TScWebSocketClient::RunDeferredHandlers() {
  if (DeferredHandlers_.empty()) return;
  // They run as they would have where their frames were read: inside the
  // reading callback. A handler may free the client, the list with it.
  const TInCallback In(this, true);
  const std::shared_ptr<TLife> Life = Life_;
  while (Life->Alive && !DeferredHandlers_.empty()) {
    std::function<void()> Fn = std::move(DeferredHandlers_.front());
    DeferredHandlers_.pop_front();
    // The frame whose event this is has been read long since: what the
    // handler raises ends no connection.
    try {
      Fn();
    } catch (...) {
    }
  }
}

void TScWebSocketClient::Pong() {
  CallerWrite([this](TScSecureConnection* Conn) { SendFrame(Conn, nullptr, 0, ftPong, true); });
}

void TScWebSocketClient::RaiseNoMessage(const char* Message) const {
  if (ReceiveFault_) std::rethrow_exception(ReceiveFault_);
  throw WebSocketException(Message);
}

void TScWebSocketClient::CheckReceive() {
  const bool Connected = HasConnection();
  {
    std::lock_guard<TCriticalSection> G(QueueLock_);
    if (Frames_.empty() && !Connected) RaiseNoMessage("The operation is not allowed when the client is closed");
  }
  if (OnMessage) throw WebSocketException("Calling the Receive method is prohibited when the OnMessage event handler is set");
}

int32_t TScWebSocketClient::Receive(TBytes& Buffer, int32_t Offset, int32_t Count, TScWebSocketMessageType& Type,
                                    bool& EndOfMessage) {
  // A handler run while Receive waits may free the client, here or on
  // another thread: the destructor wakes the wait and waits until this
  // call has left (TCallMark), counted before it reads anything of the
  // client.
  const std::shared_ptr<TLife> Life = Life_;
  const TCallMark Mark(this, Life);
  CheckReceive();
  CheckBufferRange(Buffer.size(), Offset, Count);
  EndOfMessage = false;
  const int32_t T = Options_->TimeoutMs();
  const char* const Gone = "The operation is not allowed when the client is closed";
  if (State_ == sOpen && !WaitForFrames(T < 0 ? INFINITE : uint32_t(T))) {
    if (!Life->Alive || Life->Destroying) throw WebSocketException(Gone);
    return 0;
  }
  if (Life->Destroying) throw WebSocketException(Gone);
  std::lock_guard<TCriticalSection> G(QueueLock_);
  if (Frames_.empty()) RaiseNoMessage("There is no enough data to read");
  if (Count == 0) {
    Type = Frames_.front().MessageType;
    return 0;
  }
  int32_t Done = 0;
  while (Count > 0 && !EndOfMessage && !Frames_.empty()) {
    TScWebSocketDataFrame& F = Frames_.front();
    Type = F.MessageType;
    const int32_t Left = int32_t(F.Data.size()) - F.Offset;
    if (Count < Left) {
      std::memcpy(Buffer.data() + Offset + Done, F.Data.data() + F.Offset, size_t(Count));
      F.Offset += Count;
      Done += Count;
      Count = 0;
    } else {
      if (Left > 0) std::memcpy(Buffer.data() + Offset + Done, F.Data.data() + F.Offset, size_t(Left));
      Done += Left;
      Count -= Left;
      EndOfMessage = F.EndOfMessage;
      Frames_.erase(Frames_.begin());
      if (Frames_.empty()) DataEvent_.ResetEvent();
    }
  }
  return Done;
}

void TScWebSocketClient::Receive(TStream* Stream, TScWebSocketMessageType& Type) {
  const TCallMark Mark(this, Life_);
  Receive(Stream, Options_->TimeoutMs(), Type);
}

void TScWebSocketClient::Receive(TStream* Stream, int32_t Timeout, TScWebSocketMessageType& Type) {
  TBytes Data;
  Receive(Data, Timeout, Type);
  if (!Data.empty()) Stream->WriteBuffer(Data);
}

void TScWebSocketClient::Receive(TBytes& Data, TScWebSocketMessageType& Type) {
  const TCallMark Mark(this, Life_);
  Receive(Data, Options_->TimeoutMs(), Type);
}

void TScWebSocketClient::Receive(TBytes& Data, int32_t Timeout, TScWebSocketMessageType& Type) {
  // A handler run while Receive waits may free the client, here or on
  // another thread: the destructor wakes the wait and waits until this
  // call has left (TCallMark), counted before it reads anything of the
  // client.
  const std::shared_ptr<TLife> Life = Life_;
  const TCallMark Mark(this, Life);
  Data.clear();
  CheckReceive();
  const uint32_t Wait = Timeout < 0 ? INFINITE : uint32_t(Timeout);
  const char* Gone = "The operation is not allowed when the client is closed";
  if (State_ == sOpen && !WaitForFrames(Wait))
    throw WebSocketException(Life->Alive && !Life->Destroying ? "There is no enough data to read" : Gone);
  if (Life->Destroying) throw WebSocketException(Gone);
  std::unique_lock<TCriticalSection> G(QueueLock_);
  size_t End = 0;
  auto FindEnd = [&] {
    End = 0;
    while (End < Frames_.size() && !Frames_[End].EndOfMessage) ++End;
    return End < Frames_.size();
  };
  while (!FindEnd()) {
    // The message is not complete yet: wait for more frames while more can come.
    const TScWebSocketState S = State_;
    if (S != sOpen && S != sCloseSent) RaiseNoMessage("There is no enough data to read");
    DataEvent_.ResetEvent();
    G.unlock();
    const bool Came = WaitForFrames(Wait);
    if (!Life->Alive || Life->Destroying) {
      (void)G.release();
      throw WebSocketException(Gone);
    }
    G.lock();
    if (!Came && !FindEnd()) {
      if (!Frames_.empty()) DataEvent_.SetEvent();
      RaiseNoMessage("There is no enough data to read");
    }
  }
  size_t Total = 0;
  for (size_t I = 0; I <= End; ++I) Total += Frames_[I].Data.size() - size_t(Frames_[I].Offset);
  Data.reserve(Total);
  for (size_t I = 0; I <= End; ++I) {
    Data.insert(Data.end(), Frames_[I].Data.begin() + Frames_[I].Offset, Frames_[I].Data.end());
    Type = Frames_[I].MessageType;
  }
  Frames_.erase(Frames_.begin(), Frames_.begin() + ptrdiff_t(End + 1));
  if (Frames_.empty()) DataEvent_.ResetEvent();
  else DataEvent_.SetEvent();
}

}  // namespace ax
