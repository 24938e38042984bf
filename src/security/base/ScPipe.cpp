// The pipe: the writer fills segments from the pool and commits them; the
// reader sees every committed byte as a sequence over those segments and
// reports how far it consumed and examined. Flow control pauses the writer
// while too much is unconsumed. Every shared field is under the pipe's
// lock; waits and callbacks run outside it.
#include <cstring>

#include "rtl/SysUtils.h"
#include "security/base/ScPipe.h"

namespace ax {

namespace {

// Cap on how many emptied segment objects ReleaseRangeLocked keeps for reuse. Past it, a released
// segment is destroyed when its owning pointer goes out of scope.
constexpr int32_t kMaxRecycledSegments = 256;

// The exception object behind E, or null.
const Exception* ExceptionOf(const std::exception_ptr& E) {
  // An empty pointer means the side completed without an error, so the callbacks in CompleteReader
  // and CompleteWriter get null.
  if (!E) return nullptr;
  try {
    // Rethrowing is how the object inside an exception_ptr is reached. Exceptions not derived from
    // Exception yield null.
    std::rethrow_exception(E);
  } catch (const Exception& X) {
    return &X;
  } catch (...) {
  }
  return nullptr;
}

// The running index (bytes before the segment in the chain) plus the offset inside it. For
// example, running index 4096 and index 10 give 4106. This lets positions in different segments be
// compared and subtracted.
int64_t Absolute(const TScSequencePosition& P) { return P.Segment->RunningIndex() + P.Index; }

}  // namespace

TScPipe::TScPipe(const TScPipeOptions& Options) {
  // A size of zero or less becomes 1, so no block request is ever for zero bytes.
  MinimumSegmentSize_ = Options.MinimumSegmentSize > 0 ? Options.MinimumSegmentSize : 1;
  // -1 selects the default. With the default 4096-byte minimum, the writer pauses at 262,144
  // unconsumed bytes and resumes below 65,536. The int64 cast keeps the product from overflowing
  // int32 for large minimum sizes.
  PauseThreshold_ = Options.PauseWriterThreshold == -1 ? 64 * int64_t(MinimumSegmentSize_)
                                                       : Options.PauseWriterThreshold;
  ResumeThreshold_ = Options.ResumeWriterThreshold == -1 ? 16 * int64_t(MinimumSegmentSize_)
                                                         : Options.ResumeWriterThreshold;
}

TScPipe::~TScPipe() {
  {
    // Segments are freed under the lock. Then both events are set, so a thread blocked waiting in
    // a read or a flush wakes up.
    std::lock_guard<std::mutex> G(Lock_);
    ReleaseSegmentsLocked();
  }
  ReaderEvent_.SetEvent();
  WriterEvent_.SetEvent();
}

void TScPipe::Reset() {
  std::lock_guard<std::mutex> G(Lock_);
  // Disposed_ is set only by ReleaseSegmentsLocked, which runs once both sides have completed, or
  // from the destructor. The fields below go back to the constructor's values.
  if (!Disposed_)
    throw InvalidOperationException("Both reader and writer has to be completed to be able to reset the pipe");
  Disposed_ = false;
  ReaderException_ = nullptr;
  WriterException_ = nullptr;
  ReaderToken_ = nullptr;
  WriterToken_ = nullptr;
  ReaderContinuation_ = TScContinuation();
  WriterContinuation_ = TScContinuation();
  ReaderState_ = sAwaiting;
  // The reader starts waiting with its event unsignalled, so the first blocking read waits for a
  // commit. The writer event starts signalled, so a flush does not block.
  ReaderEvent_.ResetEvent();
  WriterState_ = 0;
  WriterEvent_.SetEvent();
  OperationState_ = 0;
  ReadHeadIndex_ = ReadTailIndex_ = 0;
  UnconsumedBytes_ = UnflushedBytes_ = 0;
  // -1 means no segment yet. AdvanceTo skips examined accounting until AllocateWriteHeadLocked
  // sets it to 0 with the first segment.
  LastExaminedIndex_ = -1;
}

bool TScPipe::WriterPaused() {
  std::lock_guard<std::mutex> G(Lock_);
  // Set by CommitLocked when unconsumed bytes cross the pause threshold. Cleared by AdvanceTo
  // below the resume threshold, or when the reader completes.
  return (WriterState_ & sAwaiting) != 0;
}

int32_t TScPipe::RecycledSegments() {
  std::lock_guard<std::mutex> G(Lock_);
  return SegmentStack_.Count();
}

void TScPipe::RunContinuation(TScContinuation& Slot, std::unique_lock<std::mutex>& G) {
  // The slot is emptied under the lock, so a continuation runs at most once. The lock is then
  // dropped before the call, so the continuation can call back into the pipe without blocking on
  // the non-recursive Lock_.
  TScContinuation M = std::exchange(Slot, TScContinuation());
  if (G.owns_lock()) G.unlock();
  if (M) M();
}

void TScPipe::CheckWriterNotCompleted() {
  if (WriterState_ & sComplited) throw InvalidOperationException("Writing is not allowed after writer was completed");
}

void TScPipe::CheckReaderNotCompleted() {
  if (ReaderState_ & sComplited) throw InvalidOperationException("Reading is not allowed after reader was completed");
}

// ---------------------------------------------------------------------------
// Writing

TScBufferSegment* TScPipe::NewSegmentLocked(int32_t SizeHint) {
  // The pool is null before InitScPipe or after DoneScPipe.
  TScMemoryPool* Pool = ProcessMemoryPool();
  if (!Pool) throw InvalidOperationException("Internal Error");
  std::unique_ptr<TScBufferSegment> S;
  // A recycled segment object is reused when the stack has one. The block itself always comes from
  // the pool.
  if (!SegmentStack_.TryPop(S)) S = std::make_unique<TScBufferSegment>();
  uint8_t* Block;
  int32_t Size;
  // The pool rounds up to a size class. For example, a hint of 5000 with a 4096 minimum gets a
  // 16,384-byte block. WritingHeadMemory_ then becomes the new segment's available memory.
  Pool->GetBlock(std::max(SizeHint, MinimumSegmentSize_), Block, Size);
  S->SetMemory(Block, Size);
  WritingHeadMemory_ = S->AvailableMemory();
  return S.release();  // owned by the chain from here on
}

void TScPipe::AllocateWriteHeadLocked(int32_t SizeHint) {
  // Marks an open GetMemory/Advance cycle, which AdvanceTo checks before dropping a fully consumed
  // writing head. CommitLocked clears the mark.
  OperationState_ |= soWriting;
  if (WritingHead_) {
    // A new segment is chained only when the free space cannot hold the hint. For example, 100
    // free bytes and a hint of 200 leave those 100 bytes unused. Bytes already advanced into the
    // old head are first folded into its End, so a later commit makes them readable.
    if (WritingHeadMemory_.Length == 0 || WritingHeadMemory_.Length < SizeHint) {
      if (BytesBuffered_ > 0) {
        WritingHead_->SetEnd(WritingHead_->End() + BytesBuffered_);
        BytesBuffered_ = 0;
      }
      TScBufferSegment* S = NewSegmentLocked(SizeHint);
      WritingHead_->SetNext(S);
      WritingHead_ = S;
    }
  } else {
    // For the first segment, the read head, read tail and writing head all point to it with an
    // empty range, and examined accounting starts at absolute 0.
    TScBufferSegment* S = NewSegmentLocked(SizeHint);
    ReadHead_ = ReadTail_ = WritingHead_ = S;
    ReadHeadIndex_ = ReadTailIndex_ = 0;
    LastExaminedIndex_ = 0;
  }
}

TScMemoryRef TScPipeWriter::GetMemory(int32_t SizeHint) {
  std::lock_guard<std::mutex> G(Pipe_->Lock_);
  Pipe_->CheckWriterNotCompleted();
  if (SizeHint < 0) throw ArgumentException("SizeHint");
  // A hint of 0 is treated as 1, so the returned memory is never empty. The whole remaining free
  // space is returned, which may exceed the hint. The reader sees nothing until Advance and a
  // flush.
  Pipe_->AllocateWriteHeadLocked(SizeHint == 0 ? 1 : SizeHint);
  return Pipe_->WritingHeadMemory_;
}

void TScPipeWriter::Advance(int32_t Count) {
  std::lock_guard<std::mutex> G(Pipe_->Lock_);
  // Count is limited by what remains of the memory last handed out. Advanced bytes are counted
  // twice: in UnflushedBytes_ until the next commit, and in BytesBuffered_ until they are folded
  // into the segment's End.
  if (Count < 0 || Count > Pipe_->WritingHeadMemory_.Length) throw ArgumentException("Count");
  Pipe_->UnflushedBytes_ += Count;
  Pipe_->BytesBuffered_ += Count;
  Pipe_->WritingHeadMemory_ = TScMemoryRefHelper::SliceFrom(Pipe_->WritingHeadMemory_, Count);
}

bool TScPipe::CommitLocked() {
  // The write cycle ends even when there is nothing to commit.
  OperationState_ &= uint8_t(~soWriting);
  // Returns false when nothing was advanced since the last commit; Flush then skips waking the
  // reader's continuation.
  if (UnflushedBytes_ == 0) return false;
  WritingHead_->SetEnd(WritingHead_->End() + BytesBuffered_);
  // The tail moves to the end of the writing head. This makes every advanced byte readable,
  // including those in filled segments earlier in the chain.
  ReadTail_ = WritingHead_;
  ReadTailIndex_ = WritingHead_->End();
  int64_t Old = UnconsumedBytes_;
  UnconsumedBytes_ += UnflushedBytes_;
  // Only a commit that crosses the threshold pauses the writer. For example, with a threshold of
  // 262,144, 260,000 unconsumed plus 4,096 committed gives 264,096, which pauses. There is no
  // pause once the reader has completed.
  if (PauseThreshold_ > 0 && Old < PauseThreshold_ && UnconsumedBytes_ >= PauseThreshold_ &&
      !(ReaderState_ & sComplited)) {
    WriterState_ |= sAwaiting;
    WriterEvent_.ResetEvent();
  }
  UnflushedBytes_ = 0;
  BytesBuffered_ = 0;
  // Every commit clears the reader's waiting flag and signals its event, which wakes a blocked
  // Read.
  ReaderState_ &= uint8_t(~sAwaiting);
  ReaderEvent_.SetEvent();
  return true;
}

TScFlushResult TScPipe::TakeFlushResultLocked(std::exception_ptr& Raise, TScCancellationToken*& Token) {
  // Asking for the result while the flush is still paused and not canceled is rejected.
  if ((WriterState_ & sAwaiting) && !(WriterState_ & sCanceled))
    throw InvalidOperationException("Can not GetResult unless awaiter is completed");
  Token = std::exchange(WriterToken_, nullptr);
  TScFlushResult R;
  R.IsCanceled = (WriterState_ & sCanceled) != 0;
  // The canceled flag is reported once and then cleared, so the next flush is unaffected.
  WriterState_ &= uint8_t(~sCanceled);
  R.IsCompleted = (ReaderState_ & sComplited) != 0;
  // The reader's exception reaches the writer at most once, and only if no completion callback
  // took it first.
  if (R.IsCompleted && ReaderException_) Raise = std::exchange(ReaderException_, nullptr);
  return R;
}

void TScPipe::FinishFlush(TScCancellationToken* Token, const std::exception_ptr& Raise) {
  if (Token) {
    // Removes the cancel callback that Flush registered, using an equal continuation on the same
    // writer, before the token is checked.
    Token->UnregisterCallback(TScContinuation(&Writer_, &TScPipeWriter::CancelPendingFlush));
    Token->CheckCanceled();
  }
  if (Raise) std::rethrow_exception(Raise);
}

TScFlushResult TScPipe::WaitFlush(bool MustWait, uint32_t Timeout) {
  // The wait ends when AdvanceTo falls below the resume threshold, the reader completes, or the
  // flush is canceled. An expired timeout raises instead of returning a result.
  if (MustWait && WriterEvent_.WaitFor(Timeout) != wrSignaled)
    throw OperationCanceledException(Format("The writing timed out after %d milliseconds", {int32_t(Timeout)}));
  return GetFlushResult();
}

TScFlushResult TScPipe::Flush(uint32_t Timeout, TScCancellationToken* Token) {
  std::unique_lock<std::mutex> G(Lock_);
  // The commit comes before the wait decision because the commit itself may pause the writer.
  bool Committed = CommitLocked();
  bool MustWait = (WriterState_ & sAwaiting) && !(WriterState_ & sCanceled);
  // The token is stored only for a waiting flush, so GetFlushResult can unregister it.
  if (MustWait && Token) WriterToken_ = Token;
  // The reader's continuation runs only when new bytes were committed. RunContinuation drops the
  // lock, which is why the next line checks owns_lock.
  if (Committed) RunContinuation(ReaderContinuation_, G);
  if (G.owns_lock()) G.unlock();
  // The data is committed whatever the token says.
  if (Token) Token->CheckCanceled();
  // Registration happens outside the lock because CancelPendingFlush takes Lock_.
  if (MustWait && Token) Token->RegisterCallback(TScContinuation(&Writer_, &TScPipeWriter::CancelPendingFlush));
  return WaitFlush(MustWait, Timeout);
}

TScFlushResult TScPipe::Write(const TScMemoryRef& Data, uint32_t Timeout, TScCancellationToken* Token) {
  {
    std::lock_guard<std::mutex> G(Lock_);
    CheckWriterNotCompleted();
    // A null data pointer is rejected only when there are bytes to copy.
    if (Data.Length > 0 && !Data.Data) throw ArgumentException("Memory");
    // A hint of 0 keeps the current writing head while it has any free space.
    AllocateWriteHeadLocked(0);
    const uint8_t* Src = Data.Length > 0 ? Data.Ptr() : nullptr;
    int32_t Left = Data.Length;
    for (;;) {
      // Each pass copies what fits, then chains a minimum-size segment for the rest. For example,
      // 10,000 bytes with 3,000 free and a 4096 minimum go in as 3,000, then 4,096, then 2,904.
      int32_t N = std::min(Left, WritingHeadMemory_.Length);
      if (N > 0) std::memcpy(WritingHeadMemory_.Ptr(), Src, size_t(N));
      UnflushedBytes_ += N;
      BytesBuffered_ += N;
      WritingHeadMemory_ = TScMemoryRefHelper::SliceFrom(WritingHeadMemory_, N);
      Src += N;
      Left -= N;
      if (Left == 0) break;
      // The filled segment's End is closed before moving on, as AllocateWriteHeadLocked does.
      WritingHead_->SetEnd(WritingHead_->End() + BytesBuffered_);
      BytesBuffered_ = 0;
      TScBufferSegment* S = NewSegmentLocked(0);
      WritingHead_->SetNext(S);
      WritingHead_ = S;
    }
  }
  // The copy happens under one lock hold. Flush then commits it, and may wait, under separate
  // holds.
  return Flush(Timeout, Token);
}

// The second half of a flush, used after WaitFlush or after a flush continuation has run.
TScFlushResult TScPipe::GetFlushResult() {
  std::exception_ptr Raise;
  TScCancellationToken* Token = nullptr;
  TScFlushResult R;
  {
    std::lock_guard<std::mutex> G(Lock_);
    R = TakeFlushResultLocked(Raise, Token);
  }
  FinishFlush(Token, Raise);
  return R;
}

TScFlushResult TScPipeWriter::Flush(uint32_t Timeout, TScCancellationToken* Token) {
  return Pipe_->Flush(Timeout, Token);
}

TScFlushResult TScPipeWriter::Write(const TScMemoryRef& Data, uint32_t Timeout, TScCancellationToken* Token) {
  return Pipe_->Write(Data, Timeout, Token);
}

TScFlushResult TScPipeWriter::GetFlushResult() { return Pipe_->GetFlushResult(); }
void TScPipeWriter::CancelPendingFlush() { Pipe_->CancelPendingFlush(); }
void TScPipeWriter::Complete(std::exception_ptr E) { Pipe_->CompleteWriter(std::move(E)); }

void TScPipeWriter::RegisterFlushContinuation(const TScContinuation& Method) {
  std::unique_lock<std::mutex> G(Pipe_->Lock_);
  // When the flush is paused, the continuation is stored, replacing any earlier one. It runs when
  // AdvanceTo resumes the writer, on CancelPendingFlush, or when the reader completes. Otherwise
  // it runs at once, outside the lock.
  if ((Pipe_->WriterState_ & sAwaiting) && !(Pipe_->WriterState_ & sCanceled)) {
    Pipe_->WriterContinuation_ = Method;
    return;
  }
  G.unlock();
  if (Method) Method();
}

void TScPipeWriter::OnReaderCompleted(const TScOnCompleted& Callback) {
  if (!Callback) throw ArgumentException("Event");
  std::unique_lock<std::mutex> G(Pipe_->Lock_);
  // Only the last callback is kept. If the reader has already completed, the callback is called at
  // once with null.
  if (!(Pipe_->ReaderState_ & sComplited)) {
    Pipe_->ReaderCompletedCallback_ = Callback;
    return;
  }
  G.unlock();
  Callback(nullptr);
}

// ---------------------------------------------------------------------------
// Reading

void TScPipe::TakeReadResultLocked(TScReadResult& Result, std::exception_ptr& Raise) {
  // Only one read result may be outstanding until AdvanceTo. A canceled read marks soTryReading
  // instead, which AdvanceTo accepts the same way.
  if (OperationState_ & soReading) throw InvalidOperationException("Reading is already in progress");
  Result.IsCanceled = (ReaderState_ & sCanceled) != 0;
  ReaderState_ &= uint8_t(~sCanceled);
  Result.IsCompleted = (WriterState_ & sComplited) != 0;
  // A writer exception is raised once instead of returning data. No read is then marked in
  // progress.
  if (Result.IsCompleted && WriterException_) {
    Raise = std::exchange(WriterException_, nullptr);
    return;
  }
  // The sequence spans the read head to the read tail, that is, committed and unconsumed bytes. It
  // points into the chain, which AdvanceTo may later release.
  Result.Buffer = ReadHead_ ? std::make_unique<TScReadOnlySequence>(ReadHead_, ReadHeadIndex_, ReadTail_,
                                                                     ReadTailIndex_)
                            : nullptr;
  OperationState_ |= Result.IsCanceled ? soTryReading : soReading;
}

bool TScPipe::StartRead(TScReadResult& Result, TScCancellationToken* Token) {
  {
    std::lock_guard<std::mutex> G(Lock_);
    CheckReaderNotCompleted();
  }
  if (Token) Token->CheckCanceled();
  std::exception_ptr Raise;
  bool MustWait;
  {
    std::lock_guard<std::mutex> G(Lock_);
    // The state is read again under the lock that also takes the result.
    CheckReaderNotCompleted();
    // The read waits only while everything committed has been examined and no cancel is pending.
    MustWait = (ReaderState_ & sAwaiting) && !(ReaderState_ & sCanceled);
    if (MustWait) {
      if (Token) ReaderToken_ = Token;
    } else {
      TakeReadResultLocked(Result, Raise);
    }
  }
  if (Raise) std::rethrow_exception(Raise);
  // Registration happens outside the lock because CancelPendingRead takes Lock_. Returns true when
  // Result was filled.
  if (MustWait && Token) Token->RegisterCallback(TScContinuation(&Reader_, &TScPipeReader::CancelPendingRead));
  return !MustWait;
}

TScReadResult TScPipe::GetReadResult() {
  std::exception_ptr Raise;
  TScCancellationToken* Token;
  TScReadResult R;
  {
    std::lock_guard<std::mutex> G(Lock_);
    if ((ReaderState_ & sAwaiting) && !(ReaderState_ & sCanceled))
      throw InvalidOperationException("Can not GetResult unless awaiter is completed");
    Token = std::exchange(ReaderToken_, nullptr);
    TakeReadResultLocked(R, Raise);
  }
  if (Token) {
    Token->UnregisterCallback(TScContinuation(&Reader_, &TScPipeReader::CancelPendingRead));
    Token->CheckCanceled();
  }
  if (Raise) std::rethrow_exception(Raise);
  return R;
}

// Never blocks. False means no data yet, with Result untouched.
bool TScPipeReader::TryRead(TScReadResult& Result) { return Pipe_->StartRead(Result, nullptr); }

TScReadResult TScPipeReader::Read(uint32_t Timeout, TScCancellationToken* Token) {
  TScReadResult R;
  if (Pipe_->StartRead(R, Token)) return R;
  // The event is set by a commit, writer completion, a cancel, or the destructor.
  if (Pipe_->ReaderEvent_.WaitFor(Timeout) != wrSignaled)
    throw OperationCanceledException(Format("The reading timed out after %d milliseconds", {int32_t(Timeout)}));
  return Pipe_->GetReadResult();
}

TScReadResult TScPipeReader::GetReadResult() { return Pipe_->GetReadResult(); }

// Consumed also serves as examined, so everything up to it counts as seen.
void TScPipeReader::AdvanceTo(const TScSequencePosition& Consumed) { Pipe_->AdvanceTo(Consumed, Consumed); }

void TScPipeReader::AdvanceToExamined(const TScSequencePosition& Consumed, const TScSequencePosition& Examined) {
  Pipe_->AdvanceTo(Consumed, Examined);
}

void TScPipe::ReleaseRangeLocked(TScBufferSegment* From, TScBufferSegment* To) {
  // Frees From up to, but not including, To; a null To runs to the chain's end. Blocks go back
  // through ResetMemory, and objects past the cap are destroyed.
  for (TScBufferSegment* S = From; S && S != To;) {
    TScBufferSegment* Next = S->Next();
    std::unique_ptr<TScBufferSegment> Own(S);
    Own->ResetMemory();
    if (SegmentStack_.Count() < kMaxRecycledSegments) SegmentStack_.Push(std::move(Own));
    S = Next;
  }
}

void TScPipe::AdvanceTo(const TScSequencePosition& Consumed, const TScSequencePosition& Examined) {
  bool Resumed = false;
  std::unique_lock<std::mutex> G(Lock_);
  CheckReaderNotCompleted();
  if (!Consumed.IsEmpty() && !Examined.IsEmpty() && Absolute(Examined) < Absolute(Consumed))
    throw InvalidOperationException("The examined position must be greater than or equal to the consumed position");
  // Checked first, so that an advance without a read changes nothing.
  if (!(OperationState_ & (soReading | soTryReading)))
    throw InvalidOperationException("No reading operation to complete");
  // Examining up to the tail means all committed data was seen, so the next read must wait for a
  // new commit.
  bool ExaminedEverything = !Examined.IsEmpty() && Examined.Segment == ReadTail_ && Examined.Index == ReadTailIndex_;

  // Flow control counts examined bytes, not consumed ones. For example, last examined 1,000 and
  // now 5,000 lowers UnconsumedBytes_ by 4,000. Moving backwards, or past what was committed,
  // throws.
  if (!Examined.IsEmpty() && LastExaminedIndex_ >= 0) {
    int64_t Abs = Absolute(Examined);
    int64_t N = Abs - LastExaminedIndex_;
    if (N < 0 || N > UnconsumedBytes_)
      throw InvalidOperationException("The examined position cannot be less than the previously examined position");
    int64_t Old = UnconsumedBytes_;
    UnconsumedBytes_ -= N;
    LastExaminedIndex_ = Abs;
    // The writer resumes only on a downward crossing. For example, with a threshold of 65,536,
    // going from 70,000 to 60,000 resumes it. Its continuation runs at the end, after the lock is
    // dropped.
    if (Old >= ResumeThreshold_ && UnconsumedBytes_ < ResumeThreshold_ && (WriterState_ & sAwaiting)) {
      WriterState_ &= uint8_t(~sAwaiting);
      WriterEvent_.SetEvent();
      Resumed = true;
    }
  }

  TScBufferSegment* ReleaseFrom = nullptr;
  TScBufferSegment* ReleaseTo = nullptr;
  if (!Consumed.IsEmpty()) {
    if (!ReadHead_) throw InvalidOperationException("The PipeReader has already advanced past the provided position");
    ReleaseFrom = ReadHead_;
    ReleaseTo = Consumed.Segment;
    TScBufferSegment* C = Consumed.Segment;
    // At the end of a segment, the whole segment is usually dropped and reading restarts at the
    // next one.
    if (Consumed.Index == C->End()) {
      bool DropWholeSegment = false;
      if (C != WritingHead_) {
        DropWholeSegment = true;
      } else if (BytesBuffered_ > 0) {
        ReadHead_ = C;
        ReadHeadIndex_ = Consumed.Index;
      } else if (OperationState_ & soWriting) {
        LastExaminedIndex_ = ReadTailIndex_;
        WritingHead_->SetRunningIndex(0);
        ReadHead_ = C;
        ReadHeadIndex_ = Consumed.Index;
      } else {
        // With nothing pending, the writing head goes too. The next write then starts a fresh
        // chain through AllocateWriteHeadLocked's first-segment branch.
        WritingHead_ = nullptr;
        WritingHeadMemory_ = TScMemoryRef();
        DropWholeSegment = true;
      }
      if (DropWholeSegment) {
        ReleaseTo = C->Next();
        // A tail inside the dropped segment moves to the next segment at index 0.
        if (ReadTail_ == C) {
          ReadTail_ = C->Next();
          ReadTailIndex_ = 0;
        }
        ReadHead_ = C->Next();
        ReadHeadIndex_ = 0;
      }
    } else {
      // Mid-segment, only the segments before C are released; if ReadHead_ is C, none are.
      ReadHead_ = C;
      ReadHeadIndex_ = Consumed.Index;
    }
  }
  // Once the writer has completed, the reader never waits again, so later reads return at once
  // with IsCompleted.
  if (ExaminedEverything && !(WriterState_ & sComplited)) {
    ReaderState_ |= sAwaiting;
    ReaderEvent_.ResetEvent();
  }
  if (ReleaseFrom) ReleaseRangeLocked(ReleaseFrom, ReleaseTo);
  // Ends the read operation, allowing the next TryRead or Read.
  OperationState_ &= uint8_t(~(soReading | soTryReading));
  if (Resumed) RunContinuation(WriterContinuation_, G);
}

void TScPipeReader::CancelPendingRead() { Pipe_->CancelPendingRead(); }
void TScPipeReader::Complete(std::exception_ptr E) { Pipe_->CompleteReader(std::move(E)); }

void TScPipeReader::RegisterReadContinuation(const TScContinuation& Method) {
  std::unique_lock<std::mutex> G(Pipe_->Lock_);
  if ((Pipe_->ReaderState_ & sAwaiting) && !(Pipe_->ReaderState_ & sCanceled)) {
    Pipe_->ReaderContinuation_ = Method;
    return;
  }
  G.unlock();
  if (Method) Method();
}

void TScPipeReader::OnWriterCompleted(const TScOnCompleted& Callback) {
  if (!Callback) throw ArgumentException("Event");
  std::unique_lock<std::mutex> G(Pipe_->Lock_);
  if (!(Pipe_->WriterState_ & sComplited)) {
    Pipe_->WriterCompletedCallback_ = Callback;
    return;
  }
  G.unlock();
  Callback(nullptr);
}

// ---------------------------------------------------------------------------
// Cancelling and completing

void TScPipe::CancelPendingRead() {
  std::unique_lock<std::mutex> G(Lock_);
  // A pending Read wakes and reports IsCanceled. If none is pending, the next read returns at once
  // with IsCanceled, and the flag is then cleared.
  ReaderState_ |= sCanceled;
  ReaderEvent_.SetEvent();
  RunContinuation(ReaderContinuation_, G);
}

void TScPipe::CancelPendingFlush() {
  std::unique_lock<std::mutex> G(Lock_);
  // A waiting flush wakes and reports IsCanceled. Otherwise the next flush skips waiting and
  // reports it once.
  WriterState_ |= sCanceled;
  WriterEvent_.SetEvent();
  RunContinuation(WriterContinuation_, G);
}

void TScPipe::ReleaseSegmentsLocked() {
  // Runs at most once until Reset. This keeps the destructor from freeing a chain already freed
  // when both sides completed.
  if (Disposed_) return;
  Disposed_ = true;
  // Starts at the earliest live segment. Segments here are deleted directly rather than pushed
  // onto the recycle stack.
  TScBufferSegment* S = ReadHead_ ? ReadHead_ : ReadTail_;
  if (!S) S = WritingHead_;
  // The chain runs from the read head through the tail to the writing head.
  while (S) {
    TScBufferSegment* Next = S->Next();
    std::unique_ptr<TScBufferSegment> Own(S);
    S = Next;
  }
  ReadHead_ = ReadTail_ = WritingHead_ = nullptr;
  WritingHeadMemory_ = TScMemoryRef();
  BytesBuffered_ = 0;
  LastExaminedIndex_ = -1;
}

void TScPipe::CompleteReader(std::exception_ptr E) {
  std::unique_lock<std::mutex> G(Lock_);
  // Ends any open read and frees a paused writer. After this, CommitLocked no longer pauses.
  OperationState_ &= uint8_t(~(soReading | soTryReading));
  ReaderException_ = E;
  ReaderState_ |= sComplited;
  WriterState_ &= uint8_t(~sAwaiting);
  WriterEvent_.SetEvent();
  // Segments are freed only when both sides are done; Disposed_ then permits Reset.
  if (WriterState_ & sComplited) ReleaseSegmentsLocked();
  TScOnCompleted Callback = ReaderCompletedCallback_;
  // When a callback is set, it receives the exception, and the writer's next flush result does not
  // raise it.
  if (Callback) ReaderException_ = nullptr;  // the callback consumes it
  TScContinuation Cont = std::exchange(WriterContinuation_, TScContinuation());
  G.unlock();
  // Callback first, then the writer continuation, both outside the lock.
  if (Callback) Callback(ExceptionOf(E));
  if (Cont) Cont();
}

void TScPipe::CompleteWriter(std::exception_ptr E) {
  std::unique_lock<std::mutex> G(Lock_);
  // Anything advanced but unflushed is committed, so the reader sees it. No flow-control wait
  // happens here.
  if (WritingHead_) CommitLocked();
  OperationState_ &= uint8_t(~soWriting);
  WriterException_ = E;
  WriterState_ |= sComplited;
  // Wakes the reader for good. Its next result has IsCompleted and, unless a callback took it, the
  // exception.
  ReaderState_ &= uint8_t(~sAwaiting);
  ReaderEvent_.SetEvent();
  if (ReaderState_ & sComplited) ReleaseSegmentsLocked();
  TScOnCompleted Callback = WriterCompletedCallback_;
  if (Callback) WriterException_ = nullptr;
  TScContinuation Cont = std::exchange(ReaderContinuation_, TScContinuation());
  G.unlock();
  if (Callback) Callback(ExceptionOf(E));
  if (Cont) Cont();
}

// ---------------------------------------------------------------------------
// Stream view and duplex pairs

TScPipeWriterStream::TScPipeWriterStream(TScPipeWriter* Writer) : Writer_(Writer) {
  if (!Writer) throw ArgumentException("PipeWriter");
}

int32_t TScPipeWriterStream::Read(void* Buffer, int32_t Count) {
  (void)Buffer;
  (void)Count;
  throw Exception("The stream is write-only");
}

int32_t TScPipeWriterStream::Write(const void* Buffer, int32_t Count) {
  const auto* Src = static_cast<const uint8_t*>(Buffer);
  int32_t Done = 0;
  // Each GetMemory returns the writing head's free space or a new segment, so large buffers span
  // segments. Nothing is committed until someone flushes.
  while (Done < Count) {
    TScMemoryRef M = Writer_->GetMemory(0);
    int32_t N = std::min(Count - Done, M.Length);
    std::memcpy(M.Ptr(), Src + Done, size_t(N));
    Writer_->Advance(N);
    Done += N;
  }
  return Count;
}

int64_t TScPipeWriterStream::Seek(int64_t Offset, TSeekOrigin Origin) {
  (void)Offset;
  (void)Origin;
  return 0;
}

void TScDuplexPipe::CreatePair(const TScPipeOptions& Options, std::unique_ptr<TScDuplexPipe>& First,
                               std::unique_ptr<TScDuplexPipe>& Second) {
  // The two pipes are cross-wired: First reads A and writes B, and Second reads B and writes A. So
  // what one writes the other reads. Each pipe is owned by the duplex that reads from it.
  auto A = std::make_unique<TScPipe>(Options);
  auto B = std::make_unique<TScPipe>(Options);
  TScPipeReader* AR = A->Reader();
  TScPipeWriter* AW = A->Writer();
  TScPipeReader* BR = B->Reader();
  TScPipeWriter* BW = B->Writer();
  First = std::make_unique<TScDuplexPipe>(std::move(A), AR, BW);
  Second = std::make_unique<TScDuplexPipe>(std::move(B), BR, AW);
}

}  // namespace ax
