// The abstract transport: buffered reads, retried writes, the orderly close
// and the receive thread; the pluggable handler and its adapter.
#include "provider/CRVio.h"

#include <algorithm>
#include <cstring>

#include "rtl/SysUtils.h"

namespace ax {

namespace {

constexpr int32_t kSmallRead = 2048;
constexpr int32_t kWriteRetries = 3;
constexpr uint32_t kWriteRetryPause = 10;

// Builds the message "The <Method> <Kind> must be overriden": Method fills the %s and Kind is
// appended after it. It always throws, so the stubs that call it never return a value.
[[noreturn]] void MustBeOverridden(const char* Kind, const char* Method) {
  throw Exception(Format(std::string("The %s ") + Kind + " must be overriden", {Method}));
}

[[noreturn]] void InputOutputError() { throw Exception("Input/Output error"); }

}  // namespace

// ---------------------------------------------------------------------------
// Threads

TAsyncThread::~TAsyncThread() {
  // Terminate then WaitFor, so the thread has stopped running before its object is destroyed.
  Terminate();
  WaitFor();
}

TAsyncReceiveThread::TAsyncReceiveThread(TCRVio* AVio, TBytes* ABuffer, int32_t AOffset,
                                         int32_t ACount, AsyncCallback ARoutine)
    : Vio(AVio), Routine(std::move(ARoutine)), Buffer(ABuffer), Offset(AOffset), Count(ACount) {
  // The event is set in the constructor, so a thread made by StartReceive already has its first
  // request pending when it starts.
  Event.SetEvent();
}

TAsyncReceiveThread::~TAsyncReceiveThread() {
  Terminate();
  WaitFor();
}

// The request fields are swapped under the thread's lock, so Execute never sees half of an old
// request and half of a new one. The event is signalled only after the lock is released.
void TAsyncReceiveThread::SetRequest(TCRVio* AVio, TBytes* ABuffer, int32_t AOffset,
                                     int32_t ACount, AsyncCallback ARoutine) {
  {
    std::lock_guard<TCriticalSection> G(Lock);
    Vio = AVio;
    Buffer = ABuffer;
    Offset = AOffset;
    Count = ACount;
    Routine = std::move(ARoutine);
  }
  Event.SetEvent();
}

// The event is reset first, so the loop blocks on its next wait. The routine is then cleared under
// the lock, so a wakeup already in progress finds no routine to call.
void TAsyncReceiveThread::CancelRequest() {
  Event.ResetEvent();
  std::lock_guard<TCriticalSection> G(Lock);
  Routine = AsyncCallback();
}

bool TAsyncReceiveThread::HasRoutine() {
  std::lock_guard<TCriticalSection> G(Lock);
  return static_cast<bool>(Routine);
}

void TAsyncReceiveThread::Execute() {
  TCRVio* V = Vio;
  // ReceiveEvent is reset here and set once cleanup is done, so other threads can wait until this
  // thread has released and closed the transport.
  V->ReceiveEvent.ResetEvent();
  try {
    // Any exception ends the loop quietly; the release, the close and the signal below still run.
    while (!Terminated() && !V->Closed()) {
      if (Event.WaitFor(INFINITE) != wrSignaled) continue;
      if (Terminated() || V->Closed()) continue;
      if (V->WaitForData(-1) && !Terminated() && !V->Closed()) {
        std::lock_guard<TCriticalSection> G(Lock);
        // A copy: the routine may end or replace the request it serves.
        const AsyncCallback Call = Routine;
        if (Call) Call(nullptr);
      }
    }
  } catch (...) {
  }
  // Each cleanup step is guarded on its own, so a failure in ReleaseHandle cannot skip Close or
  // the ReceiveEvent signal.
  CatchAll([&] { V->ReleaseHandle(); });
  CatchAll([&] { V->Close(); });
  V->ReceiveEvent.SetEvent();
  {
    std::lock_guard<TCriticalSection> G(Lock);
    // The routine is cleared so that HasRoutine reports false once the thread has ended.
    Routine = AsyncCallback();
  }
  // Done_ is stored last with release ordering, after every cleanup step.
  Done_.store(true, std::memory_order_release);
}

// ---------------------------------------------------------------------------
// TCRVio

TCRVio::~TCRVio() {
  // The qualified call runs this class's Close and swallows its failures. StopReceiveThread
  // follows because Close can return early without joining the thread.
  CatchAll([&] { TCRVio::Close(); });
  StopReceiveThread();
}

int32_t TCRVio::GetTimeout() { return GetReceiveTimeout(); }

// One value sets both the receive timeout and the connection timeout; GetTimeout reads back only
// the receive one.
void TCRVio::SetTimeout(int32_t Value) {
  SetReceiveTimeout(Value);
  SetConnectionTimeout(Value);
}

bool TCRVio::GetConnected() { return !Closed(); }

// The result is 1 or 0 to show whether data is waiting, not a byte count.
int32_t TCRVio::GetAvailable() { return WaitForData(0) ? 1 : 0; }

// This takes the same lock as ReleaseHandle, so Shutdown never runs on a handle that InternalClose
// has already released.
void TCRVio::ShutdownHandle() {
  std::lock_guard<TCriticalSection> G(HandleLock_);
  if (!HandleReleased_) Shutdown();
}

// HandleReleased_ makes InternalClose run at most once per connection; InitConnect clears the flag
// again.
void TCRVio::ReleaseHandle() {
  std::lock_guard<TCriticalSection> G(HandleLock_);
  if (HandleReleased_) return;
  HandleReleased_ = true;
  InternalClose();
}

void TCRVio::InitConnect() {
  {
    std::lock_guard<TCriticalSection> G(HandleLock_);
    HandleReleased_ = false;
  }
  Closed_.store(false, std::memory_order_release);
  ReadCount = 0;
  ReadPos = 0;
  ReadBuffer.assign(ReadBufferSize, 0);
}

// The thread is moved out under the lock, so only one caller joins it. The join happens outside
// the lock because the thread's routine may call Close, which takes Lock.
void TCRVio::StopReceiveThread() {
  std::unique_ptr<TAsyncReceiveThread> T;
  {
    std::lock_guard<TCriticalSection> G(Lock);
    // Neither the thread itself nor the main thread running a call that the
    // thread waits for can wait for it to end: it ends later, and is joined
    // when the transport goes.
    if (!ReceiveThread_ || ReceiveThread_->ThreadID() == GetCurrentThreadId() ||
        TThread::RunningCallOf(ReceiveThread_->ThreadID()))
      return;
    T = std::move(ReceiveThread_);
  }
  T->Terminate();  // also sets its event
  T->WaitFor();
}

// The Closed check is done twice: first without the lock as a fast path, then under Lock so only
// one caller goes on to shut down.
void TCRVio::Close() {
  if (Closed()) {
    StopReceiveThread();
    return;
  }
  {
    std::unique_lock<TCriticalSection> G(Lock);
    if (Closed()) {
      // Another thread closed it meanwhile.
      G.unlock();
      StopReceiveThread();
      return;
    }
    Closed_.store(true, std::memory_order_release);
  }
  // The handle is shut down before the receive thread is stopped, so a thread blocked in
  // WaitForData(-1) wakes up and can end.
  ShutdownHandle();
  bool HasThread;
  {
    std::lock_guard<TCriticalSection> G(Lock);
    HasThread = ReceiveThread_ != nullptr;
  }
  // A receive thread releases the handle as it ends; a thread stopped before
  // it ran, or none, leaves that to here (the release happens once).
  if (HasThread) StopReceiveThread();
  ReleaseHandle();
  TMethod<void(TObject*)> Handler;
  {
    std::lock_guard<TCriticalSection> G(Lock);
    // The handler is exchanged for an empty one, so it runs at most once. It is called outside the
    // lock because it may call back into the transport.
    Handler = std::exchange(OnClose_, TMethod<void(TObject*)>());
  }
  if (Handler) CatchAll([&] { Handler(this); });
}

// Example: Count=100 with 30 unread bytes buffered. FromBuffer copies 30, and the remaining 70 is
// below 2048, so the internal buffer is refilled. If ReadNoWait returns 500, 70 are copied and 430
// stay buffered for the next call.
int32_t TCRVio::Read(TBytes& Buffer, int32_t Offset, int32_t Count) {
  CheckBufferRange(Buffer.size(), Offset, Count);
  int32_t Done = 0;
  auto FromBuffer = [&] {
    const int32_t N = std::min(Count - Done, ReadCount - ReadPos);
    if (N > 0) {
      std::memcpy(Buffer.data() + Offset + Done, ReadBuffer.data() + ReadPos, size_t(N));
      ReadPos += N;
      Done += N;
    }
    // Once the buffer is drained, both positions go back to 0, so the next fill starts at the
    // front.
    if (ReadPos >= ReadCount) ReadPos = ReadCount = 0;
  };
  if (ReadCount > ReadPos) FromBuffer();
  if (Done < Count && Count - Done < kSmallRead) {
    // The internal buffer is enlarged to ReadBufferSize when it is smaller, because ReadNoWait is
    // asked for that many bytes.
    if (ReadBuffer.size() < size_t(ReadBufferSize)) ReadBuffer.assign(ReadBufferSize, 0);
    const int32_t N = ReadNoWait(ReadBuffer, 0, ReadBufferSize);
    if (N <= 0) {
      // On an error, the bytes already copied are returned. A zero result without an error falls
      // through to the direct loop below.
      if (LastErrorCode != 0) return Done;
    } else {
      ReadPos = 0;
      // The count is clamped in case the lower layer reports more bytes than were asked for.
      ReadCount = std::min(N, ReadBufferSize);
      FromBuffer();
    }
  }
  // Large remainders are read straight into the caller's buffer. The loop stops at the first empty
  // result, so Read can return fewer than Count bytes.
  while (Done < Count) {
    const int32_t N = ReadNoWait(Buffer, Offset + Done, Count - Done);
    if (N <= 0) break;
    Done += std::min(N, Count - Done);
  }
  return Done;
}

int32_t TCRVio::Write(const TBytes& Buffer, int32_t Offset, int32_t Count) {
  CheckBufferRange(Buffer.size(), Offset, Count);
  int32_t Done = 0;
  // The retry budget counts zero-byte writes in a row; any progress restores it to 3.
  int32_t Retries = kWriteRetries;
  while (Done < Count) {
    const int32_t N = WriteNoWait(Buffer, Offset + Done, Count - Done);
    if (N > 0) {
      Done += std::min(N, Count - Done);
      Retries = kWriteRetries;
      continue;
    }
    // An error ends the write at once, with no pause, and the bytes written so far are returned.
    if (LastErrorCode != 0) break;
    if (--Retries <= 0) break;
    Sleep(kWriteRetryPause);
  }
  return Done;
}

bool TCRVio::WaitForData(int32_t Timeout) {
  (void)Timeout;
  MustBeOverridden("function", "TCRVio.WaitForData");
}

void TCRVio::SetOnClose(TMethod<void(TObject*)> Value) {
  std::lock_guard<TCriticalSection> G(Lock);
  OnClose_ = std::move(Value);
}

TMethod<void(TObject*)> TCRVio::GetOnClose() {
  std::lock_guard<TCriticalSection> G(Lock);
  return OnClose_;
}

void TCRVio::TerminateReceiveThread() {
  std::lock_guard<TCriticalSection> G(Lock);
  if (ReceiveThread_) ReceiveThread_->Terminate();
}

// The thread's lock is never taken while the transport's lock is held: the
// routine runs under the thread's lock and may close the transport.
TAsyncReceiveThread* TCRVio::CurrentReceiveThread() {
  std::lock_guard<TCriticalSection> G(Lock);
  return ReceiveThread_.get();
}

// An existing thread is reused by replacing its request. A new thread is stored under the lock
// before Start, so CurrentReceiveThread finds it as soon as it runs.
void TCRVio::StartReceive(TBytes* Buffer, int32_t Offset, int32_t Count,
                          AsyncCallback Routine) {
  if (TAsyncReceiveThread* T = CurrentReceiveThread()) {
    T->SetRequest(this, Buffer, Offset, Count, std::move(Routine));
    return;
  }
  auto T = std::make_unique<TAsyncReceiveThread>(this, Buffer, Offset, Count,
                                                 std::move(Routine));
  T->AfterConstruction();
  TAsyncReceiveThread* Started = T.get();
  {
    std::lock_guard<TCriticalSection> G(Lock);
    ReceiveThread_ = std::move(T);
  }
  Started->Start();
}

void TCRVio::BeginReceive(TBytes& Buffer, int32_t Offset, int32_t Count,
                          AsyncCallback Routine) {
  CheckBufferRange(Buffer.size(), Offset, Count);
  TAsyncReceiveThread* T = CurrentReceiveThread();
  // Only one receive can be pending: a second BeginReceive while a routine is set raises an
  // Input/Output error.
  if (T && T->HasRoutine()) InputOutputError();
  StartReceive(&Buffer, Offset, Count, std::move(Routine));
}

int32_t TCRVio::EndReceive(IScAsyncResult* Result) {
  (void)Result;
  TAsyncReceiveThread* T = CurrentReceiveThread();
  // The routine runs on the receive thread, which keeps the thread alive.
  if (!T || !T->HasRoutine()) InputOutputError();
  // The request is cancelled before reading, so the thread does not call the routine again for the
  // same data.
  T->CancelRequest();
  int32_t N = 0;
  if (GetConnected() && T->Buffer) {
    // The range is checked again against the buffer's current size, which may have changed since
    // BeginReceive.
    CheckBufferRange(T->Buffer->size(), T->Offset, T->Count);
    N = ReadNoWait(*T->Buffer, T->Offset, T->Count);
  }
  // When nothing was read, the thread is told to end. The socket error is raised only while the
  // transport is still open; a closed transport just returns 0.
  if (N <= 0) {
    T->Terminate();
    if (!LastError.empty() && !Closed()) throw SocketException(LastError, LastErrorCode);
  }
  return N;
}

void TCRVio::DoDataArrived(IScAsyncResult* Result) {
  (void)Result;
  if (OnDataArrived) OnDataArrived(this);
}

// Enabling starts a receive with no buffer, whose routine calls DoDataArrived each time data is
// waiting. Disabling only cancels the request and leaves the thread running. A repeated false
// still cancels any request.
void TCRVio::SetDataNotification(bool Value) {
  if (Value == DataNotification_) {
    if (!Value)
      if (TAsyncReceiveThread* T = CurrentReceiveThread()) T->CancelRequest();
    return;
  }
  DataNotification_ = Value;
  if (Value) {
    StartReceive(nullptr, 0, 0, AsyncCallback(this, &TCRVio::DoDataArrived));
  } else if (TAsyncReceiveThread* T = CurrentReceiveThread()) {
    T->CancelRequest();
  }
}

// ---------------------------------------------------------------------------
// TCRIOHandler

void TCRIOHandler::Renegotiate(TObject* Context) {
  (void)Context;
  MustBeOverridden("procedure", "TCRIOHandler.Renegotiate");
}

void TCRIOHandler::Disconnect(TObject* Context) {
  (void)Context;
  MustBeOverridden("procedure", "TCRIOHandler.Disconnect");
}

int32_t TCRIOHandler::ReadNoWait(TObject*, TBytes&, int32_t, int32_t) {
  MustBeOverridden("function", "TCRIOHandler.ReadNoWait");
}

int32_t TCRIOHandler::Read(TObject*, TBytes&, int32_t, int32_t) {
  MustBeOverridden("function", "TCRIOHandler.Read");
}

int32_t TCRIOHandler::Write(TObject*, const TBytes&, int32_t, int32_t) {
  MustBeOverridden("function", "TCRIOHandler.Write");
}

bool TCRIOHandler::WaitForData(TObject*, int32_t) {
  MustBeOverridden("function", "TCRIOHandler.WaitForData");
}

int32_t TCRIOHandler::GetTimeout(TObject*) {
  MustBeOverridden("function", "TCRIOHandler.GetTimeout");
}

void TCRIOHandler::SetTimeout(TObject*, int32_t) {
  MustBeOverridden("procedure", "TCRIOHandler.SetTimeout");
}

void TCRIOHandlerUtils::RegisterClient(TCRIOHandler* Handler, TObject* Client) {
  // A null handler or a null client is ignored.
  if (Handler && Client) Handler->Clients.Add(Client);
}

void TCRIOHandlerUtils::UnRegisterClient(TCRIOHandler* Handler, TObject* Client) {
  if (Handler && Client) Handler->Clients.Remove(Client);
}

// ---------------------------------------------------------------------------
// TCRVioHandler

TCRVioHandler::TCRVioHandler(const std::string& Hostname, int32_t Port, TCRIOHandler* Handler,
                             const THttpOptions* AHttpOptions,
                             const TProxyOptions* AProxyOptions,
                             const TSSLOptions* ASSLOptions, const TSSHOptions* ASSHOptions,
                             TIPVersion IPVersion)
    : IOHandler_(Handler), Hostname_(Hostname), Port_(Port), IPVersion_(IPVersion) {
  if (!Handler) throw EAssertionFailed("TCRVioHandler: IOHandler is required");
  // HttpOptions is linked to this object's ProxyOptions. Each Assign copies the given options, and
  // a null pointer leaves that set at its defaults.
  HttpOptions.SetProxyOptions(&ProxyOptions);
  if (AHttpOptions) HttpOptions.Assign(AHttpOptions);
  if (AProxyOptions) ProxyOptions.Assign(AProxyOptions);
  if (ASSLOptions) SSLOptions.Assign(ASSLOptions);
  if (ASSHOptions) SSHOptions.Assign(ASSHOptions);
}

TCRVioHandler::~TCRVioHandler() {
  CatchAll([&] { TCRVioHandler::Close(); });
}

int32_t TCRVioHandler::GetTimeout() {
  // Before Connect the timeout is only stored; once a context exists, the handler owns it.
  return Context_ ? IOHandler_->GetTimeout(Context_.get()) : Timeout_;
}

void TCRVioHandler::SetTimeout(int32_t Value) {
  if (Context_)
    IOHandler_->SetTimeout(Context_.get(), Value);
  else
    Timeout_ = Value;
}

// The receive timeout and the general timeout are the same value; the qualified calls pin this to
// this class's implementation.
int32_t TCRVioHandler::GetReceiveTimeout() { return TCRVioHandler::GetTimeout(); }

void TCRVioHandler::SetReceiveTimeout(int32_t Value) { TCRVioHandler::SetTimeout(Value); }

void TCRVioHandler::Connect() {
  // The old context is dropped before the handler makes a new one. If Connect throws, Context_
  // stays empty.
  InitConnect();
  Context_.reset();
  Context_ = IOHandler_->Connect(Hostname_, Port_, &HttpOptions, &ProxyOptions, &SSLOptions,
                                 &SSHOptions, IPVersion_);
  // The stored timeout is applied only when it is at least 1; 0 or a negative value leaves the
  // handler's own setting.
  if (Context_ && Timeout_ >= 1) IOHandler_->SetTimeout(Context_.get(), Timeout_);
}

void TCRVioHandler::Close() {
  // Only the handler is asked to disconnect; Context_ itself is kept.
  if (Context_) IOHandler_->Disconnect(Context_.get());
}

int32_t TCRVioHandler::ReadNoWait(TBytes& Buffer, int32_t Offset, int32_t Count) {
  CheckBufferRange(Buffer.size(), Offset, Count);
  // Without a context, reads return 0.
  return Context_ ? IOHandler_->ReadNoWait(Context_.get(), Buffer, Offset, Count) : 0;
}

int32_t TCRVioHandler::WriteNoWait(const TBytes& Buffer, int32_t Offset, int32_t Count) {
  CheckBufferRange(Buffer.size(), Offset, Count);
  // This writes once through the handler's Write; the retry loop of TCRVio::Write is not used.
  return Context_ ? IOHandler_->Write(Context_.get(), Buffer, Offset, Count) : 0;
}

int32_t TCRVioHandler::Read(TBytes& Buffer, int32_t Offset, int32_t Count) {
  return Context_ ? TCRVio::Read(Buffer, Offset, Count) : 0;
}

int32_t TCRVioHandler::Write(const TBytes& Buffer, int32_t Offset, int32_t Count) {
  // Write here does a single handler write and returns its result.
  return TCRVioHandler::WriteNoWait(Buffer, Offset, Count);
}

bool TCRVioHandler::WaitForData(int32_t Timeout) {
  return Context_ ? IOHandler_->WaitForData(Context_.get(), Timeout) : false;
}

// Asynchronous receive is not supported through a handler; it always raises an Input/Output error.
void TCRVioHandler::BeginReceive(TBytes&, int32_t, int32_t, AsyncCallback) {
  InputOutputError();
}

int32_t TCRVioHandler::EndReceive(IScAsyncResult*) { InputOutputError(); }

void TCRVioHandler::NotifyHandler() {
  if (Context_) IOHandler_->NotifyHandler(Context_.get());
}

void TCRVioHandler::Renegotiate() {
  if (Context_) IOHandler_->Renegotiate(Context_.get());
}

void TCRVioHandler::NotifyContext(bool Flag) {
  if (Context_) IOHandler_->NotifyContext(Context_.get(), Flag);
}

bool TCRVioHandler::GetContextFlag() {
  return Context_ ? IOHandler_->GetContextFlag(Context_.get()) : false;
}

}  // namespace ax
