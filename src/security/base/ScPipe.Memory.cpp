// The block pool, memory references, buffer segments, read-only sequences
// and the read-only stream over a sequence.
#include <cstdlib>
#include <cstring>

#include "crypto/ScConsts.h"
#include "security/base/ScPipe.h"

namespace ax {

namespace {
// The process-wide pool exists only between InitScPipe and DoneScPipe. Outside that window
// ProcessMemoryPool returns null, and segment code then frees blocks directly.
std::unique_ptr<TScMemoryPool> gPool;

// Only an exact match counts. A size that is not one of SizeClasses gives -1, so ReturnBlock frees
// such a block instead of caching it.
int32_t ClassIndex(int32_t Size) {
  for (int32_t I = 0; I < TScMemoryPool::SizeClassCount; ++I)
    if (Size == TScMemoryPool::SizeClasses[I]) return I;
  return -1;
}
}  // namespace

TScMemoryPool* ProcessMemoryPool() noexcept { return gPool.get(); }
void InitScPipe() { gPool = std::make_unique<TScMemoryPool>(); }
void DoneScPipe() { gPool.reset(); }

// ---------------------------------------------------------------------------
// TScMemoryPool

TScMemoryPool::~TScMemoryPool() {
  // Only cached blocks are freed here. Blocks handed out are released by their holders, and a
  // segment that outlives the pool falls back to free.
  for (int32_t C = 0; C < SizeClassCount; ++C)
    for (int32_t I = 0; I < Counts_[C]; ++I) std::free(Slots_[C][I].Block);
}

// Sizes below 1 become 1. The size is rounded up to the first class in SizeClasses that can hold
// it, and that class's most recently returned block is reused (last in, first out). With no cached
// block, or a size above every class, the block is malloc'ed at BlockSize, which in the latter
// case is the requested size itself.
void TScMemoryPool::GetBlock(int32_t Size, uint8_t*& Block, int32_t& BlockSize) {
  BlockSize = Size < 1 ? 1 : Size;
  for (int32_t C = 0; C < SizeClassCount; ++C) {
    if (BlockSize <= SizeClasses[C]) {
      BlockSize = SizeClasses[C];
      // The lock covers only the class's slot stack. malloc runs outside it.
      std::lock_guard<TCriticalSection> G(Lock_);
      if (Counts_[C] > 0) {
        TSlot& S = Slots_[C][--Counts_[C]];
        Block = S.Block;
        // The emptied slot is cleared so it does not keep a pointer it no longer owns.
        S = TSlot();
        return;
      }
      // An empty cache falls through to malloc at the class size, so the block can be cached again
      // on return.
      break;
    }
  }
  Block = static_cast<uint8_t*>(std::malloc(size_t(BlockSize)));
  // BlockSize is already set when this throws, and Block is null.
  if (!Block) throw EOutOfMemory("Out of memory");
}

void TScMemoryPool::ReturnBlock(uint8_t* Block, int32_t Size) {
  if (!Block) return;
  // Caching needs Size to be the exact BlockSize that GetBlock reported. Any other size is freed.
  int32_t C = ClassIndex(Size);
  if (C >= 0) {
    std::lock_guard<TCriticalSection> G(Lock_);
    // At most BlocksPerClass blocks are kept per class. Surplus blocks are freed.
    if (Counts_[C] < BlocksPerClass) {
      Slots_[C][Counts_[C]++] = TSlot{Block, Size};
      return;
    }
  }
  std::free(Block);
}

int32_t TScMemoryPool::CachedCount(int32_t SizeClass) {
  std::lock_guard<TCriticalSection> G(Lock_);
  // An out-of-range class reports 0 rather than throwing.
  return SizeClass >= 0 && SizeClass < SizeClassCount ? Counts_[SizeClass] : 0;
}

// ---------------------------------------------------------------------------
// TScMemoryRefHelper

int32_t TScMemoryRefHelper::IndexOf(const TScMemoryRef& Mem, uint8_t Value) {
  // The index is relative to the window start Ptr(). It is -1 for null data, an empty window or a
  // missing byte.
  if (!Mem.Data || Mem.Length <= 0) return -1;
  const void* P = std::memchr(Mem.Ptr(), Value, size_t(Mem.Length));
  return P ? int32_t(static_cast<const uint8_t*>(P) - Mem.Ptr()) : -1;
}

// The result is relative to Start, not to the window. For a window "xyab" with Start 2, Count 2
// and 'b', the result is 1. Writing the bound as Count > Length - Start avoids the int32 overflow
// that Start + Count could hit.
int32_t TScMemoryRefHelper::IndexOfRange(const TScMemoryRef& Mem, int32_t Start, int32_t Count,
                                         uint8_t Value) {
  if (!Mem.Data || Start < 0 || Count <= 0 || Start > Mem.Length || Count > Mem.Length - Start) return -1;
  const void* P = std::memchr(Mem.Ptr() + Start, Value, size_t(Count));
  return P ? int32_t(static_cast<const uint8_t*>(P) - (Mem.Ptr() + Start)) : -1;
}

TScMemoryRef TScMemoryRefHelper::Slice(const TScMemoryRef& Mem, int32_t Start, int32_t Count) {
  // The view shares Data and only moves Offset. For Offset 10 and Length 8, Slice(3, 5) gives
  // Offset 13 and Length 5, while Slice(3, 6) throws. Count 0 is allowed.
  if (Start < 0 || Count < 0 || Start > Mem.Length || Count > Mem.Length - Start)
    throw ArgumentException("Offset");
  return {Mem.Data, Mem.Offset + Start, Count};
}

TScMemoryRef TScMemoryRefHelper::SliceFrom(const TScMemoryRef& Mem, int32_t Start) {
  // Start equal to Length gives an empty view at the window's end.
  if (Start < 0 || Start > Mem.Length) throw ArgumentException("Offset");
  return {Mem.Data, Mem.Offset + Start, Mem.Length - Start};
}

void TScMemoryRefHelper::CopyTo(const TScMemoryRef& Source, const TScMemoryRef& Dest) {
  if (!Source.Data || !Dest.Data) throw ArgumentException("Memory");
  if (Dest.Length < Source.Length) throw ArgumentException("Destination too short");
  // memmove allows overlapping views of one block. Source.Length bytes land at Dest's start, and
  // the rest of a longer Dest is untouched.
  std::memmove(Dest.Ptr(), Source.Ptr(), size_t(Source.Length));
}

void TScMemoryRefHelper::CopyFrom(const void* Buffer, int32_t Count, const TScMemoryRef& Dest) {
  if (!Buffer || !Dest.Data) throw ArgumentException("Memory");
  // Count is rejected when negative before it is cast to size_t.
  if (Count < 0 || Dest.Length < Count) throw ArgumentException("Destination too short");
  std::memmove(Dest.Ptr(), Buffer, size_t(Count));
}

void TScMemoryRefHelper::CopyToBuffer(const TScMemoryRef& Mem, int32_t Start, void* Buffer,
                                      int32_t Count) {
  if (!Mem.Data || !Buffer) throw ArgumentException("Memory");
  // The window bounds the copy: a range outside it is an argument error.
  if (Start < 0 || Count < 0 || Start > Mem.Length || Count > Mem.Length - Start)
    throw ArgumentException("Offset");
  std::memmove(Buffer, Mem.Ptr() + Start, size_t(Count));
}

// ---------------------------------------------------------------------------
// TScBufferSegment

TScBufferSegment::~TScBufferSegment() {
  // The block goes back to the pool while the pool exists and is freed otherwise. Either way it
  // must have come from GetBlock or malloc.
  if (Block_) {
    if (TScMemoryPool* P = ProcessMemoryPool())
      P->ReturnBlock(Block_, BlockSize_);
    else
      std::free(Block_);
  }
}

// The segment takes Block, and AvailableMemory_ spans all of it. Memory_ stays as it was until
// SetEnd. A block held before is not returned here; ResetMemory does that.
void TScBufferSegment::SetMemory(uint8_t* Block, int32_t Size) {
  Block_ = Block;
  BlockSize_ = Size;
  AvailableMemory_ = {Block, 0, Size};
}

// All state is zeroed, including the link and the running index, so the segment can be reused, for
// example through TScBufferSegmentStack.
void TScBufferSegment::ResetMemory() {
  if (Block_) {
    if (TScMemoryPool* P = ProcessMemoryPool())
      P->ReturnBlock(Block_, BlockSize_);
    else
      std::free(Block_);
  }
  Block_ = nullptr;
  BlockSize_ = 0;
  Next_ = nullptr;
  RunningIndex_ = 0;
  End_ = 0;
  Memory_ = TScMemoryRef();
  AvailableMemory_ = TScMemoryRef();
}

void TScBufferSegment::SetEnd(int32_t Value) {
  // End counts the bytes written. Memory_ becomes the readable prefix of the block, from 0 to End.
  if (Value < 0 || Value > AvailableMemory_.Length) throw ArgumentException();
  End_ = Value;
  Memory_ = TScMemoryRefHelper::Slice(AvailableMemory_, 0, Value);
}

// RunningIndex is recomputed down the whole chain from this segment. With this at running 0 and
// End 100, a next segment with End 50, and a third, the next gets 100 and the third 150. Ends must
// therefore be set before linking, or the chain relinked after.
void TScBufferSegment::SetNext(TScBufferSegment* Segment) {
  Next_ = Segment;
  for (TScBufferSegment* S = this; S->Next_; S = S->Next_)
    S->Next_->RunningIndex_ = S->RunningIndex_ + S->End_;
}

// The distance between two positions, in absolute offsets. A start at index 30 of a segment with
// running 0 and an end at index 20 of a segment with running 150 give 150 + 20 - 30 - 0 = 140.
int64_t TScBufferSegment::GetLength(const TScBufferSegment* StartSegment, int32_t StartIndex,
                                    const TScBufferSegment* EndSegment, int32_t EndIndex) noexcept {
  return EndSegment->RunningIndex_ + EndIndex - StartIndex - StartSegment->RunningIndex_;
}

// StartAbsolute is a start segment's RunningIndex plus its index.
int64_t TScBufferSegment::GetLength(int64_t StartAbsolute, const TScBufferSegment* EndSegment,
                                    int32_t EndIndex) noexcept {
  return EndSegment->RunningIndex_ + EndIndex - StartAbsolute;
}

TScBufferSegmentStack::TScBufferSegmentStack(int32_t Capacity) {
  // At least 4 slots are reserved.
  Items_.reserve(size_t(Capacity < 4 ? 4 : Capacity));
}

void TScBufferSegmentStack::Push(std::unique_ptr<TScBufferSegment> Segment) {
  Items_.push_back(std::move(Segment));
}

bool TScBufferSegmentStack::TryPop(std::unique_ptr<TScBufferSegment>& Segment) {
  // The stack pops last in, first out. When it is empty, Segment is cleared and false is returned.
  if (Items_.empty()) {
    Segment.reset();
    return false;
  }
  Segment = std::move(Items_.back());
  Items_.pop_back();
  return true;
}

// ---------------------------------------------------------------------------
// TScReadOnlySequence

TScReadOnlySequence::TScReadOnlySequence(TScBufferSegment* StartSegment, int32_t StartIndex,
                                         TScBufferSegment* EndSegment, int32_t EndIndex)
    : StartSegment_(StartSegment), StartIndex_(StartIndex), EndSegment_(EndSegment), EndIndex_(EndIndex) {
  // Only nulls and negative indexes are rejected. That EndSegment follows StartSegment in the
  // chain is not checked here.
  if (!StartSegment || !EndSegment || StartIndex < 0 || EndIndex < 0) throw ArgumentException();
}

int64_t TScReadOnlySequence::GetLength() const noexcept {
  // A single-segment sequence needs no running indexes.
  if (StartSegment_ == EndSegment_) return EndIndex_ - StartIndex_;
  return TScBufferSegment::GetLength(StartSegment_, StartIndex_, EndSegment_, EndIndex_);
}

TScMemoryRef TScReadOnlySequence::GetFirst() const noexcept {
  if (!StartSegment_) return TScMemoryRef();
  const TScMemoryRef& M = StartSegment_->Memory();
  // The first contiguous span is the rest of the start segment, cut at EndIndex when the start
  // segment is also the end segment.
  if (StartSegment_ == EndSegment_) return {M.Data, M.Offset + StartIndex_, EndIndex_ - StartIndex_};
  return {M.Data, M.Offset + StartIndex_, M.Length - StartIndex_};
}

// Move walks Offset bytes forward from the segment and index it is given. ForEnd lets a result sit
// exactly at a segment's end instead of at index 0 of the next. With segments of 10 and 20 bytes
// (the second being the end, EndIndex 20), Move(first, 4, 6, false) gives (second, 0), and with
// ForEnd it gives (first, 10).
TScSequencePosition TScReadOnlySequence::Move(TScBufferSegment* Segment, int32_t Index,
                                              int64_t Offset, bool ForEnd) const {
  if (Offset < 0) throw ArgumentException("Offset");
  if (Segment == EndSegment_) {
    // On the end segment, the target must not pass EndIndex.
    if (int64_t(EndIndex_) - Index >= Offset) return {Segment, int32_t(Index + Offset)};
    throw ArgumentException("Offset");
  }
  int64_t Rest = int64_t(Segment->Memory().Length) - Index;
  if (Rest < 0) throw ArgumentException("Position out of range");
  if (Offset < Rest || (ForEnd && Offset == Rest)) return {Segment, int32_t(Index + Offset)};
  int64_t Off = Offset - Rest;
  for (TScBufferSegment* S = Segment->Next(); S; S = S->Next()) {
    if (S == EndSegment_) {
      // On reaching the end segment, an offset up to EndIndex inclusive is accepted.
      if (Off <= EndIndex_) return {S, int32_t(Off)};
      break;
    }
    int32_t Len = S->Memory().Length;
    if (Off < Len || (ForEnd && Off == Len)) return {S, int32_t(Off)};
    Off -= Len;
  }
  // This is reached when the chain ends early or the end segment is overshot.
  throw ArgumentException();
}

void TScReadOnlySequence::CheckInside(const TScSequencePosition& P) const {
  if (!P.Segment) throw ArgumentException("Position out of range");
  // The walk is linear in the number of segments. A position may equal Hi, one past the last byte.
  for (TScBufferSegment* S = StartSegment_; S; S = S->Next()) {
    if (S == P.Segment) {
      int32_t Lo = S == StartSegment_ ? StartIndex_ : 0;
      int32_t Hi = S == EndSegment_ ? EndIndex_ : S->Memory().Length;
      if (P.Index >= Lo && P.Index <= Hi) return;
      break;
    }
    if (S == EndSegment_) break;
  }
  throw ArgumentException("Position out of range");
}

TScSequencePosition TScReadOnlySequence::GetPosition(int64_t Offset) const {
  if (Offset < 0) throw ArgumentException("Offset");
  // An offset equal to the rest of a non-end segment lands at index 0 of the next segment.
  return Move(StartSegment_, StartIndex_, Offset, false);
}

TScSequencePosition TScReadOnlySequence::GetPositionFrom(int64_t Offset,
                                                         const TScSequencePosition& Origin) const {
  if (Offset < 0) throw ArgumentException("Offset");
  CheckInside(Origin);
  return Move(Origin.Segment, Origin.Index, Offset, false);
}

TScSequencePosition TScReadOnlySequence::PositionOf(uint8_t Value) const {
  for (TScBufferSegment* S = StartSegment_; S; S = S->Next()) {
    int32_t Lo = S == StartSegment_ ? StartIndex_ : 0;
    int32_t Hi = S == EndSegment_ ? EndIndex_ : S->Memory().Length;
    // The search returns the first occurrence in sequence order. An empty position means the byte
    // is absent.
    int32_t I = TScMemoryRefHelper::IndexOfRange(S->Memory(), Lo, Hi - Lo, Value);
    if (I >= 0) return {S, Lo + I};
    if (S == EndSegment_) break;
  }
  return TScSequencePosition();
}

// Each call yields the span from Position to its segment's end (EndIndex on the end segment) and
// moves Position to the next segment's start. After the end segment, Position becomes empty, so
// the next call returns false. A chain that ends before the end segment throws, after Memory has
// already been set.
bool TScReadOnlySequence::TryGet(TScSequencePosition& Position, TScMemoryRef& Memory) const {
  if (!Position.Segment) {
    Memory = TScMemoryRef();
    return false;
  }
  const TScMemoryRef& M = Position.Segment->Memory();
  if (Position.Segment == EndSegment_) {
    Memory = {M.Data, M.Offset + Position.Index, EndIndex_ - Position.Index};
    Position = TScSequencePosition();
  } else {
    Memory = {M.Data, M.Offset + Position.Index, M.Length - Position.Index};
    if (!Position.Segment->Next())
      throw InvalidOperationException("End position was not reached during enumeration");
    Position = {Position.Segment->Next(), 0};
  }
  return true;
}

// A single segment is sliced by arithmetic. Otherwise the start moves without ForEnd, so it sits
// on the segment holding the first byte, and the end moves with ForEnd, so it stays on the last
// byte's segment.
std::unique_ptr<TScReadOnlySequence> TScReadOnlySequence::Slice(int64_t Start, int64_t Count) const {
  if (Start < 0 || Count < 0) throw ArgumentException("Start, Count");
  if (StartSegment_ == EndSegment_) {
    int64_t Len = EndIndex_ - StartIndex_;
    if (Start > Len) throw ArgumentException("Start");
    if (Count > Len - Start) throw ArgumentException("Count");
    return std::make_unique<TScReadOnlySequence>(StartSegment_, int32_t(StartIndex_ + Start), EndSegment_,
                                                 int32_t(StartIndex_ + Start + Count));
  }
  TScSequencePosition Begin = Move(StartSegment_, StartIndex_, Start, false);
  // The check is repeated here so that a too-large Count on the end segment is reported as "Count"
  // rather than Move's "Offset".
  if (Begin.Segment == EndSegment_ && int64_t(EndIndex_) - Begin.Index < Count) throw ArgumentException("Count");
  TScSequencePosition End = Move(Begin.Segment, Begin.Index, Count, true);
  return std::make_unique<TScReadOnlySequence>(Begin.Segment, Begin.Index, End.Segment, End.Index);
}

std::unique_ptr<TScReadOnlySequence> TScReadOnlySequence::Slice(const TScSequencePosition& Start,
                                                                int64_t Count) const {
  CheckInside(Start);
  TScSequencePosition End = Move(Start.Segment, Start.Index, Count, true);
  return std::make_unique<TScReadOnlySequence>(Start.Segment, Start.Index, End.Segment, End.Index);
}

std::unique_ptr<TScReadOnlySequence> TScReadOnlySequence::Slice(const TScSequencePosition& Start,
                                                                const TScSequencePosition& End) const {
  CheckInside(Start);
  CheckInside(End);
  // A negative distance means End lies before Start. This relies on running indexes being current
  // from SetNext.
  if (TScBufferSegment::GetLength(Start.Segment, Start.Index, End.Segment, End.Index) < 0)
    throw ArgumentException("Position out of range");
  return std::make_unique<TScReadOnlySequence>(Start.Segment, Start.Index, End.Segment, End.Index);
}

std::unique_ptr<TScReadOnlySequence> TScReadOnlySequence::SliceTo(int64_t Start,
                                                                  const TScSequencePosition& End) const {
  // End is validated before Start is resolved, so a bad End raises first.
  CheckInside(End);
  TScSequencePosition Begin = GetPosition(Start);
  return Slice(Begin, End);
}

std::unique_ptr<TScReadOnlySequence> TScReadOnlySequence::SliceFrom(int64_t Start) const {
  // Offset 0 keeps the bounds unchanged without walking the chain.
  if (Start == 0) return std::make_unique<TScReadOnlySequence>(StartSegment_, StartIndex_, EndSegment_, EndIndex_);
  TScSequencePosition Begin = GetPosition(Start);
  return std::make_unique<TScReadOnlySequence>(Begin.Segment, Begin.Index, EndSegment_, EndIndex_);
}

std::unique_ptr<TScReadOnlySequence> TScReadOnlySequence::SliceFromPosition(
    const TScSequencePosition& Start) const {
  // An empty position stands for the sequence's start.
  if (Start.IsEmpty()) return SliceFrom(0);
  CheckInside(Start);
  return std::make_unique<TScReadOnlySequence>(Start.Segment, Start.Index, EndSegment_, EndIndex_);
}

TBytes TScReadOnlySequence::ToBytes() const {
  // Out is sized by GetLength. Reaching a null next before the end segment, or walking more bytes
  // than that length, raises InvalidOperationException instead of writing past Out.
  TBytes Out(static_cast<size_t>(GetLength()));
  size_t At = 0;
  for (TScBufferSegment* S = StartSegment_;; S = S->Next()) {
    if (!S) throw InvalidOperationException("End position was not reached during enumeration");
    int32_t Lo = S == StartSegment_ ? StartIndex_ : 0;
    int32_t Hi = S == EndSegment_ ? EndIndex_ : S->Memory().Length;
    if (Hi > Lo) {
      if (At + size_t(Hi - Lo) > Out.size()) throw InvalidOperationException("End position was not reached during enumeration");
      std::memcpy(Out.data() + At, S->Memory().Ptr() + Lo, size_t(Hi - Lo));
      At += size_t(Hi - Lo);
    }
    if (S == EndSegment_) break;
  }
  return Out;
}

// ---------------------------------------------------------------------------
// TScReadOnlyStream

TScReadOnlyStream::TScReadOnlyStream(const TScReadOnlySequence* Sequence) : Sequence_(Sequence) {
  if (!Sequence) throw ArgumentException("ReadOnlySequence");
  Segment_ = Sequence->GetStart().Segment;
  Index_ = Sequence->GetStart().Index;
  // The start's absolute offset is kept so Seek can express the current position relative to the
  // sequence.
  AbsoluteStart_ = Segment_->RunningIndex() + Index_;
}

int32_t TScReadOnlyStream::Read(void* Buffer, int32_t Count) {
  auto* Out = static_cast<uint8_t*>(Buffer);
  int32_t Done = 0;
  TScBufferSegment* End = Sequence_->GetEnd().Segment;
  // Reads cross segments and return fewer bytes at the sequence's end, and 0 once it is exhausted.
  // With segments of 10 and 20 bytes and the stream at index 8, Read(5) copies 2 bytes then 3,
  // leaving Index_ at 3 on the second segment.
  while (Done < Count && Segment_) {
    int32_t Hi = Segment_ == End ? Sequence_->GetEnd().Index : Segment_->Memory().Length;
    int32_t N = std::min(Count - Done, Hi - Index_);
    if (N > 0) {
      std::memcpy(Out + Done, Segment_->Memory().Ptr() + Index_, size_t(N));
      Done += N;
      Index_ += N;
    }
    // At the sequence's end the stream stays on the end segment at Hi rather than moving on, so
    // Seek still computes the current position from it.
    if (Index_ < Hi || Segment_ == End || !Segment_->Next()) break;
    Segment_ = Segment_->Next();
    Index_ = 0;
  }
  return Done;
}

int32_t TScReadOnlyStream::Write(const void* Buffer, int32_t Count) {
  (void)Buffer;
  (void)Count;
  // Every write raises, whatever the arguments.
  throw Exception("The stream is read-only");
}

int64_t TScReadOnlyStream::Seek(int64_t Offset, TSeekOrigin Origin) {
  if (Offset < 0) throw ArgumentException("Offset");
  int64_t Current = Segment_->RunningIndex() + Index_ - AbsoluteStart_;
  int64_t Size = Sequence_->GetLength();
  // Offset is never negative, so soEnd can only reach Size itself. With Size 30, Seek(0, soEnd)
  // gives 30, and Seek(1, soEnd) raises sePositionMoreSize.
  int64_t Target = Origin == soBeginning ? Offset : Origin == soCurrent ? Current + Offset : Size + Offset;
  if (Target > Size) throw EScError(sePositionMoreSize);
  if (Target != Current) {
    // A target on a segment boundary lands at index 0 of the next segment, as GetPosition does.
    TScSequencePosition P = Sequence_->GetPosition(Target);
    Segment_ = P.Segment;
    Index_ = P.Index;
  }
  return Target;
}

}  // namespace ax
