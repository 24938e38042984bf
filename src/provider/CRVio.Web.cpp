// TCRWebHandler: write gathering, the growing read buffer and line reading.
#include "provider/CRVio.h"

#include <algorithm>
#include <cstring>

#include "rtl/SysUtils.h"

namespace ax {

namespace {
// ReadNoWait requests below this size are served by refilling the read buffer first.
constexpr int32_t kSmallRead = 2048;
// Write sends a leftover at least this long directly instead of keeping it in the write buffer.
constexpr int32_t kLargeRemainder = 14336;
}  // namespace

TCRWebHandler::TCRWebHandler()
    : LineBuffer_(size_t(BufferStep), 0), ReadBuffer_(size_t(BufferStep), 0) {}

void TCRWebHandler::Release() {
  // On failure compare_exchange_weak reloads Count, so the zero check repeats on the current
  // value. Count keeps the value before the decrement: 1 means this call dropped the last
  // reference.
  int32_t Count = RefCount_.load();
  do {
    if (Count <= 0) throw EAssertionFailed(ClassName() + ".Free RefCount = " + IntToStr(Count));
  } while (!RefCount_.compare_exchange_weak(Count, Count - 1, std::memory_order_acq_rel));
  if (Count == 1) delete this;
}

void TCRWebHandler::BeginWriteBuffering() {
  if (WriteBuffer_.empty()) WriteBuffer_.assign(size_t(WriteBufferSize), 0);
  WriteBuffering_ = true;
}

void TCRWebHandler::FlushWriteBuffer() {
  // WriteCount_ is cleared before InternalWrite, so if that call raises, the pending bytes are
  // dropped rather than sent again by a later flush.
  WriteBuffering_ = false;
  if (WriteCount_ > 0) {
    const int32_t N = WriteCount_;
    WriteCount_ = 0;
    InternalWrite(WriteBuffer_, 0, N);
  }
}

int32_t TCRWebHandler::Write(const TBytes& Buffer, int32_t Offset, int32_t Count) {
  CheckBufferRange(Buffer.size(), Offset, Count);
  if (!WriteBuffering_) {
    InternalWrite(Buffer, Offset, Count);
    return Count;
  }
  if (WriteBuffer_.size() < size_t(WriteBufferSize)) WriteBuffer_.assign(size_t(WriteBufferSize), 0);
  // With nothing pending, a chunk at least a buffer long skips the copy entirely.
  if (WriteCount_ == 0 && Count >= WriteBufferSize) {
    InternalWrite(Buffer, Offset, Count);
    return Count;
  }
  // E.g. WriteCount_ 10000, Count 20000: Fit 6384 fills the buffer to 16384, which is flushed;
  // Rest 13616 is below kLargeRemainder, so it is copied to the front and WriteCount_ becomes
  // 13616. With Count 30000, Rest 23616 goes out directly.
  const int32_t Fit = std::min(Count, WriteBufferSize - WriteCount_);
  if (Fit > 0) std::memcpy(WriteBuffer_.data() + WriteCount_, Buffer.data() + Offset, size_t(Fit));
  WriteCount_ += Fit;
  int32_t Rest = Count - Fit;
  if (WriteCount_ >= WriteBufferSize) {
    WriteCount_ = 0;
    InternalWrite(WriteBuffer_, 0, WriteBufferSize);
  }
  // Rest is positive only when the buffer filled and was just flushed, so a Rest below
  // kLargeRemainder always fits from offset 0.
  if (Rest > 0) {
    if (Rest >= kLargeRemainder) {
      InternalWrite(Buffer, Offset + Fit, Rest);
    } else {
      std::memcpy(WriteBuffer_.data(), Buffer.data() + Offset + Fit, size_t(Rest));
      WriteCount_ = Rest;
    }
  }
  return Count;
}

void TCRWebHandler::WriteBytes(const TBytes& Data) {
  Write(Data, 0, int32_t(std::min<size_t>(Data.size(), INT32_MAX)));
}

void TCRWebHandler::WriteLine(const std::string& Text, Encoding* Enc) {
  if (!Enc) Enc = Encoding::GetDefault();
  const std::string Line = Text + "\r\n";
  // Four bytes per character plus CR LF; a line whose size would not fit int32_t raises before
  // anything is encoded.
  const int64_t Need = 4 * (int64_t(Text.size()) + 2);
  if (Need > INT32_MAX) throw EArgumentOutOfRangeException("Line is too long");
  if (LineBuffer_.size() < size_t(Need)) LineBuffer_.assign(size_t(Need), 0);
  const TBytes Encoded = Enc->GetBytes(Line);
  Write(Encoded, 0, int32_t(Encoded.size()));
}

void TCRWebHandler::ClearReadBuffer() {
  ReadPos_ = 0;
  ReadEnd_ = 0;
}

void TCRWebHandler::CompactReadBuffer() {
  if (ReadPos_ >= ReadEnd_) {
    ReadPos_ = 0;
    ReadEnd_ = 0;
  } else if (ReadPos_ >= BufferStep) {
    std::memmove(ReadBuffer_.data(), ReadBuffer_.data() + ReadPos_, size_t(ReadEnd_ - ReadPos_));
    ReadEnd_ -= ReadPos_;
    ReadPos_ = 0;
  }
}

int32_t TCRWebHandler::FillReadBuffer(int32_t Needed, int32_t Timeout) {
  if (ReadEnd_ - ReadPos_ < Needed) {
    // A failed wait returns what is already buffered, possibly fewer than Needed bytes.
    if (Timeout >= 0 && !WaitForData(Timeout)) return ReadEnd_ - ReadPos_;
    // Growth is at most one BufferStep per call and is capped so that the int32_t positions stay
    // valid.
    if (int64_t(ReadEnd_) + Needed > int64_t(ReadBuffer_.size())) {
      if (ReadBuffer_.size() + BufferStep > size_t(INT32_MAX))
        throw EOutOfMemory("Read buffer is too large");
      ReadBuffer_.resize(ReadBuffer_.size() + BufferStep);
    }
    const int32_t Free = int32_t(ReadBuffer_.size()) - ReadEnd_;
    if (Free > 0) {
      const int32_t N = InternalRead(ReadBuffer_, ReadEnd_, Free);
      if (N > 0) ReadEnd_ += std::min(N, Free);
    }
  }
  return ReadEnd_ - ReadPos_;
}

int32_t TCRWebHandler::ReadFromBuffer(TBytes* Buffer, int32_t Offset, int32_t Count) {
  if (Buffer) CheckBufferRange(Buffer->size(), Offset, Count);
  const int32_t N = std::max(0, std::min(Count, ReadEnd_ - ReadPos_));
  if (N > 0) {
    if (Buffer) std::memcpy(Buffer->data() + Offset, ReadBuffer_.data() + ReadPos_, size_t(N));
    ReadPos_ += N;
  }
  // Keeps both positions at 0 once the buffer is drained, which ReadNoWait checks.
  CompactReadBuffer();
  return N;
}

int32_t TCRWebHandler::ReadFromBufferToStream(TStream* Stream, int32_t Count) {
  if (!Stream) throw EAssertionFailed("TCRWebHandler.ReadFromBufferToStream: Stream is required");
  const int32_t N = std::max(0, std::min(Count, ReadEnd_ - ReadPos_));
  if (N > 0) {
    Stream->WriteBuffer(ReadBuffer_.data() + ReadPos_, N);
    ReadPos_ += N;
  }
  CompactReadBuffer();
  return N;
}

int32_t TCRWebHandler::ReadNoWait(TBytes* Buffer, int32_t Offset, int32_t Count) {
  if (Buffer) CheckBufferRange(Buffer->size(), Offset, Count);
  int32_t Done = ReadFromBuffer(Buffer, Offset, Count);
  if (Done >= Count) return Done;
  // A short ReadFromBuffer means it drained the buffer and its compaction reset both positions, so
  // any other state raises.
  if (ReadPos_ != 0 || ReadEnd_ != 0) throw Exception("ReadNoWait internal error");
  const int32_t Want = Count - Done;
  // Skips and small requests read up to the whole read buffer so later calls are served from it;
  // e.g. Want 100 may pull in 32768 bytes and return 100.
  if (!Buffer || Want < kSmallRead) {
    const int32_t N = InternalRead(ReadBuffer_, 0, int32_t(ReadBuffer_.size()));
    if (N > 0) ReadEnd_ = std::min(N, int32_t(ReadBuffer_.size()));
    Done += ReadFromBuffer(Buffer, Offset + Done, Want);
  } else {
    const int32_t N = InternalRead(*Buffer, Offset + Done, Want);
    if (N > 0) Done += std::min(N, Want);
  }
  return Done;
}

int32_t TCRWebHandler::ReadNoWaitToStream(TStream* Stream, int32_t Count) {
  int32_t Done = ReadFromBufferToStream(Stream, Count);
  if (Done >= Count) return Done;
  if (ReadPos_ != 0 || ReadEnd_ != 0) throw Exception("ReadNoWait internal error");
  // Every size is refilled through the read buffer, so the new data per call is at most its
  // capacity.
  const int32_t N = InternalRead(ReadBuffer_, 0, int32_t(ReadBuffer_.size()));
  if (N > 0) ReadEnd_ = std::min(N, int32_t(ReadBuffer_.size()));
  Done += ReadFromBufferToStream(Stream, Count - Done);
  return Done;
}

void TCRWebHandler::ReadLine(std::string& Text, const std::function<void()>& CheckCanceled) {
  ReadLineEncoded(Text, nullptr, CheckCanceled);
}

void TCRWebHandler::ReadLineEncoded(std::string& Text, Encoding* Enc,
                                    const std::function<void()>& CheckCanceled) {
  Text.clear();
  if (!GetConnected()) return;
  if (!Enc) Enc = Encoding::GetDefault();
  // Scan persists across reads, so bytes already checked are not scanned again.
  int32_t Scan = ReadPos_;
  int32_t LineEnd = -1;
  for (;;) {
    // The scan stops one byte before ReadEnd_, so a CR that is the last buffered byte is checked
    // again once more data arrives.
    for (; Scan + 1 < ReadEnd_; ++Scan) {
      if (ReadBuffer_[size_t(Scan)] == '\r' && ReadBuffer_[size_t(Scan) + 1] == '\n') {
        LineEnd = Scan;
        break;
      }
    }
    if (LineEnd >= 0) break;
    if (ReadEnd_ >= MaxLineBuffer) throw Exception("Read string is too large to process");
    if (ReadEnd_ >= int32_t(ReadBuffer_.size())) ReadBuffer_.resize(ReadBuffer_.size() + BufferStep);
    const int32_t Free = int32_t(ReadBuffer_.size()) - ReadEnd_;
    const int32_t N = InternalRead(ReadBuffer_, ReadEnd_, Free);
    if (N <= 0) {
      RaiseLastError();
      // A transport that records no error has still delivered nothing.
      throw SocketException("Connection closed while reading a line");
    }
    ReadEnd_ += std::min(N, Free);
    // Called only after a read that delivered data.
    if (CheckCanceled) CheckCanceled();
  }
  Text = Enc->GetAnsiStringRange(ReadBuffer_, ReadPos_, LineEnd - ReadPos_);
  ReadPos_ = LineEnd + 2;
  CompactReadBuffer();
}

bool TCRWebHandler::WaitForData(int32_t Timeout) {
  (void)Timeout;
  return ReadEnd_ > ReadPos_;
}

}  // namespace ax
