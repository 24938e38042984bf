// The symmetric framework and the per-cipher rules: key and IV handling, the
// residue rules of the modes, counter stepping, GCM tag handling and the
// properties the ciphers promise of each other.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "common/TestTools.h"
#include "crypto/CRCipher.h"

namespace {

using namespace ax;

// Reads the string two characters at a time as one hex byte, so "ff00" gives {0xFF, 0x00}; a
// trailing odd character is dropped by the loop bound.
TBytes Hex(const std::string& S) {
  TBytes R;
  for (size_t I = 0; I + 1 < S.size(); I += 2)
    R.push_back(static_cast<uint8_t>(std::stoi(S.substr(I, 2), nullptr, 16)));
  return R;
}
// Produces the byte pattern Start, Start+7, Start+14, … modulo 256, so Seq(3) is {1, 8, 15};
// different Start values give distinct, non-zero inputs.
TBytes Seq(size_t N, uint8_t Start = 1) {
  TBytes B(N);
  for (size_t I = 0; I < N; ++I) B[I] = static_cast<uint8_t>(Start + 7 * I);
  return B;
}
// The mode is set before the key, and SetKey resets the IV (see the next test), so callers set any
// IV after Keyed returns.
template <class T>
Ref<T> Keyed(const TBytes& Key, TCipherMode Mode = cmCBC) {
  auto C = MakeRef<T>();
  C->SetMode(Mode);
  C->SetKey(Key);
  return C;
}
using testtools::MessageOf;

TEST(CipherFramework, KeySizeAndInitialisationMessages) {
  auto A = MakeRef<TCipher_Rijndael>();
  // The messages are compared as exact text, including the "\r\n" that separates the two parts of
  // the key-size message.
  EXPECT_EQ(MessageOf([&] { A->SetKey(TBytes(20)); }),
            "Length from Encryption key is invalid.\r\nKeysize for TCipher_Rijndael must be 16-32 bytes");
  // A rejected key leaves the object unkeyed, so the next EncryptBytes is refused with the
  // initialisation message.
  EXPECT_FALSE(A->Initialized());
  TBytes D(16);
  EXPECT_EQ(MessageOf([&] { A->EncryptBytes(D); }),
            "TCipher_Rijndael is not initialized. Set Key first");
  auto B = MakeRef<TCipher_Blowfish>();
  // Blowfish has a 64-bit block, so GCM is refused; GetTag outside GCM is refused as well.
  EXPECT_EQ(MessageOf([&] { B->SetMode(cmGCM); }),
            "GCM supports only symmetric block ciphers whose block size is 128 bits");
  EXPECT_EQ(MessageOf([&] { TBytes T; B->GetTag(T); }), "GCM mode must be used");
  // Accepted lengths follow min + k * step.
  struct { TSymmetricAlgorithmClass C; int Len; bool Ok; } Cases[] = {
      {CipherClassOf<TCipher_Rijndael>(), 24, true}, {CipherClassOf<TCipher_Rijndael>(), 17, false},
      {CipherClassOf<TCipher_1DES>(), 8, true},      {CipherClassOf<TCipher_1DES>(), 16, false},
      {CipherClassOf<TCipher_3DES>(), 16, true},     {CipherClassOf<TCipher_3DES>(), 8, false},
      {CipherClassOf<TCipher_Cast128>(), 5, true},   {CipherClassOf<TCipher_Cast128>(), 4, false},
      {CipherClassOf<TCipher_RC4>(), 256, true},     {CipherClassOf<TCipher_RC4>(), 4, false},
      {CipherClassOf<TCipher_RC2>(), 1, true},       {CipherClassOf<TCipher_RC2>(), 0, false},
      {CipherClassOf<TCipher_Blowfish>(), 57, false}, {CipherClassOf<TCipher_Chacha20Poly1305>(), 31, false},
  };
  // For example, Rijndael refuses 17 although it lies within 16-32, while 24 = 16 + 8 is accepted;
  // 3DES takes 16 but not 8, and CAST-128 starts at 5.
  for (auto& C : Cases) {
    auto X = C.C.Create();
    bool Ok = true;
    // Any Exception from SetKey counts as a refusal; the key bytes are all 1 because only the
    // length matters here.
    try { X->SetKey(TBytes(C.Len, 1)); } catch (const Exception&) { Ok = false; }
    EXPECT_EQ(Ok, C.Ok) << C.C.ClassName() << " " << C.Len;
  }
}

TEST(CipherFramework, KeyResetsIVAndShortIVReplacesPrefix) {
  TBytes Key = Seq(16), Data = Seq(32, 9);
  auto A = MakeRef<TCipher_Rijndael>();
  A->SetIV(Seq(16, 3));
  A->SetKey(Key);  // the IV set before the key is gone
  // B is given an all-zero IV explicitly; equal ciphertexts show that A's SetKey left the same
  // all-zero IV in place.
  auto B = Keyed<TCipher_Rijndael>(Key);
  B->SetIV(TBytes(16, 0));
  TBytes X = Data, Y = Data;
  A->EncryptBytes(X);
  B->EncryptBytes(Y);
  EXPECT_EQ(X, Y);

  auto C = Keyed<TCipher_Rijndael>(Key);
  C->SetIV(TBytes(16, 0xAA));
  // A shorter IV overwrites only the leading bytes: after this call bytes 0..7 are 0x55 and bytes
  // 8..15 keep 0xAA.
  C->SetIV(TBytes(8, 0x55));
  TBytes Want(16, 0xAA);
  std::fill(Want.begin(), Want.begin() + 8, 0x55);
  EXPECT_EQ(C->IVBlock(), Want);
  C->SetIV(TBytes{});  // empty: nothing changes
  EXPECT_EQ(C->IVBlock(), Want);
  // The pointer form refuses a zero length and any length beyond the 16-byte block, here 17.
  EXPECT_EQ(MessageOf([&] { C->SetIVRange(Want.data(), 0, 0); }), "Invalid Initialization Vector");
  EXPECT_EQ(MessageOf([&] { C->SetIVRange(Want.data(), 0, 17); }), "Invalid Initialization Vector");
  // The byte-array form checks the range against the array.
  EXPECT_EQ(MessageOf([&] { C->SetIVRange(Want, 10, 8); }), "Invalid input arguments");
  auto R = Keyed<TCipher_RC4>(Seq(16));
  // RC4 accepts the zero-length range that Rijndael refused.
  EXPECT_NO_THROW(R->SetIVRange(Want.data(), 0, 0));
}

TEST(CipherFramework, CbcResidueIsKeystreamOfChainingRegister) {
  TBytes Key = Seq(16), IV = Seq(8, 40);
  // Encrypting the IV alone in ECB gives E(IV), the keystream the CBC residue is expected to use.
  TBytes KeyStream = IV;
  Keyed<TCipher_Blowfish>(Key, cmECB)->EncryptBytes(KeyStream);
  // 5 bytes: input XOR the first 5 bytes of E(IV).
  auto C = Keyed<TCipher_Blowfish>(Key);
  C->SetIV(IV);
  // Five bytes are less than one 8-byte Blowfish block, so the whole message is residue.
  TBytes Data = Seq(5, 100), Out = Data;
  C->EncryptBytes(Out);
  for (int I = 0; I < 5; ++I) EXPECT_EQ(Out[I], Data[I] ^ KeyStream[I]);
  auto D = Keyed<TCipher_Blowfish>(Key);
  D->SetIV(IV);
  // Decryption of the residue must undo the same XOR, starting again from the IV.
  D->DecryptBytes(Out);
  EXPECT_EQ(Out, Data);
  // 20 bytes: two chained blocks, then 4 bytes XORed with E(second block).
  auto E = Keyed<TCipher_Blowfish>(Key);
  E->SetIV(IV);
  TBytes Long = Seq(20, 3), Enc = Long;
  E->EncryptBytes(Enc);
  // With 20 bytes, the second ciphertext block (bytes 8..15) is the chaining register when the
  // 4-byte tail is reached; its ECB encryption is the expected keystream.
  TBytes Second(Enc.begin() + 8, Enc.begin() + 16);
  Keyed<TCipher_Blowfish>(Key, cmECB)->EncryptBytes(Second);
  for (int I = 0; I < 4; ++I) EXPECT_EQ(Enc[16 + I], Long[16 + I] ^ Second[I]);
  auto F = Keyed<TCipher_Blowfish>(Key);
  F->SetIV(IV);
  F->DecryptBytes(Enc);
  EXPECT_EQ(Enc, Long);
}

TEST(CipherFramework, EcbResidueRefusedForBlockCiphers) {
  auto C = Keyed<TCipher_Rijndael>(Seq(16), cmECB);
  TBytes Data = Seq(20);
  EXPECT_EQ(MessageOf([&] { C->EncryptBytes(Data); }),
            "Data length must be a multiple of the cipher block size in ECB mode");
  // The length check happens before any byte is changed.
  EXPECT_EQ(Data, Seq(20)) << "nothing is touched";
  // Decryption applies the same block-multiple rule as encryption.
  EXPECT_THROW(C->DecryptBytes(Data), Exception);
  // A stream cipher has no residue problem.
  auto R = Keyed<TCipher_RC4>(Seq(16), cmECB);
  TBytes S = Seq(37);
  R->EncryptBytes(S);
  // Reset restarts the RC4 keystream, so decryption XORs in the same bytes and restores the input.
  R->Reset();
  R->DecryptBytes(S);
  EXPECT_EQ(S, Seq(37));
}

TEST(CipherFramework, CounterCarry) {
  auto C = Keyed<TCipher_Rijndael>(Seq(16), cmCTR);
  TBytes IV(16, 0x11);
  // Bytes 14 and 15 at 0xFF wrap to 0 and carry once into byte 13, giving 0x11 + 1 = 0x12.
  IV[14] = 0xFF;
  IV[15] = 0xFF;
  C->SetIV(IV);
  C->IncrementCounter();
  EXPECT_EQ(C->IVBlock()[13], 0x12);
  EXPECT_EQ(C->IVBlock()[14], 0);
  EXPECT_EQ(C->IVBlock()[15], 0);
  TBytes All(16, 0xFF);
  All[0] = 0x42;
  C->SetIV(All);
  // Bytes 1..15 are all 0xFF and wrap to 0; the expected block keeps byte 0 at 0x42, so the carry
  // is asserted not to reach it.
  C->IncrementCounter();
  TBytes Want(16, 0);
  Want[0] = 0x42;
  EXPECT_EQ(C->IVBlock(), Want);
  // GCM steps the last 32 bits only.
  auto G = Keyed<TCipher_Rijndael>(Seq(16), cmGCM);
  G->SetIV(TBytes(16, 0xFF));  // J0 derived by GHASH
  TBytes J = G->IVBlock();
  for (int Step = 0; Step < 300; ++Step) G->IncrementCounter();
  // The expected value takes bytes 12..15 as a big-endian 32-bit word, adds 300 with uint32_t
  // wrap-around and writes it back.
  uint32_t Low = (uint32_t(J[12]) << 24) | (J[13] << 16) | (J[14] << 8) | J[15];
  Low += 300;
  J[12] = uint8_t(Low >> 24); J[13] = uint8_t(Low >> 16); J[14] = uint8_t(Low >> 8); J[15] = uint8_t(Low);
  EXPECT_EQ(G->IVBlock(), J) << "bytes 0..11 never change, the low word wraps by itself";
}

TEST(CipherFramework, GcmTagRules) {
  TBytes Key = Seq(16), IV = Seq(12, 5);
  // Empty message and no associated data: the tag is E_K(J0).
  auto G = Keyed<TCipher_Rijndael>(Key, cmGCM);
  G->SetIV(IV);
  TBytes Empty, Tag;
  G->EncryptBytes(Empty);
  G->GetTag(Tag);
  // For a 12-byte IV, J0 is the IV followed by 00 00 00 01; its ECB encryption is the expected tag
  // when there is neither data nor associated data.
  TBytes J0 = IV;
  J0.insert(J0.end(), {0, 0, 0, 1});
  Keyed<TCipher_Rijndael>(Key, cmECB)->EncryptBytes(J0);
  EXPECT_EQ(Tag, J0);

  TBytes Plain = Seq(40), Enc = Plain;
  // G is reused with the same IV; the 13 bytes of associated data enter the tag along with the
  // 40-byte ciphertext.
  G->SetAuthData(Seq(13));
  G->EncryptBytes(Enc);
  G->GetTag(Tag);
  // Each case must fail authentication: an empty tag, the right tag cut to 12 bytes, and the right
  // tag under another key.
  struct { const char* What; TBytes Key; TBytes Tag; } Bad[] = {
      {"no tag", Key, {}},
      {"12-byte tag", Key, TBytes(Tag.begin(), Tag.begin() + 12)},
      {"other key", Seq(16, 77), Tag},
  };
  for (auto& B : Bad) {
    auto D = Keyed<TCipher_Rijndael>(B.Key, cmGCM);
    D->SetIV(IV);
    D->SetAuthData(Seq(13));
    D->SetTag(B.Tag.data(), 0, static_cast<int32_t>(B.Tag.size()));
    TBytes Data = Enc;
    EXPECT_EQ(MessageOf([&] { D->DecryptBytes(Data); }), "Encrypted data is corrupt") << B.What;
    // On failure the output buffer is zeroed, so a caller is never left holding unauthenticated
    // plaintext.
    EXPECT_EQ(Data, TBytes(Data.size(), 0)) << B.What << ": no unauthenticated plaintext is left";
  }
  auto D = Keyed<TCipher_Rijndael>(Key, cmGCM);
  D->SetIV(IV);
  D->SetAuthData(Seq(13));
  // The array form of SetTag takes an offset and a length; here that is the whole 16-byte tag.
  D->SetTag(Tag, 0, 16);
  D->DecryptBytes(Enc);
  EXPECT_EQ(Enc, Plain);
  // Every call is one message from J0: a second decryption works the same.
  D->EncryptBytes(Enc);
  D->DecryptBytes(Enc);
  EXPECT_EQ(Enc, Plain);
}

TEST(CipherFramework, TransformInterface) {
  // CAST-128 has an 8-byte block, so the 24-byte buffer is three whole CBC blocks with no residue.
  auto C = Keyed<TCipher_Cast128>(Seq(16));
  C->SetIV(Seq(8));
  TBytes Data = Seq(24), Out(24);
  {
    Ref<ICryptoTransform> E = C->CreateEncryptor();
    // TransformBlockCopy returns the number of bytes written to Out, here all 24.
    EXPECT_EQ(E->TransformBlockCopy(Data.data(), 0, 24, Out.data(), 0), 24);
  }
  C->Reset();
  // Calling Reset twice is expected to land in the same state as calling it once.
  C->Reset();  // back to the IV
  Ref<ICryptoTransform> D = C->CreateDecryptor();
  // TransformFinalBlock works in place on Out, decrypting it back to Data.
  D->TransformFinalBlock(Out.data(), 0, 24);
  EXPECT_EQ(Out, Data);
  // The encryptor's reference ended with its block, so only C and the decryptor D remain.
  EXPECT_EQ(C->RefCount(), 2);
}

TEST(CipherFramework, GeneratedKeysComeFromTheSystem) {
  auto A = MakeRef<TCipher_Rijndael>();
  auto B = MakeRef<TCipher_Rijndael>();
  A->GenerateKey();
  B->GenerateKey();
  A->GenerateIV();
  B->GenerateIV();
  EXPECT_TRUE(A->Initialized());
  // GenerateKey gives Rijndael a 32-byte key, and the object is keyed without any SetKey call.
  EXPECT_EQ(A->KeySize(), 32);
  TBytes X = Seq(16), Y = Seq(16);
  A->EncryptBytes(X);
  B->EncryptBytes(Y);
  // Two independently generated keys and IVs are expected to differ.
  EXPECT_NE(X, Y);
  EXPECT_NE(A->IVBlock(), B->IVBlock());
}

// --- ciphers ------------------------------------------------------------------

TEST(CipherAlgorithms, BlowfishLittleEndianIsByteSwappedBigEndian) {
  TBytes Key = Seq(16), Block = Seq(8);
  auto BE = Keyed<TCipher_Blowfish>(Key, cmECB);
  auto LE = Keyed<TCipher_BlowfishLE>(Key, cmECB);
  // Reverses each 4-byte half, turning the two big-endian words of a block into little-endian
  // ones.
  auto Swap = [](TBytes B) {
    std::reverse(B.begin(), B.begin() + 4);
    std::reverse(B.begin() + 4, B.end());
    return B;
  };
  TBytes A = Swap(Block), L = Block;
  BE->EncryptBytes(A);
  LE->EncryptBytes(L);
  // Swapping the input and output of the big-endian cipher must reproduce what the LE class
  // computes directly.
  EXPECT_EQ(Swap(A), L);
  LE->DecryptBytes(L);
  EXPECT_EQ(L, Block);
  // Salt rules of the bcrypt expansion.
  EXPECT_EQ(MessageOf([&] { LE->ExpandKeyWithSalt(Key, TBytes(6)); }), "Invalid Initialization Vector");
  EXPECT_EQ(MessageOf([&] { LE->ExpandKeyWithSalt(Key, TBytes{}); }), "Invalid Initialization Vector");
  auto Fresh = MakeRef<TCipher_BlowfishLE>();
  // A 16-byte salt is accepted on a fresh object and leaves it initialised without a separate
  // SetKey.
  Fresh->ExpandKeyWithSalt(Key, TBytes(16, 0));
  EXPECT_TRUE(Fresh->Initialized());
}

// bcrypt's EksBlowfish set-up is ExpandKeyWithSalt(key, salt) on fresh tables,
// then 2^cost rounds of ExpandKey(key) and ExpandKey(salt); the hash is
// "OrpheanBeholderScryDoubt" encrypted 64 times. The expected strings come
// from the system's crypt(3) ("$2b$"), see gen/bcrypt_golden.py; the first
// is the published OpenBSD test vector.
TEST(CipherAlgorithms, BcryptSetupMatchesTheSystemCrypt) {
  static const char kB64[] = "./ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // Takes 6 bits per character from its position in kB64 and emits a byte whenever 8 bits are
  // available, up to Bytes; 22 salt characters give 132 bits, which is 16 bytes with 4 bits
  // unused.
  auto Decode = [](const std::string& S, size_t Bytes) {
    TBytes R;
    uint32_t Acc = 0;
    int Bits = 0;
    for (char C : S) {
      Acc = (Acc << 6) | uint32_t(std::string(kB64).find(C));
      Bits += 6;
      if (Bits >= 8 && R.size() < Bytes) {
        Bits -= 8;
        R.push_back(uint8_t(Acc >> Bits));
      }
    }
    return R;
  };
  // Emits one character per 6 bits and pads the last partial group with zero bits; 23 bytes give
  // 184 bits, which is 30 full characters and one padded character, 31 in all.
  auto Encode = [](const TBytes& B) {
    std::string S;
    uint32_t Acc = 0;
    int Bits = 0;
    for (uint8_t X : B) {
      Acc = (Acc << 8) | X;
      Bits += 8;
      while (Bits >= 6) {
        Bits -= 6;
        S += kB64[(Acc >> Bits) & 63];
      }
    }
    if (Bits > 0) S += kB64[(Acc << (6 - Bits)) & 63];
    return S;
  };
  const char* const Cases[][2] = {
      {"U*U", "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW"},
      {"\x55\x2a\x55", "$2b$05$M.JCIKrcABAq75RJVM/8d..d4sjqvXE3BvvDod2ctWY/v3mGBZkgW"},
      {"", "$2b$05$GJDgGk7rgdX4AH.oQ6uTE.8/v8IqLnhYVunlzz29aKtL4sBZQlY.q"},
      {"\x61", "$2b$05$SHZQBqMQl4DzhDUgRkR5DuGZudgOJiKVlj10IP6v9tFpnJJ9J.f4O"},
      {"\x50\x61\x73\x73\x77\xc3\xb6\x72\x64\x20\xe2\x82\xac",
       "$2b$05$9p56D6T22jhNVz1NL8ueWev4wT/v3iH.vlQ9RZAZJwjhztvzzf.MS"},
      {"\x30\x31\x32\x33\x34\x35\x36\x37\x38\x39\x61\x62\x63\x64\x65\x66\x67\x68\x69\x6a\x6b"
       "\x6c\x6d\x6e\x6f\x70\x71\x72\x73\x74\x75\x76\x77\x78\x79\x7a",
       "$2b$04$SgRn3HIwZEiCaJml4GeH0Og4vR5PLt1Xk5jTHk9.O/g0AyX5fcCJy"},
  };
  for (auto& C : Cases) {
    const std::string Pw = C[0], Want = C[1];
    // The cost is the two digits after "$2x$"; for "05" the loop below runs 1 << 5 = 32 times.
    const int Cost = std::stoi(Want.substr(4, 2));
    // The salt is the 22 characters after the 7-character prefix, ending at position 29.
    const TBytes Salt = Decode(Want.substr(7, 22), 16);
    TBytes Key(Pw.begin(), Pw.end());
    Key.push_back(0);  // the terminator is part of the key
    auto F = MakeRef<TCipher_BlowfishLE>();
    F->ExpandKeyWithSalt(Key, Salt);
    for (int R = 0; R < (1 << Cost); ++R) {
      F->ExpandKey(Key);
      F->ExpandKey(Salt);
    }
    // The text as three big-endian blocks; the LE class takes its halves
    // little-endian, so each word is swapped around the call.
    const std::string Magic = "OrpheanBeholderScryDoubt";
    TBytes Text(Magic.begin(), Magic.end());
    auto SwapWords = [](TBytes& B) {
      for (size_t I = 0; I < B.size(); I += 4) std::reverse(B.begin() + I, B.begin() + I + 4);
    };
    SwapWords(Text);
    for (int R = 0; R < 64; ++R)
      for (int Blk = 0; Blk < 3; ++Blk) F->EncryptBlock(Text.data(), 2 * Blk, 0);
    SwapWords(Text);
    Text.pop_back();  // bcrypt keeps 23 of the 24 bytes
    // The first 29 characters, prefix and salt, are copied from the expected string; only the 31
    // encoded hash characters are computed.
    EXPECT_EQ(Want.substr(0, 29) + Encode(Text), Want) << "password of " << Pw.size() << " bytes";
  }
}

TEST(CipherAlgorithms, TripleDesTwoKeyForm) {
  TBytes K16 = Seq(16), K24 = K16;
  // A 24-byte key K1|K2|K1, built by appending the first 8 bytes again, must match the 16-byte
  // two-key form.
  K24.insert(K24.end(), K16.begin(), K16.begin() + 8);
  TBytes A = Seq(16), B = A;
  Keyed<TCipher_3DES>(K16, cmECB)->EncryptBytes(A);
  Keyed<TCipher_3DES>(K24, cmECB)->EncryptBytes(B);
  EXPECT_EQ(A, B);
  // With K1 = K2 = K3 it is single DES.
  TBytes K8 = Seq(8), Triple;
  // The same 8 bytes three times make K1 = K2 = K3.
  for (int I = 0; I < 3; ++I) Triple.insert(Triple.end(), K8.begin(), K8.end());
  TBytes C = Seq(8), D = C;
  Keyed<TCipher_3DES>(Triple, cmECB)->EncryptBytes(C);
  Keyed<TCipher_1DES>(K8, cmECB)->EncryptBytes(D);
  EXPECT_EQ(C, D);
}

TEST(CipherAlgorithms, CastRounds) {
  // A 10-byte (80-bit) CAST-128 key gives 12 rounds; from 11 bytes on it gives 16.
  EXPECT_EQ(Keyed<TCipher_Cast128>(Seq(10))->Rounds(), 12);
  EXPECT_EQ(Keyed<TCipher_Cast128>(Seq(11))->Rounds(), 16);
}

// RFC 2268, section 5, including effective key lengths other than 8 x key length.
TEST(CipherAlgorithms, Rc2Rfc2268) {
  struct { int Bits; const char* Key; const char* Plain; const char* Cipher; } V[] = {
      {63, "0000000000000000", "0000000000000000", "ebb773f993278eff"},
      {64, "ffffffffffffffff", "ffffffffffffffff", "278b27e42e2f0d49"},
      {64, "3000000000000000", "1000000000000001", "30649edf9be7d2c2"},
      {64, "88", "0000000000000000", "61a8a244adacccf0"},
      {64, "88bca90e90875a", "0000000000000000", "6ccf4308974c267f"},
      {64, "88bca90e90875a7f0f79c384627bafb2", "0000000000000000", "1a807d272bbe5db1"},
      {128, "88bca90e90875a7f0f79c384627bafb2", "0000000000000000", "2269552ab0f85ca6"},
      {129, "88bca90e90875a7f0f79c384627bafb216f80a6f85920584c42fceb0be255daf1e",
       "0000000000000000", "5b78d3a43dfff1f1"},
  };
  for (auto& T : V) {
    auto C = MakeRef<TCipher_RC2>();
    C->SetMode(cmECB);
    // The effective bit count is set before the key, since the vectors use values such as 63 and
    // 129 that differ from 8 × key length.
    C->SetEffectiveKeyBits(T.Bits);
    C->SetKey(Hex(T.Key));
    TBytes D = Hex(T.Plain);
    C->EncryptBytes(D);
    EXPECT_EQ(D, Hex(T.Cipher)) << T.Key << " / " << T.Bits;
    C->DecryptBytes(D);
    EXPECT_EQ(D, Hex(T.Plain));
  }
  auto R = MakeRef<TCipher_RC2>();
  R->SetKey(Seq(5));
  R->SetKey(Seq(16));
  // After a 5-byte key and then a 16-byte key, the effective bits stay at 40 = 5 × 8; the second
  // SetKey does not recompute them.
  EXPECT_EQ(R->EffectiveKeyBits(), 40);
}

TEST(CipherAlgorithms, Rc4ResetRestartsKeystream) {
  auto C = Keyed<TCipher_RC4>(Seq(16), cmECB);
  TBytes A = Seq(10), B = Seq(10);
  C->EncryptBytes(A);
  C->Reset();
  C->EncryptBytes(B);
  EXPECT_EQ(A, B);
  // RC4 reports a block size of 1, so no input length leaves a residue.
  EXPECT_EQ(C->GetBlockSize(), 1);
}

TEST(CipherAlgorithms, ChaChaNonceRules) {
  auto C = Keyed<TCipher_Chacha20Poly1305>(Seq(32), cmCTR);
  // An 11-byte nonce is refused.
  EXPECT_EQ(MessageOf([&] { C->SetIV(Seq(11)); }), "Invalid Initialization Vector");
  TBytes Long = Seq(16);
  C->SetIV(Long);
  TBytes X = Seq(70);
  C->EncryptBytes(X);
  auto D = Keyed<TCipher_Chacha20Poly1305>(Seq(32), cmCTR);
  // A 16-byte nonce must encrypt like its first 12 bytes alone, so only those 12 bytes are used.
  D->SetIV(TBytes(Long.begin(), Long.begin() + 12));
  TBytes Y = Seq(70);
  D->EncryptBytes(Y);
  EXPECT_EQ(X, Y);
  EXPECT_EQ(MessageOf([&] { C->SetMode(cmGCM); }),
            "GCM supports only symmetric block ciphers whose block size is 128 bits");
}

// RFC 8439, section 2.8.2: the AEAD example, sealed through ComputeTag and
// the counter mode from block 1.
TEST(CipherAlgorithms, ChaChaPoly1305Rfc8439) {
  const std::string Text =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
      "future, sunscreen would be it.";
  auto C = Keyed<TCipher_Chacha20Poly1305>(
      Hex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f"), cmCTR);
  C->SetIV(Hex("070000004041424344454647"));
  C->SetAuthData(Hex("50515253c0c1c2c3c4c5c6c7"));
  TBytes Data(Text.begin(), Text.end()), Tag;
  // One step moves the keystream to block 1, so encryption starts where the RFC example's
  // ciphertext starts.
  C->IncrementCounter();
  C->EncryptBytes(Data);
  // The tag is computed over the ciphertext, with the associated data set earlier.
  C->ComputeTag(Tag, Data, 0, static_cast<int32_t>(Data.size()));
  EXPECT_EQ(Tag, Hex("1ae10b594f09e26a7e902ecbd0600691"));
  EXPECT_EQ(TBytes(Data.begin(), Data.begin() + 16), Hex("d31a8d34648e60db7b86afbc53ef7ec2"));
}

}  // namespace
