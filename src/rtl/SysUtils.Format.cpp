// Format: directives over an argument list.
#include <cstdio>

#include "rtl/SysUtils.h"

namespace ax {

namespace {

// A lone surrogate half is written as '?'.
std::string WideToUtf8(const std::u16string& W) { return detail::WideToUtf8(W, U'?'); }

// Largest width or precision honoured; larger numbers in a format are an error.
constexpr int kMaxFieldWidth = 1 << 20;

// Formats one format string against one argument list; a TFormatter is built per call and Run is
// used once, since Next_ advances as arguments are consumed.
class TFormatter {
 public:
  TFormatter(const TFormatSettings& FS, const std::string& Fmt, std::span<const TVarRec> Args)
      : FS_(FS), Fmt_(Fmt), Args_(Args) {}

  // Copies literal text, turns "%%" into a single '%' and expands each directive in place. For
  // example, "%5d" with 42 gives "   42".
  std::string Run() {
    std::string Out;
    size_t I = 0, N = Fmt_.size();
    while (I < N) {
      char C = Fmt_[I];
      if (C != '%') {
        Out += C;
        ++I;
        continue;
      }
      ++I;
      if (I >= N) Invalid();
      if (Fmt_[I] == '%') {
        Out += '%';
        ++I;
        continue;
      }
      // [Index ":"] ["-"] [Width] ["." Precision] Type
      int Index = -1, Width = -1, Prec = -1;
      bool Left = false;
      int Num = -1;
      // A number followed by ':' is an argument index. For example, in "%1:-5d" the index is 1,
      // the '-' means left-justify, and the width is 5. A number with no ':' is the width.
      if (ReadNumber(I, Num) && I < N && Fmt_[I] == ':') {
        Index = Num;
        ++I;
        Num = -1;
        if (I < N && Fmt_[I] == '-') {
          Left = true;
          ++I;
        }
        ReadNumber(I, Num);
      } else if (Num < 0 && I < N && Fmt_[I] == '-') {
        Left = true;
        ++I;
        ReadNumber(I, Num);
      }
      // The index is set only after the width has been read, so a "*" width after "n:" consumes
      // the argument at the previous position.
      if (Index >= 0) Next_ = static_cast<size_t>(Index);
      Width = Num;
      // A bare '.' means a precision of 0.
      if (I < N && Fmt_[I] == '.') {
        ++I;
        Prec = 0;
        ReadNumber(I, Prec);
      }
      if (I >= N) Invalid();
      char T = Fmt_[I++];
      // Upper-case type letters are folded to lower case, so "%D" works the same as "%d".
      if (T >= 'A' && T <= 'Z') T = static_cast<char>(T + 32);
      const TVarRec& A = Take();
      std::string S = Convert(T, Prec, A);
      // Padding is applied after conversion and never truncates. Precision is the only thing that
      // shortens a value.
      if (Width > static_cast<int>(S.size())) {
        std::string Pad(static_cast<size_t>(Width) - S.size(), ' ');
        S = Left ? S + Pad : Pad + S;
      }
      Out += S;
    }
    return Out;
  }

 private:
  [[noreturn]] void Invalid() const { throw EConvertError(Format(SInvalidFormat, {Fmt_})); }

  // Returns the argument at Next_ and advances past it. Both directive values and "*" counts draw
  // from this one cursor.
  const TVarRec& Take() {
    if (Next_ >= Args_.size()) throw EConvertError(Format(SArgumentMissing, {Fmt_}));
    return Args_[Next_++];
  }

  // A decimal number or "*" (the next argument, which must be an integer).
  // Returns false when neither is there.
  bool ReadNumber(size_t& I, int& Value) {
    size_t N = Fmt_.size();
    if (I < N && Fmt_[I] == '*') {
      ++I;
      const TVarRec& A = Take();
      int64_t V;
      if (A.VType == vtInteger)
        V = A.VInteger;
      else if (A.VType == vtInt64)
        V = A.VInt64;
      else
        Invalid();
      // Only values above the limit are rejected. A negative "*" value becomes 0, which gives no
      // padding.
      if (V > kMaxFieldWidth) Invalid();
      Value = V < 0 ? 0 : static_cast<int>(V);
      return true;
    }
    if (I >= N || Fmt_[I] < '0' || Fmt_[I] > '9') return false;
    int64_t V = 0;
    while (I < N && Fmt_[I] >= '0' && Fmt_[I] <= '9') {
      V = V * 10 + (Fmt_[I] - '0');
      // The limit is checked after each digit, so V stays far inside int range even for very long
      // digit runs. For example, "1048577" fails at its last digit.
      if (V > kMaxFieldWidth) Invalid();
      ++I;
    }
    Value = static_cast<int>(V);
    return true;
  }

  // Adds leading zeros up to Prec digits. For example, PadDigits("42", 5) gives "00042".
  static std::string PadDigits(std::string Digits, int Prec) {
    if (Prec > static_cast<int>(Digits.size())) Digits.insert(0, static_cast<size_t>(Prec) - Digits.size(), '0');
    return Digits;
  }

  bool IsFloatArg(const TVarRec& A, Extended& V) const {
    switch (A.VType) {
      case vtExtended: V = A.VExtended; return true;
      // Currency is stored as a fixed-point count of ten-thousandths. For example, VInt64 12345
      // gives 1.2345.
      case vtCurrency: V = static_cast<Extended>(A.VInt64) / 10000; return true;
      default: return false;
    }
  }

  std::string Convert(char T, int Prec, const TVarRec& A) {
    switch (T) {
      case 'd':
      case 'u': {
        bool Neg = false;
        uint64_t M;
        switch (A.VType) {
          case vtInteger:
            Neg = A.VInteger < 0;
            // Negating in unsigned arithmetic handles INT32_MIN, giving a magnitude of 2147483648.
            // The sign goes before the zero padding, so "%.4d" of -7 gives "-0007".
            M = Neg ? 0 - static_cast<uint64_t>(static_cast<int64_t>(A.VInteger)) : static_cast<uint64_t>(A.VInteger);
            // For example, "%u" of the vtInteger -1 gives 4294967295.
            if (T == 'u' && Neg) {  // unsigned reading of the 32-bit value
              M = static_cast<uint32_t>(A.VInteger);
              Neg = false;
            }
            break;
          case vtInt64:
            Neg = A.VInt64 < 0;
            M = Neg ? 0 - static_cast<uint64_t>(A.VInt64) : static_cast<uint64_t>(A.VInt64);
            if (T == 'u' && Neg) {
              M = static_cast<uint64_t>(A.VInt64);
              Neg = false;
            }
            break;
          case vtQWord: M = A.VQWord; break;
          case vtBoolean: M = A.VBoolean ? 1 : 0; break;
          default: Invalid();
        }
        std::string S = PadDigits(detail::UnsignedToStr(M), Prec);
        return Neg ? "-" + S : S;
      }
      case 'x': {
        uint64_t M;
        switch (A.VType) {
          // Integers are widened as 32-bit patterns, so -1 gives "FFFFFFFF". Prec sets the minimum
          // number of hex digits.
          case vtInteger: M = static_cast<uint32_t>(A.VInteger); break;
          case vtInt64: M = static_cast<uint64_t>(A.VInt64); break;
          case vtQWord: M = A.VQWord; break;
          default: Invalid();
        }
        return detail::UnsignedToHex(M, Prec);
      }
      case 'e':
      case 'f':
      case 'g':
      case 'n':
      case 'm': {
        Extended V;
        if (!IsFloatArg(A, V)) Invalid();
        // Precision is capped at 18. When it is absent, the default is 15 for e and g, 2 for f and
        // n, and CurrencyDecimals for m.
        if (Prec > 18) Prec = 18;
        switch (T) {
          case 'e': return FloatToStrF(V, ffExponent, Prec < 0 ? 15 : Prec, 3, FS_);
          case 'f': return FloatToStrF(V, ffFixed, 18, Prec < 0 ? 2 : Prec, FS_);
          case 'g': return FloatToStrF(V, ffGeneral, Prec < 0 ? 15 : Prec, 3, FS_);
          case 'n': return FloatToStrF(V, ffNumber, 18, Prec < 0 ? 2 : Prec, FS_);
          default: return FloatToStrF(V, ffCurrency, 18, Prec < 0 ? FS_.CurrencyDecimals : Prec, FS_);
        }
      }
      case 's': {
        std::string S;
        switch (A.VType) {
          case vtAnsiString: S.assign(A.VString); break;
          case vtChar: S.assign(1, A.VChar); break;
          case vtWideChar: S = WideToUtf8(std::u16string(1, A.VWideChar)); break;
          case vtWideString: S = WideToUtf8(*A.VWideString); break;
          case vtBoolean: S = A.VBoolean ? "True" : "False"; break;
          default: Invalid();
        }
        // Precision keeps at most Prec bytes of the text. For example, "%.3s" of "abcdef" gives
        // "abc".
        if (Prec >= 0 && static_cast<size_t>(Prec) < S.size()) S.resize(static_cast<size_t>(Prec));
        return S;
      }
      case 'p': {
        if (A.VType != vtPointer) Invalid();
        return detail::UnsignedToHex(reinterpret_cast<uintptr_t>(A.VPointer), 16);
      }
      default:
        Invalid();
    }
  }

  // These three members are references or views into the caller's objects, so they must outlive
  // Run.
  const TFormatSettings& FS_;
  const std::string& Fmt_;
  std::span<const TVarRec> Args_;
  size_t Next_ = 0;
};

}  // namespace

// Args may be any contiguous range. Directive indexes count from 0 within it.
std::string FormatV(const TFormatSettings& Settings, const std::string& Fmt,
                    std::span<const TVarRec> Args) {
  return TFormatter(Settings, Fmt, Args).Run();
}

std::string Format(const TFormatSettings& Settings, const std::string& Fmt,
                   std::initializer_list<TVarRec> Args) {
  // The span views the initializer_list, which lives until this full expression ends, covering the
  // whole formatting call.
  return FormatV(Settings, Fmt, std::span<const TVarRec>(Args.begin(), Args.size()));
}

std::string Format(const std::string& Fmt, std::initializer_list<TVarRec> Args) {
  // Uses the settings returned by FormatSettings().
  return Format(FormatSettings(), Fmt, Args);
}

}  // namespace ax
