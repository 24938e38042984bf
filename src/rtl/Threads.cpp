#include "rtl/Threads.h"

#include <errno.h>
#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

namespace ax {

namespace {

constinit std::atomic<TThreadID> gMainThreadID{0};

uint64_t MonotonicMs() noexcept {
  timespec Ts;
  clock_gettime(CLOCK_MONOTONIC, &Ts);
  return static_cast<uint64_t>(Ts.tv_sec) * 1000u + static_cast<uint64_t>(Ts.tv_nsec) / 1000000u;
}

// Main-thread synchronisation: callers queue a request that lives on their
// own stack and wait until the main thread has run it.
struct TSyncRequest {
  const std::function<void()>* Proc;
  // The flag that cancels the call while it waits in the queue, if any.
  const std::atomic<bool>* Cancel = nullptr;
  std::exception_ptr Error;
  bool Done = false;
  bool Ran = false;
  uint64_t Seq = 0;  // the order of queueing
  TThreadID From = 0;  // the thread that waits for the call
  TSyncRequest* Next = nullptr;
};
constinit uint64_t gSyncSeq = 0;
// The threads whose synchronised calls the main thread is running, the
// innermost last.
thread_local std::vector<TThreadID> tRunningCallsOf;
constinit pthread_mutex_t gSyncLock = PTHREAD_MUTEX_INITIALIZER;
constinit pthread_cond_t gSyncQueued = PTHREAD_COND_INITIALIZER;
constinit pthread_cond_t gSyncDone = PTHREAD_COND_INITIALIZER;
constinit TSyncRequest* gSyncHead = nullptr;
constinit TSyncRequest* gSyncTail = nullptr;

timespec DeadlineAfter(uint32_t Ms) {
  timespec Ts;
  clock_gettime(CLOCK_MONOTONIC, &Ts);
  Ts.tv_sec += Ms / 1000;
  Ts.tv_nsec += static_cast<long>(Ms % 1000) * 1000000L;
  if (Ts.tv_nsec >= 1000000000L) {
    Ts.tv_sec += 1;
    Ts.tv_nsec -= 1000000000L;
  }
  return Ts;
}

}  // namespace

TThreadID GetCurrentThreadId() noexcept { return static_cast<TThreadID>(pthread_self()); }

TThreadID MainThreadID() noexcept { return gMainThreadID.load(std::memory_order_acquire); }

bool IsMainThread() noexcept { return GetCurrentThreadId() == MainThreadID(); }

void InitThreads() { gMainThreadID.store(GetCurrentThreadId(), std::memory_order_release); }

void Sleep(uint32_t Milliseconds) {
  timespec Req{static_cast<time_t>(Milliseconds / 1000), static_cast<long>(Milliseconds % 1000) * 1000000L};
  timespec Rem;
  while (nanosleep(&Req, &Rem) != 0 && errno == EINTR) Req = Rem;
}

uint32_t GetTickCount() noexcept { return static_cast<uint32_t>(MonotonicMs()); }

uint64_t GetTickCount64() noexcept { return MonotonicMs(); }

// ---------------------------------------------------------------------------
// TBlockingWait

namespace {

// Set once while the host loads, read by every wait afterwards.
std::atomic<void* (*)()> gWaitBegin{nullptr};
std::atomic<void (*)(void*)> gWaitEnd{nullptr};

}  // namespace

void SetBlockingWaitHooks(const TBlockingWaitHooks& Hooks) noexcept {
  gWaitEnd.store(Hooks.End);
  gWaitBegin.store(Hooks.Begin);
}

TBlockingWait::TBlockingWait() noexcept {
  if (auto* Begin = gWaitBegin.load()) Token_ = Begin();
}

TBlockingWait::~TBlockingWait() {
  if (Token_)
    if (auto* End = gWaitEnd.load()) End(Token_);
}

// ---------------------------------------------------------------------------
// TEvent

void TEvent::SetEvent() {
  {
    std::lock_guard<std::mutex> G(Lock_);
    Signaled_ = true;
  }
  if (ManualReset_)
    Cond_.notify_all();
  else
    Cond_.notify_one();
}

void TEvent::ResetEvent() {
  std::lock_guard<std::mutex> G(Lock_);
  Signaled_ = false;
}

TWaitResult TEvent::WaitFor(uint32_t Timeout) {
  std::unique_lock<std::mutex> L(Lock_);
  auto Ready = [this] { return Signaled_; };
  if (Timeout == INFINITE) {
    Cond_.wait(L, Ready);
  } else if (!Cond_.wait_for(L, std::chrono::milliseconds(Timeout), Ready)) {
    return wrTimeout;
  }
  if (!ManualReset_) Signaled_ = false;
  return wrSignaled;
}

// ---------------------------------------------------------------------------
// TThread

TThread::~TThread() {
  if (!Started_) return;
  std::lock_guard<std::mutex> G(JoinLock_);
  if (Joined_) return;
  Terminated_.store(true, std::memory_order_release);
  if (pthread_equal(Handle_, pthread_self())) {
    // Freed by its own Execute: nobody is left to join it.
    pthread_detach(Handle_);
  } else {
    pthread_join(Handle_, nullptr);
  }
  Joined_ = true;
}

void TThread::AfterConstruction() {
  if (!CreateSuspended_) Start();
}

void* TThread::ThreadProc(void* Arg) {
  auto* Self = static_cast<TThread*>(Arg);
  Self->ThreadID_.store(GetCurrentThreadId(), std::memory_order_release);
  try {
    if (!Self->Terminated()) Self->Execute();
  } catch (...) {
    Self->FatalException_ = std::current_exception();
  }
  Self->Finished_.store(true, std::memory_order_release);
  return nullptr;
}

void TThread::Start() {
  if (Started_) throw EThread("Cannot call Start on a running or terminated thread");
  int Rc = pthread_create(&Handle_, nullptr, &TThread::ThreadProc, this);
  if (Rc != 0) {
    char Buf[128];
    throw EThread(std::string("Thread creation error: ") + strerror_r(Rc, Buf, sizeof Buf));
  }
  Started_ = true;
  ThreadID_.store(static_cast<TThreadID>(Handle_), std::memory_order_release);
}

void TThread::Terminate() {
  Terminated_.store(true, std::memory_order_release);
  TerminatedSet();
}

int32_t TThread::WaitFor() {
  if (!Started_) return ReturnValue_;
  if (pthread_equal(Handle_, pthread_self())) throw EThread("Thread Error: a thread cannot wait for itself");
  std::lock_guard<std::mutex> G(JoinLock_);
  if (!Joined_) {
    pthread_join(Handle_, nullptr);
    Joined_ = true;
  }
  return ReturnValue_;
}

void TThread::Synchronize(const std::function<void()>& Proc) { SynchronizeCall(Proc, nullptr); }

bool TThread::Synchronize(const std::function<void()>& Proc, const std::atomic<bool>& Cancel) {
  return SynchronizeCall(Proc, &Cancel);
}

bool TThread::SynchronizeCall(const std::function<void()>& Proc, const std::atomic<bool>* Cancel) {
  if (!Proc) return false;
  if (IsMainThread() || MainThreadID() == 0) {
    Proc();
    return true;
  }
  TSyncRequest R;
  R.Proc = &Proc;
  R.Cancel = Cancel;
  pthread_mutex_lock(&gSyncLock);
  // Looked at under the lock that CancelSynchronize takes: a flag set before
  // that call is seen here, and a call queued before it is taken out there.
  if (Cancel && Cancel->load()) {
    pthread_mutex_unlock(&gSyncLock);
    return false;
  }
  R.Seq = ++gSyncSeq;
  R.From = GetCurrentThreadId();
  if (gSyncTail)
    gSyncTail->Next = &R;
  else
    gSyncHead = &R;
  gSyncTail = &R;
  pthread_cond_broadcast(&gSyncQueued);
  while (!R.Done) pthread_cond_wait(&gSyncDone, &gSyncLock);
  pthread_mutex_unlock(&gSyncLock);
  if (R.Error) std::rethrow_exception(R.Error);
  return R.Ran;
}

bool TThread::RunningCallOf(TThreadID Id) noexcept {
  return Id != 0 && std::find(tRunningCallsOf.begin(), tRunningCallsOf.end(), Id) != tRunningCallsOf.end();
}

void TThread::CancelSynchronize(const std::atomic<bool>& Cancel) {
  pthread_mutex_lock(&gSyncLock);
  TSyncRequest* Prev = nullptr;
  for (TSyncRequest* R = gSyncHead; R;) {
    TSyncRequest* Next = R->Next;
    if (R->Cancel == &Cancel) {
      if (Prev) Prev->Next = Next;
      else gSyncHead = Next;
      if (gSyncTail == R) gSyncTail = Prev;
      R->Done = true;  // the request may vanish once the lock is released
    } else {
      Prev = R;
    }
    R = Next;
  }
  pthread_cond_broadcast(&gSyncDone);
  pthread_mutex_unlock(&gSyncLock);
}

bool TThread::CheckSynchronize(uint32_t Timeout) { return RunQueued(Timeout, nullptr); }

bool TThread::CheckSynchronizeOf(const std::atomic<bool>& Cancel, uint32_t Timeout) {
  return RunQueued(Timeout, &Cancel);
}

bool TThread::RunQueued(uint32_t Timeout, const std::atomic<bool>* Only) {
  if (!IsMainThread()) return false;
  // The first queued call to run (the lock held), with the one before it.
  auto Find = [Only](uint64_t Last, TSyncRequest*& Prev) -> TSyncRequest* {
    Prev = nullptr;
    for (TSyncRequest* R = gSyncHead; R && R->Seq <= Last; Prev = R, R = R->Next)
      if (!Only || R->Cancel == Only) return R;
    return nullptr;
  };
  TSyncRequest* Prev = nullptr;
  pthread_mutex_lock(&gSyncLock);
  if (Timeout != 0 && !Find(UINT64_MAX, Prev)) {
    timespec Deadline = DeadlineAfter(Timeout == INFINITE ? 0x7FFFFFFF : Timeout);
    while (!Find(UINT64_MAX, Prev))
      if (pthread_cond_clockwait(&gSyncQueued, &gSyncLock, CLOCK_MONOTONIC, &Deadline) == ETIMEDOUT) break;
  }
  // The calls queued by now run, one at a time: each stays in the queue
  // until it starts, where a call run before it may still cancel it.
  const uint64_t Last = gSyncSeq;
  bool Any = false;
  while (TSyncRequest* R = Find(Last, Prev)) {
    if (Prev) Prev->Next = R->Next;
    else gSyncHead = R->Next;
    if (gSyncTail == R) gSyncTail = Prev;
    pthread_mutex_unlock(&gSyncLock);
    tRunningCallsOf.push_back(R->From);
    try {
      (*R->Proc)();
    } catch (...) {
      R->Error = std::current_exception();
    }
    tRunningCallsOf.pop_back();
    Any = true;
    pthread_mutex_lock(&gSyncLock);
    R->Ran = true;
    R->Done = true;  // the request may vanish once the lock is released
    pthread_cond_broadcast(&gSyncDone);
  }
  pthread_mutex_unlock(&gSyncLock);
  return Any;
}

}  // namespace ax
