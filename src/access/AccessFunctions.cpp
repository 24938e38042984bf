// The Access function library registered as SQL functions.
#include "access/AccessFunctions.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "expression/JetError.h"
#include "expression/JetFunctions.h"
#include "access/CRVirtualData.h"
#include "access/DateTexts.h"
#include "core/CRDataTypeCodes.h"
#include "rtl/DateUtils.h"
#include "rtl/DecimalText.h"
#include "rtl/Exceptions.h"
#include "sqlite/LiteCallVirtual.h"
#include "sqlite/LiteClassesVirtual.Text.h"

namespace ax {

namespace {
// Marks the registrations of the library: the descriptors that a Jet
// function manager makes for other functions (the connection's own numeric
// functions, functions a caller adds) keep their own routines.
const char kJetFunctionTag = 0;

// A text given where a function takes a date is read as a Date/Time
// column storing it reads it (a two-digit year in its century, a 'T' for
// the blank, a time ending in 'Z', the fraction of a second after a point
// or a comma, more than seven digits of it rounded half up to the
// millisecond within its own day) and handed on in the one form the library
// reads, "yyyy-mm-dd hh:nn:ss" with the fraction's digits after a point: a
// date function takes the instant the column stores for the text. Up to
// seven digits of a fraction are handed on as they stand (the library
// rounds them to the millisecond as the column does, and DateAdd keeps
// them for a column that holds 100 ns). A text that reads as an instant
// past the calendar is refused as the column refuses it, or, where the
// function only tests whether its argument is a date, handed on as Null,
// which is none; any other text is left to the library, a number's text
// among them (the column takes it as a day count; a function, as the
// number it spells where it takes one).
void ReadDateText(Variant& V, TDateTextRead Read) {
  std::string Plain = PlainDateText(V.AsString());
  double Days = 0;
  if (TryDayCountText(Plain, '.', Days)) return;
  // The fraction after a comma is the fraction after a point.
  const size_t Colon = Plain.rfind(':');
  if (Colon != std::string::npos && Colon + 3 < Plain.size() && Plain[Colon + 3] == ',')
    Plain[Colon + 3] = '.';
  Variant Whole;
  std::string Digits = SecondFraction(Variant(Plain), Whole);
  if (Digits.size() > 7) {
    Digits.clear();
    Whole = Variant(Plain);
  }
  TDateTime When = 0;
  if (!TryStrToDateTimeVirtual(tcDateTimeVal, Whole.AsString(), When)) {
    // What the module's reading leaves (a time alone, with AM or PM or a
    // 'Z' after its minutes) goes to the library in the form a Date/Time
    // column reads it in on write, so that both find the same instant.
    std::string Form = ColumnDateTextForm(V.AsString(), nullptr, false);
    if (Form != V.AsString()) V = Variant(std::move(Form));
    return;
  }
  if (!IsDateTimeInRange(When)) {
    if (Read == TDateTextRead::Test) {
      V = Variant::Null();
      return;
    }
    throw ESQLiteError(SQLITE_MISMATCH, SInvalidDateTimeValue);
  }
  uint16_t Y = 0, M = 0, D = 0, H = 0, N = 0, S = 0, Ms = 0;
  DecodeDateTime(When, Y, M, D, H, N, S, Ms);
  char Buf[40];
  std::snprintf(Buf, sizeof(Buf), "%04u-%02u-%02u %02u:%02u:%02u", Y, M, D, H, N, S);
  std::string Text = Buf;
  if (!Digits.empty()) {
    Text += "." + Digits;
  } else if (Ms != 0) {
    std::snprintf(Buf, sizeof(Buf), ".%03u", Ms);
    Text += Buf;
  }
  V = Variant(std::move(Text));
}
}  // namespace

void TJetFunctionDesc::CallScalar(sqlite3_context* Context, int32_t ArgCount,
                                  sqlite3_value** Args) {
  if (GetCallables().FunctionMethod.Data != &kJetFunctionTag) {
    TLiteFunctionDesc::CallScalar(Context, ArgCount, Args);
    return;
  }
  std::vector<Variant> Values;
  ReadArguments(Values, Context, ArgCount, Args);
  const TJetFunctions* Functions = JetFunctions();
  if (!Functions) throw EJetError("Unknown function \"%s\"", {NulEscaped(GetName(), '"')});
  if (!DatePositionsFound_) {
    const std::string Name = UpperCase(GetName());
    for (int32_t I = 0; I < Functions->GetCount(); ++I) {
      const TJetFunctionInfo* Entry = Functions->GetItem(I);
      if (Entry->Name != Name || Entry->ArgCount != ArgCount) continue;
      for (size_t P = 0; P < Entry->ArgumentTypes.size(); ++P) {
        const TDateTextRead Read = DateTextReadAt(*Entry, P);
        if (Read != TDateTextRead::None &&
            std::find(DatePositions_.begin(), DatePositions_.end(),
                      std::pair{int32_t(P), Read}) == DatePositions_.end())
          DatePositions_.emplace_back(int32_t(P), Read);
      }
    }
    DatePositionsFound_ = true;
  }
  for (const auto& [P, Read] : DatePositions_)
    if (size_t(P) < Values.size() && VarIsStr(Values[size_t(P)]))
      ReadDateText(Values[size_t(P)], Read);
  const TJetFunctionInfo* Info = Functions->Find(GetName(), Values);
  if (!Info) {
    // A number's text stands for that number where a function takes a
    // number, as in the engine's own arithmetic: a Decimal column of more
    // digits than a double holds reaches the engine as its text.
    std::vector<Variant> Numbers = Values;
    bool Read = false;
    for (Variant& V : Numbers) {
      if (!VarIsStr(V)) continue;
      const std::string Text = V.AsString();
      TDecimalNumber N;
      if (!ReadDecimalNumber(Text, N)) continue;
      int64_t I = 0;
      double D = 0;
      switch (EngineDecimalForm(Text, I, D)) {
        case edInteger: V = Variant(I); break;
        case edFloat: V = Variant(D); break;
        default: V = Variant(std::strtod(Text.c_str(), nullptr)); break;
      }
      Read = true;
    }
    if (Read && (Info = Functions->Find(GetName(), Numbers)) != nullptr) Values.swap(Numbers);
  }
  Variant Result = Variant::Null();
  try {
    Functions->Execute(Info ? *Info : Functions->Resolve(GetName(), Values), Values, Result);
  } catch (const EJetValueError& E) {
    // A value the function cannot take or give (a count below 0, half a
    // surrogate pair, a date past the calendar) is a fault of the data, as
    // it is where a column refuses it.
    throw ESQLiteError(SQLITE_MISMATCH, E.Message());
  } catch (const EVariantOverflowError& E) {
    // So is a value no number of the function's result type holds
    // (Int(1e20): no whole number of 64 bits).
    throw ESQLiteError(SQLITE_MISMATCH, E.Message());
  }
  WriteResult(Context, Result);
}

TLiteFunctionDescClass TJetFunctionManager::GetFunctionDescClass() {
  return ClassRefOf<TJetFunctionDesc, TLiteFunctionDesc, TSQLiteConnection*, const std::string&,
                    int32_t, const TLiteFunctionCallables&>();
}

void RegisterJetFunctions(TSQLiteFunctionManager* Manager) {
  const TJetFunctions* Functions = JetFunctions();
  if (!Manager || !Functions) return;
  // The method given does nothing: it marks each descriptor as a scalar
  // function of the library, which TJetFunctionDesc evaluates instead.
  for (int32_t I = 0; I < Functions->GetCount(); ++I) {
    const TJetFunctionInfo* Info = Functions->GetItem(I);
    Manager->RegisterFunction(
        Info->Name, Info->ArgCount,
        TLiteFunctionMethod([](const std::vector<Variant>&, Variant&) {}, &kJetFunctionTag));
  }
}

}  // namespace ax
