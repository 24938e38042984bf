// The HTTP tunnel transport.
#include "security/web/CRVioHttp.h"

#include <algorithm>
#include <climits>

#include "core/CRFunctions.Runtime.h"
#include "rtl/Platform.h"
#include "rtl/SysUtils.h"
#include "security/tls/ScSecureSocket.h"

namespace ax {

namespace {

// Truncates the tick count to 32 bits; every elapsed time in this file is taken with
// GetTickInterval between two such readings, never by plain subtraction.
uint32_t NowMs() { return uint32_t(GetTickCountMs()); }

// Runs one procedure on its own thread; its destructor first runs the
// second procedure (which makes the first return) and then waits.
class THttpConnector : public TThread {
  AX_CLASS(THttpConnector, TThread)
 public:
  // The caller starts the thread itself with AfterConstruction and Start, as Connect does.
  THttpConnector(std::function<void()> Run, std::function<void()> Stop)
      : TThread(true), Run_(std::move(Run)), Stop_(std::move(Stop)) {}
  // Stop_ runs before WaitFor because Run_ may still be blocked in a request; without it the
  // destructor would wait for that request to end on its own. An exception from Stop_ is dropped
  // because a destructor must not throw.
  ~THttpConnector() override {
    try {
      Stop_();
    } catch (...) {
    }
    WaitFor();
  }
  // Set only after Run_ has returned or thrown, so a reader sees true once the procedure has
  // finished, whichever way it ended.
  std::atomic<bool> Done{false};

 protected:
  void Execute() override {
    try {
      // An exception from Run_ ends here; Done then looks the same for success and failure, so
      // Connect reads the request's status code to tell them apart.
      Run_();
    } catch (...) {
    }
    Done = true;
  }

 private:
  std::function<void()> Run_, Stop_;
};

// A pause between failed polls: 10 ms, doubling up to one second, never
// past the deadline (0: none).
void Backoff(uint32_t& Pause, uint32_t Start, uint32_t Limit) {
  // Example: Pause 10, Limit 5000 and 4995 ms spent sleeps 5 ms and doubles Pause to 20. Once the
  // deadline has passed, it returns without sleeping or doubling. The pauses run 10, 20, 40 … 640,
  // then 1000, because 1280 is cut to 1000.
  uint32_t P = Pause;
  if (Limit > 0) {
    const uint32_t Spent = GetTickInterval(Start, NowMs());
    if (Spent >= Limit) return;
    P = std::min(P, Limit - Spent);
  }
  Sleep(P);
  Pause = std::min<uint32_t>(Pause * 2, 1000);
}

// Fills Buffer from the body as far as the body goes; the bytes read.
int32_t ReadUpTo(TScHttpWebResponse& Response, TBytes& Buffer) {
  const int32_t Size = int32_t(Buffer.size());
  int32_t N = 0;
  // Read may return fewer bytes than asked for, hence the loop. A zero or negative result ends it,
  // and a short count is returned instead of an error.
  while (N < Size) {
    const int32_t R = Response.Read(&Buffer, N, Size - N);
    if (R <= 0) break;
    N += R;
  }
  return N;
}

}  // namespace

// Waits in tenths of the interval and calls the transport's keep-alive once
// the interval has passed since the last exchange.
class TCRVioHttpTimer : public TThread {
  AX_CLASS(TCRVioHttpTimer, TThread)
 public:
  // Vio_ is the transport that owns this timer through Timer_; its Close resets Timer_, which
  // joins this thread.
  TCRVioHttpTimer(TCRVioHttp* Vio, uint32_t Interval) : TThread(true), Vio_(Vio), Interval_(Interval) {}
  ~TCRVioHttpTimer() override {
    Terminate();
    // The set event wakes a pending Event_.WaitFor, so the destructor waits at most about one step
    // instead of a full interval.
    Event_.SetEvent();
    WaitFor();
  }

 protected:
  void TerminatedSet() override { Event_.SetEvent(); }
  void Execute() override {
    // Example: an interval of 23000 ms gives steps of 2300 ms. An interval under 10 ms gives 1
    // instead of 0, because a zero step would make the wait spin.
    const uint32_t Step = std::max<uint32_t>(1, Interval_ / 10);
    while (!Terminated()) {
      while (!Terminated() && GetTickInterval(Vio_->LastActivity_, NowMs()) + Step < Interval_) Event_.WaitFor(Step);
      if (Terminated()) return;
      Vio_->KeepAlive();
    }
  }

 private:
  TCRVioHttp* Vio_;
  uint32_t Interval_;
  TEvent Event_{true, false};
};

TCRVioHttp::TCRVioHttp(TObject* Owner, const THttpOptions* HttpOptions, const TProxyOptions* ProxyOptions,
                       const std::string& Hostname, int32_t Port, TIPVersion IPVersion)
    : Owner_(Owner),
      HttpOptions_(std::make_unique<THttpOptions>()),
      ProxyOptions_(std::make_unique<TProxyOptions>()),
      Hostname_(Hostname),
      Port_(Port),
      IPVersion_(IPVersion) {
  // HttpOptions_ and ProxyOptions_ always exist. A null argument leaves the defaults; otherwise
  // the caller's settings are copied in with Assign.
  if (HttpOptions) HttpOptions_->Assign(HttpOptions);
  if (ProxyOptions) ProxyOptions_->Assign(ProxyOptions);
  ScriptUrl_ = Trim(HttpOptions_->Url);
  const bool Php = ScriptUrl_.size() >= 4 && ScriptUrl_.compare(ScriptUrl_.size() - 4, 4, ".php") == 0;
  if (!Php && (ScriptUrl_.empty() || ScriptUrl_.back() != '/')) ScriptUrl_ += "/";
  // The id names this tunnel to the script: drawn from the system's random
  // source, so that another client cannot guess it.
  uint32_t R[2];
  SecureRandomBytes(R, sizeof(R));
  // Example: R = {1234567, 42} gives "234567_42"; each part is below 1000000.
  ConnectionId_ = std::to_string(R[0] % 1000000) + "_" + std::to_string(R[1] % 1000000);
  TestUrl_ = ScriptUrl_ + "?a=t&s=" + Hostname_ + "&p=" + std::to_string(Port_) + "&id=" + ConnectionId_;
}

TCRVioHttp::~TCRVioHttp() {
  try {
    // Close may send the 'x' exchange, whose failure must not leave the destructor.
    Close();
  } catch (...) {
  }
}

std::string TCRVioHttp::ConnectUrl() const {
  return ScriptUrl_ + "?a=c&s=" + Hostname_ + "&p=" + std::to_string(Port_) + "&id=" + ConnectionId_;
}

void TCRVioHttp::SetIPVersion(TIPVersion Value) {
  // The value is read by MakeRequest for each new request, so it may only change while the tunnel
  // is closed.
  if (!Closed_) {
    RaiseRecorded("Cannot change TCP/IP version for the active connection", 0);
  }
  IPVersion_ = Value;
}

uint32_t TCRVioHttp::ComputeKeepAliveInterval(int32_t ReceiveTimeout, int32_t Lifetime) {
  // Example: receive 30 s and lifetime 100 s gives 100 - 30 = 70 s, which is 70000 ms. A lifetime
  // of 40 s is not above 60, so it gives 40 / 2 = 20000 ms. A zero or negative receive time-out
  // counts as 7 s. A lifetime of 1 gives 0, which is raised to 1000 ms. int64 keeps Seconds * 1000
  // from overflowing before the INT32_MAX cap.
  const int64_t R = ReceiveTimeout <= 0 ? 7 : ReceiveTimeout;
  int64_t Seconds = Lifetime > 2 * R ? Lifetime - R : Lifetime / 2;
  if (Seconds < 1) Seconds = 1;
  return uint32_t(std::min<int64_t>(Seconds * 1000, INT32_MAX));
}

std::unique_ptr<TScHttpWebRequest> TCRVioHttp::MakeRequest(char Action) const {
  std::string Url;
  if (Action == 'c') Url = ConnectUrl();
  else if (Action == 't') Url = TestUrl_;
  else Url = ScriptUrl_ + "?a=" + std::string(1, Action);
  // TunnelNumber_ is 0 until a test exchange has succeeded; every later request names the tunnel
  // with it.
  Url += "&port=" + std::to_string(TunnelNumber_.load());
  auto R = std::make_unique<TScHttpWebRequest>(Url);
  // A single option relaxes all three certificate checks at once.
  R->SSLOptions()->IgnoreServerCertificateValidity = HttpOptions_->TrustServerCertificate;
  R->SSLOptions()->IgnoreServerCertificateConstraints = HttpOptions_->TrustServerCertificate;
  R->SSLOptions()->TrustServerCertificate = HttpOptions_->TrustServerCertificate;
  R->IPVersion = IPVersion_;
  R->SetReadWriteTimeout(ReceiveTimeout_);
  R->ContentType = "application/octet-stream";
  R->CacheLevel = clNoCacheNoStore;
  R->Credentials()->UserName = HttpOptions_->Username;
  R->Credentials()->Password = HttpOptions_->Password;
  R->Credentials()->Token = HttpOptions_->Token;
  // Every authentication type other than the bearer token is sent as basic.
  R->Credentials()->AuthenticationType = HttpOptions_->AuthenticationType == atBearerToken ? watBearerToken : watBasic;
  R->Proxy()->Address = ProxyOptions_->Hostname;
  R->Proxy()->Port = ProxyOptions_->Port;
  R->Proxy()->Credentials()->UserName = ProxyOptions_->Username;
  R->Proxy()->Credentials()->Password = ProxyOptions_->Password;
  R->Proxy()->UseSystemSettings = ProxyOptions_->UseSystemSettings;
  return R;
}

void TCRVioHttp::CheckAnswer(TScHttpWebResponse& Response) {
  TBytes Flag(3, 0);
  // The flag is compared after UpperCase, so "ok:" is also accepted. On success the rest of the
  // body is left unread for the caller.
  if (ReadUpTo(Response, Flag) < 3)
    throw HttpException("Invalid script response. Failed to read success flag");
  const std::string F = UpperCase(std::string(Flag.begin(), Flag.end()));
  if (F == "OK:") return;
  TBytes Rest(1024, 0);
  const int32_t M = ReadUpTo(Response, Rest);
  const std::string Text(Rest.begin(), Rest.begin() + M);
  // The script's error text and an answer of no known kind are the server's:
  // quoted as every peer's value is, control characters escaped, a long one
  // cut to its start.
  if (F == "ER:") throw HttpException(Text.empty() ? std::string("HTTP script reported error") : ValueInMessage(Text));
  // Example: an HTML page that begins "<html>" yields the flag "<ht" joined with up to 1024
  // further bytes, quoted.
  throw HttpException("HTTP script unknown error: " + ValueInMessage(std::string(Flag.begin(), Flag.end()) + Text));
}

void TCRVioHttp::RaiseStoredError() {
  std::unique_ptr<Exception> E;
  {
    // The error is moved out under the lock, so it is raised once and later calls find nothing.
    // Kinds other than the two checked become a plain Exception.
    std::lock_guard<TCriticalSection> G(ErrorLock_);
    E = std::move(StoredError_);
  }
  if (!E) return;
  if (E->Is<SocketException>()) throw SocketException(E->Message());
  if (E->Is<HttpException>()) throw HttpException(E->Message());
  throw Exception(E->Message());
}

std::unique_ptr<TScHttpWebResponse> TCRVioHttp::Exchange(char Action, bool CheckStoredError, int32_t Timeout) {
  if (CheckStoredError) RaiseStoredError();
  auto R = MakeRequest(Action);
  // A Timeout of -1 keeps the ReceiveTimeout_ that MakeRequest set.
  if (Timeout >= 0) R->SetReadWriteTimeout(Timeout);
  R->SetMethod(rmGET);
  auto Resp = R->GetResponse();
  CheckAnswer(*Resp);
  return Resp;
}

void TCRVioHttp::Touch() { LastActivity_ = NowMs(); }

// One test exchange: true when it named the tunnel and its lifetime.
bool TCRVioHttp::TryTest() {
  try {
    // Passing true raises and clears an error stored by the keep-alive timer. The time-out is at
    // least 1.
    auto Resp = Exchange('t', true, std::max(ConnectionTimeout_, 1));
    TBytes Payload(64, 0);
    int32_t N = 0;
    while (N < 64) {
      const int32_t R = Resp->Read(&Payload, N, 64 - N);
      if (R <= 0) break;
      N += R;
    }
    const std::string Text(Payload.begin(), Payload.begin() + N);
    const size_t L1 = Text.find('\n');
    const size_t L2 = L1 == std::string::npos ? std::string::npos : Text.find('\n', L1 + 1);
    int32_t Number = 0, Lifetime = 0;
    // The reply is two newline-ended lines within 64 bytes, the tunnel number and then the
    // lifetime. "1\n1\n" is the shortest, hence N < 4. Example: "17\n120\n" with a receive
    // time-out of 30 gives tunnel 17 and 90000 ms.
    if (N < 4 || L1 == 0 || L2 == std::string::npos || !TryStrToInt(Trim(Text.substr(0, L1)), Number) ||
        !TryStrToInt(Trim(Text.substr(L1 + 1, L2 - L1 - 1)), Lifetime))
      throw HttpException("Invalid HTTP script response on connection");
    TunnelNumber_ = Number;
    KeepAliveInterval_ = ComputeKeepAliveInterval(ReceiveTimeout_, Lifetime);
    return true;
  } catch (...) {
    // Every failure, thrown or parsed, only means "not yet" to the caller.
    return false;
  }
}

void TCRVioHttp::Connect() {
  InitConnect();
  LastError.clear();
  // Seconds turn into milliseconds with 0 meaning no limit. Example: 30 gives 30000.
  const uint32_t Limit = ConnectionTimeout_ <= 0 ? 0 : uint32_t(std::min<int64_t>(int64_t(ConnectionTimeout_) * 1000, INT32_MAX));
  bool Ok = false;
  try {
    for (int Attempt = 0; Attempt < 3 && !Ok; ++Attempt) {
      // A request of its own per attempt: an aborted one never runs again.
      std::shared_ptr<TScHttpWebRequest> Req = MakeRequest('c');
      TEvent Connected{true, false};
      // Connected is set on connection, or by the thread when the request ends either way, so the
      // wait below ends on whichever comes first.
      Req->OnConnected = [&Connected](TObject*) { Connected.SetEvent(); };
      Req->SetReadWriteTimeout(ConnectionTimeout_ > 0 ? ConnectionTimeout_ : (ReceiveTimeout_ == 0 ? 30 : ReceiveTimeout_));
      const uint32_t Start = NowMs();
      auto Connector = std::make_unique<THttpConnector>(
          [Req, &Connected] {
            try {
              Req->GetResponse();
            } catch (...) {
              Connected.SetEvent();
              Req->ReleaseConnection();
              // The exception goes to THttpConnector::Execute, which discards it.
              throw;
            }
            Req->ReleaseConnection();
            Connected.SetEvent();
          },
          [Req] { Req->Abort(); });
      Connector->AfterConstruction();
      Connector->Start();
      Connected.WaitFor(Limit == 0 ? INFINITE : Limit);
      uint32_t Pause = 10;
      for (;;) {
        // The attempt ends only after a test made once the connect request
        // had finished: a test racing ahead of the script's bookkeeping
        // must not count as a failure.
        const bool ConnectorDone = Connector->Done;
        if (TryTest()) {
          Ok = true;
          break;
        }
        if (ConnectorDone) {
          // The description is the server's reason phrase: quoted as a
          // peer's value is before it ends the message.
          LastError = Req->GetStatusCode() == scOK || Req->GetStatusCode() == scUnknown
                          ? std::string()
                          : ValueInMessage(Req->StatusDescription());
          break;
        }
        // Without a limit, only a successful test or the end of the connect request leaves this
        // loop.
        if (Limit > 0 && GetTickInterval(Start, NowMs()) >= Limit) break;
        Backoff(Pause, Start, Limit);
      }
      // Aborts the connect request if it still runs, even after a successful test, and joins the
      // thread before the next attempt or exit.
      Connector.reset();
    }
  } catch (const std::exception& E) {
    // An exception here, from building the request or starting the thread, ends all remaining
    // attempts.
    LastError = E.what();
  }
  if (!Ok) {
    std::string M = "Cannot establish HTTP connection";
    if (!LastError.empty()) M += ": " + LastError.Get();
    LastError = M;
    throw HttpException(M);
  }
  // Closed_ is cleared before the timer starts, so its first KeepAlive does not see a closed
  // tunnel. The timer fires about KeepAliveInterval_ after this Touch.
  Closed_ = false;
  Touch();
  Timer_ = std::make_unique<TCRVioHttpTimer>(this, KeepAliveInterval_);
  Timer_->AfterConstruction();
  Timer_->Start();
}

void TCRVioHttp::KeepAlive() {
  // Runs on the timer thread. After Close the timer is told to stop, without sending anything.
  if (Closed_) {
    if (Timer_) Timer_->Terminate();
    return;
  }
  try {
    // Errors are stored, not thrown, because no caller waits on this thread. The next read, write
    // or test raises them. false leaves an earlier stored error in place.
    Exchange('l', false, 30);
  } catch (const SocketException& E) {
    std::lock_guard<TCriticalSection> G(ErrorLock_);
    StoredError_ = std::make_unique<SocketException>(E.Message());
  } catch (const HttpException& E) {
    std::lock_guard<TCriticalSection> G(ErrorLock_);
    StoredError_ = std::make_unique<HttpException>(E.Message());
  } catch (const std::exception& E) {
    std::lock_guard<TCriticalSection> G(ErrorLock_);
    StoredError_ = std::make_unique<Exception>(E.what());
  }
  // Touch runs even after a failure, so the next attempt waits a full interval.
  Touch();
}

int32_t TCRVioHttp::ReadNoWait(TBytes& Buffer, int32_t Offset, int32_t Count) {
  if (Closed_ || Count == 0) return 0;
  CheckBufferRange(Buffer.size(), Offset, Count);
  LastError.clear();
  int32_t Done = 0;
  try {
    // A response kept from an earlier call is read first; only without one is a new 'r' exchange
    // made.
    std::unique_ptr<TScHttpWebResponse> R = std::move(Pending_);
    if (!R) {
      R = Exchange('r', true, ReceiveTimeout_);
      Touch();
    }
    while (Done < Count) {
      const int32_t N = R->Read(&Buffer, Offset + Done, Count - Done);
      if (N <= 0) break;
      Done += N;
    }
    // The response is kept only when the buffer filled and more data waits. A short read drops it,
    // so WaitForData then reports no pending data.
    if (Done == Count && R->WaitForData(0)) Pending_ = std::move(R);
  } catch (const std::exception& E) {
    // Errors go to LastError, and the bytes read so far are still returned.
    LastError = E.what();
  }
  return Done;
}

int32_t TCRVioHttp::WriteNoWait(const TBytes& Buffer, int32_t Offset, int32_t Count) {
  if (Closed_) return 0;
  CheckBufferRange(Buffer.size(), Offset, Count);
  int32_t Done = 0;
  try {
    while (Done < Count) {
      // Example: 5 MiB leaves as three POSTs of 2, 2 and 1 MiB. A failed piece adds nothing to
      // Done, so the return counts only confirmed pieces.
      const int32_t Piece = std::min(Count - Done, MaxWritePiece);
      RaiseStoredError();
      auto Req = MakeRequest('w');
      Req->SetMethod(rmPOST);
      Req->SetContentLength(Piece);
      Req->WriteBuffer(Buffer, Offset + Done, Piece);
      auto Resp = Req->GetResponse();
      CheckAnswer(*Resp);
      Touch();
      Done += Piece;
    }
  } catch (const std::exception& E) {
    LastError = E.what();
  }
  return Done;
}

int32_t TCRVioHttp::Write(const TBytes& Buffer, int32_t Offset, int32_t Count) {
  return WriteNoWait(Buffer, Offset, Count);
}

bool TCRVioHttp::WaitForData(int32_t Timeout) {
  if (Pending_) return true;
  // With Pending_ empty, a zero time-out answers without polling. A negative one gives Limit 0,
  // meaning no deadline.
  if (Timeout == 0) return false;
  const uint32_t Start = NowMs();
  const uint32_t Limit = Timeout < 0 ? 0 : uint32_t(Timeout);
  uint32_t Pause = 10;
  while (!Closed_) {
    if (Limit > 0 && GetTickInterval(Start, NowMs()) >= Limit) return false;
    try {
      auto Req = MakeRequest('s');
      int32_t Seconds = 15;
      // Each poll waits the time left, rounded up to whole seconds within 1..15. Example: Limit
      // 4200 with 1000 ms spent gives (3200 + 999) / 1000 = 4 s.
      if (Limit > 0) Seconds = int32_t(std::clamp<uint32_t>((Limit - GetTickInterval(Start, NowMs()) + 999) / 1000, 1, 15));
      Req->SetReadWriteTimeout(Seconds);
      Req->SetMethod(rmGET);
      auto Resp = Req->GetResponse();
      TBytes Flag(3, 0);
      int32_t N = 0;
      while (N < 3) {
        const int32_t R = Resp->Read(&Flag, N, 3 - N);
        if (R <= 0) break;
        N += R;
      }
      if (N < 3) throw HttpException("Invalid script response. Failed to read success flag");
      // An answer other than "OK:" means no data yet; unlike CheckAnswer, an "ER:" is not raised
      // here.
      if (UpperCase(std::string(Flag.begin(), Flag.end())) == "OK:") {
        Touch();
        return true;
      }
      Pause = 10;  // the script answered: poll again at once
    } catch (...) {
      Backoff(Pause, Start, Limit);
    }
  }
  // A closed transport reports data so that its reader finds the end.
  return true;
}

void TCRVioHttp::Close() {
  if (Closed_) {
    TCRVio::Close();
    return;
  }
  {
    std::lock_guard<TCriticalSection> G(Lock);
    // Only the thread that flips Closed_ sends the 'x' exchange, with a 1 s time-out and its
    // failure ignored.
    if (Closed_.exchange(true)) {
      // Another thread is closing.
    } else {
      try {
        Exchange('x', false, 1);
      } catch (...) {
      }
    }
  }
  TCRVio::Close();
  // Resetting Timer_ joins the timer thread. Clearing the stored error keeps it from being raised
  // after a later Connect.
  Timer_.reset();
  Pending_.reset();
  std::lock_guard<TCriticalSection> G(ErrorLock_);
  StoredError_.reset();
}

void InitVioHttpTunnel() {
  RegisterHttpTunnelVio([](const THttpOptions* HttpOptions, const TProxyOptions* ProxyOptions,
                           const std::string& Hostname, int32_t Port, TIPVersion IPVersion) {
    // The registered factory builds each transport without an owner.
    return std::unique_ptr<TCRVio>(
        std::make_unique<TCRVioHttp>(nullptr, HttpOptions, ProxyOptions, Hostname, Port, IPVersion));
  });
}

// Passing nullptr withdraws the factory registered by InitVioHttpTunnel.
void DoneVioHttpTunnel() { RegisterHttpTunnelVio(nullptr); }

}  // namespace ax
