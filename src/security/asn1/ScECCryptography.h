// Elliptic-curve arithmetic over prime fields (Jacobian coordinates) and
// binary fields (López-Dahab or affine), scalar multiplication by the
// width-5 non-adjacent form, point encoding, key pairs, ECDSA and ECDH.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "crypto/CRBigInteger.h"
#include "crypto/CRRandom.h"
#include "rtl/Object.h"
#include "security/asn1/ScCipherSuites.h"

namespace ax {

class TScCustomECPoint : public TObject {
  AX_CLASS(TScCustomECPoint, TObject)
 public:
  virtual void Assign(const TScCustomECPoint* Source) = 0;
  virtual bool IsEqual(const TScCustomECPoint* Other) const = 0;
};

// Z = 0 is the point at infinity, Z = 1 an affine point; other values are
// projective.
class TScECPointBI : public TScCustomECPoint {
  AX_CLASS(TScECPointBI, TScCustomECPoint)
 public:
  TScECPointBI() = default;
  TScECPointBI(const TBigInteger& AX, const TBigInteger& AY, const TBigInteger& AZ)
      : X(AX), Y(AY), Z(AZ) {}
  void Assign(const TScCustomECPoint* Source) override;
  bool IsEqual(const TScCustomECPoint* Other) const override;
  bool IsInfinity() const { return Z.IsZero(); }

  TBigInteger X;
  TBigInteger Y;
  TBigInteger Z;
};

class TScCustomECCryptography;
class TBinaryCurveField;
struct TMontField;
struct TMontBaseTable;
enum class TECFieldCode;

// The widest field a curve here may have, in bits of the prime or degree of
// the binary field: sect571's. The fixed-width arithmetic holds values of up
// to 576 bits, the order of such a field (at most one bit wider) included.
constexpr int32_t kMaxECFieldBits = 571;
// Miller-Rabin rounds of the primality test on a declared order.
constexpr int32_t kOrderPrimalityRounds = 32;

// The key record: curve, public point and private value.
struct TScECData {
  TScECName ECName = secp256r1;
  std::unique_ptr<TScCustomECCryptography> Crypto;
  std::unique_ptr<TScCustomECPoint> PublicPoint;
  TBigInteger PrivateKey;
  TBytes PrivateSeed;  // the 32 private bytes of a Curve25519 key
};

class TScCustomECCryptography : public TObject {
  AX_CLASS(TScCustomECCryptography, TObject)
 public:
  TScCustomECCryptography() = default;
  explicit TScCustomECCryptography(const TScECParameters& Params)
      : Named(true), Size(Params.Size) {}

  virtual int32_t GetBitCount() const = 0;
  // Copies Named and Size; another class raises EConvertError.
  virtual void Assign(const TScCustomECCryptography* Source);
  virtual bool IsEqual(const TScCustomECCryptography* Other) const = 0;
  // An affine result; a multiple at infinity raises sePointInfinitive.
  virtual std::unique_ptr<TScCustomECPoint> MulPoint(const TScCustomECPoint* Point,
                                                     const TBigInteger& Scalar) = 0;
  // Uncompressed points only; anything else raises seWrongECPointFormat.
  virtual std::unique_ptr<TScCustomECPoint> DecodePoint(const TBytes& Buffer, int32_t Offset,
                                                        int32_t Count) = 0;
  virtual void EncodePoint(TBytes& Data, const TScCustomECPoint* Point) = 0;
  // A private value uniform in 1 .. N - 1 and its public point. Random may
  // be null: the operating system's generator is used then.
  virtual void GenerateKeyPair(TScECData& Data, IScRandom* Random) = 0;
  // ECDSA; the signature is DER (or two SSH mpints in the SSH form).
  virtual void Sign(TBytes& Signature, const TBytes& Hash, const TBigInteger& PrivateKey,
                    IScRandom* Random = nullptr) = 0;
  // False for a signature that does not verify or is not in strict form.
  virtual bool Verify(const TBytes& Hash, const TBytes& Signature,
                      const TScCustomECPoint* PublicKey) = 0;

  // Value as Size big-endian bytes (a longer value is not cut).
  void IntegerToBytes(TBytes& Data, const TBigInteger& Value) const;

  bool Named = false;
  int32_t Size = 0;
  bool SSHForm = false;
};

class TScECCryptographyBI : public TScCustomECCryptography {
  AX_CLASS(TScECCryptographyBI, TScCustomECCryptography)
 public:
  TScECCryptographyBI() = default;
  explicit TScECCryptographyBI(const TScECParameters& Params);

  int32_t GetBitCount() const override { return P.BitCount(); }
  void Assign(const TScCustomECCryptography* Source) override;
  bool IsEqual(const TScCustomECCryptography* Other) const override;
  std::unique_ptr<TScCustomECPoint> MulPoint(const TScCustomECPoint* Point,
                                             const TBigInteger& Scalar) override;
  std::unique_ptr<TScCustomECPoint> DecodePoint(const TBytes& Buffer, int32_t Offset,
                                                int32_t Count) override;
  void EncodePoint(TBytes& Data, const TScCustomECPoint* Point) override;
  void GenerateKeyPair(TScECData& Data, IScRandom* Random) override;
  void Sign(TBytes& Signature, const TBytes& Hash, const TBigInteger& PrivateKey,
            IScRandom* Random = nullptr) override;
  bool Verify(const TBytes& Hash, const TBytes& Signature, const TScCustomECPoint* PublicKey) override;

  virtual void NegatePoint(TScECPointBI& Point) = 0;
  virtual void AddPoints(const TScECPointBI& P1, const TScECPointBI& P2, TScECPointBI& R) = 0;
  virtual void DoublePoint(const TScECPointBI& P1, TScECPointBI& R) = 0;
  // To affine coordinates; the point at infinity raises sePointInfinitive.
  virtual void NormalizePoint(TScECPointBI& Point) = 0;
  virtual bool NeedsNormalization() const { return false; }
  virtual bool IsOnCurve(const TScECPointBI& Point) = 0;
  virtual void Prepare() = 0;

  // Refuses (seWrongEllipticCurvesParameters) parameters that no curve can
  // have or that the arithmetic here does not take; for parameters read from
  // a key or a certificate, before Prepare: a field wider than
  // kMaxECFieldBits, a prime field whose modulus is even or below 5, a binary
  // field whose polynomial has other than three or five terms, A or B outside
  // the field, and an order N that a field of q elements cannot give: above
  // q + 1 + 2 sqrt(q) (Hasse's bound on the number of points), or at most
  // 4 sqrt(q) (the cofactor is then not fixed by N, and a verification
  // would look for its x among q / N candidates), or that is not prime.
  void CheckParameters() const;
  // Whether the curve has points outside the subgroup of G (its cofactor is
  // above 1: N is below the least number of points the field allows, or the
  // parameters say so); DecodePoint then refuses a point whose order does
  // not divide N. Set by Prepare.
  bool HasCofactor() const { return HasCofactor_; }

  // A value uniform in 1 .. N - 1 (rejection sampling).
  TBigInteger RandomScalar(IScRandom* Random) const;
  // The same value as big-endian bytes of N's byte length, drawn and
  // checked in a time that does not follow it (the caller wipes it).
  TBytes RandomScalarBytes(IScRandom* Random) const;
  // The hash as an integer of at most the bit length of N (its leftmost bits).
  TBigInteger HashToInteger(const TBytes& Hash) const;
  // The width-W non-adjacent form (W from 2 to 8), least significant digit
  // first: digits zero or odd and below 2^(W-1) in size.
  static std::vector<int8_t> WNAF(const TBigInteger& K, int Width = 5);

  // V^-1 modulo the order N.
  TBigInteger InverseModN(const TBigInteger& V) const;
  // Whether the x coordinate of U1 * G + U2 * Q, reduced modulo N, is R
  // (false when the sum is the point at infinity): the last step of
  // verifying a signature. Every input is public; the time may depend on
  // them.
  virtual bool CombinationMatches(const TBigInteger& U1, const TScECPointBI& Q, const TBigInteger& U2,
                                  const TBigInteger& R);
  // The signature (R, S) for the secret nonce K, the hash's integer E and
  // the private key D, when the curve has a way faster than MulPoint and
  // big-integer steps (false otherwise, R and S untouched). R may come out
  // zero: the caller then takes another nonce. Requires: K is a value of
  // 1 .. N - 1 as big-endian bytes of N's byte length (RandomScalarBytes),
  // so that no step follows its length.
  virtual bool SignatureOf(const TBytes& /*K*/, const TBigInteger& /*E*/, const TBigInteger& /*D*/,
                           TBigInteger& /*R*/, TBigInteger& /*S*/) {
    return false;
  }

  TBigInteger P;
  TBigInteger A;
  TBigInteger B;
  TBigInteger N;
  TScECPointBI G;
  TBytes Seed;
  // The cofactor the parameters give, when they give one.
  std::optional<int32_t> Cofactor;

 protected:
  // q, the number of elements of the field.
  virtual TBigInteger FieldElements() const = 0;
  // The part of CheckParameters that is the field's own (its size, A, B).
  virtual void CheckField() const = 0;
  // Sets HasCofactor_ and OrderField_ (in the Code given) from N: the part
  // of Prepare that both fields share.
  void PrepareOrder(TECFieldCode Code);
  // Whether N * Point is the point at infinity.
  bool OrderDividesN(const TScECPointBI& Point);

  std::shared_ptr<const TMontField> OrderField_;  // N's arithmetic, made by Prepare (null for an even N)
  bool HasCofactor_ = false;
};

class TScECCryptographyFp : public TScECCryptographyBI {
  AX_CLASS(TScECCryptographyFp, TScECCryptographyBI)
 public:
  using TScECCryptographyBI::TScECCryptographyBI;
  // The same computation as the base, in fixed-width Montgomery arithmetic.
  std::unique_ptr<TScCustomECPoint> MulPoint(const TScCustomECPoint* Point,
                                             const TBigInteger& Scalar) override;
  void NegatePoint(TScECPointBI& Point) override;
  void AddPoints(const TScECPointBI& P1, const TScECPointBI& P2, TScECPointBI& R) override;
  void DoublePoint(const TScECPointBI& P1, TScECPointBI& R) override;
  void NormalizePoint(TScECPointBI& Point) override;
  bool IsOnCurve(const TScECPointBI& Point) override;
  void Prepare() override;
  // By one pass over the width-5 forms of both multipliers.
  bool CombinationMatches(const TBigInteger& U1, const TScECPointBI& Q, const TBigInteger& U2,
                          const TBigInteger& R) override;
  // P-256 from the comb, the inversions of Z and of K run side by side.
  bool SignatureOf(const TBytes& K, const TBigInteger& E, const TBigInteger& D, TBigInteger& R,
                   TBigInteger& S) override;

 protected:
  TBigInteger FieldElements() const override { return P; }
  void CheckField() const override;

 private:
  TBigInteger Mul(const TBigInteger& X, const TBigInteger& Y) const { return X.ModMul(Y, P); }
  TBigInteger Sub(const TBigInteger& X, const TBigInteger& Y) const;
  TBigInteger AddMod(const TBigInteger& X, const TBigInteger& Y) const;
  std::shared_ptr<const TMontField> Field_;  // made by Prepare from P
  std::shared_ptr<const TMontBaseTable> BaseTable_;  // multiples of G, made on first use
  std::mutex BaseTableLock_;
};

class TScECCryptographyF2m : public TScECCryptographyBI {
  AX_CLASS(TScECCryptographyF2m, TScECCryptographyBI)
 public:
  using TScECCryptographyBI::TScECCryptographyBI;
  // By the x-only ladder in fixed-width arithmetic where the field has it
  // and the point is on the curve; otherwise as the base.
  std::unique_ptr<TScCustomECPoint> MulPoint(const TScCustomECPoint* Point,
                                             const TBigInteger& Scalar) override;
  void NegatePoint(TScECPointBI& Point) override;
  void AddPoints(const TScECPointBI& P1, const TScECPointBI& P2, TScECPointBI& R) override;
  void DoublePoint(const TScECPointBI& P1, TScECPointBI& R) override;
  void NormalizePoint(TScECPointBI& Point) override;
  bool NeedsNormalization() const override { return true; }
  bool IsOnCurve(const TScECPointBI& Point) override;
  void Prepare() override;

 protected:
  TBigInteger FieldElements() const override;
  void CheckField() const override;

 private:
  bool LopezDahab() const { return ABits_ <= 1; }
  TBigInteger Mul(const TBigInteger& X, const TBigInteger& Y) const { return X.PolyMulMod(Y, P); }
  TBigInteger Sqr(const TBigInteger& X) const { return X.PolySquareMod(P); }
  int32_t ABits_ = 0;
  std::shared_ptr<const TBinaryCurveField> Field_;  // made by Prepare, null without a fixed-width form
};

// Which code the Montgomery arithmetic of a prime field (or of a curve's
// order) takes: General, the word-by-word reduction whatever the modulus;
// Dedicated, besides it the prime's own reduction where it has one
// (P-256); Processor, besides both the mulx/adx instructions for four-limb
// moduli where the processor has them (ECFieldProcessorCode). Curves take
// Processor, or General when PublicKeyFastPaths() is off.
enum class TECFieldCode { General, Dedicated, Processor };
bool ECFieldProcessorCode();
// Whether prime curves prepared from now on may take the Processor code
// (true, the default) or stop at the Dedicated one, so that tests can run
// whole curves on the code a processor without mulx/adx takes; returns the
// previous setting.
bool SetECFieldProcessorCode(bool On);

// The Montgomery arithmetic of the 256-bit moduli, so that tests can
// compare the codes above: A * B mod Prime, a squaring when A equals B, and
// A^-1 mod Prime (Fermat: Prime must be prime), for 0 <= A, B < Prime;
// other input raises seInvalidInputArgs.
TBigInteger ECFieldProduct(const TBigInteger& Prime, TECFieldCode Code, const TBigInteger& A, const TBigInteger& B);
TBigInteger ECFieldInverse(const TBigInteger& Prime, TECFieldCode Code, const TBigInteger& A);

// The curve object of a named curve of the table.
std::unique_ptr<TScECCryptographyBI> CreateECCryptography(TScECName Name);

}  // namespace ax
