// Small shared classes of the transports and the security library: the
// exception classes of the shared vocabulary with CloneException, the
// cancellation token, and a minimal stream over a byte array.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "rtl/Exceptions.h"
#include "rtl/Object.h"
#include "rtl/Threads.h"
#include "rtl/Types.h"

namespace ax {

// ---------------------------------------------------------------------------
// Exception classes

class ArgumentException : public Exception {
  AX_CLASS(ArgumentException, Exception)
 public:
  ArgumentException() = default;  // CreateDefault: an empty message
  using Exception::Exception;
};

class NotSupportedException : public Exception {
  AX_CLASS(NotSupportedException, Exception)
 public:
  NotSupportedException() = default;  // CreateDefault: an empty message
  using Exception::Exception;
};

AX_EXCEPTION(InvalidDataException, Exception)
AX_EXCEPTION(InvalidOperationException, Exception)
AX_EXCEPTION(JSONException, Exception)
AX_EXCEPTION(OperationCanceledException, Exception)

// The inner exceptions of an aggregate. The aggregate owns them; copies of a
// thrown aggregate share them, and the last copy frees them.
using ExceptionArray = std::vector<std::shared_ptr<Exception>>;

class AggregateException : public Exception {
  AX_CLASS(AggregateException, Exception)
 public:
  // Create: the message is the inner messages joined by CR LF; an empty
  // message adds no line break before the next one.
  explicit AggregateException(ExceptionArray Exceptions);
  // CreateWithMessage: no inner exceptions.
  explicit AggregateException(std::string Msg) : Exception(std::move(Msg)) {}

  const ExceptionArray& InnerExceptions() const noexcept { return InnerExceptions_; }

 private:
  ExceptionArray InnerExceptions_;
};

// A new exception with E's message, of E's own class when that is exactly
// ArgumentException, InvalidDataException, InvalidOperationException,
// JSONException or OperationCanceledException, and a plain Exception for any
// other class (subclasses included). Other fields are not copied. Null for a
// null E.
std::unique_ptr<Exception> CloneException(const Exception* E);

// ---------------------------------------------------------------------------
// TScCancellationToken

enum TScCancellationTokenState : uint8_t { ctsInited, ctsNotifying, ctsCanceled };

// A registered callback: two are equal when both the method and the bound
// object are; one without a callable is absent.
using TMethodArray = std::vector<TMethod<void()>>;

// A cancellation flag observed by several threads: long operations poll it,
// waits sleep on its event, registered callbacks run when it is cancelled.
// Callbacks always run outside the lock, so they may use the token.
class TScCancellationToken : public TObject {
  AX_CLASS(TScCancellationToken, TObject)
 public:
  TScCancellationToken() = default;
  TScCancellationToken(const TScCancellationToken&) = delete;
  TScCancellationToken& operator=(const TScCancellationToken&) = delete;
  // Sets the event, waits until every thread inside WaitCanceled has left
  // it, and drops the callbacks without calling them.
  ~TScCancellationToken() override;

  bool IsCancelable() const noexcept { return true; }
  // Cancellation has started (callbacks may still be running) or finished.
  bool IsCanceled() const noexcept { return State() != ctsInited; }
  TScCancellationTokenState State() const noexcept {
    return TScCancellationTokenState(State_.load(std::memory_order_acquire));
  }
  // OperationCanceledException "Operation canceled" once cancelled.
  void CheckCanceled() const;
  // Waits up to Timeout ms for cancellation: raises as CheckCanceled when it
  // comes (or had come), returns normally on time-out.
  void WaitCanceled(uint32_t Timeout);
  // Cancels once and runs the registered callbacks in registration order on
  // this thread. Failures of callbacks are collected and raised together as
  // AggregateException after the token is cancelled. A second call does
  // nothing.
  void Cancel();
  // Back to not cancelled: callbacks dropped uncalled, event reset.
  void Reset();
  // Appends Callback unless an equal one is registered; on a token that is
  // being or has been cancelled, runs it at once instead (its exception
  // reaches the caller).
  void RegisterCallback(const TMethod<void()>& Callback);
  // Removes the first registered callback equal to Callback.
  void UnregisterCallback(const TMethod<void()>& Callback);

  TEvent& Event() noexcept { return Event_; }
  // A copy of the registered callbacks, in registration order.
  TMethodArray Callbacks() const;

 private:
  void SetState(TScCancellationTokenState S) noexcept {
    State_.store(S, std::memory_order_release);
  }

  std::atomic<uint8_t> State_{ctsInited};
  std::atomic<int32_t> Waiters_{0};
  std::atomic<bool> Destroying_{false};
  TEvent Event_{true, false};
  mutable TCriticalSection Lock_;
  TMethodArray Callbacks_;
  uint64_t Generation_ = 0;  // counts the Resets; guarded by Lock_
};

// ---------------------------------------------------------------------------
// MemoryStream

// A minimal stream over a byte array. The buffer's length is the capacity;
// Size is the highest end of written data and only grows. A stream never
// grows past 2^31 - 1 bytes (EOutOfMemory "Out of memory").
class MemoryStream : public TObject {
  AX_CLASS(MemoryStream, TObject)
 public:
  explicit MemoryStream(int32_t Capacity = 0);

  // Empties the buffer; Position and Size keep their values.
  void Close();

  int32_t Position() const noexcept { return Position_; }
  // Grows to Value when Value > Size, then moves there.
  void SetPosition(int32_t Value);
  int32_t Size() const noexcept { return Size_; }
  int32_t Capacity() const noexcept { return int32_t(Buffer_.size()); }

  // Copies up to Count bytes at Position into Dest[Offset...]; returns the
  // number copied (0 at or past the end, at a negative Position, for
  // Count <= 0). The TBytes form raises EArgumentOutOfRangeException
  // "Argument out of range" when the copy would leave Dest; the pointer form
  // trusts the caller.
  int32_t Read(TBytes& Dest, int32_t Offset, int32_t Count);
  int32_t Read(uint8_t* Dest, int32_t Offset, int32_t Count);
  // The byte at Position; EReadError "Stream read error" outside the buffer.
  uint8_t ReadByte();

  // Copies Count bytes from Data[Offset...] to Position, growing the buffer
  // as needed; nothing at a negative Position or for Count <= 0.
  void Write(const TBytes& Data, int32_t Offset, int32_t Count);
  void Write(const uint8_t* Data, int32_t Offset, int32_t Count);
  void WriteByte(uint8_t Value);

  // Origin 0: from the start, 1: from Position, 2: back from the end of the
  // buffer (capacity - Offset); others leave Position. Clamped to
  // 0 ... capacity. Returns Position.
  int32_t Seek(int32_t Offset, uint16_t Origin);

  // The buffer itself, not copied; its length is the capacity.
  TBytes& GetBuffer() noexcept { return Buffer_; }
  // A copy of the first Position bytes (those the buffer holds).
  TBytes ToArray() const;

 private:
  // Makes room for the bytes up to End (exclusive) and raises Size to End.
  void Grow(int64_t End);

  TBytes Buffer_;
  int32_t Position_ = 0;
  int32_t Size_ = 0;
};

}  // namespace ax
