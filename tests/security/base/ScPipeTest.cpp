// The block pool, read-only sequences over segment chains, and the pipe:
// flow control thresholds, examined-but-unconsumed data, segments spanning a
// write, completion with an error, cancellation, time-outs, and a randomised
// writer/reader run with a fixed random start (ACCESS_TEST_SEED overrides it).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>

#include "crypto/ScConsts.h"
#include "security/base/ScPipe.h"

namespace {

using namespace ax;

// Runs Fn and returns the message of an exception of type E; an exception of another type
// propagates, and a call that throws nothing yields a marker text so the comparison fails with a
// readable value.
template <class E>
std::string MessageOf(const std::function<void()>& Fn) {
  try {
    Fn();
  } catch (const E& X) {
    return X.Message();
  }
  return "<no exception>";
}

TEST(ScMemoryPool, SizeClassesAndCacheLimit) {
  TScMemoryPool Pool;
  struct Case { int32_t Ask, Got; };
  // Requests round up to size classes of 4096, 16384, 32768 and 65536 bytes; above 65536 the block
  // is exactly the size asked, e.g. 65537 gives 65537.
  const Case Cases[] = {{0, 4096}, {1, 4096}, {4096, 4096}, {4097, 16384}, {16385, 32768},
                        {32769, 65536}, {65536, 65536}, {65537, 65537}};
  for (const Case& C : Cases) {
    uint8_t* B = nullptr;
    int32_t Size = 0;
    Pool.GetBlock(C.Ask, B, Size);
    EXPECT_EQ(Size, C.Got) << C.Ask;
    ASSERT_NE(B, nullptr);
    std::memset(B, 0xAB, size_t(Size));  // the whole block is usable
    Pool.ReturnBlock(B, Size);
  }
  // Each block was got and returned in turn, so the three 4096-byte requests reused one block and
  // the class caches just that one.
  EXPECT_EQ(Pool.CachedCount(0), 1);
  EXPECT_EQ(Pool.CachedCount(3), 1);  // the 65,537-byte block was freed, not cached

  // Seventy blocks held at once: the first reuses the cached block and the other 69 are new.
  std::vector<uint8_t*> Blocks;
  for (int I = 0; I < 70; ++I) {
    uint8_t* B;
    int32_t Size;
    Pool.GetBlock(100, B, Size);
    Blocks.push_back(B);
  }
  EXPECT_EQ(Pool.CachedCount(0), 0);  // the cached one was reused first
  for (uint8_t* B : Blocks) Pool.ReturnBlock(B, 4096);
  // Returning 70 blocks leaves 64 cached, so a class caches at most 64 and frees the rest.
  EXPECT_EQ(Pool.CachedCount(0), 64);
}

TEST(ScMemoryRef, SliceAndCopyBounds) {
  uint8_t Block[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  TScMemoryRef M{Block, 4, 8};  // 5 .. 12
  // IndexOf counts from the reference's own offset: value 9 is block index 8, which is 4 past
  // offset 4; value 1 lies before the window, so -1.
  EXPECT_EQ(TScMemoryRefHelper::IndexOf(M, 9), 4);
  EXPECT_EQ(TScMemoryRefHelper::IndexOf(M, 1), -1);
  // IndexOfRange searches 3 bytes from relative index 2 and counts from that start: value 9 is at
  // relative 4, so the result is 2.
  EXPECT_EQ(TScMemoryRefHelper::IndexOfRange(M, 2, 3, 9), 2);
  // Slice offsets add to the reference's offset: 4 + 2 gives absolute 6.
  TScMemoryRef S = TScMemoryRefHelper::Slice(M, 2, 6);
  EXPECT_EQ(S.Offset, 6);
  EXPECT_EQ(S.Length, 6);
  // 3 + 6 exceeds the length 8, and SliceFrom(9) starts past it, so both are rejected with the
  // message Offset.
  EXPECT_EQ(MessageOf<ArgumentException>([&] { TScMemoryRefHelper::Slice(M, 3, 6); }), "Offset");
  EXPECT_EQ(MessageOf<ArgumentException>([&] { TScMemoryRefHelper::SliceFrom(M, 9); }), "Offset");
  uint8_t Small[4];
  // CopyTo needs room for all 8 bytes; an empty source reference is rejected by naming the Memory
  // argument.
  EXPECT_EQ(MessageOf<ArgumentException>([&] { TScMemoryRefHelper::CopyTo(M, TScMemoryRef{Small, 0, 4}); }),
            "Destination too short");
  EXPECT_EQ(MessageOf<ArgumentException>([&] { TScMemoryRefHelper::CopyTo(TScMemoryRef(), M); }), "Memory");
  uint8_t Out[3];
  // CopyToBuffer takes a relative offset: 5 is block index 9, value 10; offset 6 plus 3 bytes
  // overruns the length 8.
  TScMemoryRefHelper::CopyToBuffer(M, 5, Out, 3);
  EXPECT_EQ(Out[0], 10);
  EXPECT_EQ(MessageOf<ArgumentException>([&] { TScMemoryRefHelper::CopyToBuffer(M, 6, Out, 3); }), "Offset");
}

// Three segments holding 100, 50 and 80 bytes: byte k of the chain is k mod 251.
struct Chain {
  // Owns the segments; blocks come from the process-wide pool and each segment is linked to the
  // next through SetNext.
  std::vector<std::unique_ptr<TScBufferSegment>> Segs;
  Chain() {
    int Value = 0;
    for (int32_t Len : {100, 50, 80}) {
      auto S = std::make_unique<TScBufferSegment>();
      uint8_t* B;
      int32_t Size;
      ProcessMemoryPool()->GetBlock(Len, B, Size);
      // The segment receives the whole pooled block, which may be larger than Len; SetEnd marks
      // only the first Len bytes as data.
      S->SetMemory(B, Size);
      // With 230 bytes in all every value is below 251, so byte k of the chain simply equals k,
      // which later expectations rely on.
      for (int32_t I = 0; I < Len; ++I) B[I] = uint8_t(Value++ % 251);
      S->SetEnd(Len);
      if (!Segs.empty()) Segs.back()->SetNext(S.get());
      Segs.push_back(std::move(S));
    }
  }
  TScBufferSegment* operator[](size_t I) { return Segs[I].get(); }
};

TEST(ScReadOnlySequence, PositionsSlicesAndEnumeration) {
  Chain C;
  // RunningIndex is the chain offset of a segment's first byte: 100, then 100 + 50.
  EXPECT_EQ(C[1]->RunningIndex(), 100);
  EXPECT_EQ(C[2]->RunningIndex(), 150);
  // Starting 10 bytes into the first segment and ending at the last one's end gives 90 + 50 + 80 =
  // 220 bytes.
  TScReadOnlySequence Seq(C[0], 10, C[2], 80);
  EXPECT_EQ(Seq.GetLength(), 220);
  EXPECT_FALSE(Seq.IsSingleSegment());
  EXPECT_EQ(Seq.GetFirst().Length, 90);

  // A start position at a boundary lies at the start of the next segment.
  EXPECT_EQ(Seq.GetPosition(90), (TScSequencePosition{C[1], 0}));
  // 140 = 90 + 50 is again a boundary and maps to the next segment's start; 220 has no next
  // segment and maps to the last segment's end.
  EXPECT_EQ(Seq.GetPosition(140), (TScSequencePosition{C[2], 0}));
  EXPECT_EQ(Seq.GetPosition(220), (TScSequencePosition{C[2], 80}));
  EXPECT_EQ(MessageOf<ArgumentException>([&] { Seq.GetPosition(-1); }), "Offset");
  EXPECT_THROW(Seq.GetPosition(221), ArgumentException);

  // A slice ending at a boundary ends at the end of the earlier segment.
  auto S = Seq.Slice(0, 90);
  EXPECT_EQ(S->GetEnd(), (TScSequencePosition{C[0], 100}));
  EXPECT_TRUE(S->IsSingleSegment());
  // Sequence offset 85 is chain byte 95 because of the 10-byte start, so the 60 bytes are chain
  // bytes 95 to 154.
  auto Mid = Seq.Slice(85, 60);
  TBytes Want;
  for (int K = 95; K < 155; ++K) Want.push_back(uint8_t(K % 251));
  EXPECT_EQ(Mid->ToBytes(), Want);
  // A negative start and a range past 220 (200 + 21) are both rejected.
  EXPECT_EQ(MessageOf<ArgumentException>([&] { Seq.Slice(-1, 2); }), "Start, Count");
  EXPECT_THROW(Seq.Slice(200, 21), ArgumentException);
  EXPECT_EQ(Seq.SliceFrom(0)->GetLength(), 220);
  EXPECT_EQ(Seq.SliceFrom(215)->ToBytes().size(), 5u);
  // From sequence offset 5 (chain byte 15) to chain byte 110 is 95 bytes.
  EXPECT_EQ(Seq.SliceTo(5, TScSequencePosition{C[1], 10})->GetLength(), 95);
  // Offset 5 in the first segment lies before the sequence's start at offset 10.
  EXPECT_EQ(MessageOf<ArgumentException>([&] { Seq.SliceFromPosition(TScSequencePosition{C[0], 5}); }),
            "Position out of range");
  // Offset 49 in the second segment is chain byte 149, which is 139 bytes past the start, leaving
  // 220 - 139 = 81.
  EXPECT_EQ(Seq.SliceFromPosition(TScSequencePosition{C[1], 49})->GetLength(), 81);

  TScSequencePosition P = Seq.PositionOf(uint8_t(120));
  // Value 120 is chain byte 120, which lies 20 bytes into the segment starting at 100.
  EXPECT_EQ(P, (TScSequencePosition{C[1], 20}));
  EXPECT_TRUE(Seq.PositionOf(uint8_t(5)).IsEmpty());  // before the start index

  TBytes All = Seq.ToBytes();
  ASSERT_EQ(All.size(), 220u);
  EXPECT_EQ(All.front(), 10);
  // The last byte is chain byte 10 + 219 = 229.
  EXPECT_EQ(All.back(), 229);
  TScSequencePosition It = Seq.GetStart();
  TScMemoryRef M;
  std::vector<int32_t> Lengths;
  while (Seq.TryGet(It, M)) Lengths.push_back(M.Length);
  // TryGet yields each segment's part in turn and moves the position on; the first part is cut
  // short by the start offset.
  EXPECT_EQ(Lengths, (std::vector<int32_t>{90, 50, 80}));
}

TEST(ScReadOnlyStream, SeekAndRead) {
  Chain C;
  TScReadOnlySequence Seq(C[0], 0, C[1], 0);  // exactly the first 100 bytes
  TScReadOnlyStream S(&Seq);
  EXPECT_EQ(S.GetSize(), 100);
  uint8_t Buf[200];
  EXPECT_EQ(S.Seek(98, soBeginning), 98);
  // Only 2 bytes remain after 98, so the read returns a short count rather than failing.
  EXPECT_EQ(S.Read(Buf, 10), 2);
  EXPECT_EQ(Buf[1], 99);
  // Seeking exactly to the size is allowed and reads then return 0; one byte beyond raises
  // sePositionMoreSize.
  EXPECT_EQ(S.Seek(100, soBeginning), 100);
  EXPECT_EQ(S.Read(Buf, 10), 0);
  try {
    S.Seek(101, soBeginning);
    ADD_FAILURE();
  } catch (const EScError& E) {
    EXPECT_EQ(E.ErrorCode, sePositionMoreSize);
  }
  // A negative offset from the end is rejected with ArgumentException, and a write fails with a
  // plain Exception.
  EXPECT_EQ(MessageOf<ArgumentException>([&] { S.Seek(-1, soEnd); }), "Offset");
  EXPECT_EQ(MessageOf<Exception>([&] { S.Write(Buf, 1); }), "The stream is read-only");
  TScReadOnlySequence Long(C[0], 0, C[2], 80);
  TScReadOnlyStream L(&Long);
  // Byte 150 lies in the third segment, yet it reads back as 150 since values equal their chain
  // offsets.
  EXPECT_EQ(L.Read(Buf, 200), 200);  // across segment boundaries
  EXPECT_EQ(Buf[150], 150);
}

// Views the string's bytes in place without copying, so the string must outlive every use of the
// reference.
TScMemoryRef Ref(const std::string& S) {
  return TScMemoryRef{reinterpret_cast<uint8_t*>(const_cast<char*>(S.data())), 0, int32_t(S.size())};
}

// A result without a buffer reads as empty text.
std::string Text(const TScReadResult& R) {
  if (!R.Buffer) return std::string();
  TBytes B = R.Buffer->ToBytes();
  return std::string(B.begin(), B.end());
}

TEST(ScPipe, FlowControlThresholds) {
  struct Case { TScPipeOptions Options; int64_t Pause, Resume; };
  // -1 for both thresholds selects 262144 and 65536, 0 turns pausing off, and explicit values are
  // kept as given.
  const Case Cases[] = {{{4096, -1, -1}, 262144, 65536}, {{4096, 0, 0}, 0, 0}, {{1024, 5000, 100}, 5000, 100}};
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Pause);
    TScPipe P(C.Options);
    EXPECT_EQ(P.PauseThreshold(), C.Pause);
    EXPECT_EQ(P.ResumeThreshold(), C.Resume);
    std::string Chunk(1000, 'x');
    int64_t Written = 0;
    // With pausing off, 1 MiB is written to show that no amount pauses the writer.
    int64_t Limit = C.Pause > 0 ? C.Pause : 1 << 20;
    // Chunks stop while the total plus 1000 is still below the threshold, e.g. 262000 of 262144,
    // leaving 144 bytes for the write that reaches it exactly.
    while (Written + 1000 < Limit) {
      P.Writer()->Write(Ref(Chunk), 1000);
      Written += 1000;
      ASSERT_FALSE(P.WriterPaused()) << Written;
    }
    std::string Last(size_t(Limit - Written), 'y');
    if (C.Pause > 0) {
      // The flush that reaches the threshold pauses the writer: it waits.
      EXPECT_EQ(MessageOf<OperationCanceledException>([&] { P.Writer()->Write(Ref(Last), 50); }),
                "The writing timed out after 50 milliseconds");
      EXPECT_TRUE(P.WriterPaused());
      // Consume until just above the resume threshold: still paused; then below it.
      TScReadResult R = P.Reader()->Read(1000);
      // The bytes of the timed-out write stayed in the pipe: the read sees all Limit of them.
      ASSERT_EQ(R.Buffer->GetLength(), Limit);
      // Consuming up to Limit - Resume leaves exactly Resume bytes unread, e.g. 65536; that is not
      // below the threshold, so the writer stays paused.
      P.Reader()->AdvanceTo(R.Buffer->GetPosition(Limit - C.Resume));
      EXPECT_TRUE(P.WriterPaused());
      R = P.Reader()->Read(1000);
      // One more consumed byte drops the unread count to Resume - 1 and releases the writer; its
      // flush result is not cancelled.
      P.Reader()->AdvanceTo(R.Buffer->GetPosition(1));
      EXPECT_FALSE(P.WriterPaused());
      TScFlushResult F = P.Writer()->GetFlushResult();
      EXPECT_FALSE(F.IsCanceled);
    } else {
      // With both thresholds 0, even the write that reaches the limit returns without waiting.
      P.Writer()->Write(Ref(Last), 50);
      EXPECT_FALSE(P.WriterPaused());
    }
  }
}

TEST(ScPipe, ExaminedButUnconsumedWaitsForMore) {
  TScPipe P;
  P.Writer()->Write(Ref("abc"));
  TScReadResult R = P.Reader()->Read(1000);
  EXPECT_EQ(Text(R), "abc");
  // All bytes are marked examined but none consumed, so the next read must wait for new bytes
  // while still returning the old ones.
  P.Reader()->AdvanceToExamined(R.Buffer->GetStart(), R.Buffer->GetEnd());
  TScReadResult Again;
  EXPECT_FALSE(P.Reader()->TryRead(Again));  // nothing new: the read would wait
  EXPECT_EQ(MessageOf<OperationCanceledException>([&] { P.Reader()->Read(100); }),
            "The reading timed out after 100 milliseconds");
  std::thread W([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    P.Writer()->Write(Ref("de"));
  });
  // The read blocks until the other thread writes after 50 ms, then returns the unconsumed bytes
  // followed by the new ones.
  R = P.Reader()->Read(5000);
  W.join();
  EXPECT_EQ(Text(R), "abcde");
  P.Reader()->AdvanceTo(R.Buffer->GetEnd());
}

// The cases share one pipe and run in order, so each sees the state the previous left: the third
// leaves a read pending and the fourth completes the writer.
TEST(ScPipe, MisuseMessages) {
  TScPipe P;
  struct Case { std::function<void()> Fn; const char* Msg; };
  P.Writer()->Write(Ref("x"));
  const Case Cases[] = {
      {[&] { P.Reader()->AdvanceTo(TScSequencePosition()); }, "No reading operation to complete"},
      {[&] { P.Reset(); }, "Both reader and writer has to be completed to be able to reset the pipe"},
      {[&] { TScReadResult A = P.Reader()->Read(100); TScReadResult B = P.Reader()->Read(100); },
       "Reading is already in progress"},
      {[&] { P.Writer()->GetFlushResult(); P.Writer()->Complete(); P.Writer()->GetMemory(1); },
       "Writing is not allowed after writer was completed"},
  };
  for (const Case& C : Cases) EXPECT_EQ(MessageOf<InvalidOperationException>(C.Fn), C.Msg);
  // An empty completion callback is rejected, naming the Event argument.
  EXPECT_EQ(MessageOf<ArgumentException>([&] { P.Reader()->OnWriterCompleted(TScOnCompleted()); }), "Event");
}

TEST(ScPipe, WriteSpanningSegmentsKeepsAdvancedBytesInFront) {
  TScPipe P(TScPipeOptions{4096, -1, -1});
  // GetMemory may hand out more than asked; only the 10 bytes passed to Advance become data.
  TScMemoryRef M = P.Writer()->GetMemory(10);
  ASSERT_GE(M.Length, 10);
  std::memcpy(M.Ptr(), "0123456789", 10);
  P.Writer()->Advance(10);
  // Advancing past the memory handed out is rejected, naming Count, and the 10 advanced bytes stay
  // in place.
  EXPECT_EQ(MessageOf<ArgumentException>([&] { P.Writer()->Advance(1 << 20); }), "Count");
  std::string Big(10000, '\0');
  for (size_t I = 0; I < Big.size(); ++I) Big[I] = char('a' + I % 26);
  P.Writer()->Write(Ref(Big));
  TScReadResult R = P.Reader()->Read(1000);
  ASSERT_TRUE(R.Buffer);
  EXPECT_EQ(R.Buffer->GetLength(), 10010);
  EXPECT_FALSE(R.Buffer->IsSingleSegment());
  int Segments = 0;
  TScSequencePosition It = R.Buffer->GetStart();
  TScMemoryRef Part;
  while (R.Buffer->TryGet(It, Part)) ++Segments;
  // 10010 bytes exceed two 4096-byte segments (8192), so the data spills into a third.
  EXPECT_EQ(Segments, 3);
  EXPECT_EQ(Text(R), "0123456789" + Big);
  P.Reader()->AdvanceTo(R.Buffer->GetEnd());
}

TEST(ScPipe, CompletionWithAnError) {
  TScPipe P;
  P.Writer()->Write(Ref("last"));
  // The bytes written before an error completion remain readable.
  P.Writer()->Complete(std::make_exception_ptr(InvalidDataException("writer failed")));
  // The first read rethrows the writer's error even though data is waiting; the next read returns
  // that data marked completed.
  EXPECT_EQ(MessageOf<InvalidDataException>([&] { P.Reader()->Read(1000); }), "writer failed");
  TScReadResult R = P.Reader()->Read(1000);  // the error is raised once
  EXPECT_TRUE(R.IsCompleted);
  EXPECT_EQ(Text(R), "last");
  P.Reader()->AdvanceTo(R.Buffer->GetEnd());
  P.Reader()->Complete();
  // Afterwards the same pipe carries a new exchange.
  P.Reset();  // both sides completed
  P.Writer()->Write(Ref("again"));
  R = P.Reader()->Read(1000);
  EXPECT_EQ(Text(R), "again");
  P.Reader()->AdvanceTo(R.Buffer->GetEnd());

  // A completion callback consumes the error instead.
  TScPipe Q;
  std::string Seen = "<none>";
  // A callback registered before completion receives the error and consumes it, so the following
  // read returns completion without throwing.
  Q.Reader()->OnWriterCompleted(TScOnCompleted([&](const Exception* E) { Seen = E ? E->Message() : ""; }));
  Q.Writer()->Complete(std::make_exception_ptr(InvalidDataException("gone")));
  EXPECT_EQ(Seen, "gone");
  R = Q.Reader()->Read(1000);
  EXPECT_TRUE(R.IsCompleted);
  // Registered after the writer completed: called at once with nil.
  Seen = "<none>";
  Q.Reader()->OnWriterCompleted(TScOnCompleted([&](const Exception* E) { Seen = E ? "error" : "nil"; }));
  EXPECT_EQ(Seen, "nil");

  // The reader's error reaches the writer's next flush.
  TScPipe W;
  W.Reader()->Complete(std::make_exception_ptr(InvalidOperationException("reader quit")));
  EXPECT_EQ(MessageOf<InvalidOperationException>([&] { W.Writer()->Write(Ref("x")); }), "reader quit");
  // Once the reader's error was raised, later writes only report that the reader has completed.
  TScFlushResult F = W.Writer()->Write(Ref("y"));
  EXPECT_TRUE(F.IsCompleted);
}

TEST(ScPipe, Cancellation) {
  struct Case { const char* Name; bool ByToken; };
  // CancelPendingRead ends the wait with a result marked IsCanceled, while a cancelled token makes
  // the read throw.
  for (const Case& C : {Case{"CancelPendingRead", false}, Case{"token", true}}) {
    SCOPED_TRACE(C.Name);
    TScPipe P;
    TScCancellationToken Token;
    std::thread Canceller([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (C.ByToken)
        Token.Cancel();
      else
        P.Reader()->CancelPendingRead();
    });
    auto T0 = std::chrono::steady_clock::now();
    if (C.ByToken) {
      EXPECT_EQ(MessageOf<OperationCanceledException>([&] { P.Reader()->Read(5000, &Token); }),
                "Operation canceled");
    } else {
      TScReadResult R = P.Reader()->Read(5000);
      EXPECT_TRUE(R.IsCanceled);
      EXPECT_FALSE(R.IsCompleted);
      // A cancelled read still ends with an advance.
      P.Reader()->AdvanceTo(TScSequencePosition());
    }
    Canceller.join();
    // Three seconds is well under the 5000 ms time-out, so the read ended through cancellation and
    // not by timing out.
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - T0).count(), 3.0);
  }
  // A paused writer's flush is cancelled the same way.
  TScPipe P(TScPipeOptions{4096, 100, 10});
  std::thread Canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    P.Writer()->CancelPendingFlush();
  });
  TScFlushResult F = P.Writer()->Write(Ref(std::string(200, 'z')), 5000);
  Canceller.join();
  EXPECT_TRUE(F.IsCanceled);
}

TEST(ScPipe, ContinuationsRunOnceWhenTheWaitEnds) {
  TScPipe P;
  int Calls = 0;
  // No data has been written yet, so the continuation is stored rather than run.
  P.Reader()->RegisterReadContinuation(TScContinuation([&] { ++Calls; }));
  EXPECT_EQ(Calls, 0);  // the reader is waiting for data
  P.Writer()->Write(Ref("go"));
  EXPECT_EQ(Calls, 1);
  P.Writer()->Write(Ref("more"));
  EXPECT_EQ(Calls, 1);  // once only
  P.Reader()->RegisterReadContinuation(TScContinuation([&] { ++Calls; }));
  EXPECT_EQ(Calls, 2);  // not waiting: at once
}

// Writer and reader draw from separate generators derived from one seed, so a failing run repeats
// with the traced seed.
TEST(ScPipe, RandomisedWriterAndReader) {
  uint32_t Seed = 20261212;
  if (const char* S = std::getenv("ACCESS_TEST_SEED")) Seed = uint32_t(std::strtoul(S, nullptr, 10));
  SCOPED_TRACE("seed " + std::to_string(Seed));
  const int64_t Total = 3 << 20;
  // Small segments and thresholds of 20000 and 5000 force many pauses, resumes and segment changes
  // over 3 MiB.
  TScPipe P(TScPipeOptions{256, 20000, 5000});
  // Each byte depends on its absolute position, so lost, repeated or reordered bytes fail the
  // comparison.
  auto ByteAt = [](int64_t K) { return uint8_t((K * 131 + (K >> 9)) & 0xFF); };
  std::atomic<bool> WriterFailed{false};
  std::thread Writer([&] {
    std::mt19937 Rng(Seed);
    int64_t Sent = 0;
    try {
      while (Sent < Total) {
        // Chunk sizes run from 1 to 9000 bytes, cut to what is left of Total.
        int32_t N = int32_t(std::min<int64_t>(Total - Sent, 1 + Rng() % 9000));
        // About half the chunks are copied by Write; the rest are filled in pipe memory through
        // GetMemory, Advance and Flush.
        if (Rng() % 2) {
          std::string Buf(size_t(N), '\0');
          for (int32_t I = 0; I < N; ++I) Buf[size_t(I)] = char(ByteAt(Sent + I));
          P.Writer()->Write(Ref(Buf), 10000);
        } else {
          TScMemoryRef M = P.Writer()->GetMemory(N);
          for (int32_t I = 0; I < N; ++I) M.Ptr()[I] = ByteAt(Sent + I);
          P.Writer()->Advance(N);
          P.Writer()->Flush(10000);
        }
        Sent += N;
      }
      P.Writer()->Complete();
    } catch (...) {
      WriterFailed = true;
      // Completing with the caught error makes the reader's next read raise it instead of waiting.
      P.Writer()->Complete(std::current_exception());
    }
  });
  std::mt19937 Rng(Seed ^ 0x5A5A5A5A);
  int64_t Got = 0;
  bool Mismatch = false;
  for (;;) {
    TScReadResult R = P.Reader()->Read(10000);
    int64_t Len = R.Buffer ? R.Buffer->GetLength() : 0;
    // A quarter of reads take everything; the rest take a random 0 to Len bytes, so reads that
    // consume nothing also occur.
    int64_t Take = Len == 0 ? 0 : (Rng() % 4 == 0 ? Len : int64_t(Rng() % uint32_t(Len + 1)));
    if (Take > 0) {
      TBytes B = R.Buffer->Slice(0, Take)->ToBytes();
      for (int64_t I = 0; I < Take && !Mismatch; ++I) Mismatch = B[size_t(I)] != ByteAt(Got + I);
      Got += Take;
    }
    // The loop ends only once the writer has completed and every remaining byte was taken.
    if (R.IsCompleted && Take == Len) {
      if (R.Buffer) P.Reader()->AdvanceTo(R.Buffer->GetEnd());
      break;
    }
    // Untaken bytes stay in the pipe and come back at the head of the next read, which is why Got
    // indexes them by position; a result without a buffer still needs an advance to end the read.
    if (R.Buffer)
      P.Reader()->AdvanceToExamined(R.Buffer->GetPosition(Take), R.Buffer->GetEnd());
    else
      P.Reader()->AdvanceTo(TScSequencePosition());
    if (Mismatch) break;
  }
  P.Reader()->Complete();
  Writer.join();
  EXPECT_FALSE(WriterFailed);
  EXPECT_FALSE(Mismatch);
  EXPECT_EQ(Got, Total);
  // The pipe keeps at most 256 recycled segments after this run.
  EXPECT_LE(P.RecycledSegments(), 256);
}

}  // namespace
