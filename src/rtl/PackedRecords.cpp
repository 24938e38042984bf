#include "rtl/PackedRecords.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <string>

#include "rtl/Exceptions.h"
#include "rtl/Streams.h"

namespace ax {

namespace {

// A run of fewer zeros than this stays among the bytes kept: ending a run
// and starting another costs two varints.
constexpr size_t kMinZeroRun = 3;

// File bytes read back at once: records read in turn come from one read.
constexpr size_t kWindowBytes = size_t(1) << 20;

std::atomic<size_t> DefaultBudget{size_t(64) << 20};

// A varint at P (before End), moving P.
size_t TakeVarint(const uint8_t*& P, const uint8_t* End) {
  size_t N = 0;
  for (unsigned Shift = 0; Shift < 64; Shift += 7) {
    if (P >= End) throw EAssertionFailed("A packed record ends inside a length");
    const uint8_t B = *P++;
    N |= size_t(B & 0x7F) << Shift;
    if (!(B & 0x80)) return N;
  }
  throw EAssertionFailed("A packed record holds an overlong length");
}

}  // namespace

size_t TPackedRecords::DefaultSpillBudget() noexcept { return DefaultBudget.load(); }

void TPackedRecords::SetDefaultSpillBudget(size_t Bytes) noexcept { DefaultBudget.store(Bytes); }

TPackedRecords::~TPackedRecords() {
  if (Fd_ >= 0) ::close(Fd_);
}

void TPackedRecords::PutVarint(size_t N) {
  while (N >= 0x80) {
    Bytes_.push_back(uint8_t(N | 0x80));
    N >>= 7;
  }
  Bytes_.push_back(uint8_t(N));
}

void TPackedRecords::Add(const void* Record) {
  const auto* R = static_cast<const uint8_t*>(Record);
  const size_t Was = Bytes_.size();
  Offsets_.push_back(FileBytes_ + Was);
  try {
    PackRuns(R);
  } catch (...) {
    // No part of a record stays that could not be added whole.
    Offsets_.pop_back();
    Bytes_.resize(Was);
    throw;
  }
  if (Bytes_.size() >= SpillBudget_) {
    try {
      Spill();
    } catch (const EInOutError&) {
      // Records that cannot go to a temporary file (none can be made where
      // TMPDIR points, or the disk is full) stay in memory, as they would
      // without the budget: the statement has run and written its rows, and
      // a result that failed here would report a failure for rows it kept.
      SpillBudget_ = SIZE_MAX;
    }
  }
}

void TPackedRecords::PackRuns(const uint8_t* R) {
  const auto ZerosFrom = [&](size_t At) {
    while (At < RecordSize_ && R[At] == 0) ++At;
    return At;
  };
  size_t I = 0;
  while (I < RecordSize_) {
    // The bytes kept run to the next run of at least kMinZeroRun zeros, or
    // of the zeros that end the record.
    size_t J = I;
    while (J < RecordSize_) {
      if (R[J] != 0) {
        ++J;
        continue;
      }
      const size_t K = ZerosFrom(J);
      if (K - J >= kMinZeroRun || K == RecordSize_) break;
      J = K;
    }
    const size_t K = ZerosFrom(J);
    PutVarint(J - I);
    Bytes_.insert(Bytes_.end(), R + I, R + J);
    PutVarint(K - J);
    I = K;
  }
}

void TPackedRecords::Spill() {
  if (Fd_ < 0) {
    std::string Dir;
    Fd_ = OpenUnnamedTempFile("access-rows-", Dir);
    if (Fd_ < 0)
      throw EInOutError("Cannot make a temporary file for the rows of a result in \"" + Dir +
                        "\". " + OsErrorText(errno));
  }
  size_t Done = 0;
  while (Done < Bytes_.size()) {
    const ssize_t N = ::pwrite(Fd_, Bytes_.data() + Done, Bytes_.size() - Done,
                               off_t(FileBytes_ + Done));
    if (N < 0 && errno == EINTR) continue;
    // The bytes stay in memory: what a failed write put in the file past
    // FileBytes_ is written over by the next.
    if (N <= 0)
      throw EInOutError("Cannot write the rows of a result to the temporary file. " +
                        OsErrorText(N < 0 ? errno : ENOSPC));
    Done += size_t(N);
  }
  FileBytes_ += Bytes_.size();
  Bytes_.clear();
}

void TPackedRecords::Unpack(const uint8_t* P, size_t N, void* Record) const {
  const uint8_t* End = P + N;
  auto* Out = static_cast<uint8_t*>(Record);
  size_t Done = 0;
  while (Done < RecordSize_) {
    const size_t L = TakeVarint(P, End);
    if (L > RecordSize_ - Done || L > size_t(End - P))
      throw EAssertionFailed("A packed record's bytes run past its size");
    std::memcpy(Out + Done, P, L);
    P += L;
    Done += L;
    const size_t Z = TakeVarint(P, End);
    if (Z > RecordSize_ - Done) throw EAssertionFailed("A packed record's zeros run past its size");
    std::memset(Out + Done, 0, Z);
    Done += Z;
    if (L == 0 && Z == 0) throw EAssertionFailed("A packed record holds an empty run");
  }
  if (P != End) throw EAssertionFailed("A packed record runs past its size");
}

void TPackedRecords::Read(size_t Index, void* Record) const {
  if (Index >= Offsets_.size()) throw EAssertionFailed("No packed record at that index");
  const uint64_t At = Offsets_[Index];
  const uint64_t End = Index + 1 < Offsets_.size() ? Offsets_[Index + 1] : FileBytes_ + Bytes_.size();
  if (End < At) throw EAssertionFailed("A packed record ends before it starts");
  if (At >= FileBytes_) {
    if (End - FileBytes_ > Bytes_.size()) throw EAssertionFailed("A packed record runs past the buffer");
    Unpack(Bytes_.data() + (At - FileBytes_), size_t(End - At), Record);
    return;
  }
  // A spill writes whole records: one that starts in the file ends there.
  if (End > FileBytes_) throw EAssertionFailed("A packed record runs past the file");
  if (At < WindowAt_ || End > WindowAt_ + Window_.size()) {
    const size_t N = size_t(std::min<uint64_t>(FileBytes_ - At, std::max<uint64_t>(kWindowBytes, End - At)));
    Window_.resize(N);
    size_t Done = 0;
    while (Done < N) {
      const ssize_t R = ::pread(Fd_, Window_.data() + Done, N - Done, off_t(At + Done));
      if (R < 0 && errno == EINTR) continue;
      if (R <= 0) {
        Window_.clear();
        throw EInOutError("Cannot read the rows of a result back from the temporary file. " +
                          OsErrorText(R < 0 ? errno : EIO));
      }
      Done += size_t(R);
    }
    WindowAt_ = At;
  }
  Unpack(Window_.data() + (At - WindowAt_), size_t(End - At), Record);
}

void TPackedRecords::Clear() noexcept {
  if (Fd_ >= 0) ::close(Fd_);
  Fd_ = -1;
  FileBytes_ = 0;
  Window_.clear();
  Window_.shrink_to_fit();
  WindowAt_ = 0;
  Bytes_.clear();
  Bytes_.shrink_to_fit();
  Offsets_.clear();
  Offsets_.shrink_to_fit();
}

size_t TPackedRecords::HeldBytes() const noexcept {
  return Bytes_.capacity() + Offsets_.capacity() * sizeof(uint64_t) + Window_.capacity();
}

}  // namespace ax
