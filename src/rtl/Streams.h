// Byte streams: the abstract TStream with 64-bit positions, memory streams,
// and streams over POSIX file descriptors with emulated share modes.
#pragma once

#include "rtl/Types.h"
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "rtl/Exceptions.h"
#include "rtl/Object.h"

namespace ax {


enum TSeekOrigin { soBeginning = 0, soCurrent = 1, soEnd = 2 };

// File open modes: one access mode, or fmCreate, combined with one share mode.
constexpr uint16_t fmCreate = 0xFF00;        // create or truncate, read-write
constexpr uint16_t fmOpenRead = 0x0000;
constexpr uint16_t fmOpenWrite = 0x0001;
constexpr uint16_t fmOpenReadWrite = 0x0002;
constexpr uint16_t fmExclusive = 0x0004;     // with fmCreate: fail when the file exists
constexpr uint16_t fmShareCompat = 0x0000;   // as fmShareDenyNone
constexpr uint16_t fmShareExclusive = 0x0010;
constexpr uint16_t fmShareDenyWrite = 0x0020;
constexpr uint16_t fmShareDenyRead = 0x0030;
constexpr uint16_t fmShareDenyNone = 0x0040;

class TStream : public TObject {
  AX_CLASS(TStream, TObject)
 public:
  ~TStream() override = default;

  // Moves up to Count bytes; returns the number moved (0 at the end, on a
  // failure, or for Count <= 0).
  virtual int32_t Read(void* Buffer, int32_t Count) = 0;
  virtual int32_t Write(const void* Buffer, int32_t Count) = 0;
  // Returns the new position, or -1 when the target cannot be reached.
  virtual int64_t Seek(int64_t Offset, TSeekOrigin Origin) = 0;
  virtual int64_t GetSize();
  // The base does nothing; descendants resize and raise EStreamError
  // "Error setting stream size" on failure.
  virtual void SetSize(int64_t NewSize) { (void)NewSize; }

  int64_t Size() { return GetSize(); }
  int64_t Position() { return Seek(0, soCurrent); }
  void SetPosition(int64_t Pos) { Seek(Pos, soBeginning); }

  // Exactly Count bytes or EReadError "Stream read error" / EWriteError
  // "Stream write error". Count may exceed 32 bits; negative counts fail.
  void ReadBuffer(void* Buffer, int64_t Count);
  void WriteBuffer(const void* Buffer, int64_t Count);
  void WriteBuffer(const TBytes& Buffer) { WriteBuffer(Buffer.data(), static_cast<int64_t>(Buffer.size())); }
  // Copies Count bytes from Source's position; Count <= 0 copies the whole
  // of Source from its start. Returns the number copied.
  int64_t CopyFrom(TStream& Source, int64_t Count);
};

// A stream over a block of memory that a descendant provides.
class TCustomMemoryStream : public TStream {
  AX_CLASS(TCustomMemoryStream, TStream)
 public:
  int32_t Read(void* Buffer, int32_t Count) override;
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
  int64_t GetSize() override { return Size_; }
  void* Memory() const { return Memory_; }
  void SaveToStream(TStream& Stream);
  void SaveToFile(const std::string& FileName);

 protected:
  void SetPointer(void* Ptr, int64_t Size) {
    Memory_ = static_cast<uint8_t*>(Ptr);
    Size_ = Size;
  }
  uint8_t* Memory_ = nullptr;
  int64_t Size_ = 0;
  // May lie past the end or before the start after a seek; reads and writes
  // there move nothing (writes past the end grow the stream).
  int64_t Position_ = 0;
};

// A growable stream in memory. Bytes between the old end and a write or
// SetSize past it read as zeros.
class TMemoryStream : public TCustomMemoryStream {
  AX_CLASS(TMemoryStream, TCustomMemoryStream)
 public:
  TMemoryStream() = default;
  TMemoryStream(const TMemoryStream&) = delete;
  TMemoryStream& operator=(const TMemoryStream&) = delete;

  int32_t Write(const void* Buffer, int32_t Count) override;
  void SetSize(int64_t NewSize) override;
  // Empties the stream and frees its memory.
  void Clear();
  void LoadFromStream(TStream& Stream);
  void LoadFromFile(const std::string& FileName);
  int64_t Capacity() const { return static_cast<int64_t>(Data_.size()); }
  // Raises EOutOfMemory when the memory cannot be had.
  void SetCapacity(int64_t NewCapacity);

 protected:
  // The storage; its length is the capacity, of which Size() bytes are data.
  TBytes Data_;
};

// A memory stream whose storage is a byte array.
class TBytesStream : public TMemoryStream {
  AX_CLASS(TBytesStream, TMemoryStream)
 public:
  TBytesStream() = default;
  explicit TBytesStream(TBytes Bytes);
  // The storage: its length is the capacity, which may exceed Size().
  const TBytes& Bytes() const { return Data_; }
  // A copy of the first Size() bytes.
  TBytes DataBytes() const;
};

// The system's text for an error number (errno).
std::string OsErrorText(int Err);

// Opens a read-write temporary file in TMPDIR (/tmp when unset) that goes
// away with its last descriptor: a file without a name where the file
// system makes one, else a file named Prefix plus six characters, unlinked
// at once. Returns the descriptor (close-on-exec), or -1 with errno set;
// Dir is the folder tried, for the caller's message.
int OpenUnnamedTempFile(const char* Prefix, std::string& Dir);

// Process-associated record locks (fcntl F_SETLK) of a file go with the
// first close of any descriptor of that file in the process. A holder of
// such locks counts itself in with HoldRecordLocks(+1) and out with -1;
// while a file's count is above 0, CloseFileHandle puts the closes of its
// descriptors off until the count is back at 0.
void HoldRecordLocks(uint64_t Device, uint64_t Inode, int Delta);
void CloseFileHandle(int Fd) noexcept;

// The process's tables of open files and of record locks are held across
// fork by the forking thread, so that a child never finds one held by a
// thread it does not have. A lock whose holders take these tables calls
// this before it registers its own fork handler: the C library runs the
// handlers before fork in the reverse order of registration, so its lock
// is then taken before these, in the order its holders take them.
void HoldFileTablesAcrossFork() noexcept;

// A stream over an operating-system file descriptor, with positioned reads
// and writes (the descriptor's own offset is not used). Failed reads and
// writes move 0 bytes. The stream does not close a handle it was given.
class THandleStream : public TStream {
  AX_CLASS(THandleStream, TStream)
 public:
  explicit THandleStream(int Handle);
  THandleStream(const THandleStream&) = delete;
  THandleStream& operator=(const THandleStream&) = delete;

  int32_t Read(void* Buffer, int32_t Count) override;
  int32_t Write(const void* Buffer, int32_t Count) override;
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
  int64_t GetSize() override;
  // Moves the position to NewSize (through Seek) and sets the file size.
  void SetSize(int64_t NewSize) override;
  int Handle() const { return Handle_; }

 protected:
  THandleStream() = default;
  int Handle_ = -1;
  int64_t Position_ = 0;
};

// A file opened or created by name. The share modes are kept among the
// streams of this process exactly (a conflicting second open fails) and
// between processes with flock (exclusive against shared).
class TFileStream : public THandleStream {
  AX_CLASS(TFileStream, THandleStream)
 public:
  // Raises EFOpenError or EFCreateError with the file name and the system's
  // reason. Rights are the permission bits of a new file (0: 0666 less umask).
  TFileStream(const std::string& FileName, uint16_t Mode, uint32_t Rights = 0);
  ~TFileStream() override;
  const std::string& FileName() const { return FileName_; }
  // Why the file system refused the flock that keeps other processes to
  // the share mode (0: it is held). The open goes on without it: the
  // caller decides what a file that nothing keeps to its mode may do.
  int LockError() const noexcept { return LockError_; }

  // Internal: one open file in the share table.
  struct TShareEntry {
    dev_t Dev = 0;
    ino_t Ino = 0;
    uint8_t Access = 0;  // bit 0 read, bit 1 write
    uint8_t Deny = 0;    // bit 0 read, bit 1 write
    TShareEntry* Next = nullptr;
  };

 private:
  // Leaves the share table and closes the file.
  void Release() noexcept;
  std::string FileName_;
  TShareEntry Share_;
  bool Registered_ = false;
  int LockError_ = 0;
};

}  // namespace ax
