// Byte pipes with flow control and the memory they run on: a process-wide
// pool of blocks in four size classes, buffer segments chained into a pipe,
// read-only sequences over a chain (read in place, without copying), a
// stream view of a sequence, and the pipe with its reader and writer ends.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

#include "core/CRClasses.h"
#include "rtl/Streams.h"
#include "rtl/Threads.h"

namespace ax {

// A window of a memory block; the empty reference is (nil, 0, 0).
struct TScMemoryRef {
  uint8_t* Data = nullptr;
  int32_t Offset = 0;
  int32_t Length = 0;
  uint8_t* Ptr() const noexcept { return Data + Offset; }
};

class TScMemoryPool : public TObject {
  AX_CLASS(TScMemoryPool, TObject)
 public:
  static constexpr int32_t SizeClassCount = 4;
  static constexpr int32_t BlocksPerClass = 64;
  static constexpr int32_t SizeClasses[SizeClassCount] = {4096, 16384, 32768, 65536};

  TScMemoryPool() = default;
  ~TScMemoryPool() override;
  // A block of at least Size bytes: Size rounded up to a size class (kept
  // as it is above 65,536), from the cache when it holds one.
  void GetBlock(int32_t Size, uint8_t*& Block, int32_t& BlockSize);
  // Caches a block of exactly a size class while its class holds fewer
  // than 64; frees it otherwise.
  void ReturnBlock(uint8_t* Block, int32_t Size);
  // The number of cached blocks of a size class (0 to 3).
  int32_t CachedCount(int32_t SizeClass);

 private:
  struct TSlot {
    uint8_t* Block = nullptr;
    int32_t Size = 0;
  };
  TCriticalSection Lock_;
  TSlot Slots_[SizeClassCount][BlocksPerClass];
  int32_t Counts_[SizeClassCount] = {};
};

// The process-wide pool, or null before start-up and after shut-down.
TScMemoryPool* ProcessMemoryPool() noexcept;
void InitScPipe();
void DoneScPipe();

class TScMemoryRefHelper {
 public:
  TScMemoryRefHelper() = delete;
  static int32_t IndexOf(const TScMemoryRef& Mem, uint8_t Value);
  static int32_t IndexOfRange(const TScMemoryRef& Mem, int32_t Start, int32_t Count, uint8_t Value);
  static TScMemoryRef Slice(const TScMemoryRef& Mem, int32_t Start, int32_t Count);
  static TScMemoryRef SliceFrom(const TScMemoryRef& Mem, int32_t Start);
  static void CopyTo(const TScMemoryRef& Source, const TScMemoryRef& Dest);
  static void CopyFrom(const void* Buffer, int32_t Count, const TScMemoryRef& Dest);
  static void CopyToBuffer(const TScMemoryRef& Mem, int32_t Start, void* Buffer, int32_t Count);
};

class TScBufferSegment : public TObject {
  AX_CLASS(TScBufferSegment, TObject)
 public:
  TScBufferSegment() = default;
  TScBufferSegment(const TScBufferSegment&) = delete;
  TScBufferSegment& operator=(const TScBufferSegment&) = delete;
  ~TScBufferSegment() override;

  void SetMemory(uint8_t* Block, int32_t Size);
  // Gives the block back to the pool and clears the segment.
  void ResetMemory();
  int32_t End() const noexcept { return End_; }
  // ArgumentException when beyond the block.
  void SetEnd(int32_t Value);
  int32_t WritableBytes() const noexcept { return AvailableMemory_.Length - End_; }
  // Links Segment after this one and fixes the running indexes that follow.
  void SetNext(TScBufferSegment* Segment);
  TScBufferSegment* Next() const noexcept { return Next_; }
  const TScMemoryRef& Memory() const noexcept { return Memory_; }
  const TScMemoryRef& AvailableMemory() const noexcept { return AvailableMemory_; }
  int64_t RunningIndex() const noexcept { return RunningIndex_; }
  void SetRunningIndex(int64_t Value) noexcept { RunningIndex_ = Value; }

  static int64_t GetLength(const TScBufferSegment* StartSegment, int32_t StartIndex,
                           const TScBufferSegment* EndSegment, int32_t EndIndex) noexcept;
  static int64_t GetLength(int64_t StartAbsolute, const TScBufferSegment* EndSegment,
                           int32_t EndIndex) noexcept;

 private:
  uint8_t* Block_ = nullptr;
  int32_t BlockSize_ = 0;
  TScMemoryRef Memory_;
  TScMemoryRef AvailableMemory_;
  TScBufferSegment* Next_ = nullptr;  // not owned: the pipe owns the chain
  int32_t End_ = 0;
  int64_t RunningIndex_ = 0;
};

// Recycled segment objects; frees those it still holds.
class TScBufferSegmentStack : public TObject {
  AX_CLASS(TScBufferSegmentStack, TObject)
 public:
  explicit TScBufferSegmentStack(int32_t Capacity);
  void Push(std::unique_ptr<TScBufferSegment> Segment);
  bool TryPop(std::unique_ptr<TScBufferSegment>& Segment);
  int32_t Count() const noexcept { return int32_t(Items_.size()); }

 private:
  std::vector<std::unique_ptr<TScBufferSegment>> Items_;
};

struct TScSequencePosition {
  TScBufferSegment* Segment = nullptr;
  int32_t Index = 0;
  bool IsEmpty() const noexcept { return Segment == nullptr; }
  bool operator==(const TScSequencePosition& O) const noexcept {
    return Segment == O.Segment && Index == O.Index;
  }
};

// A read-only view of bytes in a chain of segments; it owns nothing.
class TScReadOnlySequence : public TObject {
  AX_CLASS(TScReadOnlySequence, TObject)
 public:
  TScReadOnlySequence(TScBufferSegment* StartSegment, int32_t StartIndex,
                      TScBufferSegment* EndSegment, int32_t EndIndex);

  TScSequencePosition GetStart() const noexcept { return {StartSegment_, StartIndex_}; }
  TScSequencePosition GetEnd() const noexcept { return {EndSegment_, EndIndex_}; }
  int64_t GetLength() const noexcept;
  bool IsEmpty() const noexcept { return GetLength() == 0; }
  bool IsSingleSegment() const noexcept { return StartSegment_ == EndSegment_; }
  TScMemoryRef GetFirst() const noexcept;
  TScSequencePosition GetPosition(int64_t Offset) const;
  TScSequencePosition GetPositionFrom(int64_t Offset, const TScSequencePosition& Origin) const;
  TScSequencePosition PositionOf(uint8_t Value) const;
  bool TryGet(TScSequencePosition& Position, TScMemoryRef& Memory) const;
  std::unique_ptr<TScReadOnlySequence> Slice(int64_t Start, int64_t Count) const;
  std::unique_ptr<TScReadOnlySequence> Slice(const TScSequencePosition& Start, int64_t Count) const;
  std::unique_ptr<TScReadOnlySequence> Slice(const TScSequencePosition& Start,
                                             const TScSequencePosition& End) const;
  std::unique_ptr<TScReadOnlySequence> SliceTo(int64_t Start, const TScSequencePosition& End) const;
  std::unique_ptr<TScReadOnlySequence> SliceFrom(int64_t Start) const;
  std::unique_ptr<TScReadOnlySequence> SliceFromPosition(const TScSequencePosition& Start) const;
  TBytes ToBytes() const;

 private:
  // The position Offset bytes after (Segment, Index). With ForEnd, a
  // position at a segment boundary stays at the end of the earlier segment.
  TScSequencePosition Move(TScBufferSegment* Segment, int32_t Index, int64_t Offset, bool ForEnd) const;
  // "Position out of range" unless P lies inside the sequence.
  void CheckInside(const TScSequencePosition& P) const;

  TScBufferSegment* StartSegment_;
  int32_t StartIndex_;
  TScBufferSegment* EndSegment_;
  int32_t EndIndex_;
};

// A stream over a sequence (not owned), read-only.
class TScReadOnlyStream : public TStream {
  AX_CLASS(TScReadOnlyStream, TStream)
 public:
  explicit TScReadOnlyStream(const TScReadOnlySequence* Sequence);
  int32_t Read(void* Buffer, int32_t Count) override;
  int32_t Write(const void* Buffer, int32_t Count) override;
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
  int64_t GetSize() override { return Sequence_->GetLength(); }

 private:
  const TScReadOnlySequence* Sequence_;
  TScBufferSegment* Segment_;
  int32_t Index_;
  int64_t AbsoluteStart_;
};

// ---------------------------------------------------------------------------
// Pipes

struct TScPipeOptions {
  int32_t MinimumSegmentSize = 4096;
  int64_t PauseWriterThreshold = -1;   // -1: 64 x MinimumSegmentSize; 0 or less: never pause
  int64_t ResumeWriterThreshold = -1;  // -1: 16 x MinimumSegmentSize
};
inline constexpr TScPipeOptions DefaultPipeOptions{4096, -1, -1};

enum TScPipeState : uint8_t { sAwaiting = 1, sCanceled = 2, sComplited = 4 };
enum TScPipeStateOperation : uint8_t { soReading = 1, soTryReading = 2, soWriting = 4 };

struct TScReadResult {
  bool IsCanceled = false;
  bool IsCompleted = false;  // the writer has completed
  std::unique_ptr<TScReadOnlySequence> Buffer;  // null when the pipe holds no segment
};

struct TScFlushResult {
  bool IsCanceled = false;
  bool IsCompleted = false;  // the reader has completed
};

// Told when the other side completes, with its exception or null.
using TScOnCompleted = TMethod<void(const Exception* E)>;
using TScContinuation = TMethod<void()>;

class TScPipe;

class TScPipeReader : public TObject {
  AX_CLASS(TScPipeReader, TObject)
 public:
  explicit TScPipeReader(TScPipe* Pipe) : Pipe_(Pipe) {}
  bool TryRead(TScReadResult& Result);
  TScReadResult Read(uint32_t Timeout = INFINITE, TScCancellationToken* Token = nullptr);
  TScReadResult GetReadResult();
  void AdvanceTo(const TScSequencePosition& Consumed);
  void AdvanceToExamined(const TScSequencePosition& Consumed, const TScSequencePosition& Examined);
  void CancelPendingRead();
  // The reader is done; E goes to the writer.
  void Complete(std::exception_ptr E = nullptr);
  void RegisterReadContinuation(const TScContinuation& Method);
  void OnWriterCompleted(const TScOnCompleted& Callback);

 private:
  TScPipe* Pipe_;
};

class TScPipeWriter : public TObject {
  AX_CLASS(TScPipeWriter, TObject)
 public:
  explicit TScPipeWriter(TScPipe* Pipe) : Pipe_(Pipe) {}
  TScMemoryRef GetMemory(int32_t SizeHint = 0);
  void Advance(int32_t Count);
  TScFlushResult Flush(uint32_t Timeout = INFINITE, TScCancellationToken* Token = nullptr);
  TScFlushResult Write(const TScMemoryRef& Data, uint32_t Timeout = INFINITE,
                       TScCancellationToken* Token = nullptr);
  TScFlushResult GetFlushResult();
  void CancelPendingFlush();
  // The writer is done: what was advanced is committed; E goes to the reader.
  void Complete(std::exception_ptr E = nullptr);
  void RegisterFlushContinuation(const TScContinuation& Method);
  void OnReaderCompleted(const TScOnCompleted& Callback);

 private:
  TScPipe* Pipe_;
};

class TScPipe : public TObject {
  AX_CLASS(TScPipe, TObject)
  friend class TScPipeReader;
  friend class TScPipeWriter;

 public:
  explicit TScPipe(const TScPipeOptions& Options = DefaultPipeOptions);
  TScPipe(const TScPipe&) = delete;
  TScPipe& operator=(const TScPipe&) = delete;
  ~TScPipe() override;

  // Makes a pipe whose both sides completed new again.
  void Reset();
  TScPipeReader* Reader() noexcept { return &Reader_; }
  TScPipeWriter* Writer() noexcept { return &Writer_; }
  int64_t PauseThreshold() const noexcept { return PauseThreshold_; }
  int64_t ResumeThreshold() const noexcept { return ResumeThreshold_; }
  // Whether the writer is paused for the reader to catch up.
  bool WriterPaused();
  int32_t RecycledSegments();

 private:
  void CheckWriterNotCompleted();
  void CheckReaderNotCompleted();
  void AllocateWriteHeadLocked(int32_t SizeHint);
  TScBufferSegment* NewSegmentLocked(int32_t SizeHint);
  bool CommitLocked();
  TScFlushResult TakeFlushResultLocked(std::exception_ptr& Raise, TScCancellationToken*& Token);
  void TakeReadResultLocked(TScReadResult& Result, std::exception_ptr& Raise);
  void FinishFlush(TScCancellationToken* Token, const std::exception_ptr& Raise);
  void ReleaseRangeLocked(TScBufferSegment* From, TScBufferSegment* To);
  void ReleaseSegmentsLocked();
  static void RunContinuation(TScContinuation& Slot, std::unique_lock<std::mutex>& G);

  TScFlushResult Flush(uint32_t Timeout, TScCancellationToken* Token);
  TScFlushResult Write(const TScMemoryRef& Data, uint32_t Timeout, TScCancellationToken* Token);
  TScFlushResult WaitFlush(bool MustWait, uint32_t Timeout);
  TScFlushResult GetFlushResult();
  bool StartRead(TScReadResult& Result, TScCancellationToken* Token);
  TScReadResult GetReadResult();
  void AdvanceTo(const TScSequencePosition& Consumed, const TScSequencePosition& Examined);
  void CancelPendingRead();
  void CancelPendingFlush();
  void CompleteReader(std::exception_ptr E);
  void CompleteWriter(std::exception_ptr E);

  bool Disposed_ = false;
  std::mutex Lock_;
  int32_t MinimumSegmentSize_;
  int64_t PauseThreshold_;
  int64_t ResumeThreshold_;
  TScCancellationToken* ReaderToken_ = nullptr;
  TScCancellationToken* WriterToken_ = nullptr;
  uint8_t ReaderState_ = sAwaiting;
  uint8_t WriterState_ = 0;
  TScContinuation ReaderContinuation_;
  TScContinuation WriterContinuation_;
  TEvent ReaderEvent_{true, false};
  TEvent WriterEvent_{true, true};
  TScOnCompleted ReaderCompletedCallback_;
  TScOnCompleted WriterCompletedCallback_;
  std::exception_ptr ReaderException_;
  std::exception_ptr WriterException_;
  uint8_t OperationState_ = 0;
  TScPipeReader Reader_{this};
  TScPipeWriter Writer_{this};
  int64_t UnconsumedBytes_ = 0;
  int64_t UnflushedBytes_ = 0;
  int64_t LastExaminedIndex_ = -1;
  TScBufferSegmentStack SegmentStack_{16};
  TScBufferSegment* ReadHead_ = nullptr;  // the chain from here to the writing head is owned
  int32_t ReadHeadIndex_ = 0;
  TScBufferSegment* ReadTail_ = nullptr;
  int32_t ReadTailIndex_ = 0;
  TScBufferSegment* WritingHead_ = nullptr;
  TScMemoryRef WritingHeadMemory_;
  int32_t BytesBuffered_ = 0;
};

// A write-only stream into a pipe's writer; it does not flush.
class TScPipeWriterStream : public TStream {
  AX_CLASS(TScPipeWriterStream, TStream)
 public:
  explicit TScPipeWriterStream(TScPipeWriter* Writer);
  int32_t Read(void* Buffer, int32_t Count) override;
  int32_t Write(const void* Buffer, int32_t Count) override;
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
  int64_t GetSize() override { return 0; }

 private:
  TScPipeWriter* Writer_;
};

// The reading end of one pipe (owned) with the writing end of another.
class TScDuplexPipe : public TObject {
  AX_CLASS(TScDuplexPipe, TObject)
 public:
  TScDuplexPipe(std::unique_ptr<TScPipe> Pipe, TScPipeReader* Input, TScPipeWriter* Output)
      : Pipe_(std::move(Pipe)), Input(Input), Output(Output) {}
  static void CreatePair(const TScPipeOptions& Options, std::unique_ptr<TScDuplexPipe>& First,
                         std::unique_ptr<TScDuplexPipe>& Second);

 private:
  std::unique_ptr<TScPipe> Pipe_;

 public:
  TScPipeReader* Input;
  TScPipeWriter* Output;
};

}  // namespace ax
