/*
 * Implements streams over memory, a byte vector and file descriptors, plus helpers for error text
 * and nameless temporary files. TStream's ReadBuffer, WriteBuffer and CopyFrom loop over the
 * virtual Read and Write in chunks, and turn a short transfer into an exception. TFileStream keeps
 * an in-process table of open files, guarded by one mutex, and refuses an open whose access
 * clashes with another open's denied access; flock stands in for other processes. Descriptors
 * close through CloseFileHandle, which defers the close while a record-lock hold on the same file
 * is counted. Both tables' mutexes are held across fork.
 */
#include "rtl/Streams.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <vector>

namespace ax {

namespace {

// Read and Write take int32 counts, so larger buffers move in pieces of at most 2^30 bytes.
constexpr int64_t kMaxChunk = 0x40000000;  // largest single Read/Write of the buffer helpers
constexpr int64_t kMaxMemoryStreamSize = int64_t(1) << 40;

// Adds without overflow; false when A + B leaves the 64-bit range.
bool AddPos(int64_t A, int64_t B, int64_t& R) { return !__builtin_add_overflow(A, B, &R); }

}  // namespace

std::string OsErrorText(int Err) {
  char Buf[256];
  // GNU strerror_r returns the text, which may not be in Buf.
  const char* Text = strerror_r(Err, Buf, sizeof Buf);
  return Text ? Text : "";
}

int OpenUnnamedTempFile(const char* Prefix, std::string& Dir) {
  const char* Tmp = std::getenv("TMPDIR");
  Dir = Tmp && *Tmp ? Tmp : "/tmp";
  // O_TMPFILE makes a file in Dir that never has a name. Where the kernel or file system lacks it,
  // mkostemp makes a named file that is unlinked at once, so either way the file vanishes at the
  // last close. Dir is filled in both cases so a caller can name it in an error message.
  int Fd = ::open(Dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (Fd >= 0) return Fd;
  std::string Name = Dir + "/" + Prefix + "XXXXXX";
  Fd = ::mkostemp(Name.data(), O_CLOEXEC);
  if (Fd >= 0) ::unlink(Name.c_str());
  // Returns -1 when both attempts fail, with errno set by mkostemp.
  return Fd;
}

// ---------------------------------------------------------------------------
// TStream

int64_t TStream::GetSize() {
  // The position is restored after measuring, so GetSize leaves Position unchanged.
  int64_t Pos = Seek(0, soCurrent);
  int64_t Result = Seek(0, soEnd);
  Seek(Pos, soBeginning);
  return Result;
}

void TStream::ReadBuffer(void* Buffer, int64_t Count) {
  if (Count < 0) throw EReadError("Stream read error");
  auto* P = static_cast<uint8_t*>(Buffer);
  while (Count > 0) {
    int32_t Chunk = static_cast<int32_t>(std::min(Count, kMaxChunk));
    int32_t N = Read(P, Chunk);
    // A read of 0 means the source ended early, and a count above Chunk cannot be trusted. Both
    // raise instead of looping forever or overrunning Buffer.
    if (N <= 0 || N > Chunk) throw EReadError("Stream read error");
    P += N;
    Count -= N;
  }
}

void TStream::WriteBuffer(const void* Buffer, int64_t Count) {
  if (Count < 0) throw EWriteError("Stream write error");
  const auto* P = static_cast<const uint8_t*>(Buffer);
  while (Count > 0) {
    int32_t Chunk = static_cast<int32_t>(std::min(Count, kMaxChunk));
    int32_t N = Write(P, Chunk);
    if (N <= 0 || N > Chunk) throw EWriteError("Stream write error");
    P += N;
    Count -= N;
  }
}

int64_t TStream::CopyFrom(TStream& Source, int64_t Count) {
  if (Count <= 0) {
    // A count of 0 or less copies the whole source from its start.
    Source.SetPosition(0);
    Count = Source.Size();
  }
  const int64_t Result = Count;
  // The buffer is at most 0xF000 bytes: Count 100000 copies 61440 and then 38560 bytes. An empty
  // source gives an empty buffer and returns 0.
  std::vector<uint8_t> Buf(static_cast<size_t>(std::min<int64_t>(Count, 0xF000)));
  while (Count > 0) {
    int64_t N = std::min<int64_t>(Count, static_cast<int64_t>(Buf.size()));
    Source.ReadBuffer(Buf.data(), N);
    WriteBuffer(Buf.data(), N);
    Count -= N;
  }
  return Result;
}

// ---------------------------------------------------------------------------
// TCustomMemoryStream

int32_t TCustomMemoryStream::Read(void* Buffer, int32_t Count) {
  // A position outside [0, Size_) reads nothing instead of failing, because Seek can leave
  // Position_ there.
  if (Count <= 0 || Position_ < 0 || Position_ >= Size_) return 0;
  int64_t N = std::min<int64_t>(Count, Size_ - Position_);
  std::memcpy(Buffer, Memory_ + Position_, static_cast<size_t>(N));
  Position_ += N;
  return static_cast<int32_t>(N);
}

int64_t TCustomMemoryStream::Seek(int64_t Offset, TSeekOrigin Origin) {
  int64_t Base;
  switch (Origin) {
    case soBeginning: Base = 0; break;
    case soCurrent: Base = Position_; break;
    case soEnd: Base = Size_; break;
    default: return -1;
  }
  int64_t R;
  // Any position is accepted, negative or past the end; only a sum beyond the int64 range fails,
  // returning -1 and leaving Position_ unchanged.
  if (!AddPos(Base, Offset, R)) return -1;
  Position_ = R;
  return Position_;
}

void TCustomMemoryStream::SaveToStream(TStream& Stream) {
  if (Size_ > 0) Stream.WriteBuffer(Memory_, Size_);
}

void TCustomMemoryStream::SaveToFile(const std::string& FileName) {
  TFileStream F(FileName, fmCreate);
  SaveToStream(F);
}

// ---------------------------------------------------------------------------
// TMemoryStream

void TMemoryStream::SetCapacity(int64_t NewCapacity) {
  if (NewCapacity < 0) NewCapacity = 0;
  // Nothing near this size can be had; refuse it without asking the allocator.
  if (NewCapacity > kMaxMemoryStreamSize) throw EOutOfMemory("Out of memory");
  try {
    if (NewCapacity == 0) {
      // Swapping with an empty vector frees the allocation, which clear() would keep.
      TBytes().swap(Data_);
    } else if (NewCapacity > static_cast<int64_t>(Data_.size())) {
      Data_.resize(static_cast<size_t>(NewCapacity));
    } else if (NewCapacity < static_cast<int64_t>(Data_.size())) {
      // Shrinking copies into a vector of exactly the new size, because resizing down would keep
      // the larger allocation.
      TBytes Smaller(Data_.begin(), Data_.begin() + NewCapacity);
      Data_.swap(Smaller);
    }
  } catch (const std::bad_alloc&) {
    throw EOutOfMemory("Out of memory");
  } catch (const std::length_error&) {
    throw EOutOfMemory("Out of memory");
  }
  if (Size_ > NewCapacity) Size_ = NewCapacity;
  // Data_ may have moved, so the stream is pointed at it again with the size, which may have been
  // clamped.
  SetPointer(Data_.empty() ? nullptr : Data_.data(), Size_);
}

int32_t TMemoryStream::Write(const void* Buffer, int32_t Count) {
  if (Count <= 0 || Position_ < 0) return 0;
  int64_t End;
  if (!AddPos(Position_, Count, End)) return 0;
  if (End > Capacity()) {
    // Grow by at least a quarter so that appending stays linear.
    int64_t Grow = Capacity() + Capacity() / 4;
    int64_t NewCap = std::max(End, Grow);
    // Rounds up to a multiple of 8192. From capacity 8192, End 8200 asks for max(8200, 10240),
    // which rounds to 16384; a first write of 100 bytes gets 8192.
    NewCap = (NewCap + 0x1FFF) & ~int64_t(0x1FFF);
    try {
      SetCapacity(NewCap);
    } catch (const EOutOfMemory&) {
      // When the rounded growth cannot be had, exactly End is tried once more; a second
      // EOutOfMemory propagates.
      SetCapacity(End);
    }
  }
  // A write after a Seek past the end zero-fills the gap, so leftover capacity bytes never become
  // stream contents.
  if (Position_ > Size_) std::memset(Memory_ + Size_, 0, static_cast<size_t>(Position_ - Size_));
  std::memcpy(Memory_ + Position_, Buffer, static_cast<size_t>(Count));
  Position_ = End;
  if (End > Size_) Size_ = End;
  return Count;
}

void TMemoryStream::SetSize(int64_t NewSize) {
  if (NewSize < 0) throw EStreamError("Error setting stream size");
  int64_t OldPosition = Position_;
  int64_t OldSize = Size_;
  if (NewSize > Capacity()) SetCapacity(NewSize);
  // Bytes added by growing read as zero, whatever the buffer held there before.
  if (NewSize > OldSize) std::memset(Memory_ + OldSize, 0, static_cast<size_t>(NewSize - OldSize));
  Size_ = NewSize;
  // A position past the new end is pulled back to it; any other position is kept.
  if (OldPosition > NewSize) Position_ = NewSize;
}

void TMemoryStream::Clear() {
  SetCapacity(0);
  Size_ = 0;
  Position_ = 0;
}

void TMemoryStream::LoadFromStream(TStream& Stream) {
  Stream.SetPosition(0);
  int64_t Count = Stream.Size();
  if (Count < 0) throw EReadError("Stream read error");
  SetSize(Count);
  // ReadBuffer fills the whole count straight into the buffer that SetSize made, and raises if the
  // source gives less.
  if (Count != 0) Stream.ReadBuffer(Memory_, Count);
  Position_ = 0;
}

void TMemoryStream::LoadFromFile(const std::string& FileName) {
  TFileStream F(FileName, fmOpenRead | fmShareDenyWrite);
  LoadFromStream(F);
}

// ---------------------------------------------------------------------------
// TBytesStream

TBytesStream::TBytesStream(TBytes Bytes) {
  Data_ = std::move(Bytes);
  // Takes the vector whole; its size becomes the stream size.
  SetPointer(Data_.empty() ? nullptr : Data_.data(), static_cast<int64_t>(Data_.size()));
}

// Copies only the first Size_ bytes, because writes may have grown Data_ past the stream's size.
TBytes TBytesStream::DataBytes() const { return TBytes(Data_.begin(), Data_.begin() + Size_); }

// ---------------------------------------------------------------------------
// THandleStream

THandleStream::THandleStream(int Handle) : Handle_(Handle) {
  off_t P = ::lseek(Handle_, 0, SEEK_CUR);
  // Starts at the descriptor's current offset, or at 0 where lseek fails, as on a pipe.
  Position_ = P < 0 ? 0 : P;
}

int32_t THandleStream::Read(void* Buffer, int32_t Count) {
  if (Count <= 0 || Position_ < 0 || Handle_ < 0) return 0;
  int64_t End;
  if (!AddPos(Position_, Count, End)) return 0;
  auto* P = static_cast<uint8_t*>(Buffer);
  int32_t Done = 0;
  while (Done < Count) {
    // pread uses Position_ and leaves the descriptor offset alone. On a pipe it fails with ESPIPE,
    // so a plain read is used instead. A 0 or an error ends the loop, and the bytes read so far
    // are returned.
    ssize_t N = ::pread(Handle_, P + Done, static_cast<size_t>(Count - Done), Position_ + Done);
    if (N < 0 && errno == EINTR) continue;
    if (N < 0 && errno == ESPIPE) N = ::read(Handle_, P + Done, static_cast<size_t>(Count - Done));
    if (N <= 0) break;
    Done += static_cast<int32_t>(N);
  }
  Position_ += Done;
  return Done;
}

int32_t THandleStream::Write(const void* Buffer, int32_t Count) {
  if (Count <= 0 || Position_ < 0 || Handle_ < 0) return 0;
  int64_t End;
  if (!AddPos(Position_, Count, End)) return 0;
  const auto* P = static_cast<const uint8_t*>(Buffer);
  int32_t Done = 0;
  while (Done < Count) {
    // Same scheme as Read: pwrite at Position_, write on ESPIPE, and a short count on a 0 or an
    // error.
    ssize_t N = ::pwrite(Handle_, P + Done, static_cast<size_t>(Count - Done), Position_ + Done);
    if (N < 0 && errno == EINTR) continue;
    if (N < 0 && errno == ESPIPE) N = ::write(Handle_, P + Done, static_cast<size_t>(Count - Done));
    if (N <= 0) break;
    Done += static_cast<int32_t>(N);
  }
  Position_ += Done;
  return Done;
}

int64_t THandleStream::Seek(int64_t Offset, TSeekOrigin Origin) {
  int64_t Base;
  switch (Origin) {
    case soBeginning: Base = 0; break;
    case soCurrent: Base = Position_; break;
    case soEnd: {
      struct stat St;
      // The end comes from fstat, so it includes writes made through any descriptor to the file.
      if (::fstat(Handle_, &St) != 0) return -1;
      Base = St.st_size;
      break;
    }
    default: return -1;
  }
  int64_t R;
  // Unlike memory streams, a handle stream refuses a negative result with -1.
  if (!AddPos(Base, Offset, R) || R < 0) return -1;
  Position_ = R;
  return R;
}

int64_t THandleStream::GetSize() {
  struct stat St;
  if (::fstat(Handle_, &St) != 0) return -1;
  return St.st_size;
}

void THandleStream::SetSize(int64_t NewSize) {
  // Seeking first also leaves the position at NewSize after the truncate.
  if (NewSize < 0 || Seek(NewSize, soBeginning) != NewSize) throw EStreamError("Error setting stream size");
  int Rc;
  do Rc = ::ftruncate(Handle_, static_cast<off_t>(NewSize));
  while (Rc != 0 && errno == EINTR);
  if (Rc != 0) throw EStreamError("Error setting stream size");
}

// ---------------------------------------------------------------------------
// TFileStream

namespace {

// The open files of this process with their access and denied access. Both
// are constant-initialised; entries live inside their streams.
constinit std::mutex gShareLock;
constinit TFileStream::TShareEntry* gShareHead = nullptr;

// Deny values mirror Access values: 1 denies readers, 2 denies writers, 3 denies both.
uint8_t DenyOf(uint16_t Mode) {
  switch (Mode & 0xF0) {
    case fmShareExclusive: return 3;
    case fmShareDenyWrite: return 2;
    case fmShareDenyRead: return 1;
    default: return 0;  // fmShareCompat, fmShareDenyNone
  }
}

bool Conflicts(const TFileStream::TShareEntry& A, const TFileStream::TShareEntry& B) {
  // An open clashes when either side's access meets the other's deny. An open for reading that
  // denies writers (Access 1, Deny 2) makes a later open for writing (Access 2) conflict, since 2
  // & 2 = 2.
  return (A.Access & B.Deny) != 0 || (B.Access & A.Deny) != 0;
}

}  // namespace

TFileStream::TFileStream(const std::string& FileName, uint16_t Mode, uint32_t Rights)
    : FileName_(FileName) {
  // fmCreate sits in the high byte and replaces the open mode; a created file is opened
  // read-write.
  const bool Create = (Mode & 0xFF00) == fmCreate;
  auto Fail = [&](int Err) {
    std::string Msg = (Create ? "Unable to create file \"" : "Unable to open file \"") + FileName +
                      "\". " + OsErrorText(Err);
    if (Create) throw EFCreateError(Msg);
    throw EFOpenError(Msg);
  };
  int Flags = O_CLOEXEC;
  if (Create) {
    Share_.Access = 3;
    Flags |= O_RDWR | O_CREAT;
    if (Mode & fmExclusive) Flags |= O_EXCL;
  } else {
    switch (Mode & 3) {
      case fmOpenRead: Share_.Access = 1; Flags |= O_RDONLY; break;
      case fmOpenWrite: Share_.Access = 2; Flags |= O_WRONLY; break;
      case fmOpenReadWrite: Share_.Access = 3; Flags |= O_RDWR; break;
      default: Fail(EINVAL);
    }
  }
  Share_.Deny = DenyOf(Mode);
  if (FileName.empty() || FileName.find('\0') != std::string::npos) Fail(ENOENT);

  int Fd;
  // Rights of 0 mean 0666, and only the bits in 07777 are passed; the umask applies as for any
  // open.
  do Fd = ::open(FileName.c_str(), Flags, static_cast<mode_t>(Rights ? Rights & 07777 : 0666));
  while (Fd < 0 && errno == EINTR);
  if (Fd < 0) Fail(errno);
  Handle_ = Fd;
  auto CloseAndFail = [&](int Err) {
    ::close(Handle_);
    Handle_ = -1;
    Fail(Err);
  };

  struct stat St;
  if (::fstat(Fd, &St) != 0) CloseAndFail(errno);
  // On Linux a directory can be opened read-only, so it is rejected here.
  if (S_ISDIR(St.st_mode)) CloseAndFail(EISDIR);
  Share_.Dev = St.st_dev;
  Share_.Ino = St.st_ino;

  {
    std::lock_guard<std::mutex> G(gShareLock);
    // A clash with any open of the same device and inode in this process fails with EBUSY.
    // CloseAndFail throws, and the guard releases the lock as it unwinds.
    for (TShareEntry* E = gShareHead; E; E = E->Next)
      if (E->Dev == Share_.Dev && E->Ino == Share_.Ino && Conflicts(*E, Share_)) CloseAndFail(EBUSY);
    // Other processes: an exclusive open against any other open.
    int Rc;
    // LOCK_NB makes a clash fail at once with EWOULDBLOCK instead of waiting while gShareLock is
    // held.
    do Rc = ::flock(Fd, (Share_.Deny == 3 ? LOCK_EX : LOCK_SH) | LOCK_NB);
    while (Rc != 0 && errno == EINTR);
    if (Rc != 0 && errno == EWOULDBLOCK) CloseAndFail(EBUSY);
    // Other failures (a file system without flock) leave the file unlocked,
    // and say so.
    if (Rc != 0) LockError_ = errno;
    // Share_ lives inside the stream, so the list links the streams' own entries, and Release must
    // unlink the entry before the stream is destroyed.
    Share_.Next = gShareHead;
    gShareHead = &Share_;
    Registered_ = true;
  }

  // Truncate only once the share check has passed.
  if (Create && St.st_size != 0) {
    int Rc;
    do Rc = ::ftruncate(Fd, 0);
    while (Rc != 0 && errno == EINTR);
    if (Rc != 0) {
      int Err = errno;
      // Release unlinks the entry and closes the handle before the error is raised.
      Release();
      Fail(Err);
    }
  }
  Position_ = 0;
}

TFileStream::~TFileStream() { Release(); }

void TFileStream::Release() noexcept {
  if (Registered_) {
    std::lock_guard<std::mutex> G(gShareLock);
    // Walks the links by address, so the head and inner nodes are unlinked the same way.
    for (TShareEntry** P = &gShareHead; *P; P = &(*P)->Next)
      if (*P == &Share_) {
        *P = Share_.Next;
        break;
      }
    // Both Registered_ and Handle_ are reset, so a second Release does nothing.
    Registered_ = false;
  }
  if (Handle_ >= 0) {
    CloseFileHandle(Handle_);
    Handle_ = -1;
  }
}

namespace {

// Files whose process-associated record locks are held, with the
// descriptors whose closes wait for them.
struct TRecordLockHold {
  uint64_t Device = 0, Inode = 0;
  int Count = 0;
  // Deferred collects descriptors whose close is waiting; they are closed when Count drops to 0.
  std::vector<int> Deferred;
};
constinit std::mutex gRecordLockLock;
std::vector<TRecordLockHold>& RecordLockHolds() {
  // A function-local static, so the table is built on first use and not by static initialisation
  // order.
  static std::vector<TRecordLockHold> Holds;
  return Holds;
}

}  // namespace

void HoldFileTablesAcrossFork() noexcept {
  // Each lock is held for a short step that waits for no other lock.
  static const bool Registered = [] {
    ::pthread_atfork(
        [] {
          // The prepare handler takes both locks, so no other thread is mid-change at the fork;
          // parent and child release them in reverse order.
          gShareLock.lock();
          gRecordLockLock.lock();
        },
        [] {
          gRecordLockLock.unlock();
          gShareLock.unlock();
        },
        [] {
          gRecordLockLock.unlock();
          gShareLock.unlock();
        });
    return true;
  }();
  static_cast<void>(Registered);
}

namespace {
// Registers the fork handlers when this library's statics are initialised.
const bool gFileTablesHeld = (HoldFileTablesAcrossFork(), true);
}  // namespace

// The closes happen under the lock, so that no hold can begin between the
// look at the count and the close.
void HoldRecordLocks(uint64_t Device, uint64_t Inode, int Delta) {
  std::lock_guard<std::mutex> G(gRecordLockLock);
  auto& Holds = RecordLockHolds();
  auto It = std::find_if(Holds.begin(), Holds.end(), [&](const TRecordLockHold& H) {
    return H.Device == Device && H.Inode == Inode;
  });
  if (It == Holds.end()) {
    // A release for a file with no hold does nothing.
    if (Delta <= 0) return;
    It = Holds.insert(Holds.end(), TRecordLockHold{Device, Inode, 0, {}});
  }
  It->Count += Delta;
  if (It->Count > 0) return;
  // Once the count is 0 or below, the deferred closes run and the entry goes. Closing any
  // descriptor of a file drops the process's POSIX record locks on it, which is why these closes
  // had to wait.
  for (int Fd : It->Deferred) ::close(Fd);
  Holds.erase(It);
}

void CloseFileHandle(int Fd) noexcept {
  if (Fd < 0) return;
  struct stat St;
  // When fstat fails the file cannot be matched, so the descriptor is closed at once.
  const bool Known = ::fstat(Fd, &St) == 0;
  std::lock_guard<std::mutex> G(gRecordLockLock);
  if (Known)
    for (auto& H : RecordLockHolds())
      if (H.Device == uint64_t(St.st_dev) && H.Inode == uint64_t(St.st_ino)) {
        // The descriptor is handed over to the hold, and the hold's last release closes it.
        H.Deferred.push_back(Fd);
        return;
      }
  ::close(Fd);
}

}  // namespace ax
