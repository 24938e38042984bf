#include "core/CRClasses.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <thread>

namespace ax {

// ---------------------------------------------------------------------------
// Exception classes

AggregateException::AggregateException(ExceptionArray Exceptions) {
  std::string Msg;
  for (const auto& E : Exceptions) {
    if (!Msg.empty()) Msg += "\r\n";
    if (E) Msg += E->Message();
  }
  SetMessage(std::move(Msg));
  InnerExceptions_ = std::move(Exceptions);
}

std::unique_ptr<Exception> CloneException(const Exception* E) {
  if (!E) return nullptr;
  const std::string Name = E->ClassName();
  const std::string& Msg = E->Message();
  if (Name == "ArgumentException") return std::make_unique<ArgumentException>(Msg);
  if (Name == "InvalidDataException") return std::make_unique<InvalidDataException>(Msg);
  if (Name == "InvalidOperationException")
    return std::make_unique<InvalidOperationException>(Msg);
  if (Name == "JSONException") return std::make_unique<JSONException>(Msg);
  if (Name == "OperationCanceledException")
    return std::make_unique<OperationCanceledException>(Msg);
  return std::make_unique<Exception>(Msg);
}

// ---------------------------------------------------------------------------
// TScCancellationToken

namespace {
const char* const SOperationCanceled = "Operation canceled";
}  // namespace

TScCancellationToken::~TScCancellationToken() {
  Destroying_.store(true, std::memory_order_release);
  Event_.SetEvent();
  // A woken waiter still looks at the state before it returns; the event and
  // the lock must outlive it.
  while (Waiters_.load(std::memory_order_acquire) > 0) std::this_thread::yield();
}

void TScCancellationToken::CheckCanceled() const {
  if (IsCanceled()) throw OperationCanceledException(SOperationCanceled);
}

void TScCancellationToken::WaitCanceled(uint32_t Timeout) {
  CheckCanceled();
  Waiters_.fetch_add(1, std::memory_order_acq_rel);
  struct TLeave {
    std::atomic<int32_t>& Count;
    ~TLeave() { Count.fetch_sub(1, std::memory_order_acq_rel); }
  } Leave{Waiters_};
  if (Event_.WaitFor(Timeout) != wrSignaled) return;
  // The state is read under the lock, where Cancel changes it together with
  // the event: a waiter woken by a Cancel still in progress sees it, and a
  // Cancel cannot slip in between the test and the reset below.
  {
    std::lock_guard<TCriticalSection> G(Lock_);
    if (State() == ctsInited) {
      // Set by something other than cancellation.
      if (!Destroying_.load(std::memory_order_acquire)) Event_.ResetEvent();
      return;
    }
  }
  CheckCanceled();
}

void TScCancellationToken::Cancel() {
  TMethodArray Taken;
  uint64_t Generation;
  {
    std::lock_guard<TCriticalSection> G(Lock_);
    if (State() != ctsInited) return;
    SetState(ctsNotifying);
    Event_.SetEvent();
    Taken.swap(Callbacks_);
    Generation = Generation_;
  }
  // Every taken callback runs, whatever an earlier one raised: a callback
  // skipped here would leave its wait unstopped for good.
  ExceptionArray Errors;
  std::exception_ptr Foreign;
  for (const auto& Callback : Taken) {
    try {
      Callback();
    } catch (const Exception& E) {
      Errors.push_back(std::shared_ptr<Exception>(CloneException(&E)));
    } catch (...) {
      // An unwind that is no C++ exception (the forced unwind that ends the
      // thread) has no object to keep: it must go on, and nothing may bind
      // a reference to it, which would be null.
      std::exception_ptr Caught = std::current_exception();
      if (!Caught) throw;
      if (!Foreign) Foreign = std::move(Caught);
    }
  }
  {
    // A Reset while the callbacks ran has the last word: the token stays
    // not cancelled with its event clear (or belongs to a later Cancel).
    std::lock_guard<TCriticalSection> G(Lock_);
    if (Generation_ == Generation) SetState(ctsCanceled);
  }
  if (Foreign) std::rethrow_exception(Foreign);
  if (!Errors.empty()) throw AggregateException(std::move(Errors));
}

void TScCancellationToken::Reset() {
  // The event is reset under the lock too, so that a Cancel racing with the
  // reset cannot end with the token cancelled and its event clear.
  std::lock_guard<TCriticalSection> G(Lock_);
  ++Generation_;
  SetState(ctsInited);
  Callbacks_.clear();
  Event_.ResetEvent();
}

void TScCancellationToken::RegisterCallback(const TMethod<void()>& Callback) {
  if (!Callback) return;
  {
    std::lock_guard<TCriticalSection> G(Lock_);
    if (State() == ctsInited) {
      if (std::find(Callbacks_.begin(), Callbacks_.end(), Callback) == Callbacks_.end())
        Callbacks_.push_back(Callback);
      return;
    }
  }
  Callback();
}

void TScCancellationToken::UnregisterCallback(const TMethod<void()>& Callback) {
  if (!Callback) return;
  std::lock_guard<TCriticalSection> G(Lock_);
  auto It = std::find(Callbacks_.begin(), Callbacks_.end(), Callback);
  if (It != Callbacks_.end()) Callbacks_.erase(It);
}

TMethodArray TScCancellationToken::Callbacks() const {
  std::lock_guard<TCriticalSection> G(Lock_);
  return Callbacks_;
}

// ---------------------------------------------------------------------------
// MemoryStream

namespace {
[[noreturn]] void RangeError() { throw EArgumentOutOfRangeException("Argument out of range"); }
}  // namespace

MemoryStream::MemoryStream(int32_t Capacity) : Buffer_(size_t(std::max<int32_t>(Capacity, 0))) {}

void MemoryStream::Close() { TBytes().swap(Buffer_); }

void MemoryStream::Grow(int64_t End) {
  if (End > INT32_MAX) throw EOutOfMemory("Out of memory");
  const int64_t Cap = int64_t(Buffer_.size());
  if (Cap < End) {
    int64_t NewCap = Cap + Cap / 2;
    if (NewCap < End) NewCap = End;
    if (NewCap > INT32_MAX) NewCap = INT32_MAX;
    Buffer_.resize(size_t(NewCap));
  }
  if (End > Size_) Size_ = int32_t(End);
}

void MemoryStream::SetPosition(int32_t Value) {
  if (Value > Size_) Grow(Value);
  Position_ = Value;
}

int32_t MemoryStream::Read(uint8_t* Dest, int32_t Offset, int32_t Count) {
  if (Position_ < 0 || Count <= 0) return 0;
  const int32_t N = std::min<int64_t>(Count, int64_t(Buffer_.size()) - Position_);
  if (N <= 0) return 0;
  std::memcpy(Dest + Offset, Buffer_.data() + Position_, size_t(N));
  Position_ += N;
  return N;
}

int32_t MemoryStream::Read(TBytes& Dest, int32_t Offset, int32_t Count) {
  if (Position_ < 0 || Count <= 0) return 0;
  const int32_t N = std::min<int64_t>(Count, int64_t(Buffer_.size()) - Position_);
  if (N <= 0) return 0;
  if (Offset < 0 || int64_t(Offset) + N > int64_t(Dest.size())) RangeError();
  return Read(Dest.data(), Offset, N);
}

uint8_t MemoryStream::ReadByte() {
  if (Position_ < 0 || size_t(Position_) >= Buffer_.size())
    throw EReadError("Stream read error");
  return Buffer_[size_t(Position_++)];
}

void MemoryStream::Write(const uint8_t* Data, int32_t Offset, int32_t Count) {
  if (Position_ < 0 || Count <= 0) return;
  // Also grows a buffer emptied by Close below the recorded Size.
  const int64_t End = int64_t(Position_) + Count;
  if (End > Size_ || End > int64_t(Buffer_.size())) Grow(End);
  std::memmove(Buffer_.data() + Position_, Data + Offset, size_t(Count));
  Position_ = int32_t(End);
}

void MemoryStream::Write(const TBytes& Data, int32_t Offset, int32_t Count) {
  if (Position_ < 0 || Count <= 0) return;
  if (Offset < 0 || int64_t(Offset) + Count > int64_t(Data.size())) RangeError();
  if (&Data == &Buffer_) {
    // Growing would move the source: copy it out first.
    const TBytes Copy(Data.begin() + Offset, Data.begin() + Offset + Count);
    Write(Copy.data(), 0, Count);
    return;
  }
  Write(Data.data(), Offset, Count);
}

void MemoryStream::WriteByte(uint8_t Value) {
  if (Position_ < 0) return;
  const int64_t End = int64_t(Position_) + 1;
  if (End > Size_ || End > int64_t(Buffer_.size())) Grow(End);
  Buffer_[size_t(Position_)] = Value;
  Position_ = int32_t(End);
}

int32_t MemoryStream::Seek(int32_t Offset, uint16_t Origin) {
  const int64_t Cap = int64_t(Buffer_.size());
  int64_t P = Position_;
  switch (Origin) {
    case 0: P = Offset; break;
    case 1: P += Offset; break;
    case 2: P = Cap - Offset; break;
    default: break;
  }
  Position_ = int32_t(std::clamp<int64_t>(P, 0, Cap));
  return Position_;
}

TBytes MemoryStream::ToArray() const {
  const size_t N = std::min(size_t(std::max(Position_, 0)), Buffer_.size());
  return TBytes(Buffer_.begin(), Buffer_.begin() + ptrdiff_t(N));
}

}  // namespace ax
