// The asynchronous event queue with its worker, event dispatch and the
// interval timer thread.
#include "security/base/ScThread.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string_view>
#include <unordered_set>

namespace ax {

namespace {

// The process-wide state of the unit.
struct TAsyncState {
  TCriticalSection Lock;  // guards the creation of the processor
  std::unique_ptr<TScAsyncEventProcessor> Owned;  // guarded by Lock
  std::atomic<TScAsyncEventProcessor*> Processor{nullptr};  // read without the lock
  std::mutex PendingLock;
  std::unordered_set<TScAsyncEvent*> Pending;  // queued and not yet run
};
std::unique_ptr<TAsyncState> gAsync;

// An exception escaping a queued method or a timer handler is shown and
// goes no further; an abort is silent.
void ReportException(std::exception_ptr E) {
  try {
    std::rethrow_exception(E);
  } catch (const EAbort&) {
  } catch (const std::exception& X) {
    std::fprintf(stderr, "Exception in event handler: %s\n", X.what());
  } catch (...) {
    std::fprintf(stderr, "Exception in event handler\n");
  }
}

void RemovePending(TScAsyncEvent* Event) {
  if (!gAsync) return;
  std::lock_guard<std::mutex> G(gAsync->PendingLock);
  gAsync->Pending.erase(Event);
}

}  // namespace

// ---------------------------------------------------------------------------
// TScAsyncEvent

TScAsyncEvent::~TScAsyncEvent() {
  if (CallMode == ecAsynchronous) {
    RemovePending(this);
    CatchAll([&] { RemoveAsyncMethod(RunAndFreeMethod()); });
  }
}

TScAsyncMethod TScAsyncEvent::RunAndFreeMethod() {
  return TScAsyncMethod(this, &TScAsyncEvent::RunAndFree);
}

void TScAsyncEvent::RunAndFree() {
  // The event frees itself once it has run, also when Execute raised.
  std::unique_ptr<TScAsyncEvent> Self(this);
  RemovePending(this);
  Execute();
}

void DispatchAsyncEvent(std::unique_ptr<TScAsyncEvent> Event, TScEventCallMode CallMode) {
  if (!Event) return;
  Event->CallMode = CallMode;
  switch (CallMode) {
    case ecAsynchronous: {
      TScAsyncEvent* E = Event.get();
      if (gAsync) {
        std::lock_guard<std::mutex> G(gAsync->PendingLock);
        gAsync->Pending.insert(E);
      }
      QueueAsyncMethod(E->RunAndFreeMethod());  // raises without a processor: Event frees E
      Event.release();  // the queue owns it now
      break;
    }
    case ecSynchronous:
      TThread::Synchronize([&] { Event->Execute(); });
      break;
    case ecDirectly:
      Event->Execute();
      break;
  }
}

// ---------------------------------------------------------------------------
// TScEventHandlerThread

TScEventHandlerThread::TScEventHandlerThread(TScAsyncEventProcessor* Processor)
    : TThread(true), Processor_(Processor) {}

TScEventHandlerThread::~TScEventHandlerThread() {
  Terminate();
  WaitFor();
}

void TScEventHandlerThread::TerminatedSet() { Processor_->QueueEvent_.SetEvent(); }

void TScEventHandlerThread::Execute() {
  while (!Terminated()) {
    Processor_->QueueEvent_.WaitFor(INFINITE);
    if (Terminated()) break;
    CatchAll([&] { Processor_->ProcessOne(true); });
  }
}

// ---------------------------------------------------------------------------
// TScAsyncEventProcessor

TScAsyncEventProcessor::TScAsyncEventProcessor() : Queue_(32) {
  Worker_ = std::make_unique<TScEventHandlerThread>(this);
  Worker_->Start();
}

TScAsyncEventProcessor::~TScAsyncEventProcessor() {
  // The worker may be waiting for the main thread to run its method: on the
  // main thread, serve that request while the worker ends.
  Worker_->Terminate();
  while (IsMainThread() && !Worker_->Finished()) TThread::CheckSynchronize(10);
  Worker_.reset();
}

int32_t TScAsyncEventProcessor::Count() {
  std::lock_guard<TCriticalSection> G(Lock_);
  return Count_;
}

int32_t TScAsyncEventProcessor::Capacity() {
  std::lock_guard<TCriticalSection> G(Lock_);
  return int32_t(Queue_.size());
}

size_t TScAsyncEventProcessor::TMethodHash::operator()(const TScAsyncMethod& M) const noexcept {
  const size_t Code = std::hash<std::string_view>()(
      std::string_view(reinterpret_cast<const char*>(M.Code.data()), M.Code.size()));
  return Code ^ (std::hash<const void*>()(M.Data) * 31);
}

void TScAsyncEventProcessor::QueueMethod(const TScAsyncMethod& Method) {
  if (!Method) return;
  std::lock_guard<TCriticalSection> G(Lock_);
  if (!Queued_.insert(Method).second) return;
  if (Count_ >= int32_t(Queue_.size())) {
    // Doubled, the ring starts again at the front.
    std::vector<TScAsyncMethod> Grown(Queue_.size() * 2);
    for (int32_t I = 0; I < Count_; ++I) Grown[size_t(I)] = std::move(Slot(I));
    Queue_.swap(Grown);
    Head_ = 0;
  }
  Slot(Count_++) = Method;
  QueueEvent_.SetEvent();
}

void TScAsyncEventProcessor::RemoveMethod(const TScAsyncMethod& Method) {
  std::unique_lock<TCriticalSection> G(Lock_);
  if (Queued_.erase(Method) > 0) {
    for (int32_t I = 0; I < Count_; ++I) {
      if (Slot(I) == Method) {
        for (int32_t J = I + 1; J < Count_; ++J) Slot(J - 1) = std::move(Slot(J));
        Slot(--Count_) = TScAsyncMethod();
        break;
      }
    }
  }
  if (!Running_ || !(Current_ == Method)) return;
  if (Synchronizing_ && IsMainThread()) {
    // The main thread cannot wait for a method that needs it to run: the
    // method is dropped and the worker then finds nothing to call.
    Current_ = TScAsyncMethod();
    return;
  }
  if (CurrentThread_ != 0 && CurrentThread_ == GetCurrentThreadId()) return;  // removing itself
  // Wait for this run to finish. The wait releases the lock, so the running
  // method (or the main thread serving it) may use the queue meanwhile; the
  // run counter, unlike a pulsed event, cannot miss the end of the run.
  const uint64_t Run = Runs_;
  FinishedCond_.wait(G, [&] { return Runs_ != Run; });
}

bool TScAsyncEventProcessor::ProcessOne(bool FromWorker) {
  {
    std::lock_guard<TCriticalSection> G(Lock_);
    if (Count_ < 1) {
      QueueEvent_.ResetEvent();
      return false;
    }
    Current_ = std::move(Slot(0));
    Slot(0) = TScAsyncMethod();
    Head_ = (Head_ + 1) % Queue_.size();
    --Count_;
    Queued_.erase(Current_);
    CurrentThread_ = 0;
    Running_ = true;
    FinishedEvent_.ResetEvent();
    if (FromWorker) Synchronizing_ = true;
  }
  auto Run = [this] {
    TScAsyncMethod M;
    {
      std::lock_guard<TCriticalSection> G(Lock_);
      M = Current_;
      if (M) CurrentThread_ = GetCurrentThreadId();
    }
    if (M) M();
  };
  try {
    if (FromWorker)
      TThread::Synchronize(Run);
    else
      Run();
  } catch (...) {
    ReportException(std::current_exception());
  }
  std::lock_guard<TCriticalSection> G(Lock_);
  Current_ = TScAsyncMethod();
  CurrentThread_ = 0;
  Running_ = false;
  ++Runs_;
  FinishedEvent_.SetEvent();
  FinishedCond_.notify_all();
  return true;
}

void TScAsyncEventProcessor::ProcessAll() {
  if (ProcessingAll_.exchange(true)) return;
  try {
    while (ProcessOne(false)) {
    }
  } catch (...) {
    ProcessingAll_ = false;
    throw;
  }
  ProcessingAll_ = false;
}

// ---------------------------------------------------------------------------
// The process-wide processor

void InitScThread() { gAsync = std::make_unique<TAsyncState>(); }

void DoneScThread() {
  if (!gAsync) return;
  StopAsyncEventProcessor();
  std::unordered_set<TScAsyncEvent*> Left;
  {
    std::lock_guard<std::mutex> G(gAsync->PendingLock);
    Left.swap(gAsync->Pending);
  }
  gAsync.reset();
  // Events that never ran: nothing can run them any more.
  for (TScAsyncEvent* E : Left) std::unique_ptr<TScAsyncEvent> Free(E);
}

TScAsyncEventProcessor* AsyncEventProcessor() {
  return gAsync ? gAsync->Processor.load() : nullptr;
}

void StartAsyncEventProcessor() {
  if (!gAsync || gAsync->Processor.load()) return;
  std::lock_guard<TCriticalSection> G(gAsync->Lock);
  if (!gAsync->Owned) {
    gAsync->Owned = std::make_unique<TScAsyncEventProcessor>();
    gAsync->Processor = gAsync->Owned.get();
  }
}

void StopAsyncEventProcessor() {
  if (!gAsync) return;
  std::lock_guard<TCriticalSection> G(gAsync->Lock);
  gAsync->Processor = nullptr;
  gAsync->Owned.reset();
}

void QueueAsyncMethod(const TScAsyncMethod& Method) {
  TScAsyncEventProcessor* P = AsyncEventProcessor();
  if (!P) throw Exception("Async event processor must be started");
  P->QueueMethod(Method);
}

void RemoveAsyncMethod(const TScAsyncMethod& Method) {
  if (TScAsyncEventProcessor* P = AsyncEventProcessor()) P->RemoveMethod(Method);
}

// ---------------------------------------------------------------------------
// TScIntervalThread

TScIntervalThread::TScIntervalThread() : TThread(true) {}

TScIntervalThread::~TScIntervalThread() {
  Enabled_ = false;
  Terminate();
  WaitFor();
}

TMethod<void(TObject*)> TScIntervalThread::GetOnTimer() {
  std::lock_guard<std::mutex> G(OnTimerLock_);
  return OnTimer_;
}

bool TScIntervalThread::ShouldRun() {
  return Interval_.load() != 0 && Enabled_.load() && static_cast<bool>(GetOnTimer());
}

void TScIntervalThread::WakeWhenRunnable() {
  if (ShouldRun()) Event_.SetEvent();
}

void TScIntervalThread::SetEnabled(bool Value) {
  if (Enabled_.exchange(Value) != Value) WakeWhenRunnable();
}

void TScIntervalThread::SetInterval(int32_t Value) {
  if (Interval_.exchange(Value) != Value) WakeWhenRunnable();
}

void TScIntervalThread::SetOnTimer(const TMethod<void(TObject*)>& Value) {
  {
    std::lock_guard<std::mutex> G(OnTimerLock_);
    if (OnTimer_.Code == Value.Code && OnTimer_.Data == Value.Data && !OnTimer_ == !Value) return;
    OnTimer_ = Value;
  }
  WakeWhenRunnable();
}

void TScIntervalThread::Execute() {
  try {
    while (!Terminated()) {
      if (ShouldRun()) {
        int32_t Ms = Interval_.load();
        TWaitResult R = Event_.WaitFor(Ms < 0 ? INFINITE : uint32_t(Ms));
        if (R == wrTimeout && !Terminated() && Enabled_.load()) {
          TMethod<void(TObject*)> H = GetOnTimer();
          if (H) H(this);
        }
      } else {
        Event_.WaitFor(INFINITE);
      }
      Event_.ResetEvent();
    }
  } catch (...) {
    ReportException(std::current_exception());
  }
}

TScIntervalProcessor::TScIntervalProcessor(TObject* Owner)
    : Thread_(std::make_unique<TScIntervalThread>()) {
  (void)Owner;
  Thread_->Start();
}

}  // namespace ax
