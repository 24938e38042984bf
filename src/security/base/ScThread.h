// Event delivery and timers of the security library: events reach their
// handlers directly, on the main thread (through the run time's
// synchronisation queue, which the owner of the main thread drains with
// TThread::CheckSynchronize), or from one process-wide queue served by a
// worker thread; and a periodic interval timer.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "rtl/Object.h"
#include "rtl/Threads.h"
#include "security/base/ScUtils.h"

namespace ax {

using TScAsyncMethod = TMethod<void()>;

// An event delivered by DispatchAsyncEvent; descendants do their work in Execute.
class TScAsyncEvent : public TObject {
  AX_CLASS(TScAsyncEvent, TObject)
 public:
  TScAsyncEvent() = default;
  // An event freed before its turn leaves the queue.
  ~TScAsyncEvent() override;
  virtual void Execute() = 0;
  TScEventCallMode CallMode = ecDirectly;
  // The method the queue runs for this event: Execute, then free the event.
  TScAsyncMethod RunAndFreeMethod();

 private:
  void RunAndFree();
};

class TScAsyncEventProcessor;

// The worker thread of the event queue.
class TScEventHandlerThread : public TThread {
  AX_CLASS(TScEventHandlerThread, TThread)
 public:
  explicit TScEventHandlerThread(TScAsyncEventProcessor* Processor);
  ~TScEventHandlerThread() override;

 protected:
  void Execute() override;
  void TerminatedSet() override;

 private:
  TScAsyncEventProcessor* Processor_;
};

class TScAsyncEventProcessor : public TObject {
  AX_CLASS(TScAsyncEventProcessor, TObject)
  friend class TScEventHandlerThread;

 public:
  TScAsyncEventProcessor();
  // Ends the worker; methods still queued are dropped without running.
  ~TScAsyncEventProcessor() override;

  // Appends Method unless an equal one is queued; a method without code is ignored.
  void QueueMethod(const TScAsyncMethod& Method);
  // Removes Method from the queue and, when it is running on another
  // thread, waits (without holding the lock) until it has finished.
  void RemoveMethod(const TScAsyncMethod& Method);
  // Runs every queued method on the calling thread; nothing when already running.
  void ProcessAll();

  int32_t Count();
  int32_t Capacity();

 private:
  // Takes the first queued method and runs it; False when the queue was empty.
  bool ProcessOne(bool FromWorker);

  std::unique_ptr<TScEventHandlerThread> Worker_;
  std::atomic<bool> ProcessingAll_{false};
  TCriticalSection Lock_;
  TEvent FinishedEvent_{true, false};
  TEvent QueueEvent_{true, false};
  // A ring: Count_ methods from Head_ on, in their order, wrapping at the
  // end; taking the first and adding one cost the same however many wait.
  std::vector<TScAsyncMethod> Queue_;
  size_t Head_ = 0;
  int32_t Count_ = 0;
  // The methods in the ring, so that a duplicate, or one that is not queued,
  // is known without a walk through the ring.
  struct TMethodHash {
    size_t operator()(const TScAsyncMethod& M) const noexcept;
  };
  std::unordered_set<TScAsyncMethod, TMethodHash> Queued_;
  TScAsyncMethod& Slot(int32_t Index) { return Queue_[(Head_ + size_t(Index)) % Queue_.size()]; }
  TScAsyncMethod Current_;
  TThreadID CurrentThread_ = 0;
  bool Running_ = false;  // Current_ taken and not yet finished
  bool Synchronizing_ = false;
  uint64_t Runs_ = 0;  // finished runs, guarded by Lock_
  std::condition_variable_any FinishedCond_;
};

// Hands Event to its handler by CallMode; the event is freed after it ran.
void DispatchAsyncEvent(std::unique_ptr<TScAsyncEvent> Event, TScEventCallMode CallMode);
void StartAsyncEventProcessor();
void StopAsyncEventProcessor();
// The process-wide processor, or null.
TScAsyncEventProcessor* AsyncEventProcessor();
// Exception "Async event processor must be started" without a processor.
void QueueAsyncMethod(const TScAsyncMethod& Method);
void RemoveAsyncMethod(const TScAsyncMethod& Method);

// The unit's process-wide state (load order: after the utilities).
void InitScThread();
void DoneScThread();

// A thread that calls OnTimer every Interval milliseconds while Enabled.
class TScIntervalThread : public TThread {
  AX_CLASS(TScIntervalThread, TThread)
 public:
  TScIntervalThread();
  // Terminates, wakes and waits for the thread.
  ~TScIntervalThread() override;

  bool GetEnabled() const noexcept { return Enabled_.load(); }
  void SetEnabled(bool Value);
  int32_t GetInterval() const noexcept { return Interval_.load(); }
  void SetInterval(int32_t Value);
  TMethod<void(TObject*)> GetOnTimer();
  void SetOnTimer(const TMethod<void(TObject*)>& Value);

 protected:
  void Execute() override;
  void TerminatedSet() override { Event_.SetEvent(); }

 private:
  bool ShouldRun();
  void WakeWhenRunnable();
  TEvent Event_{true, false};
  std::atomic<int32_t> Interval_{1000};
  std::atomic<bool> Enabled_{true};
  std::mutex OnTimerLock_;
  TMethod<void(TObject*)> OnTimer_;
};

class TScIntervalProcessor : public TObject {
  AX_CLASS(TScIntervalProcessor, TObject)
 public:
  explicit TScIntervalProcessor(TObject* Owner = nullptr);
  bool GetEnabled() const noexcept { return Thread_->GetEnabled(); }
  void SetEnabled(bool Value) { Thread_->SetEnabled(Value); }
  int32_t GetInterval() const noexcept { return Thread_->GetInterval(); }
  void SetInterval(int32_t Value) { Thread_->SetInterval(Value); }
  TMethod<void(TObject*)> GetOnTimer() { return Thread_->GetOnTimer(); }
  void SetOnTimer(const TMethod<void(TObject*)>& Value) { Thread_->SetOnTimer(Value); }

 private:
  std::unique_ptr<TScIntervalThread> Thread_;
};

}  // namespace ax
