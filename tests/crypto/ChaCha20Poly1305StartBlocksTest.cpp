// The first keystream blocks of a ChaCha20-Poly1305 message, which the
// cipher computes once for the Poly1305 key and the start of the data: they
// serve the message they were made for and are never taken for another, and
// whether they are made again does not follow the key or the nonce.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "PowTestTools.h"
#include "common/TestTools.h"
#include "crypto/CRCipher.h"
#include "crypto/CRSymmetricAlgorithm.h"

namespace {

using namespace ax;

TBytes Pattern(size_t N, uint8_t Start) {
  TBytes B(N);
  for (size_t I = 0; I < N; ++I) B[I] = uint8_t(Start + 7 * I);
  return B;
}

// Ciphertext then tag, sealed as the TLS record layer does: the data from
// block 1, then the tag over it.
TBytes Seal(TCipher_Chacha20Poly1305& C, const TBytes& Nonce, const TBytes& Aad, TBytes Data) {
  C.SetIV(Nonce);
  C.SetAuthData(Aad);
  C.IncrementCounter();
  if (!Data.empty()) C.EncryptBuffer(Data.data(), Data.data(), int32_t(Data.size()));
  TBytes Tag;
  C.ComputeTag(Tag, Data.data(), 0, int32_t(Data.size()));
  Data.insert(Data.end(), Tag.begin(), Tag.end());
  return Data;
}

// The tag first, then decryption (the order of an open), so that the tag
// makes the start blocks and the data takes them.
TBytes Open(TCipher_Chacha20Poly1305& C, const TBytes& Nonce, const TBytes& Aad, TBytes Data) {
  C.SetIV(Nonce);
  C.SetAuthData(Aad);
  TBytes Tag;
  C.ComputeTag(Tag, Data.data(), 0, int32_t(Data.size()));
  if (!Data.empty()) C.DecryptBuffer(Data.data(), Data.data(), int32_t(Data.size()));
  Data.insert(Data.end(), Tag.begin(), Tag.end());
  return Data;
}

Ref<TCipher_Chacha20Poly1305> Keyed(const TBytes& Key) {
  auto C = MakeRef<TCipher_Chacha20Poly1305>();
  C->SetMode(cmCTR);
  C->SetKey(Key);
  return C;
}

// A message sealed or opened after an earlier one on the same object equals
// the same message on a fresh object that went through the same steps: the
// earlier message's blocks are not taken after the key, the nonce or the
// state's constant words changed. Lengths of one, two, four and (with
// AVX-512) eight start blocks.
TEST(ChaCha20Poly1305StartBlocks, NeverServeAnotherKeyOrNonce) {
  const TBytes Key = Pattern(32, 1), OtherKey = Pattern(32, 2);
  const TBytes Nonce = Pattern(12, 3), OtherNonce = Pattern(12, 4), Aad = Pattern(13, 5);
  struct TCase {
    const char* Name;
    std::function<void(TCipher_Chacha20Poly1305&)> Change;  // between the messages
    const TBytes* NextNonce;
  };
  const TCase Cases[] = {
      {"the same key again", [&](TCipher_Chacha20Poly1305& C) { C.SetKey(Key); }, &Nonce},
      {"another key, the same nonce", [&](TCipher_Chacha20Poly1305& C) { C.SetKey(OtherKey); }, &Nonce},
      {"another nonce", [](TCipher_Chacha20Poly1305&) {}, &OtherNonce},
      {"the IV block cleared", [](TCipher_Chacha20Poly1305& C) { C.ClearIV(); }, &Nonce},
      {"IncrementNonce", [](TCipher_Chacha20Poly1305& C) { C.IncrementNonce(); }, &Nonce},
  };
  using TStep = TBytes (*)(TCipher_Chacha20Poly1305&, const TBytes&, const TBytes&, TBytes);
  const std::pair<const char*, TStep> Steps[] = {{"seal", &Seal}, {"open", &Open}};
  for (size_t Length : {0, 16, 100, 191, 448}) {
    const TBytes Message = Pattern(Length, 6);
    for (const auto& [StepName, Step] : Steps) {
      for (const TCase& Case : Cases) {
        auto Used = Keyed(Key);
        Step(*Used, Nonce, Aad, Message);
        Case.Change(*Used);
        const TBytes Got = Step(*Used, *Case.NextNonce, Aad, Message);
        auto Fresh = Keyed(Key);
        Case.Change(*Fresh);
        const TBytes Want = Step(*Fresh, *Case.NextNonce, Aad, Message);
        EXPECT_EQ(testtools::HexOf(Got), testtools::HexOf(Want))
            << StepName << ", " << Case.Name << ", " << Length << " bytes";
      }
    }
  }
}

// Whether the start blocks are made again is decided by public events only:
// a seal takes the same time under the previous message's nonce (fixed
// class) as under a fresh one. Were the kept blocks matched against the
// state, key words included, the fixed class would skip their computation.
TEST(ChaCha20Poly1305StartBlocks, SealTimeDoesNotShowARepeatedState) {
  std::printf("code path %s\n", ChaCha20Poly1305CodePath());
  auto C = Keyed(Pattern(32, 9));
  const TBytes Fixed = Pattern(12, 10), Aad = Pattern(13, 11);
  TBytes Nonce = Fixed, Data = Pattern(16, 12), Tag;
  std::mt19937_64 Rng(7);
  const testtools::TTimingTTestResult R = powtest::WelchTimes(
      "16-byte seal, the previous nonce against fresh ones", 300,
      [&](bool IsFixed) {
        for (uint8_t& B : Nonce) B = uint8_t(Rng());
        testtools::ChooseByClass(IsFixed, Nonce, Fixed);
      },
      [&] {
        C->SetIV(Nonce);
        C->SetAuthData(Aad);
        C->IncrementCounter();
        C->EncryptBuffer(Data.data(), Data.data(), int32_t(Data.size()));
        C->ComputeTag(Tag, Data.data(), 0, int32_t(Data.size()));
      });
  EXPECT_FALSE(R.Shows(5)) << "t = " << R.T << ", means " << R.Difference() * 100 << "% apart";
}

}  // namespace

namespace {

// Whether the object's own bytes hold Needle anywhere.
bool ObjectHolds(const ax::TCipher_Chacha20Poly1305& C, const ax::TBytes& Needle) {
  const auto* B = reinterpret_cast<const uint8_t*>(&C);
  const std::string Object(B, B + sizeof C), Text(Needle.begin(), Needle.end());
  return Object.find(Text) != std::string::npos;
}

}  // namespace

// The start blocks are key stream: once the nonce changes (a new message,
// or the nonce stepped), none of the last message's is left in the object,
// though the next message needs fewer blocks than the last one made.
TEST(ChaCha20Poly1305StartBlocks, NoKeyStreamOutlivesItsNonce) {
  const ax::TBytes Key = Pattern(32, 3);
  for (const char* Change : {"SetIV", "IncrementNonce"}) {
    SCOPED_TRACE(Change);
    auto C = Keyed(Key);
    // Zeros sealed: the ciphertext is the key stream from block 1 on.
    const ax::TBytes Sealed = Seal(*C, Pattern(12, 1), {}, ax::TBytes(7 * 64, 0));
    const ax::TBytes Block1(Sealed.begin(), Sealed.begin() + 64);
    const ax::TBytes Block3(Sealed.begin() + 128, Sealed.begin() + 192);
    // The portable code keeps no start blocks: nothing to look for.
    if (!ObjectHolds(*C, Block1) && !ObjectHolds(*C, Block3)) continue;
    if (std::string(Change) == "SetIV") C->SetIV(Pattern(12, 50));
    else C->IncrementNonce();
    EXPECT_FALSE(ObjectHolds(*C, Block1));
    EXPECT_FALSE(ObjectHolds(*C, Block3));
    // A short message next makes two blocks under the new nonce.
    Seal(*C, Pattern(12, 90), {}, ax::TBytes(16, 0));
    EXPECT_FALSE(ObjectHolds(*C, Block1));
    EXPECT_FALSE(ObjectHolds(*C, Block3));
  }
}
