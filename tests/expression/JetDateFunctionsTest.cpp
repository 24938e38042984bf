// The date functions against the golden table that Python's datetime
// computed (gen/gen_date_golden.py).
#include <gtest/gtest.h>

#include <string>

#include "ExpressionTestUtil.h"
#include "rtl/Exceptions.h"

namespace ax::test {
namespace {

// One row of kDateGolden: an expression text and the ResultText its value must give.
struct DateGoldenCase {
  const char* Text;
  const char* Expected;
};
// Expected is signed: a negative count must come back negative, not as its magnitude.
struct DateDiffCase {
  const char* Interval;
  const char* First;
  const char* Second;
  long long Expected;
};
// The DATESERIAL arguments, which are spliced into the expression text as decimal numbers, and the
// ResultText of the date they give.
struct DateSerialCase {
  int Year, Month, Day;
  const char* Expected;
};

#include "DateGolden.inc"

TEST(JetDateFunctions, PartsWeekdaysAndAdditions) {
  for (const auto& C : kDateGolden) {
    // The try turns an exception on one row into a failure naming that text, so the loop still
    // checks the remaining rows.
    try {
      EXPECT_EQ(ResultText(Evaluate(C.Text)), C.Expected) << C.Text;
    } catch (const Exception& E) {
      ADD_FAILURE() << C.Text << ": " << E.Message();
    }
  }
}

TEST(JetDateFunctions, DifferencesKeepTheirSign) {
  for (const auto& C : kDateDiffGolden) {
    std::string Text = std::string("DATEDIFF('") + C.Interval + "', '" + C.First + "', '" +
                       C.Second + "')";
    // The result is read through AsInt64, so its variant kind is not checked here, only its value
    // and sign.
    EXPECT_EQ(Evaluate(Text).AsInt64(), C.Expected) << Text;
  }
}

TEST(JetDateFunctions, Serials) {
  for (const auto& C : kDateSerialGolden) {
    std::string Text = "DATESERIAL(" + std::to_string(C.Year) + ", " + std::to_string(C.Month) +
                       ", " + std::to_string(C.Day) + ")";
    EXPECT_EQ(ResultText(Evaluate(Text)), C.Expected) << Text;
  }
}

}  // namespace
}  // namespace ax::test
