#include "security/keys/ScKeyDerivation.h"

#include <algorithm>

#include "core/CRClasses.h"
#include "core/CREncoding.h"
#include "crypto/CRCipher.h"
#include "crypto/ScConsts.h"
#include "rtl/WipedBytes.h"
#include "security/asn1/ScASN1.h"
#include "security/asn1/ScAlgorithmSupport.h"
#include "security/asn1/ScHMAC.h"
#include "security/keys/ScDERShape.h"

namespace ax {

namespace {

void CheckKeyLength(int32_t KeyLength) {
  if (KeyLength < 0) throw EScError(seInvalidInputArgs);
}

TBytes Digest(const Ref<THashAlgorithm>& H, const TBytes& Data) {
  H->Initialize();
  return H->ComputeHash(Data);
}

struct TPrfRow {
  const char* OId;
  TScHashAlgorithm Hash;
};
const TPrfRow kPrfRows[] = {
    {"1.2.840.113549.2.7", haSHA1},       {"1.2.840.113549.2.8", haSHA2_224},
    {"1.2.840.113549.2.9", haSHA2_256},   {"1.2.840.113549.2.10", haSHA2_384},
    {"1.2.840.113549.2.11", haSHA2_512},
};

struct TPBES1Row {
  const char* OId;
  TScHashAlgorithm Hash;
  TScSymmetricAlgorithmEx Cipher;
};
const TPBES1Row kPBES1Rows[] = {
    {"1.2.840.113549.1.5.1", haMD2, sa_DES},   {"1.2.840.113549.1.5.4", haMD2, sa_RC2},
    {"1.2.840.113549.1.5.3", haMD5, sa_DES},   {"1.2.840.113549.1.5.6", haMD5, sa_RC2},
    {"1.2.840.113549.1.5.10", haSHA1, sa_DES}, {"1.2.840.113549.1.5.11", haSHA1, sa_RC2},
};

struct TPKCS12PBERow {
  const char* OId;
  TScSymmetricAlgorithmEx Cipher;
  int32_t KeyBytes;
  int32_t IVBytes;
  TCipherMode Mode;
};
const TPKCS12PBERow kPKCS12Rows[] = {
    {"1.2.840.113549.1.12.1.1", sa_RC4, 16, 0, cmECB},
    {"1.2.840.113549.1.12.1.2", sa_RC4, 5, 0, cmECB},
    {"1.2.840.113549.1.12.1.3", sa_TripleDES, 24, 8, cmCBC},
    {"1.2.840.113549.1.12.1.4", sa_TripleDES, 16, 8, cmCBC},
    {"1.2.840.113549.1.12.1.5", sa_RC2, 16, 8, cmCBC},
    {"1.2.840.113549.1.12.1.6", sa_RC2, 5, 8, cmCBC},
};

// The value of an INTEGER that must be a non-negative 31-bit number in its
// one DER form; false for any other, however many octets it has.
bool ReadSmallNumber(TScLexemInfo* L, int32_t& Value) { return ReadDERCount(L->GetAsBytes(), Value); }

// Whether PBES2 parameters open with a key derivation function other than
// PBKDF2 (scrypt, say): the function is named by the object identifier at
// the start of their first element. Parameters of no such shape name none,
// and neither does an identifier that is empty or whose last arc does not
// end.
bool NamesAnotherKdf(const TBytes& Parameters) {
  static const TBytes PBKDF2Id = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x05, 0x0C};  // 1.2.840.113549.1.5.12
  constexpr uint8_t SequenceTag = 0x30, OIdTag = 0x06;
  try {
    const TScDERShape Shape(Parameters, seBrokenKey);
    const TScDERShape::TElement Top = Shape.Read(0, Parameters.size(), 1);
    if (Top.Tag != SequenceTag || Top.Content >= Top.End) return false;
    const TScDERShape::TElement Kdf = Shape.Read(Top.Content, Top.End, 2);
    if (Kdf.Tag != SequenceTag || Kdf.Content >= Kdf.End) return false;
    const TScDERShape::TElement Id = Shape.Read(Kdf.Content, Kdf.End, 3);
    constexpr uint8_t MoreArcOctets = 0x80;
    if (Id.Tag != OIdTag || Id.Content >= Id.End || (Parameters[Id.End - 1] & MoreArcOctets)) return false;
    return !std::equal(Parameters.begin() + ptrdiff_t(Id.Content), Parameters.begin() + ptrdiff_t(Id.End),
                       PBKDF2Id.begin(), PBKDF2Id.end());
  } catch (const EScError&) {
    return false;
  }
}

Ref<TSymmetricAlgorithm> CreatePBES2Cipher(const TBytes& Parameters, const std::string& Password,
                                           int64_t* Budget) {
  TScASN1Compiler C;
  if (!C.ParseBytes(asn1_PBES2_PARAMS_DESC, Parameters)) {
    // PBKDF2 is the only key derivation function read: a file that names
    // another is encrypted in a way not supported, not broken.
    if (NamesAnotherKdf(Parameters)) throw EScError(seUnsupportedKeyEncryption);
    return nullptr;
  }
  int32_t Iterations = 0;
  if (!ReadIterationCount(C.GetLexemByName("Iters"), Iterations)) return nullptr;
  TScHashAlgorithm Prf = haSHA1;  // the default of RFC 8018
  TScLexemInfo* PrfAlgo = C.GetLexemByName("PrfAlgorithm");
  if (!PrfAlgo->GetIsNull()) {
    Prf = PBKDF2PrfOidToHash(PrfAlgo->GetAsOID());
    // A PRF of RFC 8018 or later without an HMAC here (hmacWithSHA512-224,
    // hmacWithSHA512-256, ...) names an encryption this library does not
    // support; the file need not be broken.
    if (Prf == haNone) throw EScError(seUnsupportedKeyEncryption);
  }
  // The scheme is named before its parameters are looked at: a scheme of
  // another cipher (RC2-CBC, whose parameters are a SEQUENCE) is not
  // supported, whatever its parameters look like.
  const TScSymmetricAlgorithm Cipher = CipherFactory::OidToCipher(C.GetLexemByName("Algo")->GetAsOID());
  // The IV of a CBC scheme is one block (RFC 8018 B.2): a shorter one would
  // leave the rest of the chain's start as it was, a longer one fit none.
  TScLexemInfo* IV = C.GetLexemByName("IV");
  if (IV->GetIsNull() || IV->GetDataType() != dtOctetString ||
      IV->GetSize() != CipherFactory::GetCipherIVSize(Cipher))
    return nullptr;
  const int32_t KeySize = CipherFactory::GetCipherKeySize(Cipher);
  TScLexemInfo* KeyLength = C.GetLexemByName("KeyLength");
  int32_t Length = 0;
  if (!KeyLength->GetIsNull() && (!ReadSmallNumber(KeyLength, Length) || Length != KeySize)) return nullptr;
  if (!TakeIterations(Budget, Iterations)) return nullptr;
  TBytes Key;
  TWipeOnExit KeyWipe(Key);
  TScKeyDerivationProcessor::PBKDF2(Key, Password, C.GetLexemByName("Salt")->GetAsBytes(), KeySize,
                                    Iterations, Prf);
  return CipherFactory::CreateCipher(Cipher, Key, IV->GetAsBytes());
}

Ref<TSymmetricAlgorithm> CreatePBES1Cipher(const TPBES1Row& Row, const TBytes& Parameters,
                                           const std::string& Password, int64_t* Budget) {
  TScASN1Compiler C;
  if (!C.ParseBytes(asn1_PBES1_PARAMS_DESC, Parameters)) return nullptr;
  int32_t Iterations = 0;
  if (!ReadIterationCount(C.GetLexemByName("Iters"), Iterations)) return nullptr;
  if (!TakeIterations(Budget, Iterations)) return nullptr;
  TBytes DK, Key;
  TWipeOnExit DKWipe(DK), KeyWipe(Key);
  TScKeyDerivationProcessor::BytesToKey(DK, Row.Hash, Password, C.GetLexemByName("Salt")->GetAsBytes(),
                                        16, Iterations, false);
  Ref<TSymmetricAlgorithm> Result = CipherFactory::CreateCipherEx(Row.Cipher, cmCBC);
  Key.assign(DK.begin(), DK.begin() + 8);
  Result->SetKey(Key);
  Result->SetIV(TBytes(DK.begin() + 8, DK.end()));
  return Result;
}

Ref<TSymmetricAlgorithm> CreatePKCS12Cipher(const TPKCS12PBERow& Row, const TBytes& Parameters,
                                            const std::string& Password, bool EmptyWithoutTerminator,
                                            int64_t* Budget) {
  TScASN1Compiler C;
  if (!C.ParseBytes(asn1_PKCS12_PBE_PARAMS_DESC, Parameters)) return nullptr;
  int32_t Iterations = 0;
  if (!ReadIterationCount(C.GetLexemByName("Iters"), Iterations)) return nullptr;
  // The key and the IV are two derivations.
  if (!TakeIterations(Budget, int64_t(Iterations) * (Row.IVBytes > 0 ? 2 : 1))) return nullptr;
  const TBytes Salt = C.GetLexemByName("Salt")->GetAsBytes();
  TBytes Key;
  TWipeOnExit KeyWipe(Key);
  TScKeyDerivationProcessor::PKCS12DeriveKey(Key, haSHA1, Password, Salt, kpEncKey, Iterations,
                                             Row.KeyBytes, EmptyWithoutTerminator);
  Ref<TSymmetricAlgorithm> Result = CipherFactory::CreateCipherEx(Row.Cipher, Row.Mode);
  Result->SetKey(Key);
  WipeBytes(Key);
  if (Row.IVBytes > 0) {
    TBytes IV;
    TScKeyDerivationProcessor::PKCS12DeriveKey(IV, haSHA1, Password, Salt, kpIV, Iterations,
                                               Row.IVBytes, EmptyWithoutTerminator);
    Result->SetIV(IV);
  }
  return Result;
}

}  // namespace

bool ReadDERCount(const TBytes& Content, int32_t& Value) {
  // A first octet from 80 hex makes the INTEGER negative; a leading 00
  // before an octet below 80 hex only repeats the sign, which DER forbids.
  if (Content.empty() || Content[0] >= 0x80) return false;
  if (Content.size() > 1 && Content[0] == 0 && Content[1] < 0x80) return false;
  if (Content.size() > 4) return false;
  int64_t N = 0;
  for (uint8_t B : Content) N = (N << 8) | B;
  Value = int32_t(N);
  return true;
}

bool ReadIterationCount(TScLexemInfo* L, int32_t& Iterations) {
  int32_t N = 0;
  if (!ReadSmallNumber(L, N) || !IterationCountAllowed(N)) return false;
  Iterations = N;
  return true;
}

TScHashAlgorithm PBKDF2PrfOidToHash(const std::string& OId) {
  for (const TPrfRow& R : kPrfRows)
    if (OId == R.OId) return R.Hash;
  return haNone;
}

std::string PBKDF2HashToPrfOid(TScHashAlgorithm Hash) {
  for (const TPrfRow& R : kPrfRows)
    if (Hash == R.Hash) return R.OId;
  return std::string();
}

void TScKeyDerivationProcessor::BytesToKey(TBytes& Key, TScHashAlgorithm Hash,
                                           const std::string& Password, const TBytes& Salt,
                                           int32_t KeyLength, int32_t Iterations,
                                           bool DigestAfterData) {
  CheckKeyLength(KeyLength);
  Ref<THashAlgorithm> H = CipherFactory::CreateHash(Hash);
  // The password with the salt, each block's input and each digest of the
  // chain lead to the key: every array that holds one is wiped, and made
  // large enough at once, so that none moves and leaves a copy behind.
  const size_t SaltPart = std::min<size_t>(8, Salt.size());
  TBytes D, In, T, Next;
  TWipeOnExit DWipe(D), InWipe(In), TWipe(T), NextWipe(Next);
  D.reserve(Password.size() + SaltPart);
  D.assign(Password.begin(), Password.end());
  D.insert(D.end(), Salt.begin(), Salt.begin() + std::ptrdiff_t(SaltPart));
  WipeBytes(Key);
  Key.assign(size_t(KeyLength), 0);
  size_t Filled = 0;
  bool First = true;
  while (Filled < Key.size()) {
    WipeBytes(In);
    ReserveWiped(In, D.size() + T.size());
    if (First || DigestAfterData) {
      In.insert(In.end(), D.begin(), D.end());
      if (!First) In.insert(In.end(), T.begin(), T.end());
    } else {
      In.insert(In.end(), T.begin(), T.end());
      In.insert(In.end(), D.begin(), D.end());
    }
    First = false;
    Next = Digest(H, In);
    for (int32_t i = 1; i < std::max(Iterations, 1); ++i) {
      WipeBytes(T);
      T.swap(Next);
      Next = Digest(H, T);
    }
    WipeBytes(T);
    T.swap(Next);
    size_t N = std::min(T.size(), Key.size() - Filled);
    std::copy_n(T.begin(), N, Key.begin() + std::ptrdiff_t(Filled));
    Filled += N;
  }
}

void TScKeyDerivationProcessor::PBKDF2(TBytes& Key, const std::string& Password, const TBytes& Salt,
                                       int32_t KeyLength, int32_t Iterations, TScHashAlgorithm Prf) {
  CheckKeyLength(KeyLength);
  // The iteration count is a positive integer (RFC 8018 5.2): zero or less
  // would quietly derive the key of a single iteration.
  if (Iterations < 1) throw EScError(seInvalidInputArgs);
  // The password's copy, each link of the chain and each block's sum are
  // the key or lead to it: all are wiped, however the derivation ends.
  TBytes PasswordBytes(Password.begin(), Password.end());
  TWipeOnExit PasswordWipe(PasswordBytes);
  Ref<THMAC> Mac = MakeRef<THMAC>(CipherFactory::GetHashClass(Prf), PasswordBytes);
  WipeBytes(Key);
  ReserveWiped(Key, size_t(KeyLength));
  TBytes U, Acc;
  TWipeOnExit UWipe(U), AccWipe(Acc);
  for (uint32_t Block = 1; Key.size() < size_t(KeyLength); ++Block) {
    TBytes In = Salt;
    for (int s = 24; s >= 0; s -= 8) In.push_back(uint8_t(Block >> s));
    Mac->Initialize();
    U = Mac->ComputeHash(In);
    Acc = U;
    for (int32_t j = 2; j <= Iterations; ++j) {
      Mac->Initialize();
      TBytes Next = Mac->ComputeHash(U);
      // Assigning over U would free its bytes as they are.
      WipeBytes(U);
      U.swap(Next);
      for (size_t k = 0; k < Acc.size(); ++k) Acc[k] ^= U[k];
    }
    size_t N = std::min(Acc.size(), size_t(KeyLength) - Key.size());
    Key.insert(Key.end(), Acc.begin(), Acc.begin() + std::ptrdiff_t(N));
    WipeBytes(U);
    WipeBytes(Acc);
  }
}

void TScKeyDerivationProcessor::PKCS12DeriveKey(TBytes& Key, TScHashAlgorithm Hash,
                                                const std::string& Password, const TBytes& Salt,
                                                TKeyPurpose Purpose, int32_t Iterations,
                                                int32_t KeyLength, bool EmptyWithoutTerminator) {
  if (Purpose != kpEncKey && Purpose != kpIV && Purpose != kpMacKey)
    throw ArgumentException("KeyPurpose");
  CheckKeyLength(KeyLength);
  Ref<THashAlgorithm> H = CipherFactory::CreateHash(Hash);
  const size_t U = size_t(CipherFactory::GetHashSize(Hash));
  const size_t V = U <= 32 ? 64 : 128;
  const TBytes D(V, uint8_t(Purpose));

  auto Fill = [V](const TBytes& Src) {
    TBytes Out;
    if (Src.empty()) return Out;
    Out.resize(V * ((Src.size() + V - 1) / V));
    for (size_t i = 0; i < Out.size(); ++i) Out[i] = Src[i % Src.size()];
    return Out;
  };
  // The password as a BMPString with its two-byte terminator: the UTF-16
  // units of its characters; a password that is no well-formed UTF-8 has one
  // unit for each of its bytes (the reading other writers of these files
  // give it), so that passwords differing in bytes no UTF-8 holds never
  // share a key.
  // Every array below holds the password or what the key is made of: each
  // is wiped however the derivation ends, and made large enough at once,
  // so that none moves and leaves a copy behind.
  TBytes P, Bmp, I, In, A, Next, B;
  TWipeOnExit PWipe(P), BmpWipe(Bmp), IWipe(I), InWipe(In), AWipe(A), NextWipe(Next), BWipe(B);
  if (!(Password.empty() && EmptyWithoutTerminator)) {
    if (IsWellFormedUtf8(Password)) {
      WideString W = Utf8ToUtf16(Password);
      Bmp.reserve(2 * W.size() + 2);
      for (char16_t C : W) {
        Bmp.push_back(uint8_t(C >> 8));
        Bmp.push_back(uint8_t(C));
      }
      if (!W.empty()) explicit_bzero(W.data(), W.size() * sizeof(char16_t));
    } else {
      Bmp.reserve(2 * Password.size() + 2);
      for (char C : Password) {
        Bmp.push_back(0);
        Bmp.push_back(uint8_t(C));
      }
    }
    Bmp.push_back(0);
    Bmp.push_back(0);
    P = Fill(Bmp);
  }
  const TBytes FilledSalt = Fill(Salt);
  I.reserve(FilledSalt.size() + P.size());
  I.assign(FilledSalt.begin(), FilledSalt.end());
  I.insert(I.end(), P.begin(), P.end());

  WipeBytes(Key);
  Key.assign(size_t(KeyLength), 0);
  size_t Filled = 0;
  while (Filled < Key.size()) {
    WipeBytes(In);
    ReserveWiped(In, D.size() + I.size());
    In.insert(In.end(), D.begin(), D.end());
    In.insert(In.end(), I.begin(), I.end());
    WipeBytes(A);
    A = Digest(H, In);
    for (int32_t j = 1; j < Iterations; ++j) {
      Next = Digest(H, A);
      WipeBytes(A);
      A.swap(Next);
    }
    size_t N = std::min(U, Key.size() - Filled);
    std::copy_n(A.begin(), N, Key.begin() + std::ptrdiff_t(Filled));
    Filled += N;
    if (Filled >= Key.size()) break;
    // Each v-byte block of I := (block + B + 1) mod 2^(8v), B = A repeated.
    B.resize(V);
    for (size_t k = 0; k < V; ++k) B[k] = A[k % A.size()];
    for (size_t Off = 0; Off < I.size(); Off += V) {
      unsigned Carry = 1;
      for (size_t k = V; k-- > 0;) {
        unsigned Sum = unsigned(I[Off + k]) + B[k] + Carry;
        I[Off + k] = uint8_t(Sum);
        Carry = Sum >> 8;
      }
    }
  }
}

void TScKeyDerivationProcessor::BcryptHash(TBytes& Output, const TBytes& PasswordDigest,
                                           const TBytes& SaltDigest) {
  Ref<TCipher_BlowfishLE> F = MakeRef<TCipher_BlowfishLE>();
  F->SetMode(cmECB);
  F->ExpandKeyWithSalt(PasswordDigest, SaltDigest);
  for (int i = 0; i < 64; ++i) {
    F->ExpandKey(SaltDigest);
    F->ExpandKey(PasswordDigest);
  }
  // The constant's text as big-endian words, held little-endian so that the
  // cipher reads each word's value; the words come out little-endian.
  static const char kConstant[] = "OxychromaticBlowfishSwatDynamite";
  Output.assign(kConstant, kConstant + 32);
  for (size_t w = 0; w < 32; w += 4) std::reverse(Output.begin() + std::ptrdiff_t(w), Output.begin() + std::ptrdiff_t(w + 4));
  for (int i = 0; i < 64; ++i)
    for (int Blk = 0; Blk < 4; ++Blk) F->EncryptBlock(Output.data(), 2 * Blk, 0);
}

void TScKeyDerivationProcessor::BcryptRound(TBytes& Output, const TBytes& PasswordDigest,
                                            const TBytes& Data, uint32_t Counter) {
  Ref<THashAlgorithm> H = CipherFactory::CreateHash(haSHA2_512);
  // Data is a round's output after the first round: it and its digest are
  // wiped, and the input made large enough at once.
  TBytes In, SaltDigest;
  TWipeOnExit InWipe(In), SaltDigestWipe(SaltDigest);
  In.reserve(Data.size() + 4);
  In.assign(Data.begin(), Data.end());
  if (Counter != 0)
    for (int s = 24; s >= 0; s -= 8) In.push_back(uint8_t(Counter >> s));
  SaltDigest = H->ComputeHash(In);
  BcryptHash(Output, PasswordDigest, SaltDigest);
}

void TScKeyDerivationProcessor::BcryptPbkdf(TBytes& Key, const std::string& Password,
                                            const TBytes& Salt, int32_t Rounds, int32_t KeyLength) {
  CheckKeyLength(KeyLength);
  if (Rounds < 1) throw EScError(seInvalidInputArgs);
  Ref<THashAlgorithm> H = CipherFactory::CreateHash(haSHA2_512);
  // The password's copy, its digest, each round's output and each block's
  // sum are wiped however the derivation ends.
  TBytes PasswordBytes(Password.begin(), Password.end()), PasswordDigest, Out, Data, Next;
  TWipeOnExit PasswordWipe(PasswordBytes), DigestWipe(PasswordDigest), OutWipe(Out), DataWipe(Data),
      NextWipe(Next);
  PasswordDigest = H->ComputeHash(PasswordBytes);
  WipeBytes(PasswordBytes);
  const int32_t Stride = (KeyLength + 31) / 32;
  WipeBytes(Key);
  Key.assign(size_t(KeyLength), 0);
  for (int32_t Count = 1; Count <= Stride; ++Count) {
    Out.assign(32, 0);
    WipeBytes(Data);
    Data = Salt;
    for (int32_t r = 0; r < Rounds; ++r) {
      BcryptRound(Next, PasswordDigest, Data, r == 0 ? uint32_t(Count) : 0);
      WipeBytes(Data);
      Data.swap(Next);
      for (size_t k = 0; k < 32; ++k) Out[k] ^= Data[k];
    }
    for (int32_t k = 0; k < 32; ++k) {
      int64_t Dest = int64_t(Count - 1) + int64_t(k) * Stride;
      if (Dest >= KeyLength) break;
      Key[size_t(Dest)] = Out[size_t(k)];
    }
    WipeBytes(Out);
  }
}

Ref<TSymmetricAlgorithm> TScKeyDerivationProcessor::CreatePBECipher(const std::string& AlgorithmOID,
                                                                    const TBytes& Parameters,
                                                                    const std::string& Password,
                                                                    bool EmptyWithoutTerminator,
                                                                    int64_t* IterationBudget) {
  if (AlgorithmOID == "1.2.840.113549.1.5.13")
    return CreatePBES2Cipher(Parameters, Password, IterationBudget);
  if (AlgorithmOID.compare(0, 18, "1.2.840.113549.1.5") == 0) {
    for (const TPBES1Row& R : kPBES1Rows)
      if (AlgorithmOID == R.OId) return CreatePBES1Cipher(R, Parameters, Password, IterationBudget);
    return nullptr;
  }
  if (AlgorithmOID.compare(0, 21, "1.2.840.113549.1.12.1") == 0) {
    for (const TPKCS12PBERow& R : kPKCS12Rows)
      if (AlgorithmOID == R.OId)
        return CreatePKCS12Cipher(R, Parameters, Password, EmptyWithoutTerminator, IterationBudget);
    return nullptr;
  }
  return nullptr;
}

bool TScKeyDerivationProcessor::IsPBEAlgorithm(const std::string& AlgorithmOID) {
  if (AlgorithmOID == "1.2.840.113549.1.5.13") return true;
  for (const TPBES1Row& R : kPBES1Rows)
    if (AlgorithmOID == R.OId) return true;
  for (const TPKCS12PBERow& R : kPKCS12Rows)
    if (AlgorithmOID == R.OId) return true;
  return false;
}

void TScKeyDerivationProcessor::MGF1(TBytes& Mask, const TBytes& Seed, int32_t MaskLength,
                                     TScHashAlgorithm Hash) {
  CheckKeyLength(MaskLength);
  Ref<THashAlgorithm> H = CipherFactory::CreateHash(Hash);
  Mask.clear();
  Mask.reserve(size_t(MaskLength));
  for (uint32_t Counter = 0; Mask.size() < size_t(MaskLength); ++Counter) {
    TBytes In = Seed;
    for (int s = 24; s >= 0; s -= 8) In.push_back(uint8_t(Counter >> s));
    TBytes T = Digest(H, In);
    size_t N = std::min(T.size(), size_t(MaskLength) - Mask.size());
    Mask.insert(Mask.end(), T.begin(), T.begin() + std::ptrdiff_t(N));
  }
}

}  // namespace ax
