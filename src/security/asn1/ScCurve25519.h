// Curve25519: X25519 key agreement (RFC 7748) and Ed25519 signatures
// (RFC 8032, pure). Arithmetic on secrets runs in constant time: field
// arithmetic modulo 2^255 - 19, the Montgomery ladder, fixed-base
// multiplication with constant-time table selection and scalar arithmetic
// modulo the group order.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "rtl/Classes.h"
#include "security/asn1/ScECCryptography.h"

namespace ax {

// Exactly 32 bytes: an X25519 scalar before clamping or an Ed25519 seed.
class T32BytesField : public TPersistent {
  AX_CLASS(T32BytesField, TPersistent)
 public:
  T32BytesField() = default;
  // The first 32 bytes of Data; zero when Data is shorter.
  explicit T32BytesField(const TBytes& Data);
  void Assign(const TPersistent* Source) override;
  void GetBytes(TBytes& Data) const { Data.assign(Bytes.begin(), Bytes.end()); }
  bool IsEqual(const T32BytesField& Other) const { return Bytes == Other.Bytes; }

  std::array<uint8_t, 32> Bytes{};
};

// An X25519 u-coordinate (little-endian) or an Ed25519 public key.
class TScECPointX25519 : public TScCustomECPoint {
  AX_CLASS(TScECPointX25519, TScCustomECPoint)
 public:
  void Assign(const TScCustomECPoint* Source) override;
  bool IsEqual(const TScCustomECPoint* Other) const override;
  std::array<uint8_t, 32> Bytes{};
};

class TScECCryptographyX25519 : public TScCustomECCryptography {
  AX_CLASS(TScECCryptographyX25519, TScCustomECCryptography)
 public:
  enum : uint8_t { mdX25519 = 0, mdEd25519 = 1 };

  TScECCryptographyX25519() { Size = 32; }
  explicit TScECCryptographyX25519(const TScECParameters& Params) { (void)Params; Size = 32; }

  int32_t GetBitCount() const override { return 8 * Size; }
  void Assign(const TScCustomECCryptography* Source) override;
  bool IsEqual(const TScCustomECCryptography* Other) const override;
  // X25519 (Scalar, Point); the scalar is the low 32 bytes of the integer
  // read little-endian from a T32BytesField.
  std::unique_ptr<TScCustomECPoint> MulPoint(const TScCustomECPoint* Point,
                                             const TBigInteger& Scalar) override;
  std::unique_ptr<TScCustomECPoint> MulPoint(const TScCustomECPoint* Point,
                                             const T32BytesField& Scalar);
  // Exactly 32 bytes, taken as they are.
  std::unique_ptr<TScCustomECPoint> DecodePoint(const TBytes& Buffer, int32_t Offset,
                                                int32_t Count) override;
  void EncodePoint(TBytes& Data, const TScCustomECPoint* Point) override;
  // The private value goes to Data.PrivateSeed.
  void GenerateKeyPair(TScECData& Data, IScRandom* Random) override;
  std::unique_ptr<TScECPointX25519> PublicKeyFromPrivate(const T32BytesField& PrivateKey) const;
  // Big-integer private values are not Curve25519 keys: seInvalidInputArgs.
  void Sign(TBytes& Signature, const TBytes& Hash, const TBigInteger& PrivateKey,
            IScRandom* Random = nullptr) override;
  // Ed25519 of Message. A public key not derived from the private key is refused with
  // seInvalidInputArgs (signing with it would reveal the key).
  void Sign(TBytes& Signature, const TBytes& Message, const T32BytesField& Seed,
            const TScCustomECPoint* PublicKey);
  // False for a signature of the wrong length, S not below the group
  // order, a public key that does not decode, or a signature that does
  // not match.
  bool Verify(const TBytes& Message, const TBytes& Signature, const TScCustomECPoint* PublicKey) override;

  uint8_t Mode = mdX25519;
};

// The raw functions.
void X25519(uint8_t Out[32], const uint8_t Scalar[32], const uint8_t U[32]);
// The instructions X25519 takes as the switches stand, for reports:
// "BMI2+ADX" (a field of four 64-bit limbs with mulx/adcx/adox, where the
// processor has them and PublicKeyFastPaths() is on) or "portable" (five
// 51-bit limbs). Both give the same results.
const char* X25519CodePath();

// The field arithmetic under X25519, modulo p = 2^255 - 19, so that tests
// can compare its two codes at the ends of their ranges: Op of the 256-bit
// little-endian numbers A and B (MulA24: A * 121666 + B; Sqr and Invert
// read A only; the inverse of 0 is 0), the result written below p.
// Processor: the four-limb code, which takes any A and B below 2^256; false
// where the processor lacks mulx/adx. Otherwise the five-limb code, which
// ignores bit 255 of its inputs as X25519 does.
enum class TX25519FieldOp { Mul, Sqr, Add, Sub, MulA24, Invert };
bool X25519FieldOp(uint8_t Out[32], TX25519FieldOp Op, const uint8_t A[32], const uint8_t B[32],
                   bool Processor);
void Ed25519PublicKey(uint8_t Out[32], const uint8_t Seed[32]);
void Ed25519Sign(uint8_t Signature[64], const uint8_t* Message, size_t Length, const uint8_t Seed[32],
                 const uint8_t PublicKey[32]);
bool Ed25519Verify(const uint8_t* Message, size_t Length, const uint8_t Signature[64],
                   const uint8_t PublicKey[32]);
// Whether PublicKey is an Ed25519 public key that a key pair can have: it
// decodes to a point of the curve, and that point is not one of the eight
// of small order (which no seed gives, and under which anyone can make a
// signature verify).
bool Ed25519PublicKeyHasLargeOrder(const uint8_t PublicKey[32]);
// Whether U (read as X25519 reads it) is the u-coordinate of a point of
// large order on the curve or its twist: a multiple of 8 of it is not the
// point at zero, as it is for u = 0, 1, p - 1 and the others of small order.
bool X25519PublicKeyHasLargeOrder(const uint8_t U[32]);

}  // namespace ax
