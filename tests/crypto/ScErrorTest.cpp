// EScError, the message catalogue and CloneScException.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "crypto/ScConsts.h"

namespace {

using namespace ax;

// Each row ties an enum member to its number and, where Text is set, to the catalogue text that an
// EScError built from that code reports; a null Text, as for sePropertyNotDefined, checks only the
// number and the class.
TEST(ScError, CreateTakesTheCodesText) {
  struct {
    TScErrorCode Code;
    int Value;
    const char* Text;
  } Cases[] = {
      {seSuccess, 0, ""},
      {seInternalError, 1, "Internal Error"},
      {seInvalidInputArgs, 2, "Invalid input arguments"},
      {seWrongDataFormat, 167, "Wrong data format"},
      {seNegativeUnderflow, 149, "Value negative underflow"},
      {seValueHasNoInverse, 150, "The BigInteger value has no inverse"},
      {seInvalidBigIntegerRadix, 151, "Radix must be in following range: [2..36]"},
      {seNotPositiveExponents, 154, "Only positive exponent is allowed"},
      {seHashVerificationNotCorrespond, 98,
       "The computed hash verification does not correspond to the recieved"},
      {sePositionMoreSize, 283, "Position can not be more than Size"},
      {sePropertyNotDefined, 301, nullptr},
  };
  for (const auto& C : Cases) {
    EXPECT_EQ(int(C.Code), C.Value);
    EScError E(C.Code);
    EXPECT_EQ(E.ErrorCode, C.Code);
    // A null Text means the message is not compared at all, not that it is empty.
    if (C.Text) {
      EXPECT_EQ(E.Message(), C.Text) << C.Value;
    }
    EXPECT_EQ(E.ClassName(), "EScError");
    EXPECT_TRUE(E.Is<Exception>());
  }
}

// ScErrorCodeCount is the length of ScErrorMessages, so codes 1 to 314 must each have a non-empty
// text, while index 0 belongs to seSuccess and stays empty; a code at or past the count, such as
// 315 or 0xFFFF, gets an empty text from ScErrorMessage.
TEST(ScError, EveryCodeHasAText) {
  EXPECT_EQ(ScErrorCodeCount, 315);
  EXPECT_STREQ(ScErrorMessages[0], "");
  for (int I = 1; I < ScErrorCodeCount; ++I) {
    ASSERT_NE(ScErrorMessages[I], nullptr) << I;
    EXPECT_GT(std::strlen(ScErrorMessages[I]), 0u) << I;
  }
  EXPECT_STREQ(ScErrorMessage(TScErrorCode(315)), "");
  EXPECT_STREQ(ScErrorMessage(TScErrorCode(0xFFFF)), "");
}

// CreateMsg keeps the free text and gives code seInternalError; CreateFmt fills a catalogue
// template from its arguments in order, texts or numbers, and keeps the code passed: {"TScOIds",
// "TScExtensions"} with the seInvalidObjectClass template give "Invalid object class: TScOIds
// expected instead of TScExtensions".
TEST(ScError, CreateMsgAndCreateFmt) {
  EScError M = EScError::CreateMsg("anything at all");
  EXPECT_EQ(M.ErrorCode, seInternalError);
  EXPECT_EQ(M.Message(), "anything at all");

  EScError F = EScError::CreateFmt(ScErrorMessages[seInvalidObjectClass],
                                   {"TScOIds", "TScExtensions"}, seInvalidObjectClass);
  EXPECT_EQ(F.ErrorCode, 5);
  EXPECT_EQ(F.Message(), "Invalid object class: TScOIds expected instead of TScExtensions");
  EScError P = EScError::CreateFmt(ScErrorMessages[seInvalidPacketSize], {70000}, seInvalidPacketSize);
  EXPECT_EQ(P.Message(), "Packet size 70000 is invalid");
}

// A descendant of EScError: copied as the base class, its code not kept.
class EScAlertError : public EScError {
  AX_CLASS(EScAlertError, EScError)
 public:
  using EScError::EScError;
};

// A non-EScError class with a field of its own, used to check that a registered cloner can carry
// more than the message.
class ETestPipeError : public Exception {
  AX_CLASS(ETestPipeError, Exception)
 public:
  using Exception::Exception;
  int Extra = 0;
};

// The static_cast assumes E really is an ETestPipeError; that holds in this test because the
// function is registered only under the name ETestPipeError.
std::unique_ptr<Exception> CloneTestPipeError(const Exception& E) {
  auto R = std::make_unique<ETestPipeError>(E.Message());
  R->Extra = static_cast<const ETestPipeError&>(E).Extra;
  return R;
}

// The cases check that a null pointer gives null and that an EScError copy keeps its class and
// code. A descendant of EScError, another Exception and even a std::runtime_error come back as a
// plain Exception with the message only.
TEST(ScError, CloneScException) {
  EXPECT_EQ(CloneScException(nullptr), nullptr);

  EScError E(seBrokenKey);
  auto C = CloneScException(&E);
  ASSERT_TRUE(C);
  EXPECT_EQ(C->ClassName(), "EScError");
  EXPECT_EQ(static_cast<EScError&>(*C).ErrorCode, seBrokenKey);
  EXPECT_EQ(C->Message(), "Key is broken");
  EXPECT_EQ(E.Clone()->ErrorCode, seBrokenKey);

  EScAlertError A(seFailureAlert);
  auto CA = CloneScException(&A);
  EXPECT_EQ(CA->ClassName(), "Exception");
  EXPECT_EQ(CA->Message(), A.Message());

  EConvertError Other("bad value");
  auto CO = CloneScException(&Other);
  EXPECT_EQ(CO->ClassName(), "Exception");
  EXPECT_EQ(CO->Message(), "bad value");

  std::runtime_error Std("plain");
  EXPECT_EQ(CloneScException(&Std)->Message(), "plain");

  // While registered, the cloner takes over for that class name, so Extra survives; after
  // unregistering, the same object falls back to the plain Exception path.
  RegisterScExceptionClone("ETestPipeError", CloneTestPipeError);
  ETestPipeError T("pipe closed");
  T.Extra = 7;
  auto CT = CloneScException(&T);
  ASSERT_EQ(CT->ClassName(), "ETestPipeError");
  EXPECT_EQ(static_cast<ETestPipeError&>(*CT).Extra, 7);
  UnregisterScExceptionClone("ETestPipeError");
  EXPECT_EQ(CloneScException(&T)->ClassName(), "Exception");
}

}  // namespace
