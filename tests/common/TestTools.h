// Small helpers shared by the C++ tests: hexadecimal text, running a command
// (python3, openssl ...) and reading its output, a scratch folder,
// switching the process time zone for a scope, and comparing the times of
// two kinds of runs (the constant-time tests).
//
// They are written independently of the code under test, so that a test can
// use them to check that code.
#pragma once

#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <exception>
#include <type_traits>
#include <vector>

namespace testtools {

// ---- Exceptions ------------------------------------------------------------

// The message of the exception Fn raises, or "no exception" when it returns.
// With a class (MessageOf<ESQLiteError>(...)), an exception of any other class
// gives "wrong class: " and its message instead.
template <class E = void, class F>
std::string MessageOf(F&& Fn) {
  try {
    Fn();
  } catch (const std::exception& Ex) {
    if constexpr (!std::is_void_v<E>) {
      if (!dynamic_cast<const E*>(&Ex)) return std::string("wrong class: ") + Ex.what();
    }
    return Ex.what();
  }
  return "no exception";
}

// ---- Hexadecimal text ------------------------------------------------------

// Two digits a byte, lower case unless Upper.
inline std::string HexOf(const std::vector<uint8_t>& B, bool Upper = false) {
  const char* D = Upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string S;
  S.reserve(B.size() * 2);
  for (uint8_t C : B) {
    S += D[C >> 4];
    S += D[C & 15];
  }
  return S;
}

// HexOf, with "-" for no bytes: a field that can stand in a space-separated
// line read by an oracle script.
inline std::string HexOrDash(const std::vector<uint8_t>& B) {
  return B.empty() ? std::string("-") : HexOf(B);
}

// The bytes of pairs of hexadecimal digits (either case); a trailing odd digit
// is ignored, so "-" and "" read as no bytes.
inline std::vector<uint8_t> BytesOfHex(const std::string& S) {
  std::vector<uint8_t> R;
  R.reserve(S.size() / 2);
  for (size_t I = 0; I + 1 < S.size(); I += 2)
    R.push_back(static_cast<uint8_t>(std::stoul(S.substr(I, 2), nullptr, 16)));
  return R;
}

// The same as 8-bit text.
inline std::string TextOfHex(const std::string& S) {
  std::vector<uint8_t> B = BytesOfHex(S);
  return std::string(B.begin(), B.end());
}

// ---- Text ------------------------------------------------------------------

// S without leading and trailing white space.
inline std::string Trim(const std::string& S) {
  size_t A = S.find_first_not_of(" \t\r\n\f\v"), B = S.find_last_not_of(" \t\r\n\f\v");
  return A == std::string::npos ? std::string() : S.substr(A, B - A + 1);
}

// S without its trailing line feeds and carriage returns.
inline std::string ChompLine(std::string S) {
  while (!S.empty() && (S.back() == '\n' || S.back() == '\r')) S.pop_back();
  return S;
}

// ---- Commands --------------------------------------------------------------

struct TCommandResult {
  std::string Out;  // everything the command wrote to its standard output
  int Status = -1;  // pclose's status; -1 when the command could not be started
  bool Ok() const { return Status == 0; }
};

// Runs Cmd through the shell and collects its standard output.
inline TCommandResult RunCommand(const std::string& Cmd) {
  TCommandResult R;
  FILE* P = popen(Cmd.c_str(), "r");
  if (!P) return R;
  char Buf[1 << 14];
  while (size_t N = fread(Buf, 1, sizeof Buf, P)) R.Out.append(Buf, N);
  R.Status = pclose(P);
  return R;
}

// The lines of Text, without their line ends.
inline std::vector<std::string> SplitLines(const std::string& Text) {
  std::vector<std::string> R;
  size_t Pos = 0;
  while (Pos < Text.size()) {
    size_t End = Text.find('\n', Pos);
    if (End == std::string::npos) End = Text.size();
    R.push_back(ChompLine(Text.substr(Pos, End - Pos)));
    Pos = End + 1;
  }
  return R;
}

// A fresh folder under /tmp, removed with everything in it at the end of the
// scope. Path() is empty when it could not be made.
class TTempDir {
 public:
  explicit TTempDir(const char* Prefix = "axtest") {
    std::string Templ = std::string("/tmp/") + Prefix + "XXXXXX";
    if (mkdtemp(Templ.data())) Path_ = Templ;
  }
  // Only the process that made the folder removes it: a child forked from
  // a test that leaves through exit() destroys a suite's folder (held by a
  // static owner) too, while its parent still uses it.
  ~TTempDir() {
    std::error_code Ec;
    if (!Path_.empty() && getpid() == Maker_) std::filesystem::remove_all(Path_, Ec);
  }
  TTempDir(const TTempDir&) = delete;
  TTempDir& operator=(const TTempDir&) = delete;
  const std::filesystem::path& Path() const { return Path_; }
  std::filesystem::path operator/(const std::string& Name) const { return Path_ / Name; }

 private:
  std::filesystem::path Path_;
  pid_t Maker_ = getpid();
};

// Writes Data to a file, bytes as they are.
inline bool WriteFile(const std::filesystem::path& P, const std::string& Data) {
  std::ofstream F(P, std::ios::binary);
  F.write(Data.data(), static_cast<std::streamsize>(Data.size()));
  return static_cast<bool>(F);
}

// Runs the Python program Script as `python3 SCRIPT INPUT`, with Input written
// to the file named by its first argument (Python's own errors go to the
// test's standard error). An oracle script reads one case a line from that
// file and prints one answer a line.
inline TCommandResult RunPython(const std::string& Script, const std::string& Input) {
  TTempDir Dir("axpy");
  if (Dir.Path().empty()) return {};
  const auto ScriptFile = Dir / "oracle.py", InputFile = Dir / "input.txt";
  if (!WriteFile(ScriptFile, Script) || !WriteFile(InputFile, Input)) return {};
  return RunCommand("python3 '" + ScriptFile.string() + "' '" + InputFile.string() + "'");
}

// True when `python3 -c Code` runs cleanly (say, an import of a package).
inline bool PythonCanRun(const std::string& Code) {
  return std::system(("python3 -c '" + Code + "' >/dev/null 2>&1").c_str()) == 0;
}

// DER writing for the Python scripts tests run (prepended to a script):
// tlv(tag, body) with a length of any size, integer(v) for v >= 0,
// oid("1.2.3"), seq(...) and ctx0(x) for an explicit [0].
inline const std::string kDerWriterPy = R"PY(
def tlv(tag, body):
    n = len(body)
    if n < 128: l = bytes([n])
    else:
        b = n.to_bytes((n.bit_length() + 7) // 8, "big"); l = bytes([0x80 | len(b)]) + b
    return bytes([tag]) + l + body
def integer(v):
    return tlv(2, v.to_bytes(v.bit_length() // 8 + 1, "big"))
def oid(s):
    p = [int(x) for x in s.split(".")]; out = bytes([40 * p[0] + p[1]])
    for v in p[2:]:
        enc = [v & 0x7f]; v >>= 7
        while v: enc.insert(0, 0x80 | (v & 0x7f)); v >>= 7
        out += bytes(enc)
    return tlv(6, out)
seq = lambda *x: tlv(0x30, b"".join(x))
ctx0 = lambda x: tlv(0xa0, x)
)PY";

// ---- Timing ----------------------------------------------------------------

// CPU time the calling thread has run, in nanoseconds: the time it waited
// while other processes had the processor does not count.
inline int64_t ThreadCpuNanoseconds() {
  timespec T{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &T);
  return int64_t(T.tv_sec) * 1000000000 + int64_t(T.tv_nsec);
}

// The time of runs of the first kind (Run(true)) over that of runs of the
// second: the median over Rounds rounds of Batch runs of each kind, the
// kinds taking turns run by run (which goes first alternates). Each run is
// timed by the thread's CPU time, so that a preemption does not count in
// it, and what other processes still add (a core they slow, caches they
// evict) falls on both kinds of a round alike; the median leaves out the
// rounds that a burst of interrupts hit, while a time that follows the kind
// shows in every round.
inline double CpuTimeRatio(const std::function<void(bool First)>& Run, int Rounds, int Batch) {
  std::vector<double> Ratios;
  for (int R = 0; R < Rounds; ++R) {
    int64_t Took[2] = {0, 0};
    for (int I = 0; I < 2 * Batch; ++I) {
      const bool First = (R + I) % 2 == 0;
      const int64_t Start = ThreadCpuNanoseconds();
      Run(First);
      Took[First ? 0 : 1] += ThreadCpuNanoseconds() - Start;
    }
    if (Took[1] > 0) Ratios.push_back(double(Took[0]) / double(Took[1]));
  }
  if (Ratios.empty()) return 0;
  std::nth_element(Ratios.begin(), Ratios.begin() + std::ptrdiff_t(Ratios.size() / 2), Ratios.end());
  return Ratios[Ratios.size() / 2];
}

// CpuTimeRatio measured again, at most three times, while it falls outside
// Low .. High: a kind that takes longer does so in every measurement, a
// burst of load in one at most. The last ratio.
inline double CpuTimeRatioWithin(const std::function<void(bool First)>& Run, int Rounds, int Batch, double Low,
                                 double High) {
  double Ratio = 0;
  for (int Attempt = 0; Attempt < 3; ++Attempt) {
    Ratio = CpuTimeRatio(Run, Rounds, Batch);
    if (Ratio > Low && Ratio < High) break;
  }
  return Ratio;
}

// ---- Deadlocks --------------------------------------------------------------

// Ends the process when a test body does not finish in time: a deadlock
// must fail the run, not hang it.
class Watchdog {
 public:
  explicit Watchdog(int Seconds) : T_([this, Seconds] {
    std::unique_lock<std::mutex> L(M_);
    if (!C_.wait_for(L, std::chrono::seconds(Seconds), [this] { return Done_; })) {
      std::fprintf(stderr, "watchdog: the test did not finish in %d s\n", Seconds);
      std::_Exit(3);
    }
  }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> L(M_);
      Done_ = true;
    }
    C_.notify_all();
    T_.join();
  }

 private:
  std::mutex M_;
  std::condition_variable C_;
  bool Done_ = false;
  std::thread T_;
};

// ---- Work on another thread --------------------------------------------------

// Runs Step again and again on a thread of its own for the life of the
// object (the other side of a race a test drives), each round given its
// number from 0; the destructor ends the rounds and waits for the thread.
class TRunMeanwhile {
 public:
  explicit TRunMeanwhile(std::function<void(int)> Step)
      : Step_(std::move(Step)), T_([this] {
          for (int Round = 0; !Done_; ++Round) Step_(Round);
        }) {}
  ~TRunMeanwhile() {
    Done_ = true;
    T_.join();
  }
  TRunMeanwhile(const TRunMeanwhile&) = delete;
  TRunMeanwhile& operator=(const TRunMeanwhile&) = delete;

 private:
  std::function<void(int)> Step_;
  std::atomic<bool> Done_{false};
  std::thread T_;
};

// ---- Time zone -------------------------------------------------------------

// Sets TZ for the life of the object and restores the previous value.
class TZoneScope {
 public:
  explicit TZoneScope(const char* Zone) {
    const char* Old = std::getenv("TZ");
    HadOld_ = Old != nullptr;
    if (Old) Old_ = Old;
    setenv("TZ", Zone, 1);
    tzset();
  }
  ~TZoneScope() {
    if (HadOld_)
      setenv("TZ", Old_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  TZoneScope(const TZoneScope&) = delete;
  TZoneScope& operator=(const TZoneScope&) = delete;

 private:
  bool HadOld_ = false;
  std::string Old_;
};

}  // namespace testtools
