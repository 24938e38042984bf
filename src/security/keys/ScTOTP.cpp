#include "security/keys/ScTOTP.h"

#include <cctype>

#include "crypto/ScConsts.h"
#include "rtl/WipedBytes.h"
#include "security/asn1/ScAlgorithmSupport.h"
#include "security/asn1/ScHMAC.h"

namespace ax {

namespace {
const int32_t kPowersOfTen[] = {1,      10,      100,      1000,      10000,
                                100000, 1000000, 10000000, 100000000, 1000000000};
}  // namespace

int32_t TTOTPToken::GenerateCode(const std::string& Secret, int32_t Period, int32_t Digits,
                                 TScHashAlgorithm HashAlgorithm) {
  return GenerateCodeAt(Secret, Period, Digits, HashAlgorithm, GetUTCUnixTime());
}

int32_t TTOTPToken::GenerateCodeAt(const std::string& Secret, int32_t Period, int32_t Digits,
                                   TScHashAlgorithm HashAlgorithm, int64_t UnixTime) {
  // A period of zero would divide by zero and a negative one would count
  // time backwards: neither names a time step.
  if (Digits < 0 || Digits > 9 || Period < 1) throw EScError(seInvalidInputArgs);

  // Authenticator apps show and accept secrets in lower case too; the Base32
  // alphabet is upper case, so letters are folded before decoding.
  // The folded text and the key it decodes to are the secret itself: both
  // are wiped however the computation ends.
  TBytes Text(Secret.begin(), Secret.end());
  TWipeOnExit TextWipe(Text);
  for (uint8_t& C : Text) C = uint8_t(std::toupper(C));
  TBytes Key = TBase32::Decode(Text);
  TWipeOnExit KeyWipe(Key);
  // Characters outside the alphabet (blanks, dashes) are passed over; a
  // secret with none inside it gives no key at all, and the codes of the
  // empty key are anyone's to compute.
  if (Key.empty()) throw EScError(seInvalidInputArgs);

  uint64_t Counter = uint64_t(UnixTime / Period);
  TBytes Message(8);
  for (int i = 7; i >= 0; --i) {
    Message[size_t(i)] = uint8_t(Counter);
    Counter >>= 8;
  }
  Ref<THMAC> Mac = MakeRef<THMAC>(CipherFactory::GetHashClass(HashAlgorithm), Key);
  TBytes Digest = Mac->ComputeHash(Message);
  // Dynamic truncation reads four bytes from an offset of up to 15: digests
  // shorter than 19 bytes (MD4, MD5) would be read past their end.
  if (Digest.size() < 19) throw EScError(seInvalidHashAlgorithm);

  size_t Offset = Digest.back() & 0x0F;
  uint32_t Value = (uint32_t(Digest[Offset] & 0x7F) << 24) | (uint32_t(Digest[Offset + 1]) << 16) |
                   (uint32_t(Digest[Offset + 2]) << 8) | uint32_t(Digest[Offset + 3]);
  return int32_t(Value % uint32_t(kPowersOfTen[Digits]));
}

}  // namespace ax
