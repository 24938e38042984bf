// The random generator: reproducible explicit seeding within one generator,
// distinct output between generators, clock seeding that never repeats,
// thread safety of one shared generator, and the uniformity of its output.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include "crypto/CRBigInteger.h"
#include "crypto/CREncryption.h"
#include "crypto/CRRandom.h"
#include "rtl/Streams.h"

namespace {

using namespace ax;

// Exposes the register of a generator, so seedings can be compared without
// drawing from it.
class TOpenLFSR : public TScRandomLFSR {
  AX_CLASS(TOpenLFSR, TScRandomLFSR)
 public:
  TBytes Register() const { return TBytes(FRegister, FRegister + 16); }
  int32_t Position() const { return FPosition; }
};

TBytes Draw(IScRandom& R, int32_t N) {
  TBytes B(N);
  R.Random(B.data(), N);
  return B;
}

TEST(Random, DefaultRandomExistsAfterStart) {
  ASSERT_TRUE(DefaultRandom);
  TBytes A = Draw(*DefaultRandom, 32), B = Draw(*DefaultRandom, 32);
  EXPECT_NE(A, B);
  ASSERT_TRUE(GetBigIntegerRandom());
  TBytes C(64, 0);
  GetBigIntegerRandom()(C.data(), C.size());
  EXPECT_NE(C, TBytes(64, 0));
}

TEST(Random, NonPositiveCountsLeaveTheBufferAlone) {
  auto R = MakeRef<TScRandomLFSR>();
  TBytes B(8, 0xAB);
  int32_t Before = R->ByteCounter();
  R->Random(B.data(), 0);
  R->Random(B.data(), -1);
  R->Random(B, 2, 0);
  EXPECT_EQ(B, TBytes(8, 0xAB));
  EXPECT_EQ(R->ByteCounter(), Before);
  EXPECT_THROW(R->Random(B, 4, 5), Exception);  // range outside the array
  EXPECT_THROW(R->Random(B, -1, 2), Exception);
  R->Random(B, 6, 2);
  EXPECT_EQ(TBytes(B.begin(), B.begin() + 6), TBytes(6, 0xAB));
}

TEST(Random, ExplicitSeedRepeatsWithinOneGeneratorOnly) {
  const TBytes Seed = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17};
  auto R1 = MakeRef<TScRandomLFSR>();
  auto R2 = MakeRef<TScRandomLFSR>();
  R1->Randomize(Seed);
  TBytes A = Draw(*R1, 100);
  TBytes A2 = Draw(*R1, 100);
  R1->Randomize(Seed);
  EXPECT_EQ(Draw(*R1, 100), A);
  EXPECT_EQ(Draw(*R1, 100), A2);
  R2->Randomize(Seed);
  EXPECT_NE(Draw(*R2, 100), A);  // another whitening key

  // The built-in state, twice.
  R1->Randomize(nullptr, 0, 0);
  TBytes B = Draw(*R1, 64);
  R1->Randomize(TBytes{});
  EXPECT_EQ(Draw(*R1, 64), B);
  // A present seed with count 0 is the built-in state too.
  R1->Randomize(Seed.data(), 0, 0);
  EXPECT_EQ(Draw(*R1, 64), B);
}

TEST(Random, LongSeedsFoldIntoSixteenBytes) {
  auto R = MakeRef<TScRandomLFSR>();
  TBytes Long(20);
  for (int I = 0; I < 20; ++I) Long[I] = uint8_t(200 + 7 * I);
  TBytes Folded(Long.begin(), Long.begin() + 16);
  for (int K = 0; K < 4; ++K) Folded[K] = uint8_t(Long[K] + Long[K + 16]);
  R->Randomize(Long);
  TBytes A = Draw(*R, 48);
  R->Randomize(Folded);
  EXPECT_EQ(Draw(*R, 48), A);
  // An offset selects the seed bytes.
  TBytes Framed = {0xEE, 0xEE};
  Framed.insert(Framed.end(), Folded.begin(), Folded.end());
  R->Randomize(Framed.data(), 2, 16);
  EXPECT_EQ(Draw(*R, 48), A);
}

TEST(Random, StreamSeedingReadsTheWholeStream) {
  auto R = MakeRef<TScRandomLFSR>();
  const TBytes Seed = {9, 9, 8, 8, 7, 7};
  TBytesStream S(Seed);
  S.SetPosition(4);
  R->RandomizeFromStream(S);
  TBytes A = Draw(*R, 32);
  R->Randomize(Seed);
  EXPECT_EQ(Draw(*R, 32), A);
}

TEST(Random, ClockSeedingNeverRepeats) {
  // Two clock seedings from the same state in the same millisecond, with the
  // same byte count, still give different registers: bytes from the
  // operating system are mixed in.
  auto R = MakeRef<TOpenLFSR>();
  std::set<TBytes> Seen;
  for (int I = 0; I < 50; ++I) {
    R->Randomize(nullptr, 0, 0);
    TBytes Builtin = R->Register();
    R->Randomize(nullptr, 0, -1);
    EXPECT_EQ(R->Position(), 0);
    EXPECT_NE(R->Register(), Builtin);
    EXPECT_TRUE(Seen.insert(R->Register()).second) << "clock seeding repeated at round " << I;
  }
}

TEST(Random, StepTableIsTheCarryLessProduct) {
  auto R = MakeRef<TScRandomLFSR>();
  EXPECT_EQ(R->RegisterSize(), 128);
  const uint16_t* T = R->StepTable();
  // 0xE1 reversed is 0x87.
  EXPECT_EQ(T[0], 0);
  EXPECT_EQ(T[1], 0x87);
  EXPECT_EQ(T[2], 0x10E);
  EXPECT_EQ(T[3], 0x87 ^ 0x10E);
  EXPECT_EQ(T[0x80], 0x87 << 7);
  for (int J = 0; J < 256; ++J) EXPECT_LT(T[J], 0x8000) << J;
  // Linear over XOR.
  for (int A = 0; A < 256; A += 17)
    for (int B = 0; B < 256; B += 13) EXPECT_EQ(T[A ^ B], T[A] ^ T[B]);
}

TEST(Random, ByteCounterAndLargeRequests) {
  auto R = MakeRef<TScRandomLFSR>();
  int32_t C0 = R->ByteCounter();
  TBytes One(1);
  R->Random(One.data(), 1);
  TBytes Big(1000000);
  R->Random(Big.data(), int32_t(Big.size()));
  EXPECT_EQ(R->ByteCounter(), C0 + 1 + 1000000);
  // Byte frequencies of a million bytes: chi-square with 255 degrees of
  // freedom stays far below 255 + 10 standard deviations (~ 481).
  std::vector<int> Count(256);
  for (uint8_t B : Big) ++Count[B];
  double Chi = 0, E = Big.size() / 256.0;
  for (int C : Count) Chi += (C - E) * (C - E) / E;
  EXPECT_LT(Chi, 481.0);
  // No long runs of one value.
  int Run = 1, MaxRun = 1;
  for (size_t I = 1; I < Big.size(); ++I) {
    Run = Big[I] == Big[I - 1] ? Run + 1 : 1;
    MaxRun = std::max(MaxRun, Run);
  }
  EXPECT_LT(MaxRun, 6);
}

TEST(Random, ConcurrentDrawsShareOneSequence) {
  // With a fixed random start, the 64-byte draws of four threads together are exactly
  // the 64-byte draws of one thread: no draw is repeated or torn.
  auto R = MakeRef<TScRandomLFSR>();
  const TBytes Seed = {42, 1, 2, 3};
  const int Threads = 4, PerThread = 300;
  R->Randomize(Seed);
  std::multiset<TBytes> Expected;
  for (int I = 0; I < Threads * PerThread; ++I) Expected.insert(Draw(*R, 64));
  R->Randomize(Seed);
  std::vector<std::vector<TBytes>> Got(Threads);
  std::vector<std::thread> Pool;
  for (int T = 0; T < Threads; ++T)
    Pool.emplace_back([&, T] {
      for (int I = 0; I < PerThread; ++I) Got[T].push_back(Draw(*R, 64));
    });
  for (auto& T : Pool) T.join();
  std::multiset<TBytes> All;
  for (auto& V : Got) All.insert(V.begin(), V.end());
  EXPECT_TRUE(All == Expected);
}

TEST(Random, BaseClassSeeding) {
  auto R = MakeRef<TScRandom>();
  EXPECT_EQ(R->RegisterSize(), 32);
  const TBytes Seed = {1, 2, 3, 4, 5};
  R->Randomize(Seed);
  TBytes A = Draw(*R, 40);
  R->Randomize(Seed);
  EXPECT_EQ(Draw(*R, 40), A);
  // The seed word adds the bytes little-endian, wrapping every four bytes.
  R->Randomize(TBytes{6, 2, 3, 4});
  EXPECT_EQ(Draw(*R, 40), A);
  R->Randomize(nullptr, 0, -1);
  EXPECT_NE(Draw(*R, 40), A);
}

// Follows the design step by step, written from its description: the step
// table is the carry-less product with the bit-reversed feedback byte E1, the
// register is filled from the end of the buffer towards its start, and every
// output (and the register after seeding) is whitened by the generator's own
// Blowfish in CBC from its IV. Undoing the whitening with that cipher must give
// exactly the model's bytes.
class TWhiteBoxLFSR : public TScRandomLFSR {
  AX_CLASS(TWhiteBoxLFSR, TScRandomLFSR)
 public:
  TBytes FullRegister() const { return TBytes(FRegister, FRegister + 256); }
  int32_t Position() const { return FPosition; }
  uint32_t InitialSeed() const { return FInitialSeed; }
  // Undoes one whitening: CBC decryption from the IV, then back to the IV.
  TBytes Unwhiten(TBytes B) {
    FCipher->DecryptBuffer(B.data(), B.data(), int32_t(B.size()));
    FCipher->Reset();
    return B;
  }
};

uint16_t ModelStep(uint8_t J) {
  // 0xE1 with its bits reversed is 0x87; multiply without carries.
  uint16_t T = 0;
  for (int Bit = 0; Bit < 8; ++Bit)
    if (J & (1 << Bit)) T ^= uint16_t(0x87 << Bit);
  return T;
}

TEST(Random, OutputFollowsTheRegisterDesign) {
  auto R = MakeRef<TWhiteBoxLFSR>();
  struct TCase {
    TBytes Seed;
    std::vector<int32_t> Draws;  // consecutive request sizes
  };
  const TCase Cases[] = {
      {{1, 2, 3}, {1, 7, 8, 33}},
      {{0xFF, 0, 0x80, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 0x42}, {16, 5, 100}},
      {{}, {3, 64, 1}},  // the built-in state
  };
  for (const TCase& C : Cases) {
    R->Randomize(C.Seed);
    // Seeding: the folded seed in the first 16 bytes of a zeroed buffer,
    // scrambled from the built-in seed over all 256 bytes, then whitened.
    TBytes Model(256, 0);
    for (size_t I = 0; I < C.Seed.size(); ++I) Model[I % 16] = uint8_t(Model[I % 16] + C.Seed[I]);
    uint32_t H = R->InitialSeed();
    for (uint8_t& B : Model) {
      H = (H ^ B) * 134775813u + 1u;
      B = uint8_t(H >> 24);
    }
    TBytes Reg = R->FullRegister();
    ASSERT_EQ(R->Unwhiten(Reg), Model) << "seed of " << C.Seed.size() << " bytes";
    ASSERT_EQ(R->Position(), 0);

    // Drawing: the model runs on the (whitened) register from position 0.
    uint8_t Q[16];
    std::memcpy(Q, Reg.data(), 16);
    int I = 0;
    for (int32_t N : C.Draws) {
      TBytes Want(size_t(N), 0);
      for (int32_t K = N - 1; K >= 0; --K) {
        const uint8_t B = Q[I];
        Want[size_t(K)] = B;
        const uint16_t T = ModelStep(B);
        Q[I] = uint8_t(T);
        Q[(I + 15) % 16] ^= uint8_t(T >> 8);
        I = (I + 1) % 16;
      }
      EXPECT_EQ(R->Unwhiten(Draw(*R, N)), Want) << "draw of " << N;
    }
  }
}

}  // namespace

namespace ax_fork_test {

using namespace ax;

// Each source of random bytes whose output must part ways after fork().
struct TSource {
  const char* Name;
  std::function<TBytes()> Draw;
};

std::vector<TSource> ForkSources(TScRandom& Base, TScRandomLFSR& Own, TCREncryptor& Enc) {
  auto DrawFrom = [](IScRandom* R) {
    TBytes B(32);
    R->Random(B.data(), 32);
    return B;
  };
  return {
      {"DefaultRandom", [=] { return DrawFrom(DefaultRandom.Get()); }},
      {"encryptor generator", [=] { return DrawFrom(GetEncryptorRandom()); }},
      {"big-integer generator",
       [] {
         TBytes B(32);
         GetBigIntegerRandom()(B.data(), B.size());
         return B;
       }},
      {"base generator", [&Base, DrawFrom] { return DrawFrom(&Base); }},
      {"new generator", [&Own, DrawFrom] { return DrawFrom(&Own); }},
      {"encrypted value",
       [&Enc] {
         // The IV and the fill bytes of an encrypted value.
         const TBytes Data(20, 0x5A);
         uint32_t Len = uint32_t(Data.size());
         return Enc.EncryptBuffer(Data.data(), Len);
       }},
  };
}

TEST(RandomFork, ParentAndChildDrawDifferentBytes) {
  auto Base = MakeRef<TScRandom>();
  auto Own = MakeRef<TScRandomLFSR>();
  TCREncryptor Enc;
  Enc.SetPassword("secret");
  std::vector<TSource> Sources = ForkSources(*Base, *Own, Enc);
  for (auto& S : Sources) S.Draw();  // every generator in use before the fork

  int Pipe[2];
  ASSERT_EQ(pipe(Pipe), 0);
  const pid_t Child = fork();
  ASSERT_GE(Child, 0);
  if (Child == 0) {
    close(Pipe[0]);
    for (auto& S : Sources) {
      const TBytes B = S.Draw();
      const uint32_t N = uint32_t(B.size());
      if (write(Pipe[1], &N, sizeof N) != ssize_t(sizeof N)) _exit(2);
      if (write(Pipe[1], B.data(), N) != ssize_t(N)) _exit(2);
    }
    close(Pipe[1]);
    _exit(0);
  }
  close(Pipe[1]);
  std::vector<TBytes> FromChild;
  for (size_t I = 0; I < Sources.size(); ++I) {
    uint32_t N = 0;
    ASSERT_EQ(read(Pipe[0], &N, sizeof N), ssize_t(sizeof N));
    TBytes B(N);
    size_t Got = 0;
    while (Got < N) {
      const ssize_t R = read(Pipe[0], B.data() + Got, N - Got);
      ASSERT_GT(R, 0);
      Got += size_t(R);
    }
    FromChild.push_back(B);
  }
  close(Pipe[0]);
  int Status = 0;
  ASSERT_EQ(waitpid(Child, &Status, 0), Child);
  ASSERT_TRUE(WIFEXITED(Status) && WEXITSTATUS(Status) == 0);
  for (size_t I = 0; I < Sources.size(); ++I)
    EXPECT_NE(Sources[I].Draw(), FromChild[I]) << Sources[I].Name;
}

}  // namespace ax_fork_test
