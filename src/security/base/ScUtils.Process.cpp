// Semaphores, the logger, the zlib compressor and the process services of
// the base unit.
#include <sys/stat.h>
#include <zlib.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "core/CRFunctions.Runtime.h"
#include "core/CREncoding.h"
#include "rtl/DateUtils.h"
#include "crypto/ScConsts.h"
#include "security/base/ScUtils.h"

namespace ax {

// ---------------------------------------------------------------------------
// Semaphores

bool TSimpleSemaphore::Acquire(uint32_t Timeout) {
  {
    std::lock_guard<TCriticalSection> G(Lock_);
    // A thread that already holds the semaphore enters again by raising Recursion_ only, without
    // taking another unit of Count_. Release must therefore be called once for each Acquire before
    // the unit goes back to Count_.
    if (Owner_ == GetCurrentThreadId()) {
      ++Recursion_;
      return true;
    }
    if (Count_ > 0) {
      Owner_ = GetCurrentThreadId();
      ++Recursion_;
      --Count_;
      return true;
    }
    // The event is reset under the lock, before the lock is dropped. A Release that comes after
    // this point sets it again and wakes the wait, and an older set state cannot cause a useless
    // wake.
    Event_.ResetEvent();
  }
  // A Timeout of 0 returns false at once. A wake does not guarantee the unit, because another
  // thread may take it first, so the loop checks again and waits for the time that is left.
  while (Timeout != 0) {
    const uint64_t Start = GetTickCount64();
    Event_.WaitFor(Timeout);
    {
      std::lock_guard<TCriticalSection> G(Lock_);
      if (Count_ > 0) {
        Owner_ = GetCurrentThreadId();
        ++Recursion_;
        --Count_;
        return true;
      }
      Event_.ResetEvent();
    }
    // The time spent waiting is taken from what is left. For example, a Timeout of 500 with 200 ms
    // spent leaves 300. Once 500 or more has passed, Timeout becomes 0 and the loop ends.
    const int64_t Elapsed = GetTickInterval64(int64_t(Start), int64_t(GetTickCount64()));
    Timeout = Elapsed >= int64_t(Timeout) ? 0 : uint32_t(Timeout - Elapsed);
  }
  return false;
}

void TSimpleSemaphore::Release() {
  std::lock_guard<TCriticalSection> G(Lock_);
  // Only the outermost Release returns the unit, clears the owner and wakes waiters. Inner
  // releases just unwind the recursion.
  if (--Recursion_ == 0) {
    ++Count_;
    Owner_ = 0;
    Event_.SetEvent();
  }
}

// Acquire never blocks; it counts the holds. The first hold records its thread as owner and resets
// the event, so other threads' WaitFor blocks until every hold is released.
void TScSemaphore::Acquire() {
  std::lock_guard<TCriticalSection> G(Lock_);
  if (Count_ == 0) {
    Owner_ = GetCurrentThreadId();
    Event_.ResetEvent();
  }
  ++Count_;
}

void TScSemaphore::ReleaseSemaphore() {
  std::lock_guard<TCriticalSection> G(Lock_);
  // A release with no hold is ignored. The last release clears the owner and sets the event, which
  // frees every waiting thread at once.
  if (Count_ == 0) return;
  if (--Count_ == 0) {
    Owner_ = 0;
    Event_.SetEvent();
  }
}

void TScSemaphore::WaitFor() {
  TThreadID Owner;
  {
    std::lock_guard<TCriticalSection> G(Lock_);
    Owner = Owner_;
  }
  // Nobody holding the semaphore, or the holder itself calling, returns at once, so the owner
  // cannot block on its own hold.
  if (Owner != 0 && Owner != GetCurrentThreadId()) Event_.WaitFor(INFINITE);
}

// ---------------------------------------------------------------------------
// Logger

void TScLogger::Info(const std::string& Message) {
  // Each handler is called under Lock_, so messages from several threads reach the handlers one at
  // a time.
  std::lock_guard<TCriticalSection> G(Lock_);
  if (OnInfo) OnInfo(this, Message);
}

void TScLogger::Warning(const std::string& Message) {
  std::lock_guard<TCriticalSection> G(Lock_);
  if (OnWarning) OnWarning(this, Message);
}

void TScLogger::Debug(const std::string& Message) {
  std::lock_guard<TCriticalSection> G(Lock_);
  if (OnDebug) OnDebug(this, Message);
}

void TScLogger::Error(const std::string& Message, const std::exception* E) {
  std::lock_guard<TCriticalSection> G(Lock_);
  if (OnError) OnError(this, Message, E);
}

// Each helper accepts a null logger and then does nothing. The format variants only format when a
// logger exists.
void Log::Info(TScLogger* Logger, const std::string& Message) {
  if (Logger) Logger->Info(Message);
}
void Log::Info(TScLogger* Logger, const std::string& Fmt, std::initializer_list<TVarRec> Args) {
  if (Logger) Logger->Info(Format(Fmt, Args));
}
void Log::Warning(TScLogger* Logger, const std::string& Message) {
  if (Logger) Logger->Warning(Message);
}
void Log::Warning(TScLogger* Logger, const std::string& Fmt, std::initializer_list<TVarRec> Args) {
  if (Logger) Logger->Warning(Format(Fmt, Args));
}
void Log::Debug(TScLogger* Logger, const std::string& Message) {
  if (Logger) Logger->Debug(Message);
}
void Log::Debug(TScLogger* Logger, const std::string& Fmt, std::initializer_list<TVarRec> Args) {
  if (Logger) Logger->Debug(Format(Fmt, Args));
}

namespace {
std::string WithExceptionText(const std::string& Message, const std::exception* E) {
  if (!E) return Message;
  // The library's Exception supplies Message(), and other exceptions supply what(). For example,
  // "Send failed" with an error text of "timeout" becomes "Send failed\r\ntimeout".
  const auto* X = dynamic_cast<const Exception*>(E);
  return Message + "\r\n" + (X ? X->Message() : std::string(E->what()));
}
}  // namespace

void Log::Error(TScLogger* Logger, const std::string& Message, const std::exception* E) {
  if (Logger) Logger->Error(WithExceptionText(Message, E), E);
}
void Log::Error(TScLogger* Logger, const std::string& Fmt, std::initializer_list<TVarRec> Args,
                const std::exception* E) {
  if (Logger) Logger->Error(WithExceptionText(Format(Fmt, Args), E), E);
}

namespace {
// Created by InitScUtils and freed by DoneScUtils. Outside that span ScLogger returns null, which
// the Log helpers accept.
std::unique_ptr<TScLogger> gLogger;
}  // namespace

TScLogger* ScLogger() { return gLogger.get(); }

void InitScUtils() { gLogger = std::make_unique<TScLogger>(); }
void DoneScUtils() { gLogger.reset(); }

// ---------------------------------------------------------------------------
// zlib compressor

struct TScZCompression::TStreams {
  // Each direction has its own stream. A stream is set up on first use and kept across calls, so
  // successive Compress calls continue one deflate stream, and the data must be decompressed in
  // the same order.
  z_stream Deflate{};
  z_stream Inflate{};
  bool DeflateReady = false;
  bool InflateReady = false;
};

TScZCompression::TScZCompression() : Z_(std::make_unique<TStreams>()) {}

TScZCompression::~TScZCompression() {
  if (Z_->DeflateReady) deflateEnd(&Z_->Deflate);
  if (Z_->InflateReady) inflateEnd(&Z_->Inflate);
}

namespace {
void CheckRange(const TBytes& In, int32_t Offset, int32_t Count) {
  // The sum is formed in 64 bits so that a large Offset plus Count cannot wrap past the check.
  if (Offset < 0 || Count < 0 || int64_t(Offset) + Count > int64_t(In.size()))
    throw EScError(seInvalidInputArgs);
}
}  // namespace

bool TScZCompression::Compress(const TBytes& In, int32_t Offset, int32_t Count, TBytes& Out,
                               int32_t& OutCount, bool Flag) {
  CheckRange(In, Offset, Count);
  OutCount = 0;
  z_stream& Z = Z_->Deflate;
  if (!Z_->DeflateReady) {
    if (deflateInit(&Z, Z_DEFAULT_COMPRESSION) != Z_OK) throw EScError(seCompressionNotSupported);
    Z_->DeflateReady = true;
  }
  Z.next_in = const_cast<Bytef*>(In.data() + Offset);
  Z.avail_in = uInt(Count);
  // Out is only enlarged when it is smaller than Count + 64, and then to deflateBound plus 64
  // bytes.
  if (Out.size() < size_t(Count) + 64) Out.resize(deflateBound(&Z, uLong(Count)) + 64);
  for (;;) {
    Z.next_out = Out.data() + OutCount;
    Z.avail_out = uInt(Out.size() - size_t(OutCount));
    // With Z_SYNC_FLUSH, each call emits all of its input up to a byte boundary, so every block
    // can be inflated on its own. Z_BUF_ERROR only means no room, and the buffer is doubled.
    const int R = deflate(&Z, Z_SYNC_FLUSH);
    // Because next_out starts at OutCount, this value is the total written into Out so far.
    OutCount = int32_t(Out.size() - Z.avail_out);
    if (R != Z_OK && R != Z_BUF_ERROR) throw EScError(seCompressionNotSupported);
    // Done when all input is taken and the flush left room to spare.
    if (Z.avail_in == 0 && Z.avail_out > 0) break;
    Out.resize(Out.size() * 2);
  }
  return Flag;
}

bool TScZCompression::Decompress(const TBytes& In, int32_t Offset, int32_t Count, TBytes& Out,
                                 int32_t& OutCount) {
  CheckRange(In, Offset, Count);
  OutCount = 0;
  z_stream& Z = Z_->Inflate;
  if (!Z_->InflateReady) {
    if (inflateInit(&Z) != Z_OK) throw EScError(seCompressionNotSupported);
    Z_->InflateReady = true;
  }
  Z.next_in = const_cast<Bytef*>(In.data() + Offset);
  Z.avail_in = uInt(Count);
  // The first output room is four times the input plus 256 bytes, for example 656 bytes for 100
  // input bytes.
  if (Out.size() < size_t(Count) * 4 + 256) Out.resize(size_t(Count) * 4 + 256);
  for (;;) {
    Z.next_out = Out.data() + OutCount;
    Z.avail_out = uInt(Out.size() - size_t(OutCount));
    const int R = inflate(&Z, Z_SYNC_FLUSH);
    OutCount = int32_t(Out.size() - Z.avail_out);
    if (R == Z_STREAM_END) break;
    if (R != Z_OK && R != Z_BUF_ERROR) throw EScError(seWrongDataFormat);
    if (Z.avail_in == 0 && Z.avail_out > 0) break;
    // No progress with input left: the data is damaged or truncated oddly.
    if (R == Z_BUF_ERROR && Z.avail_out > 0) throw EScError(seWrongDataFormat);
    // Doubling is capped at MaxDecompressedSize. Output that still needs more room after the cap
    // raises seWrongDataFormat, which bounds the memory used.
    if (Out.size() >= size_t(MaxDecompressedSize)) throw EScError(seWrongDataFormat);
    Out.resize(std::min(Out.size() * 2, size_t(MaxDecompressedSize)));
  }
  return true;
}

// ---------------------------------------------------------------------------
// Process services

std::string GetHomeDirectory() {
  const char* H = std::getenv("HOME");
  return H ? std::string(H) : std::string();
}

int32_t GetLastSystemError() noexcept { return errno; }

void LockSection(TCriticalSection& Section) { Section.Enter(); }
void UnlockSection(TCriticalSection& Section) { Section.Leave(); }

// The offset is turned into a fraction of a day for TDateTime arithmetic, for example +3600 s
// gives about 0.0417.
double GetUTCOffsetDays() { return CurrentUtcOffsetSeconds() / 86400.0; }

namespace {
// Whole seconds of a day count since 1970-01-01; milliseconds are dropped.
int64_t UnixSeconds(TDateTime Value) {
  constexpr double kUnixDay = 25569.0;
  const double Days = Value - kUnixDay;
  // Round to the millisecond first so 0.9999999 of a second is not lost.
  const int64_t Ms = int64_t(std::llround(Days * 86400000.0));
  // Negative values round toward minus infinity and positive ones truncate. For example, -1500 ms
  // gives -2 s and 1500 ms gives 1 s.
  return Ms >= 0 ? Ms / 1000 : -((-Ms + 999) / 1000);
}
}  // namespace

uint32_t GetLocalUnixTime() { return uint32_t(UnixSeconds(Now())); }

// The local offset is subtracted so the day count is in UTC before it is converted.
int64_t GetUTCUnixTime() { return UnixSeconds(Now() - GetUTCOffsetDays()); }

std::string GetStorageTempName(const std::string& BaseDir) {
  std::string Dir = BaseDir;
  if (Dir.empty()) {
    std::error_code Ec;
    Dir = std::filesystem::temp_directory_path(Ec).string();
    if (Ec || Dir.empty()) Dir = "/tmp";
  }
  if (Dir.back() != '/') Dir += '/';
  // Names are probed from Counter 0 upward ("%.5d" gives 7 as "00007"), and the first name that
  // stat cannot find is returned. The file is not created here.
  for (uint32_t Counter = 0;; ++Counter) {
    std::string Name = Dir + "Kelvorn" + Format("%.5d", {int32_t(Counter)}) + ".tmp";
    struct stat St;
    if (stat(Name.c_str(), &St) != 0) return Name;
  }
}

const char* const ScDebugLogFileName = ".\\log.log";

void WriteDebugLog(const std::string& Message) {
  // Made once, thread-safely; every line is written under it.
  static std::mutex Lock;
  try {
    std::lock_guard<std::mutex> G(Lock);
    // The file is opened for each line in append mode and closed at once. If opening fails, the
    // message is dropped.
    std::FILE* F = std::fopen(ScDebugLogFileName, "ab");
    if (!F) return;
    const std::string Line = DateTimeToStr(Now()) + "\t" + Message + "\r\n";
    std::fwrite(Line.data(), 1, Line.size(), F);
    std::fclose(F);
  } catch (...) {
    // The debug log never disturbs its caller.
  }
}

}  // namespace ax
