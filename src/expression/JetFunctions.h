// The Access function library: one table of the built-in functions of Access
// expressions (ABS, LEFT, INSTR, DATEADD ...) with a single evaluator. The
// expression calculator calls it for default values and calculated columns,
// and the SQL layer registers every entry as a scalar SQL function.
//
// Texts are 8-bit UTF-8; the text functions count characters (code points),
// never bytes, so that no result ends inside a character.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "core/CRParser.h"
#include "rtl/Object.h"
#include "rtl/Types.h"
#include "rtl/Variant.h"

namespace ax {

// The kind of value an argument position accepts.
enum TJetArgumentType : uint8_t { atString, atOrdinal, atNumeric, atBoolean, atDate, atAny };
using TJetArgumentTypes = std::vector<TJetArgumentType>;

// When a Null argument makes the result Null without calling the function:
// the first argument, any argument, or never (the function handles Null).
enum TJetCheckArgumentNull : uint8_t { caFirst, caAll, caNone };

// Function codes of the table that other units name.
constexpr int32_t JetFunctionCodeFirst = 7000;
constexpr int32_t JetFunctionCodeLast = 7096;
constexpr int32_t JetFunctionCodeNot = 131;

// One table entry: one name with one argument count.
class TJetFunctionInfo : public TObject {
  AX_CLASS(TJetFunctionInfo, TObject)
 public:
  TJetFunctionInfo(std::string AName, int32_t ACode, int32_t AArgCount,
                   TJetArgumentTypes AArgumentTypes, TJetCheckArgumentNull ACheckNull);

  std::string Name;  // upper case
  int32_t Code = 0;
  int32_t ArgCount = 0;
  TJetArgumentTypes ArgumentTypes;
  TJetCheckArgumentNull CheckNull = caNone;
};

// The table. One instance exists (JetFunctions()), built when the layer
// starts and read-only afterwards.
class TJetFunctions : public TObject {
  AX_CLASS(TJetFunctions, TObject)
 public:
  // Keywords receives each new name with its code; it is not owned.
  explicit TJetFunctions(TLexemList* Keywords) : Keywords_(Keywords) {}

  void Add(const std::string& Name, int32_t Code, int32_t ArgCount,
           std::initializer_list<TJetArgumentType> ArgumentTypes, TJetCheckArgumentNull CheckNull);
  int32_t GetCount() const noexcept { return int32_t(Items_.size()); }
  const TJetFunctionInfo* GetItem(int32_t Index) const;

  // The first entry, in table order, of that name (ASCII case ignored) and
  // argument count whose argument types the arguments fit; nullptr when none.
  const TJetFunctionInfo* Find(const std::string& Name, const std::vector<Variant>& Args) const;
  // Find, or EJetError naming why none fits: "Unknown function" when no
  // entry has the name and argument count, else the argument that is not
  // of the kind its position takes (of the entry most of whose arguments
  // fit).
  const TJetFunctionInfo& Resolve(const std::string& Name, const std::vector<Variant>& Args) const;
  static bool ArgumentsMatch(const TJetFunctionInfo& Info, const std::vector<Variant>& Args);
  // Evaluates the entry; Result starts as Null and stays Null when the null
  // rule applies. Raises EJetError for arguments that do not fit.
  void Execute(const TJetFunctionInfo& Info, const std::vector<Variant>& Args,
               Variant& Result) const;

 private:
  std::vector<std::unique_ptr<TJetFunctionInfo>> Items_;
  TLexemList* Keywords_ = nullptr;
};

// The process-wide table and the expression keyword list (CREATE, ALTER,
// DROP, VIRTUAL, TABLE, VIEW and every function name).
const TJetFunctions* JetFunctions() noexcept;
TLexemList* JetExpressionKeywordLexems() noexcept;

// Keyword codes of the expression keyword list besides the function names.
constexpr int32_t lxJetCREATE = 8003;
constexpr int32_t lxJetALTER = 8004;
constexpr int32_t lxJetDROP = 8005;
constexpr int32_t lxJetVIRTUAL = 8006;
constexpr int32_t lxJetTABLE = 8007;
constexpr int32_t lxJetVIEW = 8008;

// X rounded to the nearest whole number, halves to the even one, whatever
// rounding mode the process is in.
double RoundHalfEven(double X) noexcept;

// The digits of the fraction of a second that the text of a date and time
// carries ("yyyy-mm-dd hh:nn:ss.fffffff"), and that text without them; empty
// digits (Whole the value itself) for any other value.
std::string SecondFraction(const Variant& V, Variant& Whole);

// How an entry reads a text given at an argument position: not as a date;
// as a date (a text naming an instant past the calendar is refused); or
// to test whether it names one (ISDATE: such a text names no date).
enum class TDateTextRead : uint8_t { None, Date, Test };
TDateTextRead DateTextReadAt(const TJetFunctionInfo& Info, size_t Position) noexcept;

// A date and time text: the form yyyy-mm-dd hh:nn:ss (time optional, the
// seconds with up to seven digits of a fraction), else the process format
// settings.
bool TryStrToJetDateTime(const std::string& S, TDateTime& Value);

// Conversion of a value to a 32-bit integer (varInteger), a double
// (varDouble), a date (varDate) or a text (varString); false when the value
// does not convert or the target is none of these.
bool TryConvertVariant(const Variant& Value, uint16_t VarType, Variant& Result);
// Only the date target is answered: true for numbers and texts.
bool CanConvertVariant(const Variant& Value, uint16_t VarType);

// INSTR([start,] s1, s2[, compare]) and REPLACE(s, find, with[, start[,
// count[, compare]]]) on already matched arguments.
Variant InStrFunction(const std::vector<Variant>& Args);
Variant ReplaceFunction(const std::vector<Variant>& Args);

// UTF-16 unit helpers for UTF-8 text (the file stores text as UTF-16, where
// a character past U+FFFF takes two units): a byte that does not start a
// valid sequence counts as one unit of its own.
int64_t Utf16UnitCount(const std::string& S) noexcept;
// The byte offset of the unit with 0-based index Unit (the text's size when
// Unit is at or beyond its end) into Offset; false when Unit is the second
// unit of a pair, which no byte offset stands for.
bool Utf8OffsetOfUnit(const std::string& S, int64_t Unit, size_t& Offset) noexcept;

// Unit start-up and shut-down (the Expression layer's unit list).
void InitJetFunctions();
void DoneJetFunctions();

}  // namespace ax
