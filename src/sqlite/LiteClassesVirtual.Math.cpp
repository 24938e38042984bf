// The numeric SQL functions every SQLite connection offers: COS ... LOG10.
// Each is a scalar function method of the connection; arguments are computed
// in extended precision and SQL NULL in gives SQL NULL out.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "rtl/Platform.h"
#include "sqlite/LiteClassesVirtual.h"

namespace ax {

namespace {

using Ext = long double;
using TArgs = std::vector<Variant>;

constexpr Ext kPi = 3.141592653589793238462643383279502884L;
constexpr Ext kDegPerRad = 57.295779513082320877L;
constexpr Ext kRadPerDeg = 0.017453292519943295769L;
constexpr Ext kLog10E = 0.43429448190325182765L;

bool AnyNull(const TArgs& A) {
  for (const Variant& V : A)
    if (V.IsNull()) return true;
  return false;
}

Ext Arg(const TArgs& A, size_t I) { return A.at(I).AsExtended(); }

// Base to an integral exponent by squaring (any 32-bit exponent, few steps).
Ext IntPower(Ext Base, int64_t Exponent) {
  uint64_t N = Exponent < 0 ? uint64_t(-Exponent) : uint64_t(Exponent);
  Ext R = 1, B = Base;
  while (N) {
    if (N & 1) R *= B;
    N >>= 1;
    if (N) B *= B;
  }
  return Exponent < 0 ? 1 / R : R;
}

Ext Power(Ext Base, Ext Exponent) {
  if (Exponent == 0) return 1;
  if (Base == 0 && Exponent > 0) return 0;
  if (std::trunc(Exponent) == Exponent && std::fabs(Exponent) <= Ext(INT32_MAX))
    return IntPower(Base, int64_t(Exponent));
  return std::exp(Exponent * std::log(Base));
}

// The scaled value made integral by Fn. A value beyond the 64-bit range (or
// not finite) has no decimals to cut, so it comes back as it is.
template <class F>
double ScaleToInteger(double X, Ext Decimals, F&& Fn) {
  const Ext P = Power(10, Decimals);
  const Ext Scaled = Ext(X) * P;
  if (!std::isfinite(Scaled) || std::fabs(Scaled) >= 9223372036854775808.0L) return X;
  return double(Ext(int64_t(Fn(Scaled))) / P);
}

// An integral value as the SQL result: a 64-bit integer when it fits, else
// the float itself (beyond 2^63 every float is integral); never cut.
Variant IntegralResult(Ext Integral) {
  if (!std::isfinite(Integral)) throw EInvalidOperation("Invalid floating point operation");
  if (Integral >= -9223372036854775808.0L && Integral < 9223372036854775808.0L)
    return Variant(int64_t(Integral));
  return Variant(double(Integral));
}

using TMathFn = void (*)(const TArgs&, Variant&);

// A floating result from the arguments in extended precision.
template <Ext (*Fn)(const TArgs&)>
void Float(const TArgs& A, Variant& R) {
  R = AnyNull(A) ? Variant::Null() : Variant(double(Fn(A)));
}

Ext Cos(const TArgs& A) { return std::cos(Arg(A, 0)); }
Ext Sin(const TArgs& A) { return std::sin(Arg(A, 0)); }
Ext Tan(const TArgs& A) { return std::tan(Arg(A, 0)); }
Ext Cot(const TArgs& A) { return 1 / std::tan(Arg(A, 0)); }
Ext ACos(const TArgs& A) {
  Ext X = Arg(A, 0);
  if (X == 1) return 0;
  if (X == -1) return kPi;
  return std::atan2(std::sqrt((1 - X) * (1 + X)), X);
}
Ext ASin(const TArgs& A) {
  Ext X = Arg(A, 0);
  return std::atan2(X, std::sqrt((1 - X) * (1 + X)));
}
Ext ATan(const TArgs& A) { return std::atan(Arg(A, 0)); }
Ext ATan2(const TArgs& A) { return std::atan2(Arg(A, 0), Arg(A, 1)); }
Ext Degrees(const TArgs& A) { return Arg(A, 0) * kDegPerRad; }
Ext Radians(const TArgs& A) { return Arg(A, 0) * kRadPerDeg; }
Ext Truncate(const TArgs& A) {
  return ScaleToInteger(A.at(0).AsDouble(), Arg(A, 1), [](Ext V) { return std::trunc(V); });
}
// Halves go to the even neighbour (the default rounding mode).
Ext Round(const TArgs& A) {
  return ScaleToInteger(A.at(0).AsDouble(), Arg(A, 1), [](Ext V) { return std::nearbyint(V); });
}
Ext PowerFn(const TArgs& A) { return Power(Arg(A, 0), Arg(A, 1)); }
Ext Sqrt(const TArgs& A) { return std::sqrt(Arg(A, 0)); }
Ext Rand(const TArgs&) { return Random(); }
Ext Exp(const TArgs& A) { return std::exp(Arg(A, 0)); }
Ext Log(const TArgs& A) { return std::log(Arg(A, 0)); }
Ext Log10(const TArgs& A) { return std::log(Arg(A, 0)) * kLog10E; }

void Ceiling(const TArgs& A, Variant& R) {
  if (AnyNull(A)) return void(R = Variant::Null());
  Ext X = Arg(A, 0), I = std::trunc(X);
  R = IntegralResult(X - I > 0 ? I + 1 : I);
}

void Floor(const TArgs& A, Variant& R) {
  if (AnyNull(A)) return void(R = Variant::Null());
  Ext X = Arg(A, 0), I = std::trunc(X);
  R = IntegralResult(X - I < 0 ? I - 1 : I);
}

void Mod(const TArgs& A, Variant& R) {
  R = AnyNull(A) ? Variant::Null() : VarBinaryOp(A.at(0), A.at(1), opModulus);
}

void Sign(const TArgs& A, Variant& R) {
  if (AnyNull(A)) return void(R = Variant::Null());
  // The sign of the value itself: a fraction or a value beyond 32 bits keeps it.
  const Ext V = Arg(A, 0);
  R = Variant(int16_t(V > 0 ? 1 : V < 0 ? -1 : 0));
}

struct TMathEntry {
  const char* Name;
  int32_t ArgCount;
  TMathFn Fn;
};

const TMathEntry kMathFunctions[] = {
    {"COS", 1, &Float<Cos>},         {"SIN", 1, &Float<Sin>},
    {"TAN", 1, &Float<Tan>},         {"COT", 1, &Float<Cot>},
    {"ACOS", 1, &Float<ACos>},       {"ASIN", 1, &Float<ASin>},
    {"ATAN", 1, &Float<ATan>},       {"ATAN2", 2, &Float<ATan2>},
    {"DEGREES", 1, &Float<Degrees>}, {"RADIANS", 1, &Float<Radians>},
    {"TRUNCATE", 2, &Float<Truncate>}, {"ROUND", 2, &Float<Round>},
    {"CEILING", 1, &Ceiling},        {"FLOOR", 1, &Floor},
    {"MOD", 2, &Mod},                {"POWER", 2, &Float<PowerFn>},
    {"SQRT", 1, &Float<Sqrt>},       {"SIGN", 1, &Sign},
    {"RAND", 0, &Float<Rand>},       {"EXP", 1, &Float<Exp>},
    {"LOG", 1, &Float<Log>},         {"LOG10", 1, &Float<Log10>},
};

}  // namespace

void TSQLiteConnection::RegisterMathFunctions() {
  TSQLiteFunctionManager* M = GetFunctionManager();
  for (const TMathEntry& E : kMathFunctions) {
    // The connection is the methods' object; each entry is its own method.
    TLiteFunctionMethod Method(std::function<void(const TArgs&, Variant&)>(E.Fn), this);
    std::memcpy(Method.Code.data(), &E.Fn, sizeof(E.Fn));
    M->RegisterFunction(E.Name, E.ArgCount, std::move(Method));
  }
  Randomize();
}

}  // namespace ax
