// Semaphores, logger, compressor and process services of the base unit.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "rtl/DateUtils.h"
#include "rtl/Exceptions.h"
#include "crypto/ScConsts.h"
#include "security/base/ScUtils.h"

namespace {

using namespace ax;

// Acquire by the thread already holding the semaphore succeeds again, and each success needs its
// own Release: after one of two releases another thread still fails.
TEST(ScSemaphore, SimpleSemaphoreIsReentrantForItsHolder) {
  TSimpleSemaphore S;
  ASSERT_TRUE(S.Acquire(0));
  EXPECT_TRUE(S.Acquire(0));  // the holder again
  bool Other = true;
  // A time-out of 0 makes Acquire return false at once instead of waiting.
  std::thread([&] { Other = S.Acquire(0); }).join();
  EXPECT_FALSE(Other);
  S.Release();
  std::thread([&] { Other = S.Acquire(0); }).join();
  EXPECT_FALSE(Other);  // still held once
  S.Release();
  std::thread([&] {
    Other = S.Acquire(0);
    S.Release();
  }).join();
  EXPECT_TRUE(Other);
}

TEST(ScSemaphore, SimpleSemaphoreWaitsForARelease) {
  TSimpleSemaphore S;
  ASSERT_TRUE(S.Acquire(0));
  std::atomic<bool> Got{false};
  std::thread T([&] {
    // This Acquire wakes on the holder's Release about 30 ms later, well inside its 10000 ms
    // time-out.
    Got = S.Acquire(10000);
    if (Got) S.Release();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  S.Release();
  T.join();
  EXPECT_TRUE(Got);
  // A time-out elapses.
  ASSERT_TRUE(S.Acquire(0));
  bool Late = true;
  // While the main thread holds it, a 20 ms wait ends with false.
  std::thread([&] { Late = S.Acquire(20); }).join();
  EXPECT_FALSE(Late);
  S.Release();
}

TEST(ScSemaphore, BusyMarker) {
  Ref<TScSemaphore> S = MakeRef<TScSemaphore>();
  S->ReleaseSemaphore();  // without Acquire: nothing changes
  S->WaitFor();           // not busy: returns at once
  // Two Acquire calls need two ReleaseSemaphore calls before another thread's WaitFor returns.
  S->Acquire();
  S->Acquire();
  S->WaitFor();  // the owner does not wait
  std::atomic<bool> Done{false};
  std::thread T([&] {
    S->WaitFor();
    Done = true;
  });
  S->ReleaseSemaphore();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  // After one release of two the marker is still busy, so the other thread is still waiting.
  EXPECT_FALSE(Done);
  S->ReleaseSemaphore();
  T.join();
  EXPECT_TRUE(Done);
}

// Records the last text, exception and sender passed to the logger's events; the sender arrives as
// TObject and is cast back for comparison.
struct TLogSink {
  std::string Last;
  const std::exception* LastE = nullptr;
  TScLogger* Sender = nullptr;
  void Message(TObject* S, const std::string& M) {
    Sender = static_cast<TScLogger*>(S);
    Last = M;
  }
  void Error(TObject* S, const std::string& M, const std::exception* E) {
    Sender = static_cast<TScLogger*>(S);
    Last = M;
    LastE = E;
  }
};

TEST(ScLogger, FrontFormatsAndPassesErrors) {
  // With no logger the front functions do nothing.
  Log::Info(nullptr, "nothing happens");
  Log::Error(nullptr, "nothing %d", {1}, nullptr);
  TScLogger L;
  TLogSink Sink;
  L.Info("no handler");
  L.OnInfo = TScLogMessageEvent(&Sink, &TLogSink::Message);
  L.OnDebug = TScLogMessageEvent(&Sink, &TLogSink::Message);
  L.OnError = TScLogErrorEvent(&Sink, &TLogSink::Error);
  // Arguments in braces fill the printf-style placeholders before the event fires, and the event
  // receives the logger as sender.
  Log::Info(&L, "%s has %d items", {"list", 3});
  EXPECT_EQ(Sink.Last, "list has 3 items");
  EXPECT_EQ(Sink.Sender, &L);
  Log::Debug(&L, "plain");
  EXPECT_EQ(Sink.Last, "plain");
  // No warning handler is set, so the last text stays unchanged.
  Log::Warning(&L, "unhandled");
  EXPECT_EQ(Sink.Last, "plain");
  EScError E(seWrongDataFormat);
  Log::Error(&L, "reading failed", &E);
  // With an exception the text gains a CR LF line break and the exception's message.
  EXPECT_EQ(Sink.Last, "reading failed\r\nWrong data format");
  EXPECT_EQ(Sink.LastE, &E);
  Log::Error(&L, "step %d", {2}, nullptr);
  EXPECT_EQ(Sink.Last, "step 2");
  // With a null exception the text passes unchanged along with a null pointer.
  EXPECT_EQ(Sink.LastE, nullptr);
  ASSERT_NE(ScLogger(), nullptr);
}

TEST(ScCompression, CompressesAndRoundTripsPacketByPacket) {
  Ref<TScZCompression> Sender = MakeRef<TScZCompression>();
  Ref<TScZCompression> Receiver = MakeRef<TScZCompression>();
  std::string Text;
  for (int I = 0; I < 400; ++I) Text += "the same line of text, again and again\n";
  const TBytes Packet(Text.begin(), Text.end());
  TBytes Out, Back;
  int32_t OutCount = -1, BackCount = -1;
  // The same two objects serve every round; each round must shrink the 15600-byte packet (400
  // lines of 39 bytes) below 1560 bytes and restore it exactly.
  for (int Round = 0; Round < 3; ++Round) {
    EXPECT_TRUE(Sender->Compress(Packet, 0, int32_t(Packet.size()), Out, OutCount, true));
    EXPECT_LT(OutCount, int32_t(Packet.size()) / 10) << Round;
    EXPECT_GT(OutCount, 0);
    EXPECT_TRUE(Receiver->Decompress(Out, 0, OutCount, Back, BackCount));
    ASSERT_EQ(BackCount, int32_t(Packet.size()));
    EXPECT_TRUE(std::equal(Packet.begin(), Packet.end(), Back.begin()));
  }
  // Compressing 5 bytes without the final flag reports false.
  EXPECT_FALSE(Sender->Compress(Packet, 3, 5, Out, OutCount, false));
  // A count running past the end of the input from offset 3 raises EScError.
  EXPECT_THROW(Sender->Compress(Packet, 3, int32_t(Packet.size()), Out, OutCount, true), EScError);
}

TEST(ScCompression, ReadsAZlibStreamOfAnotherMaker) {
  // zlib.compress(b"hello hello hello hello", 9) in Python.
  const TBytes Stream = {0x78, 0xda, 0xcb, 0x48, 0xcd, 0xc9, 0xc9, 0x57,
                         0xc8, 0x40, 0x27, 0x01, 0x68, 0x03, 0x08, 0xb1};
  Ref<TScZCompression> Z = MakeRef<TScZCompression>();
  TBytes Out;
  int32_t Count = 0;
  Z->Decompress(Stream, 0, int32_t(Stream.size()), Out, Count);
  // Count tells how many bytes of Out hold the result.
  EXPECT_EQ(std::string(Out.begin(), Out.begin() + Count), "hello hello hello hello");
}

TEST(ScCompression, DamagedDataIsAnError) {
  const TBytes Cases[] = {
      {0x78, 0xda, 0xff, 0xff, 0xff, 0xff},  // invalid block type
      {0x12, 0x34, 0x56},                    // not a zlib header
  };
  // Each case gets a fresh decompressor, and each must raise seWrongDataFormat rather than return
  // data.
  for (const TBytes& In : Cases) {
    Ref<TScZCompression> Z = MakeRef<TScZCompression>();
    TBytes Out;
    int32_t Count = 0;
    try {
      Z->Decompress(In, 0, int32_t(In.size()), Out, Count);
      ADD_FAILURE() << "damaged data was accepted";
    } catch (const EScError& E) {
      EXPECT_EQ(E.ErrorCode, seWrongDataFormat);
    }
  }
}

TEST(ScProcess, UnixTimesDifferByTheZoneOffset) {
  const int64_t Utc = GetUTCUnixTime();
  const int64_t Local = GetLocalUnixTime();
  // The offset comes in days, so times 86400 gives seconds, e.g. 0.125 days is 10800 s; one second
  // of slack allows the two clock reads to straddle a tick.
  const int64_t Offset = int64_t(std::llround(GetUTCOffsetDays() * 86400));
  EXPECT_LE(std::llabs(Local - Utc - Offset), 1);
  // UTC time agrees with the C library's clock within two seconds.
  EXPECT_LE(std::llabs(Utc - int64_t(std::time(nullptr))), 2);
}

TEST(ScProcess, HomeDirectory) {
  const char* Saved = std::getenv("HOME");
  const std::string Keep = Saved ? Saved : "";
  // The home directory comes from HOME, and an unset HOME yields empty text.
  setenv("HOME", "/home/somebody", 1);
  EXPECT_EQ(GetHomeDirectory(), "/home/somebody");
  unsetenv("HOME");
  EXPECT_EQ(GetHomeDirectory(), "");
  // HOME is restored only if it was set before.
  if (Saved) setenv("HOME", Keep.c_str(), 1);
}

TEST(ScProcess, StorageTempNameSkipsExistingFiles) {
  namespace fs = std::filesystem;
  // A directory named per process keeps parallel runs apart.
  const fs::path Dir = fs::temp_directory_path() / ("sc_tempname_" + std::to_string(getpid()));
  fs::remove_all(Dir);
  fs::create_directories(Dir);
  EXPECT_EQ(GetStorageTempName(Dir.string()), (Dir / "Kelvorn00000.tmp").string());
  std::ofstream(Dir / "Kelvorn00000.tmp").put('x');
  // A trailing slash is accepted, and the existing 00000 file moves the name on to 00001.
  EXPECT_EQ(GetStorageTempName(Dir.string() + "/"), (Dir / "Kelvorn00001.tmp").string());
  EXPECT_FALSE(fs::exists(Dir / "Kelvorn00001.tmp"));  // nothing is created
  fs::remove_all(Dir);
}

TEST(ScProcess, DebugLogLinesStayWholeUnderThreads) {
  namespace fs = std::filesystem;
  const fs::path Dir = fs::temp_directory_path() / ("sc_debuglog_" + std::to_string(getpid()));
  fs::remove_all(Dir);
  fs::create_directories(Dir);
  const fs::path Old = fs::current_path();
  // The debug log is written under a relative name, so the working directory decides where it
  // lands and where the test reads it back.
  fs::current_path(Dir);
  // Longer than one buffered write, so lines written without the lock interleave.
  const std::string Message(20000, 'm');
  std::vector<std::thread> Threads;
  for (int T = 0; T < 8; ++T)
    Threads.emplace_back([&] {
      // Eight threads write 20 lines each, 160 in all.
      for (int I = 0; I < 20; ++I) WriteDebugLog(Message);
    });
  for (auto& T : Threads) T.join();
  std::ifstream In(ScDebugLogFileName, std::ios::binary);
  std::string Line;
  int Lines = 0;
  // Each line must be a prefix, a tab and the whole message followed by a carriage return; getline
  // removes only the line feed.
  while (std::getline(In, Line)) {
    ++Lines;
    const size_t Tab = Line.find('\t');
    ASSERT_NE(Tab, std::string::npos);
    EXPECT_EQ(Line.substr(Tab + 1), Message + "\r");
  }
  EXPECT_EQ(Lines, 160);
  // The old working directory is restored before removal so later tests are unaffected.
  fs::current_path(Old);
  fs::remove_all(Dir);
}

}  // namespace
