// Threads and synchronisation: a recursive critical section, manual- and
// auto-reset events with timed waits, a thread class with a terminate flag,
// main-thread synchronisation, sleeping, tick counters and thread ids.
#pragma once

#include <pthread.h>

#if defined(__SANITIZE_THREAD__)
#define AX_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define AX_TSAN 1
#endif
#endif
#ifndef AX_TSAN
#define AX_TSAN 0
#endif
#if AX_TSAN
#include <sanitizer/tsan_interface.h>
#endif

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>

#include "rtl/Exceptions.h"
#include "rtl/Object.h"

namespace ax {

// A wait without a time limit.
constexpr uint32_t INFINITE = 0xFFFFFFFF;

using TThreadID = uint64_t;

// The id of the calling thread.
TThreadID GetCurrentThreadId() noexcept;
// The thread that started the run-time layer (recorded at StartRtl).
TThreadID MainThreadID() noexcept;
bool IsMainThread() noexcept;
// Unit initialisation of the run-time layer: records the main thread.
void InitThreads();

void Sleep(uint32_t Milliseconds);
// Milliseconds of a monotonic clock; the 32-bit form wraps after 49.7 days.
uint32_t GetTickCount() noexcept;
uint64_t GetTickCount64() noexcept;

// A wait that blocks the calling thread until another thread or process
// lets go of something (a file lock, a pooled connection). The host that
// runs the library may let its other threads run meanwhile: it sets the
// hooks once, Begin answers a token that End gets back (null: nothing to
// give back). Without hooks the scope does nothing.
struct TBlockingWaitHooks {
  void* (*Begin)() = nullptr;
  void (*End)(void* Token) = nullptr;
};
void SetBlockingWaitHooks(const TBlockingWaitHooks& Hooks) noexcept;

class TBlockingWait {
 public:
  TBlockingWait() noexcept;
  ~TBlockingWait();
  TBlockingWait(const TBlockingWait&) = delete;
  TBlockingWait& operator=(const TBlockingWait&) = delete;

 private:
  void* Token_ = nullptr;
};

// A recursive lock: the owning thread may enter again; each Enter needs a Leave.
class TCriticalSection : public TObject {
  AX_CLASS(TCriticalSection, TObject)
 public:
  TCriticalSection() = default;
  // The standard library's mutex does not tell a race detector that it is
  // gone (its destructor is empty here): a lock made later at the same
  // address, say on the stack, would inherit its lock order and be reported
  // as a deadlock that cannot happen.
  ~TCriticalSection() override {
#if AX_TSAN
    __tsan_mutex_destroy(&Lock_, 0);
#endif
  }
  TCriticalSection(const TCriticalSection&) = delete;
  TCriticalSection& operator=(const TCriticalSection&) = delete;
  void Enter() { Lock_.lock(); }
  void Leave() { Lock_.unlock(); }
  bool TryEnter() { return Lock_.try_lock(); }
  void Acquire() { Enter(); }
  void Release() { Leave(); }
  // For std::lock_guard, and std::lock over several sections.
  void lock() { Enter(); }
  void unlock() { Leave(); }
  bool try_lock() { return TryEnter(); }

 private:
  std::recursive_mutex Lock_;
};

enum TWaitResult { wrSignaled, wrTimeout, wrAbandoned, wrError, wrIOCompletion };

// An event: a manual-reset event stays signalled until ResetEvent; an
// auto-reset event releases one waiter and resets itself.
class TEvent : public TObject {
  AX_CLASS(TEvent, TObject)
 public:
  explicit TEvent(bool ManualReset = true, bool InitialState = false)
      : ManualReset_(ManualReset), Signaled_(InitialState) {}
  TEvent(const TEvent&) = delete;
  TEvent& operator=(const TEvent&) = delete;
  void SetEvent();
  void ResetEvent();
  // Waits up to Timeout milliseconds (INFINITE: no limit; 0: only tests).
  TWaitResult WaitFor(uint32_t Timeout = INFINITE);
  bool ManualReset() const { return ManualReset_; }

 private:
  std::mutex Lock_;
  std::condition_variable Cond_;
  const bool ManualReset_;
  bool Signaled_;
};

// A thread of its own. Derive, override Execute (which should poll
// Terminated()), create with New<T>(), then Start(). With CreateSuspended
// false the thread starts in AfterConstruction. A descendant whose Execute
// uses its own fields must call Terminate() and WaitFor() in its destructor,
// since the base destructor runs after those fields are gone.
class TThread : public TObject {
  AX_CLASS(TThread, TObject)
 public:
  explicit TThread(bool CreateSuspended = true) : CreateSuspended_(CreateSuspended) {}
  TThread(const TThread&) = delete;
  TThread& operator=(const TThread&) = delete;
  // Terminates and waits for the thread.
  ~TThread() override;
  void AfterConstruction() override;

  // Starts the thread once; a second call raises EThread.
  void Start();
  // Sets the terminate flag; Execute is expected to notice it.
  void Terminate();
  bool Terminated() const noexcept { return Terminated_.load(std::memory_order_acquire); }
  // Waits until Execute has returned (immediately when never started);
  // returns ReturnValue. A thread may not wait for itself.
  int32_t WaitFor();
  bool Started() const noexcept { return Started_; }
  bool Finished() const noexcept { return Finished_.load(std::memory_order_acquire); }
  TThreadID ThreadID() const noexcept { return ThreadID_.load(std::memory_order_acquire); }
  int32_t ReturnValue() const noexcept { return ReturnValue_; }
  // What Execute threw, if anything.
  std::exception_ptr FatalException() const { return FatalException_; }

  // Runs Proc on the main thread (directly when called there) and returns
  // once it has run; an exception of Proc is raised again in the caller.
  // The main thread must call CheckSynchronize for queued calls to run.
  static void Synchronize(const std::function<void()>& Proc);
  // The same, unless Cancel is set before the call is queued or
  // CancelSynchronize(Cancel) takes it out of the queue first; true when
  // Proc ran. On the main thread Proc runs at once, as nothing waits there.
  // An owner that waits on the main thread for a thread which may be
  // waiting here sets its flag and cancels its calls, so that the thread
  // goes on without running them.
  static bool Synchronize(const std::function<void()>& Proc, const std::atomic<bool>& Cancel);
  // Takes the queued calls made with Cancel out of the queue, unrun, and
  // releases their callers.
  static void CancelSynchronize(const std::atomic<bool>& Cancel);
  // Whether this thread (the main thread) is running a synchronised call of
  // thread Id, which waits for it: this thread must not wait for Id.
  static bool RunningCallOf(TThreadID Id) noexcept;
  // On the main thread: runs the queued synchronised calls, waiting up to
  // Timeout ms for the first one. Returns true when it ran any.
  static bool CheckSynchronize(uint32_t Timeout = 0);
  // The same for the queued calls made with Cancel only, in their order;
  // the calls of others stay queued. An owner waiting on the main thread
  // for a thread that may be waiting here for one of its calls runs them.
  static bool CheckSynchronizeOf(const std::atomic<bool>& Cancel, uint32_t Timeout = 0);

 protected:
  virtual void Execute() = 0;
  // Called by Terminate after the flag is set.
  virtual void TerminatedSet() {}
  void SetReturnValue(int32_t Value) { ReturnValue_ = Value; }

 private:
  static void* ThreadProc(void* Self);
  static bool SynchronizeCall(const std::function<void()>& Proc, const std::atomic<bool>* Cancel);
  // Runs the queued calls (those of Only, when given).
  static bool RunQueued(uint32_t Timeout, const std::atomic<bool>* Only);
  bool CreateSuspended_;
  bool Started_ = false;
  bool Joined_ = false;
  pthread_t Handle_{};
  std::mutex JoinLock_;
  std::atomic<bool> Terminated_{false};
  std::atomic<bool> Finished_{false};
  std::atomic<TThreadID> ThreadID_{0};
  int32_t ReturnValue_ = 0;
  std::exception_ptr FatalException_;
};

AX_EXCEPTION(EThread, Exception)

}  // namespace ax
