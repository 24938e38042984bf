/*
 * Tests the stream classes: memory and bytes streams for seeking, gaps, resizing and error
 * messages; file streams for creating, reopening, open errors and share modes within one process
 * and across a forked child; and a handle stream over a pipe. StreamFiles gives each file test its
 * own temporary directory, made in SetUp and removed in TearDown, and ReadAll reopens a file with
 * deny-none sharing to read what another handle wrote. One random test drives a file and a memory
 * stream with the same operations and requires equal sizes, positions and bytes.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>

#include "rtl/Streams.h"

namespace {

using namespace ax;

// A fresh temporary directory per test, removed afterwards.
class StreamFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so the template must be a writable array.
    char T[] = "/tmp/ax-streams-XXXXXX";
    ASSERT_NE(mkdtemp(T), nullptr);
    Dir = T;
  }
  void TearDown() override { std::system(("rm -rf '" + Dir + "'").c_str()); }
  std::string Path(const char* Name) const { return Dir + "/" + Name; }
  static std::string ReadAll(const std::string& P) {
    TFileStream F(P, fmOpenRead | fmShareDenyNone);
    std::string S(static_cast<size_t>(F.Size()), '\0');
    F.ReadBuffer(S.data(), static_cast<int64_t>(S.size()));
    return S;
  }
  std::string Dir;
};

TEST(TMemoryStream, SeekOriginsReadWriteAndGaps) {
  TMemoryStream M;
  M.WriteBuffer("abcdef", 6);
  EXPECT_EQ(M.Position(), 6);
  struct Case {
    int64_t Offset;
    TSeekOrigin Origin;
    int64_t Expect;
  } Seeks[] = {{2, soBeginning, 2}, {1, soCurrent, 3}, {-2, soEnd, 4}, {0, soEnd, 6}, {10, soBeginning, 10}};
  for (const auto& S : Seeks) EXPECT_EQ(M.Seek(S.Offset, S.Origin), S.Expect);
  // Writing past the end fills the gap with zeros.
  M.WriteBuffer("X", 1);
  ASSERT_EQ(M.Size(), 11);
  EXPECT_EQ(std::string(static_cast<char*>(M.Memory()), 11), std::string("abcdef\0\0\0\0X", 11));
  // Shrinking then growing does not bring back the old bytes.
  M.SetSize(2);
  // Shrinking to 2 pulls the position back from 11 to the new end.
  EXPECT_EQ(M.Position(), 2);
  M.SetSize(5);
  EXPECT_EQ(std::string(static_cast<char*>(M.Memory()), 5), std::string("ab\0\0\0", 5));
  // Reads stop at the end; ReadBuffer wants all of it.
  M.SetPosition(3);
  char Buf[8];
  // From position 3 of 5 bytes only 2 remain; the next read returns 0.
  EXPECT_EQ(M.Read(Buf, 8), 2);
  EXPECT_EQ(M.Read(Buf, 8), 0);
  M.SetPosition(4);
  try {
    // From 4 only 1 byte remains, so ReadBuffer throws instead of returning short.
    M.ReadBuffer(Buf, 2);
    ADD_FAILURE();
  } catch (const EReadError& E) {
    EXPECT_EQ(E.Message(), "Stream read error");
  }
}

TEST(TMemoryStream, NegativePositionsMoveNothing) {
  TMemoryStream M;
  M.WriteBuffer("abc", 3);
  // The memory stream returns the negative target 3 - 10 = -7 rather than refusing it; reads and
  // writes there move nothing.
  EXPECT_EQ(M.Seek(-10, soEnd), -7);
  char C;
  EXPECT_EQ(M.Read(&C, 1), 0);
  // At a negative position Write returns 0 and WriteBuffer throws, leaving the size at 3.
  EXPECT_EQ(M.Write("z", 1), 0);
  try {
    M.WriteBuffer("z", 1);
    ADD_FAILURE();
  } catch (const EWriteError& E) {
    EXPECT_EQ(E.Message(), "Stream write error");
  }
  EXPECT_EQ(M.Size(), 3);
  EXPECT_EQ(M.Read(&C, -1), 0);
  EXPECT_THROW(M.ReadBuffer(&C, -1), EReadError);
  EXPECT_THROW(M.SetSize(-1), EStreamError);
  // A seek whose target overflows fails and keeps the position.
  M.SetPosition(1);
  // 1 + INT64_MAX overflows: Seek returns -1 and the position stays 1.
  EXPECT_EQ(M.Seek(INT64_MAX, soCurrent), -1);
  EXPECT_EQ(M.Position(), 1);
}

TEST(TMemoryStream, HugeGrowthFailsWithOutOfMemory) {
  TMemoryStream M;
  // Setting the position allocates nothing; the write must grow the stream to about INT64_MAX / 2
  // bytes and fails with EOutOfMemory, leaving the size 0.
  M.SetPosition(INT64_MAX / 2);
  EXPECT_THROW(M.Write("a", 1), EOutOfMemory);
  EXPECT_THROW(M.WriteBuffer("a", 1), EOutOfMemory);
  EXPECT_THROW(M.SetSize(INT64_MAX), EOutOfMemory);
  EXPECT_EQ(M.Size(), 0);
}

TEST(TMemoryStream, CopyFromLoadAndClear) {
  TBytesStream Src(TBytes{'h', 'e', 'l', 'l', 'o'});
  EXPECT_EQ(Src.Size(), 5);
  Src.SetPosition(3);
  TMemoryStream M;
  // Count 0 copies the whole source from its start despite position 3; count 2 then copies "el"
  // from position 1.
  EXPECT_EQ(M.CopyFrom(Src, 0), 5);  // 0: the whole source from its start
  Src.SetPosition(1);
  EXPECT_EQ(M.CopyFrom(Src, 2), 2);
  EXPECT_EQ(std::string(static_cast<char*>(M.Memory()), 7), "helloel");
  // The source now stands at 3 of 5 bytes, so ten bytes cannot be read.
  EXPECT_THROW(M.CopyFrom(Src, 10), EReadError);
  TBytesStream B;
  B.LoadFromStream(M);
  EXPECT_EQ(B.Position(), 0);
  TBytes D = B.DataBytes();
  EXPECT_EQ(std::string(D.begin(), D.end()).substr(0, 7), "helloel");
  // The underlying byte buffer may be larger than the data, never smaller.
  EXPECT_GE(B.Bytes().size(), static_cast<size_t>(B.Size()));
  M.Clear();
  EXPECT_EQ(M.Size(), 0);
  // Clear releases the buffer: capacity 0 and null memory.
  EXPECT_EQ(M.Capacity(), 0);
  EXPECT_EQ(M.Memory(), nullptr);
}

TEST_F(StreamFiles, CreateWriteReopenAndSize) {
  {
    TFileStream F(Path("a.bin"), fmCreate);
    F.WriteBuffer("0123456789", 10);
    EXPECT_EQ(F.Size(), 10);
    // -3 from the end of 10 is 7; writing 4 bytes there overwrites 7 to 9 and makes the size 11.
    EXPECT_EQ(F.Seek(-3, soEnd), 7);
    F.WriteBuffer("xyz!", 4);
    EXPECT_EQ(F.Size(), 11);
    F.SetSize(20);  // grows with zeros, moves the position
    EXPECT_EQ(F.Position(), 20);
    // Shrinking to 12 moves the position to 12 as well.
    F.SetSize(12);
    EXPECT_EQ(F.Position(), 12);
  }
  // Byte 11 is a zero left by growing to 20 before shrinking to 12.
  EXPECT_EQ(ReadAll(Path("a.bin")), std::string("0123456xyz!\0", 12));
  {
    TFileStream F(Path("a.bin"), fmOpenReadWrite);
    EXPECT_EQ(F.Position(), 0);
    F.SetPosition(20);
    // From 12 bytes, writing at 20 leaves 8 zeros at 12 to 19 and a size of 21, as the check after
    // the block reads.
    F.WriteBuffer("e", 1);  // past the end: a hole of zeros
    EXPECT_EQ(F.Size(), 21);
    char Buf[4];
    F.SetPosition(100);
    EXPECT_EQ(F.Read(Buf, 4), 0);
    // Near INT64_MAX, reads and writes return 0 instead of failing.
    F.SetPosition(INT64_MAX - 1);  // positions near the limit move nothing
    EXPECT_EQ(F.Read(Buf, 4), 0);
    EXPECT_EQ(F.Write("ab", 2), 0);
    F.SetPosition(100);
    // Unlike the memory stream, the file stream refuses a negative target with -1 and keeps
    // position 100.
    EXPECT_EQ(F.Seek(-1, soBeginning), -1);
    EXPECT_EQ(F.Position(), 100);
  }
  EXPECT_EQ(ReadAll(Path("a.bin")).substr(12), std::string(8, '\0') + "e");
  {
    // fmCreate truncates.
    TFileStream F(Path("a.bin"), fmCreate);
    EXPECT_EQ(F.Size(), 0);
  }
}

TEST_F(StreamFiles, OpenAndCreateErrorsNameTheFileAndReason) {
  std::string Missing = Path("missing.bin");
  struct Case {
    std::string Name;
    uint16_t Mode;
    bool Create;
    std::string Reason;
  } Cases[] = {
      {Missing, fmOpenRead, false, "No such file or directory"},
      {Dir, fmOpenRead, false, "Is a directory"},
      {Dir, fmCreate, true, "Is a directory"},
      {Path("none/x.bin"), fmCreate, true, "No such file or directory"},
      {Path("x"), fmOpenRead | 3, false, "Invalid argument"},
  };
  for (const auto& C : Cases) {
    try {
      TFileStream F(C.Name, C.Mode);
      ADD_FAILURE() << C.Name;
    } catch (const EFileStreamError& E) {
      // The message names the file in quotes and then the system's reason; the class name tells a
      // create failure from an open failure.
      std::string Expect = std::string(C.Create ? "Unable to create file \"" : "Unable to open file \"") +
                           C.Name + "\". " + C.Reason;
      EXPECT_EQ(E.Message(), Expect);
      EXPECT_EQ(E.ClassName(), C.Create ? "EFCreateError" : "EFOpenError");
    }
  }
  { TFileStream F(Path("exists"), fmCreate); }
  // fmExclusive with fmCreate fails when the file already exists.
  EXPECT_THROW(TFileStream(Path("exists"), fmCreate | fmExclusive), EFCreateError);
}

TEST_F(StreamFiles, ReadOnlyHandleRefusesWritesAndResizing) {
  { TFileStream F(Path("r"), fmCreate); F.WriteBuffer("abc", 3); }
  TFileStream F(Path("r"), fmOpenRead);
  // On a read-only handle Write returns 0, while WriteBuffer and SetSize throw; the size stays 3.
  EXPECT_EQ(F.Write("x", 1), 0);
  EXPECT_THROW(F.WriteBuffer("x", 1), EWriteError);
  try {
    F.SetSize(1);
    ADD_FAILURE();
  } catch (const EStreamError& E) {
    EXPECT_EQ(E.Message(), "Error setting stream size");
  }
  EXPECT_EQ(F.Size(), 3);
}

TEST_F(StreamFiles, ShareModesWithASecondOpenInThisProcess) {
  const std::string P = Path("shared.mdb");
  { TFileStream F(P, fmCreate); F.WriteBuffer("data", 4); }
  // The second open is refused when its access is denied by the first handle's share mode, or when
  // its own share mode denies an access the first already has: a deny-write reader after a
  // read-write handle is refused, while a writer after a deny-read reader is allowed.
  struct Case {
    uint16_t First, Second;
    bool Allowed;
  } Cases[] = {
      {fmOpenRead | fmShareExclusive, fmOpenRead | fmShareDenyNone, false},
      {fmOpenRead | fmShareDenyNone, fmOpenReadWrite | fmShareExclusive, false},
      {fmOpenRead | fmShareDenyNone, fmOpenRead | fmShareDenyNone, true},
      {fmOpenRead | fmShareDenyNone, fmOpenWrite | fmShareDenyWrite, true},  // a shared-mode flush
      {fmOpenWrite | fmShareDenyWrite, fmOpenWrite | fmShareDenyWrite, false},  // two flushes
      {fmOpenWrite | fmShareDenyWrite, fmOpenRead | fmShareDenyNone, true},
      {fmOpenRead | fmShareDenyWrite, fmOpenRead | fmShareDenyWrite, true},
      {fmOpenRead | fmShareDenyWrite, fmOpenReadWrite | fmShareDenyNone, false},
      {fmOpenReadWrite | fmShareDenyNone, fmOpenRead | fmShareDenyWrite, false},
      {fmOpenRead | fmShareDenyRead, fmOpenRead | fmShareDenyNone, false},
      {fmOpenRead | fmShareDenyRead, fmOpenWrite | fmShareDenyNone, true},
      {fmOpenReadWrite | fmShareExclusive, fmCreate, false},
  };
  for (const auto& C : Cases) {
    TFileStream First(P, C.First);
    bool Opened = false;
    try {
      TFileStream Second(P, C.Second);
      Opened = true;
    } catch (const EFOpenError& E) {
      EXPECT_NE(E.Message().find("shared.mdb"), std::string::npos);
    } catch (const EFCreateError&) {
    }
    EXPECT_EQ(Opened, C.Allowed) << std::hex << C.First << " then " << C.Second;
  }
  // The refused fmCreate did not truncate the file.
  EXPECT_EQ(ReadAll(P), "data");
  // Closing the first handle frees the file.
  { TFileStream A(P, fmOpenReadWrite | fmShareExclusive); }
  TFileStream B(P, fmOpenReadWrite | fmShareExclusive);
}

TEST_F(StreamFiles, ExclusiveOpenIsRefusedToAnotherProcess) {
  const std::string P = Path("x.mdb");
  { TFileStream F(P, fmCreate); }
  // The child's exit code reports the outcome: 0 opened, 1 refused with EFOpenError, 2 any other
  // exception; -1 if it did not exit normally. _exit skips the atexit handlers and stdio flushing
  // copied from the parent.
  auto TryInChild = [&](uint16_t Mode) {
    pid_t Pid = fork();
    if (Pid == 0) {
      int Rc = 2;
      try {
        TFileStream F(P, Mode);
        Rc = 0;
      } catch (const EFOpenError&) {
        Rc = 1;
      } catch (...) {
      }
      _exit(Rc);
    }
    int Status = 0;
    waitpid(Pid, &Status, 0);
    return WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
  };
  {
    TFileStream Shared(P, fmOpenRead | fmShareDenyNone);
    // A shared handle in the parent blocks an exclusive open in the child but not another shared
    // one, so the share rules hold across processes.
    EXPECT_EQ(TryInChild(fmOpenReadWrite | fmShareExclusive), 1);
    EXPECT_EQ(TryInChild(fmOpenRead | fmShareDenyNone), 0);
  }
  {
    TFileStream Excl(P, fmOpenReadWrite | fmShareExclusive);
    EXPECT_EQ(TryInChild(fmOpenRead | fmShareDenyNone), 1);
  }
  // With the parent's handles closed, the child's exclusive open succeeds.
  EXPECT_EQ(TryInChild(fmOpenReadWrite | fmShareExclusive), 0);
}

// The same random operations on a file and on a memory stream end in the same
// bytes: the kernel's file semantics serve as the reference for gaps, reads
// at the end and resizing.
TEST_F(StreamFiles, FileAndMemoryStreamsAgreeOnRandomOperations) {
  std::mt19937 Rng(20240517);
  TFileStream F(Path("r.bin"), fmCreate);
  TMemoryStream M;
  std::vector<uint8_t> Buf(300), A(300), B(300);
  for (int Step = 0; Step < 2000; ++Step) {
    switch (Rng() % 5) {
      case 0: {
        int32_t N = static_cast<int32_t>(Rng() % 300);
        for (int32_t I = 0; I < N; ++I) Buf[I] = static_cast<uint8_t>(Rng());
        ASSERT_EQ(F.Write(Buf.data(), N), M.Write(Buf.data(), N));
        break;
      }
      case 1: {
        int32_t N = static_cast<int32_t>(Rng() % 300);
        int32_t Na = F.Read(A.data(), N), Nb = M.Read(B.data(), N);
        ASSERT_EQ(Na, Nb);
        ASSERT_EQ(0, std::memcmp(A.data(), B.data(), static_cast<size_t>(Na)));
        break;
      }
      case 2: {
        int64_t Off = static_cast<int64_t>(Rng() % 4000);
        ASSERT_EQ(F.Seek(Off, soBeginning), M.Seek(Off, soBeginning));
        break;
      }
      case 3: {
        int64_t Off = static_cast<int64_t>(Rng() % 600) - 300;
        // Keeps the target from going below zero, where the file stream returns -1 but the memory
        // stream returns the negative target.
        if (M.Size() + Off < 0) Off = 0;
        ASSERT_EQ(F.Seek(Off, soEnd), M.Seek(Off, soEnd));
        break;
      }
      case 4:
        // Only one in eight of these steps resizes, so the streams keep growing through writes
        // most of the time.
        if (Rng() % 8 == 0) {
          int64_t S = static_cast<int64_t>(Rng() % 3000);
          F.SetSize(S);
          M.SetSize(S);
          M.SetPosition(S);  // the file stream moves to the new size
        }
        break;
    }
    ASSERT_EQ(F.Size(), M.Size());
    ASSERT_EQ(F.Position(), M.Position());
  }
  F.SetPosition(0);
  TMemoryStream Copy;
  // The file's bytes, loaded into memory, must equal the memory stream's byte for byte.
  Copy.LoadFromStream(F);
  ASSERT_EQ(Copy.Size(), M.Size());
  EXPECT_EQ(0, std::memcmp(Copy.Memory(), M.Memory(), static_cast<size_t>(M.Size())));
}

TEST(THandleStream, WorksOverAPipe) {
  int Fds[2];
  ASSERT_EQ(pipe(Fds), 0);
  {
    THandleStream W(Fds[1]), R(Fds[0]);
    W.WriteBuffer("ping", 4);
    char Buf[4];
    // Reads back the 4 bytes written into the pipe's other end.
    R.ReadBuffer(Buf, 4);
    EXPECT_EQ(std::string(Buf, 4), "ping");
  }
  // The stream does not close a handle it was given.
  EXPECT_NE(fcntl(Fds[0], F_GETFD), -1);
  close(Fds[0]);
  close(Fds[1]);
}

}  // namespace
