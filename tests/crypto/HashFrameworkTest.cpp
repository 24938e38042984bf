// The calling convention shared by every digest (one-shot, incremental,
// mixed, State, Initialize), class references, BLAKE2b's length and key,
// the 64-bit message length of the 64-byte-block family, and the byte-order
// and buffer helpers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>

#if __has_include(<valgrind/memcheck.h>)
#include <valgrind/memcheck.h>
#define AX_HAVE_MEMCHECK 1
#endif

#include "common/TestTools.h"
#include "crypto/CRCryptoUtils.h"
#include "crypto/CRHash.h"
#include "rtl/Exceptions.h"

namespace {

using namespace ax;

TBytes B(const std::string& S) { return TBytes(S.begin(), S.end()); }

using testtools::HexOf;

const THashAlgorithmClass kAll[] = {
    HashClassOf<THash_MD2>(),      HashClassOf<THash_MD4>(),
    HashClassOf<THash_MD5>(),      HashClassOf<THash_SHA1>(),
    HashClassOf<THash_SHA2_224>(), HashClassOf<THash_SHA2_256>(),
    HashClassOf<THash_SHA2_384>(), HashClassOf<THash_SHA2_512>(),
    HashClassOf<THash_Blake2b>()};

TEST(HashFramework, ClassReferencesAnswerSizesAndCreateReadyObjects) {
  const int32_t Sizes[] = {16, 16, 16, 20, 28, 32, 48, 64, 64};
  const char* Names[] = {"THash_MD2",      "THash_MD4",      "THash_MD5",
                         "THash_SHA1",     "THash_SHA2_224", "THash_SHA2_256",
                         "THash_SHA2_384", "THash_SHA2_512", "THash_Blake2b"};
  for (size_t I = 0; I < std::size(kAll); ++I) {
    EXPECT_EQ(kAll[I].HashSize(), Sizes[I]);
    EXPECT_STREQ(kAll[I].ClassName(), Names[I]);
    Ref<THashAlgorithm> H = kAll[I].Create();
    EXPECT_EQ(H->ClassName(), Names[I]);
    EXPECT_EQ(H->GetHashSize(), Sizes[I]);
    EXPECT_TRUE(H->Is<THashAlgorithm>());
    // A fresh object hashes the empty message to a digest of its size.
    EXPECT_EQ(H->ComputeHash(TBytes()).size(), static_cast<size_t>(Sizes[I]));
  }
  EXPECT_TRUE(MakeRef<THash_SHA2_224>()->Is<THash_SHA2_256>());
  EXPECT_TRUE(MakeRef<THash_MD5>()->Is<THash_MD4>());
  EXPECT_TRUE(MakeRef<THash_SHA1>()->Is<THash_SHA>());
  EXPECT_EQ(THashAlgorithm::HashSize(), 0);
}

TEST(HashFramework, CallingConventionOnEveryClass) {
  const TBytes A = B("The quick brown fox jumps over the lazy dog, twice over "
                     "and then some more so that several blocks are needed ..."),
               C = B("and the tail"), AC = [&] {
                 TBytes R = A;
                 R.insert(R.end(), C.begin(), C.end());
                 return R;
               }();
  for (const auto& Cls : kAll) {
    SCOPED_TRACE(Cls.ClassName());
    Ref<THashAlgorithm> H = Cls.Create();
    const TBytes Whole = H->ComputeHash(AC);
    // Repeatable on one object; the returned digest is a copy.
    TBytes First = H->ComputeHash(AC);
    EXPECT_EQ(H->ComputeHash(AC), Whole);
    EXPECT_EQ(First, Whole);
    // TransformBlock then TransformFinalBlock.
    H->TransformBlock(A, 0, static_cast<int32_t>(A.size()));
    EXPECT_EQ(H->State, 1);
    H->TransformFinalBlock(C, 0, static_cast<int32_t>(C.size()));
    EXPECT_EQ(H->State, 0);
    EXPECT_EQ(H->Hash, Whole);
    // After a final block, Initialize and the same data give the same digest.
    H->Initialize();
    H->TransformBlock(AC, 0, static_cast<int32_t>(AC.size()));
    H->TransformFinalBytes(TBytes(), 0);
    EXPECT_EQ(H->Hash, Whole);
    // Data absorbed and not finished belongs to the next ComputeHash, which
    // leaves State alone.
    H->Initialize();
    H->TransformBlock(A, 0, static_cast<int32_t>(A.size()));
    EXPECT_EQ(H->ComputeHash(C), Whole);
    EXPECT_EQ(H->State, 1);
    // ...and ComputeHash leaves the object initialised.
    EXPECT_EQ(H->ComputeHashRange(AC, 0, static_cast<int32_t>(AC.size())), Whole);
    // Through the interface.
    IHashTransform* I = H.Get();
    EXPECT_EQ(I->ComputeHash(AC), Whole);
    EXPECT_EQ(I->GetHashSize(), Cls.HashSize());
    // Negative and zero counts absorb nothing.
    H->TransformBlock(A, 0, -5);
    H->TransformBlock(TBytes(), 0, 10);
    EXPECT_EQ(H->ComputeHash(AC), Whole);
  }
}

TEST(HashFramework, TransformBlockCopy) {
  auto H = MakeRef<THash_SHA2_256>();
  TBytes In = B("0123456789abcdef");
  TBytes Out(20, 0);
  EXPECT_EQ(H->TransformBlockCopy(In, 2, 10, Out, 5), 10);
  EXPECT_EQ(std::string(Out.begin() + 5, Out.begin() + 15), "23456789ab");
  EXPECT_EQ(Out[4], 0);
  EXPECT_EQ(Out[15], 0);
  // Same array, same offset: nothing moves.
  TBytes Same = In;
  EXPECT_EQ(H->TransformBlockCopy(Same, 3, 6, Same, 3), 6);
  EXPECT_EQ(Same, In);
  // Same array, overlapping target.
  EXPECT_EQ(H->TransformBlockCopy(Same, 0, 8, Same, 2), 8);
  EXPECT_EQ(std::string(Same.begin(), Same.end()), "0101234567abcdef");
  H->TransformFinalBlock(TBytes(), 0, 0);
  auto Ref2 = MakeRef<THash_SHA2_256>();
  Ref2->TransformBlock(In, 2, 10);
  Ref2->TransformBlock(In, 3, 6);
  Ref2->TransformFinalBlock(In, 0, 8);
  EXPECT_EQ(H->Hash, Ref2->Hash);
  // An output range outside the array is refused.
  TBytes Small(4);
  EXPECT_THROW(H->TransformBlockCopy(In, 0, 8, Small, 0), Exception);
}

TEST(HashFramework, RangesOutsideTheArrayAreRefused) {
  for (const auto& Cls : kAll) {
    Ref<THashAlgorithm> H = Cls.Create();
    TBytes D(10, 1);
    EXPECT_THROW(H->ComputeHashRange(D, 5, 6), Exception) << Cls.ClassName();
    EXPECT_THROW(H->TransformBlock(D, -1, 2), Exception) << Cls.ClassName();
    EXPECT_THROW(H->TransformBlock(D, 11, 1), Exception) << Cls.ClassName();
    try {
      H->TransformBlock(D, 2147483647, 2147483647);
      ADD_FAILURE() << "no error";
    } catch (const Exception& E) {
      EXPECT_EQ(E.Message(), "Invalid input arguments");
    }
  }
}

TEST(HashFramework, Blake2bLengthAndKey) {
  auto H = MakeRef<THash_Blake2b>();
  // RFC 7693 appendix A: BLAKE2b-512("abc").
  EXPECT_EQ(HexOf(H->ComputeHash(B("abc"))),
            "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d1"
            "7d87c5392aab792dc252d5de4533cc9518d38aa8dbf1925ab92386edd4009923");
  H->SetHashSize(32);
  EXPECT_EQ(H->ComputeHash(B("abc")).size(), 32u);
  EXPECT_EQ(H->GetHashSize(), 64);
  // The length persists across ComputeHash; the key does not.
  TBytes Key(64);
  for (size_t I = 0; I < Key.size(); ++I) Key[I] = static_cast<uint8_t>(I);
  H->SetKey(Key);
  const TBytes Keyed = H->ComputeHash(TBytes());
  EXPECT_EQ(Keyed.size(), 32u);
  EXPECT_NE(H->ComputeHash(TBytes()), Keyed);
  // An empty key leaves the object unkeyed.
  H->SetKey(TBytes());
  EXPECT_EQ(H->ComputeHash(TBytes()), H->ComputeHash(TBytes()));
  // 65 bytes of key, and lengths outside 1..64, are refused.
  try {
    H->SetKey(TBytes(65, 1));
    ADD_FAILURE() << "a 65-byte key was taken";
  } catch (const Exception& E) {
    EXPECT_EQ(E.Message(), "Invalid input arguments");
    EXPECT_EQ(E.ClassName(), "Exception");
  }
  EXPECT_THROW(H->SetHashSize(0), Exception);
  EXPECT_THROW(H->SetHashSize(65), Exception);
  EXPECT_THROW(H->SetHashSize(-1), Exception);
  EXPECT_EQ(H->ComputeHash(TBytes()).size(), 32u);
}

// Observes the last block handed to the compression function and lets the
// test start from a large byte count, so the length field of messages of
// 4 GiB and more can be checked without hashing that much.
template <class Base>
class TLengthProbe : public Base {
 public:
  uint8_t Last[64]{};
  void SetByteCount(uint64_t N) { this->FCount = N; }

 protected:
  void ProcessBlock(const uint8_t* Block) override {
    std::memcpy(Last, Block, 64);
    Base::ProcessBlock(Block);
  }
};

TEST(HashFramework, MessageLengthsCountIn64Bits) {
  const uint64_t Counts[] = {0xFFFFFFFFull, 0x100000000ull, 0x123456789ull,
                             0x1FFFFFFFFFFFFFFFull};
  for (uint64_t N : Counts) {
    SCOPED_TRACE(N);
    const uint64_t Bits = N << 3;
    {
      auto H = MakeRef<TLengthProbe<THash_MD5>>();
      H->SetByteCount(N - N % 64);
      H->TransformFinalBlock(TBytes(N % 64 ? N % 64 : 1, 0), 0,
                             static_cast<int32_t>(N % 64));
      uint64_t Field;
      std::memcpy(&Field, H->Last + 56, 8);
      EXPECT_EQ(Field, Bits);  // little-endian
    }
    for (int Kind = 0; Kind < 2; ++Kind) {
      TBytes Tail(N % 64 ? N % 64 : 1, 0);
      uint8_t Last[64];
      if (Kind == 0) {
        auto H = MakeRef<TLengthProbe<THash_SHA1>>();
        H->SetByteCount(N - N % 64);
        H->TransformFinalBlock(Tail, 0, static_cast<int32_t>(N % 64));
        std::memcpy(Last, H->Last, 64);
      } else {
        auto H = MakeRef<TLengthProbe<THash_SHA2_256>>();
        H->SetByteCount(N - N % 64);
        H->TransformFinalBlock(Tail, 0, static_cast<int32_t>(N % 64));
        std::memcpy(Last, H->Last, 64);
      }
      EXPECT_EQ(ReadUInt64BE(Last, 56), Bits);  // big-endian
    }
  }
}

// ------------------------------------------------------------ helpers

// The secret-length finish gives the digest of the same message hashed
// plainly, for every length inside the window and every way the bytes
// already absorbed leave the last block filled (so the marker and the length
// field fall in every place, and into an extra block); a length above the
// window counts as the window. Digests without that path refuse it.
TEST(HashFramework, SecretLengthFinishMatchesThePlainDigest) {
  const THashAlgorithmClass Classes[] = {HashClassOf<THash_MD5>(),      HashClassOf<THash_SHA1>(),
                                         HashClassOf<THash_SHA2_224>(), HashClassOf<THash_SHA2_256>(),
                                         HashClassOf<THash_SHA2_384>(), HashClassOf<THash_SHA2_512>()};
  TBytes Data(600);
  for (size_t I = 0; I < Data.size(); ++I) Data[I] = uint8_t(I * 31 + 7);
  for (const THashAlgorithmClass& C : Classes) {
    for (int32_t Before : {0, 1, 55, 56, 63, 64, 111, 112, 127, 200}) {
      for (int32_t Window : {0, 1, 70, 300}) {
        for (int32_t Count = 0; Count <= Window + 1; ++Count) {
          const int32_t Used = std::min(Count, Window);
          Ref<THashAlgorithm> Plain = C.Create(), Masked = C.Create();
          Plain->HashData(Data, 0, Before + Used);
          Masked->HashData(Data, 0, Before);
          EXPECT_EQ(HexOf(Masked->FinishHashSecretLength(Data.data() + Before, Window, uint32_t(Count))),
                    HexOf(Plain->FinishHash()))
              << Masked->GetHashSize() << " before " << Before << " window " << Window << " count "
              << Count;
        }
      }
    }
  }
  Ref<THashAlgorithm> Md5 = HashClassOf<THash_MD5>().Create();
  EXPECT_THROW(Md5->FinishHashSecretLength(Data.data(), -1, 0), Exception);
  EXPECT_THROW(Md5->FinishHashSecretLength(nullptr, 5, 0), Exception);
  Ref<THashAlgorithm> Blake = HashClassOf<THash_Blake2b>().Create();
  EXPECT_THROW(Blake->FinishHashSecretLength(Data.data(), 5, 1), Exception);
}

// A Count above the window counts as the window over the whole unsigned
// range, not only up to 2^31 past it.
TEST(HashFramework, SecretLengthFinishTakesEveryCountAboveTheWindowAsTheWindow) {
  const THashAlgorithmClass Classes[] = {HashClassOf<THash_MD4>(),      HashClassOf<THash_MD5>(),
                                         HashClassOf<THash_SHA1>(),     HashClassOf<THash_SHA2_224>(),
                                         HashClassOf<THash_SHA2_256>(), HashClassOf<THash_SHA2_384>(),
                                         HashClassOf<THash_SHA2_512>()};
  TBytes Data(200);
  for (size_t I = 0; I < Data.size(); ++I) Data[I] = uint8_t(I * 13 + 1);
  for (const THashAlgorithmClass& C : Classes) {
    for (int32_t Before : {0, 55}) {
      for (uint32_t Window : {0u, 10u, 70u}) {
        const uint32_t Counts[] = {0,
                                   Window,
                                   Window + 1,
                                   Window + 0x7FFFFFFFu,
                                   Window + 0x80000000u,
                                   Window + 0x80000001u,
                                   0xFFFFFFFFu};
        for (uint32_t Count : Counts) {
          Ref<THashAlgorithm> Plain = C.Create(), Masked = C.Create();
          Plain->HashData(Data, 0, Before + int32_t(std::min(Count, Window)));
          Masked->HashData(Data, 0, Before);
          EXPECT_EQ(HexOf(Masked->FinishHashSecretLength(Data.data() + Before, int32_t(Window), Count)),
                    HexOf(Plain->FinishHash()))
              << Masked->GetHashSize() << " before " << Before << " window " << Window << " count " << Count;
        }
      }
    }
  }
}

// The masks agree with the plain comparison over the whole unsigned range,
// including pairs more than 2^31 apart.
TEST(ByteOrderHelpers, MaskGreaterOrEqualOverTheWholeRange) {
  const uint32_t Values[] = {0,           1,           9,           10,          0x7FFFFFFFu, 0x80000000u,
                             0x80000009u, 0x8000000Au, 0x8000000Bu, 0xFFFFFFFEu, 0xFFFFFFFFu};
  for (uint32_t A : Values) {
    for (uint32_t B : Values) {
      EXPECT_EQ(MaskGreaterOrEqual(A, B), A >= B ? 0xFFFFFFFFu : 0u) << A << " >= " << B;
      EXPECT_EQ(MaskEqual(A, B), A == B ? 0xFFFFFFFFu : 0u) << A << " == " << B;
    }
  }
}

TEST(ByteOrderHelpers, RotateSwapNibble) {
  EXPECT_EQ(RotateLeft32(0x80000001u, 0), 0x80000001u);
  EXPECT_EQ(RotateLeft32(0x80000001u, 32), 0x80000001u);
  EXPECT_EQ(RotateLeft32(0x80000001u, 1), 0x00000003u);
  EXPECT_EQ(RotateLeft32(0x12345678u, 36), 0x23456781u);
  EXPECT_EQ(ReverseNibbleBits(0x1), 0x8u);
  EXPECT_EQ(ReverseNibbleBits(0x3), 0xCu);
  EXPECT_EQ(ReverseNibbleBits(0xF6), 0x6u);
  EXPECT_EQ(ByteSwap32(0x11223344u), 0x44332211u);
  EXPECT_EQ(ByteSwap64(0x1122334455667788ull), 0x8877665544332211ull);
  uint32_t W[3] = {0x01020304u, 0xA0B0C0D0u, 0};
  ByteSwapArray32(W, W, 2);
  EXPECT_EQ(W[0], 0x04030201u);
  EXPECT_EQ(W[1], 0xD0C0B0A0u);
  uint64_t Q[2] = {0x0102030405060708ull, 1}, R[2];
  ByteSwapArray64(Q, R, 2);
  EXPECT_EQ(R[0], 0x0807060504030201ull);
  EXPECT_EQ(R[1], 0x0100000000000000ull);
}

TEST(ByteOrderHelpers, XorScrambleCompareReverse) {
  uint8_t Buf[12] = {0};
  const uint8_t Data[6] = {1, 2, 3, 4, 5, 6};
  XorBuffer(Buf, 1, Data, 6);
  const uint8_t Want[12] = {0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 0, 0};
  EXPECT_EQ(std::memcmp(Buf, Want, 12), 0);
  XorBuffer(nullptr, 0, Data, 6);  // nothing happens

  // The scrambler over zeros gives the top bytes of h := h * 134775813 + 1.
  uint8_t Z[4] = {0, 0, 0, 0};
  uint32_t H = 7;
  uint8_t Exp[4];
  for (auto& E : Exp) {
    H = H * 134775813u + 1u;
    E = static_cast<uint8_t>(H >> 24);
  }
  EXPECT_EQ(ScrambleBuffer(7, Z, 4), H);
  EXPECT_EQ(std::memcmp(Z, Exp, 4), 0);
  EXPECT_EQ(ScrambleBuffer(99, nullptr, 4), 99u);
  EXPECT_EQ(ScrambleBuffer(99, Z, 0), 99u);
  EXPECT_EQ(std::memcmp(Z, Exp, 4), 0);

  const uint8_t A1[] = {1}, A3[] = {3};
  EXPECT_EQ(MemCompare(A1, A3, 1), 2);
  EXPECT_EQ(MemCompare(A3, A1, 1), -2);
  EXPECT_EQ(MemCompare(A1, A1, 1), 0);
  EXPECT_EQ(MemCompareBytes(TBytes{0, 255}, TBytes{0, 0}, 2), -255);
  EXPECT_EQ(ConstantTimeCompare(A1, A3, 1), 2);
  EXPECT_EQ(ConstantTimeCompare(A1, A3, 0), 0);
  EXPECT_EQ(ConstantTimeCompare(TBytes{5, 6, 7}, TBytes{5, 6, 7}, 3), 0);
  EXPECT_NE(ConstantTimeCompare(TBytes{5, 6, 7}, TBytes{5, 6, 8}, 3), 0);
  EXPECT_THROW(ConstantTimeCompare(TBytes{5}, TBytes{5, 6}, 2), Exception);

  TBytes V{1, 2, 3, 4, 5, 6};
  ReverseBytes(V, 1, 3);
  EXPECT_EQ(V, (TBytes{1, 4, 3, 2, 5, 6}));
  ReverseBytes(V, 0, 6);
  EXPECT_EQ(V, (TBytes{6, 5, 2, 3, 4, 1}));
  EXPECT_THROW(ReverseBytes(V, 4, 3), Exception);
}

// The constant-time compare answers the OR of the bytes' XORs whatever the
// length, the place of the difference (in a whole word or the bytes after
// the last one) and the buffers' alignment.
TEST(ByteOrderHelpers, ConstantTimeCompareEveryPlaceAndLength) {
  uint8_t A[48], B[48];
  for (int32_t I = 0; I < 48; ++I) A[I] = static_cast<uint8_t>(I * 37 + 11);
  for (int32_t Count : {1, 7, 8, 9, 15, 16, 17, 24, 31, 32, 33}) {
    for (int32_t Shift : {0, 1, 5}) {
      std::memcpy(B, A, sizeof B);
      EXPECT_EQ(ConstantTimeCompare(A + Shift, B + Shift, Count), 0) << Count << " " << Shift;
      for (int32_t At = 0; At < Count; ++At) {
        const uint8_t Flip = static_cast<uint8_t>(0x80 >> (At % 8));
        B[Shift + At] ^= Flip;
        EXPECT_EQ(ConstantTimeCompare(A + Shift, B + Shift, Count), Flip) << Count << " " << Shift << " " << At;
        // A second difference in another byte ORs into the answer.
        if (At > 0) {
          B[Shift] ^= 0x01;
          EXPECT_EQ(ConstantTimeCompare(A + Shift, B + Shift, Count), Flip | 0x01) << Count << " " << At;
          B[Shift] ^= 0x01;
        }
        B[Shift + At] ^= Flip;
      }
      // A difference just past Count is not read into the answer.
      B[Shift + Count] ^= 0xFF;
      EXPECT_EQ(ConstantTimeCompare(A + Shift, B + Shift, Count), 0) << Count << " " << Shift;
    }
  }
}

// Where two buffers differ shows neither in the path the constant-time
// compare takes nor in the addresses it reads: run under memcheck with both
// buffers marked undefined, every branch or address that depends on their
// bytes is reported as an error. The test runs itself under valgrind.
TEST(ByteOrderHelpers, ConstantTimeCompareNeverBranchesOnTheBytes) {
#ifndef AX_HAVE_MEMCHECK
  GTEST_SKIP() << "valgrind's headers are not installed";
#else
  if (RUNNING_ON_VALGRIND) {
    uint8_t A[80], B[80];
    for (int32_t Count : {1, 7, 8, 9, 16, 31, 32, 33, 64, 72}) {
      for (int32_t Shift : {0, 3}) {
        // No difference, one in the first byte, one in the last.
        for (int32_t At : {-1, 0, Count - 1}) {
          for (int32_t I = 0; I < 80; ++I) A[I] = B[I] = static_cast<uint8_t>(I * 29 + 5);
          if (At >= 0) B[Shift + At] ^= 0x10;
          VALGRIND_MAKE_MEM_UNDEFINED(A, sizeof A);
          VALGRIND_MAKE_MEM_UNDEFINED(B, sizeof B);
          int32_t R = ConstantTimeCompare(A + Shift, B + Shift, Count);
          VALGRIND_MAKE_MEM_DEFINED(&R, sizeof R);
          EXPECT_EQ(R, At >= 0 ? 0x10 : 0) << Count << " " << Shift << " " << At;
        }
      }
    }
    return;
  }
  if (!testtools::RunCommand("command -v valgrind >/dev/null").Ok()) GTEST_SKIP() << "valgrind is not installed";
  const std::string Self = std::filesystem::read_symlink("/proc/self/exe").string();
  const testtools::TCommandResult R = testtools::RunCommand(
      "valgrind --quiet --leak-check=no --error-exitcode=99 '" + Self +
      "' --gtest_filter=ByteOrderHelpers.ConstantTimeCompareNeverBranchesOnTheBytes 2>&1");
  EXPECT_TRUE(R.Ok()) << R.Out;
  EXPECT_EQ(R.Out.find("uninitialised"), std::string::npos) << R.Out;
  EXPECT_NE(R.Out.find("[  PASSED  ] 1 test"), std::string::npos) << R.Out;
#endif
}

TEST(ByteOrderHelpers, WordReadsAndWrites) {
  TBytes D(10, 0);
  WriteUInt32BE(0x01020304u, D, 1);
  EXPECT_EQ(D, (TBytes{0, 1, 2, 3, 4, 0, 0, 0, 0, 0}));
  EXPECT_EQ(ReadUInt32BE(D, 1), 0x01020304u);
  EXPECT_EQ(ReadUInt32(D, 1), 0x04030201u);
  WriteUInt32(0xAABBCCDDu, D, 6);
  EXPECT_EQ(D[6], 0xDD);
  EXPECT_EQ(D[9], 0xAA);
  WriteUInt64BE(0x1122334455667788ull, D, 2);
  EXPECT_EQ(D[2], 0x11);
  EXPECT_EQ(D[9], 0x88);
  EXPECT_EQ(ReadUInt64BE(D, 2), 0x1122334455667788ull);
  EXPECT_THROW(ReadUInt64BE(D, 3), Exception);
  EXPECT_THROW(WriteUInt32BE(1, D, 7), Exception);
  EXPECT_THROW(ReadUInt32(D, -1), Exception);
}

}  // namespace
